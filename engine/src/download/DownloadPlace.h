// DownloadPlace: where one downloaded file goes in the user's folder: the job's folder as the user names it, the
// folders below it down to the target's, the temporary file beside the target, and the target. Every folder on the way
// is held by its descriptor, opened link-free once per file; before each attempt and before the move each one is
// checked against the name it stands at, and one removed, replaced or moved away is opened again (made when missing),
// so that the file lands under the path the job names; a temporary file made in a target's folder that was replaced
// goes along to the one now at its path. What stands at the temporary's name is used only as a plain file of one link:
// a link there refuses the file, and anything else there is removed first. Results are 0 or platform/Result.h codes:
// kErrorLeavesFolder for a link on the way or at the temporary's name, kErrorOutOfResources when the process is out of
// descriptors. A download worker makes one for its file in hand and calls it from its own thread only; nothing is held
// once it is gone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/File.h"
#include "platform/Folder.h"

namespace transfer {

class DownloadPlace {
public:
    // What the first look at the file's place found.
    enum class Start {
        kLeaves,   // a link on the way or at the target's name: nothing is written there
        kNothing,  // no target yet (its folders may still be missing)
        kFile,     // a plain file in the target's place
        kFolder,   // a folder in the target's place
        kOther,    // something else there (a pipe, a device): the move replaces it
    };

    // The temporary file beside the target: the target's name and this.
    static constexpr const char* kTemporarySuffix = "._tmp_";

    // `folder`: the job's folder as the user names it, ending with a separator; `relative`: the target below it,
    // "a/b/name" (as LocalPathInside gives it).
    DownloadPlace(std::string folder, std::string relative);

    const std::string& relative() const { return relative_; }
    const std::string& temporary_path() const { return temporary_path_; }

    // Opens the folders that exist, making none, and looks at the target's name; `size` is a file's size.
    Start Look(int64_t& size);
    // The target's SHA-1, when it is a plain file of one link.
    int32_t TargetSha1(std::string& sha1);
    // Removes the folder in the target's place when it is empty: it would block the move.
    void RemoveTargetFolder() const;

    // Checks every folder against its name, opening again and making what changed; a temporary file left in a target's
    // folder that changed is carried into the one now at its path (or removed, when it cannot be). Right after Look,
    // the folders it opened are not checked again.
    int32_t Open();
    // Makes the temporary file anew, after removing whatever stood at its name; a link there is kErrorLeavesFolder.
    // Open first, as for every call below.
    int32_t MakeTemporary(File& file) const;
    // Opens for appending the temporary file an earlier transfer left, and gives its size. A link there is
    // kErrorLeavesFolder; anything else but a plain file of one link is removed instead: nothing open and `size` 0,
    // as when nothing was there.
    int32_t ContinueTemporary(File& file, int64_t& size) const;
    // The temporary file's size when it is a plain file of one link, else -1.
    int64_t TemporarySize() const;
    // Whether the temporary file being written is no longer the one at its name: its folder removed (the held target
    // folder's link count 0) or the temporary itself removed (its link count 0, for a named temporary). fstat on held
    // descriptors only, no look-up by path.
    bool TemporaryLost(const File& file) const;
    int32_t TemporarySha1(std::string& sha1) const;
    // Renames the temporary file over the target; a folder in the target's place is kErrorDirectoryNotEmpty.
    int32_t MoveIntoPlace() const;
    // Removes the temporary file, in the target's folder and in one left behind.
    void RemoveTemporary() const;
    // The bytes that the target's file system may still take, as Folder::FreeBytes.
    int32_t FreeBytes(int64_t& out) const { return Target().FreeBytes(out); }

private:
    // Opens (with `create`, making them) the folders that are not held or not at their names any more.
    int32_t OpenFolders(bool create);
    // Lets go of the folders from `level` on; a target's folder is kept aside for its temporary file.
    void DropFrom(size_t level);
    bool Whole() const { return levels_.size() == parts_.size() + 1; }
    const Folder& Target() const { return levels_.back(); }
    int32_t Sha1Of(const std::string& name, std::string& sha1) const;

    std::string folder_;
    std::string relative_;
    std::string temporary_path_;  // for the logs and the path's length: every step goes through the held folders
    std::vector<std::string> parts_;  // the folders below the job's, "a", "b"
    std::string target_name_;
    std::string temporary_name_;
    std::vector<Folder> levels_;  // the job's folder, then each of parts_, as far as they are open
    Folder left_;  // a target's folder replaced at its name, which may hold the temporary file
    bool just_opened_ = false;  // Look opened the folders, and nothing has happened since
};

}  // namespace transfer
