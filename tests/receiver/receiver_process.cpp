/*
 * Runs the receiver program as a child process and turns its output pipe into lines that a test
 * can wait for, count or print. There is no reader thread: output stays in the pipe until
 * waitLine, output, countLines or wait pulls it in through readMore, and they all share one list
 * of lines. start has to come first, and stop is a signal followed by wait. The other helpers
 * stand alone and cover an HTTP exchange, PNG decoding, a temporary directory and a listener that
 * records what a client sends.
 */
#include "tests/receiver/receiver_process.h"
#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace {

// Uses the steady clock, so a change of the system time cannot stretch or cut a deadline.
int64_t nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// Ends a child that a failed assertion left running. The pipe is closed afterwards because stop
// still reads from it.
ReceiverProcess::~ReceiverProcess()
{
    if (child_.pid() > 0)
        stop(5000);
    if (outFd_ >= 0)
        close(outFd_);
}

bool ReceiverProcess::start(const std::vector<std::string>& args, bool blockSigterm)
{
    std::vector<std::string> all = {VLRECEIVER_PATH};
    all.insert(all.end(), args.begin(), args.end());
    vltest::ChildOptions options;
    options.pOutputPipe = &outFd_;
    options.blockSigterm = blockSigterm;
    return child_.start(all, options);
}

// Does at most one read and moves complete lines to lines_. False means either that nothing came
// in time or that the pipe has ended; callers tell them apart by outFd_, which is -1 after the
// end. With "ab\ncd", "ab" becomes a line and "cd" waits in pending_ for its newline.
bool ReceiverProcess::readMore(int timeoutMs)
{
    struct pollfd p = {outFd_, POLLIN, 0};
    if (outFd_ < 0 || poll(&p, 1, timeoutMs) <= 0)
        return false;
    char buffer[4096];
    ssize_t n = read(outFd_, buffer, sizeof buffer);
    if (n <= 0) {
        close(outFd_);
        outFd_ = -1;
        return false;
    }
    pending_.append(buffer, static_cast<size_t>(n));
    size_t end;
    while ((end = pending_.find('\n')) != std::string::npos) {
        lines_.push_back(pending_.substr(0, end));
        pending_.erase(0, end + 1);
    }
    return true;
}

// Lines passed over on the way to a match are not looked at again, so waits must follow the order
// in which the program prints. After waiting for "snapshot ", an earlier "request " line can no
// longer be found here, though output and countLines still see it.
std::string ReceiverProcess::waitLine(const std::string& prefix, int timeoutMs)
{
    int64_t deadline = nowMs() + timeoutMs;
    for (;;) {
        for (; cursor_ < lines_.size(); ++cursor_) {
            if (lines_[cursor_].compare(0, prefix.size(), prefix) == 0)
                return lines_[cursor_++];
        }
        int64_t left = deadline - nowMs();
        if (left <= 0)
            return "";
        // A false result with the pipe still open is only a time-out or an interrupted poll, and
        // the deadline check above decides. A closed pipe can bring no more lines, so waiting
        // longer is pointless.
        if (!readMore(static_cast<int>(left)) && outFd_ < 0)
            return "";
    }
}

std::string ReceiverProcess::output()
{
    while (readMore(0)) {
    }
    std::string all;
    for (const std::string& line : lines_)
        all += line + "\n";
    return all + pending_;
}

int ReceiverProcess::countLines(const std::string& prefix)
{
    // Called for its side effect of reading what has arrived; the returned text is not needed.
    output();
    int count = 0;
    for (const std::string& line : lines_)
        count += line.compare(0, prefix.size(), prefix) == 0;
    return count;
}

int ReceiverProcess::stop(int timeoutMs)
{
    if (child_.pid() <= 0)
        return -1;
    child_.sendSignal(SIGTERM);
    return wait(timeoutMs);
}

int ReceiverProcess::wait(int timeoutMs)
{
    if (child_.pid() <= 0)
        return -1;
    int64_t deadline = nowMs() + timeoutMs;
    for (;;) {
        // Keeps emptying the pipe while waiting. A child that fills it would block in its write
        // and never reach its exit.
        while (readMore(0)) {
        }
        if (child_.waitExit(0))
            break;
        if (nowMs() >= deadline) {
            child_.stop(SIGKILL);
            return -1;
        }
        usleep(10000);
    }
    // Collects what the child wrote just before it ended. The 50 ms limit matters if another
    // process still holds the write end, as the pipe would then not report its end.
    while (readMore(50)) {
    }
    int status = child_.exitStatus();
    // Death by a signal also gives -1, the same as a time-out.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string lineField(const std::string& line, const std::string& name)
{
    // The leading space keeps "port" from matching inside "viewport=". It also means that a field
    // at the very start of a line is not found.
    std::string key = " " + name + "=";
    size_t at = line.find(key);
    if (at == std::string::npos)
        return "";
    at += key.size();
    if (at < line.size() && line[at] == '"') {
        size_t end = line.find('"', at + 1);
        return line.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    }
    // Without a following space, find gives npos; the difference is still larger than what
    // remains, and substr stops at the end of the line.
    return line.substr(at, line.find(' ', at) - at);
}

std::string httpExchange(uint16_t port, const std::string& request, int timeoutMs)
{
    int fd = vltest::connectLoopback(port);
    if (fd < 0)
        return "";
    std::string reply;
    if (vltest::sendAll(fd, request)) {
        // One deadline covers the whole reply, so a peer that sends a byte now and then cannot
        // extend it. On time-out the part received so far is returned.
        int64_t deadline = nowMs() + timeoutMs;
        char buffer[1024];
        for (;;) {
            int64_t left = deadline - nowMs();
            struct pollfd p = {fd, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
                break;
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            reply.append(buffer, static_cast<size_t>(n));
        }
    }
    close(fd);
    return reply;
}

bool readPng(const std::string& path, int* width, int* height, std::vector<uint32_t>* pixels)
{
    png_image image;
    // libpng's simplified API needs the structure zeroed and the version set before reading
    // begins.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return false;
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means tightly packed rows, so pixel i starts at byte i * 3.
    if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) {
        png_image_free(&image);
        return false;
    }
    *width = static_cast<int>(image.width);
    *height = static_cast<int>(image.height);
    pixels->resize(static_cast<size_t>(*width) * *height);
    for (size_t i = 0; i < pixels->size(); ++i) {
        (*pixels)[i] = uint32_t(rgb[i * 3]) << 16 | uint32_t(rgb[i * 3 + 1]) << 8 | rgb[i * 3 + 2];
    }
    return true;
}

TempDir::TempDir()
{
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/vlreceiver-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    path_ = made != nullptr ? made : "";
}

TempDir::~TempDir()
{
    if (path_.empty())
        return;
    // rmdir removes only an empty directory, so the files go first. Subdirectories are not
    // handled: unlink fails on them and the directory stays.
    for (const std::string& name : files())
        unlink((path_ + "/" + name).c_str());
    rmdir(path_.c_str());
}

std::vector<std::string> TempDir::files() const
{
    std::vector<std::string> names;
    DIR* dir = opendir(path_.c_str());
    if (dir == nullptr)
        return names;
    while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(dir);
    return names;
}

LoopbackListener::~LoopbackListener()
{
    if (fd_ >= 0)
        close(fd_);
}

bool LoopbackListener::start(uint16_t port)
{
    fd_ = vltest::listenLoopback(port);
    if (fd_ < 0)
        return false;
    // Port 0 lets the system choose, so the real number is asked from the socket.
    port_ = vltest::localPort(fd_);
    return true;
}

// One deadline covers both the wait for a client and the reading. True needs an orderly close,
// seen as recv returning 0; after a reset or time-out the result is false, but bytes keeps what
// had arrived.
bool LoopbackListener::receive(std::string* bytes, int timeoutMs)
{
    bytes->clear();
    int64_t deadline = nowMs() + timeoutMs;
    struct pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0)
        return false;
    int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0)
        return false;
    bool closed = false;
    char buffer[1024];
    for (;;) {
        int64_t left = deadline - nowMs();
        struct pollfd c = {client, POLLIN, 0};
        if (left <= 0 || poll(&c, 1, static_cast<int>(left)) <= 0)
            break;
        ssize_t n = recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) {
            closed = n == 0;
            break;
        }
        bytes->append(buffer, static_cast<size_t>(n));
    }
    close(client);
    return closed;
}

uint16_t unusedPort()
{
    LoopbackListener probe;
    return probe.start(0) ? probe.port() : 0;
}
