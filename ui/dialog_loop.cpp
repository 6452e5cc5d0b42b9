/*
 * Runs the network service loop from Qt's event loop. sync() asks the service loop for its
 * descriptors and next deadline and mirrors them in socket notifiers and a one-shot timer. When
 * either fires, serve() runs one iteration and syncs again, as that iteration may have changed
 * both.
 */
#include "ui/dialog_loop.h"

#include <poll.h>

#include <QSocketNotifier>

#include "net/vl_net.h"

namespace {

constexpr int32_t WATCH_LIMIT = 64;

}  // namespace

DialogLoopWatch::DialogLoopWatch(QObject* parent) : QObject(parent)
{
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    connect(&deadline, &QTimer::timeout, this, &DialogLoopWatch::serve);
}

DialogLoopWatch::~DialogLoopWatch() { clear(); }

void DialogLoopWatch::serve()
{
    ++servedCount;
    vl_serverIterate(0, 0);
    sync();
}

void DialogLoopWatch::sync()
{
    VlWatchedDescriptor wanted[WATCH_LIMIT];
    int32_t deadlineMs = -1;
    const int32_t count = vl_loopDescriptors(wanted, WATCH_LIMIT, &deadlineMs);

    auto setNotifier = [this](QSocketNotifier*& notifier, int fd, QSocketNotifier::Type type,
                              bool on) {
        if (!on) {
            delete notifier;
            notifier = nullptr;
            return;
        }
        if (notifier == nullptr) {
            notifier = new QSocketNotifier(fd, type, this);
            connect(notifier, &QSocketNotifier::activated, this, &DialogLoopWatch::serve);
        }
    };

    // Descriptors still wanted move from entries to kept with their notifiers, so what remains in
    // entries is stale. With 5 and 7 watched and 7 and 9 wanted, 7 is reused, 9 starts empty and 5
    // loses its notifiers.
    std::map<int, Entry> kept;
    for (int32_t i = 0; i < count; ++i) {
        const int fd = wanted[i].fd;
        Entry entry;
        auto found = entries.find(fd);
        if (found != entries.end()) {
            entry = found->second;
            entries.erase(found);
        }
        setNotifier(entry.read, fd, QSocketNotifier::Read, (wanted[i].events & POLLIN) != 0);
        setNotifier(entry.write, fd, QSocketNotifier::Write, (wanted[i].events & POLLOUT) != 0);
        kept[fd] = entry;
    }
    for (auto& [fd, entry] : entries) {
        delete entry.read;
        delete entry.write;
    }
    entries = std::move(kept);

    // Zero is a deadline already due; a negative value means none, so a pending one is cancelled.
    if (deadlineMs >= 0)
        deadline.start(deadlineMs);
    else
        deadline.stop();
}

void DialogLoopWatch::clear()
{
    for (auto& [fd, entry] : entries) {
        delete entry.read;
        delete entry.write;
    }
    entries.clear();
    deadline.stop();
}
