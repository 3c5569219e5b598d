// Downloader: one download worker. It takes one file at a time from the download queue and brings it to its place
// in the job's folder: a file already there with the listed size and SHA-1 is kept, any other is fetched by attempts
// (download/DownloadAttempt.h) of one GET each into a temporary file beside the target, moved over the target once
// it proves to be the listed file. The worker decides what each attempt's ending makes of the file. A local failure,
// a temporary file removed under the transfer or another size is tried five times a round (once in a round after a
// pause, and never asking the farm while the folder cannot take a byte); then a cause that can pass (no permission, a
// read-only or full disk, a failed write, no descriptor left, a temporary file lost again and again, replies cut
// again and again) makes the file wait a growing pause in the queue, and one that cannot (a name the file system
// refuses, a size that never matches) gives it up with its code. A reply cut is asked again at once, once: cut again,
// the file waits. Bytes that are not the listed SHA-1 ask for the job's list again while the file waits its pause;
// the same again after it, the file is given up. A farm that does not answer puts the file back at once and pauses
// every worker through the queue's view of the farm (rest/RetryPolicy.h), so that no worker sleeps holding a file.
// What the folders may do meanwhile is DownloadPlace's: the worker asks it before each step and keeps the transfer.
// A file that ends without arriving leaves no temporary file and no resume state. A file's result is handed to the
// store side (store/ResultWriter.h), which stores it and reports after it, and the worker takes its next file. The
// context owns the worker, sets its stop mark and clears its running flag from other threads; everything else (the
// attempt and its HTTP handle, the place, the entry in hand) belongs to the worker's own thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "download/DownloadAttempt.h"
#include "download/DownloadPlace.h"
#include "download/DownloadServices.h"
#include "queue/TransferWorker.h"

namespace transfer {

class Downloader : public TransferWorker {
public:
    // Files of this size and more are fetched resumably.
    static constexpr int64_t kLargeFileSize = DownloadAttempt::kLargeFileSize;

    // Makes the worker and starts its thread.
    Downloader(DownloadServices services, int32_t number);
    ~Downloader() override;

protected:
    void Run() override;

private:
    // What becomes of the entry in hand once the worker lets it go.
    enum class Outcome {
        kEnded,    // finished, given up or deleted
        kPending,  // pending again at once
        kWaiting,  // still taken, until its pause ends
    };
    // Everything that happens to the entry in hand.
    Outcome HandleEntry();
    // The entry's attempts all failed, the last with `last`: it waits out a cause that can pass, else it is given up.
    Outcome AfterAttempts(const DownloadAttempt::Result& last);
    // What becomes of the entry in hand when its work threw.
    Outcome AfterThrow();
    // A file that ends without arriving leaves neither its temporary file nor its resume state: called before its
    // row is recorded or deleted.
    void RemoveLeftovers();
    // Records the file finished with `error` and reports the job's state when it stopped or completed; a failed
    // file goes to the failed-list callback and its code to the job-state callback first, before its result is
    // stored, since from then on any thread's completion test may end the job. The result is handed to the store
    // side (DownloadServices::results), which stores it and reports after it; the worker goes on. A result the
    // store refuses is kept and stored later. With orphanPath, a file whose row is gone is deleted from there.
    void Complete(int32_t error, bool failed = false, const std::string* orphanPath = nullptr);
    // The recording of a kept result, on the calling thread: 1 recorded and its job's state reported, 0 when the
    // store could not write it (no state reported).
    static int StoreResult(LocalStorage* store, TransferFeedback* feedback, const DownloadFileRow& row,
                           int32_t error);
    // The job's state after a recorded result (`completed` as LocalStorage::DowloadComplete answers, `status` the
    // job's download_status, 0 when it is gone): done for the write that completed it, else stopped.
    static void Report(TransferFeedback* feedback, const DownloadFileRow& row, int completed, int32_t status);
    // A result the store refused goes to the kept results (TransferFeedback::DeferResult).
    static void KeepResult(LocalStorage* store, TransferFeedback* feedback, const DownloadFileRow& row,
                           int32_t error);
    // Whether the transfer under way must end: the worker stops, or its job was stopped (the mark is taken).
    bool StopAsked();

    DownloadServices services_;
    DownloadAttempt attempt_;
    Login login_;
    const DownloadEntry* entry_ = nullptr;  // the file in hand, while HandleEntry runs
    std::optional<DownloadPlace> place_;  // the folders, the temporary file and the target of the file in hand
    bool probe_ = false;  // this worker's next request is the one that may ask a paused farm
    bool result_handed_ = false;  // the file in hand ended with a result handed to the store side
    int32_t wait_cause_ = 0;  // the code the file in hand waits with, when it waits
};

}  // namespace transfer
