#include "download/DownloadAttempt.h"

#include <fmt/format.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/Clock.h"
#include "platform/Digest.h"
#include "platform/FileSystem.h"
#include "platform/Log.h"
#include "platform/Result.h"
#include "platform/UrlEscape.h"
#include "rest/RetryPolicy.h"
#include "rest/RestClient.h"

namespace transfer {
namespace {

using Ending = DownloadAttempt::Ending;
using Result = DownloadAttempt::Result;

// libcurl's receive buffer: its default (16 KiB) costs a large file a read and a poll per 16 KiB. A file gets no more
// than its size, so small files keep the default; 512 KiB is libcurl's largest.
constexpr int64_t kReceiveBufferDefault = 16384;
constexpr int64_t kReceiveBufferMax = 524288;
// libcurl hands the body over in 16 KiB pieces whatever its buffer; the temporary file gets them in pieces of this.
constexpr size_t kWritePiece = 524288;
// How often a running transfer looks whether its temporary file is still the one at its name: a look costs no path
// walk, and the write path makes it only when its time has come.
constexpr std::chrono::seconds kLookPeriod{1};

// A local failure by its cause; `other` names the step that failed.
Result LocalFailure(int32_t fileResult, int32_t other) {
    if (fileResult == kErrorLeavesFolder) return {Ending::kLinkMet, ERROR_PERMISSION_DENIED};
    if (fileResult == kErrorPermissionDenied) return {Ending::kLocalPasses, ERROR_PERMISSION_DENIED};
    if (fileResult == kErrorFileNotEnoughSpace) return {Ending::kLocalPasses, ERROR_NOT_ENOUGH_SPACE};
    // The process ran out of descriptors (a host with many files open, a low limit): that passes.
    if (fileResult == kErrorOutOfResources) return {Ending::kLocalPasses, ERROR_OPEN_LOCAL_FILE_FAILED};
    if (other == ERROR_WRITE_LOCAL_FILE_FAILED) return {Ending::kLocalPasses, other};
    return {Ending::kLocalStays, other};
}

}  // namespace

DownloadAttempt::DownloadAttempt(const DownloadServices& services, std::function<bool()> stopping,
                                 std::function<bool()> stop)
    : services_(services),
      stop_(std::move(stop)),
      // A stop or the stop mark ends a nap at once even under a low limit, and the write path then ends the
      // transfer.
      pacer_([config = services.config] { return config->max_download_speed.load(); }, std::move(stopping)) {}

DownloadAttempt::Result DownloadAttempt::Run(const DownloadEntry& entry, DownloadPlace& place, const Login& login,
                                             bool& probe) {
    entry_ = &entry;
    place_ = &place;
    login_ = &login;
    probe_ = &probe;
    // Checked again at each attempt, so that a folder removed, replaced or swapped for a link since is found.
    const int32_t prepared = place.Open();
    Result result;
    if (prepared != 0) {
        Log().error("create dir {} failed: {}", place.target_folder(), ResultName(prepared));
        result = LocalFailure(prepared, ERROR_OPEN_LOCAL_FILE_FAILED);
    } else {
        result = entry.fileSize < kLargeFileSize ? Small() : Large();
    }
    entry_ = nullptr;
    place_ = nullptr;
    login_ = nullptr;
    probe_ = nullptr;
    return result;
}

DownloadAttempt::Result DownloadAttempt::Small() {
    resumable_ = false;
    resumed_ = false;
    range_.clear();
    offset_ = 0;
    curl_.Reset();
    const int32_t opened = place_->MakeTemporary(temporary_);
    if (opened != 0) {
        Log().error("Open file({}) failed, {}", place_->temporary_path(), ResultName(opened));
        return LocalFailure(opened, ERROR_OPEN_LOCAL_FILE_FAILED);
    }
    const Result result = Transfer();
    temporary_.Close();
    return result;
}

DownloadAttempt::Result DownloadAttempt::Large() {
    resumable_ = true;
    const DownloadEntry& entry = *entry_;
    const ResumeState state(services_.work_dir, entry);
    // From byte 0 (a fresh state is written once the temporary file is open) unless a matching state continues it.
    int64_t offset = 0;
    if (state.Exists()) {
        std::string text;
        switch (state.Compare(entry, text)) {
            case ResumeState::Match::kUnreadable:
                // Starting over is the only way on: an unreadable state would otherwise fail this file for good.
                Log().error("Parse json failed: {}", text);
                break;
            case ResumeState::Match::kDifferent:
                break;
            case ResumeState::Match::kNotRead:
                // Neither kept nor dropped: what was fetched stays for the next attempt.
                return LocalFailure(kErrorOutOfResources, ERROR_OPEN_LOCAL_FILE_FAILED);
            case ResumeState::Match::kSame: {
                const int32_t continued = place_->ContinueTemporary(temporary_, offset);
                if (continued != 0) {
                    Log().info("Open file({}) failed: {}", place_->temporary_path(), ResultName(continued));
                    return LocalFailure(continued, ERROR_OPEN_LOCAL_FILE_FAILED);
                }
                break;
            }
        }
    }
    // Complete already: nothing to fetch, and the state file stays. Its bytes are checked all the same.
    resumed_ = offset > 0 && offset == entry.fileSize;
    start_over_ = false;
    if (resumed_) temporary_.Close();
    Result result = resumed_ ? MoveIntoPlace() : FetchLarge(offset, state);
    if (start_over_) {
        // Once per attempt: a transfer from byte 0 never asks for a range and continues nothing.
        result = FetchLarge(0, state);
    }
    if (result.ending == Ending::kStopped && JobDeleted()) {
        // No row will ever continue or remove them.
        place_->RemoveTemporary();
        state.Remove();
    }
    return result;
}

bool DownloadAttempt::JobDeleted() const {
    std::string folder;
    return services_.store->GetDownloadJobDir(entry_->jobId, folder) == SQLITE_DONE;
}

DownloadAttempt::Result DownloadAttempt::FetchLarge(int64_t offset, const ResumeState& state) {
    curl_.Reset();
    offset_ = offset;
    resumed_ = offset > 0;
    range_ = offset > 0 ? fmt::format("{}-", offset) : std::string();
    // A continued temporary file is open already.
    const int32_t opened = offset > 0 ? 0 : place_->MakeTemporary(temporary_);
    if (opened != 0) {
        Log().info("Open file({}) failed: {}", place_->temporary_path(), ResultName(opened));
        return LocalFailure(opened, ERROR_OPEN_LOCAL_FILE_FAILED);
    }
    // Written only now that its temporary file exists, so that no state outlives a file that never opened. A state
    // that cannot be written (a full work folder) only costs the resumption.
    if (offset == 0 && state.Write(*entry_) != 0) Log().error("resume state of {} not written", entry_->id);
    const Result result = Transfer();
    temporary_.Close();
    if (result.ending == Ending::kArrived) state.Remove();
    return result;
}

DownloadAttempt::Result DownloadAttempt::Transfer() {
    const DownloadEntry& entry = *entry_;
    pacer_.Restart();
    http_status_ = 0;
    server_modify_time_ = 0;
    start_over_ = false;
    size_mismatch_ = false;
    temporary_lost_ = false;
    stopped_ = false;
    next_look_ = std::chrono::steady_clock::now() + kLookPeriod;
    body_bytes_ = 0;
    write_failure_ = 0;
    held_bytes_.clear();
    int64_t free_bytes = 0;
    if (entry.fileSize > offset_ && place_->FreeBytes(free_bytes) == 0 && free_bytes == 0) {
        // Not one byte would go in: the farm is not asked for a reply that would be thrown away.
        Log().error("{}, {} local write failed: no space in {}", entry.id, entry.url, place_->target_folder());
        CloseTemporary(!resumable_);
        return {Ending::kLocalPasses, ERROR_NOT_ENOUGH_SPACE};
    }
    std::string prefix = services_.feedback->GetDlapiPrefix(entry.jobId);
    if (prefix.empty()) prefix = login_->dlapi_prefix;
    const std::string url = prefix + fmt::format("?token={}&path={}&ts={}&sign={}", login_->token,
                                                 UrlEscape(entry.url), NowSeconds(), kSignature);
    Log().info("download url {}", MaskTokenInUrl(url));

    // The receive limit is kept by the pacer in the write path: libcurl's own limiter lets short transfers run
    // well above it.
    CURL* curl = curl_.get();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 100L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 20L);
    curl_easy_setopt(curl, CURLOPT_FILETIME, 1L);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &DownloadAttempt::ProgressCallback);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &DownloadAttempt::WriteCallback);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE,
                     static_cast<long>(std::clamp(entry.fileSize, kReceiveBufferDefault, kReceiveBufferMax)));
    if (!range_.empty()) curl_easy_setopt(curl, CURLOPT_RANGE, range_.c_str());
    // A resumed file's part on disk counts in the job's progress from the start; the transfer continues it from
    // its end.
    services_.feedback->DownloadFileStarted(entry.jobId, entry.id, offset_);

    sent_ = FarmPause::Clock::now();
    const CURLcode code = curl_easy_perform(curl);
    TellFarm(code);
    if (size_mismatch_) {
        // A wrong file never replaces the target; the next attempt starts from byte 0.
        CloseTemporary(true);
        if (resumable_) ResumeState(services_.work_dir, entry).Remove();
        return {Ending::kSizeMismatch, ERROR_SERVER_INTERNAL_ERROR};
    }
    if (temporary_lost_) {
        // What it held is out of reach; whatever stands at its name now is not ours to remove. The next attempt
        // starts from byte 0 in the folder at the job's path.
        held_bytes_.clear();
        temporary_.Close();
        if (resumable_) ResumeState(services_.work_dir, entry).Remove();
        return {Ending::kTemporaryLost, ERROR_OPEN_LOCAL_FILE_FAILED};
    }
    if (code != CURLE_OK) {
        CloseTemporary(!resumable_);
        if (start_over_) return {Ending::kCut, ERROR_NETWORK_ERROR};
        // The local disk or memory, not the network, ended this transfer.
        if (write_failure_ != 0) return LocalWriteFailure();
        if (code == CURLE_ABORTED_BY_CALLBACK || stopped_) {
            Log().info("Download aborted by user");
            return {Ending::kStopped, ERROR_ABORTED_BY_CALLBACK};
        }
        Log().error("{}, {} network error: {}", entry.id, entry.url, curl_easy_strerror(code));
        // A reply that we ended ourselves came from a farm that answered: as a reply cut, never as one that did not
        // come (which would put the file back at once with no pause).
        const bool ours = code == CURLE_WRITE_ERROR;
        const bool again = ours || RetryOf(code, curl_.ResponseCode(), body_bytes_ > 0) == Retry::kAtOnce;
        return {again ? Ending::kCut : Ending::kNoAnswer, ERROR_NETWORK_ERROR};
    }

    http_status_ = curl_.ResponseCode();
    Log().info("download return {} {} {}", http_status_, entry.url, entry.url);
    if (http_status_ == 200 || http_status_ == 206) {
        CloseTemporary(false);
        if (write_failure_ != 0) {
            // The last bytes held back did not go in: as a write that failed during the transfer.
            if (!resumable_) place_->RemoveTemporary();
            return LocalWriteFailure();
        }
        return MoveIntoPlace();
    }
    CloseTemporary(true);
    if (http_status_ == 403) return {Ending::kForbidden, ERROR_HTTP_403};
    if (http_status_ == 404) return {Ending::kNotFound, ERROR_HTTP_404};
    return {RetryOf(code, http_status_, false) == Retry::kAtOnce ? Ending::kCut : Ending::kNoAnswer,
            ERROR_NETWORK_ERROR};
}

void DownloadAttempt::TellFarm(CURLcode code) {
    const long status = curl_.ResponseCode();
    // Our own abort (a stop, a refused write, another size) says nothing of the farm unless it answered.
    const bool ours = code == CURLE_ABORTED_BY_CALLBACK || code == CURLE_WRITE_ERROR;
    services_.queue->DownloadFarm().Tell(ours && status == 0,
                                         ours ? Retry::kAtOnce : RetryOf(code, status, body_bytes_ > 0),
                                         sent_, FarmPause::Clock::now(), *probe_,
                                         services_.interval(kFirstFarmPauseMs),
                                         services_.interval(kLongestFarmPauseMs));
}

DownloadAttempt::Result DownloadAttempt::MoveIntoPlace() {
    const DownloadEntry& entry = *entry_;
    // The folders are checked against the job's path first: one swapped for a link while the reply came ends the file
    // here, and the move goes to the folder that stands at the target's path now.
    const int32_t opened = place_->Open();
    if (opened != 0) {
        if (opened == kErrorLeavesFolder) place_->RemoveTemporary();
        Log().info("Rename failed: {}", ResultName(opened));
        return LocalFailure(opened, ERROR_RENAME_FILE_FAILED);
    }
    const int64_t size = place_->TemporarySize();
    if (size < 0) {
        // Removed with its folder, or alone, after its last byte: a local cause, not a size the farm got wrong.
        Log().info("{} {} {} is gone, fetch again", entry.id, entry.path, place_->temporary_path());
        if (resumable_) ResumeState(services_.work_dir, entry).Remove();
        return {Ending::kTemporaryLost, ERROR_OPEN_LOCAL_FILE_FAILED};
    }
    if (size != entry.fileSize) {
        // A wrong file never replaces the target; the next attempt starts from byte 0.
        place_->RemoveTemporary();
        if (resumable_) ResumeState(services_.work_dir, entry).Remove();
        return {Ending::kSizeMismatch, ERROR_SERVER_INTERNAL_ERROR};
    }
    // Bytes kept from an earlier run may be anything a crash left, and a reply without a readable time, or with
    // another time than the listed one, may be any version of the same size: such a file is accepted only with the
    // listed digest, whatever the reply's time.
    if ((resumed_ || server_modify_time_ != entry.modifyTime) && !entry.digest.empty()) {
        std::string sha1;
        const int32_t read = place_->TemporarySha1(sha1);
        if (read == kErrorOutOfResources) return LocalFailure(read, ERROR_OPEN_LOCAL_FILE_FAILED);  // checked later
        if (read != 0 || !SameDigest(sha1, entry.digest)) {
            place_->RemoveTemporary();
            if (resumable_) ResumeState(services_.work_dir, entry).Remove();
            if (resumed_) {
                Log().error("{} {} resumed file digest {} is not the listed {}, start over", entry.id, entry.path,
                            sha1, entry.digest);
                start_over_ = true;
                return {Ending::kCut, ERROR_NETWORK_ERROR};
            }
            Log().error("{} {} file digest {} is not the listed {}", entry.id, entry.path, sha1, entry.digest);
            return {Ending::kChanged, ERROR_FILE_CHANGED};
        }
    }
    const int32_t renamed = place_->MoveIntoPlace();
    if (renamed != 0) {
        Log().info("Rename failed: {}", ResultName(renamed));
        return LocalFailure(renamed, ERROR_RENAME_FILE_FAILED);
    }
    return {Ending::kArrived, 0};
}

void DownloadAttempt::CloseTemporary(bool remove) {
    // A file that stays keeps every byte that came, for the rename or for a later resumption.
    if (!remove) WriteHeldBytes();
    held_bytes_.clear();
    temporary_.Close();
    if (remove) place_->RemoveTemporary();
}

bool DownloadAttempt::TakeResumedReply() {
    const DownloadEntry& entry = *entry_;
    int64_t start = -1;  // where the body lies in the file; -1 unknown
    if (http_status_ == 200) {
        start = 0;
    } else if (http_status_ == 206) {
        curl_header* header = nullptr;
        if (curl_easy_header(curl_.get(), "Content-Range", 0, CURLH_HEADER, -1, &header) == CURLHE_OK) {
            unsigned long long first = 0;
            char unit[8] = {0};
            if (std::sscanf(header->value, "%7s %llu-", unit, &first) == 2 && std::strcmp(unit, "bytes") == 0) {
                start = static_cast<int64_t>(first);
            }
        }
    }
    if (start == offset_) return true;
    Log().info("{} {} asked from byte {}, reply {} starts at {}: start over", entry.id, entry.path, offset_,
               http_status_, start);
    if (start != 0) {
        start_over_ = true;
        return false;
    }
    // The whole file after all: it replaces the partial one, so that it travels once.
    offset_ = 0;
    resumed_ = false;
    services_.feedback->DownloadFileStarted(entry.jobId, entry.id, 0);
    write_failure_ = temporary_.Truncate();
    return write_failure_ == 0;
}

bool DownloadAttempt::TakeReplyStart() {
    const DownloadEntry& entry = *entry_;
    http_status_ = curl_.ResponseCode();
    // Told at the reply's start, not its end: a probe that brings a large file holds no other worker back.
    if (RetryOf(CURLE_OK, http_status_, false) != Retry::kFarmPause) {
        services_.queue->DownloadFarm().Answered(sent_, *probe_);
    }
    if (http_status_ / 100 != 2) {
        Log().info("download file code {} {}", entry.id, http_status_);
        return true;
    }
    curl_off_t server_time = -1;
    curl_easy_getinfo(curl_.get(), CURLINFO_FILETIME_T, &server_time);
    server_modify_time_ = server_time;
    // A time that the reply did not carry, or one that disagrees with the list (a server's clock or time zone),
    // tells nothing of a change: the size and the digest prove the bytes, once they are all in.
    if (server_modify_time_ > 0 && server_modify_time_ != entry.modifyTime) {
        Log().info("{} {} reply's time {} is not the listed {}", entry.id, entry.path, server_modify_time_,
                   entry.modifyTime);
    }
    if (offset_ > 0 && !TakeResumedReply()) return false;
    curl_off_t length = -1;
    curl_easy_getinfo(curl_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0 && offset_ + length != entry.fileSize) {
        Log().info("{} {} reply of {} bytes from byte {}, listed {}", entry.id, entry.path, length, offset_,
                   entry.fileSize);
        size_mismatch_ = true;
        return false;
    }
    return true;
}

size_t DownloadAttempt::WriteCallback(char* data, size_t size, size_t count, void* self) {
    auto* attempt = static_cast<DownloadAttempt*>(self);
    return CallFromCurl<size_t>(0, [&] { return attempt->Write(data, size * count); }, [attempt] { attempt->Threw(); });
}

size_t DownloadAttempt::Write(const char* data, size_t size) {
    const DownloadEntry& entry = *entry_;
    if (http_status_ == 0 && !TakeReplyStart()) return 0;
    if (http_status_ / 100 != 2) return size;
    body_bytes_ += static_cast<int64_t>(size);
    if (offset_ + body_bytes_ > entry.fileSize) {
        Log().info("{} {} reply longer than the listed {}", entry.id, entry.path, entry.fileSize);
        size_mismatch_ = true;
        return 0;
    }
    held_bytes_.append(data, size);
    if (held_bytes_.size() >= kWritePiece && !WriteHeldBytes()) return 0;
    // Under a limit the progress hook may come only after many pieces, so the write path ends the transfer itself:
    // at a stop (which also ends the limit's nap) and at a temporary found lost.
    const bool paced = pacer_.Pace(static_cast<int64_t>(size));
    if (Stopped(paced) || TemporaryLostNow()) return 0;
    return size;
}

DownloadAttempt::Result DownloadAttempt::LocalWriteFailure() {
    Log().error("{}, {} local write failed: {}", entry_->id, entry_->url, ResultName(write_failure_));
    return LocalFailure(write_failure_, ERROR_WRITE_LOCAL_FILE_FAILED);
}

bool DownloadAttempt::WriteHeldBytes() {
    if (held_bytes_.empty()) return true;
    write_failure_ = temporary_.Write(held_bytes_.data(), held_bytes_.size());
    // Counted once on disk: a part kept after a failed write counts what it holds, no more.
    if (write_failure_ == 0) services_.feedback->AddDownloadBytes(entry_->jobId, entry_->id, held_bytes_.size());
    held_bytes_.clear();
    return write_failure_ == 0;
}

int DownloadAttempt::ProgressCallback(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* attempt = static_cast<DownloadAttempt*>(self);
    return CallFromCurl(1, [attempt] { return attempt->Progress(); }, [attempt] { attempt->Threw(); });
}

void DownloadAttempt::Threw() {
    // As a process out of descriptors: a cause that passes, and the file waits its pause.
    write_failure_ = kErrorOutOfResources;
}

int DownloadAttempt::Progress() {
    return Stopped(true) || TemporaryLostNow() ? 1 : 0;
}

bool DownloadAttempt::Stopped(bool paced) {
    // The stop test takes the stop mark: it is asked until it answers, even when the pacer saw the stop first.
    if (!stopped_) stopped_ = stop_() || !paced;
    return stopped_;
}

bool DownloadAttempt::TemporaryLostNow() {
    // A temporary file removed (alone or with its folder) takes no byte that a name reaches: the reply ends within
    // about a second instead of at its end.
    if (temporary_lost_) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_look_ || !temporary_.IsOpen()) return false;
    next_look_ = now + kLookPeriod;
    if (!place_->TemporaryLost(temporary_)) return false;
    Log().info("{} {} {} is gone, fetch again", entry_->id, entry_->path, place_->temporary_path());
    temporary_lost_ = true;
    return true;
}

}  // namespace transfer
