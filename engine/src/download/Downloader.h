// Downloader: one download worker. It takes one file at a time from the download queue and brings it to its place
// in the job's folder: a file already there with the listed size and SHA-1 is kept, any other is fetched with one
// GET into a temporary file beside the target (resumable from 50 MiB on), checked against the listed size (a file
// continued from an earlier transfer also against the listed SHA-1) and renamed over the target; a reply that
// cannot have the listed size ends as soon as that shows. A local failure or another size is tried five times a
// round (once in a round after a pause, and never asking the farm while the folder cannot take a byte); then a cause
// that can pass (no permission, a read-only or full disk, a failed write, no descriptor left, replies cut again and
// again) makes the file wait a growing pause in the queue, and one that cannot (a name the file system refuses, a
// size that never matches) gives it up with its code. A reply cut once is asked again at once; a farm that does not
// answer puts the file back at once and pauses every worker through the queue's view of the farm
// (queue/RetryPolicy.h), so that no worker sleeps holding a file. What the folders may do meanwhile is
// DownloadPlace's: the worker asks it before each step and keeps the transfer. A file's result is handed to the
// store side (store/ResultWriter.h), which stores it and reports after it, and the worker takes its next file. The
// context owns the worker, sets its stop mark and clears its running flag from other threads; everything else (HTTP
// handle, the place, the entry in hand) belongs to the worker's own thread.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <optional>
#include <string>

#include "download/DownloadPlace.h"
#include "download/DownloadServices.h"
#include "download/ResumeState.h"
#include "platform/File.h"
#include "platform/Pacer.h"
#include "queue/TransferWorker.h"
#include "rest/CurlHandle.h"

namespace transfer {

class Downloader : public TransferWorker {
public:
    // Files of this size and more are fetched resumably.
    static constexpr int64_t kLargeFileSize = 52428800;
    // The signature character that the download server expects after "sign=".
    static constexpr char kSignature = '1';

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
    // The entry's attempts all failed, the last with `result`: it waits out a cause that can pass, else it is given
    // up.
    Outcome AfterAttempts(int result);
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
    // Checks the file's folders against the job's path, opening again and making what is missing or changed: 0, or
    // the transfer code of the failure.
    int PrepareFolder();
    int downloadSmallFile();
    int downloadLargeFile();
    // One resumable transfer into the temporary file from byte `offset` (0: from the start, truncating it).
    int FetchLarge(int64_t offset, const ResumeState& state);
    // Whether the file's job was deleted from the store (a stop mark then ended its transfer).
    bool JobDeleted() const;
    int performDownload();
    // Tells the farm's shared view what the transfer that ended with `code` showed of the farm.
    void TellFarm(CURLcode code);
    // The temporary file, complete with the listed size (and, when it was continued, the listed digest), replaces
    // the target.
    int MoveIntoPlace();
    void CloseTemporary(bool remove);
    // At the first data of a continued transfer: whether the reply's body is taken, appended where the temporary
    // file ends or, when it is the file from its start, in place of the partial file.
    bool TakeResumedReply();

    static size_t downloadWriteCallback(char* data, size_t size, size_t count, void* self);
    static int downloadProgressCallback(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
    size_t Write(const char* data, size_t size);
    // Writes the reply's bytes held back to the temporary file; false, with write_failure_ set, when it refused.
    bool WriteHeldBytes();
    // Logs write_failure_ and gives its transfer code.
    int LocalWriteFailure();
    int Progress();

    DownloadServices services_;
    CurlHandle curl_;
    Login login_;
    const DownloadEntry* entry_ = nullptr;  // the file in hand, while HandleEntry runs
    std::optional<DownloadPlace> place_;  // the folders, the temporary file and the target of the file in hand
    std::string range_;  // "<offset>-" when a resumable transfer continues
    int64_t offset_ = 0;  // where the reply's body goes in the temporary file
    bool resumed_ = false;  // the temporary file holds bytes of an earlier transfer
    bool start_over_ = false;  // the reply to a range continues elsewhere: ask again from byte 0
    bool size_mismatch_ = false;  // the reply cannot have the listed size
    int64_t body_bytes_ = 0;  // of the reply's body so far
    bool probe_ = false;  // this worker's next request is the one that may ask a paused farm
    bool result_handed_ = false;  // the file in hand ended with a result handed to the store side
    int32_t write_failure_ = 0;  // why the temporary file refused the reply's bytes, a platform/Result.h code
    File temporary_;
    // Reply bytes not yet in the temporary file: libcurl hands the body over in 16 KiB pieces, which go to the file
    // in larger ones.
    std::string held_bytes_;
    long http_status_ = 0;
    int64_t server_modify_time_ = 0;
    bool resumable_ = false;
    Pacer pacer_;  // the receive limit, kept in the write path
};

}  // namespace transfer
