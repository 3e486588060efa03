// The print thread: it owns the printer (the hidden window with the browser
// control) and prints the master file of every task with a print request.
#include <memory>

#include "core/path.h"
#include "server/log.h"
#include "server/printer.h"
#include "server/task_manager.h"

namespace {

constexpr DWORD QS_ALLEVENTS = 0x04BF;

}  // namespace

void qvdoc_task_manager::print_thread() {
    OleInitialize(nullptr);
    auto printer = std::make_unique<qvdoc_printer>();
    // Without a control every load fails and is logged.
    printer->create();
    HANDLE stop = stop_event_.handle();
    for (;;) {
        DWORD r = MsgWaitForMultipleObjects(1, &stop, 0, k_print_period, QS_ALLEVENTS);
        pump_thread_messages();
        if (r == WAIT_OBJECT_0 || r == WAIT_FAILED) break;
        guarded_pass("print", [&] { print_pass(*printer); });
    }
    printer->close();
    OleUninitialize();
    printer.reset();
}

void qvdoc_task_manager::print_pass(qvdoc_printer& printer) {
    // A failed print is not tried again.
    static const delivery_bits bits{TS_PRINT_PENDING, TS_PRINTING, TS_PRINT_FAILED, &qvdoc_task::LastPrint,
                                    delivery_bits::end_unless_newer};
    delivery_pass(
        pending_tasks(TS_PRINT_PENDING), bits, [](qvdoc_task& task) { return (task.State & TS_PRINT_PENDING) != 0; },
        [&](qvdoc_task* task) { return print_task_document(printer, task); });
}

bool qvdoc_task_manager::print_task_document(qvdoc_printer& printer, qvdoc_task* task) {
    std::string path, name;
    {
        CriticalSectionLock guard(lock_);
        if (task->MasterFile.empty()) return true;
        path = task->DstPath;
        path_split(path, name);
        path_append(path, task->MasterFile);
    }
    std::string native = path_to_native(path);
    if (!printer.load_document(native)) {
        log_message(IDS_LOG_PRINT_LOAD, path.c_str());
        return false;
    }
    if (!printer.print_document()) {
        log_message(IDS_LOG_PRINT, path.c_str());
        return false;
    }
    return true;
}
