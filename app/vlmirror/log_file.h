// Where vlmirror keeps the diagnostic lines: a log file in the user's state
// folder, $XDG_STATE_HOME/vlmirror/vlmirror.log, by default
// ~/.local/state/vlmirror/vlmirror.log.  The terminal shows the status texts
// and the start line; --verbose shows the diagnostic lines there as well.
#pragma once

#include <cstdint>
#include <string>

// One run's file stays under this size; the run before is kept beside it as
// vlmirror.log.1.
constexpr long VLMIRROR_LOG_MAX_BYTES = 1L << 20;

// The log file's path from the values of $XDG_STATE_HOME and $HOME (either
// may be null).  A state folder that is not absolute is ignored, as the base
// directory rules ask.  Returns "" when neither gives a folder.
std::string vlmirror_logPath(const char* stateHome, const char* home);

// Creates the folders above path (private to the user) and opens path as the
// log file (never through a link: see vl_logOpenFile; the folder only when
// it is not another user's link, see vl_foreignLinkFor).  A folder of the log
// that is open to others is named in the log once.  Returns 1, or 0 with a
// reason in *error.
int32_t vlmirror_openLog(const std::string& path, std::string* error);

// Sets up where the diagnostic lines of this process go: the log file from
// the environment, and the terminal only when verbose (or when the file
// cannot be written: a line on standard error then says why).  The service
// loop's line for each pass ("Starting server:") goes to the file only when
// verbose.
void vlmirror_setUpLogging(int32_t verbose);
