#include "common/vl_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

VlLogSink g_sink = nullptr;
void* g_sinkContext = nullptr;
bool g_stdoutConfigured = false;
FILE* g_terminal = nullptr;  // null: stdout
int32_t g_terminalDiagnostics = 1;
const char* g_hiddenText = nullptr;
const char* g_hiddenInFile = nullptr;

FILE* g_file = nullptr;
std::string g_filePath;
long g_fileMaxBytes = 0;
long g_fileBytes = 0;
bool g_fileAtLineStart = true;

FILE* terminal()
{
    if (g_terminal != nullptr) {
        return g_terminal;
    }
    if (!g_stdoutConfigured) {
        // Line-buffered even when stdout is a pipe or a file, so diagnostic
        // lines interleave sensibly with other programs' output.
        std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
        g_stdoutConfigured = true;
    }
    return stdout;
}

bool g_rotationFailed = false;  // said once on stderr; the file is then only appended to

// Opens path for appending, never through a link (O_NOFOLLOW), and only
// when it is a plain file of its own (not a device, a pipe, or a second name
// of another file): the log is often written by root in a folder others may
// have planted entries in.  A new file is readable by the user alone.
// Returns null (errno set) otherwise.
FILE* openLineBuffered(const char* path)
{
    const int fd =
        open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        return nullptr;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) {
        close(fd);
        errno = EPERM;
        return nullptr;
    }
    fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
    FILE* file = fdopen(fd, "a");
    if (file == nullptr) {
        close(fd);
        return nullptr;
    }
    std::setvbuf(file, nullptr, _IOLBF, BUFSIZ);
    return file;
}

// Moves path to path + ".1".  Returns 1 when it moved or there was nothing
// to move; else says once on stderr that the log is appended to instead
// (what stands at ".1" is left alone) and returns 0.  A folder at path is
// not moved: opening it fails next.
int moveAside(const std::string& path)
{
    const std::string previous = path + ".1";
    struct stat info {};
    if (lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        return 1;
    }
    if (std::rename(path.c_str(), previous.c_str()) == 0 || errno == ENOENT) {
        return 1;
    }
    if (!g_rotationFailed) {
        std::fprintf(stderr, "%s: cannot move the log aside to %s (%s); appending to it\n",
                     path.c_str(), previous.c_str(), std::strerror(errno));
        g_rotationFailed = true;
    }
    return 0;
}

// Moves the full file aside and starts a new one.  When it cannot be moved,
// or the new one cannot be opened, the lines go on to the file already open.
void rotateFile()
{
    if (!moveAside(g_filePath)) {
        return;
    }
    FILE* next = openLineBuffered(g_filePath.c_str());
    if (next == nullptr) {
        if (!g_rotationFailed) {
            std::fprintf(stderr, "%s: cannot start a new log (%s); appending to %s.1\n",
                         g_filePath.c_str(), std::strerror(errno), g_filePath.c_str());
            g_rotationFailed = true;
        }
        return;
    }
    std::fclose(g_file);
    g_file = next;
    g_fileBytes = 0;
    g_fileAtLineStart = true;
}

void writeFile(const char* text, size_t length)
{
    if (g_file == nullptr || length == 0) {
        return;
    }
    // Rotation waits for the end of a line, so that no line is split
    // between the two files.
    if (g_fileBytes >= g_fileMaxBytes && g_fileAtLineStart && !g_rotationFailed) {
        rotateFile();
    }
    std::fwrite(text, 1, length, g_file);
    g_fileBytes += static_cast<long>(length);
    g_fileAtLineStart = text[length - 1] == '\n';
}

bool isPiece(const char* hidden, const char* text, size_t length)
{
    return hidden != nullptr && std::strlen(hidden) == length &&
           std::memcmp(hidden, text, length) == 0;
}

// Formats into small, or into large when small is too short.  Returns the
// text and its length through *length, or null when the format failed.
const char* format(char* small, size_t smallSize, std::vector<char>* large, size_t* length,
                   const char* fmt, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    int needed = std::vsnprintf(small, smallSize, fmt, copy);
    va_end(copy);
    if (needed < 0) {
        return nullptr;
    }
    *length = static_cast<size_t>(needed);
    if (*length < smallSize) {
        return small;
    }
    large->resize(*length + 1);
    std::vsnprintf(large->data(), large->size(), fmt, args);
    return large->data();
}

void route(const char* text, size_t length, bool forUser, bool toFile = true)
{
    if (toFile && !isPiece(g_hiddenInFile, text, length)) {
        writeFile(text, length);
    }
    if (g_sink != nullptr) {
        g_sink(text, length, g_sinkContext);
        return;
    }
    if (forUser || (g_terminalDiagnostics && !isPiece(g_hiddenText, text, length))) {
        std::fwrite(text, 1, length, terminal());
    }
}

}  // namespace

void vl_logV(const char* fmt, va_list args)
{
    char small[512];
    std::vector<char> large;
    size_t length = 0;
    const char* text = format(small, sizeof small, &large, &length, fmt, args);
    if (text != nullptr) {
        route(text, length, false);
    }
}

void vl_log(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vl_logV(fmt, args);
    va_end(args);
}

namespace {

// A user line to the terminal (or the capture sink), and to the log file
// unless it holds a secret.
void vl_logUserLine(bool toFile, const char* fmt, va_list args)
{
    char small[512];
    std::vector<char> large;
    size_t length = 0;
    const char* text = format(small, sizeof small, &large, &length, fmt, args);
    if (text != nullptr) {
        route(text, length, true, toFile);
    }
}

}  // namespace

void vl_logUser(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vl_logUserLine(true, fmt, args);
    va_end(args);
}

void vl_logUserSecret(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vl_logUserLine(false, fmt, args);
    va_end(args);
}

VlLogSink vl_logSetSink(VlLogSink sink, void* context)
{
    VlLogSink previous = g_sink;
    g_sink = sink;
    g_sinkContext = context;
    return previous;
}

void vl_logSetTerminal(int32_t diagnostics) { g_terminalDiagnostics = diagnostics != 0; }

void vl_logSetTerminalStream(FILE* stream) { g_terminal = stream; }

void vl_logHideOnTerminal(const char* text) { g_hiddenText = text; }

void vl_logHideInFile(const char* text) { g_hiddenInFile = text; }

int32_t vl_logOpenFile(const char* path, long maxBytes)
{
    vl_logCloseFile();
    g_rotationFailed = false;
    moveAside(path);
    g_file = openLineBuffered(path);
    if (g_file == nullptr) {
        return 0;
    }
    g_filePath = path;
    g_fileMaxBytes = maxBytes > 0 ? maxBytes : 1;
    struct stat info {};
    g_fileBytes = fstat(fileno(g_file), &info) == 0 ? static_cast<long>(info.st_size) : 0;
    g_fileAtLineStart = true;
    return 1;
}

void vl_logCloseFile()
{
    if (g_file != nullptr) {
        std::fclose(g_file);
        g_file = nullptr;
    }
}

VlLogCapture::VlLogCapture() : previousSink_(g_sink), previousContext_(g_sinkContext)
{
    vl_logSetSink(&VlLogCapture::append, this);
}

VlLogCapture::~VlLogCapture() { vl_logSetSink(previousSink_, previousContext_); }

void VlLogCapture::append(const char* text, size_t length, void* context)
{
    static_cast<VlLogCapture*>(context)->text_.append(text, length);
}
