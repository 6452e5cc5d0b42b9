#include "common/vl_user_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

std::string vl_userFilePath(const char* xdgValue, const char* home, const char* homeFallback,
                            const char* file)
{
    std::string base;
    if (xdgValue != nullptr && xdgValue[0] == '/')
        base = xdgValue;
    else if (home != nullptr && home[0] != '\0')
        base = std::string(home) + "/" + homeFallback;
    else
        return "";
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    return base + "/vlmirror/" + file;
}

std::string vl_makeFoldersFor(const std::string& path)
{
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            return folder + ": " + std::strerror(errno);
    }
    return "";
}
