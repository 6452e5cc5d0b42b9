// Programs that tests and benchmarks run as child processes: started with
// their output in a file or on a pipe, signalled, stopped and reaped by their
// own process id only.  The tests start every program they run here.
#pragma once

#include <sys/types.h>

#include <csignal>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vltest {

// How ChildProcess::start sets up the child beyond its arguments.
struct ChildOptions {
    // The file that gets the child's standard output and error ("": the
    // child keeps this process's own).
    std::string logPath;
    // When set, standard output and error go to a pipe instead, whose read
    // end (close-on-exec) is stored here; the caller reads and closes it.
    int* pOutputPipe = nullptr;
    // The child starts with SIGTERM blocked, as a launcher that blocks it
    // would leave it.
    bool blockSigterm = false;
    // Descriptors handed to the child under other numbers: {this process's
    // descriptor, the number the child sees} (for example a browser's
    // DevTools pipe on 3 and 4).  Use numbers of 10 and up on this side.
    std::vector<std::pair<int, int>> passDescriptors;
};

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
    // The same with the choices of options.
    bool start(const std::vector<std::string>& args, const ChildOptions& options);
    // Sends the signal to the child, if it is still running; true when sent.
    bool sendSignal(int signalNumber) const;
    // Sends the signal and waits up to 5 s for the child to end, then kills
    // it.  Returns the wait status, or -1 when it had to be killed.
    int stop(int signalNumber);
    // Waits up to timeoutMs for the child to end by itself (0: only looks).
    bool waitExit(int timeoutMs);

    // Everything the child has written so far to its log file.
    std::string output() const;
    // The wait status once the child has ended, else -1.
    int exitStatus() const { return status_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::string log_;
};

// Runs args (args[0] looked up in PATH) to its end with its output in logPath
// (see ChildOptions).  Returns the wait status, or -1 when no process could be
// made or it did not end within timeoutMs (it is then killed).
int runToEnd(const std::vector<std::string>& args, const std::string& logPath = "",
             int timeoutMs = 30000);

// The whole content of a file; "" when it cannot be read.
std::string readFile(const std::string& path);
// The whole content of a file; missing when it does not exist or cannot be
// read.
std::string readFileOr(const std::string& path, const std::string& missing);
// Replaces the file's content with text; false when it cannot be written.
bool writeFile(const std::string& path, const std::string& text);

// Polls done() every 50 ms until it holds or timeoutMs have passed; the
// last answer.
bool waitFor(const std::function<bool()>& done, int timeoutMs);

}  // namespace vltest
