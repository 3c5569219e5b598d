#include "download/Downloader.h"

#include <utility>

#include "platform/Digest.h"
#include "platform/Log.h"
#include "platform/Thread.h"
#include "rest/RetryPolicy.h"

namespace transfer {
namespace {

using Ending = DownloadAttempt::Ending;

constexpr int kAttempts = 5;
// The pause of a file waiting out a cause that can pass: after its first round, doubled after each further one.
constexpr int64_t kFirstPauseMs = 1000;
constexpr int64_t kLongestPauseMs = 60000;

}  // namespace

Downloader::Downloader(DownloadServices services, int32_t number)
    : TransferWorker(number),
      services_(std::move(services)),
      attempt_(services_, [this] { return !IsRunning() || StopMarkSet(); }, [this] { return StopAsked(); }) {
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
        Outcome outcome = Outcome::kPending;
        try {
            outcome = HandleEntry();
        } catch (...) {
            outcome = AfterThrow();
        }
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
            const auto pause =
                services_.queue->PauseDownload(file_id, login_.uid, services_.interval(kFirstPauseMs),
                                               services_.interval(kLongestPauseMs), wait_cause_);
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
        // An earlier listed file of the job lands at the same local file ("a\b" beside "a/b", "a/./b", "a//b"): as a
        // name the folder cannot hold.
        Log().error("Thread {} download Task: {} , {} names a file of the job already", Number(), entry.id,
                    entry.path);
        Complete(ERROR_OPEN_LOCAL_FILE_FAILED, true);
        return Outcome::kEnded;
    }
    if (inside && entry.superseded) {
        // The farm listed this path again later, and that entry's bytes are in place: fetching this one would
        // replace them with older ones.
        Log().info("Thread {} download Task: {} , {} arrived under a later entry, skip...", Number(), entry.id,
                   entry.path);
        Complete(0);
        return Outcome::kEnded;
    }
    if (inside) place_.emplace(entry.downloadDir, relative, entry.fileSize >= DownloadAttempt::kLargeFileSize);
    switch (inside ? place_->Look(size) : DownloadPlace::Start::kLeaves) {
        case DownloadPlace::Start::kLeaves:
            // Never written; recorded finished with an error so that the job can still complete.
            Log().error("Thread {} download Task: {} , refused path {}", Number(), entry.id, entry.path);
            Complete(ERROR_PERMISSION_DENIED, true);
            return Outcome::kEnded;
        case DownloadPlace::Start::kFile: {
            // A file stays until its replacement is complete and checked. A file asked for by path has no listed
            // digest: its size is all there is to prove its bytes. A listed file without one is fetched again, since
            // another version may have its size.
            std::string sha1;
            if (size == entry.fileSize && (entry.digest.empty() ? entry.addedByPath
                                                                : place_->TargetSha1(sha1) == 0 &&
                                                                      SameDigest(sha1, entry.digest))) {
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

    // A file that waited before gets one attempt a round: its cause has shown that it lasts.
    const int attempts = services_.queue->DownloadWaited(entry.id) ? 1 : kAttempts;
    DownloadAttempt::Result result;
    bool cut = false;  // the last attempt's reply was cut
    bool round_over = false;  // the attempts left wait for the file's next round
    for (int attempt = 1; attempt <= attempts && !round_over && IsRunning(); ++attempt) {
        result = attempt_.Run(entry, *place_, login_, probe_);
        const bool cut_before = cut;
        cut = result.ending == Ending::kCut;
        switch (result.ending) {
            case Ending::kArrived:
                // The size was checked before the rename. A file whose row was deleted meanwhile is an orphan:
                // recording it removes it again, in the same store round.
                Complete(0, false, &place_->relative());
                Log().info("Thread {} download Task: {} success.", Number(), entry.id);
                return Outcome::kEnded;
            case Ending::kLinkMet:
                // Nothing was written through it; the file is refused as a link found at the first look is.
                Log().error("Thread {} download Task: {} , a link below the folder: {}", Number(), entry.id,
                            entry.path);
                Complete(result.code, true);
                return Outcome::kEnded;
            case Ending::kChanged:
                // The same entry fetched again at once would bring the same bytes: what follows waits for the list.
                Log().error("Thread {} download Task: {} , its bytes are not the listed ones: {}.", Number(), entry.id,
                            result.code);
                round_over = true;
                break;
            case Ending::kNotFound:
                Log().error("Thread {} download Task: {} , failed: {}.", Number(), entry.id, result.code);
                // Named before its row goes: without the row its job may be found complete and ended.
                feedback.NotifyDownloadFailed(entry);
                feedback.NotifyDownloadCause(entry, result.code, false);
                RemoveLeftovers();
                store.DeleteDownloadFile(entry.id);
                feedback.CheckDownloadJobDone(entry.jobId);  // it may have been the job's last file
                return Outcome::kEnded;
            case Ending::kForbidden:
                Log().error("Thread {} download Task: {} , failed: {}.", Number(), entry.id, result.code);
                Complete(result.code, true);
                return Outcome::kEnded;
            case Ending::kStopped:
                return Outcome::kPending;
            case Ending::kNoAnswer:
                // The farm did not answer: the file goes out again at once, and the farm's pause holds the workers
                // back.
                feedback.NotifyDownloadFailed(entry);
                Log().info("Thread {}, uid: {}, {} network error, remove {} and retry...{}", Number(), login_.uid,
                           entry.path, place_->temporary_path(), attempt);
                return Outcome::kPending;
            case Ending::kCut:
                // Asked again at once, continuing a resumable file from the bytes in hand; cut again, the file
                // waits its pause.
                Log().info("Thread {}, uid: {}, {} network error, remove {} and retry...{}", Number(), login_.uid,
                           entry.path, place_->temporary_path(), attempt);
                round_over = cut_before;
                break;
            case Ending::kSizeMismatch:
                Log().info("Thread {}, uid: {}, {} filesize not match, remove {} and retry...{}", Number(),
                           login_.uid, entry.path, place_->temporary_path(), attempt);
                break;
            case Ending::kTemporaryLost:
                // Fetched again into the folder at the job's path; named once a round if it keeps happening.
                Log().info("Thread {}, uid: {}, {} temporary file {} lost, retry...{}", Number(), login_.uid,
                           entry.path, place_->temporary_path(), attempt);
                break;
            case Ending::kLocalPasses:
            case Ending::kLocalStays:
                Log().error("Thread {} download Task: {} , failed: {}.", Number(), entry.id, result.code);
                feedback.NotifyDownloadFailed(entry);
                Log().info("Thread {}, uid: {}, {} download {}, error {} ,  retry...{}", Number(), login_.uid,
                           entry.path, place_->temporary_path(), TransferCodeName(result.code), attempt);
                break;
        }
    }
    // A worker told to stop between attempts leaves the file to the others instead of keeping it marked taken.
    return IsRunning() ? AfterAttempts(result) : Outcome::kPending;
}

Downloader::Outcome Downloader::AfterAttempts(const DownloadAttempt::Result& last) {
    const DownloadEntry& entry = *entry_;
    switch (last.ending) {
        case Ending::kSizeMismatch:
            // The farm serves another size than it lists, every time: waiting changes nothing. A restart tries it
            // again (after a corrected listing).
            Log().error("Thread {} download Task: {} , given up: {}.", Number(), entry.id, last.code);
            Complete(last.code, true);
            return Outcome::kEnded;
        case Ending::kCut:
        case Ending::kTemporaryLost:
            // Its replies break off again and again, or its temporary file goes each time: like a line that drops,
            // it may pass. Named once a round.
            services_.feedback->NotifyDownloadFailed(entry);
            break;
        case Ending::kChanged:
            if (services_.queue->DownloadWaitCause(entry.id) == last.code) {
                // The list was asked again before its pause and still names bytes the farm does not serve (a new
                // version would have replaced the entry): asking again cannot mend that. A restart tries it again.
                Log().error("Thread {} download Task: {} , given up: {}.", Number(), entry.id, last.code);
                Complete(last.code, true);
                return Outcome::kEnded;
            }
            // The farm may list a new version of the file: its job's list is asked again, once, and the file waits
            // its pause meanwhile, so that its next round fetches what the list names then.
            services_.requery(entry.jobId);
            break;
        case Ending::kLocalPasses:
            // Each attempt was named already.
            break;
        case Ending::kLocalStays:
            // A name or path the file system refuses stays refused: the file is given up with its cause, so that its
            // job can end. Its last attempt was named.
            Log().error("Thread {} download Task: {} , given up: {}.", Number(), entry.id, last.code);
            services_.feedback->NotifyDownloadCause(entry, last.code, false);
            Complete(last.code);
            return Outcome::kEnded;
        default:
            // The other endings end the file within its attempts.
            return Outcome::kEnded;
    }
    // A folder that refuses or is full, or a line that keeps breaking off, may mend: the file waits with its
    // cause in its row, still taken and unfinished, so that its job stays open, and goes back to the refill after a
    // pause; a start of the job hands it out at once.
    Log().error("Thread {} download Task: {} , waits: {}.", Number(), entry.id, last.code);
    // A file found changed waits for the list, not for a cause that the user could mend: named once it is given up.
    if (last.ending != Ending::kChanged) services_.feedback->NotifyDownloadCause(entry, last.code, true);
    wait_cause_ = last.code;
    services_.store->SetDownloadFileWaiting(entry, last.code);
    return Outcome::kWaiting;
}

Downloader::Outcome Downloader::AfterThrow() {
    // A result handed to the store side ends the file there.
    if (result_handed_) return Outcome::kEnded;
    // Out of memory, most likely: as a cause that can pass, the file waits its pause (the queue's, even when its row
    // could not be told) with what was fetched kept, and is tried again; the worker goes on.
    wait_cause_ = ERROR_OPEN_LOCAL_FILE_FAILED;
    try {
        Log().error("Thread {} download Task: {} , waits after an exception: {}", Number(), entry_->id,
                    HandledExceptionText());
        services_.feedback->NotifyDownloadCause(*entry_, wait_cause_, true);
        services_.store->SetDownloadFileWaiting(*entry_, wait_cause_);
    } catch (...) {
    }
    return Outcome::kWaiting;
}

void Downloader::RemoveLeftovers() {
    // A complete temporary file moved into place keeps its state; any file that ended otherwise is done with both.
    if (place_) place_->RemoveTemporary();
    if (entry_->fileSize >= kLargeFileSize) ResumeState(services_.work_dir, *entry_).Remove();
}

void Downloader::Complete(int32_t error, bool failed, const std::string* orphanPath) {
    TransferFeedback* const feedback = services_.feedback;
    const DownloadFileRow row = *entry_;
    // Before the result is out: from then on the file may be taken again, by another worker.
    if (error != 0) RemoveLeftovers();
    // A failed file is named before its result is stored: once it is, another thread's completion test (a poll,
    // the end of the job's list) may end the job and report it.
    if (failed) {
        feedback->NotifyDownloadFailed(row);
        feedback->NotifyDownloadCause(row, error, false);
    }
    // The store side writes it with the results of the other workers, and this worker takes its next file. The
    // file's bytes stay counted in its job's progress until the result is stored.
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
    // Only once the store side has it: a throw before this leaves the file to AfterThrow.
    result_handed_ = true;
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

bool Downloader::StopAsked() {
    if (!IsRunning()) {
        Log().info("Stop downloader thread {}", Number());
        return true;
    }
    if (TakeStopMark()) {
        Log().info("Stop the download job by user, thread {}", Number());
        return true;
    }
    return false;
}

}  // namespace transfer
