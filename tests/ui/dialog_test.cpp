#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTimeEdit>
#include <set>

#include "server/task.h"
#include "tests/ui/ui_fixture.h"
#include "ui/task_parms_dlg.h"

namespace {

class dialog_test : public ui_test {
protected:
    void SetUp() override {
        ui_test::SetUp();
        dlg_ = std::make_unique<CTaskParmsDlg>();
    }
    void TearDown() override {
        dlg_.reset();
        CTaskParmsDlg::choose_file = saved_chooser_;
        ui_test::TearDown();
    }
    template <typename W = QWidget>
    W* c(int id) {
        return static_cast<W*>(dlg_->control(id));
    }
    void open(const qvdoc_task_settings& s) {
        dlg_->settings = s;
        dlg_->OnInitDialog();
    }
    qvdoc_task_settings ok() {
        dlg_->OnOK();
        return dlg_->settings;
    }

    std::unique_ptr<CTaskParmsDlg> dlg_;
    decltype(CTaskParmsDlg::choose_file) saved_chooser_ = CTaskParmsDlg::choose_file;
};

TEST_F(dialog_test, NewTaskOpensWithEveryDayAndOkWaitsForATemplate) {
    open(qvdoc_task_settings{});
    EXPECT_TRUE(c<QRadioButton>(IDC_DAILY)->isChecked());
    for (int id : {IDC_SCHEDULED, IDC_BY_COMMAND, IDC_PRINT, IDC_DELETE_AFTER, IDC_PUBLISH, IDC_MAIL}) EXPECT_FALSE(c<QCheckBox>(id)->isChecked()) << id;
    EXPECT_EQ(c<QTimeEdit>(IDC_START)->text(), QStringLiteral("0:00:00"));
    EXPECT_EQ(c<QTimeEdit>(IDC_PERIOD)->text(), QStringLiteral("0:00:00"));
    EXPECT_TRUE(c<QListWidget>(IDC_WEEKDAYS)->selectedItems().isEmpty());
    EXPECT_TRUE(c<QListWidget>(IDC_MONTHDAYS)->selectedItems().isEmpty());
    EXPECT_EQ(c<QListWidget>(IDC_WEEKDAYS)->count(), 7);
    EXPECT_EQ(c<QListWidget>(IDC_WEEKDAYS)->item(0)->text(), QStringLiteral("Mon"));
    EXPECT_EQ(c<QListWidget>(IDC_MONTHDAYS)->count(), 31);
    EXPECT_FALSE(c(IDOK)->isEnabled());
    c<QLineEdit>(IDC_TEMPLATE)->setText(QStringLiteral("t.htm"));
    EXPECT_TRUE(c(IDOK)->isEnabled());
    c<QLineEdit>(IDC_TEMPLATE)->clear();
    EXPECT_FALSE(c(IDOK)->isEnabled());
}

TEST_F(dialog_test, EnablingFollowsScheduleModeAndDeliveries) {
    open(qvdoc_task_settings{});
    c<QLineEdit>(IDC_TEMPLATE)->setText(QStringLiteral("t.htm"));
    struct ecase {
        bool s;
        int radio;
        bool cmd, pr, pu, m;
        std::set<int> on;
    };
    const std::set<int> all = {IDC_DAILY, IDC_PERIODIC, IDC_SHIFTS, IDC_START, IDC_TIME_LABEL, IDC_PERIOD, IDC_PERIOD_LABEL, IDC_SHIFT_TEXT, IDC_SHIFTS_LABEL,
                               IDC_WEEKDAYS, IDC_WEEKDAYS_LABEL, IDC_MONTHDAYS, IDC_MONTHDAYS_LABEL, IDC_SELECT_CHANNEL, IDC_SERVER_SETUP, IDC_MAIL_SETUP, IDC_DELETE_AFTER};
    const ecase cases[] = {
        {false, IDC_DAILY, false, false, false, false, {}},
        {true, IDC_DAILY, false, false, false, false, {IDC_DAILY, IDC_PERIODIC, IDC_SHIFTS, IDC_START, IDC_TIME_LABEL, IDC_WEEKDAYS, IDC_WEEKDAYS_LABEL, IDC_MONTHDAYS, IDC_MONTHDAYS_LABEL}},
        {true, IDC_PERIODIC, false, false, false, false, {IDC_DAILY, IDC_PERIODIC, IDC_SHIFTS, IDC_START, IDC_TIME_LABEL, IDC_PERIOD, IDC_PERIOD_LABEL, IDC_WEEKDAYS, IDC_WEEKDAYS_LABEL, IDC_MONTHDAYS, IDC_MONTHDAYS_LABEL}},
        {true, IDC_SHIFTS, false, false, false, false, {IDC_DAILY, IDC_PERIODIC, IDC_SHIFTS, IDC_SHIFT_TEXT, IDC_SHIFTS_LABEL, IDC_WEEKDAYS, IDC_WEEKDAYS_LABEL, IDC_MONTHDAYS, IDC_MONTHDAYS_LABEL}},
        {false, IDC_PERIODIC, true, true, false, false, {IDC_SELECT_CHANNEL, IDC_DELETE_AFTER}},
        {false, IDC_DAILY, false, false, true, false, {IDC_SERVER_SETUP, IDC_DELETE_AFTER}},
        {false, IDC_DAILY, false, false, false, true, {IDC_MAIL_SETUP, IDC_DELETE_AFTER}},
    };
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
    const std::uint32_t flag_cases[] = {
        TF_SCHEDULED | TF_DAILY | TF_PRINT,
        TF_SCHEDULED | TF_PERIODIC | TF_PAUSED | TF_PUBLISH | TF_DELETE_AFTER,
        TF_SHIFTS | TF_BY_COMMAND | TF_MAIL,
        TF_PERIODIC | TF_DELETE_AFTER,  // schedule off, and a delete check without a delivery
    };
    for (std::uint32_t flags : flag_cases) {
        dlg_ = std::make_unique<CTaskParmsDlg>();
        qvdoc_task_settings s;
        s.Flags = flags;
        s.WdMask = 0x55;
        s.MdMask = 0x40000001;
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
    s.Start = 3661;
    s.Period = 86400;
    open(s);
    EXPECT_EQ(c<QTimeEdit>(IDC_START)->text(), QStringLiteral("1:01:01"));
    EXPECT_EQ(get_time_picker_seconds(c<QTimeEdit>(IDC_START)), 3661u);
    qvdoc_task_settings out = ok();
    EXPECT_EQ(out.Start, 3661u);
    EXPECT_EQ(out.Period, 86400u);  // a day cannot be shown, but it is not lost

    dlg_ = std::make_unique<CTaskParmsDlg>();
    open(s);
    c<QTimeEdit>(IDC_PERIOD)->setTime(QTime(0, 30, 0));
    EXPECT_EQ(ok().Period, 1800u);
}

TEST_F(dialog_test, BrowseProposesTheOutputBesideTheTemplate) {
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
    CTaskParmsDlg::choose_file = [&](QWidget*, const QString& dir, const QString& name, const QString& filter, bool) {
        start_dir = dir;
        start_name = name;
        EXPECT_EQ(filter, QStringLiteral("HTML files (*.html *.htm);;All files (*)"));
        return answer;
    };
    open(qvdoc_task_settings{});
    for (const auto& p : cases) {
        answer = QString::fromUtf8(p.chosen);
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
    auto saved = CTaskParmsDlg::ftp_setup;
    bool accept = false;
    CTaskParmsDlg::ftp_setup = [&](QWidget*, qvdoc_ftp_settings& f) {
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
