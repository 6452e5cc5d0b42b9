// Serves the network service loop from the dialog's own event loop: one
// socket notifier per descriptor the loop watches (its sockets, the screen's
// change reports, sockets waiting to write) and a single-shot timer for the
// loop's deadline.  When one fires, one loop iteration runs at once (without
// a tick: ticks stay with the capture timer), so a viewer's message or a
// screen change is handled when it arrives, not at the next timer firing.
#pragma once

#include <QObject>
#include <QTimer>

#include <map>

class QSocketNotifier;

class DialogLoopWatch : public QObject {
    Q_OBJECT
public:
    explicit DialogLoopWatch(QObject* parent = nullptr);
    ~DialogLoopWatch() override;

    // Matches the notifiers to what the loop watches now and arms the
    // deadline.  Call after anything that may have opened or closed a
    // descriptor of the loop.
    void sync();
    // Drops every notifier and the deadline.
    void clear();

    // How many iterations the notifiers and the deadline have run.
    int served() const { return servedCount; }

private:
    void serve();

    struct Entry {
        QSocketNotifier* read = nullptr;
        QSocketNotifier* write = nullptr;
    };
    std::map<int, Entry> entries;
    QTimer deadline;
    int servedCount = 0;
};
