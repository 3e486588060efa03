#include "server/task_manager.h"

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <new>
#include <stdexcept>

#include "core/stack_guard.h"

#include "platform/com/com.h"
#include "server/ftp_session.h"
#include "server/log.h"
#include "server/run_limits.h"
#include "server/strings.h"
#include "server/temp_files.h"

qvdoc_task_manager::qvdoc_task_manager(qvdoc_run_factory* factory) : factory_(factory) {}

qvdoc_task_manager::~qvdoc_task_manager() {
    stop();
    CriticalSectionLock guard(lock_);
    cmd_links_.clear();
    changed_.clear();
    tasks_.clear();
}

std::uint32_t qvdoc_task_manager::now() const {
    if (clock_) return clock_();
    return static_cast<std::uint32_t>(std::time(nullptr));
}

qvdoc_run_factory* qvdoc_task_manager::factory() const {
    return factory_ ? factory_ : qvdoc_default_run_factory();
}

void qvdoc_task_manager::set_clock(std::function<std::uint32_t()> clock) { clock_ = std::move(clock); }
void qvdoc_task_manager::set_run_factory(qvdoc_run_factory* factory) { factory_ = factory; }
void qvdoc_task_manager::set_message_pump(std::function<void()> pump) { pump_ = std::move(pump); }

void qvdoc_task_manager::set_change_receiver(qvdoc_change_receiver* receiver) {
    std::lock_guard<std::mutex> g(receiver_mutex_);
    receiver_ = receiver;
}

// The receiver's mutex is held across the post, so a receiver that unregisters
// itself is never called once set_change_receiver has returned.
void qvdoc_task_manager::notify_changed() {
    std::lock_guard<std::mutex> g(receiver_mutex_);
    if (receiver_) receiver_->post_task_state_changed();
}

std::uint32_t qvdoc_task_manager::seq_no() {
    CriticalSectionLock guard(lock_);
    return seq_no_;
}

int qvdoc_task_manager::running_threads() {
    int n = 0;
    for (auto& slot : threads_)
        if (slot.running && !slot.ended.is_set()) ++n;
    return n;
}

void qvdoc_task_manager::load() {
    std::string error;
    seq_no_ = read_seq_no(&error);
    shifts_.load();
    CriticalSectionLock guard(lock_);
    refused_.clear();
    refused_ids_.clear();
    if (error.empty()) load_task_list(tasks_, &error, &refused_);
    for (const refused_task& r : refused_) {
        refused_ids_.push_back(r.id);
        log_message(IDS_LOG_TASK_REFUSED, r.key_name.c_str(), r.why.value.c_str(), r.why.character.c_str());
        std::string format = load_string(IDS_LOG_TASK_REFUSED) + "\n";
        std::fprintf(stderr, format.c_str(), r.key_name.c_str(), r.why.value.c_str(), r.why.character.c_str());
    }
    if (!error.empty()) {
        // Nothing of a store read in part is used or written back.
        tasks_.clear();
        seq_no_ = 0;
        log_message(IDS_LOG_STORE_READ, error.c_str());
        std::string format = load_string(IDS_LOG_STORE_READ) + "\n";
        std::fprintf(stderr, format.c_str(), error.c_str());
    }
    store_error_ = error;
    task_store_set_damaged(error);
    for (auto& task : tasks_) {
        task->NextRun = 0;
        task->State = 0;
        if (task->Flags & TF_BY_COMMAND) attach_cmd_link(task->Cmd.Project, task->Cmd.NodeID, task->CmdLink);
    }
}

void qvdoc_task_manager::start() {
    // No worker of this server runs yet: what lies in its temporary folder was
    // left by an earlier instance that did not end in order.
    clear_server_temp_folder();
    load();
    remove_stale_copies();
    start_threads();
}

void qvdoc_task_manager::stop() {
    stop_threads();
    CriticalSectionLock guard(lock_);
    settle_store();
    take_changed();
    tasks_.clear();
}

void qvdoc_task_manager::mark_changed(qvdoc_task& task) {
    task.State |= TS_CHANGED;
    // A deleted task has no row any more, and the list holds no reference to it.
    if (task.ChangeListed || (task.State & TS_DELETED)) return;
    task.ChangeListed = true;
    changed_.push_back(rc_ptr<qvdoc_task>::share(&task));
}

std::vector<rc_ptr<qvdoc_task>> qvdoc_task_manager::take_changed() {
    std::vector<rc_ptr<qvdoc_task>> taken;
    taken.swap(changed_);
    for (const auto& task : taken) task->ChangeListed = false;
    return taken;
}

void qvdoc_task_manager::start_threads() {
    stop_threads();
    stop_event_.reset();
    static unsigned (*const procs[k_thread_count])(void*) = {scheduler_thread_proc, upload_thread_proc,
                                                               print_thread_proc, cmd_link_thread_proc,
                                                               mail_thread_proc};
    for (int i = 0; i < k_thread_count; ++i) {
        worker_slot& slot = threads_[i];
        slot.ended.reset();
        // Every worker gets the stack of a thread that runs templates, so the
        // evaluator's stack guard knows what it has. A thread that cannot be
        // made leaves its slot empty; the others run.
        slot.running = slot.thread.start(
            [this, &slot, proc = procs[i]] {
                proc(this);
                slot.ended.set();
            },
            stack_size_for_templates);
    }
}

void qvdoc_task_manager::stop_threads() {
    stop_event_.set();
    close_ftp_connection();
    for (;;) {
        bool any = false;
        for (auto& slot : threads_) {
            if (!slot.running) continue;
            if (slot.ended.wait(100)) {
                slot.thread.join();
                slot.running = false;
            } else {
                any = true;
            }
        }
        if (!any) break;
        if (pump_) pump_();
    }
}

void qvdoc_task_manager::close_ftp_connection() { the_ftp_session.close_connection(); }

std::vector<rc_ptr<qvdoc_task>> qvdoc_task_manager::pending_tasks(std::uint32_t bit) {
    std::vector<rc_ptr<qvdoc_task>> out;
    CriticalSectionLock guard(lock_);
    for (const auto& task : tasks_)
        if (task->State & bit) out.push_back(task);
    return out;
}

void qvdoc_task_manager::delivery_pass(const std::vector<rc_ptr<qvdoc_task>>& tasks, const delivery_bits& bits,
                                       const std::function<bool(qvdoc_task&)>& may_start,
                                       const std::function<bool(qvdoc_task*)>& deliver,
                                       const std::function<void(qvdoc_task&)>& settled) {
    for (const auto& task : tasks) {
        std::uint32_t seq;
        {
            CriticalSectionLock guard(lock_);
            if (!may_start(*task)) continue;
            task->State = (task->State | bits.busy) & ~bits.failed;
            mark_changed(*task);
            seq = task->SeqNo;
            (*task).*bits.started = now();
        }
        notify_changed();
        // The task stays alive through the reference, even when it is deleted
        // meanwhile. What escapes a delivery fails it, and the pass goes on.
        bool ok = false;
        try {
            ok = deliver(task.get());
        } catch (...) {
            log_task_failure(task.get());
        }
        {
            CriticalSectionLock guard(lock_);
            task->State &= ~bits.busy;
            mark_changed(*task);
            if (!ok) task->State |= bits.failed;
            // A newer run's request stays for its own document.
            bool newer = task->SeqNo != seq;
            if (ok ? !newer
                   : bits.on_failure == delivery_bits::end ||
                         (bits.on_failure == delivery_bits::end_unless_newer && !newer))
                task->State &= ~bits.pending;
            if (settled) settled(*task);
        }
        notify_changed();
    }
}

unsigned qvdoc_task_manager::scheduler_thread_proc(void* engine) {
    if (engine) static_cast<qvdoc_task_manager*>(engine)->scheduler_thread();
    return 0;
}
unsigned qvdoc_task_manager::upload_thread_proc(void* engine) {
    if (engine) static_cast<qvdoc_task_manager*>(engine)->upload_thread();
    return 0;
}
unsigned qvdoc_task_manager::print_thread_proc(void* engine) {
    if (engine) static_cast<qvdoc_task_manager*>(engine)->print_thread();
    return 0;
}
unsigned qvdoc_task_manager::cmd_link_thread_proc(void* engine) {
    if (engine) static_cast<qvdoc_task_manager*>(engine)->cmd_link_thread();
    return 0;
}
unsigned qvdoc_task_manager::mail_thread_proc(void* engine) {
    if (engine) static_cast<qvdoc_task_manager*>(engine)->mail_thread();
    return 0;
}

namespace {
// What an exception that escaped a task says of itself; called from its handler.
std::string qvdoc_escaped_reason() noexcept {
    try {
        throw;
    } catch (const held_bytes_exceeded&) {
        try {
            return qvdoc_memory_limit_reason(qvdoc_read_run_limits());
        } catch (...) {
        }
    } catch (const std::bad_alloc&) {
        return "out of memory";
    } catch (const std::exception& e) {
        try {
            return e.what();
        } catch (...) {
        }
    } catch (...) {
    }
    return "unexpected failure";
}
}  // namespace

void qvdoc_task_manager::log_task_failure(qvdoc_task* task) noexcept {
    const std::string why = qvdoc_escaped_reason();
    try {
        std::string source;
        {
            CriticalSectionLock guard(lock_);
            source = task->SrcPath;
        }
        log_message(IDS_LOG_TASK_FAILED, source.c_str(), why.c_str());
    } catch (...) {
    }
}

void qvdoc_task_manager::guarded_pass(const char* thread, const std::function<void()>& pass) noexcept {
    try {
        pass();
    } catch (...) {
        const std::string why = qvdoc_escaped_reason();
        try {
            log_message(IDS_LOG_THREAD_FAILED, thread, why.c_str());
        } catch (...) {
        }
    }
}

void qvdoc_task_manager::scheduler_thread() {
    while (!stop_event_.wait(k_scheduler_period)) guarded_pass("scheduler", [this] { scheduler_tick(); });
    // The per-run objects belong to this thread, so it lets them go itself.
    CriticalSectionLock guard(lock_);
    settle_store();
    for (auto& task : tasks_) task->release_runtime_objects();
    tasks_.clear();
}

void qvdoc_task_manager::cmd_link_thread() {
    OleInitialize(nullptr);
    while (!stop_event_.wait(k_cmd_link_period)) guarded_pass("command link", [this] { poll_cmd_links(); });
    OleUninitialize();
}

std::uint32_t qvdoc_task_manager::compute_next_run(const qvdoc_task& task, std::uint32_t now) const {
    return ::compute_next_run(task.settings(), now, shifts_, task.LastRun);
}

rc_ptr<qvdoc_task> qvdoc_task_manager::add_task(const qvdoc_task_settings& settings) {
    rc_ptr<qvdoc_task> task = rc_make<qvdoc_task>();
    task->settings() = settings;
    CriticalSectionLock guard(lock_);
    // A refused task's key is still in the store: a new task must not take it over.
    add_task_with_new_id(tasks_, task, refused_ids_);
    task->NextRun = compute_next_run(*task, now());
    if (task->Flags & TF_BY_COMMAND) attach_cmd_link(task->Cmd.Project, task->Cmd.NodeID, task->CmdLink);
    mark_changed(*task);
    store_task(task.get(), qvdoc_save_scope::all);
    return task;
}

void qvdoc_task_manager::update_task(qvdoc_task* task, const qvdoc_task_settings& settings) {
    if (!task) return;
    CriticalSectionLock guard(lock_);
    const qvdoc_task_settings& old = task->settings();
    bool source_changed = old.SrcPath != settings.SrcPath;
    bool output_changed = old.DstPath != settings.DstPath;
    bool print_changed = ((old.Flags ^ settings.Flags) & TF_PRINT) != 0;
    bool ftp_changed = ((old.Flags ^ settings.Flags) & TF_PUBLISH) != 0 || !old.Ftp.same_server(settings.Ftp);
    bool mail_changed = ((old.Flags ^ settings.Flags) & TF_MAIL) != 0 || !old.Mail.equals(settings.Mail);

    task->settings() = settings;
    if (output_changed) {
        // What lies in the old folder is forgotten, not deleted.
        task->CurrentFiles.clear();
        task->PersistFiles.clear();
        task->OldFiles.clear();
        task->OldFilesWait.reset();
        task->MasterFile.clear();
    }
    if ((settings.Flags & (TF_PRINT | TF_PUBLISH | TF_MAIL)) && (settings.Flags & TF_DELETE_AFTER))
        task->PersistFiles.clear();
    if (ftp_changed) task->clear_upload_lists();
    task->NextRun = compute_next_run(*task, now());
    if (settings.Flags & TF_BY_COMMAND)
        attach_cmd_link(settings.Cmd.Project, settings.Cmd.NodeID, task->CmdLink);
    else
        task->CmdLink.reset();

    std::uint32_t state = task->State;
    if (source_changed || output_changed) {
        state &= ~(TS_RUN | TS_PRINT_NOW | TS_COPY_PENDING);
        state |= TS_RELEASE;
    }
    if (output_changed || print_changed) state &= ~(TS_PRINT_PENDING | TS_PRINT_FAILED);
    if (output_changed || ftp_changed) state &= ~(TS_UPLOAD_PENDING | TS_UPLOAD_FAILED);
    if (output_changed || mail_changed) state &= ~(TS_MAIL_PENDING | TS_MAIL_FAILED);
    task->State = state;
    mark_changed(*task);
    store_task(task, qvdoc_save_scope::all);
}

void qvdoc_task_manager::delete_task(qvdoc_task* task) {
    if (!task) return;
    rc_ptr<qvdoc_task> hold = rc_ptr<qvdoc_task>::share(task);
    CriticalSectionLock guard(lock_);
    task->State &= ~(TS_RUN | TS_PRINT_NOW | TS_PENDING_MASK);
    task->remove_key();
    task->State |= TS_DELETED;
    std::erase_if(tasks_, [task](const rc_ptr<qvdoc_task>& t) { return t.get() == task; });
    if (task->ChangeListed) {
        std::erase_if(changed_, [task](const rc_ptr<qvdoc_task>& t) { return t.get() == task; });
        task->ChangeListed = false;
    }
}

void qvdoc_task_manager::pause_task(qvdoc_task* task, bool pause) {
    if (!task) return;
    CriticalSectionLock guard(lock_);
    if (pause) {
        task->Flags |= TF_PAUSED;
        cancel_deliveries(task);
    } else {
        task->Flags &= ~TF_PAUSED;
    }
    store_task(task, qvdoc_save_scope::all);
}

void qvdoc_task_manager::cancel_deliveries(qvdoc_task* task) {
    task->State = (task->State & ~TS_PENDING_MASK) | TS_RELEASE;
}

void qvdoc_task_manager::run_now(qvdoc_task* task, bool print) {
    if (!task) return;
    CriticalSectionLock guard(lock_);
    task->State |= TS_RUN;
    if (print) task->State |= TS_PRINT_NOW;
}

rc_ptr<qvdoc_task> qvdoc_task_manager::find_task(std::uint32_t id) {
    CriticalSectionLock guard(lock_);
    for (const auto& t : tasks_)
        if (t->Id == id) return t;
    return nullptr;
}

bool qvdoc_task_manager::plan_again_after_clock_back(std::uint32_t tick) {
    bool any = false;
    for (const auto& task : tasks_) {
        // A plan further ahead than the schedule reaches from now would leave
        // the task silent until the clock came round to it again.
        if (task->NextRun == 0 || task->NextRun <= latest_next_run(task->settings(), tick, shifts_)) continue;
        task->NextRun = compute_next_run(*task, tick);
        mark_changed(*task);
        any = true;
    }
    return any;
}

void qvdoc_task_manager::scheduler_tick() {
    const std::uint32_t previous_tick = tick_time_;
    tick_time_ = now();
    const std::uint32_t tick = tick_time_;
    bool replanned = false;
    bool notice = false;
    bool housekeeping = false;
    std::vector<rc_ptr<qvdoc_task>> queue;
    std::vector<rc_ptr<qvdoc_task>> retired;  // their finished files became old files
    {
        CriticalSectionLock guard(lock_);
        // The plans were made with the clock as it read at the last tick.
        if (tick < previous_tick) replanned = notice = plan_again_after_clock_back(tick);
        for (const auto& task : tasks_) {
            if (task->State & TS_RELEASE) {
                task->release_runtime_objects();
                task->State &= ~TS_RELEASE;
            }
            if (task->NextRun == 0) {
                task->NextRun = compute_next_run(*task, tick);
                if (task->NextRun != 0) {
                    mark_changed(*task);
                    notice = true;
                }
            }
            bool paused = (task->Flags & TF_PAUSED) != 0;
            // A paused task's due run is skipped, not postponed.
            if (paused && task->NextRun != 0 && static_cast<std::int32_t>(task->NextRun - tick) <= 0) {
                task->NextRun = compute_next_run(*task, tick);
                mark_changed(*task);
                notice = true;
            }
            if (task->NextRun == 0 || static_cast<std::int32_t>(task->NextRun - tick) > 600 || paused) task->release_runtime_objects();
            if (!paused && task->NextRun != 0 && task->NextRun <= tick) task->State |= TS_RUN;
            if ((!task->MasterFile.empty() || !task->CurrentFiles.empty()) && !(task->State & TS_PENDING_MASK)) {
                if (!task->MasterFile.empty()) task->OldFiles.push_back(std::move(task->MasterFile));
                task->MasterFile.clear();
                for (auto& f : task->CurrentFiles) task->OldFiles.push_back(std::move(f));
                task->CurrentFiles.clear();
                retired.push_back(task);
                housekeeping = true;
            }
            if (task->State & TS_RUN) queue.push_back(task);
        }
    }
    if (replanned) log_message(IDS_LOG_CLOCK_BACK, static_cast<unsigned>(previous_tick - tick));
    if (notice) notify_changed();
    // Saved one at a time, each under the lock for itself: after a start every
    // task may have some, and a pass of saves under one hold of the lock would
    // stop the window and the workers for all of them.
    for (const auto& task : retired) {
        CriticalSectionLock guard(lock_);
        store_task(task.get(), qvdoc_save_scope::runtime);
    }

    for (const auto& task : queue) {
        // What escapes one run is logged, and the next task runs.
        try {
            run_task(task.get());
        } catch (...) {
            log_task_failure(task.get());
        }
        task->release_runtime_objects();
        notify_changed();
    }

    if (housekeeping || tick - last_housekeeping_ > 5) {
        std::vector<rc_ptr<qvdoc_task>> all;
        {
            CriticalSectionLock guard(lock_);
            last_housekeeping_ = tick;
            all = tasks_;
            for (const auto& task : tasks_) copy_to_destination(task.get());
        }
        // Each task's deletions take the lock for themselves and let it go while they unlink.
        for (const auto& task : all) delete_old_files(task.get());
        CriticalSectionLock guard(lock_);
        catch_up_store();
    }
}

bool qvdoc_task_manager::store_task(qvdoc_task* task, qvdoc_save_scope scope, bool with_seq_no) {
    const qvdoc_unstored before = task->Unstored;
    // After a save that failed, the next save writes what it left unstored.
    if (before == qvdoc_unstored::all)
        scope = qvdoc_save_scope::all;
    else if (before == qvdoc_unstored::runtime && scope == qvdoc_save_scope::old_files)
        scope = qvdoc_save_scope::runtime;
    std::string why;
    const qvdoc_save_result result = task->save_to_store(scope, &why, with_seq_no ? &seq_no_ : nullptr);
    if (with_seq_no) {
        if (result == qvdoc_save_result::saved)
            seq_no_owed_ = false;
        else if (result == qvdoc_save_result::failed)
            seq_no_owed_ = true;  // said with the task's failure below
        else
            save_seq_no();  // no key of the task to write it with
    }
    switch (result) {
        case qvdoc_save_result::saved:
            task->Unstored = qvdoc_unstored::none;
            task->KeyRemoved = false;
            return true;
        case qvdoc_save_result::deleted:
            task->Unstored = qvdoc_unstored::none;
            return false;
        case qvdoc_save_result::no_key:
            // Removed from outside (an import): it stays removed, and only an
            // operator's change of the task stores it again.
            if (!task->KeyRemoved)
                log_message(IDS_LOG_TASK_KEY_REMOVED, task->Id, reg_hive_file(HKEY_LOCAL_MACHINE).c_str());
            task->KeyRemoved = true;
            task->Unstored = qvdoc_unstored::none;
            return false;
        case qvdoc_save_result::failed:
            break;
    }
    if (before == qvdoc_unstored::none) unstored_.push_back(rc_ptr<qvdoc_task>::share(task));
    if (before != qvdoc_unstored::all)
        task->Unstored = scope == qvdoc_save_scope::all ? qvdoc_unstored::all : qvdoc_unstored::runtime;
    store_failed(why);
    return false;
}

bool qvdoc_task_manager::save_seq_no() {
    std::string why;
    seq_no_owed_ = !::save_seq_no(seq_no_, &why);
    if (seq_no_owed_) store_failed(why);
    return !seq_no_owed_;
}

void qvdoc_task_manager::store_failed(const std::string& why) {
    if (store_fault_.first(why)) log_message(IDS_LOG_STORE_WRITE, why.c_str());
}

void qvdoc_task_manager::catch_up_store() {
    // A fault said is over once nothing is owed, even where a later save of
    // its own (the counter's at the next run) ended it.
    if (unstored_.empty() && !seq_no_owed_ && !store_fault_.open()) return;
    // While the store still fails, one failed save tells: the others wait for
    // the next pass rather than hold the lock for a save each on a slow disk.
    if (seq_no_owed_ && !save_seq_no()) return;
    // A task whose save fails again stays in the list, and so do those after it.
    const std::vector<rc_ptr<qvdoc_task>> owed = std::move(unstored_);
    unstored_.clear();
    bool failed = false;
    for (const auto& task : owed) {
        if (task->Unstored == qvdoc_unstored::none) continue;
        if (!failed) failed = !store_task(task.get(), qvdoc_save_scope::runtime) && task->Unstored != qvdoc_unstored::none;
        if (task->Unstored != qvdoc_unstored::none &&
            std::find(unstored_.begin(), unstored_.end(), task) == unstored_.end())
            unstored_.push_back(task);
    }
    if (!unstored_.empty() || seq_no_owed_) return;
    if (store_fault_.end()) log_message(IDS_LOG_STORE_WRITTEN, reg_hive_file(HKEY_LOCAL_MACHINE).c_str());
}

void qvdoc_task_manager::settle_store() {
    catch_up_store();
    const std::string why = store_fault_.last();
    for (const auto& task : unstored_) {
        log_message(IDS_LOG_TASK_UNSTORED, task->Id, why.c_str());
        task->Unstored = qvdoc_unstored::none;
    }
    if (seq_no_owed_) log_message(IDS_LOG_SEQ_NO_UNSTORED, static_cast<unsigned>(seq_no_), why.c_str());
    unstored_.clear();
    seq_no_owed_ = false;
    store_fault_.end();
}
