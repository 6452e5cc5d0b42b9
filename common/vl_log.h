// Diagnostic lines.
//
// Every diagnostic line of the system goes through vl_log(), a printf-style
// function that writes the formatted text byte for byte, with no prefix and
// no line end of its own: every line ends with its own "\n" (a line may be
// written in pieces, the last piece ending it).
//
// Where the text goes:
//   - the terminal: standard output, line-buffered so that lines show up in
//     order when they are piped.  A program for people (vlmirror) keeps the
//     engine's lines off the terminal with vl_logSetTerminal(0); a program
//     may also hide single chatty lines there (vl_logHideOnTerminal).
//   - the log file, when one is open (vl_logOpenFile): every line, whatever
//     the terminal shows, except a chatty line kept out of it
//     (vl_logHideInFile).
//   - a sink, when one is set (vl_logSetSink): it takes the place of the
//     terminal and receives every line, so that tests see exactly what was
//     logged.
//
// vl_logUser() is for what the person at the terminal must see (status
// texts, the start line): it always reaches the terminal, and the log file.
// vl_logUserSecret() is the same without the log file.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#if defined(__GNUC__)
#define VL_PRINTF_LIKE(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#else
#define VL_PRINTF_LIKE(fmt_index, first_arg)
#endif

// Receives each formatted piece of text exactly as vl_log() produced it.
using VlLogSink = void (*)(const char* text, size_t length, void* context);

void vl_log(const char* format, ...) VL_PRINTF_LIKE(1, 2);
void vl_logV(const char* format, va_list args);

// A line for the user: to the terminal even when diagnostics are kept off
// it, and to the log file.
void vl_logUser(const char* format, ...) VL_PRINTF_LIKE(1, 2);

// A line for the user that holds a secret (the web address with its access
// key): to the terminal (or the sink) like vl_logUser(), never to the log
// file, which is kept and attached to bug reports.
void vl_logUserSecret(const char* format, ...) VL_PRINTF_LIKE(1, 2);

// Sets the sink (null restores the terminal); returns the previous one.
VlLogSink vl_logSetSink(VlLogSink sink, void* context);

// 1 (the default): diagnostic lines are written to the terminal; 0: only
// vl_logUser() lines are.
void vl_logSetTerminal(int32_t diagnostics);

// The stream that stands for the terminal (null: standard output).  For
// tests of the routing.
void vl_logSetTerminalStream(FILE* stream);

// A piece of text that vl_log() writes exactly so (for example a line the
// service loop writes on every pass) is kept off the terminal; it still goes
// to the log file and to a sink.  Null clears it.  The text must outlive its
// use.
void vl_logHideOnTerminal(const char* text);

// The same for the log file: a piece of text that vl_log() writes exactly so
// is not written to the file (a line of every pass would push the start-up
// lines out of it within hours); it still goes to the terminal, unless
// hidden there too, and to a sink.  Null clears it.  The text must outlive
// its use.
void vl_logHideInFile(const char* text);

// Opens path as the log file, after moving a file already there to
// path + ".1" (so the previous run stays readable).  When the file grows
// past maxBytes it is moved the same way and a new one started: the two
// files together never hold much more than 2 * maxBytes.
// The file is never opened through a link, nor when it is anything but a
// plain file with one name; a new one is made with mode 0600.  When it
// cannot be moved aside (for example a folder stands at path + ".1"), one
// line on standard error says so, and the lines are appended to the file
// as it is, without moving it again in this run.  Returns 1, or 0 (errno
// kept) when the file could not be opened.
int32_t vl_logOpenFile(const char* path, long maxBytes);
void vl_logCloseFile();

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
