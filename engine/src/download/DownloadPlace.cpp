#include "download/DownloadPlace.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/Digest.h"
#include "platform/Result.h"

namespace transfer {
namespace {

// The temporary's name: the target's and the suffix, or, where that would pass the file system's name limit, the
// target's first bytes and a digest of its whole name. Always the same for one target, so that a resumable file's
// temporary is found again after a restart; another for another target.
std::string TemporaryNameOf(const std::string& target) {
    const size_t suffix = std::strlen(DownloadPlace::kTemporarySuffix);
    if (target.size() + suffix <= NAME_MAX) return target + DownloadPlace::kTemporarySuffix;
    const std::string digest = DigestHex(DigestAlgorithm::kSha1, target).substr(0, 16);
    size_t keep = NAME_MAX - suffix - digest.size() - 1;
    // Cut between two characters, never inside one: some file systems take only names that are UTF-8.
    while (keep > 0 && (static_cast<unsigned char>(target[keep]) & 0xC0) == 0x80) --keep;
    return target.substr(0, keep) + "~" + digest + DownloadPlace::kTemporarySuffix;
}

// The file systems on which this thread found that a file without a name is not named (linking it is refused):
// its later files there go to the named temporary at once. Each worker learns it for itself, at the cost of one
// copy, so that no lock is taken for every file.
thread_local std::vector<uint64_t> unnamed_not_linked;

bool NotLinkedOn(uint64_t device) {
    return std::find(unnamed_not_linked.begin(), unnamed_not_linked.end(), device) != unnamed_not_linked.end();
}

}  // namespace

DownloadPlace::DownloadPlace(std::string folder, std::string relative, bool resumable)
    : folder_(std::move(folder)), relative_(std::move(relative)), resumable_(resumable) {
    SplitLastPart(relative_, folders_, target_name_);
    temporary_name_ = TemporaryNameOf(target_name_);
    temporary_path_ = folder_ + (folders_.empty() ? "" : folders_ + "/") + temporary_name_;
}

std::string DownloadPlace::temporary_path() const {
    return unnamed_made_ ? "an unnamed temporary in " + target_folder() : temporary_path_;
}

DownloadPlace::Start DownloadPlace::Look(int64_t& size) {
    size = 0;
    const int32_t opened = OpenFolders(false);
    if (opened == kErrorLeavesFolder) return Start::kLeaves;
    // A folder still missing holds nothing yet; one that cannot be opened now is found by the attempts.
    if (opened != kSuccess) return Start::kNothing;
    // Opened by their names this moment: the first attempt's Open need not check them again.
    just_opened_ = true;
    FileInfo target;
    bool found = false;
    // A link at the temporary's name is found when the temporary is made or continued.
    if (Target().Look(target_name_, target, found) == kErrorLeavesFolder) return Start::kLeaves;
    if (!found) return Start::kNothing;
    if (target.is_directory) return Start::kFolder;
    if (!target.is_regular) return Start::kOther;
    size = target.size;
    return Start::kFile;
}

int32_t DownloadPlace::TargetSha1(std::string& sha1) {
    just_opened_ = false;  // reading a large file takes a while
    return Sha1Of(target_name_, sha1);
}

void DownloadPlace::RemoveTargetFolder() const {
    if (Whole()) Target().RemoveFolder(target_name_);
}

int32_t DownloadPlace::Open() {
    // A path longer than the system takes could be made part by part, but nothing could open it by its name: it is
    // refused as the calls by path refuse it. So is a name longer than a file system takes, before any request: the
    // temporary's name, shortened where needed, would not show it, and one without a name is named only at the end.
    if (temporary_path_.size() >= PATH_MAX || target_name_.size() > NAME_MAX) return ResultFromErrno(ENAMETOOLONG);
    const int32_t opened = OpenFolders(true);
    just_opened_ = false;
    return opened;
}

int32_t DownloadPlace::MakeTemporary(File& file) {
    if (!Whole()) return kErrorInvalidParameters;
    unnamed_.Close();
    unnamed_made_ = false;
    // Linked to its name through the process's own descriptor entries, which must be there.
    static const bool linkable = ::access("/proc/self/fd", X_OK) == 0;
    const bool not_linked = !unnamed_not_linked.empty() && NotLinkedOn(Target().Device());
    if (!resumable_ && !unnamed_refused_ && linkable && !not_linked) {
        // Nothing is written at the temporary's name, but it is looked at all the same: a link there refuses the file
        // and what an earlier run left there goes, as with a named temporary.
        const int32_t cleared = ClearTemporaryName();
        if (cleared != kSuccess) return cleared;
        // A file system without such files refuses them: the named temporary serves there.
        if (Target().OpenUnnamed(file) == kSuccess) {
            const int32_t kept = file.Duplicate(unnamed_);
            if (kept != kSuccess) file.Close();
            unnamed_made_ = kept == kSuccess;
            return kept;
        }
    }
    return MakeNamed(file);
}

int32_t DownloadPlace::MakeNamed(File& file) const {
    // Whatever stands at the name (a link to a file outside, a pipe) is never opened: the new file is made new, and
    // anything there fails the exclusive create and is removed first. The name is mostly free, so the create goes
    // first and a removal costs only the files that need one.
    if (Target().OpenFile(temporary_name_, File::Mode::kWriteNew, file) == kSuccess) return kSuccess;
    const int32_t cleared = ClearTemporaryName();
    if (cleared != kSuccess) return cleared;
    return Target().OpenFile(temporary_name_, File::Mode::kWriteNew, file);
}

int32_t DownloadPlace::ContinueTemporary(File& file, int64_t& size) const {
    size = 0;
    if (!Whole()) return kErrorInvalidParameters;
    const int32_t opened = Target().OpenFile(temporary_name_, File::Mode::kAppendPlain, file);
    if (opened == kErrorNoSuchFile) return kSuccess;
    if (opened == kErrorLeavesFolder) return opened;  // a link, refused as when the temporary is made
    if (opened == kErrorNotPlainFile) return Target().Clear(temporary_name_);
    if (opened != kSuccess) return opened;
    return file.GetSize(size);
}

int64_t DownloadPlace::TemporarySize() const {
    int64_t size = 0;
    if (unnamed_.IsOpen()) return unnamed_.GetSize(size) == kSuccess ? size : -1;
    FileInfo info;
    bool found = false;
    const bool plain = Whole() && Target().Look(temporary_name_, info, found) == kSuccess && found &&
                       info.is_regular && info.links == 1;
    return plain ? info.size : -1;
}

bool DownloadPlace::TemporaryLost(const File& file) const {
    if (!Whole() || Target().IsRemoved()) return true;
    if (unnamed_.IsOpen()) return false;  // no name by design
    FileInfo info;
    return file.Stat(info) != kSuccess || info.links == 0;
}

int32_t DownloadPlace::TemporarySha1(std::string& sha1) const {
    if (!unnamed_.IsOpen()) return Sha1Of(temporary_name_, sha1);
    // Read from its start through a descriptor of its own: the writer's position stays.
    return FileSha1("/proc/self/fd/" + std::to_string(unnamed_.descriptor()), sha1);
}

int32_t DownloadPlace::MoveIntoPlace() {
    if (!Whole()) return kErrorInvalidParameters;
    if (unnamed_.IsOpen()) {
        // The target's name is mostly free: the file appears there whole, at once.
        int32_t named = Target().Link(unnamed_, target_name_);
        if (named == kSuccess) {
            unnamed_.Close();
            return kSuccess;
        }
        // Something stands there: the file is named beside it and renamed over it, as a named temporary is.
        if (named != kErrorPermissionDenied) {
            named = ClearTemporaryName();
            if (named == kSuccess) named = Target().Link(unnamed_, temporary_name_);
        }
        // A file system that makes files without a name but refuses to name them (EPERM): the bytes in hand go to
        // the named temporary instead of being fetched again.
        if (named == kErrorPermissionDenied) named = NameByCopy();
        if (named != kSuccess) return named;
        unnamed_.Close();
    }
    const int32_t moved = Target().Move(temporary_name_, Target(), target_name_);
    if (moved == kSuccess) return kSuccess;
    // A folder that holds something stands in the target's place: a name the folder cannot give the file, not a
    // refusal that may pass (the system reports both alike).
    FileInfo info;
    bool found = false;
    if (Target().Look(target_name_, info, found) == kSuccess && found && info.is_directory) {
        return kErrorDirectoryNotEmpty;
    }
    return moved;
}

int32_t DownloadPlace::NameByCopy() {
    // Read through a descriptor of its own: the one held was opened for writing.
    File source;
    int32_t copied = source.Open("/proc/self/fd/" + std::to_string(unnamed_.descriptor()), File::Mode::kRead);
    if (copied != kSuccess) return copied;
    File named;
    copied = MakeNamed(named);
    if (copied != kSuccess) return copied;
    // The folder takes named files: it was the naming that was refused.
    const uint64_t device = Target().Device();
    if (!NotLinkedOn(device)) unnamed_not_linked.push_back(device);
    copied = CopyFileContent(source, named);
    if (copied == kSuccess) copied = named.Close();
    if (copied != kSuccess) Target().RemoveFile(temporary_name_);
    return copied;
}

void DownloadPlace::RemoveTemporary() {
    unnamed_.Close();  // one without a name goes with its descriptor
    if (Whole()) Target().RemoveFile(temporary_name_);
    if (left_.IsOpen()) left_.RemoveFile(temporary_name_);
}

int32_t DownloadPlace::OpenFolders(bool create) {
    if (!top_.IsOpen() || (!just_opened_ && !top_.IsAt(folder_))) {
        DropTarget();
        int32_t opened = top_.Open(folder_);
        if (opened == kErrorNoSuchFile && create) {
            // The folder the user named, followed wherever it leads.
            opened = CreateFolders(folder_);
            if (opened == kSuccess) opened = top_.Open(folder_);
        }
        if (opened != kSuccess) return opened;
    }
    // A target in the job's folder itself has no folder of its own to check.
    if (!folders_.empty() && (!Whole() || !just_opened_)) {
        // The folders between are held only for this walk: a file deep down keeps two folders open, not each level.
        Folder found;
        const int32_t opened = found.OpenBelow(top_, folders_, create);
        if (opened != kSuccess) {
            DropTarget();
            return opened;
        }
        if (!found.IsSame(target_)) {
            DropTarget();
            target_ = std::move(found);
        }
    }
    if (left_.IsOpen()) {
        // Moved with its folder (or removed with it): it goes where the job's path leads now, so that what was
        // fetched is neither left behind nor fetched again. Another file system cannot take it by a rename.
        if (left_.Move(temporary_name_, Target(), temporary_name_) != kSuccess) left_.RemoveFile(temporary_name_);
        left_.Close();
    }
    return kSuccess;
}

void DownloadPlace::DropTarget() {
    // The target's folder may hold the temporary file: kept aside until the folder now at its path takes it. One kept
    // aside already (its replacement could not be opened) holds it still.
    Folder& target = folders_.empty() ? top_ : target_;
    if (target.IsOpen() && !left_.IsOpen()) left_ = std::move(target);
    target.Close();
}

int32_t DownloadPlace::ClearTemporaryName() const {
    // A link there is refused, as one on the way is.
    FileInfo info;
    bool found = false;
    const int32_t looked = Target().Look(temporary_name_, info, found);
    if (looked != kSuccess) return looked;
    return found ? Target().Clear(temporary_name_) : kSuccess;
}

int32_t DownloadPlace::Sha1Of(const std::string& name, std::string& sha1) const {
    if (!Whole()) return kErrorNoSuchFile;
    File file;
    const int32_t opened = Target().OpenFile(name, File::Mode::kReadPlain, file);
    if (opened != kSuccess) return opened;
    return FileSha1(file, sha1);
}

}  // namespace transfer
