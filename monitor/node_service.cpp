// The node service (IqvKNV with the channel browser and the event manager):
// current values of the node, its channels, and the archive and event log it hands out.
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/charset.h"
#include "monitor/faults.h"
#include "monitor/node_data.h"
#include "monitor/servers.h"
#include "monitor/text.h"

namespace {

// Copies at most 19 UTF-16 units of the name, so a 25-unit name loses its last 6. The field is
// zeroed first, so whatever follows a shorter name is zero and ends the string.
void fill_server_name(knv_server_info* info, const std::string& name) {
    std::u16string w = narrow_to_wide(name);
    std::memset(info->name, 0, sizeof info->name);
    std::memcpy(info->name, w.data(), std::min<std::size_t>(w.size(), 19) * sizeof(char16_t));
}

// One object answers for all three interfaces, so a client moves between them with QueryInterface
// and they share the same node data. Apart from connected_ it keeps no state of its own: values,
// channels and error texts are asked of node_ on each call.
class qv_node_service final : public com_object<IqvKNV, IqvChBrowser, IqvEventManager> {
public:
    explicit qv_node_service(std::shared_ptr<qv_node_data> node) : node_(std::move(node)) {}

    // IqvKNV
    HRESULT Reserved3() override { return E_NOTIMPL; }
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    HRESULT Reserved6() override { return E_NOTIMPL; }
    // Goes through the requests in order and carries on after a failure: an entry that cannot be
    // read gets status 1, if it has a status pointer, and turns the result into S_FALSE. S_FALSE
    // passes SUCCEEDED, so a caller has to look at the statuses. Status is not written for entries
    // that succeed, so the caller must clear it beforehand. With count 0, requests may be null and
    // just the time is returned.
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
    // A null *out has two meanings: S_FALSE when the node has no archive and no error is recorded,
    // E_FAIL with an error text when there is one. As S_FALSE counts as success, callers must test
    // the pointer and not only the result.
    HRESULT GetArchive(IUnknown** out) override {
        QV_ENTER("IqvKNV::GetArchive", node_->name());
        if (!out) return E_POINTER;
        *out = nullptr;
        if (!node_->has_archive()) {
            // The node runs on without its archive; the caller learns why.
            if (!node_->archive_error().empty()) {
                com_set_error_text(node_->archive_error());
                return E_FAIL;
            }
            return S_FALSE;
        }
        *out = qv_new_archive(node_);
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
        // The single server has index 1 here but id 0, and the channel methods expect the id.
        if (index != 1) return E_INVALIDARG;
        // GetServerName rejects a nonzero id, so the id has to be set before the call.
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
    // Fills the first count entries, so count may be smaller than the number of channels but not
    // larger; asking for 5 of 3 channels gives E_INVALIDARG and writes nothing. Fields other than
    // the channel number are zero.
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
    // The array comes from CoTaskMemAlloc and passes to the caller, who frees it with
    // CoTaskMemFree.
    HRESULT GetServerInfos(int* count, knv_server_info** infos) override {
        QV_ENTER("IqvChBrowser::GetServerInfos", node_->name());
        if (!count || !infos) return E_POINTER;
        *count = 1;
        *infos = static_cast<knv_server_info*>(CoTaskMemAlloc(sizeof(knv_server_info)));
        if (!*infos) return E_OUTOFMEMORY;
        std::memset(*infos, 0, sizeof(knv_server_info));
        return GetServerInfo(1, *infos);
    }
    // Only the id of the given server is looked at, not its name. The array is allocated here and
    // freed by the caller with CoTaskMemFree; the count stays 0 until the allocation has
    // succeeded.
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
    // The unimplemented methods that have an output still zero it when it is given, so a caller
    // that ignores E_NOTIMPL does not read an uninitialised value.
    HRESULT Reserved9(int, knv_channel_info*, std::int32_t* out, int) override {
        if (out) *out = 0;
        return E_NOTIMPL;
    }
    HRESULT Reserved10(int, int, std::int32_t* out, int) override {
        if (out) *out = 0;
        return E_NOTIMPL;
    }
    // The caller sets info->id before the call. The name is emptied before the id is checked, so a
    // rejected id leaves an empty name and not an old one.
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
        // The binary search relies on channels() being in ascending order. The method only
        // confirms that the channel exists; it leaves the caller's structure as it was.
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
        // The client GUID is checked for null but not kept. This is a flag and not a count: after
        // two Connect calls, one Disconnect closes access to the event log.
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
        // Connect must come first. This test precedes the one for an event log error, so an
        // unconnected caller gets E_UNEXPECTED whatever the state of the log.
        if (!connected_) return E_UNEXPECTED;
        // The node runs on without its event log; the caller learns why.
        if (!node_->events_error().empty()) {
            com_set_error_text(node_->events_error());
            return E_FAIL;
        }
        *out = qv_new_event_log(node_);
        return S_OK;
    }

private:
    // Shared, because the archive and event log factories are handed the same node data.
    std::shared_ptr<qv_node_data> node_;
    bool connected_ = false;
};

}  // namespace

// Opens the node data in the folder and returns the requested interface of a new service. An open
// that fails gives CO_E_SERVER_EXEC_FAILURE with the reason as error text; an empty folder name
// gives the same code without a text.
HRESULT qv_create_node_service(const std::string& folder, REFIID riid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (folder.empty()) return CO_E_SERVER_EXEC_FAILURE;
    std::string error;
    auto node = qv_node_data::open(folder, error);
    if (!node) {
        com_set_error_text(error);
        return CO_E_SERVER_EXEC_FAILURE;
    }
    auto* s = new qv_node_service(std::move(node));
    HRESULT hr = s->QueryInterface(riid, out);
    // Drops the reference held since creation. After a successful QueryInterface the caller's
    // reference keeps the service alive; after a failed one, this call destroys it and *out stays
    // null.
    s->Release();
    return hr;
}
