/*
 * Drives the task parameter dialog through its controls and checks what it shows, what it enables
 * and what it stores. A test fills a settings record, hands it to the dialog, works the controls
 * or calls the handlers, then reads the record back after OK. The file chooser and the FTP setup
 * are static hooks on the dialog class, so tests replace them with lambdas and the old hooks must
 * be put back afterwards. The first group calls the handlers directly on a dialog that is not
 * shown; the second shows the window and sends real key events, since focus, Tab order and
 * mnemonics need an active window.
 */
#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTimeEdit>
#include <QTest>
#include <set>

#include "server/task.h"
#include "tests/ui/ui_fixture.h"
#include "ui/task_parms_dlg.h"

namespace {

// Holds one dialog per test, which a test may replace with a new one to start from untouched
// controls.
class dialog_test : public ui_test {
protected:
    void SetUp() override {
        ui_test::SetUp();
        dlg_ = std::make_unique<CTaskParmsDlg>();
    }
    void TearDown() override {
        // The dialog goes first, while what the base fixture set up is still there. The hook is
        // restored because tests install lambdas that capture their own locals by reference, and
        // those locals are gone once the test body returns.
        dlg_.reset();
        CTaskParmsDlg::choose_file = saved_chooser_;
        ui_test::TearDown();
    }
    template <typename W = QWidget>
    W* c(int id) {
        // The cast is unchecked, so W must be the real class of the control with that id. The
        // default QWidget is enough for enabling and focus.
        return static_cast<W*>(dlg_->control(id));
    }
    // The settings must be in place before OnInitDialog, which fills the controls from them.
    void open(const qvdoc_task_settings& s) {
        dlg_->settings = s;
        dlg_->OnInitDialog();
    }
    // Returns a copy of the settings whether or not OnOK accepted the input, so a caller that
    // expects a refusal has to check the result itself.
    qvdoc_task_settings ok() {
        dlg_->OnOK();
        return dlg_->settings;
    }

    std::unique_ptr<CTaskParmsDlg> dlg_;
    // Initialized when the fixture object is built, before SetUp and the test body, so it holds
    // the hook as it was before a test replaced it.
    decltype(CTaskParmsDlg::choose_file) saved_chooser_ = CTaskParmsDlg::choose_file;
};

TEST_F(dialog_test, NewTaskOpensWithEveryDayAndOkWaitsForATemplate) {
    open(qvdoc_task_settings{});
    EXPECT_TRUE(c<QRadioButton>(IDC_DAILY)->isChecked());
    for (int id : {IDC_SCHEDULED, IDC_BY_COMMAND, IDC_PRINT, IDC_DELETE_AFTER, IDC_PUBLISH, IDC_MAIL})
        EXPECT_FALSE(c<QCheckBox>(id)->isChecked()) << id;
    EXPECT_EQ(c<QTimeEdit>(IDC_START)->text(), QStringLiteral("0:00:00"));
    EXPECT_EQ(c<QTimeEdit>(IDC_PERIOD)->text(), QStringLiteral("0:00:00"));
    EXPECT_TRUE(c<QListWidget>(IDC_WEEKDAYS)->selectedItems().isEmpty());
    EXPECT_TRUE(c<QListWidget>(IDC_MONTHDAYS)->selectedItems().isEmpty());
    EXPECT_EQ(c<QListWidget>(IDC_WEEKDAYS)->count(), 7);
    EXPECT_EQ(c<QListWidget>(IDC_WEEKDAYS)->item(0)->text(), QStringLiteral("Mon"));
    EXPECT_EQ(c<QListWidget>(IDC_MONTHDAYS)->count(), 31);
    // OK depends on the template edit alone here: it turns on with the first text and off again
    // when the edit is emptied, without any other action.
    EXPECT_FALSE(c(IDOK)->isEnabled());
    c<QLineEdit>(IDC_TEMPLATE)->setText(QStringLiteral("t.htm"));
    EXPECT_TRUE(c(IDOK)->isEnabled());
    c<QLineEdit>(IDC_TEMPLATE)->clear();
    EXPECT_FALSE(c(IDOK)->isEnabled());
}

TEST_F(dialog_test, EnablingFollowsScheduleModeAndDeliveries) {
    open(qvdoc_task_settings{});
    c<QLineEdit>(IDC_TEMPLATE)->setText(QStringLiteral("t.htm"));
    // One row: the schedule box, the checked radio button, the boxes for by-command, print,
    // publish and mail, and the ids that must then be enabled.
    struct ecase {
        bool s;
        int radio;
        bool cmd, pr, pu, m;
        std::set<int> on;
    };
    // Every id listed here is checked in every row, so a control that is missing from a row's set
    // must be disabled. A control left out of this list is not checked at all.
    const std::set<int> all = {IDC_DAILY, IDC_PERIODIC, IDC_SHIFTS, IDC_START, IDC_TIME_LABEL, IDC_PERIOD,
                               IDC_PERIOD_LABEL, IDC_SHIFT_TEXT, IDC_SHIFTS_LABEL, IDC_WEEKDAYS, IDC_WEEKDAYS_LABEL,
                               IDC_MONTHDAYS, IDC_MONTHDAYS_LABEL, IDC_SELECT_CHANNEL, IDC_SERVER_SETUP,
                               IDC_MAIL_SETUP, IDC_DELETE_AFTER};
    // The day lists and their labels follow the schedule box.
    const std::set<int> days = {IDC_WEEKDAYS, IDC_WEEKDAYS_LABEL, IDC_MONTHDAYS, IDC_MONTHDAYS_LABEL};
    auto with_days = [&days](std::set<int> ids) {
        ids.insert(days.begin(), days.end());
        return ids;
    };
    // With the schedule off, the choice of radio button enables nothing: the fifth row has the
    // periodic button checked, yet only the channel button, from by-command, and the delete box,
    // from print, are on. In the shifts row the start time gives way to the shift text. Any one
    // delivery is enough for the delete box.
    const ecase cases[] = {
        {false, IDC_DAILY, false, false, false, false, {}},
        {true, IDC_DAILY, false, false, false, false,
         with_days({IDC_DAILY, IDC_PERIODIC, IDC_SHIFTS, IDC_START, IDC_TIME_LABEL})},
        {true, IDC_PERIODIC, false, false, false, false,
         with_days({IDC_DAILY, IDC_PERIODIC, IDC_SHIFTS, IDC_START, IDC_TIME_LABEL, IDC_PERIOD, IDC_PERIOD_LABEL})},
        {true, IDC_SHIFTS, false, false, false, false,
         with_days({IDC_DAILY, IDC_PERIODIC, IDC_SHIFTS, IDC_SHIFT_TEXT, IDC_SHIFTS_LABEL})},
        {false, IDC_PERIODIC, true, true, false, false, {IDC_SELECT_CHANNEL, IDC_DELETE_AFTER}},
        {false, IDC_DAILY, false, false, true, false, {IDC_SERVER_SETUP, IDC_DELETE_AFTER}},
        {false, IDC_DAILY, false, false, false, true, {IDC_MAIL_SETUP, IDC_DELETE_AFTER}},
    };
    // All rows run on the same dialog, so each row sets the radio button and all five boxes; a
    // state left from the row before would otherwise change the outcome.
    for (const auto& e : cases) {
        c<QRadioButton>(e.radio)->setChecked(true);
        c<QCheckBox>(IDC_SCHEDULED)->setChecked(e.s);
        c<QCheckBox>(IDC_BY_COMMAND)->setChecked(e.cmd);
        c<QCheckBox>(IDC_PRINT)->setChecked(e.pr);
        c<QCheckBox>(IDC_PUBLISH)->setChecked(e.pu);
        c<QCheckBox>(IDC_MAIL)->setChecked(e.m);
        for (int id : all) EXPECT_EQ(c(id)->isEnabled(), e.on.count(id) == 1) << "control " << id << " radio " << e.radio;
        EXPECT_TRUE(c<QRadioButton>(e.radio)->isChecked());  // disabling keeps the choice
    }
}

TEST_F(dialog_test, FlagsMasksAndPathsComeBackAsStored) {
    // The rows cover each mode bit and each delivery. They also hold combinations whose controls
    // are disabled, because a disabled control must still give its bit back at OK.
    const std::uint32_t flag_cases[] = {
        TF_SCHEDULED | TF_DAILY | TF_PRINT,
        TF_SCHEDULED | TF_PERIODIC | TF_PAUSED | TF_PUBLISH | TF_DELETE_AFTER,
        TF_SHIFTS | TF_BY_COMMAND | TF_MAIL,
        TF_PERIODIC | TF_DELETE_AFTER,  // schedule off, and a delete check without a delivery
    };
    for (std::uint32_t flags : flag_cases) {
        // A new dialog for each row, so that no check mark from the previous flags can hide a bit
        // that was not loaded.
        dlg_ = std::make_unique<CTaskParmsDlg>();
        qvdoc_task_settings s;
        s.Flags = flags;
        // 0x55 sets bits 0, 2, 4 and 6, and 0x40000001 sets bits 0 and 30. Both masks thus use the
        // first and the last entry of their lists of 7 and 31, where an off-by-one in the
        // conversion would show.
        s.WdMask = 0x55;
        s.MdMask = 0x40000001;
        // The bytes c3 a9 are the UTF-8 form of one accented letter. The path passes through a
        // QString in the edit and must come back as the same bytes.
        s.SrcPath = "/srv/rep/\xc3\xa9t\xc3\xa9.htm";
        s.DstPath = "/srv/out/x.htm";
        open(s);
        qvdoc_task_settings out = ok();
        EXPECT_EQ(out.Flags, flags);
        EXPECT_EQ(out.WdMask, 0x55u);
        EXPECT_EQ(out.MdMask, 0x40000001u);
        EXPECT_EQ(out.SrcPath, s.SrcPath);
        EXPECT_EQ(out.DstPath, s.DstPath);
    }
    // Without a mode bit the every-day button is on, and OK says so.
    dlg_ = std::make_unique<CTaskParmsDlg>();
    qvdoc_task_settings s;
    s.Flags = TF_SCHEDULED;
    s.SrcPath = "t.htm";
    open(s);
    EXPECT_EQ(ok().Flags, TF_SCHEDULED | TF_DAILY);
}

TEST_F(dialog_test, TimePickersShowHoursMinutesSecondsAndKeepLongValues) {
    qvdoc_task_settings s;
    s.SrcPath = "t.htm";
    // 3661 is 1 * 3600 + 1 * 60 + 1, shown as 1:01:01, so each part of the time is tested. 86400
    // is 24 * 3600, one second more than the 23:59:59 a QTime can hold.
    s.Start = 3661;
    s.Period = 86400;
    open(s);
    EXPECT_EQ(c<QTimeEdit>(IDC_START)->text(), QStringLiteral("1:01:01"));
    EXPECT_EQ(get_time_picker_seconds(c<QTimeEdit>(IDC_START)), 3661u);
    qvdoc_task_settings out = ok();
    EXPECT_EQ(out.Start, 3661u);
    EXPECT_EQ(out.Period, 86400u);  // a day cannot be shown, but it is not lost

    // The same settings again, but now the operator edits the period. The edit wins over the
    // stored long value: 30 minutes give 1800 seconds.
    dlg_ = std::make_unique<CTaskParmsDlg>();
    open(s);
    c<QTimeEdit>(IDC_PERIOD)->setTime(QTime(0, 30, 0));
    EXPECT_EQ(ok().Period, 1800u);
}

TEST_F(dialog_test, BrowseProposesTheOutputBesideTheTemplate) {
    // The proposal puts "_out" before the last dot of the file name, or at its end if the name has
    // no dot. A dot in a folder does not count: "/rep.d/report" gives "/rep.d/report_out", not a
    // name split inside "rep.d".
    struct pcase {
        const char* chosen;
        const char* proposal;
    };
    const pcase cases[] = {
        {"/rep/day.html", "/rep/day_out.html"},
        {"/rep/report", "/rep/report_out"},
        {"/rep/a.b.html", "/rep/a.b_out.html"},
        {"/rep.d/report", "/rep.d/report_out"},
    };
    QString start_dir, start_name;
    QString answer;
    // Takes the place of the file chooser: it records where the chooser would open and returns the
    // prepared answer. An empty answer means the operator cancelled. The filter is checked on each
    // call, for the template and for the output alike.
    CTaskParmsDlg::choose_file = [&](QWidget*, const QString& dir, const QString& name, const QString& filter, bool) {
        start_dir = dir;
        start_name = name;
        EXPECT_EQ(filter, QStringLiteral("HTML files (*.html *.htm);;All files (*)"));
        return answer;
    };
    open(qvdoc_task_settings{});
    for (const auto& p : cases) {
        answer = QString::fromUtf8(p.chosen);
        // Only the template edit is emptied. The output still holds the proposal of the row
        // before, so the later rows also show that choosing a template replaces it.
        c<QLineEdit>(IDC_TEMPLATE)->clear();
        dlg_->OnBrowseTemplate();
        EXPECT_EQ(c<QLineEdit>(IDC_TEMPLATE)->text(), answer);
        EXPECT_EQ(c<QLineEdit>(IDC_OUTPUT)->text(), QString::fromUtf8(p.proposal));
    }
    // An empty edit starts in the folder chosen last; a filled one in its own folder.
    c<QLineEdit>(IDC_TEMPLATE)->clear();
    answer.clear();
    dlg_->OnBrowseTemplate();
    EXPECT_EQ(start_dir, QStringLiteral("/rep.d"));
    EXPECT_EQ(c<QLineEdit>(IDC_TEMPLATE)->text(), QString());  // cancelled: nothing changes
    // The answer is still empty, so this browse is cancelled too. The path in the edit is split
    // into the folder and the name the chooser starts with, and stays as it was.
    c<QLineEdit>(IDC_OUTPUT)->setText(QStringLiteral("/out/x.htm"));
    dlg_->OnBrowseOutput();
    EXPECT_EQ(start_dir, QStringLiteral("/out"));
    EXPECT_EQ(start_name, QStringLiteral("x.htm"));
    EXPECT_EQ(c<QLineEdit>(IDC_OUTPUT)->text(), QStringLiteral("/out/x.htm"));
}

TEST_F(dialog_test, SetupButtonsChangeOnlyTheDialogsCopyOnOk) {
    qvdoc_task_settings s;
    s.SrcPath = "t.htm";
    s.Ftp.Host = "old";
    open(s);
    // The fixture restores only the file chooser, so this test saves and restores the FTP hook
    // itself; the lambda refers to a local of this test.
    auto saved = CTaskParmsDlg::ftp_setup;
    bool accept = false;
    CTaskParmsDlg::ftp_setup = [&](QWidget*, qvdoc_ftp_settings& f) {
        // The host is changed even when the setup is cancelled. The test therefore passes only if
        // the dialog hands out a copy and takes it over on true.
        f.Host = "new";
        return accept;
    };
    dlg_->OnServerSetup();
    EXPECT_EQ(dlg_->settings.Ftp.Host, "old");
    accept = true;
    dlg_->OnServerSetup();
    EXPECT_EQ(dlg_->settings.Ftp.Host, "new");
    CTaskParmsDlg::ftp_setup = saved;
}

}  // namespace

namespace {

// The keyboard as the operator uses it, on the dialog shown.
class dialog_keys_test : public dialog_test {
protected:
    // The order matters: QApplication has no focus widget until the window is active, so the
    // dialog is initialized a second time after the wait. The function returns void because
    // ASSERT_TRUE needs it.
    void show(const qvdoc_task_settings& s) {
        open(s);
        dlg_->show();
        dlg_->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(dlg_.get()));
        dlg_->OnInitDialog();  // the focus as the dialog sets it
    }
};

TEST_F(dialog_keys_test, EitherEnterInAnyFieldPressesOkAndNeverBrowse) {
    int browsed = 0;
    // Counts the calls. If Enter pressed Browse, the chosen file would also replace the output
    // path with a proposal, which the DstPath check below would catch.
    CTaskParmsDlg::choose_file = [&](QWidget*, const QString&, const QString&, const QString&, bool) {
        ++browsed;
        return QStringLiteral("/srv/templates/plant.htm");
    };
    qvdoc_task_settings s;
    s.Flags = TF_SCHEDULED;  // the time field takes the focus only when enabled
    s.SrcPath = "/srv/rep/day.htm";
    s.DstPath = "/srv/out/day.htm";
    // Return on the main block and Enter on the keypad are different keys to Qt, and the second
    // carries the keypad modifier.
    const std::pair<Qt::Key, Qt::KeyboardModifiers> keys[] = {{Qt::Key_Return, Qt::NoModifier},
                                                          {Qt::Key_Enter, Qt::KeypadModifier}};
    for (int field : {IDC_TEMPLATE, IDC_OUTPUT, IDC_START}) {
        for (const auto& [key, modifiers] : keys) {
            // An accepted dialog is closed and keeps its result, so each key needs a new one.
            dlg_ = std::make_unique<CTaskParmsDlg>();
            show(s);
            c(field)->setFocus();
            // Tab through the buttons and back, as an operator may: the default stays with OK.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
            QWidget* focus = QApplication::focusWidget();
            // The focus may lie in a child of the control, such as the editor inside a time field,
            // so the parent is accepted as well.
            ASSERT_TRUE(focus == c(field) || focus->parentWidget() == c(field)) << field;
            QTest::keyClick(QApplication::focusWidget(), key, modifiers);
            EXPECT_EQ(dlg_->result(), int(QDialog::Accepted)) << "field " << field << " key " << key;
            EXPECT_EQ(browsed, 0);
            EXPECT_EQ(dlg_->settings.DstPath, s.DstPath) << "the output file is not replaced";
        }
    }
}

TEST_F(dialog_keys_test, AMnemonicOfADisabledControlTypesNothingIntoAField) {
    qvdoc_task_settings s;
    s.SrcPath = "/srv/rep/day.htm";
    show(s);
    ASSERT_FALSE(c(IDC_MAIL_SETUP)->isEnabled());
    // With the whole text selected, a letter that reached the field would replace the path, so
    // even one typed character shows.
    c<QLineEdit>(IDC_TEMPLATE)->selectAll();
    QTest::keyClick(c(IDC_TEMPLATE), Qt::Key_L, Qt::AltModifier);  // "E-mai&l setup"
    EXPECT_EQ(c<QLineEdit>(IDC_TEMPLATE)->text(), QStringLiteral("/srv/rep/day.htm"));
    QTest::keyClick(c(IDC_TEMPLATE), Qt::Key_M, Qt::AltModifier);  // "Send by e-&mail" is there
    // Waits at most 50 * 10 ms, half a second, and stops as soon as the box is checked.
    for (int i = 0; i < 50 && !c<QCheckBox>(IDC_MAIL)->isChecked(); ++i) QTest::qWait(10);  // the click is animated
    EXPECT_TRUE(c<QCheckBox>(IDC_MAIL)->isChecked());
    EXPECT_EQ(c<QLineEdit>(IDC_TEMPLATE)->text(), QStringLiteral("/srv/rep/day.htm"));
}

TEST_F(dialog_keys_test, OneTabLeavesATimeFieldAndTabEntersTheRadioGroupOnItsCheckedButton) {
    qvdoc_task_settings s;
    s.SrcPath = "t.htm";
    // The periodic mode is used because it enables both time fields, and its button is not the
    // first of the group.
    s.Flags = TF_SCHEDULED | TF_PERIODIC;
    show(s);
    c(IDC_SCHEDULED)->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), c(IDC_PERIODIC))
        << "not the first button of the group: " << QApplication::focusWidget()->objectName().toStdString() << " "
        << QApplication::focusWidget()->metaObject()->className();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QWidget* start = QApplication::focusWidget();
    ASSERT_TRUE(start == c(IDC_START) || start->parentWidget() == c(IDC_START));
    // A QTimeEdit by itself would use Tab to step from hours to minutes; here one Tab must reach
    // the next field.
    QTest::keyClick(start, Qt::Key_Tab);
    QWidget* after = QApplication::focusWidget();
    EXPECT_TRUE(after == c(IDC_PERIOD) || after->parentWidget() == c(IDC_PERIOD)) << "one Tab leaves the time field";
    QTest::keyClick(after, Qt::Key_Backtab);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget(), c(IDC_PERIODIC));
    // Arrows still move and choose within the group.
    QTest::keyClick(c(IDC_PERIODIC), Qt::Key_Down);
    EXPECT_TRUE(c<QRadioButton>(IDC_SHIFTS)->isChecked());
    EXPECT_EQ(QApplication::focusWidget(), c(IDC_SHIFTS));
    // Leaving the group and coming back shows that its tab stop moved with the choice.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), c(IDC_SHIFTS)) << "the newly checked button is the group's stop";
}

// A control character pasted into a path is refused at OK by the field's name,
// with the character selected, and the dialog stays open; a tab, which a path
// may hold, is taken.
TEST_F(dialog_keys_test, APastedControlCharacterIsRefusedAtOkByTheFieldsName) {
    qvdoc_task_settings s;
    s.SrcPath = "/srv/rep/day.htm";
    s.DstPath = "/srv/out/day.htm";
    for (auto [field, name] : {std::pair{IDC_OUTPUT, "Output file"}, {IDC_TEMPLATE, "Template file"}}) {
        SCOPED_TRACE(name);
        dlg_ = std::make_unique<CTaskParmsDlg>();
        show(s);
        // Messages of the round before are dropped, so the count of one below belongs to this
        // field alone.
        boxes_.clear();
        paste_into(c<QLineEdit>(field), k_pasted_controls);
        ASSERT_EQ(c<QLineEdit>(field)->text(), k_pasted_controls) << "the field holds what was pasted";
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        EXPECT_NE(dlg_->result(), int(QDialog::Accepted));
        EXPECT_TRUE(dlg_->isVisible());
        ASSERT_EQ(boxes_.size(), 1u);
        EXPECT_EQ(boxes_[0].text, "\"" + std::string(name) + "\" must not hold the control character U+0000");
        EXPECT_EQ(boxes_[0].style, unsigned(MB_OK | MB_ICONSTOP));
        EXPECT_EQ(QApplication::focusWidget(), c(field));
        // The expected text is a string of one character, U+0000, and not an empty string.
        EXPECT_EQ(c<QLineEdit>(field)->selectedText(), QString(QChar(0)));
        EXPECT_EQ(dlg_->settings.SrcPath, s.SrcPath);
        EXPECT_EQ(dlg_->settings.DstPath, s.DstPath);

        // The same dialog goes on after the refusal: once the field holds a valid path, OK takes
        // it, and the message count stays at one.
        paste_into(c<QLineEdit>(field), QStringLiteral("/srv/x/tab\there.htm"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        EXPECT_EQ(dlg_->result(), int(QDialog::Accepted));
        EXPECT_EQ(field == IDC_OUTPUT ? dlg_->settings.DstPath : dlg_->settings.SrcPath, "/srv/x/tab\there.htm");
        EXPECT_EQ(boxes_.size(), 1u);
    }
}

}  // namespace
