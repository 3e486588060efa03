// The messages of one template's run: what the processor says while it reads
// the template and writes its page (directives it could not read, values that
// do not compile, unknown functions, failed expressions, DEBUG's texts). The
// first texts are kept in order with how often each came; past them, and past
// a number of messages compared, they are only counted, so a page that fails
// in every cell costs little and says it once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class htdoc_messages {
public:
    static constexpr std::size_t kept_texts = 20;
    // Bytes of a text kept; a longer one is cut there and ends in "...".
    static constexpr std::size_t longest_text = 400;
    static constexpr std::int64_t compared_messages = 10000;

    // False once the text of a further message would only be counted: the
    // caller need not make it (count_unmade instead).
    bool wants_text() const noexcept { return total_ < compared_messages; }
    void add(std::string_view text);
    void count_unmade() noexcept {
        ++total_;
        ++others_;
    }
    void clear() noexcept;
    bool empty() const noexcept { return total_ == 0; }

    // One line each: the kept texts in order, " (N times)" after one that
    // came more than once, then "N more messages" for the others.
    std::vector<std::string> lines() const;

private:
    struct entry {
        std::string text;
        std::int64_t count = 0;
    };
    std::vector<entry> kept_;
    std::int64_t total_ = 0;
    std::int64_t others_ = 0;
};
