#include "common/vl_log.h"

#include <cstdio>
#include <vector>

namespace {

VlLogSink g_sink = nullptr;
void* g_sinkContext = nullptr;
bool g_stdoutConfigured = false;

void writeStdout(const char* text, size_t length) {
    if (!g_stdoutConfigured) {
        // Line-buffered even when stdout is a pipe or a file, so diagnostic
        // lines interleave sensibly with other programs' output.
        std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
        g_stdoutConfigured = true;
    }
    std::fwrite(text, 1, length, stdout);
}

}  // namespace

void vl_logV(const char* format, va_list args) {
    char small[512];
    va_list copy;
    va_copy(copy, args);
    int needed = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (needed < 0) {
        return;
    }
    const char* text = small;
    std::vector<char> large;
    if (static_cast<size_t>(needed) >= sizeof small) {
        large.resize(static_cast<size_t>(needed) + 1);
        std::vsnprintf(large.data(), large.size(), format, args);
        text = large.data();
    }
    if (g_sink != nullptr) {
        g_sink(text, static_cast<size_t>(needed), g_sinkContext);
    } else {
        writeStdout(text, static_cast<size_t>(needed));
    }
}

void vl_log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vl_logV(format, args);
    va_end(args);
}

VlLogSink vl_logSetSink(VlLogSink sink, void* context) {
    VlLogSink previous = g_sink;
    g_sink = sink;
    g_sinkContext = context;
    return previous;
}

VlLogCapture::VlLogCapture() : previousSink_(g_sink), previousContext_(g_sinkContext) {
    vl_logSetSink(&VlLogCapture::append, this);
}

VlLogCapture::~VlLogCapture() { vl_logSetSink(previousSink_, previousContext_); }

void VlLogCapture::append(const char* text, size_t length, void* context) {
    static_cast<VlLogCapture*>(context)->text_.append(text, length);
}
