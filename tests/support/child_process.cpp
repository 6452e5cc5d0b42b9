#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace vltest {

bool ChildProcess::start(const std::vector<std::string>& args, const std::string& logPath)
{
    ChildOptions options;
    options.logPath = logPath;
    return start(args, options);
}

bool ChildProcess::start(const std::vector<std::string>& args, const ChildOptions& options)
{
    stop(SIGTERM);
    log_ = options.pOutputPipe != nullptr ? std::string() : options.logPath;
    status_ = -1;
    if (args.empty()) {
        return false;
    }
    // Everything the child needs is made before fork: a child of a program
    // with threads may only make async-signal-safe calls until it execs.
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    int output = -1;
    int pipeRead = -1;
    if (options.pOutputPipe != nullptr) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return false;
        }
        pipeRead = fds[0];
        output = fds[1];
    } else if (!options.logPath.empty()) {
        output = open(options.logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    sigset_t blocked;
    sigemptyset(&blocked);
    if (options.blockSigterm) {
        sigaddset(&blocked, SIGTERM);
    }

    pid_ = fork();
    if (pid_ == 0) {
        // dup2 leaves the copies open across exec.
        if (output >= 0) {
            dup2(output, 1);
            dup2(output, 2);
        }
        for (const auto& pass : options.passDescriptors) {
            dup2(pass.first, pass.second);
        }
        sigprocmask(SIG_BLOCK, &blocked, nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    if (output >= 0) {
        close(output);
    }
    if (pid_ < 0) {
        if (pipeRead >= 0) {
            close(pipeRead);
        }
        return false;
    }
    if (options.pOutputPipe != nullptr) {
        *options.pOutputPipe = pipeRead;
    }
    return true;
}

bool ChildProcess::sendSignal(int signalNumber) const
{
    return pid_ > 0 && kill(pid_, signalNumber) == 0;
}

int ChildProcess::stop(int signalNumber)
{
    if (pid_ <= 0) {
        return status_;
    }
    kill(pid_, signalNumber);
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, &status_, WNOHANG) == pid_) {
            pid_ = -1;
            return status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // SIGKILL cannot be caught or blocked, so the wait below needs no time limit. status_ then
    // holds the wait status of the kill, although -1 is returned.
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
    pid_ = -1;
    return -1;
}

bool ChildProcess::waitExit(int timeoutMs)
{
    return waitFor(
        [this] {
            if (pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == pid_) {
                pid_ = -1;
            }
            return pid_ <= 0;
        },
        timeoutMs);
}

std::string ChildProcess::output() const { return readFile(log_); }

int runToEnd(const std::vector<std::string>& args, const std::string& logPath, int timeoutMs)
{
    ChildProcess child;
    if (!child.start(args, logPath)) {
        return -1;
    }
    if (!child.waitExit(timeoutMs)) {
        child.stop(SIGKILL);
        return -1;
    }
    return child.exitStatus();
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string readFileOr(const std::string& path, const std::string& missing)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return missing;
    }
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out.flush());
}

bool waitFor(const std::function<bool()>& done, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A last look once the time is up. With timeoutMs 0 it is the only one, which lets waitExit(0)
    // look without sleeping.
    return done();
}

}  // namespace vltest
