// The FTP, mail and command-channel dialogs, headless.
#include <QCheckBox>
#include <QFileDialog>
#include <QAbstractItemView>
#include <QTest>
#include <fstream>
#include <unistd.h>
#include <QLineEdit>
#include <QSpinBox>
#include <QTimeEdit>
#include <QTimer>
#include <QTreeWidget>

#include "monitor/api/qv_interfaces.h"
#include "monitor/api/qv_servers.h"
#include "monitor/project.h"
#include "monitor/ui/channel_select.h"
#include "res/res.h"
#include "server/program_path.h"
#include "tests/ui/ui_fixture.h"
#include "ui/cmd_channel_dlg.h"
#include "ui/dlg_controls.h"
#include "ui/ftp_setup_dlg.h"
#include "ui/mail_setup_dlg.h"
#include "ui/task_parms_dlg.h"

namespace {

// Drives the setup dialogs through their own handlers, mostly without showing them. A test puts a
// block into dlg.settings, calls OnInitDialog to fill the controls, edits controls looked up by
// id, calls OnOK and compares the block. The lookup casts statically, so the caller must name the
// control's real widget type. Message boxes are collected in boxes_, while the file chooser, the
// agent menu, the project browser and the channel selection are replaced through process-wide
// hooks that must be put back after a test. Tests of keys and focus show the dialog and wait until
// it is active.
template <typename W = QWidget, typename D>
W* c(const D& dlg, int id) {
    return static_cast<W*>(dlg.control(id));
}

std::string plain_password(const qvdoc_ftp_settings& s) {
    std::string p;
    s.get_password(p);
    return p;
}

using SetupDialogTest = ui_test;

// A stored port of 0 stands for the default: it is shown as 21, and an empty or zero entry is
// stored as 21 as well. Port 65535 is the highest that passes.
TEST_F(SetupDialogTest, FtpPortAndRetryRoundTrips) {
    struct row {
        std::uint32_t stored;
        const char* typed;  // null: left as shown
        // The port expected after OK, and also the one shown when nothing is typed.
        std::uint32_t kept;
    } rows[] = {
        {0, nullptr, 21}, {0, "", 21}, {2121, nullptr, 2121}, {2121, "0", 21}, {2121, "65535", 65535},
    };
    for (const auto& r : rows) {
        CFtpSetupDlg dlg;
        dlg.settings.Port = r.stored;
        dlg.settings.Repeat = 90;
        dlg.OnInitDialog();
        if (r.typed) {
            c<QLineEdit>(dlg, IDC_FTP_PORT)->setText(QString::fromLatin1(r.typed));
        } else {
            EXPECT_EQ(c<QLineEdit>(dlg, IDC_FTP_PORT)->text(), QString::number(r.kept));
        }
        EXPECT_EQ(c<QTimeEdit>(dlg, IDC_FTP_REPEAT)->time(), QTime(0, 1, 30)) << "90 s is 1 min 30 s past midnight";
        // The handler is called directly, with no event loop running; result() then tells whether
        // the dialog accepted.
        dlg.OnOK();
        EXPECT_EQ(dlg.result(), QDialog::Accepted);
        EXPECT_EQ(dlg.settings.Port, r.kept) << r.stored << " " << (r.typed ? r.typed : "(as shown)");
        // The time edit's 0:01:30 has to turn back into 60 + 30 = 90 seconds.
        EXPECT_EQ(dlg.settings.Repeat, 90u);
    }
}

TEST_F(SetupDialogTest, AnFtpPortThatDoesNotFitKeepsTheDialogOpen) {
    CFtpSetupDlg dlg;
    dlg.settings.Port = 2121;
    dlg.OnInitDialog();
    c<QLineEdit>(dlg, IDC_FTP_PORT)->setText(QStringLiteral("70000"));
    dlg.OnOK();
    EXPECT_NE(dlg.result(), QDialog::Accepted);
    // A refused OK must leave the block as it was, so the old port is still there and not a
    // cut-down 70000.
    EXPECT_EQ(dlg.settings.Port, 2121u);
}

TEST_F(SetupDialogTest, FtpPasswordShowsPlainAndIsStoredScrambled) {
    qvdoc_ftp_settings block;
    block.reset();
    block.Host = "ftp.example.com";
    block.Flags = 1;
    block.set_password("old secret");
    CFtpSetupDlg dlg;
    dlg.settings = block;
    dlg.OnInitDialog();
    EXPECT_EQ(c<QLineEdit>(dlg, IDC_FTP_PASSWORD)->text(), QStringLiteral("old secret"));
    EXPECT_EQ(c<QLineEdit>(dlg, IDC_FTP_PASSWORD)->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(c<QCheckBox>(dlg, IDC_FTP_DIALUP)->isChecked());
    // The accented letter takes two bytes in UTF-8, so this also covers the conversion between the
    // field's text and the stored bytes.
    c<QLineEdit>(dlg, IDC_FTP_PASSWORD)->setText(QStringLiteral("n\u00e9w pw"));
    c<QCheckBox>(dlg, IDC_FTP_DIALUP)->setChecked(false);
    dlg.OnOK();
    // The stored form must differ from what was typed; only get_password brings the plain text
    // back.
    EXPECT_NE(dlg.settings.Password, "n\u00e9w pw");
    EXPECT_EQ(plain_password(dlg.settings), "n\u00e9w pw");
    EXPECT_EQ(dlg.settings.Host, "ftp.example.com");
    // The block started with Flags 1, which the checked dial-up box showed; unchecking it clears
    // the flag.
    EXPECT_EQ(dlg.settings.Flags, 0u);
}

// Puts the two static hooks back after each test. The tests install lambdas that refer to their
// own local variables, and such a lambda must not be called once the test body has returned.
class MailDialogTest : public ui_test {
protected:
    void TearDown() override {
        CMailSetupDlg::agent_menu = saved_menu_;
        CTaskParmsDlg::choose_file = saved_chooser_;
        ui_test::TearDown();
    }
    // Initialised when the fixture is constructed, before SetUp and the test body, so it holds the
    // hook as it was before the test replaced it.
    decltype(CMailSetupDlg::agent_menu) saved_menu_ = CMailSetupDlg::agent_menu;
    decltype(CTaskParmsDlg::choose_file) saved_chooser_ = CTaskParmsDlg::choose_file;
};

TEST_F(MailDialogTest, TheDefaultAgentTheMenuAndBrowsing) {
    CMailSetupDlg dlg;
    dlg.settings.reset();
    // An empty agent makes the dialog show the default name, which OnOK at the end of the test
    // then stores.
    dlg.settings.Agent.clear();
    dlg.OnInitDialog();
    EXPECT_EQ(c<QLineEdit>(dlg, IDC_MAIL_AGENT)->text(), QStringLiteral("Wirepost.exe"));
    EXPECT_TRUE(c<QLineEdit>(dlg, IDC_MAIL_AGENT)->isReadOnly());

    QString seen_dir, seen_name, seen_filter;
    bool seen_programs = false;
    CTaskParmsDlg::choose_file = [&](QWidget*, const QString& dir, const QString& name, const QString& filter,
                                     bool programs) {
        seen_dir = dir;
        seen_name = name;
        seen_filter = filter;
        seen_programs = programs;
        return QStringLiteral("/opt/mail/agent.exe");
    };
    // The menu hook captures this by reference, so changing it later changes the answer without
    // installing a new hook.
    int command = ID_AGENT_BROWSE;
    CMailSetupDlg::agent_menu = [&](QWidget*, const QPoint&) { return command; };
    // Runs the whole chain: the menu answers "browse", the dialog calls the file chooser, and the
    // chosen path lands in the read-only field.
    dlg.OnAgentMenu();
    EXPECT_EQ(seen_dir, QCoreApplication::applicationDirPath())
        << "a bare name starts beside the running program, where the agent is, not in PAGEWELL_HOME";
    EXPECT_EQ(seen_name, QStringLiteral("Wirepost.exe"));
    EXPECT_EQ(seen_filter, QStringLiteral("Programs (*)"));
    EXPECT_TRUE(seen_programs) << "the choice lists the files that may be run";
    EXPECT_EQ(c<QLineEdit>(dlg, IDC_MAIL_AGENT)->text(), QStringLiteral("/opt/mail/agent.exe"));

    command = ID_AGENT_DEFAULT;
    dlg.OnAgentMenu();
    EXPECT_EQ(c<QLineEdit>(dlg, IDC_MAIL_AGENT)->text(), QStringLiteral("Wirepost.exe"));
    command = 0;  // the menu closed without a choice
    dlg.OnAgentMenu();
    EXPECT_EQ(c<QLineEdit>(dlg, IDC_MAIL_AGENT)->text(), QStringLiteral("Wirepost.exe"));

    // This chooser returns an empty string, which is how a cancelled choice is reported.
    CTaskParmsDlg::choose_file = [&](QWidget*, const QString& dir, const QString&, const QString& filter,
                                     bool programs) {
        seen_dir = dir;
        seen_filter = filter;
        seen_programs = programs;
        return QString();
    };
    c<QLineEdit>(dlg, IDC_MSG_TEXT)->setText(QStringLiteral("/srv/texts/note.txt"));
    dlg.OnBrowseMessageFile();
    // The starting folder comes from the path in the field: /srv/texts/note.txt opens /srv/texts.
    EXPECT_EQ(seen_dir, QStringLiteral("/srv/texts"));
    EXPECT_EQ(seen_filter, QStringLiteral("Text files (*.txt);;All files (*)"));
    EXPECT_FALSE(seen_programs);
    EXPECT_EQ(c<QLineEdit>(dlg, IDC_MSG_TEXT)->text(), QStringLiteral("/srv/texts/note.txt")) << "cancelled: unchanged";

    dlg.OnOK();
    EXPECT_EQ(dlg.settings.Agent, "Wirepost.exe");
}

TEST_F(MailDialogTest, EveryFieldAndThePasswordRoundTrip) {
    qvdoc_mail_settings block;
    block.reset();
    block.Agent = "/usr/local/bin/agent.exe";
    block.Profile = "plant";
    block.set_password("p\u00e4ss");
    // The quoted name and the semicolon between addresses must come through unchanged.
    block.AddrTo = "\"Ops\" <ops@example.com>; boss@example.com";
    block.Subject = "Shift report";
    block.Flags = 1;
    CMailSetupDlg dlg;
    dlg.settings = block;
    dlg.OnInitDialog();
    EXPECT_EQ(c<QLineEdit>(dlg, IDC_MAIL_PASSWORD)->text(), QStringLiteral("p\u00e4ss"));
    EXPECT_TRUE(c<QCheckBox>(dlg, IDC_ATTACH_IMAGES)->isChecked());
    c<QLineEdit>(dlg, IDC_MAIL_PASSWORD)->setText(QStringLiteral("other"));
    c<QLineEdit>(dlg, IDC_ADDR_CC)->setText(QStringLiteral("cc@example.com"));
    dlg.OnOK();
    // The expected block is the original with just the two edits made to it, so a field that the
    // dialog drops or alters on the way also fails the comparison.
    qvdoc_mail_settings want = block;
    want.set_password("other");
    want.AddrCC = "cc@example.com";
    EXPECT_TRUE(dlg.settings.equals(want));
    EXPECT_NE(dlg.settings.Password, "other");
}

// A selection object that answers as the test says.
struct fake_select final : com_object<IChannelSelectDialog> {
    // The members are static because the dialog creates the object itself through the class
    // registration; the test has no pointer to it and sets answers and reads records here.
    static inline bool accept = true;
    // Ids received from the dialog, in the order node, object, channel, attribute; chosen uses the
    // same order.
    static inline int set[4];
    // The answer is channel 4 of node 0, which differs from the channel in block_, so a selection
    // that is taken over shows in the settings.
    static inline int chosen[4] = {0, 0, 4, 0};
    static inline bool had_project = false;
    // Records whether the project handed over had really been loaded, not just that a pointer
    // came.
    HRESULT SetProject(IUnknown* p) override { had_project = qv_loaded_model(p) != nullptr; return S_OK; }
    HRESULT SetNodeID(int v) override { set[0] = v; return S_OK; }
    HRESULT SetObjectID(int v) override { set[1] = v; return S_OK; }
    HRESULT SetChannelID(int v) override { set[2] = v; return S_OK; }
    HRESULT SetAttrID(int v) override { set[3] = v; return S_OK; }
    // A cancelled selection still returns S_OK; the refusal travels in the out value alone.
    HRESULT Show(VARIANT_BOOL* a) override { *a = accept ? VARIANT_TRUE : VARIANT_FALSE; return S_OK; }
    HRESULT GetNodeID(int* v) override { *v = chosen[0]; return S_OK; }
    HRESULT GetObjectID(int* v) override { *v = chosen[1]; return S_OK; }
    HRESULT GetChannelID(int* v) override { *v = chosen[2]; return S_OK; }
    HRESULT GetAttrID(int* v) override { *v = chosen[3]; return S_OK; }
};

// Registers the fake selection object in place of a real dialog and prepares a block that points
// at channel SPEED of the Turbine node in the test project. TearDown removes the registration and
// the project browser, as both are process-wide and would otherwise reach later tests.
class ChannelDialogTest : public ui_test {
protected:
    void SetUp() override {
        ui_test::SetUp();
        qv_register_servers();
        com_register_class(CLSID_QvChannelSelect, [](REFIID riid, void** out) {
            // QueryInterface gives the caller a reference of its own, so the one held since
            // creation is released here. If the interface is refused, that release also frees the
            // object.
            auto* f = new fake_select;
            HRESULT hr = f->QueryInterface(riid, out);
            f->Release();
            return hr;
        });
        fake_select::accept = true;
        // PAGEWELL_TEST_DATA must be set in the environment, since a string cannot be built from a
        // null pointer.
        project_ = std::string(std::getenv("PAGEWELL_TEST_DATA")) + "/monitor/plant/plant.qvp";
        block_.reset();
        block_.Project = project_;
        block_.NodeID = 2;
        block_.ObjectID = 0;
        block_.ChannelID = 1;
        block_.AttrID = 0;
        block_.NodeName = "Turbine";
        block_.ChannelName = "SPEED";
        block_.Value = 7;
    }
    void TearDown() override {
        com_unregister_class(CLSID_QvChannelSelect);
        // The browser installed by a test may refer to that test's local variables, so it is
        // cleared before the next one.
        qv_set_project_browser(nullptr);
        ui_test::TearDown();
    }
    std::string project_;
    qvdoc_cmd_settings block_;
};

TEST_F(ChannelDialogTest, AChosenChannelFillsNameAndType) {
    CCmdChannelDlg dlg;
    dlg.settings = block_;
    dlg.OnInitDialog();
    EXPECT_EQ(c<QLineEdit>(dlg, IDC_PROJECT)->text(), QStringLiteral("plant.qvp"));
    EXPECT_EQ(c<QSpinBox>(dlg, IDC_VALUE_SPIN)->value(), 7);
    EXPECT_EQ(c<QSpinBox>(dlg, IDC_VALUE_SPIN)->maximum(), 32767);
    ASSERT_NE(c(dlg, IDC_VALUE), nullptr) << "the spin box's edit carries the edit's id";

    dlg.OnSelectChannel();
    EXPECT_TRUE(fake_select::had_project);
    // The dialog passes its current ids to the selection object first, so the selection can start
    // at the present channel.
    EXPECT_EQ(std::vector<int>(fake_select::set, fake_select::set + 4), (std::vector<int>{2, 0, 1, 0}));
    EXPECT_EQ(dlg.settings.NodeID, 0);
    EXPECT_EQ(dlg.settings.ChannelID, 4);
    // The fake answers with numbers only. The names and the channel type must therefore have been
    // looked up in the loaded project by those numbers.
    EXPECT_EQ(dlg.settings.NodeName, "Boiler");
    EXPECT_EQ(dlg.settings.ChannelName, "PUMP1");
    EXPECT_EQ(dlg.settings.ChannelType, 1);
    EXPECT_EQ(c<QLineEdit>(dlg, IDC_NODE)->text(), QStringLiteral("Boiler"));
    EXPECT_EQ(c<QLineEdit>(dlg, IDC_CHANNEL)->text(), QStringLiteral("PUMP1"));

    // The trigger value is read from the spin box at OK, unlike the channel, which is stored as
    // soon as it is selected.
    c<QSpinBox>(dlg, IDC_VALUE_SPIN)->setValue(3);
    dlg.OnOK();
    EXPECT_EQ(dlg.settings.Value, 3);
    EXPECT_TRUE(boxes_.empty());
}

// Covers two ways to end without a choice: a cancelled selection is silent, while a project that
// does not load raises one error box. Both leave the whole block equal to what it was.
TEST_F(ChannelDialogTest, ACancelledSelectionOrAFailedLoadChangesNothing) {
    fake_select::accept = false;
    CCmdChannelDlg dlg;
    dlg.settings = block_;
    dlg.OnInitDialog();
    dlg.OnSelectChannel();
    EXPECT_EQ(dlg.settings, block_);
    EXPECT_TRUE(boxes_.empty());

    // The fake would accept now, so if the dialog went on after the failed load, node 0 and
    // channel 4 would appear in the settings.
    fake_select::accept = true;
    dlg.settings.Project = root_ + "/missing.qvp";
    qvdoc_cmd_settings before = dlg.settings;
    dlg.OnSelectChannel();
    EXPECT_EQ(dlg.settings, before);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, "Error loading project");
    EXPECT_EQ(boxes_[0].caption, "Error");
    EXPECT_EQ(boxes_[0].style & MB_ICONSTOP, unsigned(MB_ICONSTOP));
}

TEST_F(ChannelDialogTest, BrowsingForAProject) {
    CCmdChannelDlg dlg;
    dlg.settings = block_;
    dlg.OnInitDialog();
    dlg.OnBrowseProject();  // no file choice available: nothing changes
    EXPECT_EQ(dlg.settings.Project, project_);

    std::string offered;
    // The browser gets the current path, writes the new one into its second argument and returns
    // true when a choice was made.
    qv_set_project_browser([&](const std::string& current, std::string& chosen) {
        offered = current;
        chosen = "/plants/north/North.qvp";
        return true;
    });
    dlg.OnBrowseProject();
    EXPECT_EQ(offered, project_);
    EXPECT_EQ(dlg.settings.Project, "/plants/north/North.qvp");
    // The field shows just the file name, while the settings keep the full path.
    EXPECT_EQ(c<QLineEdit>(dlg, IDC_PROJECT)->text(), QStringLiteral("North.qvp"));

    // False means cancelled, and the path chosen before stays.
    qv_set_project_browser([](const std::string&, std::string&) { return false; });
    dlg.OnBrowseProject();
    EXPECT_EQ(dlg.settings.Project, "/plants/north/North.qvp") << "cancelled";
}

// Uses the real selection dialog on a loaded project instead of the fake, and checks that select
// and selection agree on the four ids.
TEST_F(ChannelDialogTest, TheRuntimesSelectionDialogShowsTheProjectTree) {
    IqvProject* p = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_QvProject, nullptr, CLSCTX_INPROC_SERVER, IID_IqvProject,
                               reinterpret_cast<void**>(&p)),
              S_OK);
    BSTR path = bstr_from_narrow(project_);
    ASSERT_EQ(p->Load(path), S_OK);
    // The caller owns the string it passes to Load and frees it afterwards.
    SysFreeString(path);
    auto model = qv_loaded_model(p);
    ASSERT_NE(model, nullptr);
    CChannelSelectDialog dlg(*model);
    ASSERT_EQ(dlg.tree()->topLevelItemCount(), 2) << "Boiler and Turbine";
    int n, o, ch, a;
    // Nothing is selected yet, so selection returns false; the four numbers are uninitialised
    // until it returns true and are not read before that.
    EXPECT_FALSE(dlg.selection(n, o, ch, a));
    // Attribute 3 of channel 7 is a tree item of its own, and its caption is checked below to show
    // that the right item became current.
    dlg.select(0, 0, 7, 3);
    ASSERT_TRUE(dlg.selection(n, o, ch, a));
    EXPECT_EQ(std::vector<int>({n, o, ch, a}), (std::vector<int>{0, 0, 7, 3}));
    EXPECT_EQ(dlg.tree()->currentItem()->text(0), QStringLiteral("Limit"));
    dlg.select(2, 0, 1, 9);  // an attribute the project does not have: the channel itself
    ASSERT_TRUE(dlg.selection(n, o, ch, a));
    EXPECT_EQ(std::vector<int>({n, o, ch, a}), (std::vector<int>{2, 0, 1, 0}));
    p->Release();
}

}  // namespace

namespace {

// The task dialog's three setup buttons open the real dialogs, and OK there
// brings the copy back.
TEST_F(SetupDialogTest, TheTaskDialogOpensEachSetupDialog) {
    CTaskParmsDlg task;
    task.settings.reset();
    task.OnInitDialog();
    QStringList opened;
    // Must be called before the setup handler. The handler blocks in a modal dialog, and the
    // queued timer fires inside that dialog's event loop to answer it.
    auto answer_next = [&](bool ok) {
        // The answer is captured by value because this call has returned by the time the timer
        // fires; the list lives in the test body and may be captured by reference.
        QTimer::singleShot(0, [&opened, ok] {
            auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            // With no dialog open nothing is recorded, and the comparison of names at the end
            // fails.
            if (!d) return;
            opened << d->objectName();
            ok ? d->accept() : d->reject();
        });
    };
    answer_next(true);
    task.OnServerSetup();
    EXPECT_EQ(task.settings.Ftp.Port, 21u) << "OK stores the port shown";
    answer_next(true);
    task.OnMailSetup();
    EXPECT_EQ(task.settings.Mail.Agent, "Wirepost.exe");
    // The third dialog is rejected, so the copy it worked on must not come back into the task's
    // settings.
    answer_next(false);
    qvdoc_cmd_settings before = task.settings.Cmd;
    task.OnSelectChannel();
    EXPECT_EQ(task.settings.Cmd, before);
    // The names in order show that each button opened its own dialog, once.
    EXPECT_EQ(opened, (QStringList{QStringLiteral("idd_135"), QStringLiteral("idd_141"), QStringLiteral("idd_134")}));
}

}  // namespace

namespace {

// Enter in a field of each settings dialog presses OK, whatever the focus
// passed through before.
TEST_F(SetupDialogTest, EnterInAnyFieldOfEachSettingsDialogPressesOk) {
    auto saved_chooser = CTaskParmsDlg::choose_file;
    // Counts file choosers opened by mistake. A button that had the focus can become the one that
    // Enter presses, and a browse button would then open a chooser instead of OK being pressed.
    int browsed = 0;
    CTaskParmsDlg::choose_file = [&](QWidget*, const QString&, const QString&, const QString&, bool) {
        ++browsed;
        return QString();
    };
    // Moves the focus from the field to its neighbour and back before pressing the key, so that a
    // default button changed on the way would show. The focus widget is asked for anew before each
    // key because the focus has moved.
    auto press_enter_in = [&](QDialog& dlg, int field, Qt::Key key) {
        dlg.show();
        dlg.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&dlg));
        dialog_control(&dlg, field)->setFocus();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
        // Key_Enter is the key on the number pad, which Qt reports with the keypad modifier;
        // Key_Return is the main one.
        QTest::keyClick(QApplication::focusWidget(), key,
                        key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
        return dlg.result();
    };
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        {
            CMailSetupDlg dlg;
            dlg.OnInitDialog();
            EXPECT_EQ(press_enter_in(dlg, IDC_MSG_TEXT, key), int(QDialog::Accepted)) << "mail, key " << key;
        }
        {
            CFtpSetupDlg dlg;
            dlg.OnInitDialog();
            EXPECT_EQ(press_enter_in(dlg, IDC_FTP_HOST, key), int(QDialog::Accepted)) << "FTP, key " << key;
        }
        {
            CCmdChannelDlg dlg;
            dlg.settings.NodeName = "Plant";
            dlg.OnInitDialog();
            dlg.show();
            dlg.activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(&dlg));
            dlg.OnInitDialog();  // the focus on OK, as the dialog starts
            QTest::keyClick(QApplication::focusWidget(), key,
                            key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
            EXPECT_EQ(dlg.result(), int(QDialog::Accepted)) << "channel: OK, not Cancel; key " << key;
            EXPECT_EQ(dlg.settings.NodeName, "Plant");
        }
    }
    EXPECT_EQ(browsed, 0);
    // This fixture is plain ui_test, which is not the one that saves the chooser, so the test
    // restores it; the lambda refers to the local counter.
    CTaskParmsDlg::choose_file = saved_chooser;
}

// The first part tries ports on both sides of the limit: 65535 passes, 65536 does not, and a
// number of twenty digits, too large even for 64 bits, is refused in the same way. The second part
// checks how long texts are cut.
TEST_F(SetupDialogTest, APortOutOfRangeSaysWhyAndLongTextsAreReadAsTheSystemReadsThem) {
    struct row {
        const char* typed;
        bool accepted;
        // The port in the settings after OK: a refused entry leaves the stored 2121.
        std::uint32_t port;
    } rows[] = {{"70000", false, 2121}, {"65536", false, 2121}, {"99999999999999999999", false, 2121},
                {"65535", true, 65535}, {"", true, 21}};
    for (const auto& r : rows) {
        // Emptied for each row, so that the count of one below belongs to this row alone.
        boxes_.clear();
        CFtpSetupDlg dlg;
        dlg.settings.Port = 2121;
        dlg.OnInitDialog();
        c<QLineEdit>(dlg, IDC_FTP_PORT)->setText(QString::fromLatin1(r.typed));
        dlg.OnOK();
        EXPECT_EQ(dlg.result() == QDialog::Accepted, r.accepted) << r.typed;
        EXPECT_EQ(dlg.settings.Port, r.port) << r.typed;
        if (r.accepted) {
            EXPECT_TRUE(boxes_.empty()) << r.typed;
            continue;
        }
        ASSERT_EQ(boxes_.size(), 1u) << r.typed;
        EXPECT_EQ(boxes_[0].text, "The port must be a number from 0 to 65535");
        EXPECT_EQ(boxes_[0].caption, "Error");
        EXPECT_EQ(boxes_[0].style, unsigned(MB_OK | MB_ICONSTOP));
    }

    // A buffer of 1024 characters holds 1023 and the end.
    CFtpSetupDlg ftp;
    ftp.OnInitDialog();
    // One text lies over the limit and one exactly on it: 1100 characters are cut to 1023, while
    // 1023 stay whole.
    c<QLineEdit>(ftp, IDC_FTP_HOST)->setText(QString(1100, QLatin1Char('h')));
    c<QLineEdit>(ftp, IDC_FTP_SUBDIR)->setText(QString(1023, QLatin1Char('d')));
    ftp.OnOK();
    EXPECT_EQ(ftp.settings.Host, std::string(1023, 'h'));
    EXPECT_EQ(ftp.settings.Subdir, std::string(1023, 'd'));
    CMailSetupDlg mail;
    mail.OnInitDialog();
    c<QLineEdit>(mail, IDC_ADDR_TO)->setText(QString(1100, QLatin1Char('a')));
    mail.OnOK();
    EXPECT_EQ(mail.settings.AddrTo, std::string(1023, 'a'));
}

// The stored default agent is found beside the running program, where the
// build puts it, before PAGEWELL_HOME, which holds data.
TEST_F(SetupDialogTest, ABareAgentNameIsFoundBesideTheProgramFirst) {
    // The process id keeps the name unique, as the file is put in the program's own folder, which
    // test runs may share.
    const std::string name = "pw-agent-" + std::to_string(::getpid());
    const std::string home = root_ + "/home/";
    const std::string beside = QCoreApplication::applicationDirPath().toStdString() + "/" + name;
    EXPECT_EQ(program_tool_path(name.c_str()), home + name) << "in neither: the program's folder, as before";
    { std::ofstream(home + name) << "#!/bin/sh\n"; }
    // The file exists only under home at this point; once a second one lies beside the program,
    // that one wins.
    EXPECT_EQ(program_tool_path(name.c_str()), home + name);
    { std::ofstream(beside) << "#!/bin/sh\n"; }
    EXPECT_EQ(program_tool_path(name.c_str()), beside);
    // The program's folder is not part of the test's own root_ folder, so the file is removed by
    // hand.
    std::filesystem::remove(beside);
}

}  // namespace

namespace {

// The agent's file choice lists the folders and the files that may be run.
TEST_F(SetupDialogTest, TheProgramChoiceListsFoldersAndRunnableFilesOnly) {
    const std::string folder = root_ + "/agents";
    std::filesystem::create_directories(folder + "/sub");
    { std::ofstream(folder + "/mailer") << "#!/bin/sh\n"; }
    { std::ofstream(folder + "/notes.txt") << "text\n"; }
    // Gives the first file its execute permission; the text file stays without one and must not be
    // listed.
    std::filesystem::permissions(folder + "/mailer", std::filesystem::perms::owner_all);
    QStringList listed;
    // Queued before the chooser opens, because choose_file returns only when its dialog closes.
    // The timer runs inside the dialog, reads the list and then rejects it.
    QTimer::singleShot(0, [&] {
        auto* dlg = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dlg, nullptr);
        // The dialog's list of the folder, as the operator sees it.
        auto* view = dlg->findChild<QAbstractItemView*>(QStringLiteral("listView"));
        ASSERT_NE(view, nullptr);
        // The file model fills in the background, so this waits up to 300 times 10 ms, about three
        // seconds, for the two expected entries.
        for (int i = 0; i < 300 && view->model()->rowCount(view->rootIndex()) < 2; ++i) QTest::qWait(10);
        QTest::qWait(100);  // anything else that comes in
        // Rows are counted under the view's root index, which is the folder shown, not the top of
        // the file system.
        for (int r = 0; r < view->model()->rowCount(view->rootIndex()); ++r)
            listed << view->model()->index(r, 0, view->rootIndex()).data().toString();
        dlg->reject();
    });
    CTaskParmsDlg::choose_file(nullptr, QString::fromStdString(folder), QString(), QStringLiteral("Programs (*)"), true);
    // Sorted so that the comparison does not depend on the order in which the view shows folders
    // and files.
    listed.sort();
    EXPECT_EQ(listed, (QStringList{QStringLiteral("mailer"), QStringLiteral("sub")}));
}

}  // namespace

namespace {

// Pasted into a host or user name, an address, the subject or a path of the
// settings dialogs, a control character is refused at OK by the field's name
// and the dialog stays open; a tab only where such a value may hold one.
TEST_F(SetupDialogTest, AControlCharacterKeepsTheDialogOpenAndNamesTheField) {
    // Each row puts a text into one field and presses Return. Host, user name and addresses refuse
    // even a tab, while the server directory and the subject accept one.
    const QString pasted = k_pasted_controls;
    struct row {
        int dialog;
        int field;
        QString text;
        const char* name;  // null: taken
        // The code point the message must name; it is null together with the name.
        const char* code;
    } rows[] = {
        {IDD_FTP_SETUP, IDC_FTP_HOST, pasted, "Server name", "U+0000"},
        {IDD_FTP_SETUP, IDC_FTP_LOGIN, pasted, "User name", "U+0000"},
        {IDD_FTP_SETUP, IDC_FTP_LOGIN, QStringLiteral("ops\t"), "User name", "U+0009"},
        {IDD_FTP_SETUP, IDC_FTP_SUBDIR, QStringLiteral("pub\x1b"), "Directory on server", "U+001B"},
        {IDD_FTP_SETUP, IDC_FTP_SUBDIR, QStringLiteral("pub/tab\there"), nullptr, nullptr},
        {IDD_MAIL_SETUP, IDC_MAIL_AGENT, QStringLiteral("/opt/agent\n"), "Mail agent program", "U+000A"},
        {IDD_MAIL_SETUP, IDC_PROFILE, pasted, "Mail profile name", "U+0000"},
        {IDD_MAIL_SETUP, IDC_ADDR_TO, QStringLiteral("ops@example.com\t"), "To", "U+0009"},
        {IDD_MAIL_SETUP, IDC_ADDR_CC, pasted, "CC", "U+0000"},
        {IDD_MAIL_SETUP, IDC_ADDR_BCC, QStringLiteral("b@example.com\x7f"), "BCC", "U+007F"},
        {IDD_MAIL_SETUP, IDC_SUBJECT, pasted, "Subject (if empty, document title will be used)", "U+0000"},
        {IDD_MAIL_SETUP, IDC_SUBJECT, QStringLiteral("Shift\treport \u00e9"), nullptr, nullptr},
        {IDD_MAIL_SETUP, IDC_MSG_TEXT, QStringLiteral("/srv/note\u0085.txt"), "File, containing description text (optional)",
         "U+0085"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.field);
        boxes_.clear();
        std::unique_ptr<QDialog> dlg;
        if (r.dialog == IDD_FTP_SETUP) {
            // OnInitDialog is called while the concrete type is still known, since the common
            // QDialog pointer has no such method.
            auto ftp = std::make_unique<CFtpSetupDlg>();
            ftp->OnInitDialog();
            dlg = std::move(ftp);
        } else {
            auto mail = std::make_unique<CMailSetupDlg>();
            mail->OnInitDialog();
            dlg = std::move(mail);
        }
        dlg->show();
        dlg->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
        auto* field = static_cast<QLineEdit*>(dialog_control(dlg.get(), r.field));
        paste_into(field, r.text);
        // Makes sure the field really holds the control characters; had the paste dropped them,
        // there would be nothing to refuse.
        ASSERT_EQ(field->text(), r.text);
        field->setFocus();
        // Return in the field reaches OK through the dialog's default button, so the check runs as
        // it does for a user.
        QTest::keyClick(field, Qt::Key_Return);
        if (!r.name) {
            EXPECT_EQ(dlg->result(), int(QDialog::Accepted));
            EXPECT_TRUE(boxes_.empty());
            continue;
        }
        EXPECT_NE(dlg->result(), int(QDialog::Accepted));
        EXPECT_TRUE(dlg->isVisible());
        ASSERT_EQ(boxes_.size(), 1u);
        EXPECT_EQ(boxes_[0].text, "\"" + std::string(r.name) + "\" must not hold the control character " + r.code);
        EXPECT_EQ(boxes_[0].caption, "Error");
        // After the message the focus must be on the field it names, where the text can be
        // corrected.
        EXPECT_EQ(QApplication::focusWidget(), field);
    }
}

}  // namespace


namespace {

// A project path that no file name can hold is refused at OK, by the field.
TEST_F(ChannelDialogTest, AProjectPathWithAControlCharacterIsRefusedAtOk) {
    CCmdChannelDlg dlg;
    dlg.settings = block_;
    // The character sits in the folder part, which the field does not show, so the check has to
    // look at the stored path. The escape ends at the slash because that is not a hexadecimal
    // digit.
    dlg.settings.Project = "/plants/north\x01/North.qvp";
    dlg.OnInitDialog();
    dlg.OnOK();
    EXPECT_NE(dlg.result(), int(QDialog::Accepted));
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, "\"Project\" must not hold the control character U+0001");
}

// Tab goes in the order of the resource: each button beside the field it fills.
TEST_F(ChannelDialogTest, TabFollowsTheResourceOrder) {
    CCmdChannelDlg dlg;
    dlg.settings = block_;
    dlg.OnInitDialog();
    dlg.show();
    dlg.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dlg));
    // The trigger value's edit lies inside its spin box, which takes the focus.
    const int order[] = {IDC_PROJECT, IDC_BROWSE_PROJECT, IDC_NODE, IDC_CHOOSE_CHANNEL, IDC_CHANNEL, IDC_VALUE_SPIN,
                         IDOK, IDCANCEL};
    // Names are compared instead of pointers, so a failure prints which control had the focus, or
    // "none".
    auto name = [](QWidget* w) { return w ? w->objectName().toStdString() : std::string("none"); };
    c(dlg, IDC_PROJECT)->setFocus();
    // After Tab number i the focus must be on entry i: the first Tab goes from the project field
    // to its browse button, the seventh reaches Cancel.
    for (std::size_t i = 1; i < std::size(order); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(name(QApplication::focusWidget()), name(c(dlg, order[i]))) << "Tab " << i;
    }
    // Walks the same list backwards from Cancel: the first Backtab must reach OK, the last one the
    // project field.
    for (std::size_t i = std::size(order) - 1; i > 0; --i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
        EXPECT_EQ(name(QApplication::focusWidget()), name(c(dlg, order[i - 1]))) << "Backtab " << i;
    }
}

}  // namespace
