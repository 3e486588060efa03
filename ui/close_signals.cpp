#include "ui/close_signals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include "platform/signal/stop_signals.h"

bool install_close_signals(std::function<void()> handler) {
    int fd = stop_signals_install();
    if (fd < 0) return false;
    // Owned by the application object, so it goes with the event loop.
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [handler] {
        stop_signals_drain();
        if (handler) handler();
    });
    return true;
}
