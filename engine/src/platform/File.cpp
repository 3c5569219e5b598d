/*
 * Wraps one POSIX descriptor and turns errno values into the engine's result codes. Both ways of
 * opening meet in one function that picks the flags, opens, and checks what was really opened
 * before the object takes the descriptor. From then on the other calls work on that descriptor,
 * and on a closed object all but closing fail with kErrorInvalidParameters. Calls interrupted by a
 * signal are repeated where data is transferred or a file is opened. A descriptor has one owner,
 * and moving hands it over.
 */
#include "platform/File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Result.h"

namespace transfer {

File::~File() {
    Close();
}

File::File(File&& other) noexcept : fd_(other.fd_) {
    // The source must forget the descriptor, or both destructors would close it.
    other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
    // Without this test, moving an object onto itself would close its own file.
    if (this != &other) {
        Close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

int32_t File::Open(const std::string& path, Mode mode) {
    return OpenWith(AT_FDCWD, path, mode, 0);
}

int32_t File::OpenAt(int folder, const std::string& name, Mode mode) {
    return OpenWith(folder, name, mode, O_NOFOLLOW);
}

int32_t File::OpenWith(int folder, const std::string& path, Mode mode, int extraFlags) {
    // The old file goes before the new one is tried, so a failed open leaves the object closed.
    Close();
    int flags = O_CLOEXEC | extraFlags;
    switch (mode) {
        case Mode::kRead: flags |= O_RDONLY; break;
        case Mode::kWriteTruncate: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
        case Mode::kWriteAppend: flags |= O_WRONLY | O_CREAT | O_APPEND; break;
        case Mode::kWriteNew: flags |= O_WRONLY | O_CREAT | O_EXCL; break;
        // Opening a named pipe for reading would wait for a writer; with O_NONBLOCK it returns at
        // once and the type check below turns it away.
        case Mode::kReadPlain: flags |= O_RDONLY | O_NOFOLLOW | O_NONBLOCK; break;
        case Mode::kAppendPlain: flags |= O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK; break;
        case Mode::kWriteUnnamed: flags |= O_WRONLY | O_TMPFILE; break;
    }
    const bool plain = mode == Mode::kReadPlain || mode == Mode::kAppendPlain;
    int fd;
    do {
        fd = ::openat(folder, path.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // A pipe without a reader (ENXIO), a link (ELOOP) or a folder (EISDIR) at the name of a plain file.
        if (plain && (errno == ENXIO || errno == ELOOP || errno == EISDIR)) return kErrorNotPlainFile;
        return ResultFromErrno(errno);
    }
    struct stat st;
    // The check asks the open descriptor, not the path, so replacing the name in between can't
    // change what was checked.
    if (plain && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)) {
        // A second link would let the bytes read or written here be another file's too.
        ::close(fd);
        return kErrorNotPlainFile;
    }
    // A folder opens for reading on POSIX, but reading it fails; refuse it here as the file calls would. (Opening
    // one for writing fails by itself.)
    if (mode == Mode::kRead && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return kErrorPermissionDenied;
    }
    fd_ = fd;
    return kSuccess;
}

int32_t File::Duplicate(File& copy) const {
    if (fd_ < 0) return kErrorInvalidParameters;
    // The close-on-exec flag is not inherited by a plain dup, so it is requested here in the same
    // step.
    const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return ResultFromErrno(errno);
    // The target gives up its old file only once the new descriptor exists; a failure leaves it as
    // it was.
    copy.Close();
    copy.fd_ = fd;
    return kSuccess;
}

int32_t File::Read(void* buffer, size_t size, size_t& read) {
    read = 0;
    if (fd_ < 0) return kErrorInvalidParameters;
    ssize_t n;
    do {
        n = ::read(fd_, buffer, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return ResultFromErrno(errno);
    // A count below the requested size is still success, so callers that need more must read again
    // until it is 0.
    read = static_cast<size_t>(n);
    return kSuccess;
}

int32_t File::ReadAt(int64_t offset, void* buffer, size_t size, size_t& read) {
    read = 0;
    if (fd_ < 0) return kErrorInvalidParameters;
    ssize_t n;
    do {
        n = ::pread(fd_, buffer, size, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return ResultFromErrno(errno);
    read = static_cast<size_t>(n);
    return kSuccess;
}

int32_t File::Write(const void* data, size_t size) {
    if (fd_ < 0) return kErrorInvalidParameters;
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // The system may take fewer bytes than offered: if 10000 of 16384 are written, the loop
        // goes on with the remaining 6384. After a failure, an earlier part may already be in the
        // file.
        ssize_t n = ::write(fd_, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return ResultFromErrno(errno);
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return kSuccess;
}

int32_t File::Seek(int64_t offset) {
    if (fd_ < 0) return kErrorInvalidParameters;
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return ResultFromErrno(errno);
    return kSuccess;
}

int32_t File::GetSize(int64_t& size) const {
    if (fd_ < 0) return kErrorInvalidParameters;
    struct stat st;
    if (::fstat(fd_, &st) != 0) return ResultFromErrno(errno);
    size = static_cast<int64_t>(st.st_size);
    return kSuccess;
}

int32_t File::Stat(FileInfo& info) const {
    if (fd_ < 0) return kErrorInvalidParameters;
    struct stat st;
    if (::fstat(fd_, &st) != 0) return ResultFromErrno(errno);
    FillFileInfo(st, info);
    return kSuccess;
}

int32_t File::Truncate() {
    if (fd_ < 0) return kErrorInvalidParameters;
    // The position does not move; append modes start at the beginning because they write at the
    // current end, which is now 0.
    if (::ftruncate(fd_, 0) != 0) return ResultFromErrno(errno);
    return kSuccess;
}

int32_t File::Sync() {
    if (fd_ < 0) return kErrorInvalidParameters;
    // Written data may still sit in the system's cache until this returns, and a delayed write
    // error can first appear here.
    if (::fsync(fd_) != 0) return ResultFromErrno(errno);
    return kSuccess;
}

int32_t File::Close() {
    if (fd_ < 0) return kSuccess;
    int fd = fd_;
    // Forgotten before the close, so that a second call or the destructor can't close a number the
    // system has meanwhile given to another file.
    fd_ = -1;
    // On Linux the descriptor is gone even when close reports EINTR, so it is never retried.
    if (::close(fd) != 0 && errno != EINTR) return ResultFromErrno(errno);
    return kSuccess;
}

}  // namespace transfer
