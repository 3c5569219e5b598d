#include "download/DownloadPlace.h"

#include <limits.h>

#include <cerrno>
#include <utility>

#include "platform/Digest.h"
#include "platform/FileSystem.h"
#include "platform/Result.h"

namespace transfer {

DownloadPlace::DownloadPlace(std::string folder, std::string relative)
    : folder_(std::move(folder)), relative_(std::move(relative)) {
    temporary_path_ = folder_ + relative_ + kTemporarySuffix;
    std::string folders;
    SplitLastPart(relative_, folders, target_name_);
    temporary_name_ = target_name_ + kTemporarySuffix;
    for (size_t start = 0; start < folders.size();) {
        size_t end = folders.find('/', start);
        if (end == std::string::npos) end = folders.size();
        parts_.push_back(folders.substr(start, end - start));
        start = end + 1;
    }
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
    // refused as the calls by path refuse it.
    if (temporary_path_.size() >= PATH_MAX) return ResultFromErrno(ENAMETOOLONG);
    const int32_t opened = OpenFolders(true);
    just_opened_ = false;
    return opened;
}

int32_t DownloadPlace::MakeTemporary(File& file) const {
    if (!Whole()) return kErrorInvalidParameters;
    // Whatever stands at the name (a link to a file outside, a pipe) is never opened: the new file is made new, and
    // anything there fails the exclusive create and is removed first. The name is mostly free, so the create goes
    // first and a removal costs only the files that need one.
    if (Target().OpenFile(temporary_name_, File::Mode::kWriteNew, file) == kSuccess) return kSuccess;
    // A link there is refused, as one on the way is.
    FileInfo info;
    bool found = false;
    if (Target().Look(temporary_name_, info, found) == kErrorLeavesFolder) return kErrorLeavesFolder;
    const int32_t cleared = Target().Clear(temporary_name_);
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
    FileInfo info;
    bool found = false;
    const bool plain = Whole() && Target().Look(temporary_name_, info, found) == kSuccess && found &&
                       info.is_regular && info.links == 1;
    return plain ? info.size : -1;
}

bool DownloadPlace::TemporaryLost(const File& file) const {
    if (!Whole() || Target().IsRemoved()) return true;
    FileInfo info;
    return file.Stat(info) != kSuccess || info.links == 0;
}

int32_t DownloadPlace::TemporarySha1(std::string& sha1) const { return Sha1Of(temporary_name_, sha1); }

int32_t DownloadPlace::MoveIntoPlace() const {
    if (!Whole()) return kErrorInvalidParameters;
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

void DownloadPlace::RemoveTemporary() const {
    if (Whole()) Target().RemoveFile(temporary_name_);
    if (left_.IsOpen()) left_.RemoveFile(temporary_name_);
}

int32_t DownloadPlace::OpenFolders(bool create) {
    if (levels_.empty() || (!just_opened_ && !levels_[0].IsAt(folder_))) {
        DropFrom(0);
        Folder top;
        int32_t opened = top.Open(folder_);
        if (opened == kErrorNoSuchFile && create) {
            // The folder the user named, followed wherever it leads.
            opened = CreateFolders(folder_);
            if (opened == kSuccess) opened = top.Open(folder_);
        }
        if (opened != kSuccess) return opened;
        levels_.push_back(std::move(top));
    }
    for (size_t level = 1; level <= parts_.size(); ++level) {
        if (level < levels_.size() && (just_opened_ || levels_[level].IsAt(levels_[level - 1], parts_[level - 1]))) {
            continue;
        }
        DropFrom(level);
        Folder below;
        const int32_t opened = below.OpenBelow(levels_[level - 1], parts_[level - 1], create);
        if (opened != kSuccess) return opened;
        levels_.push_back(std::move(below));
    }
    if (left_.IsOpen()) {
        // Moved with its folder (or removed with it): it goes where the job's path leads now, so that what was
        // fetched is neither left behind nor fetched again. Another file system cannot take it by a rename.
        if (left_.Move(temporary_name_, Target(), temporary_name_) != kSuccess) left_.RemoveFile(temporary_name_);
        left_.Close();
    }
    return kSuccess;
}

void DownloadPlace::DropFrom(size_t level) {
    if (level >= levels_.size()) return;
    // The target's folder may hold the temporary file: kept aside until the folder now at its path takes it. One kept
    // aside already (its replacement could not be opened) holds it still.
    if (Whole() && !left_.IsOpen()) left_ = std::move(levels_.back());
    levels_.resize(level);
}

int32_t DownloadPlace::Sha1Of(const std::string& name, std::string& sha1) const {
    if (!Whole()) return kErrorNoSuchFile;
    File file;
    const int32_t opened = Target().OpenFile(name, File::Mode::kReadPlain, file);
    if (opened != kSuccess) return opened;
    return FileSha1(file, sha1);
}

}  // namespace transfer
