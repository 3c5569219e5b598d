#include "platform/ProcessLock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/Result.h"

namespace transfer {
namespace {

// Guards the list of held locks and every change of a lock's descriptor. fork() takes it first, so that a child
// never sees a lock half taken or half let go.
std::mutex g_held_mutex;
ProcessLock* g_held = nullptr;
std::once_flag g_fork_handlers;

void LockHeld() { g_held_mutex.lock(); }
void UnlockHeld() { g_held_mutex.unlock(); }

}  // namespace

ProcessLock::~ProcessLock() { Release(); }

void ProcessLock::LetGoInChild() {
    // Only the descriptor goes: the parent's lock on the shared open file and the id in the file stay its own.
    for (ProcessLock* lock = g_held; lock; lock = lock->next_) {
        ::close(lock->fd_);
        lock->fd_ = -1;
    }
    g_held = nullptr;
    UnlockHeld();
}

int32_t ProcessLock::Acquire(const std::string& path, long& holder) {
    holder = 0;
    Release();
    std::call_once(g_fork_handlers, [] { ::pthread_atfork(LockHeld, UnlockHeld, LetGoInChild); });
    // From the open to the list under the mutex: a fork in between would hand the child the open file that is about
    // to hold the lock.
    std::lock_guard<std::mutex> guard(g_held_mutex);
    // Never through a link, and never blocked by a pipe planted at the name.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) return errno == ELOOP || errno == EISDIR ? kErrorLeavesFolder : ResultFromErrno(errno);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        ::close(fd);
        return kErrorLeavesFolder;
    }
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
    next_ = g_held;
    g_held = this;
    return kSuccess;
}

void ProcessLock::Release() {
    std::lock_guard<std::mutex> guard(g_held_mutex);
    if (fd_ < 0) return;
    // Emptied first: a file that still names a process is held by it, or left by one that was killed.
    const bool emptied = ::ftruncate(fd_, 0) == 0;
    static_cast<void>(emptied);
    ::close(fd_);
    fd_ = -1;
    for (ProcessLock** link = &g_held; *link; link = &(*link)->next_) {
        if (*link == this) {
            *link = next_;
            break;
        }
    }
    next_ = nullptr;
}

}  // namespace transfer
