/*
 * Keeps a folder open by an O_PATH descriptor and runs system calls relative to it, so later steps
 * stay tied to that folder even if its path changes. Open starts from a user's path, OpenBelow
 * walks down from an open folder one part at a time, and the entry methods then act on a single
 * name. Names given by callers pass IsPart before they reach the kernel, and several failures go
 * through Refused to tell a link from other causes. The only state is fd_, where -1 means closed;
 * one Folder owns each descriptor.
 */
#include "platform/Folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Result.h"

namespace transfer {
namespace {

// One entry of a folder: a name that stays in it.
bool IsPart(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

int OpenFolderAt(int folder, const std::string& name) {
    int fd;
    do {
        // With O_PATH, O_NOFOLLOW alone would open the link itself; O_DIRECTORY makes the call
        // fail there, as a link is not a folder.
        fd = ::openat(folder, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The result of a step on `name` that failed with `err`: a link there fails such steps with several errors (ELOOP,
// ENOTDIR, EEXIST), each of which has other causes too.
int32_t Refused(int folder, const std::string& name, int err) {
    struct stat st;
    // This look comes after the failed step and only picks the error code; the step itself has
    // already been refused.
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return kErrorLeavesFolder;
    }
    return ResultFromErrno(err);
}

// Whether the folder held by `fd` still has a name (a removed one has no link left) and `found` is that folder.
bool SameFolder(int fd, const struct stat& found) {
    struct stat held;
    return ::fstat(fd, &held) == 0 && held.st_nlink > 0 && S_ISDIR(found.st_mode) && held.st_dev == found.st_dev &&
           held.st_ino == found.st_ino;
}

}  // namespace

Folder::~Folder() {
    Close();
}

Folder::Folder(Folder&& other) noexcept : fd_(other.fd_) {
    // The source gives up the descriptor, or both destructors would close it.
    other.fd_ = -1;
}

Folder& Folder::operator=(Folder&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void Folder::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool Folder::IsAt(const std::string& path) const {
    struct stat st;
    return fd_ >= 0 && ::stat(path.c_str(), &st) == 0 && SameFolder(fd_, st);
}

bool Folder::IsAt(const Folder& parent, const std::string& name) const {
    struct stat st;
    return fd_ >= 0 && parent.fd_ >= 0 && IsPart(name) &&
           ::fstatat(parent.fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && SameFolder(fd_, st);
}

bool Folder::IsRemoved() const {
    struct stat held;
    return fd_ >= 0 && ::fstat(fd_, &held) == 0 && held.st_nlink == 0;
}

bool Folder::IsSame(const Folder& other) const {
    struct stat st;
    // Two handles on one removed folder give false, since SameFolder asks for a remaining link.
    return fd_ >= 0 && other.fd_ >= 0 && ::fstat(other.fd_, &st) == 0 && SameFolder(fd_, st);
}

uint64_t Folder::Device() const {
    struct stat held;
    return fd_ >= 0 && ::fstat(fd_, &held) == 0 ? static_cast<uint64_t>(held.st_dev) : 0;
}

int32_t Folder::FreeBytes(int64_t& out) const {
    struct statvfs fs;
    int rc;
    do {
        rc = ::fstatvfs(fd_, &fs);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return ResultFromErrno(errno);
    // f_bavail counts blocks of f_frsize bytes: 1000 blocks of 4096 give 4096000. The product is
    // unsigned and capped at INT64_MAX, so `out` cannot turn negative.
    const unsigned long long bytes = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
    out = bytes > static_cast<unsigned long long>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(bytes);
    return 0;
}

int32_t Folder::Open(const std::string& path) {
    // The old folder is let go first, so a failed Open leaves this object closed.
    Close();
    int fd;
    do {
        fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return ResultFromErrno(errno);
    fd_ = fd;
    return kSuccess;
}

int32_t Folder::OpenBelow(const Folder& base, const std::string& relative, bool create) {
    if (base.fd_ < 0) return kErrorInvalidParameters;
    Folder current;
    // Walking on a duplicate leaves `base` open, and lets `base` be this very object. *this
    // changes only on success; on an early return the destructor of `current` closes the level
    // reached.
    current.fd_ = ::fcntl(base.fd_, F_DUPFD_CLOEXEC, 0);
    if (current.fd_ < 0) return ResultFromErrno(errno);
    // "a/b" opens a, then b inside it; an empty `relative` skips the loop and gives the duplicate
    // of `base`.
    for (size_t start = 0; start < relative.size();) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        const std::string part = relative.substr(start, end - start);
        // A trailing "/" leaves an empty part too: it never reaches a system call that would resolve it.
        if (!IsPart(part) || end + 1 == relative.size()) return kErrorLeavesFolder;
        int fd = OpenFolderAt(current.fd_, part);
        if (fd < 0 && errno == ENOENT && create) {
            // A folder made meanwhile by another worker is as good as one made here.
            if (::mkdirat(current.fd_, part.c_str(), 0777) != 0 && errno != EEXIST) {
                return Refused(current.fd_, part, errno);
            }
            // The new entry is opened with the same flags, so a link put there after mkdirat is
            // refused too.
            fd = OpenFolderAt(current.fd_, part);
        }
        if (fd < 0) return Refused(current.fd_, part, errno);
        ::close(current.fd_);
        current.fd_ = fd;
        start = end + 1;
    }
    *this = std::move(current);
    return kSuccess;
}

int32_t Folder::OpenFile(const std::string& name, File::Mode mode, File& file) const {
    if (fd_ < 0 || !IsPart(name)) return kErrorLeavesFolder;
    const int32_t opened = file.OpenAt(fd_, name, mode);
    if (opened == kSuccess) return kSuccess;
    // OpenAt's own code is kept unless a link stands there; the 0 is a filler, as only the
    // comparison with kErrorLeavesFolder matters.
    return Refused(fd_, name, 0) == kErrorLeavesFolder ? kErrorLeavesFolder : opened;
}

int32_t Folder::Look(const std::string& name, FileInfo& info, bool& found) const {
    found = false;
    if (fd_ < 0 || !IsPart(name)) return kErrorLeavesFolder;
    struct stat st;
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? kSuccess : ResultFromErrno(errno);
    }
    if (S_ISLNK(st.st_mode)) return kErrorLeavesFolder;
    FillFileInfo(st, info);
    found = true;
    return kSuccess;
}

int32_t Folder::RemoveFile(const std::string& name) const {
    if (fd_ < 0 || !IsPart(name)) return kErrorLeavesFolder;
    if (::unlinkat(fd_, name.c_str(), 0) != 0) return ResultFromErrno(errno);
    return kSuccess;
}

int32_t Folder::RemoveFolder(const std::string& name) const {
    if (fd_ < 0 || !IsPart(name)) return kErrorLeavesFolder;
    if (::unlinkat(fd_, name.c_str(), AT_REMOVEDIR) != 0) return Refused(fd_, name, errno);
    return kSuccess;
}

int32_t Folder::Clear(const std::string& name) const {
    if (fd_ < 0 || !IsPart(name)) return kErrorLeavesFolder;
    // Trying the removal and reading its error needs no look beforehand, which could be out of
    // date by the time of the removal.
    if (::unlinkat(fd_, name.c_str(), 0) == 0 || errno == ENOENT) return kSuccess;
    // Linux refuses to unlink a folder with EISDIR.
    if (errno != EISDIR) return ResultFromErrno(errno);
    if (::unlinkat(fd_, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return kSuccess;
    // POSIX lets a folder with entries be reported as EEXIST or ENOTEMPTY; EEXIST gets its meaning
    // here because in other calls it says that a name is taken.
    return errno == EEXIST ? kErrorDirectoryNotEmpty : ResultFromErrno(errno);
}

int32_t Folder::OpenUnnamed(File& file) const {
    if (fd_ < 0) return kErrorInvalidParameters;
    return file.OpenAt(fd_, ".", File::Mode::kWriteUnnamed);
}

int32_t Folder::Link(const File& file, const std::string& name) const {
    if (fd_ < 0 || !file.IsOpen() || !IsPart(name)) return kErrorLeavesFolder;
    // Naming a file by its descriptor alone (AT_EMPTY_PATH) takes a privilege; its entry below /proc does not.
    const std::string self = "/proc/self/fd/" + std::to_string(file.descriptor());
    // AT_SYMLINK_FOLLOW makes linkat go through the /proc entry to the open file instead of
    // linking the entry itself. An existing `name` makes it fail, so nothing is replaced.
    if (::linkat(AT_FDCWD, self.c_str(), fd_, name.c_str(), AT_SYMLINK_FOLLOW) != 0) return ResultFromErrno(errno);
    return kSuccess;
}

int32_t Folder::Move(const std::string& name, const Folder& to, const std::string& toName) const {
    if (fd_ < 0 || to.fd_ < 0 || !IsPart(name) || !IsPart(toName)) return kErrorLeavesFolder;
    // renameat works only within one file system; across two it fails with EXDEV.
    if (::renameat(fd_, name.c_str(), to.fd_, toName.c_str()) != 0) return ResultFromErrno(errno);
    return kSuccess;
}

void SplitLastPart(const std::string& relative, std::string& folders, std::string& name) {
    const size_t slash = relative.rfind('/');
    folders = slash == std::string::npos ? std::string() : relative.substr(0, slash);
    name = slash == std::string::npos ? relative : relative.substr(slash + 1);
}

int32_t RemoveFileBelow(const std::string& folder, const std::string& relative) {
    std::string folders;
    std::string name;
    SplitLastPart(relative, folders, name);
    Folder top;
    int32_t result = top.Open(folder);
    Folder parent;
    if (result == kSuccess) result = parent.OpenBelow(top, folders, false);
    // A `relative` ending in "/" leaves `name` empty, which RemoveFile refuses.
    if (result == kSuccess) result = parent.RemoveFile(name);
    return result;
}

}  // namespace transfer
