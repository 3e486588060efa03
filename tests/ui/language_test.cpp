// The program's texts in its four languages.
#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QXmlStreamReader>
#include <map>
#include <set>

#include "res/res.h"
#include "server/strings.h"
#include "tests/ui/ui_fixture.h"
#include "ui/task_parms_dlg.h"
#include "ui/ui_text.h"

namespace {

// The English text and its translation as one message of a .ts file holds them.
struct ts_message {
    QString source, translation;
};

// Reads a translation file into a map by message id. A message is stored when the next one starts,
// and the last one after the loop. If the file can't be opened, the test fails and the map comes
// back empty or incomplete; EXPECT is used since ASSERT can't return from a function with a value.
std::map<std::string, ts_message> read_ts(const QString& language) {
    std::map<std::string, ts_message> out;
    QFile f(QStringLiteral(PAGEWELL_SOURCE_DIR "/res/lang/pagewell_%1.ts").arg(language));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << language.toStdString();
    QXmlStreamReader xml(&f);
    std::string id;
    ts_message m;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement()) continue;
        if (xml.name() == QLatin1String("message")) {
            // The id is empty before the first message, so nothing is stored then. A message
            // without an id is dropped in the same way, and of two messages with the same id the
            // later one stays.
            if (!id.empty()) out[id] = m;
            id = xml.attributes().value(QLatin1String("id")).toString().toStdString();
            // Cleared so that a message without a translation does not keep the one before it.
            m = {};
        } else if (xml.name() == QLatin1String("source")) {
            m.source = xml.readElementText();
        } else if (xml.name() == QLatin1String("translation")) {
            m.translation = xml.readElementText();
        }
    }
    if (!id.empty()) out[id] = m;
    // Also catches a child element inside source or translation, which readElementText reports as
    // an error.
    EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    return out;
}

// Every English text with its translation id.
std::map<std::string, QString> english_texts() {
    // Dialog and menu texts come with their own string ids; string table entries use their number
    // in decimal, so 33000 becomes "33000". These are the keys the .ts files must use.
    std::map<std::string, QString> out;
    for (const res_text& t : res_all_texts()) out[t.id] = QString::fromUtf8(t.english);
    for (std::uint32_t id : string_table_ids()) out[std::to_string(id)] = QString::fromStdString(load_english_string(id));
    return out;
}

// The About box and the framework's own texts have no Chinese.
bool english_only_in_chinese(const std::string& id) {
    if (id.rfind("5001.", 0) == 0) return true;
    // An id that does not start with a digit reads as 0 and falls outside the range, which
    // includes both its ends.
    unsigned long n = std::strtoul(id.c_str(), nullptr, 10);
    return n >= 57345 && n <= 59393;
}

// The printf conversions of a text, in order ("%s", "%d", ...; "%%" is none).
QStringList conversions(const QString& text) {
    // Flags, width, precision and length are part of the match, so "%5d" and "%d" count as
    // different. The percent sign is among the final letters so that "%%" is consumed as a pair;
    // otherwise the text "%%d" would seem to hold a "%d".
    static const QRegularExpression conversion(QStringLiteral("%[-+ #0]*[0-9*]*(?:\\.[0-9*]+)?[hlLqjzt]*[diouxXeEfgGcsp%]"));
    QStringList out;
    for (auto it = conversion.globalMatch(text); it.hasNext();) {
        QString s = it.next().captured();
        if (s != QLatin1String("%%")) out << s;
    }
    return out;
}

// The conversions must agree in order too, because printf takes its arguments by position. The ids
// are compared both ways: each English text must have a translation, and no file may hold an id
// the program lacks.
TEST(Languages, EveryLanguageHoldsTheSameIdsWithMatchingConversions) {
    const auto english = english_texts();
    for (const QString& language : {QStringLiteral("it"), QStringLiteral("ru"), QStringLiteral("zh_CN")}) {
        SCOPED_TRACE(language.toStdString());
        const auto ts = read_ts(language);
        for (const auto& [id, text] : english) {
            // The check works in both directions: a Chinese entry for a text that should stay
            // English fails as well. The ASSERT also keeps the lines below from using an iterator
            // at the end of the map.
            bool expected = !(language == QLatin1String("zh_CN") && english_only_in_chinese(id));
            auto it = ts.find(id);
            ASSERT_EQ(it != ts.end(), expected) << id;
            if (!expected) continue;
            EXPECT_EQ(it->second.source, text) << id << ": the source text follows the program's English";
            EXPECT_FALSE(it->second.translation.isEmpty()) << id;
            EXPECT_EQ(conversions(it->second.translation), conversions(text)) << id;
            // Only a text with exactly one '&' is held to this, as that is the plain case of a
            // single mnemonic.
            if (text.count(QLatin1Char('&')) == 1) {
                EXPECT_EQ(it->second.translation.count(QLatin1Char('&')), 1) << id;
            }
            if (id == "33457") {
                // Six line breaks separate seven names, so a missing or extra break would shift
                // the days.
                EXPECT_EQ(it->second.translation.count(QLatin1Char('\n')), 6) << "seven weekday names";
            }
        }
        for (const auto& [id, m] : ts) EXPECT_TRUE(english.count(id)) << id << " is no text of the program";
    }
}

TEST(Languages, TheConversionCheckSeesADifference) {
    EXPECT_EQ(conversions(QStringLiteral("Server %s: error %d, 100%%")), (QStringList{"%s", "%d"}));
    EXPECT_NE(conversions(QStringLiteral("%s %d")), conversions(QStringLiteral("%d %s")));
}

TEST(Languages, TheLanguageComesFromTheLocaleName) {
    // Only the language part decides: the region, the encoding after the dot and the modifier
    // after '@' have no effect, so "zh_TW" also gives "zh_CN". An empty result stands for English.
    const std::pair<const char*, const char*> rows[] = {
        {"it_IT.UTF-8", "it"}, {"it_CH", "it"}, {"ru_RU.UTF-8", "ru"}, {"ru", "ru"},
        {"zh_CN.UTF-8", "zh_CN"}, {"zh_TW", "zh_CN"}, {"zh_CN.GB18030@stroke", "zh_CN"},
        {"en_US.UTF-8", ""}, {"de_DE", ""}, {"C", ""}, {"POSIX", ""}, {"", ""},
    };
    for (const auto& [name, language] : rows)
        EXPECT_EQ(ui_language_for(QString::fromLatin1(name)), QString::fromLatin1(language)) << name;
}

// Tests that install a translation use this fixture, since the installed language outlasts the
// test body.
class LanguageTest : public ui_test {
protected:
    void TearDown() override {
        // The "C" locale selects no translation, so later tests find the English texts they
        // compare with.
        install_translations(QStringLiteral("C"));
        ui_test::TearDown();
    }
};

TEST_F(LanguageTest, LookupsByNumberGoThroughTheTranslations) {
    install_translations(QStringLiteral("it_IT.UTF-8"));
    EXPECT_EQ(ui_language(), QStringLiteral("it"));
    EXPECT_EQ(ui_string(33000), QStringLiteral("Errore"));
    EXPECT_EQ(load_string(33011), "Arrestare il server, sicuro ?") << "log and message box texts too";
    // The second argument is the English text, which comes back when there is no translation for
    // the id, as with the version label in Chinese below.
    EXPECT_EQ(ui_text(res_popup_text_id(IDR_MAINFRAME, 0), "&Task"), QStringLiteral("&Attività"));
    EXPECT_EQ(ui_string(57345), QStringLiteral("Pronto"));
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Annulla"))
        << "the toolkit's own texts in Italian";

    // Installed straight over Italian, without going back to English, so each switch also shows
    // that the former language is gone.
    install_translations(QStringLiteral("zh_CN.UTF-8"));
    EXPECT_EQ(ui_string(33000), QStringLiteral("错误"));
    EXPECT_EQ(ui_string(57345), QStringLiteral("Ready")) << "the framework's texts fall back to English";
    EXPECT_EQ(ui_text("5001.version", k_about_version_label), QStringLiteral("Version"));
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("取消"))
        << "the toolkit's own buttons in Chinese too";
    EXPECT_EQ(QCoreApplication::translate("CChannelSelectDialog", "Select channel"), QStringLiteral("选择通道"))
        << "the runtime's channel picker";

    install_translations(QStringLiteral("ru_RU.UTF-8"));
    EXPECT_EQ(ui_string(33013), QStringLiteral("Ошибка загрузки проекта"));
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Отмена"));
    EXPECT_EQ(QCoreApplication::translate("CChannelSelectDialog", "Projects (*.qvp);;All files (*)"),
              QStringLiteral("Проекты (*.qvp);;Все файлы (*)"));
    // German has no translation. Coming after Russian, it must bring back English and not leave
    // the Russian texts in place.
    install_translations(QStringLiteral("de_DE.UTF-8"));
    EXPECT_EQ(ui_string(33013), QStringLiteral("Error loading project"));
    EXPECT_EQ(load_string(33011), "Stop server, are you sure ?");
}

// The message of a control character names the field as the operator reads it
// in that language: no mnemonic, no colon.
TEST_F(LanguageTest, TheControlCharacterMessageNamesTheFieldInEveryLanguage) {
    const std::pair<const char*, const char*> rows[] = {
        {"it_IT.UTF-8", "\"File di uscita\" non deve contenere il carattere di controllo U+0000"},
        {"ru_RU.UTF-8", "Поле «Выходной файл» не должно содержать управляющий символ U+0000"},
        {"zh_CN.UTF-8", "“输出文件”不能包含控制字符 U+0000"},
    };
    for (const auto& [locale, message] : rows) {
        install_translations(QString::fromLatin1(locale));
        // Each language must give exactly one message, so those of the round before are removed.
        boxes_.clear();
        CTaskParmsDlg dlg;
        // A valid template leaves the output file as the only field OK can refuse.
        dlg.settings.SrcPath = "t.htm";
        dlg.OnInitDialog();
        static_cast<QLineEdit*>(dlg.control(IDC_OUTPUT))->setText(k_pasted_controls);
        dlg.OnOK();
        ASSERT_EQ(boxes_.size(), 1u) << locale;
        EXPECT_EQ(boxes_[0].text, message);
    }
}

// The letter after '&' ("&&" is a plain '&'), lower-cased; 0 for none.
QChar mnemonic(const QString& text) {
    // Stops one short of the end, so an '&' as the last character has no letter. In "Save &&
    // &Close" the pair is skipped whole and the result is 'c'.
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != QLatin1Char('&')) continue;
        if (text[i + 1] == QLatin1Char('&')) {
            ++i;
            continue;
        }
        // Lower case makes "&T" and "&t" the same key, as they are for the operator.
        return text[i + 1].toLower();
    }
    return QChar();
}

// Within one window (the menu bar, each menu, each dialog) every letter
// leads to one control. English keeps the letters of the original resources.
TEST_F(LanguageTest, EachControlOfAWindowHasItsOwnMnemonicInEveryTranslation) {
    for (const char* locale : {"it_IT.UTF-8", "ru_RU.UTF-8", "zh_CN.UTF-8"}) {
        install_translations(QString::fromLatin1(locale));
        // Gathers the translated texts under the name of their window. The menus are named by
        // their English text, so a failure reads the same in each language.
        std::map<std::string, std::vector<QString>> windows;
        int n = 0;
        // The call sets n to the number of menus. The same variable is set again by the later
        // calls, so each loop must finish before the next call.
        const res_popup* menus = res_main_menu(n);
        for (int m = 0; m < n; ++m) {
            windows["menu bar"].push_back(ui_text(res_popup_text_id(IDR_MAINFRAME, m), menus[m].text));
            // Items with id 0 are left out, as the text is looked up by that id.
            for (int i = 0; i < menus[m].count; ++i)
                if (int id = menus[m].items[i].id)
                    windows[std::string("menu ") + menus[m].text].push_back(
                        ui_text(res_item_text_id(IDR_MAINFRAME, id), menus[m].items[i].text));
        }
        const res_menu_item* agent = res_mail_agent_menu(n);
        for (int i = 0; i < n; ++i)
            windows["agent menu"].push_back(ui_text(res_item_text_id(IDM_MAIL_AGENT, agent[i].id), agent[i].text));
        for (int dialog : {IDD_TASK_PARAMETERS, IDD_CMD_CHANNEL, IDD_FTP_SETUP, IDD_MAIL_SETUP}) {
            const res_control_text* t = res_dialog_texts(dialog, n);
            for (int i = 0; i < n; ++i)
                windows["dialog " + std::to_string(dialog)].push_back(
                    ui_text(res_control_text_id(dialog, i), t[i].text));
        }
        for (const auto& [window, texts] : windows) {
            // Starts empty for each window: one letter may serve in two menus, but not twice in
            // the same one.
            std::map<QChar, QString> seen;
            for (const QString& text : texts) {
                QChar letter = mnemonic(text);
                if (letter.isNull()) continue;
                // If the letter is taken, emplace keeps the first text, so the message can name
                // both controls that share it.
                auto [it, fresh] = seen.emplace(letter, text);
                EXPECT_TRUE(fresh) << locale << " " << window << ": \"" << text.toStdString() << "\" and \""
                                   << it->second.toStdString() << "\"";
            }
        }
    }
}

// Pins some English texts character by character. The .ts files repeat the English as their source
// text, so a change of wording has to be made there too.
TEST(Languages, TheEnglishTextsAreThoseOfTheProgram) {
    const std::pair<std::uint32_t, const char*> rows[] = {
        {33011, "Stop server, are you sure ?"},
        {33106, "Error connecting to FTP server %s, user name %s: %s"},
        {33456, "HTML files (*.html;*.htm)|*.html;*.htm|All files (*.*)|*.*||"},
        {57345, "Ready"},
    };
    for (const auto& [id, text] : rows) EXPECT_EQ(load_english_string(id), text) << id;
    // Wrapped in a std::string so that the characters are compared and not the addresses.
    EXPECT_EQ(std::string(res_dialog_caption(IDD_FTP_SETUP)), "FTP server setup");
}

}  // namespace
