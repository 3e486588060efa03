/*
 * Attaches to a node's event log through COM interfaces and turns the runtime's callbacks into a
 * blocking read. Attaching connects the manager, opens the log and registers this object as the
 * sink; detaching undoes these in reverse. A read publishes the caller's buffer under the lock,
 * requests records and waits on an event, which OnRecords or OnStatus signals once the result is
 * stored. The id of the last copied record carries the position from one read to the next.
 */
#include "runtime/knv_alarm_log.h"

#include <cstring>


namespace {
std::atomic<DWORD> g_wait_limit{knv_default_event_wait_limit_ms};
// A status of our own for deliveries that cannot be right.
constexpr int bad_delivery_status = -1;
}  // namespace

DWORD knv_event_wait_limit_ms() { return g_wait_limit.load(); }
void knv_set_event_wait_limit_ms(DWORD ms) { g_wait_limit.store(ms); }

knv_runtime_alarm_log::knv_runtime_alarm_log() : event_(CreateEvent(nullptr, 1, 0, nullptr)) {}

knv_runtime_alarm_log* knv_runtime_alarm_log::create() {
    auto* r = new (std::nothrow) knv_runtime_alarm_log;
    // A constructor cannot report that CreateEvent failed, so the check is made here and callers
    // get either a usable object or null.
    if (r && !r->event_) {
        delete r;
        return nullptr;
    }
    return r;
}

knv_runtime_alarm_log::~knv_runtime_alarm_log() {
    detach();
    if (event_) CloseHandle(event_);
}

HRESULT knv_runtime_alarm_log::QueryInterface(REFIID riid, void** out) {
    if (!out) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IqvEventClient) {
        *out = static_cast<IqvEventClient*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG knv_runtime_alarm_log::AddRef() { return static_cast<ULONG>(sink_count_.fetch_add(1) + 1); }
// Reaching zero deletes nothing, because the count only tracks the sink's users.
ULONG knv_runtime_alarm_log::Release() { return static_cast<ULONG>(sink_count_.fetch_sub(1) - 1); }

// Each pointer is cleared once released, so a partly attached object and a repeated call are both
// handled.
void knv_runtime_alarm_log::release_all(bool undo) {
    if (point_) {
        if (undo) point_->Unadvise(cookie_);
        point_->Release();
        point_ = nullptr;
        cookie_ = 0;
    }
    if (log_) {
        if (undo) log_->Open(0);
        log_->Release();
        log_ = nullptr;
    }
    if (manager_) {
        if (undo) manager_->Disconnect();
        manager_->Release();
        manager_ = nullptr;
    }
}

void knv_runtime_alarm_log::detach() {
    release_all(true);
    last_id_ = 0;
}

bool knv_runtime_alarm_log::attach(IUnknown* node_service) {
    detach();
    if (!node_service) return false;
    node_service->QueryInterface(IID_IqvEventManager, reinterpret_cast<void**>(&manager_));
    if (!manager_) return false;

    GUID client{};
    if (manager_->Connect(&client) != 0) {
        manager_->Release();
        manager_ = nullptr;
        return false;
    }
    // From here on a failure undoes what succeeded: the connection is closed
    // again, and so is the log once it was opened.
    IUnknown* unk = nullptr;
    manager_->GetEventLog(&unk);
    if (unk) {
        unk->QueryInterface(IID_IqvEventLog, reinterpret_cast<void**>(&log_));
        unk->Release();
    }
    if (!log_) {
        release_all(true);
        return false;
    }
    if (log_->Open(1) != 0) {
        // Dropped before release_all, which would otherwise call Open(0) on a log that never
        // opened.
        log_->Release();
        log_ = nullptr;
        release_all(true);
        return false;
    }
    IConnectionPointContainer* container = nullptr;
    log_->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
    if (container) {
        container->FindConnectionPoint(IID_IqvEventClient, &point_);
        container->Release();
    }
    if (!point_ || FAILED(point_->Advise(static_cast<IqvEventClient*>(this), &cookie_))) {
        // Without a successful Advise there is no cookie to hand to Unadvise, so the point is
        // cleared before release_all sees it.
        if (point_) point_->Release();
        point_ = nullptr;
        cookie_ = 0;
        release_all(true);
        return false;
    }
    restart();
    return true;
}

HRESULT knv_runtime_alarm_log::set_filter(int a, int enabled, const knv_event_filter* filter) {
    if (!log_) return E_POINTER;
    log_->ClearFilter();
    if (enabled < 1) return S_OK;
    return log_->SetFilter(a, enabled, filter);
}

HRESULT knv_runtime_alarm_log::seek(int position) {
    if (!log_) return E_POINTER;
    // -1 tells read to keep the position chosen here, and OnRecords to drop no record as a repeat.
    last_id_ = -1;
    if (position == 0) return log_->SeekFirst();
    if (position == -1) return log_->SeekLast();
    return log_->SeekBookmark(static_cast<DWORD>(position));
}

HRESULT knv_runtime_alarm_log::seek_position(int position, int a) {
    if (!log_) return E_POINTER;
    last_id_ = -1;
    return log_->SeekPosition(position, a);
}

HRESULT knv_runtime_alarm_log::seek_time(FILETIME time) {
    if (!log_) return E_POINTER;
    last_id_ = -1;
    return log_->SeekTime(time);
}

int knv_runtime_alarm_log::read(int max, knv_event_record* buffer) {
    {
        // Set up before the request, since the answer may arrive while RequestRecords is still
        // running; the reset discards a signal left by an earlier delivery.
        CriticalSectionLock g(lock_);
        buffer_ = buffer;
        capacity_ = (max > 0 && buffer) ? max : 0;
        count_ = 0;
        status_ = 0;
        ResetEvent(event_);
    }
    auto give_up = [this] {
        CriticalSectionLock g(lock_);
        // With no capacity, a late OnRecords copies nothing into the caller's buffer.
        capacity_ = 0;
        buffer_ = nullptr;
        return -1;
    };
    if (!log_ || max < 0 || (max > 0 && !buffer)) return give_up();

    if (last_id_ == 0)
        log_->SeekFirst();
    else if (last_id_ != -1)
        log_->SeekBookmark(static_cast<DWORD>(last_id_));

    if (FAILED(log_->RequestRecords(max))) return give_up();

    // The lock is not held here, so a callback on another thread can take it and signal the event.
    DWORD r = wait_pumping_messages(event_, 1000, knv_event_wait_limit_ms());
    if (r != WAIT_OBJECT_0) {
        give_up();
        // A runtime that did not answer in time may still answer later, into
        // a read that did not ask: stop listening to it.
        detach();
        return -1;
    }
    CriticalSectionLock g(lock_);
    capacity_ = 0;
    buffer_ = nullptr;
    return status_ != 0 ? -1 : count_;
}

HRESULT knv_runtime_alarm_log::OnStatus(int status) {
    CriticalSectionLock g(lock_);
    status_ = status;
    SetEvent(event_);
    return S_OK;
}

HRESULT knv_runtime_alarm_log::OnRecords(int, const knv_event_record* records, int count, int) {
    CriticalSectionLock g(lock_);
    if (count < 0 || count > knv_event_delivery_limit || (count > 0 && !records)) {
        status_ = bad_delivery_status;
        SetEvent(event_);
        return S_OK;
    }
    status_ = 0;
    // With last id 7 and capacity 3, a delivery of 7, 8, 9, 10, 11 skips 7, copies 8 to 10 and
    // leaves 11; the next read seeks to bookmark 10.
    for (int i = 0; i < count && count_ < capacity_; ++i) {
        const knv_event_record& r = records[i];
        std::int32_t id = static_cast<std::int32_t>(r.id);
        if (last_id_ != -1 && id == last_id_) continue;
        std::memcpy(&buffer_[count_], &r, sizeof r);
        ++count_;
        last_id_ = id;
    }
    SetEvent(event_);
    return S_OK;
}
