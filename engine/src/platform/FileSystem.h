// Whole-file and folder operations on UTF-8 paths; every result is 0 or a code of platform/Result.h mapped from
// errno, unless said otherwise. Stateless; any thread may call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct stat;

namespace transfer {

class File;

struct FileInfo {
    int64_t size = 0;
    int64_t mtime_seconds = 0;  // modification time in whole seconds since 1970 (rounded toward zero)
    bool is_directory = false;
    bool is_regular = false;  // a plain file (not a folder, FIFO, device or socket)
    int64_t links = 0;  // its names in the file system
};

// The file's bytes, at most `limit` of them from its start.
int32_t LoadFile(const std::string& path, std::string& out, size_t limit = SIZE_MAX);
// The same of a file opened for reading, from its current position.
int32_t LoadFile(File& file, std::string& out, size_t limit = SIZE_MAX);
// Writes `data` to a temporary file beside `path`, flushes it to disk and renames it over `path`, so readers see
// either the old or the new content, never a part. The temporary file is removed on failure.
int32_t SaveFileAtomic(const std::string& path, const std::string& data);
int32_t GetFileInfo(const std::string& path, FileInfo& info);
// What a stat call found, as FileInfo.
void FillFileInfo(const struct stat& st, FileInfo& info);
bool FileExists(const std::string& path);
// Creates the folder and every missing folder above it; an existing folder is success.
int32_t CreateFolders(const std::string& path);
// Removes a file or an empty folder.
int32_t RemovePath(const std::string& path);
// Renames `from` to `to`, replacing a file at `to`.
int32_t RenamePath(const std::string& from, const std::string& to);
// Copies a file to a new file; fails (EEXIST) when `to` exists. Returns 0 or the errno value of the failure (a
// positive number: the start-up passes the system's error number on), and removes a partly written target.
int32_t CopyFileExclusive(const std::string& from, const std::string& to);
// Copies the bytes of `from` from its position to its end into `to`.
int32_t CopyFileContent(File& from, File& to);
// The folder part of a path: everything before the last "/", empty when there is none.
std::string ParentFolder(const std::string& path);
// The local file that the server's `path` names below `folder`, in `local`: its parts ("/" and "\" both separate;
// "." and empty parts dropped, ".." taking back the part before it) joined with "/" to `folder`, which ends with a
// separator. Leading separators stay below the folder. False (and `local` untouched) when the path would leave the
// folder or names nothing: ".." above it, a drive or other ":" in a part, a network form (two leading separators),
// a control character (NUL included), or no part left.
bool LocalPathInside(const std::string& folder, const std::string& path, std::string& local);

}  // namespace transfer
