/*
 * Checks the path helpers on plain strings, without touching the file system. Both slash kinds
 * count as separators, and drive, UNC and Unix-style roots are covered. The root length is the
 * base of the other results: splitting never cuts into the root, and a path that is only a root
 * has no file name.
 */
#include <gtest/gtest.h>

#include "core/path.h"

namespace {

// A UNC root takes in server, share and the separator after them: 2 + 3 + 1 + 3 + 1 = 10 for the
// first case. A drive needs a letter, so "1:\x" has no root.
TEST(PathRoot, Lengths) {
    struct { const char* path; std::size_t root; } cases[] = {
        {"\\\\srv\\shr\\dir\\a.txt", 10}, {"\\\\srv\\shr", 9}, {"\\\\srv", 5}, {"//srv/shr/x", 10},
        {"C:\\out", 3}, {"c:/out", 3}, {"C:out", 2}, {"C:", 2}, {"\\out", 1}, {"/", 1},
        {"out\\a.txt", 0}, {"", 0}, {"1:\\x", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(path_root_length(c.path), c.root) << c.path;
    EXPECT_EQ(path_root_length(nullptr), 0u);
}

// The path is cut down in place to its directory. Separators before the name go, even doubled ones
// ("/var//log" gives "/var"), unless they belong to the root, as in "C:\".
TEST(PathSplit, WorkedExamples) {
    struct { const char* path; const char* after; const char* name; bool result; std::size_t dir_len; } cases[] = {
        {"C:\\out\\rep.txt", "C:\\out", "rep.txt", true, 6},
        {"C:/out/rep.txt", "C:/out", "rep.txt", true, 6},
        {"C:\\rep.txt", "C:\\", "rep.txt", true, 3},
        {"rep.txt", "", "rep.txt", true, 0},
        {"C:\\out\\dir\\", "C:\\out", "dir", true, 6},
        {"C:\\", "C:\\", "", false, 3},
        {"\\\\srv\\shr\\rep", "\\\\srv\\shr\\", "rep", true, 10},
        {"\\\\srv\\shr", "\\\\srv\\shr", "", false, 9},
        {"\\\\srv", "\\\\srv", "", false, 5},
        {"a/b.c\\d", "a/b.c", "d", true, 5},
        {"C:rep.txt", "C:", "rep.txt", true, 2},
        {"/var//log", "/var", "log", true, 4},
        {"/x", "/", "x", true, 1},
    };
    for (const auto& c : cases) {
        // The junk shows that a split returning false still empties the name.
        std::string path = c.path, name = "junk";
        EXPECT_EQ(path_split(path, name), c.result) << c.path;
        EXPECT_EQ(path, c.after) << c.path;
        EXPECT_EQ(name, c.name) << c.path;
        EXPECT_EQ(path_dir_length(c.path), c.dir_len) << c.path;
    }
    EXPECT_EQ(path_dir_length(nullptr), 0u);
}

TEST(PathFileName, ComponentAndLength) {
    std::size_t len = 99;
    const char* p = "C:\\out\\dir\\\\";
    // A length of -1 means up to the terminator. Trailing separators are passed over, so the
    // result is "dir" at offset 7.
    EXPECT_EQ(path_file_name(p, -1, &len), p + 7);
    EXPECT_EQ(len, 3u);
    const char* unc = "\\\\srv\\shr";
    // With nothing after the root, the result points at the end of the text with length 0, not at
    // null.
    EXPECT_EQ(path_file_name(unc, -1, &len), unc + 9);
    EXPECT_EQ(len, 0u);
    // An explicit length stops the scan there.
    EXPECT_EQ(path_file_name(p, 6, &len), p + 3);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(path_file_name(nullptr, -1, &len), nullptr);
}

TEST(PathExtension, LastDotOfLastComponent) {
    const char* a = "C:\\out\\rep.old.txt";
    EXPECT_STREQ(path_extension(a), ".txt");
    EXPECT_EQ(path_extension("C:\\dir.x\\file"), nullptr);
    EXPECT_STREQ(path_extension("C:\\out\\.txt"), ".txt");
    // A trailing separator ends the search here, although path_file_name looks past it.
    EXPECT_EQ(path_extension("a.txt/"), nullptr);
    EXPECT_EQ(path_extension(""), nullptr);
    EXPECT_EQ(path_extension(nullptr), nullptr);
    EXPECT_EQ(path_extension(a, 10), nullptr);  // "C:\out\rep" has no dot
}

// Here the directory keeps its separator, so in these rows dir + name + ext gives the input back.
// Only the last dot splits: "rep.tar.gz" becomes "rep.tar" and ".gz".
TEST(PathSplitNameExt, WorkedExamples) {
    struct { const char* path; const char* dir; const char* name; const char* ext; } cases[] = {
        {"C:\\out\\rep.txt", "C:\\out\\", "rep", ".txt"},
        {"C:\\rep.txt", "C:\\", "rep", ".txt"},
        {"rep.txt", "", "rep", ".txt"},
        {"\\\\srv\\shr\\rep", "\\\\srv\\shr\\", "rep", ""},
        {"a/b.c\\d", "a/b.c\\", "d", ""},
        {"/srv/www/rep.tar.gz", "/srv/www/", "rep.tar", ".gz"},
        {"/out/noext", "/out/", "noext", ""},
        {"\\\\srv\\shr", "\\\\srv\\shr", "", ""},
        {"C:rep.txt", "C:", "rep", ".txt"},
        {"out/.hidden", "out/", "", ".hidden"},
    };
    for (const auto& c : cases) {
        std::string dir, name, ext;
        path_split_name_ext(c.path, &dir, &name, &ext);
        EXPECT_EQ(dir, c.dir) << c.path;
        EXPECT_EQ(name, c.name) << c.path;
        EXPECT_EQ(ext, c.ext) << c.path;
    }
    std::string name;
    // Outputs may be null; without one for the extension, the name keeps it.
    path_split_name_ext("C:\\out\\rep.txt", nullptr, &name, nullptr);
    EXPECT_EQ(name, "rep.txt");
}

// The added separator is '/', even after backslashes. Only the end of the path decides: a
// separator leading the name is kept, so "/srv" and "\a" give "/srv/\a".
TEST(PathAppend, SeparatorOnlyWhenNeeded) {
    struct { const char* path; const char* name; const char* result; } cases[] = {
        {"", "rep.txt", "rep.txt"},       {"C:\\out", "rep.txt", "C:\\out/rep.txt"},
        {"C:\\out\\", "a", "C:\\out\\a"}, {"/srv/", "a", "/srv/a"},
        {"/srv", "\\a", "/srv/\\a"},      {"x", "", "x"},
    };
    for (const auto& c : cases) {
        std::string p = c.path;
        path_append(p, c.name);
        EXPECT_EQ(p, c.result) << c.path << " + " << c.name;
    }
    std::string p = "x";
    path_append(p, static_cast<const char*>(nullptr));
    EXPECT_EQ(p, "x");
}

}  // namespace
