// The engine's inner steps for tests: the workers' passes, one at a time on
// the test's thread, and the engine's own bookkeeping. The program reaches
// none of these; its threads run them.
#pragma once

#include <string>

#include "server/task_manager.h"

struct qvdoc_engine_probe {
    qvdoc_task_manager& e;

    void start_threads() { e.start_threads(); }
    void stop_threads() { e.stop_threads(); }
    int running_threads() { return e.running_threads(); }
    void notify_changed() { e.notify_changed(); }
    void set_run_factory(qvdoc_run_factory* factory) { e.set_run_factory(factory); }
    std::uint32_t seq_no() { return e.seq_no(); }
    void attach_cmd_link(const std::string& project, std::int32_t node_id, rc_ptr<qvdoc_cmd_link>& link) {
        e.attach_cmd_link(project, node_id, link);
    }
    void poll_cmd_links() { e.poll_cmd_links(); }
    void poll_cmd_link(qvdoc_cmd_link* link) { e.poll_cmd_link(link); }
    void delete_old_files(qvdoc_task* task) { e.delete_old_files(task); }
    void remove_stale_copies() { e.remove_stale_copies(); }
    bool get_data_source(const std::string& project_path, rc_ptr<qvdoc_data_source>& source,
                         std::string* error = nullptr) {
        return e.get_data_source(project_path, source, error);
    }
    bool print_task_document(qvdoc_printer& printer, qvdoc_task* task) { return e.print_task_document(printer, task); }
    void print_pass(qvdoc_printer& printer) { e.print_pass(printer); }
    void upload_pass() { e.upload_pass(); }
};

inline qvdoc_engine_probe probe(qvdoc_task_manager& engine) { return qvdoc_engine_probe{engine}; }
