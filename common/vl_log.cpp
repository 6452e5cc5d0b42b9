#include "common/vl_log.h"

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

FILE* g_file = nullptr;
std::string g_filePath;
long g_fileMaxBytes = 0;
long g_fileBytes = 0;
bool g_fileAtLineStart = true;

FILE* terminal() {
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

FILE* openLineBuffered(const char* path) {
    FILE* file = std::fopen(path, "w");
    if (file != nullptr) {
        std::setvbuf(file, nullptr, _IOLBF, BUFSIZ);
    }
    return file;
}

// Moves the full file aside and starts a new one.  A file that cannot be
// reopened ends the logging to a file; the terminal is unaffected.
void rotateFile() {
    std::fclose(g_file);
    std::rename(g_filePath.c_str(), (g_filePath + ".1").c_str());
    g_file = openLineBuffered(g_filePath.c_str());
    g_fileBytes = 0;
    g_fileAtLineStart = true;
}

void writeFile(const char* text, size_t length) {
    if (g_file == nullptr || length == 0) {
        return;
    }
    // Rotation waits for the end of a line, so that no line is split
    // between the two files.
    if (g_fileBytes >= g_fileMaxBytes && g_fileAtLineStart) {
        rotateFile();
        if (g_file == nullptr) {
            return;
        }
    }
    std::fwrite(text, 1, length, g_file);
    g_fileBytes += static_cast<long>(length);
    g_fileAtLineStart = text[length - 1] == '\n';
}

bool hiddenOnTerminal(const char* text, size_t length) {
    return g_hiddenText != nullptr && std::strlen(g_hiddenText) == length &&
           std::memcmp(g_hiddenText, text, length) == 0;
}

// Formats into small, or into large when small is too short.  Returns the
// text and its length through *length, or null when the format failed.
const char* format(char* small, size_t smallSize, std::vector<char>* large, size_t* length,
                   const char* fmt, va_list args) {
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

void route(const char* text, size_t length, bool forUser) {
    writeFile(text, length);
    if (g_sink != nullptr) {
        g_sink(text, length, g_sinkContext);
        return;
    }
    if (forUser || (g_terminalDiagnostics && !hiddenOnTerminal(text, length))) {
        std::fwrite(text, 1, length, terminal());
    }
}

}  // namespace

void vl_logV(const char* fmt, va_list args) {
    char small[512];
    std::vector<char> large;
    size_t length = 0;
    const char* text = format(small, sizeof small, &large, &length, fmt, args);
    if (text != nullptr) {
        route(text, length, false);
    }
}

void vl_log(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vl_logV(fmt, args);
    va_end(args);
}

void vl_logUser(const char* fmt, ...) {
    char small[512];
    std::vector<char> large;
    size_t length = 0;
    va_list args;
    va_start(args, fmt);
    const char* text = format(small, sizeof small, &large, &length, fmt, args);
    va_end(args);
    if (text != nullptr) {
        route(text, length, true);
    }
}

VlLogSink vl_logSetSink(VlLogSink sink, void* context) {
    VlLogSink previous = g_sink;
    g_sink = sink;
    g_sinkContext = context;
    return previous;
}

void vl_logSetTerminal(int32_t diagnostics) { g_terminalDiagnostics = diagnostics != 0; }

void vl_logSetTerminalStream(FILE* stream) { g_terminal = stream; }

void vl_logHideOnTerminal(const char* text) { g_hiddenText = text; }

int32_t vl_logOpenFile(const char* path, long maxBytes) {
    vl_logCloseFile();
    std::rename(path, (std::string(path) + ".1").c_str());
    g_file = openLineBuffered(path);
    if (g_file == nullptr) {
        return 0;
    }
    g_filePath = path;
    g_fileMaxBytes = maxBytes > 0 ? maxBytes : 1;
    g_fileBytes = 0;
    g_fileAtLineStart = true;
    return 1;
}

void vl_logCloseFile() {
    if (g_file != nullptr) {
        std::fclose(g_file);
        g_file = nullptr;
    }
}

VlLogCapture::VlLogCapture() : previousSink_(g_sink), previousContext_(g_sinkContext) {
    vl_logSetSink(&VlLogCapture::append, this);
}

VlLogCapture::~VlLogCapture() { vl_logSetSink(previousSink_, previousContext_); }

void VlLogCapture::append(const char* text, size_t length, void* context) {
    static_cast<VlLogCapture*>(context)->text_.append(text, length);
}
