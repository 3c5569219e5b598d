#include "download/Downloader.h"

#include <fmt/format.h>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/Clock.h"
#include "platform/Digest.h"
#include "platform/FileSystem.h"
#include "platform/Log.h"
#include "platform/Result.h"
#include "platform/UrlEscape.h"
#include "queue/RetryPolicy.h"
#include "rest/RestClient.h"

namespace transfer {
namespace {

constexpr int kAttempts = 5;
// The pause of a file waiting out a cause that can pass: after its first round, doubled after each further one.
constexpr int64_t kFirstPauseMs = 1000;
constexpr int64_t kLongestPauseMs = 60000;
// A reply that cannot have the listed size (announced or sent longer, or complete and different); never leaves the
// worker.
constexpr int kSizeMismatch = 1000;
// A continued transfer that must be made again from byte 0 within the same attempt; never leaves the worker.
constexpr int kStartOver = 1001;
// A link met below the job's folder: the file is refused for good; never leaves the worker.
constexpr int kLinkMet = 1002;
// The process ran out of descriptors (a host with many files open, a low limit): it passes, so the file waits as
// for a full disk, stored with ERROR_OPEN_LOCAL_FILE_FAILED; never leaves the worker.
constexpr int kOutOfDescriptors = 1003;
// A reply cut mid-body, or an answer that another request may not repeat: asked again at once; never leaves the
// worker.
constexpr int kReplyCut = 1004;
// libcurl's receive buffer: its default (16 KiB) costs a large file a read and a poll per 16 KiB. A file gets no more
// than its size, so small files keep the default; 512 KiB is libcurl's largest.
constexpr int64_t kReceiveBufferDefault = 16384;
constexpr int64_t kReceiveBufferMax = 524288;
// libcurl hands the body over in 16 KiB pieces whatever its buffer; the temporary file gets them in pieces of this.
constexpr size_t kWritePiece = 524288;

// Local failures as transfer codes, by their cause; `other` names the step that failed.
int TransferCode(int32_t fileResult, int other) {
    if (fileResult == kErrorLeavesFolder) return kLinkMet;
    if (fileResult == kErrorPermissionDenied) return ERROR_PERMISSION_DENIED;
    if (fileResult == kErrorFileNotEnoughSpace) return ERROR_NOT_ENOUGH_SPACE;
    if (fileResult == kErrorOutOfResources) return kOutOfDescriptors;
    return other;
}

// The code a file waits or ends with for an attempt's result.
int32_t CauseOf(int result) { return result == kOutOfDescriptors ? ERROR_OPEN_LOCAL_FILE_FAILED : result; }

}  // namespace

Downloader::Downloader(DownloadServices services, int32_t number)
    : TransferWorker(number),
      services_(std::move(services)),
      // A stop or the stop mark ends a nap at once even under a low limit; the progress check then ends the
      // transfer.
      pacer_([config = services_.config] { return config->max_download_speed.load(); },
             [this] { return !IsRunning() || StopMarkSet(); }) {
    Start();
    Log().info("Downloader thread {} start...", number);
}

Downloader::~Downloader() {
    Stop();
    Join();
}

void Downloader::Run() {
    const auto& wait = services_.interval;
    while (IsRunning()) {
        SetCurrentJobId(0);
        TakeStopMark();
        login_ = services_.login();
        if (login_.uid <= 0) {
            // The refill that follows a log-in raises the signal.
            WaitFor(services_.queue->DownloadReady(), wait(100));
            continue;
        }
        // A farm that stopped answering is asked by one worker at a time, once its pause has ended; the others wait
        // here, holding no file.
        FarmPause& farm = services_.queue->DownloadFarm();
        std::chrono::milliseconds paused{0};
        if (!farm.MayAsk(FarmPause::Clock::now(), probe_, paused)) {
            WaitFor(services_.queue->DownloadReady(), paused);
            continue;
        }
        DownloadLease entry = services_.queue->TakeDownloadEntry(login_.uid, this);  // its job becomes the current one
        if (!entry) {
            farm.Released(probe_);
            WaitFor(services_.queue->DownloadReady(), wait(200));
            continue;
        }
        if (TakeStopMark()) {
            farm.Released(probe_);
            services_.queue->PutBackDownloadEntry(std::move(entry));
            continue;
        }
        // Released before it becomes pending or waits, so that the next refill can hand it out at once instead of
        // skipping a file still held.
        const uint64_t file_id = entry->id;
        entry_ = entry.get();
        const Outcome outcome = HandleEntry();
        // A probe that never asked the farm (the file was in place, the disk refused) lets another worker ask.
        farm.Released(probe_);
        probe_ = false;
        // A part kept for continuation stays counted in the job's progress until the file is taken again.
        const int64_t kept = outcome == Outcome::kEnded || entry->fileSize < kLargeFileSize
                                 ? 0
                                 : ResumeState(services_.work_dir, *entry).KeptBytes(*entry);
        // A result handed to the store side lets the file go once it is stored.
        if (!result_handed_) {
            services_.feedback->DownloadFileEnded(entry->jobId, file_id, kept, outcome == Outcome::kWaiting);
        }
        result_handed_ = false;
        entry_ = nullptr;
        place_.reset();  // an idle worker keeps no folder of the user's busy
        if (outcome == Outcome::kPending) {
            // Wakes the refill, so that the file goes out again at once.
            services_.queue->ForgetDownloadPause(file_id);
            services_.queue->PutBackDownloadEntry(std::move(entry));
            continue;
        }
        entry.reset();
        if (outcome == Outcome::kWaiting) {
            const auto pause = services_.queue->PauseDownload(file_id, login_.uid, services_.interval(kFirstPauseMs),
                                                              services_.interval(kLongestPauseMs));
            Log().info("Thread {} download Task: {} waits {} ms", Number(), file_id, pause.count());
            continue;
        }
        services_.queue->ForgetDownloadPause(file_id);
    }
    SetCurrentJobId(0);
    Log().info("Downloader thread {} exit...", Number());
}

Downloader::Outcome Downloader::HandleEntry() {
    const DownloadEntry& entry = *entry_;
    LocalStorage& store = *services_.store;
    TransferFeedback& feedback = *services_.feedback;
    Log().info("Thread {}, uid: {} GOT a download Task: {} {}", Number(), login_.uid, entry.id, entry.path);

    // A path that leaves the job's folder, or a link below it (which could lead anywhere), is refused at this look
    // and at every later step (each goes through the folders opened link-free).
    std::string relative;
    int64_t size = 0;
    const bool inside = LocalPathInside("", entry.path, relative);
    if (inside && entry.nameTaken) {
        // Another file of the job ("a\b" beside "a/b") has the name here: as a name the folder cannot hold.
        Log().error("Thread {} download Task: {} , {} names a file of the job already", Number(), entry.id,
                    entry.path);
        Complete(ERROR_OPEN_LOCAL_FILE_FAILED, true);
        return Outcome::kEnded;
    }
    if (inside) place_.emplace(entry.downloadDir, relative);
    switch (inside ? place_->Look(size) : DownloadPlace::Start::kLeaves) {
        case DownloadPlace::Start::kLeaves:
            // Never written; recorded finished with an error so that the job can still complete.
            Log().error("Thread {} download Task: {} , refused path {}", Number(), entry.id, entry.path);
            Complete(ERROR_PERMISSION_DENIED, true);
            return Outcome::kEnded;
        case DownloadPlace::Start::kFile: {
            // A file stays until its replacement is complete and checked.
            std::string sha1;
            if (size == entry.fileSize && place_->TargetSha1(sha1) == 0 && sha1 == entry.digest) {
                Complete(0);
                Log().info("Download task {} exist, skip...", entry.url);
                return Outcome::kEnded;
            }
            break;
        }
        case DownloadPlace::Start::kFolder:
            // An empty folder would block the move.
            place_->RemoveTargetFolder();
            break;
        case DownloadPlace::Start::kNothing:
        case DownloadPlace::Start::kOther:
            break;
    }

    bool done = false;
    bool pending = false;
    bool round_over = false;  // the attempts left wait for the file's next round
    bool cut = false;  // the last attempt's reply was cut
    int result = 0;  // the last attempt's; decides what becomes of a file whose attempts all failed
    // A file that waited before gets one attempt a round: its cause has shown that it lasts.
    const int attempts = services_.queue->DownloadWaited(entry.id) ? 1 : kAttempts;
    for (int attempt = 1; attempt <= attempts && !done && !round_over && IsRunning(); ++attempt) {
        server_modify_time_ = 0;
        http_status_ = 0;
        result = entry.fileSize < kLargeFileSize ? downloadSmallFile() : downloadLargeFile();
        const bool cut_before = cut;
        cut = result == kReplyCut;
        switch (result) {
            case 0:
                // The size was checked before the rename. A file whose row was deleted meanwhile is an orphan:
                // recording it removes it again, in the same store round.
                Complete(0, false, &place_->relative());
                Log().info("Thread {} download Task: {} success.", Number(), entry.id);
                done = true;
                break;
            case kLinkMet:
                // Nothing was written through it; the file is refused as a link found at the first look is.
                Log().error("Thread {} download Task: {} , a link below the folder: {}", Number(), entry.id,
                            entry.path);
                Complete(ERROR_PERMISSION_DENIED, true);
                done = true;
                break;
            case kSizeMismatch:
                Log().info("Thread {}, uid: {}, {} filesize not match, remove {} and retry...{}", Number(),
                           login_.uid, entry.path, place_->temporary_path(), attempt);
                break;
            case ERROR_FILE_CHANGED:
                // Named before its row goes: without the row its job may be found complete and ended.
                feedback.NotifyDownloadFailed(entry);
                feedback.NotifyDownloadCause(entry, result, false);
                store.DeleteDownloadFile(entry);
                services_.requery(entry.jobId);
                done = true;
                break;
            case ERROR_ABORTED_BY_CALLBACK:
                pending = true;
                done = true;
                break;
            case ERROR_NETWORK_ERROR:
                // The farm did not answer: the file goes out again at once, and the farm's pause holds the workers
                // back.
                pending = true;
                feedback.NotifyDownloadFailed(entry);
                Log().info("Thread {}, uid: {}, {} network error, remove {} and retry...{}", Number(), login_.uid,
                           entry.path, place_->temporary_path(), attempt);
                done = true;
                break;
            case kReplyCut:
                // Asked again at once, continuing a resumable file from the bytes in hand; cut again, the file
                // waits its pause.
                Log().info("Thread {}, uid: {}, {} network error, remove {} and retry...{}", Number(), login_.uid,
                           entry.path, place_->temporary_path(), attempt);
                round_over = cut_before;
                break;
            case ERROR_PERMISSION_DENIED:
            case ERROR_NOT_ENOUGH_SPACE:
            case kOutOfDescriptors:
            case ERROR_NO_SUCH_FILE:
            case ERROR_OPEN_LOCAL_FILE_FAILED:
            case ERROR_WRITE_LOCAL_FILE_FAILED:
            case ERROR_RENAME_FILE_FAILED:
                Log().error("Thread {} download Task: {} , failed: {}.", Number(), entry.id, CauseOf(result));
                feedback.NotifyDownloadFailed(entry);
                Log().info("Thread {}, uid: {}, {} download {}, error {} ,  retry...{}", Number(), login_.uid,
                           entry.path, place_->temporary_path(), TransferCodeName(CauseOf(result)), attempt);
                break;
            case ERROR_HTTP_404:
                Log().error("Thread {} download Task: {} , failed: {}.", Number(), entry.id, result);
                // Named before its row goes, as above.
                feedback.NotifyDownloadFailed(entry);
                feedback.NotifyDownloadCause(entry, result, false);
                store.DeleteDownloadFile(entry.id);
                feedback.CheckDownloadJobDone(entry.jobId);  // it may have been the job's last file
                done = true;
                break;
            case ERROR_HTTP_403:
                Log().error("Thread {} download Task: {} , failed: {}.", Number(), entry.id, result);
                Complete(ERROR_HTTP_403, true);
                done = true;
                break;
            default:
                pending = true;
                feedback.NotifyDownloadFailed(entry);
                Log().info("Thread {} download Task: {} , error {}\xEF\xBC\x8C error text {} retry {}", Number(),
                           entry.id, result, TransferCodeName(result), attempt);
                done = true;
                break;
        }
    }
    // A worker told to stop between attempts leaves the file to the others instead of keeping it marked taken.
    if (pending || (!done && !IsRunning())) return Outcome::kPending;
    return done ? Outcome::kEnded : AfterAttempts(result);
}

Downloader::Outcome Downloader::AfterAttempts(int result) {
    const DownloadEntry& entry = *entry_;
    int cause = result;
    switch (result) {
        case kSizeMismatch:
            // The farm serves another size than it lists, every time: waiting changes nothing. A restart tries it
            // again (after a corrected listing).
            Log().error("Thread {} download Task: {} , given up: {}.", Number(), entry.id,
                        ERROR_SERVER_INTERNAL_ERROR);
            Complete(ERROR_SERVER_INTERNAL_ERROR, true);
            return Outcome::kEnded;
        case kReplyCut:
            // Its replies break off again and again: like a line that drops, it may pass. Named once a round.
            cause = ERROR_NETWORK_ERROR;
            services_.feedback->NotifyDownloadFailed(entry);
            break;
        case ERROR_PERMISSION_DENIED:
        case ERROR_NOT_ENOUGH_SPACE:
        case ERROR_WRITE_LOCAL_FILE_FAILED:
            // Each attempt was named already.
            break;
        case kOutOfDescriptors:
            // Descriptors come back as other files close; each attempt was named already.
            cause = ERROR_OPEN_LOCAL_FILE_FAILED;
            break;
        case ERROR_NO_SUCH_FILE:
        case ERROR_OPEN_LOCAL_FILE_FAILED:
        case ERROR_RENAME_FILE_FAILED:
            // A name or path the file system refuses stays refused: the file is given up with its cause, so that its
            // job can end. Its last attempt was named.
            Log().error("Thread {} download Task: {} , given up: {}.", Number(), entry.id, result);
            services_.feedback->NotifyDownloadCause(entry, result, false);
            Complete(result);
            return Outcome::kEnded;
        default:
            // The other results end the file within its attempts.
            return Outcome::kEnded;
    }
    // A folder that refuses or is full, or a line that keeps breaking off, may mend: the file waits with its
    // cause in its row, still taken and unfinished, so that its job stays open, and goes back to the refill after a
    // pause; a start of the job hands it out at once.
    Log().error("Thread {} download Task: {} , waits: {}.", Number(), entry.id, cause);
    services_.feedback->NotifyDownloadCause(entry, cause, true);
    services_.store->SetDownloadFileWaiting(entry, cause);
    return Outcome::kWaiting;
}

void Downloader::Complete(int32_t error, bool failed, const std::string* orphanPath) {
    TransferFeedback* const feedback = services_.feedback;
    const DownloadFileRow row = *entry_;
    // A failed file is named before its result is stored: once it is, another thread's completion test (a poll,
    // the end of the job's list) may end the job and report it.
    if (failed) {
        feedback->NotifyDownloadFailed(row);
        feedback->NotifyDownloadCause(row, error, false);
    }
    // The store side writes it with the results of the other workers, and this worker takes its next file. The
    // file's bytes stay counted in its job's progress until the result is stored.
    result_handed_ = true;
    auto record = std::make_shared<LocalStorage::DownloadRecord>();
    const std::optional<std::string> orphan =
        orphanPath != nullptr ? std::optional<std::string>(*orphanPath) : std::nullopt;
    services_.results->Hand(
        [store = services_.store, row, error, orphan, record] {
            return store->RecordDownloadResult(row, error, orphan ? &*orphan : nullptr, *record);
        },
        [store = services_.store, feedback, row, error, record](int written) {
            if (written != 0) {
                KeepResult(store, feedback, row, error);
                return;
            }
            feedback->DownloadFileEnded(row.jobId, row.id, 0, false);
            Report(feedback, row, record->completed, record->found ? record->status : 0);
        });
}

void Downloader::KeepResult(LocalStorage* store, TransferFeedback* feedback, const DownloadFileRow& row,
                            int32_t error) {
    // The store refused the write (a full disk under the work folder): the result is kept and stored once the store
    // takes writes again. The row stays marked taken meanwhile, so the file is not fetched again, and its bytes stay
    // counted.
    Log().error("Download task: {} , result {} not stored, kept for later", row.id, error);
    feedback->DeferResult([store, feedback, row, error] {
        if (StoreResult(store, feedback, row, error) == 0) return false;
        feedback->DownloadFileEnded(row.jobId, row.id, 0, false);
        return true;
    });
}

int Downloader::StoreResult(LocalStorage* store, TransferFeedback* feedback, const DownloadFileRow& row,
                            int32_t error) {
    int32_t status = 0;
    const int completed = store->DowloadComplete(row, error, status);
    if (completed == -1) return 0;
    Report(feedback, row, completed, status);
    return 1;
}

void Downloader::Report(TransferFeedback* feedback, const DownloadFileRow& row, int completed, int32_t status) {
    // Done is reported by the one write that completed the job; a stopped job's state with every file.
    if (completed == 1) {
        feedback->NotifyJobStateChanged(row.jobId, JOB_KIND_DOWNLOAD, JOB_STATUS_DONE);
    } else if (completed == 0 && status == JOB_STATUS_STOPED) {
        feedback->NotifyJobStateChanged(row.jobId, JOB_KIND_DOWNLOAD, status);
    }
}

int Downloader::PrepareFolder() {
    // Checked again at each attempt, so that a folder removed, replaced or swapped for a link since is found.
    const int32_t opened = place_->Open();
    if (opened == 0) return 0;
    Log().error("create dir {} failed: {}", ParentFolder(place_->temporary_path()), ResultName(opened));
    return TransferCode(opened, ERROR_OPEN_LOCAL_FILE_FAILED);
}

int Downloader::downloadSmallFile() {
    resumable_ = false;
    resumed_ = false;
    range_.clear();
    offset_ = 0;
    curl_.Reset();
    const int prepared = PrepareFolder();
    if (prepared != 0) return prepared;
    const int32_t opened = place_->MakeTemporary(temporary_);
    if (opened != 0) {
        Log().error("Open file({}) failed, {}", place_->temporary_path(), ResultName(opened));
        return TransferCode(opened, ERROR_OPEN_LOCAL_FILE_FAILED);
    }
    const int result = performDownload();
    temporary_.Close();
    return result;
}

int Downloader::downloadLargeFile() {
    resumable_ = true;
    const int prepared = PrepareFolder();
    if (prepared != 0) return prepared;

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
                return kOutOfDescriptors;
            case ResumeState::Match::kSame: {
                const int32_t continued = place_->ContinueTemporary(temporary_, offset);
                if (continued != 0) {
                    Log().info("Open file({}) failed: {}", place_->temporary_path(), ResultName(continued));
                    return TransferCode(continued, ERROR_OPEN_LOCAL_FILE_FAILED);
                }
                break;
            }
        }
    }
    // Complete already: nothing to fetch, and the state file stays. Its bytes are checked all the same.
    resumed_ = offset > 0 && offset == entry.fileSize;
    if (resumed_) temporary_.Close();
    int result = resumed_ ? MoveIntoPlace() : FetchLarge(offset, state);
    if (result == kStartOver) {
        // Once per attempt: a transfer from byte 0 never asks for a range and continues nothing.
        result = FetchLarge(0, state);
    }
    if (result == ERROR_ABORTED_BY_CALLBACK && JobDeleted()) {
        // No row will ever continue or remove them.
        place_->RemoveTemporary();
        state.Remove();
    }
    return result;
}

bool Downloader::JobDeleted() const {
    std::string folder;
    return services_.store->GetDownloadJobDir(entry_->jobId, folder) == SQLITE_DONE;
}

int Downloader::FetchLarge(int64_t offset, const ResumeState& state) {
    curl_.Reset();
    offset_ = offset;
    resumed_ = offset > 0;
    range_ = offset > 0 ? fmt::format("{}-", offset) : std::string();
    // A continued temporary file is open already.
    const int32_t opened = offset > 0 ? 0 : place_->MakeTemporary(temporary_);
    if (opened != 0) {
        Log().info("Open file({}) failed: {}", place_->temporary_path(), ResultName(opened));
        return TransferCode(opened, ERROR_OPEN_LOCAL_FILE_FAILED);
    }
    // Written only now that its temporary file exists, so that no state outlives a file that never opened. A state
    // that cannot be written (a full work folder) only costs the resumption.
    if (offset == 0 && state.Write(*entry_) != 0) Log().error("resume state of {} not written", entry_->id);
    const int result = performDownload();
    temporary_.Close();
    if (result == 0) state.Remove();
    return result;
}

int Downloader::performDownload() {
    const DownloadEntry& entry = *entry_;
    pacer_.Restart();
    start_over_ = false;
    size_mismatch_ = false;
    body_bytes_ = 0;
    write_failure_ = 0;
    held_bytes_.clear();
    int64_t free_bytes = 0;
    if (entry.fileSize > offset_ && place_->FreeBytes(free_bytes) == 0 && free_bytes == 0) {
        // Not one byte would go in: the farm is not asked for a reply that would be thrown away.
        Log().error("{}, {} local write failed: no space in {}", entry.id, entry.url,
                    ParentFolder(place_->temporary_path()));
        CloseTemporary(!resumable_);
        return ERROR_NOT_ENOUGH_SPACE;
    }
    std::string prefix = services_.feedback->GetDlapiPrefix(entry.jobId);
    if (prefix.empty()) prefix = login_.dlapi_prefix;
    const std::string url = prefix + fmt::format("?token={}&path={}&ts={}&sign={}", login_.token,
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
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Downloader::downloadProgressCallback);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Downloader::downloadWriteCallback);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE,
                     static_cast<long>(std::clamp(entry.fileSize, kReceiveBufferDefault, kReceiveBufferMax)));
    if (!range_.empty()) curl_easy_setopt(curl, CURLOPT_RANGE, range_.c_str());
    // A resumed file's part on disk counts in the job's progress from the start; the transfer continues it from
    // its end.
    services_.feedback->DownloadFileStarted(entry.jobId, entry.id, offset_);

    const CURLcode code = curl_easy_perform(curl);
    TellFarm(code);
    if (size_mismatch_) {
        // A wrong file never replaces the target; the next attempt starts from byte 0.
        CloseTemporary(true);
        if (resumable_) ResumeState(services_.work_dir, entry).Remove();
        return kSizeMismatch;
    }
    if (code != CURLE_OK) {
        CloseTemporary(!resumable_);
        if (start_over_) return kStartOver;
        if (code == CURLE_ABORTED_BY_CALLBACK) {
            Log().info("Download aborted by user");
            return ERROR_ABORTED_BY_CALLBACK;
        }
        // The local disk, not the network, ended this transfer.
        if (write_failure_ != 0) return LocalWriteFailure();
        if (server_modify_time_ > 0 && server_modify_time_ != entry.modifyTime) {
            Log().error("{}, {} file mtime changed: {}", entry.id, entry.url, curl_easy_strerror(code));
            return ERROR_FILE_CHANGED;
        }
        Log().error("{}, {} network error: {}", entry.id, entry.url, curl_easy_strerror(code));
        return RetryOf(code, curl_.ResponseCode(), body_bytes_ > 0) == Retry::kAtOnce ? kReplyCut
                                                                                       : ERROR_NETWORK_ERROR;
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
    if (http_status_ == 403) return ERROR_HTTP_403;
    if (http_status_ == 404) return ERROR_HTTP_404;
    return RetryOf(code, http_status_, false) == Retry::kAtOnce ? kReplyCut : ERROR_NETWORK_ERROR;
}

void Downloader::TellFarm(CURLcode code) {
    FarmPause& farm = services_.queue->DownloadFarm();
    const long status = curl_.ResponseCode();
    // Our own abort (a stop, a refused write, another size) says nothing of the farm unless it answered.
    const bool ours = code == CURLE_ABORTED_BY_CALLBACK || code == CURLE_WRITE_ERROR;
    if (ours && status == 0) {
        farm.Released(probe_);
    } else if (!ours && RetryOf(code, status, body_bytes_ > 0) == Retry::kFarmPause) {
        farm.Failed(FarmPause::Clock::now(), probe_, services_.interval(kFirstPauseMs),
                    services_.interval(kLongestPauseMs));
    } else {
        farm.Answered();
    }
    probe_ = false;
}

int Downloader::MoveIntoPlace() {
    const DownloadEntry& entry = *entry_;
    // The folders are checked against the job's path first: one swapped for a link while the reply came ends the file
    // here, and the move goes to the folder that stands at the target's path now.
    const int32_t opened = place_->Open();
    if (opened != 0) {
        if (opened == kErrorLeavesFolder) place_->RemoveTemporary();
        Log().info("Rename failed: {}", ResultName(opened));
        return TransferCode(opened, ERROR_RENAME_FILE_FAILED);
    }
    if (place_->TemporarySize() != entry.fileSize) {
        // A wrong file never replaces the target; the next attempt starts from byte 0.
        place_->RemoveTemporary();
        if (resumable_) ResumeState(services_.work_dir, entry).Remove();
        return kSizeMismatch;
    }
    if (resumed_ && !entry.digest.empty()) {
        // Bytes kept from an earlier run may be anything a crash left; a file that continued them is accepted only
        // with the listed digest.
        std::string sha1;
        const int32_t read = place_->TemporarySha1(sha1);
        if (read == kErrorOutOfResources) return kOutOfDescriptors;  // kept, to be checked once it can be read
        if (read != 0 || sha1 != entry.digest) {
            Log().error("{} {} resumed file digest {} is not the listed {}, start over", entry.id, entry.path, sha1,
                        entry.digest);
            place_->RemoveTemporary();
            ResumeState(services_.work_dir, entry).Remove();
            return kStartOver;
        }
    }
    const int32_t renamed = place_->MoveIntoPlace();
    if (renamed != 0) {
        Log().info("Rename failed: {}", ResultName(renamed));
        return TransferCode(renamed, ERROR_RENAME_FILE_FAILED);
    }
    return 0;
}

void Downloader::CloseTemporary(bool remove) {
    // A file that stays keeps every byte that came, for the rename or for a later resumption.
    if (!remove) WriteHeldBytes();
    held_bytes_.clear();
    temporary_.Close();
    if (remove) place_->RemoveTemporary();
}

bool Downloader::TakeResumedReply() {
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

size_t Downloader::downloadWriteCallback(char* data, size_t size, size_t count, void* self) {
    return static_cast<Downloader*>(self)->Write(data, size * count);
}

size_t Downloader::Write(const char* data, size_t size) {
    const DownloadEntry& entry = *entry_;
    if (http_status_ == 0) {
        http_status_ = curl_.ResponseCode();
        // Told at the reply's start, not its end: a probe that brings a large file holds no other worker back.
        if (RetryOf(CURLE_OK, http_status_, false) != Retry::kFarmPause) {
            services_.queue->DownloadFarm().Answered();
            probe_ = false;
        }
        if (http_status_ / 100 != 2) {
            Log().info("download file code {} {}", entry.id, http_status_);
        } else {
            curl_off_t server_time = -1;
            curl_easy_getinfo(curl_.get(), CURLINFO_FILETIME_T, &server_time);
            server_modify_time_ = server_time;
            if (server_modify_time_ != entry.modifyTime && !entry.digest.empty()) {
                Log().info("{} {} file mod_time changeed: {} -- {}", entry.id, entry.path, server_modify_time_,
                           entry.modifyTime);
                return 0;
            }
            if (offset_ > 0 && !TakeResumedReply()) return 0;
            curl_off_t length = -1;
            curl_easy_getinfo(curl_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            if (length >= 0 && offset_ + length != entry.fileSize) {
                Log().info("{} {} reply of {} bytes from byte {}, listed {}", entry.id, entry.path, length, offset_,
                           entry.fileSize);
                size_mismatch_ = true;
                return 0;
            }
        }
    }
    if (http_status_ / 100 != 2) return size;
    body_bytes_ += static_cast<int64_t>(size);
    if (offset_ + body_bytes_ > entry.fileSize) {
        Log().info("{} {} reply longer than the listed {}", entry.id, entry.path, entry.fileSize);
        size_mismatch_ = true;
        return 0;
    }
    held_bytes_.append(data, size);
    if (held_bytes_.size() >= kWritePiece && !WriteHeldBytes()) return 0;
    pacer_.Pace(static_cast<int64_t>(size));
    return size;
}

int Downloader::LocalWriteFailure() {
    Log().error("{}, {} local write failed: {}", entry_->id, entry_->url, ResultName(write_failure_));
    return TransferCode(write_failure_, ERROR_WRITE_LOCAL_FILE_FAILED);
}

bool Downloader::WriteHeldBytes() {
    if (held_bytes_.empty()) return true;
    write_failure_ = temporary_.Write(held_bytes_.data(), held_bytes_.size());
    // Counted once on disk: a part kept after a failed write counts what it holds, no more.
    if (write_failure_ == 0) services_.feedback->AddDownloadBytes(entry_->jobId, entry_->id, held_bytes_.size());
    held_bytes_.clear();
    return write_failure_ == 0;
}

int Downloader::downloadProgressCallback(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Downloader*>(self)->Progress();
}

int Downloader::Progress() {
    if (!IsRunning()) {
        Log().info("Stop downloader thread {}", Number());
        return 1;
    }
    if (TakeStopMark()) {
        Log().info("Stop the download job by user, thread {}", Number());
        return 1;
    }
    return 0;
}

}  // namespace transfer
