// The server's engine: the task list and the one lock that guards all task
// data, the five worker threads, the operations of the user interface and the
// scheduler's tick with the task run.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/critical_section.h"
#include "core/rc.h"
#include "platform/com/kernel.h"
#include "server/fault_notice.h"
#include "server/schedule.h"
#include "server/task.h"
#include "server/task_objects.h"
#include "server/task_store.h"

class qvdoc_printer;
struct qvdoc_mail_job;

// Where the engine's "a task's state changed" notice goes (the main window).
class qvdoc_change_receiver {
public:
    // Queues the notice for the receiver's own thread and returns at once. Called
    // from any thread; it must not take the engine lock, nor wait for anything.
    virtual void post_task_state_changed() noexcept = 0;

protected:
    ~qvdoc_change_receiver() = default;
};

class qvdoc_task_manager {
public:
    // factory: makes the run's processor and runtime source; null takes the
    // program's default (qvdoc_default_run_factory) at each run.
    explicit qvdoc_task_manager(qvdoc_run_factory* factory = nullptr);
    ~qvdoc_task_manager();
    qvdoc_task_manager(const qvdoc_task_manager&) = delete;
    qvdoc_task_manager& operator=(const qvdoc_task_manager&) = delete;

    // Removes what an earlier instance left in the server's temporary folder,
    // loads the sequence counter, the shift table and the tasks, then starts
    // the workers. Called once, before any worker exists.
    void start();
    // The loading part of start, without the workers. A store that cannot be
    // read whole is reported (daily log, standard error) and left alone: no
    // task is loaded and nothing is written to it (store_error).
    void load();
    // Why the last load could not read the task store; empty when it could.
    const std::string& store_error() const { return store_error_; }
    // The tasks that the last load left out for a text they cannot be run with
    // (reported like a store error); their keys and ids stay theirs.
    const std::vector<refused_task>& refused_tasks() const { return refused_; }
    // Ends the workers, then empties the task list. A second call changes nothing.
    void stop();

    // Registers the receiver (null: none). Once a call returns, the previous
    // receiver is not called any more, so it may be destroyed.
    void set_change_receiver(qvdoc_change_receiver* receiver);
    // Run between the wait slices of stop, to keep the caller's own messages
    // flowing (the user interface's event loop).
    void set_message_pump(std::function<void()> pump);
    // The clock the engine reads (seconds since 1970); empty restores time().
    void set_clock(std::function<std::uint32_t()> clock);

    // The operations of the user interface.
    rc_ptr<qvdoc_task> add_task(const qvdoc_task_settings& settings);
    void update_task(qvdoc_task* task, const qvdoc_task_settings& settings);
    void delete_task(qvdoc_task* task);
    void pause_task(qvdoc_task* task, bool pause);
    void run_now(qvdoc_task* task, bool print);
    // The first task with that id, or null. Takes the lock.
    rc_ptr<qvdoc_task> find_task(std::uint32_t id);

    // One pass of the scheduler: next runs, due tasks, runs, housekeeping.
    void scheduler_tick();

    // Sets the task's TS_CHANGED and lists it for the window's next refresh,
    // which then costs what changed, not what the list holds. Every change
    // of what a task's row shows goes through it; the caller holds the lock.
    void mark_changed(qvdoc_task& task);
    // The tasks marked since the last call, each once; the caller holds the lock.
    std::vector<rc_ptr<qvdoc_task>> take_changed();

    // The engine lock, for callers that read or change tasks.
    critical_section& lock() { return lock_; }
    // The task list; the caller holds the lock.
    const qvdoc_task_list& tasks() const { return tasks_; }
    const qvdoc_shift_table& shift_table() const { return shifts_; }

private:
    // Tests drive the workers' steps one at a time.
    friend struct qvdoc_engine_probe;

    void start_threads();
    // Signals the stop event and waits, in 100 ms slices with the message pump
    // run between them, until every worker has ended.
    void stop_threads();
    // Number of worker threads that have not ended.
    int running_threads();
    // Posts one notice to the receiver, if one is registered; never waits.
    void notify_changed();
    void set_run_factory(qvdoc_run_factory* factory);
    // The last sequence number handed out; takes the lock.
    std::uint32_t seq_no();

    // Saves the task and acts on the store's answer: a failure is said in the
    // log once per fault (with the store file and the reason) and what was not
    // stored is kept for a later save (the next save of the task writes it all
    // when a full save failed, and housekeeping tries again); a task whose key
    // was removed from the store meanwhile is said once and its key is not made
    // again by a run. With with_seq_no, the sequence counter goes in the same
    // save. True when the task was stored. The caller holds the lock.
    bool store_task(qvdoc_task* task, qvdoc_save_scope scope, bool with_seq_no = false);
    // The same for the sequence counter.
    bool save_seq_no();
    // Saves again what a failed save left unstored; the fault ends, and says
    // so, once nothing is left. The caller holds the lock.
    void catch_up_store();
    // At stop: a last catch-up, then a line for each task and counter still
    // unstored, whose changes the next start will not see. The caller holds the lock.
    void settle_store();
    // Says a failed save's reason, once in the store's present fault.
    void store_failed(const std::string& why);

    // Drops every pending delivery; the caller holds the lock.
    void cancel_deliveries(qvdoc_task* task);
    // The task's next run after now, from its settings and its last run.
    std::uint32_t compute_next_run(const qvdoc_task& task, std::uint32_t now) const;

    // Makes the link of that project file (letter case ignored) and node the
    // task's command link, appending a new one to the list when none matches.
    void attach_cmd_link(const std::string& project, std::int32_t node_id, rc_ptr<qvdoc_cmd_link>& link);
    // One pass of the command-link thread: drops links no task uses, polls
    // the others that are due. Calls the runtime without the lock.
    void poll_cmd_links();
    // Reads the link's command channels in one batch, marks the tasks whose
    // trigger value shows (unless paused) and resets the matched channels.
    void poll_cmd_link(qvdoc_cmd_link* link);

    // After the clock went back to tick: every plan further ahead than its
    // task's schedule reaches from tick is made again from it. True when one
    // was. The caller holds the lock.
    bool plan_again_after_clock_back(std::uint32_t tick);

    void run_task(qvdoc_task* task);
    // Logs why the task's run or delivery failed with what escaped it; called
    // from a handler of that exception.
    void log_task_failure(qvdoc_task* task) noexcept;
    bool generate_document(qvdoc_task* task);
    // Enters a file's name among the old files before the file is made, and
    // stores it, under the lock (so that a killed server's next start deletes it).
    void record_before_write(qvdoc_task* task, const std::string& output_path, const std::string& name);
    // Housekeeping steps. The copy: the caller holds the lock. The deletion of
    // old files takes it itself and lets it go while it unlinks, so the caller
    // holds it not; the entries whose deletion waits are looked at again only
    // when their retry is due or the copy at the output path has changed.
    void copy_to_destination(qvdoc_task* task);
    void delete_old_files(qvdoc_task* task);
    // At start: the copies' temporary files that a killed server left beside the output paths.
    void remove_stale_copies();
    // Finds a data source of that project among the tasks, or loads a new one.
    // *error (optional): why the project could not be loaded.
    bool get_data_source(const std::string& project_path, rc_ptr<qvdoc_data_source>& source,
                         std::string* error = nullptr);
    // The run's share of the data source of its template's project (none for an
    // empty project); false, logged, when the project cannot be loaded. Under the lock.
    bool attach_data_source(qvdoc_task* task, const std::string& project, rc_ptr<qvdoc_data_source>& source);

    // Prints the task's master file; true when it printed or there was nothing to print.
    bool print_task_document(qvdoc_printer& printer, qvdoc_task* task);
    // One pass of the print thread over the tasks with a pending print request.
    void print_pass(qvdoc_printer& printer);

    // Breaks off an FTP transfer in progress (the upload thread's connection).
    void close_ftp_connection();
    // FTP publication: one pass of the upload thread and its steps.
    void upload_pass();
    bool upload_task(qvdoc_task* task);
    // The caller holds the lock, or these take it.
    bool upload_needed(qvdoc_task* task);
    bool check_interrupted_upload(qvdoc_task* task);
    bool delete_superseded_uploads(qvdoc_task* task);
    // A pass that takes no task keeps the connection while a retry is due sooner than this.
    static constexpr std::uint32_t k_ftp_keep_open_s = 20;

    // Thread entry functions: each runs its body when given an engine and returns 0.
    static unsigned scheduler_thread_proc(void* engine);
    static unsigned upload_thread_proc(void* engine);
    static unsigned print_thread_proc(void* engine);
    static unsigned cmd_link_thread_proc(void* engine);
    static unsigned mail_thread_proc(void* engine);

    // Wait between passes, in milliseconds.
    static constexpr std::uint32_t k_scheduler_period = 500;
    static constexpr std::uint32_t k_upload_period = 2000;
    static constexpr std::uint32_t k_print_period = 1000;
    static constexpr std::uint32_t k_cmd_link_period = 500;
    static constexpr std::uint32_t k_mail_period = 2000;

    enum { k_scheduler, k_upload, k_print, k_cmd_link, k_mail, k_thread_count };

    struct worker_slot {
        kernel_thread thread;
        kernel_event ended{true, false};
        bool running = false;
    };

    std::uint32_t now() const;
    qvdoc_run_factory* factory() const;

    // Runs one pass of a worker; what escapes it is logged with the thread's
    // name, and the worker goes on with its next pass.
    void guarded_pass(const char* thread, const std::function<void()>& pass) noexcept;

    void scheduler_thread();
    void upload_thread();
    void print_thread();
    void cmd_link_thread();
    void mail_thread();
    void mail_pass();
    // Writes the mail's INI file, runs the agent on it, deletes the file; true when the mail went out.
    bool send_task_mail(const qvdoc_mail_job& job);

    // What a delivery (print, upload, mail) sets and clears in a task's state word.
    struct delivery_bits {
        std::uint32_t pending, busy, failed;
        std::uint32_t qvdoc_task::*started;  // set to the time each attempt starts
        // A failed attempt ends the request (mail), ends it unless a newer run
        // has asked again (print), or keeps it for a retry (upload). A
        // successful one always ends it unless a newer run has asked again.
        enum { end, end_unless_newer, keep } on_failure;
    };
    // The tasks whose state word has the bit, in list order, each with a reference.
    std::vector<rc_ptr<qvdoc_task>> pending_tasks(std::uint32_t bit);
    // One delivery pass: for each task, may_start decides under the lock
    // (false: passed over, with nothing marked); the attempt is marked busy,
    // deliver runs without the lock, and the outcome is settled by sequence
    // number under the lock, then settled (optional) runs there too. Each
    // change is announced with notify_changed.
    void delivery_pass(const std::vector<rc_ptr<qvdoc_task>>& tasks, const delivery_bits& bits,
                       const std::function<bool(qvdoc_task&)>& may_start,
                       const std::function<bool(qvdoc_task*)>& deliver,
                       const std::function<void(qvdoc_task&)>& settled = nullptr);

    critical_section lock_;
    qvdoc_shift_table shifts_;
    qvdoc_task_list tasks_;
    std::uint32_t tick_time_ = 0;
    std::string store_error_;
    std::vector<refused_task> refused_;
    std::vector<std::uint32_t> refused_ids_;
    std::uint32_t seq_no_ = 0;
    std::uint32_t last_housekeeping_ = 0;

    // Under the lock: the tasks and the counter that wait for a save that
    // failed, and the reasons said in the present fault of the store. A task
    // stays here while it is unstored, in the list or not (a worker's last save
    // may fail after the list is emptied at stop).
    std::vector<rc_ptr<qvdoc_task>> unstored_;
    bool seq_no_owed_ = false;
    fault_notice store_fault_;

    worker_slot threads_[k_thread_count];
    kernel_event stop_event_{true, false};
    std::vector<rc_ptr<qvdoc_cmd_link>> cmd_links_;
    std::vector<rc_ptr<qvdoc_task>> changed_;

    qvdoc_run_factory* factory_ = nullptr;
    std::function<std::uint32_t()> clock_;
    std::function<void()> pump_;

    std::mutex receiver_mutex_;
    qvdoc_change_receiver* receiver_ = nullptr;
};
