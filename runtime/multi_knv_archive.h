// The archives of several runtime nodes as one: a virtual server "VIRTUAL"
// whose channels 0, 1, 2, ... each stand for one (node, channel) pair. The
// trend control reads it through the runtime's own interfaces; archive reads
// are merged into one stream in the runtime's key order.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "core/rc.h"
#include "monitor/api/qv_interfaces.h"
#include "runtime/archive_merge_tree.h"
#include "runtime/knv_project_map.h"

// One source node: its interfaces and the page of its archive being merged.
class multi_arc_node : public rc_object {
public:
    static constexpr int capacity = 1024;   // page size

    multi_arc_node(IBwRegArchive* archive, IqvChBrowser* browser, IqvKNV* knv);
    ~multi_arc_node();
    multi_arc_node(const multi_arc_node&) = delete;
    multi_arc_node& operator=(const multi_arc_node&) = delete;

    // Cursor at zero and the page counted as used up, so the next read refills it.
    void rewind();

    knv_com_ptr<IBwRegArchive> archive;   // never null
    knv_com_ptr<IqvChBrowser> browser;    // or null
    knv_com_ptr<IqvKNV> knv;              // or null
    knv_arc_record cursor{};              // key of the next page
    int count = capacity;                 // records of the last page
    int next = capacity;                  // next record not handed out (while the merge
                                          // hands out a page, its tree holds the place)
    // Records of the page's last time, after count, that the next page may
    // go on with: held back rather than read again, so that every read of
    // the node continues the one before (a remote node's stream goes on).
    // They are one time of one page at most, so they and a page fit.
    int held = 0;
    bool at_end = false;                  // the last page ended at the largest key there is
    bool more = true;                     // the node may have records after the page
    knv_arc_record* buffer;               // 2 * capacity records: a page and what was held back
    std::vector<std::uint16_t> merged;    // own channel -> merged number (0xFFFF: no row)
    // Whether merged numbers grow with own channel numbers, so that a page in
    // the node's order is in merged order too.
    bool in_order = true;
};

// Counted as every object of this layer is (one count for the three
// interfaces): the trend control keeps the adapter's interfaces, and reads
// the span ahead on a thread of its own, for as long as it lives. A fixed
// answer and no count would leave it an adapter that its owner has freed.
class multi_knv_archive final : public com_object<IBwRegArchive, IqvChBrowser, IqvKNV> {
public:
    // A new adapter with one reference (the caller's); null when out of memory.
    static multi_knv_archive* create();

    multi_knv_archive(const multi_knv_archive&) = delete;
    multi_knv_archive& operator=(const multi_knv_archive&) = delete;

    // The merged channel number of (node's archive, channel), adding node and
    // row when new; -1 for a null archive or when no merged number is left.
    std::int32_t add_channel(IBwRegArchive* archive, IqvChBrowser* browser, IqvKNV* knv, std::uint16_t channel);
    // Releases every node and the first browser; the next read starts afresh.
    void clear();
    // The node's own channel number and its node (no reference added); -1
    // (node untouched) when the merged number names no row.
    std::int32_t find_channel(std::int32_t merged, multi_arc_node** node);
    std::size_t row_count() const { return rows_.size(); }

    IBwRegArchive* archive_interface() { return this; }
    IqvChBrowser* browser_interface() { return this; }
    IqvKNV* knv_interface() { return this; }

    // IBwRegArchive
    HRESULT GetTimeRange(knv_time* first, knv_time* last, int* status) override;
    HRESULT GetChannelList(WORD start, int max, int* count, WORD* channels, int* status) override;
    HRESULT ReadRecords(knv_arc_key* start, knv_arc_key* end, std::int32_t a, knv_arc_channel_list* channels,
                        knv_arc_attr_list* attributes, int max, int* count, knv_arc_record* records, int* status) override;
    HRESULT ReadValuesAt(knv_time t, knv_time x, int count, WORD* channels, std::int32_t a,
                         knv_arc_attr_list* attributes, knv_arc_record* records, int* status) override;
    HRESULT Reserved7(int a, std::int32_t* out1, int b, std::int32_t* out2) override;
    HRESULT Reserved8(int a, int b, int c, int* status) override;

    // IqvChBrowser
    HRESULT GetServerCount(int* count) override;
    HRESULT GetServerInfo(int index, knv_server_info* info) override;
    HRESULT GetChannelCount(WORD server, int* count) override;
    HRESULT GetChannelInfos(WORD server, int count, knv_channel_info* infos) override;
    HRESULT GetServerInfos(int* count, knv_server_info** infos) override;
    HRESULT GetAllChannelInfos(knv_server_info* server, int* count, knv_channel_info** infos) override;
    HRESULT Reserved9(int a, knv_channel_info* info, std::int32_t* out, int b) override;
    HRESULT Reserved10(int a, int b, std::int32_t* out, int c) override;
    HRESULT GetServerName(knv_server_info* info) override;
    HRESULT GetChannelInfo(knv_channel_info* info) override;
    HRESULT Reserved13(WORD* out) override;
    HRESULT Reserved14(WORD channel, int a, WORD* out) override;
    HRESULT Reserved15(WORD channel, WORD* out) override;

    // IqvKNV
    HRESULT Reserved3() override;
    HRESULT Reserved4() override;
    HRESULT Reserved5() override;
    HRESULT Reserved6() override;
    HRESULT ReadCurrent(int count, knv_value_request* requests, DWORD* seconds, WORD* milliseconds) override;
    HRESULT Reserved8() override;
    HRESULT Reserved9() override;
    HRESULT WriteValue(int a, WORD channel, BYTE attribute, int value) override;
    HRESULT Reserved11(WORD channel, int a, int b) override;
    HRESULT Reserved12(WORD channel, int a, int b) override;
    HRESULT Reserved13() override;
    HRESULT Reserved14() override;
    HRESULT GetArchive(IUnknown** out) override;
    HRESULT Reserved16(int channel, int a) override;
    HRESULT GetState(WORD* state) override;

private:
    struct row {
        std::int32_t node;
        std::uint16_t channel;
    };

    multi_knv_archive() = default;
    ~multi_knv_archive() override;

    // The node's own channel and node of a merged number, or null.
    multi_arc_node* row_node(std::int64_t merged, std::uint16_t* own);
    // Fills node i's page from its cursor; false with the node's answer in hr.
    bool refill(std::size_t i, knv_arc_key* end, std::int32_t a, const knv_arc_channel_list* channels,
                knv_arc_attr_list* attributes, std::uint16_t* own, int* status, HRESULT* hr);

    using merge_slot = archive_merge_tree::slot;
    // What one ReadRecords asks every node for, and a failed read's answer.
    struct page_read {
        knv_arc_key* end;
        std::int32_t a;
        const knv_arc_channel_list* channels;
        knv_arc_attr_list* attributes;
        std::uint16_t* own;
        int* status;
        HRESULT failure;
    };
    // Node i's candidate for the merge, reading its next page when its page
    // is used up; false when its read failed.
    bool node_candidate(std::uint32_t i, page_read& read, merge_slot& slot);
    // Whether the read's arguments other than its start are those the pages
    // were read with; remembers them when not.
    bool same_arguments(const knv_arc_key& end, std::int32_t a, const knv_arc_channel_list* channels,
                        const knv_arc_attr_list* attributes);

    // The trend control may still read the span on a thread of its own when
    // the adapter is emptied or given channels for its next drawing.
    std::mutex read_lock_;
    std::vector<rc_ptr<multi_arc_node>> nodes_;
    std::vector<row> rows_;
    knv_arc_record last_position_{};
    // Set whenever the nodes' pages no longer continue last_position_ (new
    // adapter, cleared, a node added, a failed read, a read that restarted
    // and gave nothing): the next read restarts.
    bool restart_ = true;
    // The merge over the nodes' pages; built at the first record wanted
    // after a restart.
    archive_merge_tree tree_;
    // After a restart at the time of last_position_: keys below this one were
    // handed out before and are passed over.
    std::uint64_t skip_below_ = 0;
    // The arguments the pages were read with.
    knv_arc_key read_end_{};
    std::int32_t read_a_ = 0;
    bool read_has_channels_ = false;
    bool read_has_attributes_ = false;
    std::vector<std::uint16_t> read_channels_;
    std::vector<std::uint8_t> read_attributes_;
    std::int32_t read_attr_limit_ = 0;
    std::int32_t read_attr_reserved_ = 0;
    knv_com_ptr<IqvChBrowser> first_browser_;
};
