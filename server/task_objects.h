// The per-run objects a task holds and its command link.
//
// A run reaches the template processor and the runtime through two small
// interfaces, so that the engine's bookkeeping does not depend on how a page is
// made: qvdoc_processor (parse a template, name its project, write the page) and
// qvdoc_runtime_source (a loaded project with its runtime data nodes). A
// qvdoc_run_factory makes both; the program registers the real one at start-up.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "core/rc.h"
#include "template/htdoc_context.h"

class qvdoc_runtime_source;
struct IqvKNV;
class knv_evl_data_source;

// A run's template processor. One is made per run and released after it.
class qvdoc_processor : public rc_object {
public:
    // Parses and processes a template; false when it cannot be used.
    virtual bool process_template(std::istream& in) = 0;
    // The project the template's DOC directive names; empty for none.
    virtual std::string project_path() const = 0;
    // Writes the page ctx.base_name + ctx.extension into ctx.output_folder with
    // its images, appending each image's name to *ctx.produced_files.
    virtual bool write_output_document(htdoc_generation_context& ctx) = 0;
    // What the processor said of the template and its page since they were
    // last taken, one line each; taken, they are said no more.
    virtual std::vector<std::string> take_messages() { return {}; }
};

// A project map with a runtime data source attached: one data node per project
// node. Node states: 0 not tried, 1 connected, -1 failed.
class qvdoc_runtime_source {
public:
    virtual ~qvdoc_runtime_source() = default;
    // Loads the project and attaches the data nodes; on failure nothing stays loaded.
    virtual bool load(const std::string& project_path) = 0;
    // Detaches the data nodes and clears the project.
    virtual void reset() = 0;
    // Failed nodes are tried again at their next use.
    virtual void reset_failed_nodes() = 0;
    virtual void disconnect_all() = 0;
    virtual int node_count() const = 0;
    virtual int node_state(int index) const = 0;
    virtual std::string node_host(int index) const = 0;
    // The runtime's own text on a node (why it failed, or what part of its data
    // it runs without); empty for none.
    virtual std::string node_message(int) const { return {}; }
    // Why the last load failed, as the project reader says it.
    virtual std::string load_error() const { return {}; }
    // The data interface the template's runtime functions read through.
    virtual knv_evl_data_source* evl_source() { return nullptr; }
};

class qvdoc_run_factory {
public:
    virtual ~qvdoc_run_factory() = default;
    // Null when no processor can be made.
    virtual rc_ptr<qvdoc_processor> make_processor() = 0;
    // Null when the runtime cannot be reached at all.
    virtual std::unique_ptr<qvdoc_runtime_source> make_runtime_source() = 0;
};

// The factory engines use when they are given none (null until the program sets it).
void qvdoc_set_default_run_factory(qvdoc_run_factory* factory);
qvdoc_run_factory* qvdoc_default_run_factory();

// The runtime connection of one project file, shared by the tasks that use it
// at the same time.
class qvdoc_data_source : public rc_object {
public:
    explicit qvdoc_data_source(std::unique_ptr<qvdoc_runtime_source> runtime);
    ~qvdoc_data_source() override;

    // False with *error (optional) holding the project reader's reason.
    bool load(const std::string& project_path, std::string* error = nullptr);
    void reset();
    void add_use();
    // The last use disconnects every node.
    void release_use();
    // Logs each node that failed during the run, and what the runtime said of
    // any node.
    void report_node_errors();

    const std::string& project_path() const { return project_path_; }
    qvdoc_runtime_source* runtime() const { return runtime_.get(); }
    std::int32_t use_count() const { return use_count_; }

private:
    std::string project_path_;
    std::unique_ptr<qvdoc_runtime_source> runtime_;
    std::int32_t use_count_ = 0;
};

// A task's claim on a data source's connection: one unit of its use count.
class qvdoc_data_link : public rc_object {
public:
    ~qvdoc_data_link() override { detach(); }

    void detach();
    // Takes a use of the new source before the old one is given back, so a
    // source used again does not disconnect in between.
    void attach(const rc_ptr<qvdoc_data_source>& source);

    const rc_ptr<qvdoc_data_source>& source() const { return source_; }

private:
    rc_ptr<qvdoc_data_source> source_;
};

// One controlling node's runtime service, shared by every task whose command
// channel lies on that (project file, node); the command-link thread polls it.
class qvdoc_cmd_link : public rc_object {
public:
    qvdoc_cmd_link(const std::string& project, std::int32_t node) : project_path(project), node_id(node) {}
    ~qvdoc_cmd_link() override;

    // Looks the node's host up (once it succeeds, the host is kept) and creates
    // its node service there; true when the service reports a usable state.
    bool connect();
    void release_interface();

    IqvKNV* service = nullptr;          // one reference, or null while not connected
    std::uint32_t last_poll = 0;
    std::string project_path;
    std::int32_t node_id = -1;
    bool notice_given = false;          // a connection failure has been logged
    bool host_known = false;            // host_name holds the looked-up host
    std::u16string host_name;           // empty: this computer
};
