/*
 * Wraps POSIX file calls for whole files and folders. CopyFileExclusive hands back raw errno
 * values, while the other int32_t functions give mapped result codes; both copy functions run on
 * the same read and write loop. Loading and path checking build their result in a local string and
 * swap it into the caller's at the end, so a failure leaves that string as it was. Saving goes
 * through a temporary file that RenamePath puts in place.
 */
#include "platform/FileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/File.h"
#include "platform/Result.h"

namespace transfer {
namespace {

// Closes a raw descriptor; the copy needs errno values, which File's mapped codes do not keep.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Copies from the current offsets until read gives 0, and returns 0 or the raw errno. Neither
// descriptor is closed, and what was written before a failure stays in the target.
int CopyContent(int from, int to) {
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        // write may take less than asked: if it accepts 40000 of 65536 bytes, the next round
        // offers the remaining 25536 from buffer + 40000.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(to, buffer + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            done += w;
        }
    }
}

}  // namespace

int32_t LoadFile(const std::string& path, std::string& out, size_t limit) {
    File file;
    const int32_t result = file.Open(path, File::Mode::kRead);
    if (result != kSuccess) return result;
    return LoadFile(file, out, limit);
}

int32_t LoadFile(File& file, std::string& out, size_t limit) {
    int32_t result = kSuccess;
    std::string content;
    char buffer[65536];
    while (content.size() < limit) {
        size_t read = 0;
        // The request never passes what is left of the limit: with 70000, a full first read of
        // 65536 leaves 4464 for the next.
        result = file.Read(buffer, std::min(sizeof buffer, limit - content.size()), read);
        if (result != kSuccess) return result;
        if (read == 0) break;
        content.append(buffer, read);
    }
    out.swap(content);
    return kSuccess;
}

int32_t SaveFileAtomic(const std::string& path, const std::string& data) {
    static std::atomic<unsigned> counter{0};
    // Unique per process and call, so two writers of the same file never share a temporary file.
    const std::string temp = path + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    File file;
    int32_t result = file.Open(temp, File::Mode::kWriteTruncate);
    if (result != kSuccess) return result;
    result = file.Write(data.data(), data.size());
    if (result == kSuccess) result = file.Sync();
    // The file is closed even after a failed write or sync, and the first error is the one kept.
    // The rename comes last, since swapping the name before the sync could expose an incomplete
    // file after a crash.
    int32_t closed = file.Close();
    if (result == kSuccess) result = closed;
    if (result == kSuccess) result = RenamePath(temp, path);
    if (result != kSuccess) ::unlink(temp.c_str());
    return result;
}

void FillFileInfo(const struct stat& st, FileInfo& info) {
    info.size = static_cast<int64_t>(st.st_size);
    info.mtime_seconds = static_cast<int64_t>(st.st_mtim.tv_sec);
    info.is_directory = S_ISDIR(st.st_mode);
    info.is_regular = S_ISREG(st.st_mode);
    info.links = static_cast<int64_t>(st.st_nlink);
}

int32_t GetFileInfo(const std::string& path, FileInfo& info) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return ResultFromErrno(errno);
    FillFileInfo(st, info);
    return kSuccess;
}

bool FileExists(const std::string& path) {
    struct stat st;
    // Any stat failure counts as absent, so a dangling link or a path below a folder that may not
    // be searched gives false too.
    return ::stat(path.c_str(), &st) == 0;
}

int32_t CreateFolders(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::u8path(path), ec);
    if (!ec) return kSuccess;
    struct stat st;
    // An error still counts as success when a folder, or a link to one, stands at the path by now.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return kSuccess;
    return ResultFromErrno(ec.value());
}

int32_t RemovePath(const std::string& path) {
    if (std::remove(path.c_str()) != 0) return ResultFromErrno(errno);
    return kSuccess;
}

int32_t RenamePath(const std::string& from, const std::string& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) return ResultFromErrno(errno);
    return kSuccess;
}

int32_t CopyFileExclusive(const std::string& from, const std::string& to) {
    Descriptor source{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
    if (source.fd < 0) return errno;
    struct stat st;
    if (::fstat(source.fd, &st) != 0) return errno;
    // A folder can be opened read-only, so it is turned away here, before an empty target is
    // created for it.
    if (S_ISDIR(st.st_mode)) return EISDIR;
    Descriptor target{::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)};
    if (target.fd < 0) return errno;
    int err = CopyContent(source.fd, target.fd);
    if (err == 0 && ::close(target.fd) != 0) err = errno;
    target.fd = -1;
    // Only reached once O_EXCL has created the target here, so a file that was there before is
    // never deleted.
    if (err != 0) ::unlink(to.c_str());
    return err;
}

int32_t CopyFileContent(File& from, File& to) {
    if (!from.IsOpen() || !to.IsOpen()) return kErrorInvalidParameters;
    const int err = CopyContent(from.descriptor(), to.descriptor());
    return err == 0 ? kSuccess : ResultFromErrno(err);
}

std::string ParentFolder(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool LocalPathInside(const std::string& folder, const std::string& path, std::string& local) {
    // A control character (NUL above all: the system call would see the text only up to it) never names a file.
    for (const char c : path) {
        // The cast keeps UTF-8 bytes from 0x80 up, which a signed char would make negative and so
        // less than 0x20.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    }
    auto separator = [](char c) { return c == '/' || c == '\\'; };
    // Two leading separators ("//host/share", "\\host\share") name another machine.
    if (path.size() >= 2 && separator(path[0]) && separator(path[1])) return false;
    // The local path is made of exactly the parts checked here, so the file operation sees what was checked. A
    // leading separator stays below the folder, as folder + separator + path does.
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = start;
        while (end < path.size() && !separator(path[end])) ++end;
        std::string part = path.substr(start, end - start);
        start = end + 1;
        if (part.find(':') != std::string::npos) return false;
        if (part == "..") {
            // "a/./b/../c" ends as the parts a and c; "a/../../b" fails at the second "..", when
            // nothing is left to take back.
            if (parts.empty()) return false;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
    }
    if (parts.empty()) return false;
    std::string joined = folder;
    for (size_t i = 0; i < parts.size(); ++i) {
        // No separator precedes the first part, as `folder` must bring its own.
        if (i > 0) joined += '/';
        joined += parts[i];
    }
    local.swap(joined);
    return true;
}

}  // namespace transfer
