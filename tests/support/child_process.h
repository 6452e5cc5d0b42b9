// Test programs run as child processes: started with their output in a
// file, stopped and reaped by their process id.
#pragma once

#include <sys/types.h>

#include <csignal>

#include <functional>
#include <string>
#include <vector>

namespace vltest {

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // A child still running is stopped with SIGTERM (see stop).
    ~ChildProcess() { stop(SIGTERM); }

    // Runs args[0] (looked up in PATH) with args; its standard output and
    // error go to logPath.  False when no process could be made.
    bool start(const std::vector<std::string>& args, const std::string& logPath);
    // Sends the signal and waits up to 5 s for the child to end, then kills
    // it.  Returns the wait status, or -1 when it had to be killed.
    int stop(int signalNumber);
    // Waits up to timeoutMs for the child to end by itself.
    bool waitExit(int timeoutMs);

    // Everything the child has written so far.
    std::string output() const;
    // The wait status once the child has ended, else -1.
    int exitStatus() const { return status_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::string log_;
};

// The whole content of a file; "" when it cannot be read.
std::string readFile(const std::string& path);

// Polls done() every 50 ms until it holds or timeoutMs have passed; the
// last answer.
bool waitFor(const std::function<bool()>& done, int timeoutMs);

}  // namespace vltest
