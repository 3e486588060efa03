// What one runtime node holds: current values, its archive and its event log,
// read from the node's data folder and shared by every server of that node
// in this process.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "monitor/api/qv_records.h"

// Where the readers of an archive stopped: a search for the key right after
// one of them is answered from memory, so paging on through a period costs
// no search. Each reader keeps its own, so that readers side by side do not
// push each other's places out.
class qv_archive_hints {
public:
    // The reader stopped at index: before is the record at index - 1, at the
    // one at index when it was read.
    void remember(std::uint64_t index, const knv_arc_record& before, const knv_arc_record* at);
    // A place whose record before is below key: its index, and whether the
    // record at it (not below key) is known; false when none fits.
    bool find(const knv_arc_record& key, std::uint64_t& index, bool& at_known) const;

private:
    struct place {
        std::uint64_t index = 0;
        knv_arc_record before{}, at{};
        bool at_known = false;
    };
    static constexpr std::size_t places = 8;
    mutable std::mutex lock_;
    place places_[places];
    std::size_t used_ = 0, next_ = 0;
};

// Where each channel's records lie in a stretch [from, to) of an archive:
// a read of one channel goes from one of its records to the next instead of
// looking through every other channel's records between them.
class qv_channel_positions {
public:
    qv_channel_positions(std::uint64_t from, std::uint64_t to) : from_(from), to_(to) {}
    std::uint64_t from() const { return from_; }
    std::uint64_t to() const { return to_; }
    // The channel's records in the stretch, as indexes from `from`, in file
    // order; null when it has none there.
    const std::vector<std::uint32_t>* of(std::uint16_t channel) const {
        const std::uint32_t s = slot_[channel];
        return s ? &lists_[s - 1] : nullptr;
    }
    // False when memory ran out.
    bool add(std::uint16_t channel, std::uint32_t at);
    // Gives back the room the lists grew by but do not use.
    void trim();

private:
    std::uint64_t from_, to_;
    std::vector<std::uint32_t> slot_ = std::vector<std::uint32_t>(65536);   // 0: none, else its list + 1
    std::vector<std::vector<std::uint32_t>> lists_;
};

// Records of 16 bytes behind a 32-byte header, sorted by key.
class qv_archive_file {
public:
    static constexpr char magic[9] = "PWKNVARC";
    static constexpr std::size_t header_size = 32;
    // Records between two entries of the index kept in memory.
    static constexpr std::uint64_t index_step = 512;

    ~qv_archive_file();
    // False with the reason (bad magic, version, record size, empty, truncated
    // header, the first record out of key order) when the file is no archive
    // this reader can answer from.
    bool open(const std::string& path, bool create, std::string* reason = nullptr);
    bool is_open() const { return fd_ >= 0; }
    // Number of whole records in the file now (it may grow).
    std::uint64_t count() const;
    bool read(std::uint64_t index, std::uint64_t n, knv_arc_record* out) const;
    // Index of the first record whose key is not below key, among the first
    // count; a reader's places (hints) spare the search.
    std::uint64_t lower_bound(const knv_arc_record& key, std::uint64_t count, const qv_archive_hints* hints = nullptr) const;
    // Appends records that follow the last one in key order.
    bool append(const knv_arc_record* records, std::size_t n);

    // Records the channel positions cover at most: the last ones of a longer
    // archive (the recent ones, which most reads are of); 16 MiB of positions
    // (twice that while they are made again) unless a test sets fewer.
    static std::atomic<std::uint64_t> max_positioned;
    // The channel positions of the first count records. They are made once
    // reads of one channel have looked through as many records as making them
    // reads (so a few short reads of a long archive never pay for it), and
    // made again when the records added since outnumber those they cover.
    // Null when there are none to be had now: not worth making yet, another
    // reader makes them, memory ran out, or stop() said so while they were made.
    std::shared_ptr<const qv_channel_positions> channel_positions(std::uint64_t count, bool (*stop)()) const;
    // Records a read of one channel looked through without positions.
    void looked_through(std::uint64_t records) const { looked_through_.fetch_add(records, std::memory_order_relaxed); }

private:
    std::shared_ptr<const qv_channel_positions> make_positions(std::uint64_t count, bool (*stop)()) const;

    int fd_ = -1;
    // Positions once made; each reader keeps the ones it took while it reads.
    mutable std::mutex positions_lock_;
    mutable std::shared_ptr<const qv_channel_positions> positions_;
    mutable bool making_positions_ = false;
    mutable std::atomic<std::uint64_t> looked_through_{0};
    // The key of every index_step-th record as the file was opened: a search
    // narrows to one block in memory and reads it at once. Records only ever
    // follow, so what it holds stays true; the records added since are
    // searched in the file.
    std::vector<knv_arc_record> index_;
};

bool qv_write_archive_header(int fd);

enum class qv_gen { constant, ramp, sine, step, counter };

struct qv_current_value {
    std::uint16_t channel = 0;
    std::uint8_t attribute = 0;
    bool integer = false;
    qv_gen gen = qv_gen::constant;
    std::vector<double> params;     // constant: {value}; see values.txt
    double archive_period = 0;      // seconds between archived values (0: not archived)
    bool written = false;           // WriteValue replaced the generator
    double written_value = 0;
    double value_at(double t) const;
};

struct qv_event_entry {
    std::uint32_t id = 0;
    std::uint32_t seconds = 0;
    std::uint16_t ms = 0;
    std::uint16_t type = 0;
    std::int32_t severity = 0;
    std::u16string channel;
    std::u16string code;
    std::u16string text;
};

struct qv_event_rule {
    double period = 0;
    std::uint16_t type = 0;
    std::int32_t severity = 0;
    std::string channel, code, text;
};

class qv_node_data {
public:
    // The node data of a folder, loaded once per process.
    static std::shared_ptr<qv_node_data> open(const std::string& folder, std::string& error);
    static void forget_all();

    const std::string& name() const { return name_; }
    const std::string& folder() const { return folder_; }

    // Current values. False for a channel the node does not have.
    bool read_current(std::uint16_t channel, std::uint8_t attribute, std::uint8_t raw[4]);
    bool write_current(std::uint16_t channel, std::uint8_t attribute, double value);
    void current_time(std::uint32_t& seconds, std::uint16_t& ms);
    std::vector<std::uint16_t> channels();

    bool has_archive();
    // Why the node has no archive though its folder holds one ("unreadable
    // archive PATH: reason"); empty otherwise.
    const std::string& archive_error() const { return archive_error_; }
    // Why the node serves no event log though its folder holds one (the
    // file, its line and the reason); empty otherwise.
    const std::string& events_error() const { return events_error_; }
    // Brings a live archive and event log up to now.
    void catch_up();
    // Whether this process adds to the node's archive or event log as time
    // goes on; fixed once the node is loaded.
    bool live() const { return (live_archive_ || !rules_.empty()) && !fixed_time_; }
    qv_archive_file& archive() { return archive_; }
    // Orders archive reads after this process's own appends; a node that is
    // not live appends nothing, and its readers need not queue for it.
    std::mutex& archive_lock() { return lock_; }

    // The event log as it stands, brought up to now, under the node's lock:
    // visit(events) runs with the lock held and must not call back into the node.
    template <class F>
    auto with_events(F visit) {
        std::lock_guard<std::mutex> g(lock_);
        catch_up_locked();
        return visit(static_cast<const std::vector<qv_event_entry>&>(events_));
    }
    // A copy of the event log as it stands.
    std::vector<qv_event_entry> events();

private:
    bool load(std::string& error);
    bool load_values(const std::string& path, std::string& error);
    bool load_events(const std::string& path, std::string& error);
    void now(double& t);
    void catch_up_locked();

    std::string folder_, name_;
    std::mutex lock_;
    std::vector<qv_current_value> values_;
    // Made once the values are loaded; a request looks its value up, never
    // walks the node's values.
    static std::uint32_t value_key(std::uint16_t channel, std::uint8_t attribute) {
        return (std::uint32_t{channel} << 8) | attribute;
    }
    qv_current_value* find_value(std::uint16_t channel, std::uint8_t attribute);
    std::unordered_map<std::uint32_t, std::size_t> value_index_;
    std::unordered_set<std::uint16_t> known_channels_;
    bool fixed_time_ = false;
    std::uint32_t time_s_ = 0;
    std::uint16_t time_ms_ = 0;
    qv_archive_file archive_;
    std::string archive_error_;
    std::string events_error_;
    bool live_archive_ = false;
    double archived_until_ = 0;
    std::vector<qv_event_entry> events_;
    std::vector<qv_event_rule> rules_;
    std::vector<double> rule_next_;
    std::uint32_t next_event_id_ = 1;
};
