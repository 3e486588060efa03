/*
 * Supplies the objects a run works with: a template processor bound to its own runtime function
 * library, and a runtime source that joins a project map to a data source. Both are thin wrappers
 * behind the server's interfaces, made fresh on each factory call, so runs share neither.
 * Installing the factory also registers the runtime's servers.
 */
#include "server/run_factory.h"

#include <istream>
#include <string>

#include "monitor/api/qv_servers.h"
#include "runtime/knv_data_source.h"
#include "runtime/knv_evl_library.h"
#include "runtime/knv_project_map.h"
#include "template/htdoc_processor.h"

namespace {

class pagewell_processor : public qvdoc_processor {
public:
    pagewell_processor() { runtime_.attach_to(&processor_); }
    // The bindings the runtime library made go before the library does.
    ~pagewell_processor() override { processor_.reset(); }

    bool process_template(std::istream& in) override { return processor_.process_template(in); }
    std::string project_path() const override { return processor_.project_path; }

    bool write_output_document(htdoc_generation_context& ctx) override { return processor_.write_output_document(ctx); }
    // Hands the messages over and clears them, so a second call returns only what was added since.
    std::vector<std::string> take_messages() override {
        std::vector<std::string> lines = processor_.messages.lines();
        processor_.messages.clear();
        return lines;
    }

private:
    // Declared first, so it outlives the processor that is bound to it.
    knv_evl_library runtime_;
    htdoc_processor processor_;
};

class pagewell_runtime_source : public qvdoc_runtime_source {
public:
    ~pagewell_runtime_source() override { reset(); }

    bool load(const std::string& project_path) override {
        // Lets go of the previous project first, because source_ points into project_, which is
        // about to be loaded anew. After a failed load the source stays detached and evl_source
        // gives null.
        reset();
        if (!project_.load(project_path.c_str())) {
            project_.clear();
            return false;
        }
        source_.attach(&project_, &project_);
        return true;
    }
    void reset() override {
        // Detach before clearing, so that the source never points at a project already emptied.
        source_.detach();
        project_.clear();
    }
    void reset_failed_nodes() override { source_.reset_failed_nodes(); }
    void disconnect_all() override { source_.disconnect_all(); }
    // The data source's query methods are not const, hence the casts here and in the queries
    // below.
    int node_count() const override { return const_cast<knv_runtime_data_source&>(source_).node_count(); }
    int node_state(int index) const override {
        return static_cast<int>(const_cast<knv_runtime_data_source&>(source_).node_state(index));
    }
    std::string node_host(int index) const override {
        // Starts empty, so the result is an empty string when the source fills nothing in.
        std::string host;
        const_cast<knv_runtime_data_source&>(source_).node_host(index, host);
        return host;
    }
    std::string node_message(int index) const override {
        std::string text;
        const_cast<knv_runtime_data_source&>(source_).node_message(index, text);
        return text;
    }
    std::string load_error() const override { return project_.load_error(); }
    knv_evl_data_source* evl_source() override { return source_.is_attached() ? &source_ : nullptr; }

private:
    // Declared before source_, so it is destroyed after the source that refers to it.
    knv_project_map project_;
    knv_runtime_data_source source_;
};

}  // namespace

rc_ptr<qvdoc_processor> pagewell_run_factory::make_processor() {
    return rc_ptr<qvdoc_processor>(rc_make<pagewell_processor>());
}

std::unique_ptr<qvdoc_runtime_source> pagewell_run_factory::make_runtime_source() {
    return std::make_unique<pagewell_runtime_source>();
}

void install_pagewell_run_factory() {
    // Static because the default factory is kept as a pointer and has to outlive this call.
    static pagewell_run_factory factory;
    qv_register_servers();
    qv_register_trend_control();
    qvdoc_set_default_run_factory(&factory);
}
