// Message boxes whose texts come from the string table. The window itself is the
// user interface's business: it installs a sink; tests install their own.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <string>

// Styles and results, with the values the dialogs and callers use.
enum : std::uint32_t {
    MB_OK = 0x0,
    MB_OKCANCEL = 0x1,
    MB_ABORTRETRYIGNORE = 0x2,
    MB_YESNOCANCEL = 0x3,
    MB_YESNO = 0x4,
    MB_RETRYCANCEL = 0x5,
    MB_ICONSTOP = 0x10,
    MB_ICONQUESTION = 0x20,
    MB_ICONEXCLAMATION = 0x30,
    MB_ICONINFORMATION = 0x40,
    MB_DEFBUTTON1 = 0x000,
    MB_DEFBUTTON2 = 0x100,
    MB_DEFBUTTON3 = 0x200,
};
enum : int { IDOK = 1, IDCANCEL = 2, IDABORT = 3, IDRETRY = 4, IDIGNORE = 5, IDYES = 6, IDNO = 7 };

struct message_box_request {
    void* owner = nullptr;
    std::uint32_t text_id = 0;
    std::uint32_t caption_id = 0;
    std::uint32_t style = 0;
    std::string text;
    std::string caption;
};

// Shows the box and returns the button that closed it.
using message_box_sink = std::function<int(const message_box_request&)>;

// Installs a sink and returns the one it replaces; an empty sink restores the
// default, which writes the box to standard error and answers its default button.
message_box_sink set_message_box_sink(message_box_sink sink);

// The button a box of this style answers when nobody is there to press one.
int message_box_default_button(std::uint32_t style) noexcept;

int message_box_by_id(void* owner, std::uint32_t text_id, std::uint32_t caption_id, std::uint32_t style, ...);
int message_box_by_id_v(void* owner, std::uint32_t text_id, std::uint32_t caption_id, std::uint32_t style,
                        std::va_list args);

// A box of the id's text, then on a line of its own a detail (a file and a
// reason) that no translation knows.
int message_box_by_id_detail(void* owner, std::uint32_t text_id, std::uint32_t caption_id, std::uint32_t style,
                             const std::string& detail);
