#include "app/vlmirror/log_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/vl_log.h"

std::string vlmirror_logPath(const char* stateHome, const char* home)
{
    std::string base;
    if (stateHome != nullptr && stateHome[0] == '/')
        base = stateHome;
    else if (home != nullptr && home[0] != '\0')
        base = std::string(home) + "/.local/state";
    else
        return "";
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    return base + "/vlmirror/vlmirror.log";
}

int32_t vlmirror_openLog(const std::string& path, std::string* error)
{
    // mkdir -p of every folder above the file.
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            *error = folder + ": " + std::strerror(errno);
            return 0;
        }
    }
    if (!vl_logOpenFile(path.c_str(), VLMIRROR_LOG_MAX_BYTES)) {
        *error = path + ": " + std::strerror(errno);
        return 0;
    }
    return 1;
}

void vlmirror_setUpLogging(int32_t verbose)
{
    const std::string path = vlmirror_logPath(std::getenv("XDG_STATE_HOME"), std::getenv("HOME"));
    std::string error = "no $HOME to keep a log file in";
    if (path.empty() || !vlmirror_openLog(path, &error)) {
        std::fprintf(stderr, "vlmirror: no log file (%s); diagnostics go to the terminal\n",
                     error.c_str());
        vl_logSetTerminal(1);
        return;
    }
    vl_logSetTerminal(verbose);
}
