/*
 * Checks message boxes built from string ids without putting one on screen. The fixture swaps in a
 * sink that records each request and returns a preset button, so a test can compare owner, text,
 * caption and style with what the caller passed. Tests outside the fixture cover the choice of
 * default button, the answer with no sink installed, and the length limits of the string helpers.
 * The sink outlasts a single test, so whoever replaces it puts the previous one back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/message_box.h"
#include "server/strings.h"

namespace {

class MessageBoxTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The lambda captures this fixture, so it must be uninstalled before the fixture dies;
        // TearDown does that with the sink returned here.
        previous_ = set_message_box_sink([this](const message_box_request& r) {
            seen_.push_back(r);
            return answer_;
        });
    }
    void TearDown() override { set_message_box_sink(previous_); }

    std::vector<message_box_request> seen_;
    int answer_ = IDYES;
    message_box_sink previous_;
};

TEST_F(MessageBoxTest, TextsComeFromTheStringTable) {
    int owner = 0;
    EXPECT_EQ(message_box_by_id(&owner, IDS_CONFIRM_STOP, IDS_CONFIRM_CAPTION, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2),
              IDYES);
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].owner, &owner);
    EXPECT_EQ(seen_[0].text, "Stop server, are you sure ?");
    EXPECT_EQ(seen_[0].caption, "Confirm action");
    EXPECT_EQ(seen_[0].style, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2);
    EXPECT_EQ(seen_[0].text_id, IDS_CONFIRM_STOP);
}

TEST_F(MessageBoxTest, FormatsArgumentsAndCutsLongText) {
    message_box_by_id(nullptr, 33100, IDS_ERROR_CAPTION, MB_OK | MB_ICONSTOP, "C:\\tmpl\\a.htm");
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].text, "Error reading template file: C:\\tmpl\\a.htm");
    EXPECT_EQ(seen_[0].caption, "Error");

    std::string longarg(2000, 'x');
    message_box_by_id(nullptr, 33100, IDS_ERROR_CAPTION, MB_OK, longarg.c_str());
    // The fixed text is 29 bytes, so 2029 bytes are cut to 1023.
    EXPECT_EQ(seen_[1].text.size(), 1023u);

    // A cut never leaves half a character: 1021 bytes of prefix + arg, then a 3-byte character.
    std::string prefix = "Error reading template file: ";
    // That makes 992 letters and 1024 bytes in all, one too many. Cutting at 1023 would keep two
    // bytes of the last character, so all three go.
    std::string arg(1021 - prefix.size(), 'y');
    arg += "\xE2\x82\xAC";
    message_box_by_id(nullptr, 33100, IDS_ERROR_CAPTION, MB_OK, arg.c_str());
    EXPECT_EQ(seen_[2].text.size(), 1021u);
}

TEST_F(MessageBoxTest, MissingIdsGiveEmptyTexts) {
    message_box_by_id(nullptr, 1, 2, MB_OK);
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].text, "");
    EXPECT_EQ(seen_[0].caption, "");
}

TEST(MessageBoxDefault, AnswersTheDefaultButton) {
    EXPECT_EQ(message_box_default_button(MB_OK | MB_ICONSTOP), IDOK);
    EXPECT_EQ(message_box_default_button(MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2), IDNO);
    EXPECT_EQ(message_box_default_button(MB_YESNO), IDYES);
    EXPECT_EQ(message_box_default_button(MB_YESNOCANCEL | MB_DEFBUTTON3), IDCANCEL);
    // MB_OK has a single button, so asking for the third falls back to it.
    EXPECT_EQ(message_box_default_button(MB_OK | MB_DEFBUTTON3), IDOK);
    // With no sink installed, nobody is asked and the default button answers.
    message_box_sink old = set_message_box_sink(nullptr);
    EXPECT_EQ(message_box_by_id(nullptr, IDS_CONFIRM_REMOVE, IDS_CONFIRM_CAPTION, MB_YESNO | MB_DEFBUTTON2), IDNO);
    set_message_box_sink(old);
}

TEST(StringTable, LimitsOfTheBuffers) {
    EXPECT_EQ(load_string(33012), "Pagewell is already started");
    // This limit counts a closing zero, so 9 leaves 8 characters; truncate_text below takes a
    // plain byte count.
    EXPECT_EQ(load_string(33012, 9), "Pagewell");
    EXPECT_EQ(load_string(99999), "");
    std::string s = "ab\xD0\x96";  // a 2-byte character at the end
    truncate_text(s, 3);
    EXPECT_EQ(s, "ab");
}

}  // namespace
