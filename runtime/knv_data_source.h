// The one interface through which template functions read the runtime, and
// its implementation over a loaded project with one data node per project node.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/anyval.h"
#include "core/rc.h"
#include "lang/xfn_stat.h"
#include "monitor/api/qv_interfaces.h"
#include "runtime/knv_alarm_log.h"
#include "runtime/knv_project_map.h"
#include "runtime/knv_values.h"

// 0 not tried, 1 connected, -1 failed (not tried again until reset_failed).
using knv_node_state = int;
constexpr knv_node_state knv_node_untried = 0;
constexpr knv_node_state knv_node_connected = 1;
constexpr knv_node_state knv_node_failed = -1;

// Records per archive read; the node's page buffer holds one page.
constexpr int knv_archive_page = 1024;
// A series keeps at most this many values; the rest of the period is read and dropped.
constexpr std::size_t knv_series_limit = 65536;
// Channel numbers are 16 bits, so no object can have more channels than this.
constexpr int knv_object_channel_limit = 65536;

// The event filter that EFILTER makes and the data source turns into the
// runtime's filter record. Its string value is the text mask.
class knv_filter_ref : public anyval_imp_string {
public:
    static knv_filter_ref* create() { return rc_new<knv_filter_ref>(); }
    void clear() override {
        value.clear();
        min_time = 0.0;
        max_time = -1.0;
        min_severity = 0;
        max_severity = -1;
        channel_mask.clear();
        code_mask.clear();
    }

    double min_time = 0.0;     // seconds since 1970; 0 or less: none
    double max_time = -1.0;
    std::int32_t min_severity = 0;
    std::int32_t max_severity = -1;
    std::string channel_mask;
    std::string code_mask;
    // What the masks hold counts against the run's budget, as value does.
    held_bytes_charge masks_counted;
};

// Channel and reference arguments are values as the language passes them
// (null allowed); every out value is released first.
class knv_evl_data_source {
public:
    virtual ~knv_evl_data_source() = default;
    virtual void reset_failed_nodes() = 0;
    virtual void disconnect_all() = 0;
    virtual int node_count() = 0;
    virtual knv_node_state node_state(int node) = 0;
    virtual void node_host(int node, std::string& out) = 0;
    virtual bool make_channel_ref(anyval_imp* channel, anyval_imp* attribute, anyval_imp* node, anyval_imp* object,
                                  anyval& out) = 0;
    virtual bool make_object_ref(anyval_imp* node, anyval_imp* object, anyval& out) = 0;
    virtual bool channel_name(anyval_imp* ref, anyval& out) = 0;
    virtual bool node_name(anyval_imp* ref, anyval& out) = 0;
    virtual bool object_name(anyval_imp* ref, anyval& out) = 0;
    virtual bool attr_name(anyval_imp* ref, anyval& out) = 0;
    virtual bool channel_code(anyval_imp* ref, anyval& out) = 0;
    virtual bool channel_unit(anyval_imp* ref, anyval& out) = 0;
    // x null: no second time.
    virtual bool read_value_at(anyval_imp* channels, anyval_imp* t, anyval_imp* x, anyval& out) = 0;
    virtual bool read_values_between(anyval_imp* channels, anyval_imp* t1, anyval_imp* t2, anyval& out) = 0;
    virtual bool current_value(anyval_imp* ref, anyval& out) = 0;
    // mode 0 plain, otherwise time-weighted; acc is zeroed first.
    virtual bool statistics(anyval_imp* ref, anyval_imp* t1, anyval_imp* t2, int mode, xfn_stat_accumulator* acc) = 0;
    virtual bool select_channels(anyval_imp* node, anyval_imp* object, anyval_imp* kind, anyval& out) = 0;
    virtual bool read_events(anyval_imp* node, anyval_imp* filter, anyval& out) = 0;
};

// One runtime node: its connection, archive and event log reader.
class knv_data_node : public rc_object {
public:
    virtual void init(int node, IUnknown* project_node, const knv_host_info* host) = 0;
    virtual knv_node_state state() = 0;
    virtual void reset_failed() = 0;
    virtual void host_name(std::string& out) = 0;
    // Why the last connection failed or runs without part of the node's data (the
    // runtime's own text); empty when there is nothing to say.
    virtual void message(std::string& out) { out.clear(); }
    virtual bool ensure_connected() = 0;
    virtual void disconnect() = 0;
    virtual bool read_values_at(knv_chan_ref* const* refs, int count, const knv_time* t, const knv_time* x,
                                anyval& out) = 0;
    virtual bool read_series(knv_chan_ref* const* refs, int count, const knv_time* t1, const knv_time* t2,
                             anyval& out) = 0;
    virtual bool current_value(const knv_chan_ref* ref, anyval& out) = 0;
    // Adds to the accumulator it is given.
    virtual bool statistics(const knv_chan_ref* ref, const knv_time* t1, const knv_time* t2, bool time_weighted,
                            xfn_stat_accumulator* acc) = 0;
    virtual bool select_channels(int object, int kind, anyval_vector& out) = 0;
    virtual bool read_events(anyval_imp* filter, anyval& out) = 0;
    // No reference added.
    virtual IqvKNV* knv_interface() = 0;
    virtual IBwRegArchive* archive() = 0;
};

// True for no host and for this computer's name in any letter case.
bool is_local_host(const char* host);

class knv_runtime_data_node : public knv_data_node {
public:
    static knv_runtime_data_node* create() { return rc_new<knv_runtime_data_node>(); }
    knv_runtime_data_node() = default;
    ~knv_runtime_data_node() override;
    knv_runtime_data_node(const knv_runtime_data_node&) = delete;
    knv_runtime_data_node& operator=(const knv_runtime_data_node&) = delete;

    void init(int node, IUnknown* project_node, const knv_host_info* host) override;
    knv_node_state state() override { return state_; }
    void reset_failed() override;
    void host_name(std::string& out) override { out = host_.host; }
    void message(std::string& out) override { out = message_; }
    bool ensure_connected() override;
    void disconnect() override;
    bool read_values_at(knv_chan_ref* const* refs, int count, const knv_time* t, const knv_time* x,
                        anyval& out) override;
    bool read_series(knv_chan_ref* const* refs, int count, const knv_time* t1, const knv_time* t2,
                     anyval& out) override;
    bool current_value(const knv_chan_ref* ref, anyval& out) override;
    bool statistics(const knv_chan_ref* ref, const knv_time* t1, const knv_time* t2, bool time_weighted,
                    xfn_stat_accumulator* acc) override;
    bool select_channels(int object, int kind, anyval_vector& out) override;
    bool read_events(anyval_imp* filter, anyval& out) override;
    IqvKNV* knv_interface() override { return service_.get(); }
    IBwRegArchive* archive() override { return archive_; }

    bool connect();
    bool check_browser();
    void check_result(HRESULT hr);
    void make_event_ref(const knv_event_record& record, knv_event_ref* event);

private:
    bool ensure_page_buffer();
    // One page from start to end; false after a failed call (the node is then marked).
    bool read_page(knv_arc_key* start, knv_arc_key* end, knv_arc_channel_list* channels, knv_arc_attr_list* attrs,
                   int& n);

    int node_ = 0;
    IqvProjectNode* project_node_ = nullptr;   // owned reference
    knv_host_info host_;
    knv_node_state state_ = knv_node_untried;
    std::string message_;
    knv_com_ptr<IqvKNV> service_;
    IBwRegArchive* archive_ = nullptr;         // owned reference
    std::unique_ptr<knv_arc_record[]> page_;
    std::unique_ptr<knv_runtime_alarm_log> log_;
};

class knv_runtime_data_source : public knv_evl_data_source {
public:
    knv_runtime_data_source() = default;
    ~knv_runtime_data_source() override;
    knv_runtime_data_source(const knv_runtime_data_source&) = delete;
    knv_runtime_data_source& operator=(const knv_runtime_data_source&) = delete;

    // Detaches first; a null channel map leaves the source detached.
    void attach(knv_channel_map* channels, knv_host_map* hosts);
    void detach();
    bool is_attached() const { return channels_ != nullptr; }
    // No connection attempted, no reference added.
    IBwRegArchive* node_archive(int node);
    IqvProjectNode* project_node(int node);
    knv_data_node* data_node(int node);

    void reset_failed_nodes() override;
    void disconnect_all() override;
    int node_count() override { return static_cast<int>(nodes_.size()); }
    knv_node_state node_state(int node) override;
    void node_host(int node, std::string& out) override;
    // The node's message (knv_data_node::message).
    void node_message(int node, std::string& out);
    bool make_channel_ref(anyval_imp* channel, anyval_imp* attribute, anyval_imp* node, anyval_imp* object,
                          anyval& out) override;
    bool make_object_ref(anyval_imp* node, anyval_imp* object, anyval& out) override;
    bool channel_name(anyval_imp* ref, anyval& out) override;
    bool node_name(anyval_imp* ref, anyval& out) override;
    bool object_name(anyval_imp* ref, anyval& out) override;
    bool attr_name(anyval_imp* ref, anyval& out) override;
    bool channel_code(anyval_imp* ref, anyval& out) override;
    bool channel_unit(anyval_imp* ref, anyval& out) override;
    bool read_value_at(anyval_imp* channels, anyval_imp* t, anyval_imp* x, anyval& out) override;
    bool read_values_between(anyval_imp* channels, anyval_imp* t1, anyval_imp* t2, anyval& out) override;
    bool current_value(anyval_imp* ref, anyval& out) override;
    bool statistics(anyval_imp* ref, anyval_imp* t1, anyval_imp* t2, int mode, xfn_stat_accumulator* acc) override;
    bool select_channels(anyval_imp* node, anyval_imp* object, anyval_imp* kind, anyval& out) override;
    bool read_events(anyval_imp* node, anyval_imp* filter, anyval& out) override;

    // Makes the node object for one project node.
    virtual void new_node(rc_ptr<knv_data_node>& out);

private:
    using name_reader = bool (knv_channel_map::*)(const knv_chan_addr*, std::string&);
    bool read_name(anyval_imp* ref, anyval& out, name_reader reader);
    knv_data_node* ref_node(anyval_imp* value, knv_chan_ref** ref);
    // Either one reference or a vector of references of one node.
    template <class Read>
    bool read_channels(anyval_imp* channels, anyval& out, bool single_must_be_one, Read read);

    knv_channel_map* channels_ = nullptr;   // not owned
    knv_host_map* hosts_ = nullptr;         // not owned
    std::vector<rc_ptr<knv_data_node>> nodes_;
};
