/*
 * Fills a request from string-table ids, passes it to the installed sink and returns the button
 * the sink answers. The variadic entry point forwards to the va_list one; that one and the detail
 * variant differ only in how they make the text. The sink is shared between threads under one
 * lock, and with none installed the box goes to stderr.
 */
#include "server/message_box.h"

#include <cstdio>
#include <mutex>

#include "server/strings.h"

namespace {

std::mutex g_sink_lock;

// Built on first use, so a sink can be installed even during static initialisation. Callers hold
// g_sink_lock while they use the reference.
message_box_sink& sink_slot() {
    static message_box_sink sink;
    return sink;
}

int default_sink(const message_box_request& r) {
    std::fprintf(stderr, "%s: %s\n", r.caption.c_str(), r.text.c_str());
    return message_box_default_button(r.style);
}

}  // namespace

message_box_sink set_message_box_sink(message_box_sink sink) {
    std::lock_guard<std::mutex> lock(g_sink_lock);
    message_box_sink old = std::move(sink_slot());
    sink_slot() = std::move(sink);
    return old;
}

int message_box_default_button(std::uint32_t style) noexcept {
    static const int buttons[][3] = {
        {IDOK, 0, 0},          {IDOK, IDCANCEL, 0},  {IDABORT, IDRETRY, IDIGNORE},
        {IDYES, IDNO, IDCANCEL}, {IDYES, IDNO, 0}, {IDRETRY, IDCANCEL, 0},
    };
    // The low four bits pick the row, bits 8 to 11 the column: 0x124 gives row 4, column 1, so
    // IDNO. An unknown row becomes 0, and a column without a button falls back to the first.
    std::uint32_t kind = style & 0xF;
    if (kind > 5) kind = 0;
    std::uint32_t def = (style >> 8) & 0xF;
    if (def > 2 || buttons[kind][def] == 0) def = 0;
    return buttons[kind][def];
}

namespace {
int show_box(message_box_request& r) {
    message_box_sink sink;
    {
        // Copied under the lock but called after its release, so a sink may block or install
        // another sink without a deadlock.
        std::lock_guard<std::mutex> lock(g_sink_lock);
        sink = sink_slot();
    }
    return sink ? sink(r) : default_sink(r);
}

message_box_request box_request(void* owner, std::uint32_t text_id, std::uint32_t caption_id, std::uint32_t style) {
    message_box_request r;
    r.owner = owner;
    r.text_id = text_id;
    r.caption_id = caption_id;
    r.style = style;
    r.caption = load_string(caption_id, 80);
    return r;
}
}  // namespace

int message_box_by_id_v(void* owner, std::uint32_t text_id, std::uint32_t caption_id, std::uint32_t style,
                        std::va_list args) {
    message_box_request r = box_request(owner, text_id, caption_id, style);
    std::string format = load_string(text_id, 256);
    r.text = format_text_v(format.c_str(), 1024, args);
    return show_box(r);
}

int message_box_by_id_detail(void* owner, std::uint32_t text_id, std::uint32_t caption_id, std::uint32_t style,
                             const std::string& detail) {
    message_box_request r = box_request(owner, text_id, caption_id, style);
    r.text = load_string(text_id, 256);
    // Added without formatting, so a percent sign in a file name stays as it is.
    if (!detail.empty()) r.text += "\n" + detail;
    return show_box(r);
}

int message_box_by_id(void* owner, std::uint32_t text_id, std::uint32_t caption_id, std::uint32_t style, ...) {
    std::va_list args;
    va_start(args, style);
    int result = message_box_by_id_v(owner, text_id, caption_id, style, args);
    va_end(args);
    return result;
}
