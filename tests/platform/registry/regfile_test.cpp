#include <gtest/gtest.h>

#include "platform/registry/regfile.h"
#include "tests/server/temp_env.h"

namespace {

class RegFileTest : public temp_env_test {};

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
    EXPECT_EQ(std::string(buf, size), std::string("C:\\out\\a \"b\".htm\0", 17));
    size = sizeof buf;
    ASSERT_EQ(reg_query_value_ex(k, "Num", &type, buf, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(std::string(buf, size), "\xfe\xff\xff\xff");
    reg_close_key(k);

    std::string out;
    ASSERT_TRUE(reg_export_text(HKEY_LOCAL_MACHINE, "Software\\T", out));
    EXPECT_EQ(out, k_text);
}

TEST_F(RegFileTest, ImportDeletesAndContinuesHexLines) {
    std::string error;
    ASSERT_TRUE(reg_import_text(k_text, error)) << error;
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
    EXPECT_NE(out.find("\"Long\"=hex:01,02,03\r\n"), std::string::npos);
}

TEST_F(RegFileTest, MalformedTextNamesTheLine) {
    struct { const char* text; const char* error; } cases[] = {
        {"", "not a .reg text"},
        {"[HKEY_LOCAL_MACHINE\\X]\n", "line 1: not a .reg text"},
        {"REGEDIT4\n\"v\"=\"x\"\n", "line 2: value outside a key"},
        {"REGEDIT4\n[HKEY_NOWHERE\\X]\n", "line 2: unknown root key"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\n\"v\"=dword:123456789\n", "line 3: bad dword"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\n\"v\"=hex:0g\n", "line 3: bad hex data"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\n\"v\"=\"open\n", "line 3: bad string"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\n\"v\" \"x\"\n", "line 3: missing '='"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(reg_import_text(c.text, error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
    std::string out;
    EXPECT_FALSE(reg_export_text(HKEY_LOCAL_MACHINE, "Software\\Missing", out));
}

}  // namespace
