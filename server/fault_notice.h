// What the log has said of one lasting fault (of the task store, of a task's
// copy): each reason once, not at every try, and the fault's end once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

class fault_notice {
public:
    // True when why is to be said: a reason not said yet in this fault, and
    // not past the most reasons one fault says.
    bool first(const std::string& why) {
        if (std::find(said_.begin(), said_.end(), why) != said_.end() || said_.size() >= k_most_reasons) return false;
        said_.push_back(why);
        return true;
    }
    // A fault was said and has not ended.
    bool open() const { return !said_.empty(); }
    // The reason said last; empty when none.
    std::string last() const { return said_.empty() ? std::string() : said_.back(); }
    // Ends the fault; true when one was said, whose end is then to be said.
    bool end() {
        const bool was = open();
        said_.clear();
        return was;
    }

private:
    static constexpr std::size_t k_most_reasons = 4;
    std::vector<std::string> said_;
};
