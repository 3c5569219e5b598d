// A folder held open by its descriptor, and the steps below it that never follow a link: each names one entry of a
// held folder and works on it through that folder's descriptor, so that a part of a path swapped for a link
// meanwhile cannot lead anywhere else. Results are 0 or platform/Result.h codes, kErrorLeavesFolder for a link met
// on the way or a part that would leave the folder. A folder is held by a path descriptor: that needs no right to
// read it (a drop folder lets only write and search), and serves every step below. One owner thread at a time;
// movable, not copyable.
#pragma once

#include <cstdint>
#include <string>

#include "platform/File.h"
#include "platform/FileSystem.h"

namespace transfer {

class Folder {
public:
    Folder() = default;
    ~Folder();
    Folder(Folder&& other) noexcept;
    Folder& operator=(Folder&& other) noexcept;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    // Opens the folder at `path` as the user names it: a link there is followed.
    int32_t Open(const std::string& path);
    // Opens the folder that `relative` ("a/b", parts separated by "/"; empty for `base` itself) names below `base`,
    // part by part from the descriptor of the folder above, never following a link. With `create`, a missing folder
    // is made on the way (mode 0777 less the umask, as CreateFolders makes them) and then opened the same way. An
    // empty part, "." or ".." (a leading "/" included) leaves the folder.
    int32_t OpenBelow(const Folder& base, const std::string& relative, bool create);
    bool IsOpen() const { return fd_ >= 0; }
    void Close();
    // Whether the held folder is the one found at `path` now (a link there followed), or at `name` in `parent` (a
    // link there is not this folder): false for a folder removed, replaced or moved away since it was opened.
    bool IsAt(const std::string& path) const;
    bool IsAt(const Folder& parent, const std::string& name) const;
    // Whether the held folder was removed: it has no name left. No look-up by path.
    bool IsRemoved() const;
    // Whether both hold the same folder.
    bool IsSame(const Folder& other) const;
    // The file system that holds the folder (its device number); 0 when the folder cannot be looked at.
    uint64_t Device() const;
    // The bytes that an unprivileged writer may still put on this folder's file system, into `out`.
    int32_t FreeBytes(int64_t& out) const;

    // The entry `name` of this folder, which is one part (no "/", not "." or ".."). A link there is never followed:
    // opening one fails, looking at one or moving onto one works on the link itself.
    // Opens `name` as File::Open does.
    int32_t OpenFile(const std::string& name, File::Mode mode, File& file) const;
    // What is at `name`: `found` whether anything is, `info` what; a link there is kErrorLeavesFolder.
    int32_t Look(const std::string& name, FileInfo& info, bool& found) const;
    // Removes the file (or the link itself) at `name`.
    int32_t RemoveFile(const std::string& name) const;
    // Removes the empty folder at `name`.
    int32_t RemoveFolder(const std::string& name) const;
    // Removes whatever stands at `name`: a file, a link itself, a pipe, an empty folder. Nothing there is success;
    // a folder that holds something is kErrorDirectoryNotEmpty.
    int32_t Clear(const std::string& name) const;
    // Makes a file without a name in this folder (File::Mode::kWriteUnnamed), written through `file`.
    int32_t OpenUnnamed(File& file) const;
    // Gives the open `file` (one made by OpenUnnamed) the name `name`, which must be free.
    int32_t Link(const File& file, const std::string& name) const;
    // Moves `name` to `toName` in the folder `to`, replacing a file there.
    int32_t Move(const std::string& name, const Folder& to, const std::string& toName) const;

private:
    int fd_ = -1;
};

// Splits a relative path at its last "/": the folders above (empty when none) and the last part.
void SplitLastPart(const std::string& relative, std::string& folders, std::string& name);
// Removes the file that `relative` names below the folder at `folder` (which may itself be a link), never following
// a link below it.
int32_t RemoveFileBelow(const std::string& folder, const std::string& relative);

}  // namespace transfer
