// Diagnostic lines.
//
// Every diagnostic line of the system goes through vl_log(), a printf-style
// function that writes the formatted text to standard output, byte for byte,
// with no prefix and no line end of its own (some lines deliberately have
// none).  Standard output is made line-buffered on first use so that lines
// show up in order when they are piped.
//
// Tests (and front ends that show diagnostics elsewhere) install a sink with
// vl_logSetSink(); while a sink is set, text goes to it instead of stdout.
#pragma once

#include <cstdarg>
#include <string>

#if defined(__GNUC__)
#define VL_PRINTF_LIKE(fmt_index, first_arg) \
    __attribute__((format(printf, fmt_index, first_arg)))
#else
#define VL_PRINTF_LIKE(fmt_index, first_arg)
#endif

// Receives each formatted piece of text exactly as vl_log() produced it.
using VlLogSink = void (*)(const char* text, size_t length, void* context);

void vl_log(const char* format, ...) VL_PRINTF_LIKE(1, 2);
void vl_logV(const char* format, va_list args);

// Sets the sink (null restores standard output); returns the previous one.
VlLogSink vl_logSetSink(VlLogSink sink, void* context);

// Collects everything logged while it is alive; restores the previous sink
// when destroyed.  Not thread-safe: the system logs from one thread.
class VlLogCapture {
public:
    VlLogCapture();
    ~VlLogCapture();
    VlLogCapture(const VlLogCapture&) = delete;
    VlLogCapture& operator=(const VlLogCapture&) = delete;

    const std::string& text() const { return text_; }
    void clear() { text_.clear(); }

private:
    static void append(const char* text, size_t length, void* context);

    std::string text_;
    VlLogSink previousSink_;
    void* previousContext_;
};
