// The servers of one node, as the node service and the registration make them.
#pragma once

#include <memory>
#include <string>

#include "monitor/api/qv_interfaces.h"
#include "monitor/api/qv_servers.h"
#include "monitor/api/qv_settings.h"
#include "platform/com/com.h"

class qv_node_data;

inline constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = hresult_of(0x80080005u);

// The archive server of the node, with one reference for the caller.
IUnknown* qv_new_archive(std::shared_ptr<qv_node_data> node);
// The event log server of the node, with one reference for the caller.
IqvEventLog* qv_new_event_log(std::shared_ptr<qv_node_data> node);
// The node service over the data folder; CO_E_SERVER_EXEC_FAILURE when it cannot be opened.
HRESULT qv_create_node_service(const std::string& folder, REFIID riid, void** out);
