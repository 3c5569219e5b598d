// The resume state of one large download: a small JSON file in the work directory, named after the job and the
// file, that records which listed version of the file the temporary file beside the target belongs to. The
// downloading worker owns the object and its file; one thread at a time. The start-up reads the states left by an
// earlier run before any worker runs (CountKeptParts).
#pragma once

#include <cstdint>
#include <string>

#include "progress/TransferFeedback.h"
#include "queue/DownloadEntry.h"

namespace transfer {

class ResumeState {
public:
    enum class Match {
        kSame,
        kDifferent,
        kUnreadable,  // not a state file's text, or not a plain file of one link
        kNotRead,     // the process is out of descriptors: it tells nothing yet
    };

    // Every state file's name, "<job>_<file>.json" (the file id cut to 32 bits; the state holds the whole one), and
    // a pattern that matches each, its one group the job.
    static std::string NameOf(const DownloadEntry& entry);
    static constexpr const char* kNamePattern = R"((-?\d{1,10})_-?\d{1,10}\.json)";

    ResumeState(const std::string& workDir, const DownloadEntry& entry);

    const std::string& path() const { return path_; }
    bool Exists() const;
    // Records the entry's listed version (atomically); 0 or the file error.
    int32_t Write(const DownloadEntry& entry) const;
    // Whether the stored version is the entry's; `text` receives the file's text. A missing or wrongly typed
    // member counts as different. Whatever stands at the file's name, the read never blocks.
    Match Compare(const DownloadEntry& entry, std::string& text) const;
    void Remove() const;
    // The bytes that the entry's temporary file keeps for its continuation: its size when this state records the
    // entry's listed version, else 0. Looked at below the job's folder without following a link.
    int64_t KeptBytes(const DownloadEntry& entry) const;

private:
    std::string path_;
};

// The parts that an earlier run kept in `workDir` for files still unfinished count in their jobs' progress from the
// first poll on. Called at start-up, before any worker takes a file.
void CountKeptParts(const std::string& workDir, LocalStorage& store, TransferFeedback& feedback);

}  // namespace transfer
