#include "app/vlmirror/log_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/vl_log.h"
#include "common/vl_user_files.h"

std::string vlmirror_logPath(const char* stateHome, const char* home)
{
    return vl_userFilePath(stateHome, home, ".local/state", "vlmirror.log");
}

int32_t vlmirror_openLog(const std::string& path, std::string* error)
{
    // The file itself is never opened through a link; the folder is
    // followed only when it is the user's own link.
    const std::string foreign = vl_foreignLinkFor(path, 0);
    if (!foreign.empty()) {
        *error = foreign;
        return 0;
    }
    const std::string folders = vl_makeFoldersFor(path);
    if (!folders.empty()) {
        *error = folders;
        return 0;
    }
    if (!vl_logOpenFile(path.c_str(), VLMIRROR_LOG_MAX_BYTES)) {
        *error = path + ": " + std::strerror(errno);
        return 0;
    }
    vl_noteOpenFolderOf(path);
    return 1;
}

void vlmirror_setUpLogging(int32_t verbose)
{
    const std::string path = vlmirror_logPath(std::getenv("XDG_STATE_HOME"), std::getenv("HOME"));
    std::string error = "no $HOME to keep a log file in";
    // Set first, so that a line about the log's folder goes where the other
    // diagnostic lines go.
    vl_logSetTerminal(verbose);
    // The service loop's line for each pass comes several times a second:
    // kept, it would push the start-up lines a bug report needs out of both
    // files within hours.  --verbose keeps it, as it shows it on the terminal.
    vl_logHideInFile(verbose ? nullptr : "Starting server:\n");
    if (path.empty() || !vlmirror_openLog(path, &error)) {
        std::fprintf(stderr, "vlmirror: no log file (%s); diagnostics go to the terminal\n",
                     error.c_str());
        vl_logSetTerminal(1);
    }
}
