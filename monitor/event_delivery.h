// How an event log's answer reaches its clients, for the stand-in's log and
// the node daemon's proxy alike: as the runtime's callbacks do, through the
// caller's message queue, so the caller must pump its messages to receive it.
#pragma once

#include <utility>
#include <vector>

#include "monitor/api/qv_interfaces.h"
#include "platform/com/kernel.h"

// Delivers the records (or, when status is not 0, the status) to every sink
// advised on point; log keeps the event log alive until the delivery ran.
inline void qv_post_event_answer(com_ptr<IqvEventLog> log, com_connection_point& point,
                                 std::vector<knv_event_record> records, int status) {
    auto deliver = [log = std::move(log), &point, records = std::move(records), status]() {
        for (IUnknown* s : point.sinks()) {
            auto* sink = static_cast<IqvEventClient*>(s);
            if (status)
                sink->OnStatus(status);
            else
                sink->OnRecords(0, records.data(), static_cast<int>(records.size()), 0);
            s->Release();
        }
    };
    EnsureMessageQueue();
    if (!com_post_to_apartment(GetCurrentThreadId(), deliver)) deliver();
}
