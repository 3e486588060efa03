// The mail thread: for every task with a mail request it writes the mail's INI
// file, runs the mail agent on it and deletes the file again.
#include "platform/tempfile/tempfile.h"
#include "server/log.h"
#include "server/mail.h"
#include "server/task_manager.h"
#include "server/temp_files.h"

void qvdoc_task_manager::mail_thread() {
    while (!stop_event_.wait(k_mail_period)) guarded_pass("mail", [this] { mail_pass(); });
}

void qvdoc_task_manager::mail_pass() {
    // A failed mail is not tried again; the next run makes a new request.
    static const delivery_bits bits{TS_MAIL_PENDING, TS_MAILING, TS_MAIL_FAILED, &qvdoc_task::LastMail,
                                    delivery_bits::end};
    qvdoc_mail_job job;
    delivery_pass(
        pending_tasks(TS_MAIL_PENDING), bits,
        [&job](qvdoc_task& task) {
            // A request cancelled meanwhile (task deleted, paused or edited) is not sent.
            if (!(task.State & TS_MAIL_PENDING)) return false;
            if (!mail_enabled(task)) {
                task.State &= ~TS_MAIL_PENDING;
                return false;
            }
            job.copy_from(task);
            return true;
        },
        [&](qvdoc_task*) { return send_task_mail(job); });
}

bool qvdoc_task_manager::send_task_mail(const qvdoc_mail_job& job) {
    temp_file ini;
    if (!make_temp_ini_name(ini)) {
        log_message(IDS_LOG_INI_WRITE, "");
        return false;
    }
    bool ok;
    if (!write_mail_ini(ini, job)) {
        log_message(IDS_LOG_INI_WRITE, ini.path().c_str());
        ok = false;
    } else {
        ok = run_mail_agent(job, ini.path());
    }
    // The file holds the password: it goes as soon as the agent has ended,
    // whatever the outcome.
    remove_server_temp_file(ini.path());
    return ok;
}
