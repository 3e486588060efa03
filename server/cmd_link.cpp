// The command-channel trigger: links to the controlling nodes, and the
// command-link thread's passes that read their channels, mark the tasks whose
// trigger value shows and reset those channels.
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "core/ascii.h"
#include "core/charset.h"
#include "monitor/api/qv_interfaces.h"
#include "runtime/knv_data_source.h"
#include "runtime/knv_project_map.h"
#include "server/cmd_link.h"
#include "server/log.h"
#include "server/task_manager.h"

namespace {

// A connected link is polled every second, an unconnected one every 20 seconds.
constexpr std::uint32_t k_connected_interval = 1;
// The interval is chosen by whether the link holds a service, so a dropped connection moves its
// link to the slower rate.
constexpr std::uint32_t k_unconnected_interval = 20;

}  // namespace

// In the integer case only the first two bytes count, low byte first: 0x34, 0x12 reads as 0x1234.
// The value is never negative, so a negative trigger cannot match. In the float case 2.9 matches
// trigger 2, and -2.9 matches -2.
bool cmd_value_matches(const std::uint8_t raw[4], std::int32_t channel_type, std::int32_t trigger) {
    if (channel_type & 1) {
        std::uint16_t v = static_cast<std::uint16_t>(raw[0] | (raw[1] << 8));
        return v == trigger;
    }
    float f;
    std::memcpy(&f, raw, sizeof f);
    // Truncation toward zero is defined only for finite values that fit; any
    // other value matches no trigger.
    double t = std::trunc(static_cast<double>(f));
    // The range is tested on the double, before the cast. An infinity or NaN passes through trunc
    // unchanged and is turned away here.
    if (!std::isfinite(t) || t < -2147483648.0 || t > 2147483647.0) return false;
    return static_cast<std::int32_t>(t) == trigger;
}

// ---- qvdoc_cmd_link ----

qvdoc_cmd_link::~qvdoc_cmd_link() { release_interface(); }

// The member is cleared before Release, so the link never points at an interface it has given up.
// Calling this without a connection does nothing.
void qvdoc_cmd_link::release_interface() {
    IqvKNV* old = service;
    service = nullptr;
    if (old) old->Release();
}

// The project is read only until the host is known; a failed load leaves host_known false, so the
// next try reads it again. An empty host_name stands for this computer and selects the local
// server.
bool qvdoc_cmd_link::connect() {
    if (!host_known) {
        knv_project_map map;
        if (!map.load(project_path.c_str())) return false;
        knv_host_info info;
        if (!map.host_info(node_id, &info)) return false;
        host_name = is_local_host(info.host.c_str()) ? std::u16string() : narrow_to_wide(info.host);
        host_known = true;
    }
    release_interface();
    knv_com_ptr<IqvKNV> created;
    if (!host_name.empty()) {
        std::u16string name = host_name;
        COSERVERINFO server{0, name.c_str(), nullptr, 0};
        created.create_remote(CLSID_QvKNV, &server, CLSCTX_REMOTE_SERVER, nullptr);
    } else {
        created.create_instance(CLSID_QvKNV, CLSCTX_LOCAL_SERVER, nullptr);
    }
    if (!created) return false;
    // state starts at 0, so a GetState that fails without filling it counts as a service that is
    // not ready, and the connection is refused.
    WORD state = 0;
    created->GetState(&state);
    if (state == 0) return false;
    // created releases its own reference on leaving this function, so the link takes one for
    // itself.
    service = created.get();
    service->AddRef();
    return true;
}

// ---- the engine's side ----

void qvdoc_task_manager::attach_cmd_link(const std::string& project, std::int32_t node_id,
                                         rc_ptr<qvdoc_cmd_link>& link) {
    // Search and insertion share one hold of the lock, so two tasks naming the same project and
    // node end up with the same link. Project paths compare without regard to ASCII case.
    CriticalSectionLock guard(lock_);
    for (const auto& existing : cmd_links_) {
        if (existing->node_id == node_id && ascii_equal_nocase(existing->project_path, project)) {
            link = existing;
            return;
        }
    }
    rc_ptr<qvdoc_cmd_link> fresh = rc_make<qvdoc_cmd_link>(project, node_id);
    cmd_links_.push_back(fresh);
    link = std::move(fresh);
}

// Picks the due links under the lock and polls them outside it, so that slow calls to a node do
// not hold up other users of the task list. The references in due keep each link alive meanwhile.
void qvdoc_task_manager::poll_cmd_links() {
    std::uint32_t t = now();
    std::vector<rc_ptr<qvdoc_cmd_link>> due;
    {
        CriticalSectionLock guard(lock_);
        // A count of 1 means that only this list still holds the link, so no task uses it any
        // more.
        std::erase_if(cmd_links_, [](const rc_ptr<qvdoc_cmd_link>& l) { return l->ref_count() == 1; });
        for (const auto& link : cmd_links_) {
            std::uint32_t interval = link->service ? k_connected_interval : k_unconnected_interval;
            if (t - link->last_poll >= interval) due.push_back(link);
        }
    }
    for (const auto& link : due) {
        poll_cmd_link(link.get());
        // The clock is read again, so the interval runs from the end of the poll, however long the
        // poll took.
        link->last_poll = now();
    }
}

// One pass in three steps: gather the channels under the lock, read them without it, then take it
// again to mark tasks. The resets follow after the lock is released.
void qvdoc_task_manager::poll_cmd_link(qvdoc_cmd_link* link) {
    if (!link) return;
    if (!link->service) {
        if (!link->connect()) {
            if (!link->notice_given) {
                log_message(IDS_LOG_CMD_CONNECT_FAILED);
                // Later failed tries of this link stay silent. A failed read below sets the same
                // flag, having logged the message itself.
                link->notice_given = true;
            }
            return;
        }
        log_message(IDS_LOG_CMD_CONNECTED);
    }

    std::vector<knv_value_request> requests;
    // Each (channel, attribute) of the batch by its index, so that a batch of
    // many channels is made in time linear in its tasks.
    std::unordered_map<std::uint32_t, std::size_t> index_of;
    std::uint8_t status = 0;
    {
        CriticalSectionLock guard(lock_);
        requests.reserve(tasks_.size());
        for (const auto& task : tasks_) {
            // Cleared for every task, including those of other links, so that no index from an
            // earlier batch survives into this one.
            task->BatchIndex = -1;
            if (task->CmdLink.get() != link || task->Cmd.Value == 0) continue;
            std::uint16_t channel = static_cast<std::uint16_t>(task->Cmd.ChannelID);
            std::uint8_t attribute = static_cast<std::uint8_t>(task->Cmd.AttrID);
            // The key puts the attribute in the low 8 bits: channel 5, attribute 2 gives 5 * 256 +
            // 2 = 1282. Tasks watching the same pair share one request, even with different
            // trigger values.
            auto [at, fresh] = index_of.try_emplace((std::uint32_t{channel} << 8) | attribute, requests.size());
            const std::size_t i = at->second;
            if (fresh) {
                knv_value_request r{};
                r.channel = channel;
                r.attribute = attribute;
                r.node = static_cast<std::uint8_t>(task->Cmd.NodeID);
                r.caller = 0;
                r.status = &status;
                requests.push_back(r);
            }
            task->BatchIndex = static_cast<std::int32_t>(i);
        }
    }
    if (requests.empty()) {
        // Nobody watches this node now: let the connection go until a task needs it.
        link->release_interface();
        return;
    }

    DWORD seconds = 0;
    WORD milliseconds = 0;
    HRESULT hr = link->service->ReadCurrent(static_cast<int>(requests.size()), requests.data(), &seconds, &milliseconds);
    if (FAILED(hr)) {
        link->release_interface();
        log_message(IDS_LOG_CMD_CONNECT_FAILED);
        link->notice_given = true;
        return;
    }
    // From here on caller no longer serves the read: it marks the channels to be reset.
    for (auto& r : requests) r.caller = 0;

    {
        CriticalSectionLock guard(lock_);
        // The lock was free during the read, so tasks may have come, gone or changed. Link, index,
        // node and trigger are therefore checked again before a value is used.
        for (const auto& task : tasks_) {
            std::int32_t index = task->BatchIndex;
            task->BatchIndex = -1;
            if (task->CmdLink.get() != link || index < 0 || static_cast<std::size_t>(index) >= requests.size() ||
                task->Cmd.NodeID != link->node_id || task->Cmd.Value == 0)
                continue;
            knv_value_request& r = requests[static_cast<std::size_t>(index)];
            if (!cmd_value_matches(r.value, task->Cmd.ChannelType, task->Cmd.Value)) continue;
            if (!(task->Flags & TF_PAUSED)) task->State |= TS_RUN;
            r.caller = 1;  // a paused task's channel is reset too
        }
    }
    // Each matched channel is set to 0 once, however many tasks it triggered, and only after those
    // tasks were marked.
    for (const auto& r : requests)
        if (r.caller) link->service->WriteValue(0, r.channel, r.attribute, 0);
}
