/*
 * Checks the reading and writing of registry text files against a store on disk, machine.db in the
 * registry_ folder. Most tests import a text, then look at the result through the key functions or
 * by exporting it again. Tests that touch the store's file call reg_close_hives() first, so that
 * the next registry call opens the file afresh. Errors in a text name its line, and errors in the
 * store name the file and the reason.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/registry/regfile.h"
#include "tests/support/temp_env.h"
#include "tests/support/files.h"

namespace {

class RegFileTest : public temp_env_test {};

// Written exactly as the export writes it, since the first test compares byte for byte: CR LF line
// ends, values in the order they were set, lower-case hex and a blank line after each key.
// "NoZero" is a string without its closing NUL. Quotes could not express that, so it stays as
// hex(1).
const char k_text[] =
    "REGEDIT4\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\T]\r\n"
    "\"Str\"=\"C:\\\\out\\\\a \\\"b\\\".htm\"\r\n"
    "\"Num\"=dword:fffffffe\r\n"
    "@=\"default\"\r\n"
    "\"Bin\"=hex:00,01,ff\r\n"
    "\"Multi\"=hex(7):61,00,62,00,00\r\n"
    "\"NoZero\"=hex(1):61,62\r\n"
    "\"Empty\"=\"\"\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\T\\1]\r\n"
    "\"Flags\"=dword:00000009\r\n"
    "\r\n";

TEST_F(RegFileTest, ExportReadsBackByteForByte) {
    std::string error;
    ASSERT_TRUE(reg_import_text(k_text, error)) << error;
    HKEY k = nullptr;
    ASSERT_EQ(reg_open_key_ex(HKEY_LOCAL_MACHINE, "Software\\T", KEY_READ, &k), ERROR_SUCCESS);
    char buf[64];
    std::uint32_t size = sizeof buf, type = 0;
    ASSERT_EQ(reg_query_value_ex(k, "Str", &type, buf, &size), ERROR_SUCCESS);
    // The stored string includes its closing NUL: 16 characters and the NUL make 17 bytes, with
    // the doubled backslashes and escaped quotes of the text undone.
    EXPECT_EQ(std::string(buf, size), std::string("C:\\out\\a \"b\".htm\0", 17));
    // size is both input and output. The query before left the value's length in it, so the
    // buffer's size has to be set again.
    size = sizeof buf;
    ASSERT_EQ(reg_query_value_ex(k, "Num", &type, buf, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    // The number is stored with its low byte first, so fffffffe reads as fe ff ff ff.
    EXPECT_EQ(std::string(buf, size), "\xfe\xff\xff\xff");
    reg_close_key(k);

    std::string out;
    ASSERT_TRUE(reg_export_text(HKEY_LOCAL_MACHINE, "Software\\T", out));
    EXPECT_EQ(out, k_text);
}

TEST_F(RegFileTest, ImportDeletesAndContinuesHexLines) {
    std::string error;
    ASSERT_TRUE(reg_import_text(k_text, error)) << error;
    // Accepts a byte order mark, bare LF line ends and comments. Values under a deleted key's
    // header are skipped without an error, "Str"=- removes one value, and a backslash at the end
    // of a hex line joins it to the next.
    ASSERT_TRUE(reg_import_text("\xEF\xBB\xBFREGEDIT4\n"
                                "; a comment\n"
                                "[-HKEY_LOCAL_MACHINE\\Software\\T\\1]\n"
                                "\"Ignored\"=\"x\"\n"
                                "[HKEY_LOCAL_MACHINE\\Software\\T]\n"
                                "\"Str\"=-\n"
                                "\"Long\"=hex:01,02,\\\n"
                                "  03\n",
                                error))
        << error;
    std::string out;
    ASSERT_TRUE(reg_export_text(HKEY_LOCAL_MACHINE, "Software\\T", out));
    EXPECT_EQ(out.find("\"Str\""), std::string::npos);
    EXPECT_EQ(out.find("\\1]"), std::string::npos);
    EXPECT_EQ(out.find("Ignored"), std::string::npos);
    // The continued value comes out on a single line.
    EXPECT_NE(out.find("\"Long\"=hex:01,02,03\r\n"), std::string::npos);
}

TEST_F(RegFileTest, MalformedTextNamesTheLine) {
    // A dword needs exactly eight digits: nine, two and none all fail. The last line must have its
    // line end, even when it is a comment or the header. Lines count from 1, with CR LF as one
    // end, and only the empty text has no line to name.
    struct { const char* text; const char* error; } cases[] = {
        {"", "not a .reg text"},
        {"[HKEY_LOCAL_MACHINE\\X]\n", "line 1: not a .reg text"},
        {"REGEDIT4\n\"v\"=\"x\"\n", "line 2: value outside a key"},
        {"REGEDIT4\n[HKEY_NOWHERE\\X]\n", "line 2: unknown root key"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\n\"v\"=dword:123456789\n", "line 3: bad dword"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\n\"v\"=dword:000000ff\n\"w\"=dword:ff\n", "line 4: bad dword"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\n\"v\"=dword:\n", "line 3: bad dword"},
        {"REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\X]\r\n\"v\"=dword:00000001", "line 3: no line end"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\n; a comment", "line 3: no line end"},
        {"REGEDIT4", "line 1: no line end"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\n\"v\"=hex:0g\n", "line 3: bad hex data"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\n\"v\"=\"open\n", "line 3: bad string"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\n\"v\" \"x\"\n", "line 3: missing '='"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(reg_import_text(c.text, error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
    // The failed imports above left no such key, and exporting a missing key fails.
    std::string out;
    EXPECT_FALSE(reg_export_text(HKEY_LOCAL_MACHINE, "Software\\Missing", out));
}

// A store that cannot be read whole is no export: the call fails naming the
// file and the reason instead of listing keys without their values.
TEST_F(RegFileTest, DamagedOrUnopenableStoreNamesFileAndReason) {
    namespace fs = std::filesystem;
    std::string error;
    std::string many = "REGEDIT4\n";
    // Forty keys with 300 characters each make the store larger than four pages of 4096 bytes, so
    // the damage below hits a page that exists.
    for (int i = 1; i <= 40; ++i)
        many += "[HKEY_LOCAL_MACHINE\\Software\\T\\" + std::to_string(i) + "]\n\"Flags\"=dword:00000009\n\"Text\"=\"" +
                std::string(300, 'x') + "\"\n";
    ASSERT_TRUE(reg_import_text(many, error)) << error;
    // Closed before copying, so that good.db holds the whole store.
    reg_close_hives();
    const std::string db = registry_ + "/machine.db";
    ASSERT_GT(fs::file_size(db), 4u * 4096);
    const std::string good = root_ + "/good.db";
    fs::copy_file(db, good);

    // make() damages the file at db, and reason is a part of the message expected afterwards.
    struct damage {
        const char* name;
        void (*make)(const std::string& db, const std::string& good);
        const char* reason;
    };
    const damage cases[] = {
        {"a page overwritten",
         [](const std::string& db, const std::string&) {
             // Opened for reading and writing so that the rest of the file stays as it is. Only
             // the fourth page, bytes 12288 to 16383, is overwritten.
             std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(3 * 4096);
             f << std::string(4096, '\xAB');
         },
         "damaged store"},
        {"truncated",
         [](const std::string& db, const std::string&) { fs::resize_file(db, 5000); },
         "malformed"},
        {"not a database",
         [](const std::string& db, const std::string&) { std::ofstream(db, std::ios::trunc) << "not a store\n"; },
         "not a database"},
        {"cut to zero bytes",
         [](const std::string& db, const std::string&) { fs::resize_file(db, 0); },
         "damaged store: the file is empty"},
        {"a folder in its place",
         [](const std::string& db, const std::string&) {
             fs::remove(db);
             fs::create_directory(db);
         },
         "Is a directory"},
    };
    for (const damage& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the intact copy with the store closed, so that the next call meets
        // the damaged file and not an open handle.
        reg_close_hives();
        // remove_all rather than remove, so that a folder left in the file's place goes as well.
        fs::remove_all(db);
        fs::copy_file(good, db);
        c.make(db, good);
        std::string out;
        EXPECT_FALSE(reg_export_text(HKEY_LOCAL_MACHINE, "Software\\T", out, &error));
        // A failed export hands back no partial text.
        EXPECT_EQ(out, "");
        EXPECT_NE(error.find(db + ": "), std::string::npos) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        // Nothing is written into a store that could not be read.
        if (fs::is_regular_file(db) && fs::file_size(db) == 0) {
            // SQLite would take an empty file for a new database and fill it. The import has to
            // refuse, and the size has to stay 0.
            EXPECT_FALSE(reg_import_text("REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\N]\n", error));
            EXPECT_EQ(fs::file_size(db), 0u);
        }
    }
    if (geteuid() != 0) {  // root reads any file
        reg_close_hives();
        fs::remove_all(db);
        fs::copy_file(good, db);
        fs::permissions(db, fs::perms::none);
        std::string out;
        EXPECT_FALSE(reg_export_text(HKEY_LOCAL_MACHINE, "Software\\T", out, &error));
        EXPECT_NE(error.find(db + ": Permission denied"), std::string::npos) << error;
    }
    // With the intact file back, the same export works again, so a past failure is not remembered.
    reg_close_hives();
    fs::remove_all(db);
    fs::copy_file(good, db);
    std::string out;
    EXPECT_TRUE(reg_export_text(HKEY_LOCAL_MACHINE, "Software\\T", out, &error)) << error;
    // False together with an empty error is how a caller tells a missing key from a store that
    // could not be read.
    EXPECT_FALSE(reg_export_text(HKEY_LOCAL_MACHINE, "Software\\Missing", out, &error));
    EXPECT_EQ(error, "");  // a missing key is no damage
}

// A text applies whole or not at all; a NUL byte is refused, never cut.
TEST_F(RegFileTest, ImportIsAllOrNothing) {
    const std::string head = "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\T\\1]\n\"Flags\"=dword:00000009\n[HKEY_LOCAL_MACHINE\\Software\\T\\2]\n";
    // The tails with a NUL carry their length, or they would be cut at it. In "\1\0002]" the octal
    // escape ends after three digits, which makes it a NUL followed by the character 2.
    struct { std::string tail; const char* error; } cases[] = {
        {"\"v\"=dword:xyz\n", "line 5: bad dword"},
        {std::string("[HKEY_LOCAL_MACHINE\\Software\\T\\1\0002]\n", 36), "line 5: NUL byte"},
        {std::string("\"Fl\0ags\"=dword:00000001\n", 24), "line 5: NUL byte"},
        {std::string("\"Text\"=\"a\0b\"\n", 13), "line 5: NUL byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        std::string error;
        EXPECT_FALSE(reg_import_text(head + c.tail, error));
        EXPECT_EQ(error, c.error);
        HKEY k = nullptr;
        // The parent key is missing too, so the valid lines before the bad one left nothing
        // behind.
        EXPECT_EQ(reg_open_key_ex(HKEY_LOCAL_MACHINE, "Software\\T", KEY_READ, &k), ERROR_FILE_NOT_FOUND);
    }
    std::string error;
    // The same head with a good tail imports, so the tails alone caused the refusals.
    ASSERT_TRUE(reg_import_text(head + "\"v\"=dword:00000001\n", error)) << error;
    HKEY k = nullptr;
    ASSERT_EQ(reg_open_key_ex(HKEY_LOCAL_MACHINE, "Software\\T\\2", KEY_READ, &k), ERROR_SUCCESS);
    reg_close_key(k);
}

// A task file cut anywhere is refused with its line, and nothing of it is
// kept; only a cut at a line end (a shorter, whole text) may import.
TEST_F(RegFileTest, CutTaskFileIsRefusedWithItsLine) {
    const std::string full = read_whole_file(std::string(std::getenv("PAGEWELL_TEST_DATA")) + "/server/tasks.reg");
    ASSERT_GT(full.size(), 300u);
    std::string error;
    EXPECT_FALSE(reg_import_text(full.substr(0, 300), error));
    EXPECT_EQ(error.rfind("line ", 0), 0u) << error;
    // Steps of 7 keep the number of imports down while still cutting at many different places
    // within lines.
    for (std::size_t cut = 1; cut < full.size(); cut += 7) {
        // The kept text ends with a line end here, so it may be a valid shorter file. Importing it
        // would create keys that the check below expects to be absent.
        if (full[cut - 1] == '\n') continue;
        SCOPED_TRACE(cut);
        EXPECT_FALSE(reg_import_text(full.substr(0, cut), error));
        EXPECT_NE(error.find(": no line end"), std::string::npos) << error;
        HKEY k = nullptr;
        EXPECT_EQ(reg_open_key_ex(HKEY_LOCAL_MACHINE, "Software", KEY_READ, &k), ERROR_FILE_NOT_FOUND);
    }
    // The whole file comes last for the same reason: it does create the keys.
    ASSERT_TRUE(reg_import_text(full, error)) << error;
}

// After an orderly close the store is one file: a copy of it alone holds it all.
TEST_F(RegFileTest, ClosedStoreIsOneFile) {
    namespace fs = std::filesystem;
    std::string error;
    ASSERT_TRUE(reg_import_text(k_text, error)) << error;
    // While the store is open, recent writes may be only in the write-ahead log, so a copy of
    // machine.db alone could lack them.
    EXPECT_TRUE(fs::exists(registry_ + "/machine.db-wal"));
    reg_close_hives();
    EXPECT_FALSE(fs::exists(registry_ + "/machine.db-wal"));
    EXPECT_FALSE(fs::exists(registry_ + "/machine.db-shm"));
    const std::string copy = root_ + "/copy";
    fs::create_directories(copy);
    fs::copy_file(registry_ + "/machine.db", copy + "/machine.db");
    // The store is closed at this point, so the next registry call opens the one in the copied
    // folder.
    setenv("PAGEWELL_REGISTRY", copy.c_str(), 1);
    std::string out;
    EXPECT_TRUE(reg_export_text(HKEY_LOCAL_MACHINE, "Software\\T", out, &error)) << error;
    EXPECT_NE(out.find("\"Flags\"=dword:00000009"), std::string::npos);
    // Closes the copy before the variable is set back, so that later calls do not go on using it.
    reg_close_hives();
    setenv("PAGEWELL_REGISTRY", registry_.c_str(), 1);
}

}  // namespace
