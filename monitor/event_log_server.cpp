// The node's event log server (IqvEventLog): filtered reads and bookmarks
// over the node's events, delivered to the client's sink.
#include <algorithm>
#include <cstring>
#include <vector>

#include "monitor/event_delivery.h"
#include "monitor/faults.h"
#include "monitor/node_data.h"
#include "monitor/servers.h"
#include "monitor/text.h"
#include "platform/com/kernel.h"

namespace {

// size counts char16_t units, not bytes. The zeroing pads a short text and a longer one is cut at
// size, so size must not exceed the array's length.
void copy_field(char16_t* field, std::size_t size, const std::u16string& text) {
    // A text that fills the field has no terminator, as the runtime's records may come.
    std::memset(field, 0, size * sizeof(char16_t));
    std::memcpy(field, text.data(), std::min(size, text.size()) * sizeof(char16_t));
}

// Reads a fixed field that may lack a terminator: the scan stops at the first zero or at size, so
// a mask that fills its field is taken whole.
std::u16string field_text(const char16_t* field, std::size_t size) {
    std::size_t n = 0;
    while (n < size && field[n]) ++n;
    return std::u16string(field, n);
}

// FILETIME counts 100 ns steps from 1601, hence the 11644473600 seconds up to 1970. For 1 s and
// 500 ms the sum is 11644473601500 ms, times 10000 is 116444736015000000, split into two halves.
FILETIME to_filetime(std::uint32_t seconds, std::uint16_t ms) {
    std::uint64_t v = ((std::uint64_t(seconds) + 11644473600ull) * 1000ull + (ms & knv_ms_mask)) * 10000ull;
    return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

std::uint64_t ft64(const FILETIME& f) { return (std::uint64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime; }

// A client's filter with its masks already turned into strings, so that matching converts nothing
// for each event. An event must pass all the conditions, and an empty mask sets none.
struct event_filter {
    knv_event_filter f;
    std::u16string channel, code, text;
    bool matches(const qv_event_entry& e) const {
        std::uint64_t t = ft64(to_filetime(e.seconds, e.ms));
        // Both time limits are inclusive, and each counts only when its flag is set.
        if ((f.flags & knv_filter_from) && t < ft64(f.from)) return false;
        if ((f.flags & knv_filter_to) && t > ft64(f.to)) return false;
        if (e.severity < f.min_severity) return false;
        // A max_severity of -1 means no upper limit; otherwise the limit itself still passes.
        if (f.max_severity != -1 && e.severity > f.max_severity) return false;
        if (!channel.empty() && !qv_wildcard_match(channel, e.channel)) return false;
        if (!code.empty() && !qv_wildcard_match(code, e.code)) return false;
        if (!text.empty() && !qv_wildcard_match(text, e.text)) return false;
        return true;
    }
};

// One client's cursor over the node's events. Open, the seeks and RequestRecords share position_,
// and the events are only looked at inside with_events.
class qv_event_log final : public com_object<IqvEventLog, IConnectionPointContainer> {
public:
    explicit qv_event_log(std::shared_ptr<qv_node_data> node)
        : node_(std::move(node)), point_(static_cast<IConnectionPointContainer*>(this), IID_IqvEventClient) {}

    HRESULT Open(int open) override {
        QV_ENTER("IqvEventLog::Open", node_->name());
        // Opening and closing both rewind to the first event, so a seek has to come after Open to
        // have an effect. The filter stays as it was.
        open_ = open != 0;
        position_ = 0;
        return S_OK;
    }
    HRESULT SetFilter(int, int enabled, const knv_event_filter* filter) override {
        QV_ENTER("IqvEventLog::SetFilter", node_->name());
        // Turning the filter off needs no filter structure, so this comes before the null check. A
        // null with enabled set leaves the earlier filter in force.
        if (enabled < 1) { filter_enabled_ = false; return S_OK; }
        if (!filter) return E_POINTER;
        filter_.f = *filter;
        filter_.channel = field_text(filter->channel_mask, 14);
        filter_.code = field_text(filter->code_mask, 28);
        filter_.text = field_text(filter->text_mask, 48);
        filter_enabled_ = true;
        return S_OK;
    }
    HRESULT ClearFilter() override {
        QV_ENTER("IqvEventLog::ClearFilter", node_->name());
        filter_enabled_ = false;
        return S_OK;
    }
    HRESULT SeekBookmark(DWORD id) override {
        QV_ENTER("IqvEventLog::SeekBookmark", node_->name());
        position_ = node_->with_events([id](const std::vector<qv_event_entry>& ev) {
            // The binary search relies on ids in ascending order. With ids 10, 20 and 30, bookmark
            // 20 gives index 1, 25 gives 2 and 31 gives 3, the end.
            return static_cast<std::size_t>(
                std::lower_bound(ev.begin(), ev.end(), id, [](const qv_event_entry& e, DWORD v) { return e.id < v; }) -
                ev.begin());
        });
        return S_OK;
    }
    HRESULT SeekFirst() override {
        QV_ENTER("IqvEventLog::SeekFirst", node_->name());
        position_ = 0;
        return S_OK;
    }
    HRESULT SeekLast() override {
        QV_ENTER("IqvEventLog::SeekLast", node_->name());
        position_ = node_->with_events([](const std::vector<qv_event_entry>& ev) { return ev.size(); });
        return S_OK;
    }
    HRESULT SeekPosition(int position, int) override {
        QV_ENTER("IqvEventLog::SeekPosition", node_->name());
        if (position < 0) return E_INVALIDARG;
        // Not checked against the number of events: past the end, RequestRecords finds nothing and
        // leaves the position where it is.
        position_ = static_cast<std::size_t>(position);
        return S_OK;
    }
    HRESULT SeekTime(FILETIME time) override {
        QV_ENTER("IqvEventLog::SeekTime", node_->name());
        position_ = node_->with_events([time](const std::vector<qv_event_entry>& ev) {
            // Stops at the first event in list order that is not earlier than time, or at the end
            // if there is none.
            std::size_t i = 0;
            while (i < ev.size() && ft64(to_filetime(ev[i].seconds, ev[i].ms)) < ft64(time)) ++i;
            return i;
        });
        return S_OK;
    }

    HRESULT RequestRecords(int max) override {
        QV_ENTER("IqvEventLog::RequestRecords", node_->name());
        if (!open_) return E_UNEXPECTED;
        if (max < 0) return E_INVALIDARG;
        std::vector<knv_event_record> out;
        // qv_hit comes from QV_ENTER. With a status no event is read and the position stays, so
        // the next request starts at the same event.
        int status = qv_hit.armed ? qv_hit.status : 0;
        if (!status) {
            // Read in place under the node's lock: a page costs its own records,
            // not a copy of the whole log.
            position_ = node_->with_events([&](const std::vector<qv_event_entry>& ev) {
                std::size_t i = position_;
                // max limits the records delivered, not the events looked at. From position 0 with
                // max 2, if the second of four events fails the filter, the first and third go out
                // and the next request starts at index 3.
                for (; i < ev.size() && static_cast<int>(out.size()) < max; ++i) {
                    const qv_event_entry& e = ev[i];
                    if (filter_enabled_ && !filter_.matches(e)) continue;
                    knv_event_record r{};
                    r.time = to_filetime(e.seconds, e.ms);
                    copy_field(r.channel, 42, e.channel);
                    copy_field(r.text, 48, e.text);
                    r.type = e.type;
                    r.severity = e.severity;
                    r.id = e.id;
                    out.push_back(r);
                }
                return i;
            });
        }
        if (qv_hit.armed && qv_hit.silent) return S_OK;
        // The delivery refers to point_, a member of this object, so the log passed along must
        // keep it alive until the sinks are called. An empty page is delivered too, which tells
        // the client that nothing more matched.
        qv_post_event_answer(com_ptr<IqvEventLog>(static_cast<IqvEventLog*>(this)), point_, std::move(out), status);
        return S_OK;
    }

    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** out) override {
        QV_ENTER("IConnectionPointContainer::FindConnectionPoint", node_->name());
        if (!out) return E_POINTER;
        *out = nullptr;
        if (!(riid == IID_IqvEventClient)) return CONNECT_E_NOCONNECTION;
        *out = &point_;
        // This reference is the caller's to release.
        point_.AddRef();
        return S_OK;
    }

private:
    std::shared_ptr<qv_node_data> node_;
    com_connection_point point_;
    bool open_ = false;
    // An index into the node's whole event list, not into the filtered one, so changing the filter
    // does not move it.
    std::size_t position_ = 0;
    bool filter_enabled_ = false;
    event_filter filter_{};
};

}  // namespace

IqvEventLog* qv_new_event_log(std::shared_ptr<qv_node_data> node) { return new qv_event_log(std::move(node)); }
