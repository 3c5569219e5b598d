/*
 * Keeps the small JSON record that ties a partly fetched file to one listed version of it. Writing
 * replaces the record as a whole, and comparing needs the id, size, modification time and digest
 * all to agree. The count of kept bytes builds on that comparison, so bytes left from another
 * version count as none. The start-up scan goes the opposite way, from a state's name and text to
 * the store's row, and passes what it finds to the progress feedback.
 */
#include "download/ResumeState.h"

#include <json/json.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <regex>

#include "download/DownloadPlace.h"
#include "platform/Digest.h"
#include "platform/File.h"
#include "platform/FileSystem.h"
#include "platform/Result.h"
#include "rest/JsonFields.h"

namespace transfer {

std::string ResumeState::NameOf(const DownloadEntry& entry) {
    // The file id is named through a 32-bit signed conversion, as the state files have always been named.
    return std::to_string(entry.jobId) + "_" + std::to_string(static_cast<int32_t>(entry.id)) + ".json";
}

ResumeState::ResumeState(const std::string& workDir, const DownloadEntry& entry)
    : path_(workDir + "/" + NameOf(entry)) {}

bool ResumeState::Exists() const { return FileExists(path_); }

int32_t ResumeState::Write(const DownloadEntry& entry) const {
    Json::Value state(Json::objectValue);
    state["digest"] = entry.digest;
    // The unsigned id is stored as a signed number and cast back when compared, so an id of 2^63
    // or more goes out negative and still matches.
    state["id"] = static_cast<Json::Int64>(entry.id);
    state["modify_time"] = static_cast<Json::Int64>(entry.modifyTime);
    state["size"] = static_cast<Json::Int64>(entry.fileSize);
    // Compact, members in name order, one line feed: the form the state files have always had.
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return SaveFileAtomic(path_, Json::writeString(writer, state) + "\n");
}

ResumeState::Match ResumeState::Compare(const DownloadEntry& entry, std::string& text) const {
    text.clear();
    Json::Value state;
    File file;
    const int32_t opened = file.Open(path_, File::Mode::kReadPlain);
    if (opened == kErrorOutOfResources) return Match::kNotRead;
    // Any other failure to open, a missing file included, lands here as unreadable.
    if (opened != 0 || LoadFile(file, text) != 0 || !ParseJson(text, state) || !state.isObject()) {
        return Match::kUnreadable;
    }
    int64_t id = 0;
    int64_t size = 0;
    int64_t modifyTime = 0;
    std::string digest;
    // The chain stops at the first member that fails, and the whole id is checked here because two
    // ids can share a name: 1 and 4294967297 are both cut to 1.
    const bool same = ReadInt64(state, "id", id) == JsonField::kRead && static_cast<uint64_t>(id) == entry.id &&
                      ReadInt64(state, "size", size) == JsonField::kRead && size == entry.fileSize &&
                      ReadInt64(state, "modify_time", modifyTime) == JsonField::kRead &&
                      modifyTime == entry.modifyTime && ReadText(state, "digest", digest) == JsonField::kRead &&
                      SameDigest(digest, entry.digest);
    return same ? Match::kSame : Match::kDifferent;
}

void ResumeState::Remove() const { RemovePath(path_); }

int64_t ResumeState::KeptBytes(const DownloadEntry& entry) const {
    std::string text;
    std::string relative;
    if (Compare(entry, text) != Match::kSame || !LocalPathInside("", entry.path, relative)) return 0;
    DownloadPlace place(entry.downloadDir, relative);
    int64_t target_size = 0;
    if (place.Look(target_size) == DownloadPlace::Start::kLeaves) return 0;
    // A negative answer from the size lookup becomes 0, so it can't lower a sum.
    return std::max<int64_t>(place.TemporarySize(), 0);
}

void CountKeptParts(const std::string& workDir, LocalStorage& store, TransferFeedback& feedback) {
    static const std::regex kStateName(ResumeState::kNamePattern);
    std::error_code ec;
    // Both the opening and each step report through the error code instead of throwing, so a
    // directory that can't be read simply ends the scan.
    for (std::filesystem::directory_iterator it(std::filesystem::u8path(workDir), ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::smatch match;
        if (!std::regex_match(name, match, kStateName)) continue;
        std::string text;
        Json::Value state;
        int64_t id = 0;
        File file;  // whatever stands at the name, the look never blocks
        if (file.Open(it->path().string(), File::Mode::kReadPlain) != 0 || LoadFile(file, text) != 0 ||
            !ParseJson(text, state) || !state.isObject() ||
            ReadInt64(state, "id", id) != JsonField::kRead) {
            continue;
        }
        DownloadEntry entry;
        const long long jobId = std::stoll(match[1].str());
        // The pattern admits ten digits, so stoll can't overflow, but 9999999999 exceeds INT32_MAX
        // and must be dropped before the cast.
        if (jobId < INT32_MIN || jobId > INT32_MAX ||
            store.GetUnfinishedDownloadFile(static_cast<int32_t>(jobId), static_cast<uint64_t>(id), entry) != 0) {
            continue;
        }
        // The state is located again from the store's row and compared in full, since the text
        // read above served only to learn the id.
        const int64_t kept = ResumeState(workDir, entry).KeptBytes(entry);
        if (kept > 0) feedback.DownloadFileEnded(entry.jobId, entry.id, kept, false);
    }
}

}  // namespace transfer
