// One task run (number, generate, record, mark deliveries) and the two
// housekeeping steps: the copy of the master to the output path and the
// deletion of superseded files.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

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
        auto is_ours = [&ours](const std::string& f) { return ours.count(f) != 0; };
        // The deletion pass knows its waiting entries by their places at the front.
        qvdoc_deletion_wait& wait = task->OldFilesWait;
        const auto waiting_end = task->OldFiles.begin() +
                                 static_cast<std::ptrdiff_t>(std::min(wait.kinds.size(), task->OldFiles.size()));
        if (std::any_of(task->OldFiles.begin(), waiting_end, is_ours)) wait.reset();
        std::erase_if(task->OldFiles, is_ours);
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

// What the processor said of the template and its page, a line each, outside
// the engine's lock.
void log_template_messages(qvdoc_processor& processor, const std::string& template_path) {
    for (const std::string& m : processor.take_messages())
        log_message(IDS_LOG_TEMPLATE_MESSAGE, template_path.c_str(), m.c_str());
}

// Old files that cannot be deleted yet are tried again after this many
// seconds, twice as long each time none of them could be deleted.
constexpr std::uint32_t k_old_file_retry_first = 5;
constexpr std::uint32_t k_old_file_retry_longest = 600;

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
        task->State |= TS_GENERATING;
        mark_changed(*task);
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

    // Let go before the old files are deleted, which takes the lock itself.
    std::optional<CriticalSectionLock> guard(std::in_place, lock_);
    task->LastRun = tick_time_;
    task->NextRun = compute_next_run(*task, tick_time_);
    mark_changed(*task);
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
    guard.reset();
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
    bool attached;
    {
        CriticalSectionLock guard(lock_);
        if (!(task->State & TS_RUN)) return true;
        task->Processor = in.processor;
        attached = attach_data_source(task, in.processor->project_path(), source);
    }
    if (!attached) {
        log_template_messages(*in.processor, in.page.template_path);
        return false;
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
    log_template_messages(*in.processor, in.page.template_path);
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
    // Decided under the lock, unlinked without it, settled under it again: a
    // slow or failing disk does not hold up the window and the workers. Only
    // the scheduler's thread adds old files; the window's thread may empty the
    // list meanwhile (a new output path), which the settling sees.
    enum step : std::uint8_t { drop, hold, try_delete };
    struct attempt {
        std::size_t index;
        std::string name, path, why;
        file_delete_result result = file_delete_result::failed;
    };
    const std::uint32_t t = now();
    std::string destination;
    qvdoc_string_list persist;
    std::size_t from = 0, size = 0;
    bool walk = false;
    std::vector<step> steps;
    std::vector<attempt> attempts;
    {
        CriticalSectionLock guard(lock_);
        qvdoc_deletion_wait& wait = task->OldFilesWait;
        if (wait.kinds.size() > task->OldFiles.size()) wait.reset();
        size = task->OldFiles.size();
        const std::size_t waiting = wait.kinds.size();
        // A clock set back must not put the next retry out of reach.
        const bool retry_due =
            wait.retry_at != 0 && (t >= wait.retry_at || wait.retry_at - t > k_old_file_retry_longest);
        walk = waiting != 0 && (retry_due || wait.persist_seen != task->PersistFiles);
        from = walk ? 0 : waiting;
        if (from == size) return;
        destination = task->DstPath;
        persist = task->PersistFiles;
        steps.resize(size - from);
        for (std::size_t i = from; i < size; ++i) {
            const std::string& entry = task->OldFiles[i];
            step& s = steps[i - from];
            if (!is_bare_file_name(entry)) {
                s = drop;
            } else if (std::find(persist.begin(), persist.end(), entry) != persist.end()) {
                s = hold;  // the copy at the output path still refers to it
            } else {
                s = try_delete;
                attempts.push_back(attempt{i, entry, {}, {}});
            }
        }
    }

    std::string folder = destination, name;
    path_split(folder, name);
    for (attempt& a : attempts) {
        a.path = folder;
        path_append(a.path, a.name);
        a.path = path_to_native(a.path);
        a.result = file_delete(a.path, &a.why);
    }

    std::vector<const attempt*> newly_failed;
    {
        CriticalSectionLock guard(lock_);
        qvdoc_string_list& list = task->OldFiles;
        qvdoc_deletion_wait& wait = task->OldFilesWait;
        bool same = task->DstPath == destination && list.size() >= size && (walk || wait.kinds.size() == from);
        for (std::size_t k = 0; same && k < attempts.size(); ++k) same = list[attempts[k].index] == attempts[k].name;
        if (!same) {
            // Emptied for a new output path: what lay in the old folder is forgotten.
            wait.reset();
            return;
        }
        // A walk makes the waiting entries' kinds anew; a pass over the new
        // entries only adds theirs.
        std::vector<std::uint8_t> before;
        if (walk) before.swap(wait.kinds);
        std::vector<std::uint8_t>& kinds = wait.kinds;
        bool removed = false, deleted = false, failed_left = false;
        std::size_t out = from;
        auto next = attempts.cbegin();
        for (std::size_t i = from; i < size; ++i) {
            std::uint8_t kind = qvdoc_deletion_wait::held;
            bool keep = false;
            switch (steps[i - from]) {
            case drop:
                break;
            case hold:
                keep = true;
                break;
            case try_delete: {
                const attempt& a = *next++;
                if (a.result == file_delete_result::deleted) deleted = true;
                // Only a file that is gone leaves the list.
                if (a.result != file_delete_result::failed) break;
                keep = true;
                kind = qvdoc_deletion_wait::failed;
                failed_left = true;
                // Said when it first fails; its retries are silent.
                if (i >= before.size() || before[i] != qvdoc_deletion_wait::failed) newly_failed.push_back(&a);
                break;
            }
            }
            if (!keep) {
                removed = true;
                continue;
            }
            if (out != i) list[out] = std::move(list[i]);
            kinds.push_back(kind);
            ++out;
        }
        // What was added meanwhile follows, still to be looked at.
        list.erase(std::move(list.begin() + static_cast<std::ptrdiff_t>(size), list.end(),
                             list.begin() + static_cast<std::ptrdiff_t>(out)),
                   list.end());
        if (walk) {
            if (!failed_left) {
                wait.retry_at = wait.retry_delay = 0;
            } else {
                // Longer between tries while none of them goes; from the start again once one does.
                wait.retry_delay = deleted || wait.retry_delay == 0
                                       ? k_old_file_retry_first
                                       : std::min(wait.retry_delay * 2, k_old_file_retry_longest);
                wait.retry_at = t + wait.retry_delay;
            }
        } else if (failed_left && wait.retry_at == 0) {
            wait.retry_delay = k_old_file_retry_first;
            wait.retry_at = t + wait.retry_delay;
        }
        wait.persist_seen = std::move(persist);
        if (removed) store_task(task, qvdoc_save_scope::runtime);
    }
    for (const attempt* a : newly_failed) log_message(IDS_LOG_OLD_FILE_DELETE, a->path.c_str(), a->why.c_str());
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
