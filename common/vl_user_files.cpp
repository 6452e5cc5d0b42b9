#include "common/vl_user_files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/vl_log.h"

namespace {

// "/a/b" gives "/a", "/a" gives "/" and a bare "a" gives ".".
std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes all of text to fd.  Returns 1, or 0 with errno set.
int writeAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so one is supplied for the caller's message.
            if (n == 0)
                errno = EIO;
            return 0;
        }
        done += static_cast<size_t>(n);
    }
    return 1;
}

}  // namespace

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

std::string vl_foreignLinkFor(const std::string& path, int fileToo)
{
    std::vector<std::string> entries = {folderOf(path)};
    if (fileToo)
        entries.push_back(path);
    for (const std::string& entry : entries) {
        struct stat info {};
        if (lstat(entry.c_str(), &info) == 0 && S_ISLNK(info.st_mode) && info.st_uid != geteuid())
            return entry + " is a link of another user (uid " +
                   std::to_string(static_cast<unsigned long>(info.st_uid)) + "), not followed";
    }
    return "";
}

std::string vl_makeFoldersFor(const std::string& path)
{
    // The search starts at 1 to skip the root slash: "/a/b/f" makes "/a", then "/a/b", and never
    // "f" itself.
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            return folder + ": " + std::strerror(errno);
    }
    return "";
}

void vl_noteOpenFolderOf(const std::string& path)
{
    static std::vector<std::string> noted;
    const std::string folder = folderOf(path);
    struct stat info {};
    // Mode 0755 leaves 055 under the mask and is reported; 0700 leaves 0 and is not.
    if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || (info.st_mode & 077) == 0)
        return;
    for (const std::string& seen : noted) {
        if (seen == folder)
            return;
    }
    noted.push_back(folder);
    vl_log("%s is open to other users (mode %03o), left as it is; chmod 700 makes it private\n",
           folder.c_str(), static_cast<unsigned>(info.st_mode & 0777));
}

int vl_readUserFile(const std::string& path, size_t maxBytes, std::string* text)
{
    text->clear();
    const std::string foreign = vl_foreignLinkFor(path, 0);
    if (!foreign.empty()) {
        vl_log("%s; %s not read\n", foreign.c_str(), path.c_str());
        errno = EPERM;
        return 0;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        errno = EINVAL;
        return 0;
    }
    std::vector<char> buffer(maxBytes);
    size_t done = 0;
    while (done < maxBytes) {
        const ssize_t n = read(fd, buffer.data() + done, maxBytes - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    text->assign(buffer.data(), done);
    return 1;
}

std::string vl_writeUserFile(const std::string& path, const std::string& text)
{
    const std::string foreign = vl_foreignLinkFor(path, 0);
    if (!foreign.empty())
        return foreign;
    const std::string folders = vl_makeFoldersFor(path);
    if (!folders.empty())
        return folders;
    vl_noteOpenFolderOf(path);
    // mkostemp creates the file with O_CREAT | O_EXCL and mode 0600: a name
    // that exists, a link among them, makes it pick another.
    std::string temporary = path + ".XXXXXX";
    std::vector<char> name(temporary.begin(), temporary.end());
    name.push_back('\0');
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return path + ": " + std::strerror(errno);
    temporary = name.data();
    int ok = writeAll(fd, text) && fsync(fd) == 0;
    int error = errno;
    if (close(fd) != 0 && ok) {
        ok = 0;
        error = errno;
    }
    if (ok && rename(temporary.c_str(), path.c_str()) != 0) {
        ok = 0;
        error = errno;
    }
    if (!ok) {
        unlink(temporary.c_str());
        return path + ": " + std::strerror(error);
    }
    return "";
}
