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

    ASSERT_TRUE(overwrite_file(a, "first, longer\r\n"));
    ASSERT_TRUE(overwrite_file(a, "second\r\n"));
    std::ifstream in(a, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_EQ(s.str(), "second\r\n");
    ASSERT_EQ(::stat(a.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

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
    // Not created by overwriting, and a link is not followed.
    EXPECT_FALSE(overwrite_file(dir_ + "/absent", "x"));
    EXPECT_FALSE(fs::exists(dir_ + "/absent"));
    fs::create_symlink(dir_ + "/target", dir_ + "/link");
    { std::ofstream(dir_ + "/target") << "keep"; }
    EXPECT_FALSE(overwrite_file(dir_ + "/link", "x"));
    std::ifstream in(dir_ + "/target");
    std::string t;
    in >> t;
    EXPECT_EQ(t, "keep");
}

}  // namespace
