/*
 * Finds the texts of the user interface and holds the translations they come from.
 * install_translations reduces a locale name to one of three languages or none, hooks
 * translate_string into the string table and loads the catalogues. Lookups then go through qtTrId
 * and keep the English text where no catalogue has the id. The chosen language lives in one shared
 * record, which ui_language and ui_locale read, so before the first install they answer as for
 * English.
 */
#include "ui/ui_text.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <memory>

#include "server/strings.h"

namespace {

// Owns the installed translators; a null pointer means that the catalogue was not loaded.
struct loaded_translations {
    QString language;
    std::unique_ptr<QTranslator> program, picker, toolkit;
};
loaded_translations& loaded() {
    static loaded_translations l;
    return l;
}

// qtTrId answers the id itself when no translation holds it.
bool translated(const char* id, QString& out) {
    out = qtTrId(id);
    return out != QLatin1String(id);
}

// The id is looked up as decimal text, such as "33457". On false, text is left untouched, so the
// caller keeps what it had.
bool translate_string(std::uint32_t id, std::string& text) {
    QString t;
    if (!translated(std::to_string(id).c_str(), t)) return false;
    text = t.toStdString();
    return true;
}

}  // namespace

QString ui_string(std::uint32_t id) { return QString::fromStdString(load_string(id)); }

QString ui_text(const std::string& id, const char* english) {
    QString t;
    if (!id.empty() && translated(id.c_str(), t)) return t;
    return QString::fromUtf8(english ? english : "");
}

QString ui_prompt(std::uint32_t id) { return ui_string(id).section(QLatin1Char('\n'), 0, 0); }

// A string without a newline is all prompt and gives an empty tool tip.
QString ui_tooltip(std::uint32_t id) { return ui_string(id).section(QLatin1Char('\n'), 1, 1); }

// "ru_RU.UTF-8" loses the encoding, then the territory, and gives "ru"; "it-IT" works as well. Any
// Chinese locale, "zh_TW" included, gives "zh_CN".
QString ui_language_for(const QString& locale_name) {
    QString name = locale_name.section(QLatin1Char('.'), 0, 0).section(QLatin1Char('@'), 0, 0);
    QString lang = name.section(QLatin1Char('_'), 0, 0).section(QLatin1Char('-'), 0, 0).toLower();
    if (lang == QLatin1String("it")) return QStringLiteral("it");
    if (lang == QLatin1String("ru")) return QStringLiteral("ru");
    if (lang == QLatin1String("zh")) return QStringLiteral("zh_CN");
    return QString();
}

void install_translations(const QString& locale_name) {
    loaded_translations& l = loaded();
    for (auto* t : {&l.program, &l.picker, &l.toolkit}) {
        // Taken out of the application before the object is deleted by the reset below.
        if (*t) QCoreApplication::removeTranslator(t->get());
        t->reset();
    }
    QString name = locale_name;
    if (name.isEmpty()) {
        // The message language as the C library takes it from the environment.
        for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
            // A variable that is set but empty counts as unset, and the next one is tried.
            QByteArray v = qgetenv(var);
            if (!v.isEmpty()) {
                name = QString::fromLocal8Bit(v);
                break;
            }
        }
    }
    l.language = ui_language_for(name);
    // Set for English too: with no catalogue installed, translate_string finds nothing.
    set_string_translator(translate_string);
    if (l.language.isEmpty()) return;

    auto load = [](std::unique_ptr<QTranslator>& t, const QString& file, const QString& folder) {
        t = std::make_unique<QTranslator>();
        if (t->load(file, folder))
            QCoreApplication::installTranslator(t.get());
        else
            t.reset();
    };
    load(l.program, QStringLiteral("pagewell_%1.qm").arg(l.language), QStringLiteral(":/i18n"));
    // The runtime's channel picker, and the toolkit's own buttons and dialogs.
    load(l.picker, QStringLiteral("channel_select_%1.qm").arg(l.language), QStringLiteral(":/i18n"));
    // Comes from the toolkit's own folder, not from the program's resources. If it is missing, the
    // program's texts are still translated.
    load(l.toolkit, QStringLiteral("qtbase_%1").arg(l.language), QLibraryInfo::path(QLibraryInfo::TranslationsPath));
}

QString ui_language() { return loaded().language; }

QLocale ui_locale() {
    const QString& language = loaded().language;
    if (language == QLatin1String("it")) return QLocale(QLocale::Italian, QLocale::Italy);
    if (language == QLatin1String("ru")) return QLocale(QLocale::Russian, QLocale::Russia);
    if (language == QLatin1String("zh_CN")) return QLocale(QLocale::Chinese, QLocale::China);
    QLocale system = QLocale::system();
    // With English texts a British system keeps its formats, while a German one gets those of the
    // United States.
    return system.language() == QLocale::English ? system : QLocale(QLocale::English, QLocale::UnitedStates);
}

QString ui_date_time_format() {
    // One locale for both parts, so date and time match the language of the texts.
    const QLocale l = ui_locale();
    // The short date and the time with seconds, without the time zone.
    QString time = l.timeFormat(QLocale::LongFormat);
    // "HH:mm:ss t" becomes "HH:mm:ss " here, and the trim below drops the space left behind.
    time.remove(QLatin1Char('t'));
    return l.dateFormat(QLocale::ShortFormat) + QLatin1Char(' ') + time.trimmed();
}
