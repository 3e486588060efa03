#include "template/htdoc_messages.h"

#include "core/charset.h"

void htdoc_messages::add(std::string_view raw) {
    ++total_;
    // One message is one line of a readable length: texts of the template
    // inside it (a name, a placeholder) keep their characters up to the cut,
    // but no line break or other control character.
    std::string text(raw.substr(0, utf8_cut_length(raw, longest_text)));
    if (text.size() < raw.size()) text += "...";
    for (char& c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) c = ' ';
    }
    for (entry& e : kept_) {
        if (e.text == text) {
            ++e.count;
            return;
        }
    }
    if (kept_.size() >= kept_texts) {
        ++others_;
        return;
    }
    kept_.push_back(entry{std::move(text), 1});
}

void htdoc_messages::clear() noexcept {
    kept_.clear();
    total_ = others_ = 0;
}

std::vector<std::string> htdoc_messages::lines() const {
    std::vector<std::string> out;
    out.reserve(kept_.size() + 1);
    for (const entry& e : kept_) {
        out.push_back(e.text);
        if (e.count > 1) out.back() += " (" + std::to_string(e.count) + " times)";
    }
    if (others_ > 0) out.push_back(std::to_string(others_) + (others_ == 1 ? " more message" : " more messages"));
    return out;
}
