// FTP publication: the upload thread's pass. Each document goes up with its
// files under their own names; the master is renamed to the published name
// only when everything is up, so the published name always shows a complete
// page; then the previous publication's files are deleted.
#include <algorithm>

#include "core/path.h"
#include "server/ftp_session.h"
#include "server/log.h"
#include "server/task_manager.h"

namespace {

bool contains(const qvdoc_string_list& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

void append(qvdoc_string_list& to, const qvdoc_string_list& from) { to.insert(to.end(), from.begin(), from.end()); }

// The published name: the file name of the output path.
std::string published_name(const std::string& dst) {
    std::string folder = dst, name;
    path_split(folder, name);
    return name;
}

}  // namespace

void qvdoc_task_manager::upload_pass() {
    const std::uint32_t start = now();
    std::uint32_t soonest = 0;
    std::vector<rc_ptr<qvdoc_task>> taken;
    {
        CriticalSectionLock guard(lock_);
        for (const auto& task : tasks_) {
            if (!(task->State & TS_UPLOAD_PENDING)) continue;
            std::uint32_t since = start - task->LastUploadTry;
            if (task->LastUploadTry != 0 && task->Ftp.Repeat != 0 && since < task->Ftp.Repeat) {
                std::uint32_t wait = task->Ftp.Repeat - since;
                if (soonest == 0 || wait < soonest) soonest = wait;
            } else {
                taken.push_back(task);
            }
        }
    }
    if (taken.empty()) {
        if (soonest == 0 || soonest >= k_ftp_keep_open_s) the_ftp_session.disconnect();
        return;
    }

    // A failed upload stays pending: it is tried again after Repeat seconds.
    static const delivery_bits bits{TS_UPLOAD_PENDING, TS_UPLOADING, TS_UPLOAD_FAILED, &qvdoc_task::LastUpload,
                                    delivery_bits::keep};
    delivery_pass(
        taken, bits,
        [this](qvdoc_task& task) {
            // A stop leaves the remaining tasks alone: nothing pending outlives the program.
            if (stop_event_.is_set()) return false;
            if (upload_needed(&task)) return true;
            // Already published, or publishing is off.
            task.State &= ~TS_UPLOAD_PENDING;
            return false;
        },
        [this](qvdoc_task* task) { return upload_task(task); },
        [this](qvdoc_task& task) { task.LastUploadTry = now(); });
}

void qvdoc_task_manager::upload_thread() {
    the_ftp_session.clear_close_request();
    while (!stop_event_.wait(k_upload_period)) guarded_pass("upload", [this] { upload_pass(); });
    the_ftp_session.disconnect();
}

bool qvdoc_task_manager::upload_needed(qvdoc_task* task) {
    CriticalSectionLock guard(lock_);
    if (!(task->Flags & TF_PUBLISH)) return false;
    const qvdoc_string_list& current = task->Upload.Current;
    return current.empty() || current.front().empty() || current.front() != task->MasterFile;
}

bool qvdoc_task_manager::check_interrupted_upload(qvdoc_task* task) {
    CriticalSectionLock guard(lock_);
    qvdoc_upload_lists& up = task->Upload;
    if (up.Proc.empty() || up.Proc.front() == task->MasterFile) return true;
    // A newer document has replaced the one being uploaded: its files go.
    append(up.Del, up.Proc);
    up.Proc.clear();
    store_task(task, qvdoc_save_scope::runtime);
    return false;
}

bool qvdoc_task_manager::delete_superseded_uploads(qvdoc_task* task) {
    qvdoc_string_list del, keep;
    {
        CriticalSectionLock guard(lock_);
        del = task->Upload.Del;
        // What the page online uses is never deleted, whatever the stored lists say.
        keep = task->Upload.Current;
        keep.push_back(published_name(task->DstPath));
    }
    qvdoc_string_list done;
    for (const auto& name : del) {
        // A name that belongs to the page online, or that no command may carry,
        // is dropped without being sent.
        if (contains(keep, name) || !inet::inet_is_safe_file_name(name) || the_ftp_session.delete_if_listed(name.c_str()))
            done.push_back(name);
    }
    if (done.empty()) return false;
    CriticalSectionLock guard(lock_);
    qvdoc_string_list& list = task->Upload.Del;
    auto before = list.size();
    std::erase_if(list, [&](const std::string& n) { return contains(done, n); });
    if (list.size() == before) return false;
    store_task(task, qvdoc_save_scope::runtime);
    return true;
}

bool qvdoc_task_manager::upload_task(qvdoc_task* task) {
    qvdoc_ftp_settings ftp;
    std::string folder, published;
    {
        CriticalSectionLock guard(lock_);
        ftp = task->Ftp;
        folder = task->DstPath;
    }
    path_split(folder, published);
    const char* host = ftp.Host.c_str();

    if (!the_ftp_session.connect(ftp)) {
        log_message(IDS_LOG_FTP_CONNECT, host, ftp.Login.c_str(), the_ftp_session.last_error_text.c_str());
        return false;
    }
    std::string remote = ftp.Subdir.empty() ? "/" : ftp.Subdir[0] == '/' ? ftp.Subdir : "/" + ftp.Subdir;
    if (!the_ftp_session.change_dir(remote.c_str())) {
        log_message(IDS_LOG_FTP_CHDIR, host, remote.c_str(), the_ftp_session.last_error_text.c_str());
        return false;
    }

    bool result = false;
    // Each cycle works from one listing; a newer master arriving meanwhile starts a new cycle.
    for (bool again = true; again;) {
        again = false;
        if (!the_ftp_session.list_dir()) {
            log_message(IDS_LOG_FTP_ERROR, host, the_ftp_session.last_error_text.c_str());
            break;
        }
        check_interrupted_upload(task);
        delete_superseded_uploads(task);

        qvdoc_string_list files;
        {
            CriticalSectionLock guard(lock_);
            if (!(task->State & TS_UPLOAD_PENDING)) {
                // Withdrawn: a new run has begun, or the task was changed, paused or deleted.
                log_message(IDS_LOG_FTP_ABORTED, host);
                break;
            }
            if (task->MasterFile.empty()) break;
            files.push_back(task->MasterFile);
            append(files, task->CurrentFiles);
        }

        bool failed = false;
        for (const auto& name : files) {
            std::string local = folder;
            path_append(local, name);
            bool may_skip;
            {
                // Only a file this publication has put up itself may be taken as
                // already there: a same-named remote file could be left from
                // another publication (sequence numbers repeat).
                CriticalSectionLock guard(lock_);
                qvdoc_string_list& proc = task->Upload.Proc;
                may_skip = !proc.empty() && proc.front() == task->MasterFile && contains(proc, name);
                // The name is stored before the first byte goes: a server killed
                // during the transfer leaves a part of the file on the FTP
                // server, and the next publication must know to delete it.
                if (!contains(proc, name)) {
                    proc.push_back(name);
                    store_task(task, qvdoc_save_scope::runtime);
                }
            }
            bool ok = the_ftp_session.put_file(path_to_native(local).c_str(), name.c_str(), nullptr, may_skip);

            CriticalSectionLock guard(lock_);
            if (!(task->State & TS_UPLOAD_PENDING)) {
                log_message(IDS_LOG_FTP_ABORTED, host);
                failed = true;
            } else if (!ok) {
                log_message(IDS_LOG_FTP_UPLOAD, host, name.c_str(), the_ftp_session.last_error_text.c_str());
                failed = true;
            } else if (!check_interrupted_upload(task)) {
                again = true;
            }
            if (failed || again) break;
        }
        if (failed || again) continue;

        if (!the_ftp_session.rename_file(files.front().c_str(), published.c_str())) {
            log_message(IDS_LOG_FTP_RENAME, host, files.front().c_str(), published.c_str(),
                        the_ftp_session.last_error_text.c_str());
            break;
        }
        {
            CriticalSectionLock guard(lock_);
            qvdoc_upload_lists& up = task->Upload;
            append(up.Del, up.Current);
            up.Current = std::move(up.Proc);
            up.Proc.clear();
            store_task(task, qvdoc_save_scope::runtime);
        }
        delete_superseded_uploads(task);
        result = true;
    }

    CriticalSectionLock guard(lock_);
    store_task(task, qvdoc_save_scope::runtime);
    return result;
}
