#include "platform/ProcessLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/Result.h"

namespace transfer {

ProcessLock::~ProcessLock() { Release(); }

int32_t ProcessLock::Acquire(const std::string& path, long& holder) {
    holder = 0;
    Release();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return ResultFromErrno(errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EWOULDBLOCK) {
            // The holder may be between taking the lock and writing its id: then it stays unknown.
            char text[32] = {};
            const ssize_t read = ::pread(fd, text, sizeof text - 1, 0);
            if (read > 0) holder = std::strtol(text, nullptr, 10);
        }
        ::close(fd);
        return err == EWOULDBLOCK ? kErrorFileBusy : ResultFromErrno(err);
    }
    const std::string id = std::to_string(::getpid()) + "\n";
    // The id only tells a refused process whom to name: a lock whose id could not be written holds all the same.
    const bool named = ::ftruncate(fd, 0) == 0 && ::pwrite(fd, id.data(), id.size(), 0) > 0;
    static_cast<void>(named);
    fd_ = fd;
    return kSuccess;
}

void ProcessLock::Release() {
    if (fd_ < 0) return;
    // Emptied first: a file that still names a process is held by it, or left by one that was killed.
    const bool emptied = ::ftruncate(fd_, 0) == 0;
    static_cast<void>(emptied);
    ::close(fd_);
    fd_ = -1;
}

}  // namespace transfer
