// Reading a node's event log: the runtime delivers records asynchronously to
// a sink; the reader asks and then waits, dispatching the thread's messages,
// until the records or a status have come.
#pragma once

#include <atomic>
#include <string>

#include "core/critical_section.h"
#include "monitor/api/qv_interfaces.h"
#include "platform/com/kernel.h"
#include "runtime/knv_values.h"

class knv_alarm_log {
public:
    virtual ~knv_alarm_log() = default;
    virtual bool attach(IUnknown* node_service) = 0;
    virtual void detach() = 0;
    virtual bool is_attached() = 0;
    virtual HRESULT set_filter(int a, int enabled, const knv_event_filter* filter) = 0;
    // 0: the first record, -1: the end of the log, any other value: a bookmark.
    virtual HRESULT seek(int position) = 0;
    virtual HRESULT seek_position(int position, int a) = 0;
    virtual HRESULT seek_time(FILETIME time) = 0;
    virtual void restart() = 0;
    // Records copied (0 = no more), or -1.
    virtual int read(int max, knv_event_record* buffer) = 0;
};

// How long a read waits for the runtime's answer before it fails.
DWORD knv_event_wait_limit_ms();
void knv_set_event_wait_limit_ms(DWORD ms);
constexpr DWORD knv_default_event_wait_limit_ms = 30000;

// A delivery can never hold more records than this; a larger count is a fault.
constexpr int knv_event_delivery_limit = 65536;

class knv_runtime_alarm_log final : public knv_alarm_log, public IqvEventClient {
public:
    static knv_runtime_alarm_log* create();
    ~knv_runtime_alarm_log() override;
    knv_runtime_alarm_log(const knv_runtime_alarm_log&) = delete;
    knv_runtime_alarm_log& operator=(const knv_runtime_alarm_log&) = delete;

    bool attach(IUnknown* node_service) override;
    void detach() override;
    bool is_attached() override { return log_ != nullptr; }
    HRESULT set_filter(int a, int enabled, const knv_event_filter* filter) override;
    HRESULT seek(int position) override;
    HRESULT seek_position(int position, int a) override;
    HRESULT seek_time(FILETIME time) override;
    void restart() override { last_id_ = 0; }
    int read(int max, knv_event_record* buffer) override;

    // The sink. Its count never destroys the reader: the data node owns it.
    HRESULT QueryInterface(REFIID riid, void** out) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT Notify1() override { return S_OK; }
    HRESULT Notify2(int) override { return S_OK; }
    HRESULT Notify3(int) override { return S_OK; }
    HRESULT OnStatus(int status) override;
    HRESULT OnRecords(int a, const knv_event_record* records, int count, int b) override;

    std::int32_t sink_count() const { return sink_count_.load(); }
    std::int32_t last_id() const { return last_id_; }

private:
    knv_runtime_alarm_log();
    void release_all(bool undo);

    std::atomic<std::int32_t> sink_count_{0};
    HANDLE event_ = nullptr;
    // The callbacks may come on another thread when the runtime is remote.
    critical_section lock_;
    knv_event_record* buffer_ = nullptr;
    int capacity_ = 0;
    int count_ = 0;
    std::int32_t last_id_ = 0;
    int status_ = 0;
    IqvEventManager* manager_ = nullptr;
    IqvEventLog* log_ = nullptr;
    IConnectionPoint* point_ = nullptr;
    DWORD cookie_ = 0;
};
