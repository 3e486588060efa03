// Interfaces of the runtime monitor's servers, in slot order. Product code
// reaches the servers only through these and the class registry.
#pragma once

#include "monitor/api/qv_records.h"
#include "monitor/api/qv_settings.h"
#include "platform/com/com.h"

// The project reader, in-process.
struct IqvProject : IUnknown {
    static constexpr const IID& iid = IID_IqvProject;
    virtual HRESULT Load(BSTR path) = 0;
    virtual HRESULT GetNodeCount(int* count) = 0;
    virtual HRESULT FindNode(BSTR name, int* node) = 0;
    virtual HRESULT GetNode(int node, IUnknown** out) = 0;            // IqvProjectNode
    virtual HRESULT GetDirectory(int kind, IUnknown** out) = 0;       // kind 7: IqvAttrDirectory
    virtual HRESULT GetNodeHost(int node, BSTR* host) = 0;            // empty = this computer
    // Lets the user choose a project file, starting from `current`; S_OK with
    // the chosen path, S_FALSE when the choice was cancelled.
    virtual HRESULT BrowseProject(BSTR current, BSTR* chosen) = 0;
    virtual HRESULT GetNodeName(int node, BSTR* name) = 0;            // the node's display name

protected:
    ~IqvProject() = default;
};

struct IqvProjectNode : IUnknown {
    static constexpr const IID& iid = IID_IqvProjectNode;
    virtual HRESULT GetName(BSTR* name) = 0;
    virtual HRESULT GetObjectName(WORD object, BSTR* name) = 0;
    virtual HRESULT GetChannelCount(WORD object, int* count) = 0;
    virtual HRESULT GetChannel(WORD object, int index, int* channel) = 0;
    virtual HRESULT GetChannelName(WORD object, WORD channel, BSTR* name) = 0;
    virtual HRESULT GetChannelType(WORD object, WORD channel, BYTE* type) = 0;  // bit 0 = integer
    virtual HRESULT GetChannelObject(WORD object, WORD channel, int kind, IUnknown** out) = 0;  // IqvAttrDirectory
    virtual HRESULT FindObject(BSTR name, int* object) = 0;
    virtual HRESULT FindChannel(BSTR name, WORD object, int* channel) = 0;
    virtual HRESULT GetChannelCode(WORD object, WORD channel, BYTE attribute, BSTR* code) = 0;
    virtual HRESULT GetChannelUnit(WORD object, WORD channel, BSTR* unit) = 0;

protected:
    ~IqvProjectNode() = default;
};

struct IqvAttrDirectory : IUnknown {
    static constexpr const IID& iid = IID_IqvAttrDirectory;
    virtual HRESULT GetAttrName(BYTE attribute, BSTR* name) = 0;
    virtual HRESULT FindAttr(BSTR name, int* attribute) = 0;

protected:
    ~IqvAttrDirectory() = default;
};

// The node service, one per runtime node. Slots this system does not use keep
// their places and answer E_NOTIMPL.
struct IqvKNV : IUnknown {
    static constexpr const IID& iid = IID_IqvKNV;
    virtual HRESULT Reserved3() = 0;
    virtual HRESULT Reserved4() = 0;
    virtual HRESULT Reserved5() = 0;
    virtual HRESULT Reserved6() = 0;
    // Fills the value of every request and the time of the values; 0 = all read.
    virtual HRESULT ReadCurrent(int count, knv_value_request* requests, DWORD* seconds, WORD* milliseconds) = 0;
    virtual HRESULT Reserved8() = 0;
    virtual HRESULT Reserved9() = 0;
    virtual HRESULT WriteValue(int a, WORD channel, BYTE attribute, int value) = 0;
    virtual HRESULT Reserved11(WORD channel, int a, int b) = 0;
    virtual HRESULT Reserved12(WORD channel, int a, int b) = 0;
    virtual HRESULT Reserved13() = 0;
    virtual HRESULT Reserved14() = 0;
    virtual HRESULT GetArchive(IUnknown** out) = 0;                    // IBwRegArchive, or nothing
    virtual HRESULT Reserved16(int channel, int a) = 0;
    virtual HRESULT GetState(WORD* state) = 0;                         // non-zero = usable

protected:
    ~IqvKNV() = default;
};

struct IqvChBrowser : IUnknown {
    static constexpr const IID& iid = IID_IqvChBrowser;
    virtual HRESULT GetServerCount(int* count) = 0;
    virtual HRESULT GetServerInfo(int index, knv_server_info* info) = 0;
    virtual HRESULT GetChannelCount(WORD server, int* count) = 0;
    virtual HRESULT GetChannelInfos(WORD server, int count, knv_channel_info* infos) = 0;
    virtual HRESULT GetServerInfos(int* count, knv_server_info** infos) = 0;      // CoTaskMemAlloc'd
    virtual HRESULT GetAllChannelInfos(knv_server_info* server, int* count, knv_channel_info** infos) = 0;  // CoTaskMemAlloc'd
    virtual HRESULT Reserved9(int a, knv_channel_info* info, std::int32_t* out, int b) = 0;
    virtual HRESULT Reserved10(int a, int b, std::int32_t* out, int c) = 0;
    virtual HRESULT GetServerName(knv_server_info* info) = 0;
    virtual HRESULT GetChannelInfo(knv_channel_info* info) = 0;
    virtual HRESULT Reserved13(WORD* out) = 0;
    virtual HRESULT Reserved14(WORD channel, int a, WORD* out) = 0;
    virtual HRESULT Reserved15(WORD channel, WORD* out) = 0;

protected:
    ~IqvChBrowser() = default;
};

// A node's archive. Status 0 = fine.
struct IBwRegArchive : IUnknown {
    static constexpr const IID& iid = IID_IBwRegArchive;
    virtual HRESULT GetTimeRange(knv_time* first, knv_time* last, int* status) = 0;
    virtual HRESULT GetChannelList(WORD start, int max, int* count, WORD* channels, int* status) = 0;
    // At most max records from the start key up to the end key, in key order.
    virtual HRESULT ReadRecords(knv_arc_key* start, knv_arc_key* end, std::int32_t a, knv_arc_channel_list* channels,
                                knv_arc_attr_list* attributes, int max, int* count, knv_arc_record* records, int* status) = 0;
    // Record i: the value of channel i at time t (seconds 0 when it has none).
    virtual HRESULT ReadValuesAt(knv_time t, knv_time x, int count, WORD* channels, std::int32_t a,
                                 knv_arc_attr_list* attributes, knv_arc_record* records, int* status) = 0;
    virtual HRESULT Reserved7(int a, std::int32_t* out1, int b, std::int32_t* out2) = 0;
    virtual HRESULT Reserved8(int a, int b, int c, int* status) = 0;

protected:
    ~IBwRegArchive() = default;
};

struct IqvEventManager : IUnknown {
    static constexpr const IID& iid = IID_IqvEventManager;
    virtual HRESULT Connect(const GUID* client) = 0;   // 0 = connected
    virtual HRESULT Disconnect() = 0;
    virtual HRESULT GetEventLog(IUnknown** out) = 0;   // IqvEventLog

protected:
    ~IqvEventManager() = default;
};

// A node's event log; its records go to the IqvEventClient sinks advised on
// its connection point (IConnectionPointContainer).
struct IqvEventLog : IUnknown {
    static constexpr const IID& iid = IID_IqvEventLog;
    virtual HRESULT Open(int open) = 0;   // 1 open, 0 close; 0 = done
    virtual HRESULT SetFilter(int a, int enabled, const knv_event_filter* filter) = 0;
    virtual HRESULT ClearFilter() = 0;
    virtual HRESULT SeekBookmark(DWORD id) = 0;      // the next delivery starts with that record
    virtual HRESULT SeekFirst() = 0;
    virtual HRESULT SeekLast() = 0;
    virtual HRESULT SeekPosition(int position, int a) = 0;
    virtual HRESULT SeekTime(FILETIME time) = 0;
    // Asks for up to max records from the position; they arrive by OnRecords
    // (none left: an empty delivery), a failure by OnStatus.
    virtual HRESULT RequestRecords(int max) = 0;

protected:
    ~IqvEventLog() = default;
};

// The event sink that clients implement.
struct IqvEventClient : IUnknown {
    static constexpr const IID& iid = IID_IqvEventClient;
    virtual HRESULT Notify1() = 0;
    virtual HRESULT Notify2(int a) = 0;
    virtual HRESULT Notify3(int a) = 0;
    virtual HRESULT OnStatus(int status) = 0;
    virtual HRESULT OnRecords(int a, const knv_event_record* records, int count, int b) = 0;

protected:
    ~IqvEventClient() = default;
};

// The runtime's dialog in which the user picks one channel of a loaded project.
struct IChannelSelectDialog : IUnknown {
    static constexpr const IID& iid = IID_IChannelSelectDialog;
    virtual HRESULT SetProject(IUnknown* project) = 0;                 // an IqvProject with a loaded project
    virtual HRESULT SetNodeID(int node) = 0;
    virtual HRESULT SetObjectID(int object) = 0;
    virtual HRESULT SetChannelID(int channel) = 0;
    virtual HRESULT SetAttrID(int attribute) = 0;
    // Shows the dialog modally; VARIANT_TRUE when the user accepted a channel.
    virtual HRESULT Show(VARIANT_BOOL* accepted) = 0;
    virtual HRESULT GetNodeID(int* node) = 0;
    virtual HRESULT GetObjectID(int* object) = 0;
    virtual HRESULT GetChannelID(int* channel) = 0;
    virtual HRESULT GetAttrID(int* attribute) = 0;

protected:
    ~IChannelSelectDialog() = default;
};
