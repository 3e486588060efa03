// The node service and what hangs off it: archive, channel browser, event
// manager and event log; and the class registration.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "core/ascii.h"
#include "core/charset.h"
#include "monitor/faults.h"
#include "monitor/node_data.h"
#include "monitor/project.h"
#include "monitor/text.h"
#include "platform/com/kernel.h"

namespace {

constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = hresult_of(0x80080005u);

// ---------------------------------------------------------------- archive

bool attr_allowed(const knv_arc_attr_list* attrs, std::uint8_t a) {
    if (!attrs || attrs->count == 0) return true;
    for (std::int32_t i = 0; i < attrs->count; ++i)
        if ((attrs->attributes[i] & knv_arc_attr_mask) == a) return true;
    return false;
}

bool channel_allowed(const knv_arc_channel_list* channels, std::uint16_t c) {
    if (!channels) return true;
    for (std::int32_t i = 0; i < channels->count; ++i)
        if (channels->channels[i] == c) return true;
    return false;
}

class qv_archive final : public com_object<IBwRegArchive> {
public:
    explicit qv_archive(std::shared_ptr<qv_node_data> node) : node_(std::move(node)) {}

    HRESULT GetTimeRange(knv_time* first, knv_time* last, int* status) override {
        QV_ENTER("IBwRegArchive::GetTimeRange", node_->name());
        if (!first || !last || !status) return E_POINTER;
        node_->catch_up();
        std::lock_guard<std::mutex> g(node_->archive_lock());
        *first = knv_time{0, 0};
        *last = knv_time{0, 0};
        std::uint64_t n = node_->archive().count();
        knv_arc_record a, b;
        if (n == 0 || !node_->archive().read(0, 1, &a) || !node_->archive().read(n - 1, 1, &b)) {
            *status = 2;
            return S_OK;
        }
        *first = knv_time{a.seconds, a.milliseconds};
        *last = knv_time{b.seconds, b.milliseconds};
        *status = qv_hit.armed ? qv_hit.status : 0;
        return S_OK;
    }

    HRESULT GetChannelList(WORD start, int max, int* count, WORD* channels, int* status) override {
        QV_ENTER("IBwRegArchive::GetChannelList", node_->name());
        if (!count || !status || (max > 0 && !channels)) return E_POINTER;
        if (max < 0) return E_INVALIDARG;
        *count = 0;
        int k = 0;
        for (std::uint16_t c : node_->channels()) {
            if (c < start) continue;
            if (k >= max) break;
            channels[k++] = c;
        }
        *count = k;
        *status = qv_hit.armed ? qv_hit.status : 0;
        return S_OK;
    }

    HRESULT ReadRecords(knv_arc_key* start, knv_arc_key* end, std::int32_t, knv_arc_channel_list* channels,
                        knv_arc_attr_list* attrs, int max, int* count, knv_arc_record* records, int* status) override {
        QV_ENTER("IBwRegArchive::ReadRecords", node_->name());
        if (!start || !end || !count || !status || (max > 0 && !records)) return E_POINTER;
        if (max < 0 || (channels && (channels->count < 0 || (channels->count > 0 && !channels->channels))) ||
            (attrs && (attrs->count < 0 || (attrs->count > 0 && !attrs->attributes))))
            return E_INVALIDARG;
        *count = 0;
        if (qv_hit.armed && qv_hit.status) {
            *status = qv_hit.status;
            return S_OK;
        }
        node_->catch_up();
        std::lock_guard<std::mutex> g(node_->archive_lock());
        auto& f = node_->archive();
        std::uint64_t total = f.count();
        std::uint64_t i = f.lower_bound(*start, total);
        // Records go straight into the caller's buffer and are filtered in place.
        int k = 0;
        std::uint64_t next = i;
        bool done = false;
        while (!done && i < total && k < max) {
            std::uint64_t n = std::min<std::uint64_t>(total - i, static_cast<std::uint64_t>(max - k));
            knv_arc_record* chunk = records + k;
            if (!f.read(i, n, chunk)) return E_FAIL;
            // In key order only a chunk that passes the end key needs cutting.
            std::uint64_t keep = n;
            if (qv_compare_keys(chunk[n - 1], *end) > 0) {
                done = true;
                std::uint64_t lo = 0, hi = n;
                while (lo < hi) {
                    std::uint64_t mid = lo + (hi - lo) / 2;
                    if (qv_compare_keys(chunk[mid], *end) > 0) hi = mid; else lo = mid + 1;
                }
                keep = lo;
            }
            const bool all = !channels && (!attrs || attrs->count == 0);
            for (std::uint64_t j = 0; j < keep; ++j) {
                const knv_arc_record& r = chunk[j];
                if (all || (channel_allowed(channels, r.channel) && attr_allowed(attrs, r.flags & knv_arc_attr_mask))) {
                    if (records + k != &r) records[k] = r;
                    ++k;
                    next = i + j + 1;
                }
            }
            i += n;
        }
        if (k > 0) f.remember_position(next);
        *count = k;
        *status = 0;
        return S_OK;
    }

    HRESULT ReadValuesAt(knv_time t, knv_time x, int count, WORD* channels, std::int32_t, knv_arc_attr_list* attrs,
                         knv_arc_record* records, int* status) override {
        QV_ENTER("IBwRegArchive::ReadValuesAt", node_->name());
        if (!status || (count > 0 && (!channels || !records))) return E_POINTER;
        if (count < 0 || (attrs && (attrs->count < 0 || (attrs->count > 0 && !attrs->attributes)))) return E_INVALIDARG;
        for (int i = 0; i < count; ++i) records[i] = knv_arc_record{};
        if (qv_hit.armed && qv_hit.status) {
            *status = qv_hit.status;
            return S_OK;
        }
        node_->catch_up();
        std::lock_guard<std::mutex> g(node_->archive_lock());
        auto& f = node_->archive();
        std::uint64_t total = f.count();
        // Everything at or before t; x (when given) is the earliest time looked at.
        knv_arc_record after{};
        after.seconds = t.seconds;
        after.milliseconds = t.milliseconds & knv_ms_mask;
        after.channel = 0xFFFF;
        after.flags = knv_arc_attr_mask;
        std::uint64_t upper = f.lower_bound(after, total);
        if (upper < total) {
            knv_arc_record r;
            if (f.read(upper, 1, &r) && qv_compare_keys(r, after) == 0) ++upper;
        }
        knv_arc_record floor_key{};
        floor_key.seconds = x.seconds;
        floor_key.milliseconds = x.milliseconds & knv_ms_mask;
        // One backward pass from t serves every channel asked for.
        std::vector<std::uint8_t> want(static_cast<std::size_t>(count));
        std::vector<bool> found(static_cast<std::size_t>(count), false);
        for (int i = 0; i < count; ++i)
            want[i] = attrs && i < attrs->count ? static_cast<std::uint8_t>(attrs->attributes[i] & knv_arc_attr_mask) : 0;
        int pending = count;
        knv_arc_record buf[256];
        std::uint64_t pos = upper;
        while (pos > 0 && pending > 0) {
            std::uint64_t n = std::min<std::uint64_t>(pos, sizeof buf / sizeof buf[0]);
            if (!f.read(pos - n, n, buf)) return E_FAIL;
            for (std::uint64_t j = n; j-- > 0 && pending > 0;) {
                const knv_arc_record& r = buf[j];
                if (x.seconds && qv_compare_keys(r, floor_key) < 0) {
                    pending = 0;
                    break;
                }
                for (int i = 0; i < count; ++i) {
                    if (!found[i] && r.channel == channels[i] && (r.flags & knv_arc_attr_mask) == want[i]) {
                        records[i] = r;
                        found[i] = true;
                        --pending;
                    }
                }
            }
            pos -= n;
        }
        *status = 0;
        return S_OK;
    }

    HRESULT Reserved7(int, std::int32_t*, int, std::int32_t*) override { return E_NOTIMPL; }
    HRESULT Reserved8(int, int, int, int* status) override {
        if (status) *status = 2;
        return E_NOTIMPL;
    }

private:
    std::shared_ptr<qv_node_data> node_;
};

// ---------------------------------------------------------------- event log

void copy_field(char16_t* field, std::size_t size, const std::u16string& text) {
    // A text that fills the field has no terminator, as the runtime's records may come.
    std::memset(field, 0, size * sizeof(char16_t));
    std::memcpy(field, text.data(), std::min(size, text.size()) * sizeof(char16_t));
}

std::u16string field_text(const char16_t* field, std::size_t size) {
    std::size_t n = 0;
    while (n < size && field[n]) ++n;
    return std::u16string(field, n);
}

FILETIME to_filetime(std::uint32_t seconds, std::uint16_t ms) {
    std::uint64_t v = ((std::uint64_t(seconds) + 11644473600ull) * 1000ull + (ms & knv_ms_mask)) * 10000ull;
    return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

std::uint64_t ft64(const FILETIME& f) { return (std::uint64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime; }

struct event_filter {
    knv_event_filter f;
    std::u16string channel, code, text;
    bool matches(const qv_event_entry& e) const {
        std::uint64_t t = ft64(to_filetime(e.seconds, e.ms));
        if ((f.flags & knv_filter_from) && t < ft64(f.from)) return false;
        if ((f.flags & knv_filter_to) && t > ft64(f.to)) return false;
        if (e.severity < f.min_severity) return false;
        if (f.max_severity != -1 && e.severity > f.max_severity) return false;
        if (!channel.empty() && !qv_wildcard_match(channel, e.channel)) return false;
        if (!code.empty() && !qv_wildcard_match(code, e.code)) return false;
        if (!text.empty() && !qv_wildcard_match(text, e.text)) return false;
        return true;
    }
};

class qv_event_log final : public com_object<IqvEventLog, IConnectionPointContainer> {
public:
    explicit qv_event_log(std::shared_ptr<qv_node_data> node)
        : node_(std::move(node)), point_(static_cast<IConnectionPointContainer*>(this), IID_IqvEventClient) {}

    HRESULT Open(int open) override {
        QV_ENTER("IqvEventLog::Open", node_->name());
        open_ = open != 0;
        position_ = 0;
        return S_OK;
    }
    HRESULT SetFilter(int, int enabled, const knv_event_filter* filter) override {
        QV_ENTER("IqvEventLog::SetFilter", node_->name());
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
        auto ev = node_->events();
        position_ = std::lower_bound(ev.begin(), ev.end(), id, [](const qv_event_entry& e, DWORD v) { return e.id < v; }) - ev.begin();
        return S_OK;
    }
    HRESULT SeekFirst() override {
        QV_ENTER("IqvEventLog::SeekFirst", node_->name());
        position_ = 0;
        return S_OK;
    }
    HRESULT SeekLast() override {
        QV_ENTER("IqvEventLog::SeekLast", node_->name());
        position_ = node_->events().size();
        return S_OK;
    }
    HRESULT SeekPosition(int position, int) override {
        QV_ENTER("IqvEventLog::SeekPosition", node_->name());
        if (position < 0) return E_INVALIDARG;
        position_ = static_cast<std::size_t>(position);
        return S_OK;
    }
    HRESULT SeekTime(FILETIME time) override {
        QV_ENTER("IqvEventLog::SeekTime", node_->name());
        auto ev = node_->events();
        std::size_t i = 0;
        while (i < ev.size() && ft64(to_filetime(ev[i].seconds, ev[i].ms)) < ft64(time)) ++i;
        position_ = i;
        return S_OK;
    }

    HRESULT RequestRecords(int max) override {
        QV_ENTER("IqvEventLog::RequestRecords", node_->name());
        if (!open_) return E_UNEXPECTED;
        if (max < 0) return E_INVALIDARG;
        std::vector<knv_event_record> out;
        int status = qv_hit.armed ? qv_hit.status : 0;
        if (!status) {
            auto ev = node_->events();
            std::size_t i = position_;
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
            position_ = i;
        }
        if (qv_hit.armed && qv_hit.silent) return S_OK;
        // The answer comes as the runtime's callbacks do: through the caller's
        // message queue, so the caller must pump its messages to receive it.
        com_ptr<IqvEventLog> self(static_cast<IqvEventLog*>(this));
        auto deliver = [self, this, out = std::move(out), status]() {
            for (IUnknown* s : point_.sinks()) {
                auto* sink = static_cast<IqvEventClient*>(s);
                if (status)
                    sink->OnStatus(status);
                else
                    sink->OnRecords(0, out.data(), static_cast<int>(out.size()), 0);
                s->Release();
            }
        };
        EnsureMessageQueue();
        if (!com_post_to_apartment(GetCurrentThreadId(), deliver)) deliver();
        return S_OK;
    }

    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** out) override {
        QV_ENTER("IConnectionPointContainer::FindConnectionPoint", node_->name());
        if (!out) return E_POINTER;
        *out = nullptr;
        if (!(riid == IID_IqvEventClient)) return CONNECT_E_NOCONNECTION;
        *out = &point_;
        point_.AddRef();
        return S_OK;
    }

private:
    std::shared_ptr<qv_node_data> node_;
    com_connection_point point_;
    bool open_ = false;
    std::size_t position_ = 0;
    bool filter_enabled_ = false;
    event_filter filter_{};
};

// ---------------------------------------------------------------- node service

void fill_server_name(knv_server_info* info, const std::string& name) {
    std::u16string w = narrow_to_wide(name);
    std::memset(info->name, 0, sizeof info->name);
    std::memcpy(info->name, w.data(), std::min<std::size_t>(w.size(), 19) * sizeof(char16_t));
}

class qv_node_service final : public com_object<IqvKNV, IqvChBrowser, IqvEventManager> {
public:
    explicit qv_node_service(std::shared_ptr<qv_node_data> node) : node_(std::move(node)) {}

    // IqvKNV
    HRESULT Reserved3() override { return E_NOTIMPL; }
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    HRESULT Reserved6() override { return E_NOTIMPL; }
    HRESULT ReadCurrent(int count, knv_value_request* requests, DWORD* seconds, WORD* milliseconds) override {
        QV_ENTER("IqvKNV::ReadCurrent", node_->name());
        if (!seconds || !milliseconds || (count > 0 && !requests)) return E_POINTER;
        if (count < 0) return E_INVALIDARG;
        HRESULT hr = S_OK;
        for (int i = 0; i < count; ++i) {
            if (!node_->read_current(requests[i].channel, requests[i].attribute, requests[i].value)) {
                if (requests[i].status) *requests[i].status = 1;
                hr = S_FALSE;
            }
        }
        std::uint32_t s;
        std::uint16_t ms;
        node_->current_time(s, ms);
        *seconds = s;
        *milliseconds = ms;
        return hr;
    }
    HRESULT Reserved8() override { return E_NOTIMPL; }
    HRESULT Reserved9() override { return E_NOTIMPL; }
    HRESULT WriteValue(int, WORD channel, BYTE attribute, int value) override {
        QV_ENTER("IqvKNV::WriteValue", node_->name());
        return node_->write_current(channel, attribute, value) ? S_OK : E_INVALIDARG;
    }
    HRESULT Reserved11(WORD, int, int) override { return E_NOTIMPL; }
    HRESULT Reserved12(WORD, int, int) override { return E_NOTIMPL; }
    HRESULT Reserved13() override { return E_NOTIMPL; }
    HRESULT Reserved14() override { return E_NOTIMPL; }
    HRESULT GetArchive(IUnknown** out) override {
        QV_ENTER("IqvKNV::GetArchive", node_->name());
        if (!out) return E_POINTER;
        *out = nullptr;
        if (!node_->has_archive()) return S_FALSE;
        *out = (new qv_archive(node_))->unknown();
        return S_OK;
    }
    HRESULT Reserved16(int, int) override { return E_NOTIMPL; }
    HRESULT GetState(WORD* state) override {
        QV_ENTER("IqvKNV::GetState", node_->name());
        if (!state) return E_POINTER;
        *state = 1;
        return S_OK;
    }

    // IqvChBrowser: the node is one server whose channels are those with values.
    HRESULT GetServerCount(int* count) override {
        QV_ENTER("IqvChBrowser::GetServerCount", node_->name());
        if (!count) return E_POINTER;
        *count = qv_hit.armed ? qv_hit.status : 1;
        return S_OK;
    }
    HRESULT GetServerInfo(int index, knv_server_info* info) override {
        QV_ENTER("IqvChBrowser::GetServerInfo", node_->name());
        if (!info) return E_POINTER;
        if (index != 1) return E_INVALIDARG;
        info->id = 0;
        return GetServerName(info);
    }
    HRESULT GetChannelCount(WORD server, int* count) override {
        QV_ENTER("IqvChBrowser::GetChannelCount", node_->name());
        if (!count) return E_POINTER;
        *count = 0;
        if (server != 0) return E_INVALIDARG;
        *count = static_cast<int>(node_->channels().size());
        return S_OK;
    }
    HRESULT GetChannelInfos(WORD server, int count, knv_channel_info* infos) override {
        QV_ENTER("IqvChBrowser::GetChannelInfos", node_->name());
        auto ch = node_->channels();
        if (server != 0 || count < 0 || count > static_cast<int>(ch.size())) return E_INVALIDARG;
        if (count > 0 && !infos) return E_POINTER;
        for (int i = 0; i < count; ++i) {
            std::memset(&infos[i], 0, sizeof infos[i]);
            infos[i].channel = ch[i];
        }
        return S_OK;
    }
    HRESULT GetServerInfos(int* count, knv_server_info** infos) override {
        QV_ENTER("IqvChBrowser::GetServerInfos", node_->name());
        if (!count || !infos) return E_POINTER;
        *count = 1;
        *infos = static_cast<knv_server_info*>(CoTaskMemAlloc(sizeof(knv_server_info)));
        if (!*infos) return E_OUTOFMEMORY;
        std::memset(*infos, 0, sizeof(knv_server_info));
        return GetServerInfo(1, *infos);
    }
    HRESULT GetAllChannelInfos(knv_server_info* server, int* count, knv_channel_info** infos) override {
        QV_ENTER("IqvChBrowser::GetAllChannelInfos", node_->name());
        if (!server || !count || !infos) return E_POINTER;
        *count = 0;
        *infos = nullptr;
        if (server->id != 0) return E_INVALIDARG;
        int n = static_cast<int>(node_->channels().size());
        *infos = static_cast<knv_channel_info*>(CoTaskMemAlloc(static_cast<std::size_t>(n) * sizeof(knv_channel_info)));
        if (!*infos) return E_OUTOFMEMORY;
        *count = n;
        return GetChannelInfos(0, n, *infos);
    }
    HRESULT Reserved9(int, knv_channel_info*, std::int32_t* out, int) override {
        if (out) *out = 0;
        return E_NOTIMPL;
    }
    HRESULT Reserved10(int, int, std::int32_t* out, int) override {
        if (out) *out = 0;
        return E_NOTIMPL;
    }
    HRESULT GetServerName(knv_server_info* info) override {
        QV_ENTER("IqvChBrowser::GetServerName", node_->name());
        if (!info) return E_POINTER;
        info->name[0] = 0;
        if (info->id != 0) return E_INVALIDARG;
        fill_server_name(info, node_->name());
        return S_OK;
    }
    HRESULT GetChannelInfo(knv_channel_info* info) override {
        QV_ENTER("IqvChBrowser::GetChannelInfo", node_->name());
        if (!info) return E_POINTER;
        auto ch = node_->channels();
        if (!std::binary_search(ch.begin(), ch.end(), info->channel)) return E_INVALIDARG;
        return S_OK;
    }
    HRESULT Reserved13(WORD* out) override {
        if (out) *out = 0;
        return E_NOTIMPL;
    }
    HRESULT Reserved14(WORD, int, WORD* out) override {
        if (out) *out = 0;
        return E_NOTIMPL;
    }
    HRESULT Reserved15(WORD, WORD* out) override {
        if (out) *out = 0;
        return E_NOTIMPL;
    }

    // IqvEventManager
    HRESULT Connect(const GUID* client) override {
        QV_ENTER("IqvEventManager::Connect", node_->name());
        if (!client) return E_POINTER;
        connected_ = true;
        return S_OK;
    }
    HRESULT Disconnect() override {
        QV_ENTER("IqvEventManager::Disconnect", node_->name());
        connected_ = false;
        return S_OK;
    }
    HRESULT GetEventLog(IUnknown** out) override {
        QV_ENTER("IqvEventManager::GetEventLog", node_->name());
        if (!out) return E_POINTER;
        *out = nullptr;
        if (!connected_) return E_UNEXPECTED;
        *out = static_cast<IqvEventLog*>(new qv_event_log(node_));
        return S_OK;
    }

private:
    std::shared_ptr<qv_node_data> node_;
    bool connected_ = false;
};

// ---------------------------------------------------------------- registration

struct monitor_settings {
    std::mutex lock;
    std::string local_node;
    bool local_from_env = false;
    std::map<std::string, std::string> hosts;
};

monitor_settings& settings() {
    static auto* s = new monitor_settings;
    return *s;
}

HRESULT create_node_service(const std::string& folder, REFIID riid, void** out) {
    if (folder.empty()) return CO_E_SERVER_EXEC_FAILURE;
    std::string error;
    auto node = qv_node_data::open(folder, error);
    if (!node) return CO_E_SERVER_EXEC_FAILURE;
    auto* s = new qv_node_service(std::move(node));
    HRESULT hr = s->QueryInterface(riid, out);
    s->Release();
    return hr;
}

}  // namespace

void qv_set_local_node(const std::string& folder) {
    auto& s = settings();
    std::lock_guard<std::mutex> g(s.lock);
    s.local_node = folder;
    s.local_from_env = true;
}

std::string qv_local_node() {
    auto& s = settings();
    std::lock_guard<std::mutex> g(s.lock);
    return s.local_node;
}

void qv_serve_host(const std::string& host, const std::string& folder) {
    auto& s = settings();
    std::lock_guard<std::mutex> g(s.lock);
    if (folder.empty())
        s.hosts.erase(host);
    else
        s.hosts[host] = folder;
}

void qv_stop_serving_hosts() {
    auto& s = settings();
    std::lock_guard<std::mutex> g(s.lock);
    s.hosts.clear();
}

void qv_register_servers() {
    {
        auto& s = settings();
        std::lock_guard<std::mutex> g(s.lock);
        if (!s.local_from_env) {
            if (const char* env = std::getenv("PAGEWELL_KNV_NODE")) s.local_node = env;
            s.local_from_env = true;
        }
    }
    com_register_class(CLSID_QvProject, [](REFIID riid, void** out) {
        IqvProject* p = qv_new_project();
        HRESULT hr = p->QueryInterface(riid, out);
        p->Release();
        return hr;
    });
    com_register_class(CLSID_QvKNV, [](REFIID riid, void** out) { return create_node_service(qv_local_node(), riid, out); });
    com_set_remote_factory([](std::u16string_view host, REFCLSID clsid, REFIID riid, void** out) -> HRESULT {
        std::string folder;
        {
            auto& s = settings();
            std::lock_guard<std::mutex> g(s.lock);
            std::string h = wide_to_narrow(host);
            for (auto& e : s.hosts)
                if (ascii_equal_nocase(e.first, h)) folder = e.second;
        }
        if (folder.empty()) return HR_RPC_SERVER_UNAVAILABLE;
        if (!(clsid == CLSID_QvKNV)) return REGDB_E_CLASSNOTREG;
        return create_node_service(folder, riid, out);
    });
}
