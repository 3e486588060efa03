// Stand-ins for the template processor and the runtime, for engine tests: the
// processor reads a few words from the template and writes a page with images;
// the runtime knows a set of project files and nodes that answer or fail.
#pragma once

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "runtime/knv_data_source.h"
#include "server/task_objects.h"

// Fakes that let a test steer engine runs and count what they did, through one world shared by all
// that the factory makes. The processor parses the template first, which yields the project path
// and image count. The runtime then loads that project against the world, and its source reaches
// the page writer through the generation context. Nodes connect or fail only as the page is
// written, because the writer casts the source back to its runtime. Everything holds the world by
// reference, so the world must outlive the factory and all it made.
struct fake_world {
    // load() holds this while it reads projects and nodes, so a test that changes either during
    // runs must hold it too. The hooks and page_filler are read without it.
    std::mutex m;
    std::set<std::string> projects;                       // project files that load
    std::vector<std::pair<std::string, bool>> nodes;      // host, reachable
    // loads counts only successful loads, while writes counts every attempt, including those that
    // then fail.
    std::atomic<int> loads{0}, failed_resets{0}, disconnects{0}, writes{0};
    std::size_t page_filler = 256;                        // bytes of body text per page
    // Called while the template is parsed and while the page is written, without the engine lock.
    std::function<void()> on_process, on_write;
};

// Declared ahead because the source points to its runtime, while the runtime holds the source by
// value and needs its full definition.
class fake_runtime;

// What the page reads through: only a way back to its fake runtime.
class fake_evl_source final : public knv_evl_data_source {
public:
    explicit fake_evl_source(fake_runtime* runtime) : runtime(runtime) {}
    fake_runtime* const runtime;

    // Node states live in fake_runtime, so resets made through this interface change no state and
    // no counter.
    void reset_failed_nodes() override {}
    void disconnect_all() override {}
    int node_count() override { return 0; }
    knv_node_state node_state(int) override { return knv_node_state{}; }
    void node_host(int, std::string&) override {}
    bool make_channel_ref(anyval_imp*, anyval_imp*, anyval_imp*, anyval_imp*, anyval&) override { return false; }
    bool make_object_ref(anyval_imp*, anyval_imp*, anyval&) override { return false; }
    bool channel_name(anyval_imp*, anyval&) override { return false; }
    bool node_name(anyval_imp*, anyval&) override { return false; }
    bool object_name(anyval_imp*, anyval&) override { return false; }
    bool attr_name(anyval_imp*, anyval&) override { return false; }
    bool channel_code(anyval_imp*, anyval&) override { return false; }
    bool channel_unit(anyval_imp*, anyval&) override { return false; }
    bool read_value_at(anyval_imp*, anyval_imp*, anyval_imp*, anyval&) override { return false; }
    bool read_values_between(anyval_imp*, anyval_imp*, anyval_imp*, anyval&) override { return false; }
    bool current_value(anyval_imp*, anyval&) override { return false; }
    bool statistics(anyval_imp*, anyval_imp*, anyval_imp*, int, xfn_stat_accumulator*) override { return false; }
    bool select_channels(anyval_imp*, anyval_imp*, anyval_imp*, anyval&) override { return false; }
    bool read_events(anyval_imp*, anyval_imp*, anyval&) override { return false; }
};

class fake_runtime : public qvdoc_runtime_source {
public:
    explicit fake_runtime(fake_world& w) : w_(w) {}
    knv_evl_data_source* evl_source() override { return &evl_; }
    bool load(const std::string& path) override {
        std::lock_guard<std::mutex> g(w_.m);
        // An unknown project returns before anything is cleared, so the nodes of an earlier load
        // stay.
        if (!w_.projects.count(path)) return false;
        ++w_.loads;
        hosts_.clear();
        reachable_.clear();
        for (auto& n : w_.nodes) {
            hosts_.push_back(n.first);
            reachable_.push_back(n.second);
        }
        // 0 is not yet tried, 1 connected, -1 failed. The nodes are copied, so later changes to
        // the world show only after the next load.
        states_.assign(hosts_.size(), 0);
        return true;
    }
    void reset() override { states_.clear(); hosts_.clear(); reachable_.clear(); }
    // Failed nodes return to 0, so the next use() tries them again; connected ones are left alone.
    void reset_failed_nodes() override {
        ++w_.failed_resets;
        for (auto& s : states_)
            if (s < 0) s = 0;
    }
    // The reverse of reset_failed_nodes(): connected nodes drop to 0 and failed ones stay failed.
    void disconnect_all() override {
        ++w_.disconnects;
        for (auto& s : states_)
            if (s > 0) s = 0;
    }
    int node_count() const override { return static_cast<int>(states_.size()); }
    int node_state(int i) const override { return states_[i]; }
    std::string node_host(int i) const override { return hosts_[i]; }
    // The first read of a node connects it, or fails it for the rest of the run.
    void use(int i) {
        if (states_[i] == 0) states_[i] = reachable_[i] ? 1 : -1;
    }

private:
    fake_world& w_;
    fake_evl_source evl_{this};
    std::vector<std::string> hosts_;
    std::vector<bool> reachable_;
    std::vector<int> states_;
};

// Template words: "PRJ=<path>" (to the end of the line), "IMAGES=<n>", "NOT HTML"
// (parse fails), "FAIL WRITE" (the page and images are written, then the write fails).
class fake_processor : public qvdoc_processor {
public:
    explicit fake_processor(fake_world& w) : w_(w) {}
    bool process_template(std::istream& in) override {
        text_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // Runs before the parse can fail, so the hook also sees templates marked "NOT HTML".
        if (w_.on_process) w_.on_process();
        if (text_.find("NOT HTML") != std::string::npos) return false;
        if (auto p = text_.find("PRJ="); p != std::string::npos) {
            auto e = text_.find('\n', p);
            // For "PRJ=/a/b.qv" with its newline at 11 and p at 0, this takes 11 - 0 - 4 = 7
            // characters from position 4. Without a newline it takes the rest of the text.
            project_ = text_.substr(p + 4, e == std::string::npos ? std::string::npos : e - p - 4);
        }
        if (auto p = text_.find("IMAGES="); p != std::string::npos) images_ = std::atoi(text_.c_str() + p + 7);
        return true;
    }
    std::string project_path() const override { return project_; }
    bool write_output_document(htdoc_generation_context& ctx) override {
        if (w_.on_write) w_.on_write();
        ++w_.writes;
        std::string folder = ctx.output_folder;
        for (char& c : folder)
            if (c == '\\') c = '/';
        if (!folder.empty() && folder.back() != '/') folder += '/';
        std::string body = "<html>run=" + std::to_string(ctx.run_time) + " page=" + ctx.base_name + "\n";
        // A null source writes "no data"; a source of another type adds no line at all.
        if (auto* evl = dynamic_cast<fake_evl_source*>(ctx.data_source)) {
            fake_runtime* rt = evl->runtime;
            for (int i = 0; i < rt->node_count(); ++i) {
                // Must come before node_state(), since an untried node is 0 and would print as
                // bad.
                rt->use(i);
                body += rt->node_state(i) > 0 ? "value\n" : "#CHAN:BAD NODE#\n";
            }
        } else if (ctx.data_source == nullptr) {
            body += "no data\n";
        }
        body += std::string(w_.page_filler, 'x') + "\n</html>\n";
        {
            // The inner scope closes the page before the first image is opened.
            std::ofstream out(folder + ctx.base_name + ctx.extension, std::ios::binary);
            if (!out) return false;
            out << body;
            if (!out) return false;
        }
        for (int k = 1; k <= images_; ++k) {
            std::string name = std::string(ctx.base_name) + "_" + std::to_string(k) + ".png";
            // Listed before the file is opened, so an image that fails is still reported. The name
            // carries no folder.
            if (ctx.produced_files) ctx.produced_files->push_back(name);
            std::ofstream img(folder + name, std::ios::binary);
            img << "PNG " << name;
            if (!img) return false;
        }
        // Fails only now, so that the page and its images are already in the folder when the run
        // fails.
        return text_.find("FAIL WRITE") == std::string::npos;
    }

private:
    fake_world& w_;
    std::string text_, project_;
    int images_ = 0;
};

class fake_factory : public qvdoc_run_factory {
public:
    explicit fake_factory(fake_world& w) : w_(w) {}
    rc_ptr<qvdoc_processor> make_processor() override { return rc_ptr<qvdoc_processor>(rc_make<fake_processor>(w_)); }
    // Each source has node states of its own; only the world is shared between runs.
    std::unique_ptr<qvdoc_runtime_source> make_runtime_source() override {
        return std::make_unique<fake_runtime>(w_);
    }

private:
    fake_world& w_;
};
