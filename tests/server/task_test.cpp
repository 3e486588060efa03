#include <gtest/gtest.h>

#include "server/task.h"

namespace {

TEST(Task, FreshTaskState) {
    rc_ptr<qvdoc_task> t = rc_make<qvdoc_task>();
    EXPECT_EQ(t->ref_count(), 1);
    EXPECT_EQ(t->Id, 0u);
    EXPECT_EQ(t->Cmd.NodeID, -1);
    EXPECT_EQ(t->Cmd.ObjectID, -1);
    EXPECT_EQ(t->Cmd.ChannelID, -1);
    EXPECT_EQ(t->Cmd.AttrID, -1);
    EXPECT_EQ(t->Cmd.Value, 0);
    EXPECT_EQ(t->BatchIndex, -1);
    EXPECT_EQ(t->NextRun + t->LastRun + t->LastPrint + t->LastUpload + t->LastUploadTry + t->LastMail, 0u);
    EXPECT_TRUE(t->CurrentFiles.empty() && t->PersistFiles.empty() && t->OldFiles.empty());
    EXPECT_TRUE(t->Upload.Current.empty() && t->Upload.Proc.empty() && t->Upload.Del.empty());
    EXPECT_EQ(t->State, 0u);
    qvdoc_task_settings fresh;
    fresh.reset();
    EXPECT_TRUE(t->settings() == fresh);
}

// Records the order in which the per-run objects go.
std::vector<int>* g_order = nullptr;
// Only the destructor matters here; the overrides do no work. The numbers give the expected order:
// command link 0, data link 1, data source 2, processor 3.
struct tracked_processor : qvdoc_processor {
    ~tracked_processor() override { g_order->push_back(3); }
    bool process_template(std::istream&) override { return false; }
    std::string project_path() const override { return {}; }
    bool write_output_document(htdoc_generation_context&) override { return false; }
};
struct tracked_source : qvdoc_data_source {
    tracked_source() : qvdoc_data_source(nullptr) {}
    ~tracked_source() override { g_order->push_back(2); }
};
struct tracked_link : qvdoc_data_link { ~tracked_link() override { g_order->push_back(1); } };
struct tracked_cmd : qvdoc_cmd_link {
    tracked_cmd() : qvdoc_cmd_link("", -1) {}
    ~tracked_cmd() override { g_order->push_back(0); }
};

TEST(Task, ReleasesRunObjectsInOrder) {
    std::vector<int> order;
    // Must be set before a tracked object dies, because the destructors use the pointer unchecked.
    // For the same reason it goes back to null only after the inner block has destroyed the task.
    g_order = &order;
    {
        rc_ptr<qvdoc_task> t = rc_make<qvdoc_task>();
        t->release_runtime_objects();  // holds none: nothing happens
        t->Processor = rc_make<tracked_processor>();
        t->DataSource = rc_make<tracked_source>();
        t->DataLink = rc_make<tracked_link>();
        t->CmdLink = rc_make<tracked_cmd>();
        t->release_runtime_objects();
        EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
        EXPECT_TRUE(t->CmdLink);
        // The command link survived the release, so the second round refills just the other three.
        // Leaving the block drops the task, and the list must then start with 0.
        order.clear();
        t->Processor = rc_make<tracked_processor>();
        t->DataSource = rc_make<tracked_source>();
        t->DataLink = rc_make<tracked_link>();
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    g_order = nullptr;
}

TEST(Task, ResetClearsEverything) {
    rc_ptr<qvdoc_task> t = rc_make<qvdoc_task>();
    // Each field gets a value other than its default first, so the checks after reset() cannot
    // pass on untouched fields.
    t->Id = 5;
    t->Flags = TF_SCHEDULED | TF_DAILY;
    t->SrcPath = "a";
    t->Cmd.NodeID = 3;
    t->Ftp.Host = "h";
    t->Mail.Flags = 1;
    t->MasterFile = "m";
    t->OldFiles = {"x"};
    t->Upload.Del = {"y"};
    t->State = TS_RUN;
    t->BatchIndex = 4;
    t->reset();
    EXPECT_EQ(t->Id, 0u);
    EXPECT_EQ(t->Flags, 0u);
    EXPECT_TRUE(t->SrcPath.empty() && t->Ftp.Host.empty() && t->MasterFile.empty());
    EXPECT_EQ(t->Cmd.NodeID, -1);
    EXPECT_EQ(t->Mail.Flags, 0u);
    EXPECT_TRUE(t->OldFiles.empty() && t->Upload.Del.empty());
    EXPECT_EQ(t->State, 0u);
    EXPECT_EQ(t->BatchIndex, -1);
}

TEST(TaskSettings, ServerAndMailComparisons) {
    qvdoc_ftp_settings a, b;
    a.Host = b.Host = "ftp.example";
    a.Subdir = b.Subdir = "/pub";
    // Port, login, password, repeat and flags all differ from here on, yet the server counts as
    // the same: host and folder decide, both compared case-sensitively.
    b.Port = 21;
    b.Login = "u";
    b.Password = "00";
    b.Repeat = 5;
    b.Flags = 1;
    EXPECT_TRUE(a.same_server(b));
    b.Host = "FTP.example";
    EXPECT_FALSE(a.same_server(b));
    // Restored so that the folder alone causes the next mismatch.
    b.Host = a.Host;
    b.Subdir = "/Pub";
    EXPECT_FALSE(a.same_server(b));

    qvdoc_mail_settings m, n;
    m.AddrTo = n.AddrTo = "x@example";
    EXPECT_TRUE(m.equals(n));
    n.Flags = 1;
    EXPECT_FALSE(m.equals(n));
    n.Flags = 0;
    n.Password = "AB";
    EXPECT_FALSE(m.equals(n));
}

TEST(Password, ScrambleFormAndRoundTrip) {
    std::string s, back;
    scramble_password("A", s, 0x00);
    EXPECT_EQ(s, "41");
    scramble_password("AB", s, 0x10);  // R = 0x10^0x41 = 0x51, then 0x51^0x42 = 0x13
    EXPECT_EQ(s, "5113");
    scramble_password("", s, 0x10);
    EXPECT_EQ(s, "");
    // Includes multi-byte UTF-8 and bytes from 0x80 up, which would go wrong if a signed char were
    // widened on the way to hex.
    const char* texts[] = {"secret", "p\xC3\xA4ss \xE2\x82\xAC", "\xFF\x80\x7F", "a"};
    for (unsigned start : {0u, 0x5Au, 0xA7u, 0xFFu}) {
        for (const char* t : texts) {
            scramble_password(t, s, static_cast<std::uint8_t>(start));
            EXPECT_EQ(s.size(), 2 * std::string(t).size());
            for (char c : s) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
            unscramble_password(s, back, static_cast<std::uint8_t>(start));
            EXPECT_EQ(back, t) << "start " << start;
        }
    }
}

TEST(Password, UnscrambleStops) {
    std::string back;
    // Odd trailing digit: ignored.
    unscramble_password("5113F", back, 0x10);
    // 0x51^0x10 = 0x41 'A', then 0x13^0x51 = 0x42 'B'; the lone F forms no pair.
    EXPECT_EQ(back, "AB");
    // A pair equal to the running byte ends the text, whatever follows.
    unscramble_password("51515113", back, 0x10);
    // After 'A' the running byte is 0x51, so the second 51 decodes to 0 and the rest is not read.
    EXPECT_EQ(back, "A");
    // Lower-case digits read as 0: "5a" is 0x50.
    unscramble_password("5a", back, 0x10);
    EXPECT_EQ(back, std::string(1, static_cast<char>(0x10 ^ 0x50)));
    unscramble_password("", back, 0x10);
    EXPECT_EQ(back, "");
}

TEST(Password, StartValueIsASetting) {
    std::uint8_t saved = scramble_start();
    EXPECT_EQ(saved, k_default_scramble_start);
    qvdoc_ftp_settings f;
    f.set_password("pw");
    std::string expect;
    scramble_password("pw", expect, k_default_scramble_start);
    EXPECT_EQ(f.Password, expect);
    set_scramble_start(0x11);
    qvdoc_mail_settings m;
    m.set_password("pw");
    // Each scrambled byte feeds the next, so another start value changes every byte of the result,
    // not just the first.
    EXPECT_NE(m.Password, expect);
    std::string plain;
    m.get_password(plain);
    EXPECT_EQ(plain, "pw");
    // Has to precede f.get_password: f was scrambled under the default start, while m had to be
    // read under 0x11.
    set_scramble_start(saved);
    f.get_password(plain);
    EXPECT_EQ(plain, "pw");
    EXPECT_EQ(hex_value('a'), 0u);
    EXPECT_EQ(hex_value('F'), 15u);
    EXPECT_EQ(hex_digit(10), 'A');
}

}  // namespace
