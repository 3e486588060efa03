/*
 * Loads a node's folder into memory and answers for its current values, its archive of records
 * sorted by key, and its event log. Opening a node goes through a process-wide cache; loading
 * reads the values first, because they settle whether time stands still and whether the archive
 * and event log grow. Nothing runs in the background: a live node falls behind until a caller asks
 * it to catch up, which computes the samples and events due since the last time, appends the
 * samples to the file and the events to memory. Archive searches use a reader's own hints first,
 * then an in-memory index, then the file. One mutex per node guards values, events and appends;
 * hints and channel positions have locks of their own.
 */
#include "monitor/node_data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <new>
#include <sstream>

#include "core/charset.h"
#include "core/text_file.h"
#include "monitor/monitor.h"
#include "monitor/text.h"

// ---------------------------------------------------------------- archive file

bool qv_write_archive_header(int fd) {
    // Zeroed first, so the bytes not set below are 0 on disk. Bytes 0 to 7, 8 and 12 are the ones
    // open() checks, so a change here needs the same change there. Only 8 bytes of magic are
    // copied, without its closing NUL.
    unsigned char h[qv_archive_file::header_size] = {};
    std::memcpy(h, qv_archive_file::magic, 8);
    h[8] = 1;    // version
    h[12] = 16;  // record size
    return ::pwrite(fd, h, sizeof h, 0) == static_cast<ssize_t>(sizeof h);
}

qv_archive_file::~qv_archive_file() {
    if (fd_ >= 0) ::close(fd_);
}

// Starts from nothing on each call: an earlier descriptor, the index, the positions and their
// counter all belong to the previous file and would give wrong answers for this one.
bool qv_archive_file::open(const std::string& path, bool create, std::string* reason) {
    if (fd_ >= 0) ::close(fd_);
    index_.clear();
    {
        std::lock_guard<std::mutex> g(positions_lock_);
        positions_.reset();
        looked_through_ = 0;
    }
    // Leaves fd_ at -1, so that is_open() is false and count() is 0 after any failure. Callers
    // pass strerror(errno) as a finished string, made before close() could change errno.
    auto fail = [&](const std::string& why) {
        if (reason) *reason = why;
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        return false;
    };
    // A file that cannot be opened for writing is still opened for reading; append() then fails
    // while searches and reads work.
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
    if (fd_ < 0) fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return fail(std::strerror(errno));
    struct stat st;
    if (::fstat(fd_, &st) != 0) return fail(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    // A new or empty file becomes a valid archive of no records, and there is nothing to check or
    // index.
    if (st.st_size == 0 && create) {
        if (!qv_write_archive_header(fd_)) return fail("cannot write the header");
        return true;
    }
    if (st.st_size == 0) return fail("empty");
    unsigned char h[header_size];
    if (st.st_size < static_cast<off_t>(header_size) ||
        ::pread(fd_, h, sizeof h, 0) != static_cast<ssize_t>(sizeof h))
        return fail("truncated header");
    if (std::memcmp(h, magic, 8) != 0) return fail("bad magic");
    if (h[8] != 1) return fail("version " + std::to_string(h[8]));
    if (h[12] != 16) return fail("record size " + std::to_string(h[12]));
    // A record cut short (a write that never finished) would be lost without a word.
    const std::uint64_t body = static_cast<std::uint64_t>(st.st_size) - header_size;
    // For a file of 72 bytes the body is 40, which is two records of 16 and 8 bytes over: the
    // reason reads "record 2 cut short (8 of 16 bytes)".
    if (body % sizeof(knv_arc_record) != 0)
        return fail("record " + std::to_string(body / sizeof(knv_arc_record)) + " cut short (" +
                    std::to_string(body % sizeof(knv_arc_record)) + " of " + std::to_string(sizeof(knv_arc_record)) +
                    " bytes)");
    // Binary search answers only from sorted records: the whole file is
    // checked once here instead of giving wrong answers later.
    const std::uint64_t n = count();
    std::vector<knv_arc_record> chunk(4096);
    static_assert(4096 % index_step == 0);
    // Without room for the index, searches read the file.
    bool indexed = true;
    try {
        // Rounded up, since record 0 has an entry too: 1000 records need 2 entries, for records 0
        // and 512. With the room taken here, the push_back calls below do not allocate and so
        // cannot throw outside this try.
        index_.reserve(static_cast<std::size_t>((n + index_step - 1) / index_step));
    } catch (const std::bad_alloc&) {
        indexed = false;
    }
    // Kept across chunks, so the first record of a chunk is compared with the last one of the
    // chunk before. Equal keys pass; only a step backwards is refused.
    knv_arc_record prev{};
    for (std::uint64_t i = 0; i < n;) {
        std::uint64_t k = std::min<std::uint64_t>(n - i, chunk.size());
        if (!read(i, k, chunk.data())) return fail("read error at record " + std::to_string(i));
        for (std::uint64_t j = 0; j < k; ++j) {
            if (i + j > 0 && knv_arc_key_compare(chunk[j], prev) < 0) {
                const knv_arc_record& r = chunk[j];
                return fail("record " + std::to_string(i + j) + " out of key order (" +
                            qv_format_time(r.seconds, r.milliseconds) + " channel " + std::to_string(r.channel) +
                            " attribute " + std::to_string(r.flags & knv_arc_attr_mask) + " after " +
                            qv_format_time(prev.seconds, prev.milliseconds) + " channel " +
                            std::to_string(prev.channel) + ")");
            }
            prev = chunk[j];
        }
        // Entry e must be record e * index_step, as lower_bound() turns entry numbers back into
        // record numbers. The start of j is the first such record in this chunk; with chunks of
        // 4096 it is 0.
        if (indexed)
            for (std::uint64_t j = (index_step - i % index_step) % index_step; j < k; j += index_step) index_.push_back(chunk[j]);
        i += k;
    }
    return true;
}

// Asks the file each time, so records appended since the open are counted. The division drops a
// record that is only partly written.
std::uint64_t qv_archive_file::count() const {
    struct stat st;
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || st.st_size < static_cast<off_t>(header_size)) return 0;
    return (static_cast<std::uint64_t>(st.st_size) - header_size) / sizeof(knv_arc_record);
}

// Gives all n records or false; reaching the end of the file early counts as a failure, and out
// may then be partly filled. pread() takes its own offset, so readers on several threads can share
// fd_ without moving each other's position.
bool qv_archive_file::read(std::uint64_t index, std::uint64_t n, knv_arc_record* out) const {
    if (n == 0) return true;
    std::size_t bytes = n * sizeof(knv_arc_record);
    off_t at = static_cast<off_t>(header_size + index * sizeof(knv_arc_record));
    auto* p = reinterpret_cast<char*>(out);
    while (bytes) {
        ssize_t got = ::pread(fd_, p, bytes, at);
        if (got <= 0) return false;
        p += got;
        at += got;
        bytes -= static_cast<std::size_t>(got);
    }
    return true;
}

void qv_archive_hints::remember(std::uint64_t index, const knv_arc_record& before, const knv_arc_record* at) {
    std::lock_guard<std::mutex> g(lock_);
    // A place already held moves on; else the oldest gives way.
    std::size_t slot = next_;
    // Moving a held place on instead of adding a second one keeps a single reader from filling all
    // the places with the same index.
    for (std::size_t i = 0; i < used_; ++i)
        if (places_[i].index == index) slot = i;
    // Also taken when the held place happens to be the oldest one: next_ then passes it, so it is
    // not the next to be overwritten.
    if (slot == next_) {
        next_ = (next_ + 1) % places;
        used_ = std::max(used_, slot + 1);
    }
    place& p = places_[slot];
    p.index = index;
    p.before = before;
    // When at is null the slot may still hold the record of an earlier place, so p.at means
    // something only while at_known is true.
    p.at_known = at != nullptr;
    if (at) p.at = *at;
}

bool qv_archive_hints::find(const knv_arc_record& key, std::uint64_t& index, bool& at_known) const {
    std::lock_guard<std::mutex> g(lock_);
    // A place that brackets key answers; else the closest below it whose
    // next record is not known, to be read.
    const place* best = nullptr;
    for (std::size_t i = 0; i < used_; ++i) {
        const place& p = places_[i];
        // The record before the place must be strictly below key. As the file is sorted,
        // everything ahead of index is then below key too, and the answer cannot lie earlier.
        if (knv_arc_key_compare(p.before, key) >= 0) continue;
        if (p.at_known) {
            // The record at the place is itself below key, so the answer lies further on and this
            // place does not help.
            if (knv_arc_key_compare(p.at, key) < 0) continue;
            best = &p;
            break;
        }
        if (!best || knv_arc_key_compare(best->before, p.before) < 0) best = &p;
    }
    if (!best) return false;
    index = best->index;
    at_known = best->at_known;
    return true;
}

std::uint64_t qv_archive_file::lower_bound(const knv_arc_record& key, std::uint64_t count, const qv_archive_hints* hints) const {
    std::uint64_t lo = 0, hi = count;
    knv_arc_record r;
    std::uint64_t h = 0;
    bool at_known = false;
    // A place beyond count belongs to a longer view of the archive than the caller asked about, so
    // it is ignored.
    if (hints && hints->find(key, h, at_known) && h > 0 && h <= count) {
        // With before below key and the record at h not below it, h is the answer by definition.
        // At h == count there is no further record to look at, and count means none was found.
        if (at_known) return h;
        // The record at the place is read to be sure it is not below key.
        if (h == count) return h;
        if (read(h, 1, &r) && knv_arc_key_compare(r, key) >= 0) return h;
    }
    // The index narrows the search to one block: the first entry not below
    // key, and the one before it.
    std::uint64_t entries = std::min<std::uint64_t>(index_.size(), (count + index_step - 1) / index_step);
    if (entries > 0) {
        auto first = index_.begin(), last = index_.begin() + static_cast<std::ptrdiff_t>(entries);
        auto e = static_cast<std::uint64_t>(std::lower_bound(first, last, key, knv_arc_key_less) - first);
        // Entry e is not below key and entry e - 1 is, so the answer lies after record (e - 1) *
        // 512 and no later than e * 512. For e = 3 that gives lo = 1025 and hi = 1536, 511
        // records, which fit one block read. When every entry is below key, hi stays at count and
        // takes in records added since the open.
        if (e < entries) hi = e * index_step;
        if (e > 0) lo = (e - 1) * index_step + 1;
    }
    constexpr std::uint64_t last_steps = index_step;
    // Runs only when the index did not narrow the range enough: it could not be allocated, or many
    // records were added after the open. Each step reads one record.
    while (hi - lo > last_steps) {
        std::uint64_t mid = lo + (hi - lo) / 2;
        // A failed read gives the same answer as "no such record", so the caller finds nothing to
        // read rather than a wrong place.
        if (!read(mid, 1, &r)) return count;
        if (knv_arc_key_compare(r, key) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    // The last steps in one read.
    knv_arc_record block[last_steps];
    if (hi > lo && read(lo, hi - lo, block)) {
        std::uint64_t n = hi - lo, i = 0, j = n;
        while (i < j) {
            std::uint64_t mid = i + (j - i) / 2;
            if (knv_arc_key_compare(block[mid], key) < 0)
                i = mid + 1;
            else
                j = mid;
        }
        return lo + i;
    }
    // Reached with lo == hi, where lo is already the answer, or when the block could not be read
    // at once; the search then goes on record by record.
    while (lo < hi) {
        std::uint64_t mid = lo + (hi - lo) / 2;
        if (!read(mid, 1, &r)) return count;
        if (knv_arc_key_compare(r, key) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

std::atomic<std::uint64_t> qv_archive_file::max_positioned{std::uint64_t(1) << 22};

bool qv_channel_positions::add(std::uint16_t channel, std::uint32_t at) {
    try {
        // A slot of 0 means no list yet, so lists are numbered from 1: the first channel seen gets
        // slot 1 and uses lists_[0]. If making the list throws, the slot is still 0 and of() goes
        // on answering null.
        std::uint32_t& s = slot_[channel];
        if (!s) {
            lists_.emplace_back();
            s = static_cast<std::uint32_t>(lists_.size());
        }
        lists_[s - 1].push_back(at);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void qv_channel_positions::trim() {
    for (auto& l : lists_) l.shrink_to_fit();
}

std::shared_ptr<const qv_channel_positions> qv_archive_file::channel_positions(std::uint64_t count, bool (*stop)()) const {
    std::shared_ptr<const qv_channel_positions> have;
    // Those made before serve while they cover no record past count.
    auto usable = [&have, count] { return have && have->to() <= count ? have : nullptr; };
    {
        std::lock_guard<std::mutex> g(positions_lock_);
        have = positions_;
        // Made again once the records after them outnumber those they cover:
        // each making covers at least twice the records of the one before, so
        // the makings of a growing archive cost what reading it once does.
        const bool stale = !have || (count > have->to() && count - have->to() > std::max<std::uint64_t>(have->to() - have->from(), 4096));
        // The number of records a making would read. Until reads without positions have looked
        // through that many, making them would cost more than it has been shown to save.
        const std::uint64_t size = std::min(count, max_positioned.load());
        if (!stale || making_positions_ || fd_ < 0 || looked_through_.load(std::memory_order_relaxed) < size) return usable();
        // Set under the lock, so one reader makes the positions while the others carry on with the
        // earlier ones or none. The counter starts again here, so a making that fails or is
        // stopped is not tried again until as many records have been looked through once more.
        making_positions_ = true;
        looked_through_ = 0;
    }
    // Done without the lock, as it may read millions of records. make_positions() turns running
    // out of memory into null instead of throwing, so the flag below is cleared in that case as
    // well.
    auto made = make_positions(count, stop);
    std::lock_guard<std::mutex> g(positions_lock_);
    making_positions_ = false;
    if (made) positions_ = made;
    return made ? made : usable();
}

std::shared_ptr<const qv_channel_positions> qv_archive_file::make_positions(std::uint64_t count, bool (*stop)()) const {
    try {
        const std::uint64_t most = max_positioned.load();
        // Covers the end of a long archive: with 5000000 records and a limit of 4194304, from is
        // 805696. Positions are stored relative to it, which lets them fit 32 bits at that limit.
        const std::uint64_t from = count > most ? count - most : 0;
        auto made = std::make_shared<qv_channel_positions>(from, count);
        std::vector<knv_arc_record> chunk(4096);
        for (std::uint64_t i = from; i < count;) {
            // Asked once per chunk of 4096 records, so a stop takes effect after at most one more
            // chunk.
            if (stop && stop()) return nullptr;
            const std::uint64_t k = std::min<std::uint64_t>(count - i, chunk.size());
            if (!read(i, k, chunk.data())) return nullptr;
            for (std::uint64_t j = 0; j < k; ++j)
                if (!made->add(chunk[j].channel, static_cast<std::uint32_t>(i + j - from))) return nullptr;
            i += k;
        }
        made->trim();
        return made;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// The records must not sort before the last one in the file, since searches rely on the order and
// nothing checks it here. Finding the end and writing there are two steps, so appends must not
// overlap; catch_up_locked() calls this with the node's lock held.
bool qv_archive_file::append(const knv_arc_record* records, std::size_t n) {
    if (fd_ < 0) return false;
    std::uint64_t c = count();
    std::size_t bytes = n * sizeof(knv_arc_record);
    return ::pwrite(fd_, records, bytes, static_cast<off_t>(header_size + c * sizeof(knv_arc_record))) ==
           static_cast<ssize_t>(bytes);
}

// ---------------------------------------------------------------- values

double qv_current_value::value_at(double t) const {
    // A written value takes the place of the generator for any t, also for samples archived later.
    // The divisions below rely on load_values() having refused periods that are not positive and
    // wrong numbers of parameters.
    if (written) return written_value;
    const auto& p = params;
    constexpr double two_pi = 6.283185307179586;
    switch (gen) {
    case qv_gen::constant: return p[0];
    // Rises from p[0] towards p[1] over p[2] seconds, then starts again: with 10, 20 and 60, t =
    // 90 is half way through the second round and gives 15.
    case qv_gen::ramp: {
        double f = t / p[2] - std::floor(t / p[2]);
        return p[0] + (p[1] - p[0]) * f;
    }
    case qv_gen::sine: return p[0] + p[1] * std::sin(two_pi * t / p[2]);
    // p[0] is how long each value holds, the rest are the values in turn. With 10, 1, 2, 3 and t =
    // 25, k is 2 and n is 3, so the result is p[3] = 3. Adding n before the second remainder keeps
    // the place in range for a negative k.
    case qv_gen::step: {
        auto k = static_cast<long long>(std::floor(t / p[0]));
        std::size_t n = p.size() - 1;
        return p[1 + static_cast<std::size_t>(((k % static_cast<long long>(n)) + n) % n)];
    }
    // With p = 0, 5, 60 and t = 90061, day is 3661, which holds 61 whole periods, so the result is
    // 305.
    case qv_gen::counter: {
        // Counts from midnight UTC, as a daily total would.
        double day = t - 86400.0 * std::floor(t / 86400.0);
        return p[0] + p[1] * std::floor(day / p[2]);
    }
    }
    return 0;
}

namespace {

void encode_value(double v, bool integer, std::uint8_t raw[4]) {
    if (integer) {
        // Clamped before rounding, because converting a double outside the range of the integer
        // type is undefined.
        auto i = static_cast<std::int32_t>(std::llround(std::clamp(v, -2147483648.0, 2147483647.0)));
        std::memcpy(raw, &i, 4);
    } else {
        float f = static_cast<float>(v);
        std::memcpy(raw, &f, 4);
    }
}

knv_arc_record make_record(std::uint32_t s, std::uint16_t ms, const qv_current_value& v, double value) {
    knv_arc_record r{};
    r.seconds = s;
    r.milliseconds = ms;
    r.channel = v.channel;
    r.flags = static_cast<std::uint8_t>(v.attribute & knv_arc_attr_mask);
    // An archived integer is an unsigned 16-bit number, unlike the signed 32-bit one of
    // encode_value(): 70000 is archived as 65535 and -5 as 0. The flag tells a reader which form
    // value holds; the bytes after the two stay 0.
    if (v.integer) {
        r.flags |= knv_arc_flag_integer;
        auto u = static_cast<std::uint16_t>(std::llround(std::clamp(value, 0.0, 65535.0)));
        std::memcpy(r.value, &u, 2);
    } else {
        float f = static_cast<float>(value);
        std::memcpy(r.value, &f, 4);
    }
    return r;
}

// Allocated once and not destroyed, like its lock, so code that still runs while the process exits
// can use them whatever the order of static destruction.
std::map<std::string, std::shared_ptr<qv_node_data>>& node_cache() {
    static auto* m = new std::map<std::string, std::shared_ptr<qv_node_data>>;
    return *m;
}
std::mutex& node_cache_lock() {
    static auto* m = new std::mutex;
    return *m;
}

// For the key "every", the word "every=5" gives "5" and "every=" gives an empty value;
// "everyday=5" does not match, as the sign must follow the key directly.
bool parse_kv(const std::string& word, const char* key, std::string& value) {
    std::size_t n = std::strlen(key);
    if (word.size() <= n || word.compare(0, n, key) != 0 || word[n] != '=') return false;
    value = word.substr(n + 1);
    return true;
}

}  // namespace

// The lock is held through the load, so two callers asking for the same folder at once get the
// same object and not two that both append to its archive. A failed load is not kept and is tried
// again on the next call. The cache goes by the exact text of folder.
std::shared_ptr<qv_node_data> qv_node_data::open(const std::string& folder, std::string& error) {
    std::lock_guard<std::mutex> g(node_cache_lock());
    auto& cache = node_cache();
    auto it = cache.find(folder);
    if (it != cache.end()) return it->second;
    auto d = std::make_shared<qv_node_data>();
    d->folder_ = folder;
    d->name_ = qv_base_name(folder);
    if (!d->load(error)) return nullptr;
    cache[folder] = d;
    return d;
}

// Those who still hold a node keep it alive; the next open() of its folder loads a separate
// object.
void qv_node_data::forget_all() {
    std::lock_guard<std::mutex> g(node_cache_lock());
    node_cache().clear();
}

namespace {
// Whether the folder has an entry of that name, whatever it is: a dangling or
// looping link is there, and then fails to open with its reason.
bool has_entry(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool read_node_file(const std::string& path, std::string& text, std::string& error) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    // Checked before reading, because opening a FIFO, for one, could wait for a writer without
    // end.
    if (!S_ISREG(st.st_mode)) {
        error = path + ": not a regular file";
        return false;
    }
    if (!read_text_file(path, text)) {
        error = "cannot read " + path;
        return false;
    }
    return true;
}
}  // namespace

bool qv_node_data::load(std::string& error) {
    struct stat st;
    if (::stat(folder_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = "no node data folder " + folder_;
        return false;
    }
    // A folder without this file is accepted and gives a node with no values. It must be read
    // first: it sets fixed_time_, the archive periods and the event rules that the steps below
    // depend on.
    std::string node_file = qv_join_path(folder_, "node.txt");
    if (has_entry(node_file) && !load_values(node_file, error)) return false;
    // The first value of each channel and attribute is the one read and written.
    for (std::size_t i = 0; i < values_.size(); ++i) {
        value_index_.try_emplace(value_key(values_[i].channel, values_[i].attribute), i);
        known_channels_.insert(values_[i].channel);
    }
    std::string events_file = qv_join_path(folder_, "events.txt");
    // A node whose event log cannot be read keeps its values and archive; only
    // its event reads fail, with the reason.
    if (has_entry(events_file) && !load_events(events_file, events_error_)) {
        // The load may have stopped half way, so what it added is dropped. The rules go too:
        // without them no events are generated into a log that could not be read, and live() no
        // longer counts them.
        events_.clear();
        rules_.clear();
    }
    for (auto& v : values_)
        if (v.archive_period > 0) live_archive_ = true;
    std::string arc = qv_join_path(folder_, "archive.bin");
    // The archive is created only for a live node with archived values. With a fixed time an
    // existing one is opened as it is, and a missing one is no error.
    bool exists = has_entry(arc);
    std::string reason;
    // A node whose archive cannot be read keeps its values and events; only
    // its archive reads fail, with the reason.
    if ((exists || (live_archive_ && !fixed_time_)) && !archive_.open(arc, live_archive_ && !fixed_time_, &reason))
        archive_error_ = "unreadable archive " + arc + ": " + reason;
    if (live_archive_ && !fixed_time_ && archive_.is_open()) {
        double t;
        now(t);
        archived_until_ = t - 3600;  // an hour of history for a new archive
        // Continues from the last record where there is one: ten minutes old means ten minutes to
        // fill in, three days old means the last day. A last record ahead of the clock holds
        // appends back until the clock has passed it, which keeps the file sorted.
        std::uint64_t c = archive_.count();
        knv_arc_record last;
        // An archive left long ago gets at most a day filled in; before that it has a gap.
        if (c && archive_.read(c - 1, 1, &last))
            archived_until_ = std::max(t - 86400, last.seconds + (last.milliseconds & knv_ms_mask) / 1000.0);
    }
    if (!fixed_time_ && !rules_.empty()) {
        // The generated events live in memory: each process starts them an hour back.
        double t;
        now(t);
        // Holds, for each rule, the time up to which its events have been made, not the time of
        // the next one; catch_up_locked() works out the next from it.
        rule_next_.assign(rules_.size(), t - 3600);
    }
    return true;
}

bool qv_node_data::load_values(const std::string& path, std::string& error) {
    std::string text;
    if (!read_node_file(path, text, error)) return false;
    std::istringstream in(text);
    std::string line;
    int lineno = 0;
    std::vector<std::string> w;
    auto fail = [&](const std::string& why) {
        error = path + ": line " + std::to_string(lineno) + ": " + why;
        return false;
    };
    while (std::getline(in, line)) {
        ++lineno;
        if (!qv_split_words(line, w)) return fail("unclosed quote");
        if (w.empty()) continue;
        if (w[0] == "time") {
            // The timestamp may be one quoted word or a date and a time as two words; any other
            // number of words gives an empty string for the parser to judge.
            std::string t = w.size() == 3 ? w[1] + " " + w[2] : (w.size() == 2 ? w[1] : "");
            if (!qv_parse_time(t, time_s_, time_ms_)) return fail("time TIMESTAMP");
            fixed_time_ = true;
        } else if (w[0] == "value") {
            long long ch, at;
            if (w.size() < 5 || !qv_parse_int(w[1], ch) || ch < 0 || ch > 65535 || !qv_parse_int(w[2], at) || at < 0 || at > 255 ||
                (w[3] != "f" && w[3] != "i"))
                return fail("value CHANNEL ATTRIBUTE f|i SOURCE");
            qv_current_value v;
            v.channel = static_cast<std::uint16_t>(ch);
            v.attribute = static_cast<std::uint8_t>(at);
            v.integer = w[3] == "i";
            std::size_t i = 4;
            std::string kind = w[i];
            // The number of parameters the kind needs; step takes any number from two up. For a
            // constant i stays where it is, as the word at that place is already the number.
            std::size_t want = 0;
            if (kind == "ramp") { v.gen = qv_gen::ramp; want = 3; ++i; }
            else if (kind == "sine") { v.gen = qv_gen::sine; want = 3; ++i; }
            else if (kind == "counter") { v.gen = qv_gen::counter; want = 3; ++i; }
            else if (kind == "step") { v.gen = qv_gen::step; want = 0; ++i; }
            else { v.gen = qv_gen::constant; want = 1; }
            for (; i < w.size(); ++i) {
                std::string period;
                if (parse_kv(w[i], "archive", period)) {
                    // Records keep time in milliseconds, so a shorter period would give several
                    // samples the same key.
                    if (!qv_parse_number(period, v.archive_period) || v.archive_period < 0.001) return fail("archive=SECONDS");
                    continue;
                }
                double x;
                if (!qv_parse_number(w[i], x)) return fail("not a number: " + w[i]);
                v.params.push_back(x);
            }
            if (v.gen == qv_gen::step ? v.params.size() < 2 : v.params.size() != want) return fail("wrong number of values for " + kind);
            // Written as a negation so that NaN is refused along with zero and negative numbers;
            // value_at() divides by the period.
            if ((v.gen == qv_gen::ramp || v.gen == qv_gen::sine || v.gen == qv_gen::counter) && !(v.params[2] > 0)) return fail("period must be positive");
            if (v.gen == qv_gen::step && !(v.params[0] > 0)) return fail("period must be positive");
            values_.push_back(std::move(v));
        } else if (w[0] == "event") {
            qv_event_rule r;
            std::string s;
            for (std::size_t i = 1; i < w.size(); ++i) {
                long long n;
                // Generated events carry whole seconds, so a rule may not fire more often than
                // once a second.
                if (parse_kv(w[i], "every", s)) { if (!qv_parse_number(s, r.period) || r.period < 1) return fail("every=SECONDS"); }
                else if (parse_kv(w[i], "type", s)) { if (!qv_parse_int(s, n) || n < 0 || n > 65535) return fail("type=N"); r.type = static_cast<std::uint16_t>(n); }
                else if (parse_kv(w[i], "severity", s)) { if (!qv_parse_int(s, n) || n < INT32_MIN || n > INT32_MAX) return fail("severity=N"); r.severity = static_cast<std::int32_t>(n); }
                else if (parse_kv(w[i], "channel", s)) r.channel = s;
                else if (parse_kv(w[i], "code", s)) r.code = s;
                else if (parse_kv(w[i], "text", s)) r.text = s;
                else return fail("unknown event property " + w[i]);
            }
            // The default period of 0 shows that every= was not given.
            if (r.period <= 0) return fail("event needs every=SECONDS");
            rules_.push_back(std::move(r));
        } else {
            return fail("unknown keyword " + w[0]);
        }
    }
    return true;
}

bool qv_node_data::load_events(const std::string& path, std::string& error) {
    std::string text;
    if (!read_node_file(path, text, error)) return false;
    std::istringstream in(text);
    std::string line;
    int lineno = 0;
    while (std::getline(in, line)) {
        ++lineno;
        if (line.empty() || line[0] == '#') continue;
        if (line.find('\0') != std::string::npos) {
            error = path + ": line " + std::to_string(lineno) + ": NUL byte";
            return false;
        }
        // Empty fields are kept, so an event without a channel or code still has its seven fields.
        // A tab inside the text would make an eighth and the line is refused.
        std::vector<std::string> f;
        std::size_t start = 0;
        for (;;) {
            auto tab = line.find('\t', start);
            f.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        long long id, type, sev;
        qv_event_entry e;
        if (f.size() != 7 || !qv_parse_int(f[0], id) || id <= 0 || id > 0xFFFFFFFFLL || !qv_parse_time(f[1], e.seconds, e.ms) ||
            !qv_parse_int(f[2], type) || type < 0 || type > 65535 || !qv_parse_int(f[3], sev) || sev < INT32_MIN || sev > INT32_MAX) {
            error = path + ": line " + std::to_string(lineno) + ": ID<TAB>TIME<TAB>TYPE<TAB>SEVERITY<TAB>CHANNEL<TAB>CODE<TAB>TEXT";
            return false;
        }
        if (!events_.empty() && id <= events_.back().id) {
            error = path + ": line " + std::to_string(lineno) + ": ids must increase";
            return false;
        }
        e.id = static_cast<std::uint32_t>(id);
        e.type = static_cast<std::uint16_t>(type);
        e.severity = static_cast<std::int32_t>(sev);
        e.channel = narrow_to_wide(f[4]);
        e.code = narrow_to_wide(f[5]);
        e.text = narrow_to_wide(f[6]);
        events_.push_back(std::move(e));
    }
    // Generated events go on counting from the last id in the file, so ids keep rising through the
    // whole log.
    if (!events_.empty()) next_event_id_ = events_.back().id + 1;
    return true;
}

namespace {
// Seconds since the epoch shown by every live node in the process, or 0 for the system clock.
// Setting zero or a negative number goes back to the system clock.
std::atomic<double> g_node_clock{0};
}

void qv_set_node_clock(double seconds) { g_node_clock.store(seconds > 0 ? seconds : 0, std::memory_order_relaxed); }

void qv_node_data::now(double& t) {
    using namespace std::chrono;
    if (double set = g_node_clock.load(std::memory_order_relaxed); set > 0) {
        t = set;
        return;
    }
    t = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() / 1000.0;
}

void qv_node_data::current_time(std::uint32_t& seconds, std::uint16_t& ms) {
    std::lock_guard<std::mutex> g(lock_);
    if (fixed_time_) {
        seconds = time_s_;
        ms = time_ms_;
        return;
    }
    double t;
    now(t);
    seconds = static_cast<std::uint32_t>(std::floor(t));
    // Rounded rather than cut, because a fraction such as 0.345 may be held as slightly less and
    // would lose a millisecond.
    ms = static_cast<std::uint16_t>(std::llround((t - std::floor(t)) * 1000.0) % 1000);
}

// Call with lock_ held. The pointer goes into values_, which is not changed in size once loaded;
// adding values later would break both the pointer and the places kept in value_index_.
qv_current_value* qv_node_data::find_value(std::uint16_t channel, std::uint8_t attribute) {
    auto it = value_index_.find(value_key(channel, attribute));
    return it == value_index_.end() ? nullptr : &values_[it->second];
}

// raw is filled in either case, with zeros when the channel is unknown and the result is false.
bool qv_node_data::read_current(std::uint16_t channel, std::uint8_t attribute, std::uint8_t raw[4]) {
    std::lock_guard<std::mutex> g(lock_);
    double t = time_s_ + time_ms_ / 1000.0;
    if (!fixed_time_) now(t);
    if (const qv_current_value* v = find_value(channel, attribute)) {
        encode_value(v->value_at(t), v->integer, raw);
        return true;
    }
    // An attribute that a known channel does not list reads as 0.
    std::memset(raw, 0, 4);
    return known_channels_.count(channel) != 0;
}

// Refuses an attribute the node does not list, even though reading it from a known channel gives
// 0. Nothing here brings the generator back once a value is written.
bool qv_node_data::write_current(std::uint16_t channel, std::uint8_t attribute, double value) {
    std::lock_guard<std::mutex> g(lock_);
    qv_current_value* v = find_value(channel, attribute);
    if (!v) return false;
    v->written = true;
    v->written_value = value;
    return true;
}

std::vector<std::uint16_t> qv_node_data::channels() {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<std::uint16_t> out;
    for (auto& v : values_) out.push_back(v.channel);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

bool qv_node_data::has_archive() { return archive_.is_open(); }

void qv_node_data::catch_up() {
    // Read without the lock, which is sound because live() does not change after the load. A node
    // that is not live returns at once and its readers do not wait for each other.
    if (!live()) return;
    std::lock_guard<std::mutex> g(lock_);
    catch_up_locked();
}

// The caller holds lock_, which is not recursive, so nothing called from here may take it again.
void qv_node_data::catch_up_locked() {
    if (!live()) return;
    double t;
    now(t);
    if (archive_.is_open() && t > archived_until_) {
        std::vector<knv_arc_record> fresh;
        for (auto& v : values_) {
            if (v.archive_period <= 0) continue;
            // Samples at whole multiples of the period after what is archived.
            double k = std::floor(archived_until_ / v.archive_period) + 1;
            for (double s = k * v.archive_period; s <= t; s += v.archive_period) {
                double whole = std::floor(s);
                auto ms = static_cast<std::uint16_t>(std::llround((s - whole) * 1000.0) % 1000);
                fresh.push_back(make_record(static_cast<std::uint32_t>(whole), ms, v, v.value_at(s)));
            }
        }
        // The loop above makes one value's samples after another's, while the file must be in key
        // order across all of them.
        std::sort(fresh.begin(), fresh.end(), knv_arc_key_less);
        if (!fresh.empty()) archive_.append(fresh.data(), fresh.size());
    }
    std::vector<qv_event_entry> fresh_events;
    for (std::size_t i = 0; i < rules_.size() && i < rule_next_.size(); ++i) {
        const auto& r = rules_[i];
        // The start is worked out once, so moving rule_next_ inside the loop does not disturb it.
        // With a period of 30 and rule_next_ at 95, the first event is at 120; if t has not
        // reached it, rule_next_ stays and the next call finds the same event.
        for (double s = (std::floor(rule_next_[i] / r.period) + 1) * r.period; s <= t; s += r.period) {
            qv_event_entry e;
            e.seconds = static_cast<std::uint32_t>(s);
            e.type = r.type;
            e.severity = r.severity;
            e.channel = narrow_to_wide(r.channel);
            e.code = narrow_to_wide(r.code);
            e.text = narrow_to_wide(r.text);
            fresh_events.push_back(std::move(e));
            rule_next_[i] = s;
        }
    }
    // Ids follow the time of the events.
    std::stable_sort(fresh_events.begin(), fresh_events.end(),
                     [](const qv_event_entry& a, const qv_event_entry& b) { return a.seconds < b.seconds; });
    // Numbered only after sorting, so that the events of all rules share one rising sequence.
    // Events of the same second stay in the order of their rules.
    for (auto& e : fresh_events) {
        e.id = next_event_id_++;
        events_.push_back(std::move(e));
    }
    // Does not go back when the clock is set back, so a stretch already covered is not sampled
    // again.
    archived_until_ = std::max(archived_until_, t);
}

// Returns a copy, so the caller can use it without the lock while other threads add events.
std::vector<qv_event_entry> qv_node_data::events() {
    std::lock_guard<std::mutex> g(lock_);
    catch_up_locked();
    return events_;
}
