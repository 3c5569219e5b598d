// An open file (RAII over a POSIX descriptor) for streaming reads and writes, with errors as platform/Result.h
// codes. One owner thread at a time; movable, not copyable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/FileSystem.h"

namespace transfer {

class File {
public:
    // kWriteNew creates the file and fails (EEXIST) when it exists already. kReadPlain and kAppendPlain open an
    // existing file only, never through a link at its last part and without waiting for a named pipe, and only a
    // plain file of one link: anything else there is kErrorNotPlainFile. kWriteUnnamed makes a file without a name in
    // the folder that `path` names, gone with its last descriptor unless Folder::Link names it; a file system that
    // cannot make one fails.
    enum class Mode { kRead, kWriteTruncate, kWriteAppend, kWriteNew, kReadPlain, kAppendPlain, kWriteUnnamed };

    File() = default;
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Opens (creating it for the write modes, with mode 0666 less the umask, as any tool that writes a user's files).
    // Closes any file held before.
    int32_t Open(const std::string& path, Mode mode);
    // Opens `name` in the folder held by the descriptor `folder` the same way, but never through a link at `name`
    // (a link there fails with kErrorNoSuchFile; platform/Folder.h tells it apart).
    int32_t OpenAt(int folder, const std::string& name, Mode mode);
    bool IsOpen() const { return fd_ >= 0; }
    int descriptor() const { return fd_; }
    // Opens in `copy` a second descriptor of this file (one position shared), which stays open when this one closes.
    int32_t Duplicate(File& copy) const;
    // Reads up to `size` bytes at the current position; `read` is 0 only at end of file. An I/O error is a failure
    // (its errno mapped), never a short count reported as success.
    int32_t Read(void* buffer, size_t size, size_t& read);
    // Reads up to `size` bytes at `offset` without moving the position.
    int32_t ReadAt(int64_t offset, void* buffer, size_t size, size_t& read);
    // Writes all `size` bytes or fails.
    int32_t Write(const void* data, size_t size);
    int32_t Seek(int64_t offset);
    int32_t GetSize(int64_t& size) const;
    // What the open file is now (its size, its links: 0 once its last name is gone).
    int32_t Stat(FileInfo& info) const;
    // Empties the file; writes in kWriteAppend or kAppendPlain mode then start from its beginning.
    int32_t Truncate();
    // Flushes written data to the disk.
    int32_t Sync();
    // Closes; returns the close failure, if any. Closing a closed file is success.
    int32_t Close();

private:
    int32_t OpenWith(int folder, const std::string& path, Mode mode, int extraFlags);

    int fd_ = -1;
};

}  // namespace transfer
