/*
 * Keeps a project's runtime connected while any link uses it, and holds the process-wide default
 * factory. Attaching a link adds a use to its source and detaching gives it back; the last one
 * back disconnects the nodes but keeps the project loaded. The use count is a plain integer, so
 * callers must serialize changes to it.
 */
#include "server/task_objects.h"

#include <atomic>

#include "server/log.h"
#include "server/page_generation.h"

namespace {

// Not owned: nothing here deletes the factory, so it must outlive its use.
std::atomic<qvdoc_run_factory*> g_default_factory{nullptr};

}  // namespace

void qvdoc_set_default_run_factory(qvdoc_run_factory* factory) { g_default_factory.store(factory); }

qvdoc_run_factory* qvdoc_default_run_factory() { return g_default_factory.load(); }

qvdoc_data_source::qvdoc_data_source(std::unique_ptr<qvdoc_runtime_source> runtime) : runtime_(std::move(runtime)) {}

qvdoc_data_source::~qvdoc_data_source() { reset(); }

bool qvdoc_data_source::load(const std::string& project_path, std::string* error) {
    reset();
    project_path_ = project_path;
    if (runtime_ && runtime_->load(project_path)) return true;
    // Without a runtime the load fails and *error stays untouched.
    if (error && runtime_) *error = runtime_->load_error();
    project_path_.clear();
    return false;
}

void qvdoc_data_source::reset() {
    if (runtime_) runtime_->reset();
    project_path_.clear();
}

void qvdoc_data_source::add_use() { ++use_count_; }

void qvdoc_data_source::release_use() {
    if (--use_count_ == 0 && runtime_) runtime_->disconnect_all();
}

void qvdoc_data_source::report_node_errors() {
    if (!runtime_) return;
    int n = runtime_->node_count();
    for (int i = 0; i < n; ++i) {
        std::string host = runtime_->node_host(i);
        const char* shown = host.empty() ? "(local)" : host.c_str();
        // State 0, not tried, is no failure; a message is logged whatever the state.
        if (runtime_->node_state(i) < 0) log_message(IDS_LOG_KNV_CONNECT, shown);
        std::string message = runtime_->node_message(i);
        if (!message.empty()) log_message(IDS_LOG_KNV_MESSAGE, shown, message.c_str());
    }
}

void qvdoc_data_link::detach() {
    if (!source_) return;
    source_->release_use();
    source_.reset();
}

void qvdoc_data_link::attach(const rc_ptr<qvdoc_data_source>& source) {
    rc_ptr<qvdoc_data_source> keep = source;  // source may be our own member
    // Attaching the current source again counts 1, 2, 1, never reaching the 0 that disconnects.
    if (keep) keep->add_use();
    detach();
    source_ = std::move(keep);
}
