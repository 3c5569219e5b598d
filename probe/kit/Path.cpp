/*
 * Opens a path in one call and, only when the system reports it too long, walks it folder by
 * folder, opening each name relative to the folder before. A single overlong name still fails. The
 * existence check takes the same route.
 */
#include "Path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kit {

namespace {

// Walks the folders one at a time, so that no call sees more than one name of the path.
int OpenByComponents(const std::string& path, int flags) {
    // With a trailing slash the last name would be empty, end + 1 would wrap to 0 and the walk
    // would start over.
    if (path.empty() || path.back() == '/') {
        return -1;
    }
    int folder = path[0] == '/' ? ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC) : AT_FDCWD;
    size_t start = 0;
    while (folder != -1) {
        const size_t end = path.find('/', start);
        const std::string name = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end + 1;
        if (name.empty()) {
            continue;  // the root's or a doubled separator
        }
        const bool last = end == std::string::npos;
        const int next = ::openat(folder, name.c_str(), last ? flags : O_PATH | O_DIRECTORY | O_CLOEXEC);
        // AT_FDCWD is no real descriptor, so there is nothing to close.
        if (folder != AT_FDCWD) {
            ::close(folder);
        }
        if (last) {
            return next;
        }
        folder = next;
    }
    return -1;
}

}  // namespace

int OpenPath(const Path& path, int flags) {
    const int fd = ::open(path.Text().c_str(), flags);
    if (fd < 0 && errno == ENAMETOOLONG) {
        return OpenByComponents(path.Text(), flags);
    }
    return fd;
}

bool FileExists(const Path& path) {
    // O_PATH needs no read permission on the file itself.
    const int fd = OpenPath(path, O_PATH | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat info;
    const bool exists = ::fstat(fd, &info) == 0 && !S_ISDIR(info.st_mode);
    ::close(fd);
    return exists;
}

}  // namespace kit
