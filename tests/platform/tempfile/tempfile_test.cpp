#include "platform/tempfile/tempfile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class TempFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/pw-tempfile-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string dir_;
};

TEST_F(TempFileTest, TemporaryFolderFromTmpdir) {
    const char* old = std::getenv("TMPDIR");
    std::string saved = old ? old : "";
    setenv("TMPDIR", (dir_ + "//").c_str(), 1);
    EXPECT_EQ(temp_folder(), dir_);
    setenv("TMPDIR", "", 1);
    EXPECT_EQ(temp_folder(), "/tmp");
    if (old) setenv("TMPDIR", saved.c_str(), 1); else unsetenv("TMPDIR");
}

TEST_F(TempFileTest, MadeOwnerOnlyUniqueWrittenAndRemoved) {
    std::string a, b;
    ASSERT_TRUE(create_temp_file(dir_, "WRP", ".tmp", a));
    ASSERT_TRUE(create_temp_file(dir_, "WRP", ".tmp", b));
    EXPECT_NE(a, b);
    EXPECT_EQ(fs::path(a).parent_path(), fs::path(dir_));
    std::string name = fs::path(a).filename();
    EXPECT_EQ(name.substr(0, 3), "WRP");
    EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
    struct stat st{};
    ASSERT_EQ(::stat(a.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);

    EXPECT_TRUE(remove_file(a));
    EXPECT_TRUE(remove_file(b));

    // Written through the descriptor that made it: whoever swaps another file in
    // under its name gets nothing.
    temp_file f;
    ASSERT_TRUE(f.create(dir_, "WRP", ".tmp"));
    a = f.path();
    ASSERT_EQ(::stat(a.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    fs::rename(a, dir_ + "/moved");
    { std::ofstream(a) << "theirs"; }
    ASSERT_TRUE(f.write("Password=first\r\n"));
    ASSERT_TRUE(f.write("second\r\n"));
    ASSERT_TRUE(f.close());
    EXPECT_EQ(read_all(a), "theirs");
    EXPECT_EQ(read_all(dir_ + "/moved"), "Password=first\r\nsecond\r\n");
    EXPECT_FALSE(f.write("x"));
    fs::remove(a);
    b = dir_ + "/moved";
    EXPECT_TRUE(remove_file(a));
    EXPECT_FALSE(fs::exists(a));
    EXPECT_TRUE(remove_file(a));  // already gone
    EXPECT_TRUE(remove_file(b));
}

TEST_F(TempFileTest, FailuresLeaveNoPath) {
    std::string p = "stale";
    EXPECT_FALSE(create_temp_file(dir_ + "/missing", "WRP", ".tmp", p));
    EXPECT_TRUE(p.empty());
    EXPECT_FALSE(create_temp_file("", "WRP", ".tmp", p));
    temp_file f;
    EXPECT_FALSE(f.create(dir_ + "/missing", "WRP", ".tmp"));
    EXPECT_TRUE(f.path().empty());
    EXPECT_FALSE(f.write("x"));
}

// A folder others may write to without the sticky bit, or that another user
// owns, is no place for files of ours.
TEST_F(TempFileTest, FoldersSafeForOurFiles) {
    struct {
        const char* name;
        unsigned mode;
        bool other_owner;
        bool safe, private_to_us;
    } cases[] = {
        {"private", 0700, false, true, true},
        {"shared-sticky", 01777, false, true, false},
        {"shared-open", 0777, false, false, false},
        {"group-open", 0770, false, false, false},
        {"read-only-for-others", 0755, false, true, false},
        {"of-another-user", 0700, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string d = dir_ + "/" + c.name;
        fs::create_directory(d);
        ASSERT_EQ(::chmod(d.c_str(), c.mode), 0);
        if (c.other_owner) {
            if (::geteuid() != 0) continue;  // only root can give a folder away
            ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
        }
        EXPECT_EQ(folder_safe_for_our_files(d), c.safe);
        EXPECT_EQ(folder_private_to_us(d), c.private_to_us);
    }
    fs::create_directory_symlink(dir_ + "/private", dir_ + "/link");
    EXPECT_TRUE(folder_safe_for_our_files(dir_ + "/link"));
    EXPECT_FALSE(folder_private_to_us(dir_ + "/link"));
    EXPECT_FALSE(folder_safe_for_our_files(dir_ + "/absent"));
    EXPECT_FALSE(folder_safe_for_our_files(""));
}

// What a record lists goes at the next clear, as long as it is still the same
// file or folder; a name reused since, a link, or a record others may change is
// left alone.
TEST_F(TempFileTest, RecordedFilesGoAtClearWhileTheyAreTheSameFiles) {
    const std::string record = dir_ + "/record.lst";
    temp_file ini;
    ASSERT_TRUE(ini.create(dir_, "WRP", ".tmp"));
    fs::create_directories(dir_ + "/print-1/sub");
    std::ofstream(dir_ + "/print-1/sub/page.pdf") << "%PDF";
    std::ofstream(dir_ + "/reused") << "old";
    std::ofstream(dir_ + "/forgotten") << "x";
    for (const std::string& p : {ini.path(), dir_ + "/print-1", dir_ + "/reused", dir_ + "/forgotten"})
        ASSERT_TRUE(temp_record_add(record, p)) << p;
    EXPECT_FALSE(temp_record_add(record, dir_ + "/absent"));
    EXPECT_FALSE(temp_record_add(record, "relative"));
    temp_record_remove(record, dir_ + "/forgotten");
    std::ofstream(dir_ + "/keep") << "another file";
    fs::rename(dir_ + "/keep", dir_ + "/reused");
    EXPECT_EQ(fs::status(record).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // Writable by others: not believed.
    fs::permissions(record, fs::perms::others_write, fs::perm_options::add);
    temp_record_clear(record);
    EXPECT_TRUE(fs::exists(ini.path()));
    fs::permissions(record, fs::perms::others_write, fs::perm_options::remove);

    temp_record_clear(record);
    EXPECT_FALSE(fs::exists(ini.path()));
    EXPECT_FALSE(fs::exists(dir_ + "/print-1"));
    EXPECT_EQ(read_all(dir_ + "/reused"), "another file");
    EXPECT_TRUE(fs::exists(dir_ + "/forgotten"));
    EXPECT_FALSE(fs::exists(record));
}

// The keyed folder is found again under the same key, is the user's alone, and
// is refused when its predictable name is held by anything else; clearing it
// deletes links, never what they point at.
TEST_F(TempFileTest, KeyedPrivateFolderIsFoundAgainAndOnlyUsedWhenPrivate) {
    const char* old = std::getenv("TMPDIR");
    std::string saved = old ? old : "";
    setenv("TMPDIR", dir_.c_str(), 1);

    std::string a = keyed_private_folder("srv-", "/run/user/1000");
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(fs::path(a).parent_path(), fs::path(dir_));
    EXPECT_EQ(fs::path(a).filename().string().rfind("srv-" + std::to_string(::geteuid()) + "-", 0), 0u);
    EXPECT_EQ(fs::status(a).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(keyed_private_folder("srv-", "/run/user/1000"), a);
    std::string b = keyed_private_folder("srv-", "/run/other");
    EXPECT_NE(b, a);

    // Wider rights, or a link in its place: not used.
    fs::permissions(b, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    EXPECT_EQ(keyed_private_folder("srv-", "/run/other"), "");
    fs::remove(b);
    fs::create_directories(dir_ + "/elsewhere");
    fs::create_directory_symlink(dir_ + "/elsewhere", b);
    EXPECT_EQ(keyed_private_folder("srv-", "/run/other"), "");

    // Clearing: files, folders and links go; a link's target stays.
    std::ofstream(dir_ + "/elsewhere/keep.txt") << "kept";
    std::ofstream(a + "/WRP1.tmp") << "x";
    fs::create_directories(a + "/print-1/sub");
    std::ofstream(a + "/print-1/sub/page.pdf") << "%PDF";
    fs::create_directory_symlink(dir_ + "/elsewhere", a + "/link");
    clear_folder(a);
    EXPECT_TRUE(fs::is_empty(a));
    EXPECT_TRUE(fs::exists(dir_ + "/elsewhere/keep.txt"));

    if (old) setenv("TMPDIR", saved.c_str(), 1); else unsetenv("TMPDIR");
}

}  // namespace
