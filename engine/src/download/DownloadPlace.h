// DownloadPlace: where one downloaded file goes in the user's folder: the job's folder as the user names it, the
// folders below it down to the target's, the temporary file beside the target, and the target. The job's folder and
// the target's are held by their descriptors, whatever the depth; before each attempt and before the move the job's
// folder is checked against its name and the path below it is walked again link-free, one descriptor at a time, to
// the folder that stands at the target's folder's path now (made when missing), so that the file lands under the path
// the job names; a temporary file made in a target's folder that was replaced goes along to the one now at its path.
// A file that is not resumable is written, where the file system can, as a file without a name in the target's
// folder, named at the target only once it is whole: a process killed meanwhile leaves nothing behind. Otherwise the
// temporary is the named file beside the target. What stands at the temporary's name is used only as a plain file of
// one link: a link there refuses the file, and anything else there is removed first. Results are 0 or
// platform/Result.h codes: kErrorLeavesFolder for a link on the way or at the temporary's name, kErrorOutOfResources
// when the process is out of descriptors. A download worker makes one for its file in hand and calls it from its own
// thread only; nothing is held once it is gone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/File.h"
#include "platform/FileSystem.h"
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

    // The temporary file beside the target: the target's name and this (a shorter name where that would be too long).
    static constexpr const char* kTemporarySuffix = "._tmp_";

    // `folder`: the job's folder as the user names it, ending with a separator; `relative`: the target below it,
    // "a/b/name" (as LocalPathInside gives it); `resumable`: whether a later transfer may continue the temporary file,
    // which then has its name from the start.
    DownloadPlace(std::string folder, std::string relative, bool resumable = true);

    const std::string& relative() const { return relative_; }
    // The temporary as the logs name it: the named one's path, or the folder that holds one without a name.
    std::string temporary_path() const;
    // The target's folder, by the job's path.
    std::string target_folder() const { return ParentFolder(folder_ + relative_); }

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
    // Makes the temporary file anew: one without a name for a file that is not resumable, else (or where the file
    // system makes none, or this thread found that it will not name them) the named one, after removing whatever
    // stood at its name; a link there is kErrorLeavesFolder. The place keeps its own descriptor of a file without a
    // name until it is moved or removed, so `file` may be closed before that. Open first, as for every call below.
    int32_t MakeTemporary(File& file);
    // Makes the named temporary from now on, as on a file system without files that have no name (for tests).
    void RefuseUnnamed() { unnamed_refused_ = true; }
    // Opens for appending the temporary file an earlier transfer left, and gives its size. A link there is
    // kErrorLeavesFolder; anything else but a plain file of one link is removed instead: nothing open and `size` 0,
    // as when nothing was there.
    int32_t ContinueTemporary(File& file, int64_t& size) const;
    // The temporary file's size when it is a plain file of one link (or the one without a name), else -1.
    int64_t TemporarySize() const;
    // Whether the temporary file being written is no longer the one at its name: its folder removed (the held target
    // folder's link count 0) or the temporary itself removed (its link count 0, for a named temporary). fstat on held
    // descriptors only, no look-up by path.
    bool TemporaryLost(const File& file) const;
    int32_t TemporarySha1(std::string& sha1) const;
    // Renames the temporary file over the target (names the one without a name there, or where the file system
    // refuses that, copies it to the named temporary first); a folder in the target's place is
    // kErrorDirectoryNotEmpty.
    int32_t MoveIntoPlace();
    // Removes the temporary file: the one without a name, or the named one in the target's folder and in one left
    // behind.
    void RemoveTemporary();
    // The bytes that the target's file system may still take, as Folder::FreeBytes.
    int32_t FreeBytes(int64_t& out) const { return Target().FreeBytes(out); }

private:
    // Opens (with `create`, making them) the job's folder when it is not held or not at its name any more, and the
    // target's folder when it is not held or no longer the one at its path.
    int32_t OpenFolders(bool create);
    // Lets go of the target's folder, kept aside for its temporary file.
    void DropTarget();
    bool Whole() const { return Target().IsOpen(); }
    const Folder& Target() const { return folders_.empty() ? top_ : target_; }
    // Frees the temporary's name of whatever stands there; a link there is kErrorLeavesFolder.
    int32_t ClearTemporaryName() const;
    // Makes the named temporary, removing first whatever stands at its name.
    int32_t MakeNamed(File& file) const;
    // Copies the temporary without a name to the named one, on a file system that will not name it.
    int32_t NameByCopy();
    int32_t Sha1Of(const std::string& name, std::string& sha1) const;

    std::string folder_;
    std::string relative_;
    std::string temporary_path_;  // of the named one, for the logs and the path's length: every step goes through
                                  // the held folders
    std::string folders_;  // the folders below the job's, "a/b"
    std::string target_name_;
    std::string temporary_name_;
    bool resumable_;
    bool unnamed_refused_ = false;
    Folder top_;  // the job's folder
    Folder target_;  // the target's folder when it is below the job's, once it is open
    Folder left_;  // a target's folder replaced at its name, which may hold the temporary file
    File unnamed_;  // the temporary without a name, while it is one
    bool unnamed_made_ = false;  // the last temporary made has no name
    bool just_opened_ = false;  // Look opened the folders, and nothing has happened since
};

}  // namespace transfer
