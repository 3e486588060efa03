// One task run (number, generate, record, mark deliveries) and the two
// housekeeping steps: the copy of the master to the output path and the
// deletion of superseded files.
#include <algorithm>
#include <cstdio>
#include <string_view>
#include <unordered_set>

#include "server/log.h"
#include "core/ascii.h"
#include "core/path.h"
#include "platform/file/file.h"
#include "server/page_generation.h"
#include "server/run_limits.h"
#include "server/task_manager.h"

namespace {

// What a run reads of its task under the lock: the template, the page it
// writes (numbered with the run's sequence number) and the kept processor.
struct run_inputs {
    qvdoc_page_request page;
    std::string output_path;
    rc_ptr<qvdoc_processor> processor;
};

// The page's folder, its base name numbered with the run's sequence number, and its extension.
void name_page(const std::string& output_path, std::uint32_t seq, qvdoc_page_request& page) {
    path_split_name_ext(output_path.c_str(), &page.output_folder, &page.base_name, &page.extension);
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, "_%.4X", seq);
    page.base_name += suffix;
}

run_inputs take_run_inputs(const qvdoc_task* task, std::uint32_t seq, std::uint32_t run_time) {
    run_inputs in;
    in.page.template_path = task->SrcPath;
    in.output_path = task->DstPath;
    in.processor = task->Processor;
    name_page(in.output_path, seq, in.page);
    in.page.run_time = static_cast<std::int32_t>(run_time);
    return in;
}

// Records the page and its files, or marks them for deletion after a failed
// write. A new output path while the page was written: the files lie in the
// old folder, which the task has forgotten; recorded they would be deleted
// from the new one.
// A run stopped by one of its limits logs that reason, naming the task, in
// place of a failed write.
// Every name was entered among the old files before its file was made (so
// that a killed server's next start deletes it): a page that is written
// takes its names back from there.
void record_output(qvdoc_task* task, const run_inputs& in, bool ok, qvdoc_string_list produced,
                   const std::string& limit_reason, const std::string& write_error) {
    std::string master = in.page.base_name + in.page.extension;
    bool same_folder = task->DstPath == in.output_path;
    if (!ok) {
        if (limit_reason.empty()) {
            std::string shown = write_error;
            if (shown.empty()) {
                shown = in.page.output_folder;
                path_append(shown, master);
                shown = path_to_native(shown);
            }
            log_message(IDS_LOG_OUTPUT_WRITE, shown.c_str());
        } else {
            log_message(IDS_LOG_TASK_FAILED, in.page.template_path.c_str(), limit_reason.c_str());
        }
    }
    if (!same_folder) return;
    if (ok) {
        std::unordered_set<std::string_view> ours(produced.begin(), produced.end());
        ours.insert(master);
        std::erase_if(task->OldFiles, [&ours](const std::string& f) { return ours.count(f) != 0; });
        if (!task->MasterFile.empty()) task->OldFiles.push_back(task->MasterFile);
        for (auto& f : task->CurrentFiles) task->OldFiles.push_back(std::move(f));
        task->MasterFile = master;
        task->CurrentFiles = std::move(produced);
    } else {
        // Whatever was written of them is deleted later.
        std::unordered_set<std::string_view> listed(task->OldFiles.begin(), task->OldFiles.end());
        qvdoc_string_list add;
        if (!listed.count(master)) add.push_back(master);
        for (auto& f : produced)
            if (!listed.count(f)) add.push_back(std::move(f));
        for (auto& f : add) task->OldFiles.push_back(std::move(f));
    }
}

// Only a plain name inside the output folder may be deleted: a stored entry
// that reaches elsewhere ("../x", "/etc/x", "sub/x") is not ours to remove.
bool is_bare_file_name(const std::string& s) {
    if (s.empty() || s == "." || s == "..") return false;
    for (char c : s)
        if (path_is_separator(c)) return false;
    return true;
}

}  // namespace

void qvdoc_task_manager::run_task(qvdoc_task* task) {
    {
        CriticalSectionLock guard(lock_);
        task->LastUploadTry = 0;
        task->State &= ~(TS_PENDING_MASK | TS_GENERATE_FAILED);
        task->State |= TS_CHANGED | TS_GENERATING;
        // Steps by two through 1..65535 and never gives 0.
        seq_no_ = ((seq_no_ + 1) % 65535) + 1;
        task->SeqNo = seq_no_;
        // The page's name goes into the counter's save, before a byte of the
        // page is written.
        qvdoc_page_request page;
        name_page(task->DstPath, seq_no_, page);
        task->OldFiles.push_back(page.base_name + page.extension);
        store_task(task, qvdoc_save_scope::old_files, true);
    }
    notify_changed();

    bool ok = false;
    try {
        ok = generate_document(task);
    } catch (...) {
        log_task_failure(task);
    }

    CriticalSectionLock guard(lock_);
    task->LastRun = tick_time_;
    task->NextRun = compute_next_run(*task, tick_time_);
    task->State |= TS_CHANGED;
    if (!ok) {
        task->State |= TS_GENERATE_FAILED;
    } else if (task->State & TS_RUN) {
        std::uint32_t f = task->Flags;
        if (f & TF_PRINT || task->State & TS_PRINT_NOW) task->State |= TS_PRINT_PENDING;
        if (f & TF_PUBLISH) task->State |= TS_UPLOAD_PENDING;
        if (f & TF_MAIL) task->State |= TS_MAIL_PENDING;
        if (!((f & TF_DELETE_AFTER) && (f & (TF_PRINT | TF_PUBLISH | TF_MAIL)))) task->State |= TS_COPY_PENDING;
    }
    task->State &= ~(TS_RUN | TS_PRINT_NOW | TS_GENERATING);
    store_task(task, qvdoc_save_scope::runtime);
    copy_to_destination(task);
    delete_old_files(task);
}

bool qvdoc_task_manager::generate_document(qvdoc_task* task) {
    const qvdoc_run_scope budgets;
    run_inputs in;
    {
        CriticalSectionLock guard(lock_);
        // An update or a delete has cancelled the run.
        if (!(task->State & TS_RUN)) return true;
        in = take_run_inputs(task, seq_no_, tick_time_);
    }

    if (!in.processor) {
        std::string limit_reason, read_error;
        in.processor = qvdoc_load_template(factory(), in.page.template_path, &limit_reason, &read_error);
        if (!in.processor) {
            // A limit that stopped the reading is the run's reason, as at the write.
            if (limit_reason.empty()) {
                std::string shown = in.page.template_path;
                if (!read_error.empty()) shown += ": " + read_error;
                log_message(IDS_LOG_TEMPLATE_READ, shown.c_str());
            } else
                log_message(IDS_LOG_TASK_FAILED, in.page.template_path.c_str(), limit_reason.c_str());
            return false;
        }
    }

    rc_ptr<qvdoc_data_source> source;
    {
        CriticalSectionLock guard(lock_);
        if (!(task->State & TS_RUN)) return true;
        task->Processor = in.processor;
        if (!attach_data_source(task, in.processor->project_path(), source)) return false;
    }

    in.page.before_file = [this, task, &in](const std::string& name) {
        CriticalSectionLock guard(lock_);
        record_before_write(task, in.output_path, name);
    };
    qvdoc_string_list produced;
    std::string limit_reason;
    qvdoc_write_faults faults;
    bool ok = qvdoc_write_page(*in.processor, source ? source->runtime() : nullptr, in.page, produced, &limit_reason,
                               &faults);
    for (const std::string& image : faults.images) log_message(IDS_LOG_IMAGE_WRITE, image.c_str());

    CriticalSectionLock guard(lock_);
    if (ok && source) source->report_node_errors();
    record_output(task, in, ok, std::move(produced), limit_reason, faults.page);
    return ok;
}

void qvdoc_task_manager::record_before_write(qvdoc_task* task, const std::string& output_path, const std::string& name) {
    // The output path changed meanwhile: the file goes to a folder the task has forgotten.
    if (task->DstPath != output_path) return;
    task->OldFiles.push_back(name);
    store_task(task, qvdoc_save_scope::old_files);
}

bool qvdoc_task_manager::attach_data_source(qvdoc_task* task, const std::string& project, rc_ptr<qvdoc_data_source>& source) {
    if (project.empty()) {
        task->DataSource.reset();
        task->DataLink.reset();
        return true;
    }
    std::string why;
    if (!get_data_source(project, task->DataSource, &why)) {
        // The reader's reason on the same line as the file it concerns.
        std::string shown = why.empty() ? project : project + ": " + why;
        log_message(IDS_LOG_PROJECT_READ, shown.c_str());
        task->DataSource.reset();
        task->DataLink.reset();
        return false;
    }
    source = task->DataSource;
    source->runtime()->reset_failed_nodes();
    if (!task->DataLink) task->DataLink = rc_make<qvdoc_data_link>();
    task->DataLink->attach(source);
    return true;
}

void qvdoc_task_manager::copy_to_destination(qvdoc_task* task) {
    CriticalSectionLock guard(lock_);
    if (!(task->State & TS_COPY_PENDING)) return;
    if (task->MasterFile.empty()) return;
    std::string source = task->DstPath, name;
    path_split(source, name);
    path_append(source, task->MasterFile);
    const std::string from = path_to_native(source), to = path_to_native(task->DstPath);
    std::string why;
    if (!file_copy_replacing(from, to, &why)) {
        // Tried again at every housekeeping; said once for each fault.
        if (task->CopyFault.first(why)) log_message(IDS_LOG_COPY, from.c_str(), to.c_str(), why.c_str());
        return;
    }
    if (task->CopyFault.end()) log_message(IDS_LOG_COPY_AGAIN, from.c_str(), to.c_str());
    task->State &= ~TS_COPY_PENDING;
    for (auto& f : task->PersistFiles) task->OldFiles.push_back(std::move(f));
    task->PersistFiles = task->CurrentFiles;
    store_task(task, qvdoc_save_scope::runtime);
}

void qvdoc_task_manager::delete_old_files(qvdoc_task* task) {
    CriticalSectionLock guard(lock_);
    if (task->OldFiles.empty()) return;
    std::string folder = task->DstPath, name;
    path_split(folder, name);
    bool removed = false;
    qvdoc_string_list keep;
    for (auto& entry : task->OldFiles) {
        bool drop;
        if (!is_bare_file_name(entry)) {
            drop = true;
        } else if (std::find(task->PersistFiles.begin(), task->PersistFiles.end(), entry) != task->PersistFiles.end()) {
            drop = false;  // the copy at the output path still refers to it
        } else {
            std::string path = folder;
            path_append(path, entry);
            drop = file_delete(path_to_native(path)) != file_delete_result::retry_later;
        }
        if (drop)
            removed = true;
        else
            keep.push_back(std::move(entry));
    }
    task->OldFiles = std::move(keep);
    if (removed) store_task(task, qvdoc_save_scope::runtime);
}

void qvdoc_task_manager::remove_stale_copies() {
    std::vector<std::string> targets, failures;
    {
        CriticalSectionLock guard(lock_);
        for (const auto& t : tasks_)
            if (!t->DstPath.empty()) targets.push_back(path_to_native(t->DstPath));
    }
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    for (const std::string& target : targets) file_remove_stale_temps(target, &failures);
    for (const std::string& f : failures) log_message(IDS_LOG_TEMP_DELETE, f.c_str());
}

bool qvdoc_task_manager::get_data_source(const std::string& project_path, rc_ptr<qvdoc_data_source>& source,
                                         std::string* error) {
    CriticalSectionLock guard(lock_);
    for (const auto& t : tasks_) {
        if (t->DataSource && ascii_equal_nocase(t->DataSource->project_path(), project_path)) {
            source = t->DataSource;
            return true;
        }
    }
    source.reset();
    qvdoc_run_factory* f = factory();
    std::unique_ptr<qvdoc_runtime_source> runtime = f ? f->make_runtime_source() : nullptr;
    if (!runtime) return false;
    rc_ptr<qvdoc_data_source> fresh = rc_make<qvdoc_data_source>(std::move(runtime));
    if (!fresh->load(project_path, error)) return false;
    source = std::move(fresh);
    return true;
}
