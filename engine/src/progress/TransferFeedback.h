// TransferFeedback: the engine's progress bookkeeping. It keeps one progress record per job and direction while the
// job transfers, computes the figures the progress exports report, applies job control to the store and to the
// records, holds the client's callbacks and fires them, and caches each job's server prefixes.
// Owned by the context and never destroyed while engine threads run; any thread may call. The progress lock
// (re-entrant) guards the upload records; it is taken before the store lock and before nothing else, and never held
// across a file's result being written. The download figures have a leaf lock of their own, which a poll takes
// under the store lock and a download worker alone: a worker's byte count never waits for a poll that waits for the
// store. Client callbacks are called with no engine lock held. The prefix cache has a lock of its own, also taken
// before the store lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "progress/JobProgressRecord.h"
#include "queue/DBQueue.h"
#include "store/LocalStorage.h"
#include "transfer.h"

namespace transfer {

class TransferFeedback {
public:
    // `now_ms` is the clock of the speed readings (milliseconds since 1970).
    TransferFeedback(LocalStorage& store, DBQueue& queue, std::function<int64_t()> now_ms);
    TransferFeedback(const TransferFeedback&) = delete;
    TransferFeedback& operator=(const TransferFeedback&) = delete;

    // Progress queries. The upload query fills all six fields: 0 (a job nobody knows answers its id, zero figures
    // and status 0, and gets no record), or -1 when the store cannot report the job (out untouched). The download
    // query fills job id, speed, progress and status: 0, or -1 for a job the store does not hold (out untouched).
    // A query never calls back: a job it finds done is reported on an engine thread (DeliverDeferredReports).
    int32_t GetTheUploadTaskProgress(int32_t jobId, TAG_JOB_TRANS_PROGRESS& out);
    int32_t GetDownloadPorogress(int32_t jobId, TAG_JOB_TRANS_PROGRESS& out);
    // One record per upload progress record, in map order; speeds of transferring jobs summed. Returns 0.
    int32_t GetAllUploadTaskProgress(uint64_t& totalSpeed, uint32_t& totalProgress,
                                     std::vector<TAG_JOB_TRANS_PROGRESS>& list);
    // One record per stored download job of the user; speeds summed. Returns 0.
    int32_t GetAllDownloadTaskProgress(int32_t uid, uint64_t& totalSpeed, uint32_t& totalProgress,
                                       std::vector<TAG_JOB_TRANS_PROGRESS>& list);

    // Job control through the store and the records; kind 1 upload, anything else download. Stop, restart and
    // delete drain the matching queue first, under the same hold of the queue lock as the store's decision.
    // Returns the job-control code.
    int32_t ControlTheJob(int32_t uid, int32_t jobId, int32_t kind, int32_t command);
    // Forgets the job's record of that kind (a job deleted by a command on all jobs).
    void DropRecord(int32_t kind, int32_t jobId);
    // The upload job's record takes the store's state (a job started or stopped by a command on all jobs).
    void RefreshUploadRecord(int32_t jobId);

    // Byte reports of the transfer code. Counts are 64-bit: files of 2 GiB and more are common.
    // A download attempt of the file starts with onDisk bytes already in place (a resumed file's part); the
    // bytes written then add to them, and the progress counts them while the worker holds the file. Once it lets
    // the file go, the `kept` bytes of a part kept for continuation stay counted (0: none), while the file waits
    // (`waiting`: it waits out its cause), while its job is stopped and until a worker takes the file again; a
    // file that arrived, was given up or is gone passes 0 (once its result is stored, when the worker handed the
    // result to the store side). The start-up reports the parts an earlier run kept so.
    // A poll reads these figures only, never the disk.
    void DownloadFileStarted(int32_t jobId, uint64_t fileId, int64_t onDisk);
    void AddDownloadBytes(int32_t jobId, uint64_t fileId, uint64_t count);
    void DownloadFileEnded(int32_t jobId, uint64_t fileId, int64_t kept, bool waiting);
    void SetJobUploadBytes(int32_t jobId, int64_t change, uint8_t mark);
    // Block-wise uploads keep what the farm confirmed: a file's part, the bytes of the blocks the farm holds, counts
    // whatever its job's state (transferring, stopped, in a stop's teardown), so the figure never falls below it.
    // An attempt at the file starts with the `held` bytes the farm names, which replace a part kept before; each
    // block the farm takes joins the part (its `counted` bytes, reported while it was sent, leave the attempt's
    // count in the same step); a file whose every block the farm holds counts whole as the attempt's own
    // (UploadFileWhole, `mark` as for SetJobUploadBytes) while it is assembled. Bytes of blocks in flight count
    // only while the job transfers, and are the caller's to take back when the block fails. When the worker lets
    // the file go pending again, `kept` of the attempt's counted bytes become its part; a file let go with nothing
    // kept (given up, or sent whole in one request) drops its part. Parts never reach the job's stored figure nor
    // its done count. The store keeps each file's part (its confirmed bytes, which the worker writes), and a new
    // engine counts those of an earlier one from its first poll.
    void UploadFileStarted(int32_t jobId, uint64_t fileId, int64_t held);
    void UploadBlockConfirmed(int32_t jobId, uint64_t fileId, int64_t counted, int64_t size);
    void UploadFileWhole(int32_t jobId, uint64_t fileId, int64_t size, uint8_t mark);
    void UploadFileLetGo(int32_t jobId, uint64_t fileId, int64_t kept);
    // The end of an attempt at an upload file: the store records it (LocalStorage::EndUploadFile) with the bytes
    // an uploaded file (status 2, error 0) adds to its job, and the record follows: `counted`, what the attempt
    // reported through SetJobUploadBytes, is replaced by the file's size when it was uploaded and taken back
    // otherwise. A finished file (status 2: uploaded or given up) settles its job. The job's end (job, 1, 3) is
    // reported once, after every failure of its files: jobDone is set for the file after which the caller reports
    // it, after its own callbacks, when no given-up file's report is outstanding; else the last of those reporters
    // reports it (FailureReported).
    struct UploadFileEnd {
        bool stored = false;  // the file's row took the result
        bool unstored = false;  // the store could not write it (a full disk): nothing was recorded
        bool jobDone = false;
        bool failureToReport = false;  // given up: the caller reports it, then calls FailureReported
    };
    UploadFileEnd EndUploadFile(const UploadEntry& entry, int32_t status, int32_t error, bool withInfo,
                                int64_t counted);
    // EndUploadFile's two halves, for a result stored in a batch: the bytes the file adds to its job's stored
    // figure, and the record's follow-up once the store wrote (or failed to write) the result. The store is
    // written with no progress lock held, so results of several workers share a transaction.
    static int64_t UploadedBytes(const UploadEntry& entry, int32_t status, int32_t error);
    UploadFileEnd UploadFileRecorded(const UploadEntry& entry, int32_t status, int32_t error, int64_t counted,
                                     const LocalStorage::UploadRecord& record);
    // A given-up file's failure was reported; true when its job's end is to be reported now, by the caller.
    bool FailureReported(int32_t jobId);

    // Client notifications; no lock is held while they call out.
    void NotifyUploadFailed(const UploadEntry& entry, int32_t code);
    void NotifyDownloadFailed(const DownloadEntry& entry);
    // A download file given up with `code` (its row then finished or deleted), or beginning to wait out its cause
    // (`waits`): the job-state callback reports (job, 2, code), a wait once until the file ends otherwise
    // (DownloadFileEnded without `waiting`). Called before the file's result is stored, so that it comes before
    // its job's end.
    void NotifyDownloadCause(const DownloadEntry& entry, int32_t code, bool waits);
    // The job-state callback, when one is registered (the download worker reports a job's download state).
    void NotifyJobStateChanged(int32_t jobId, int32_t kind, int32_t status);
    // A job-state report handed to an engine thread: the one that the waker wakes calls DeliverDeferredReports,
    // which reports what waits, in order. The waker is set once, before any thread reports.
    void DeferJobStateChanged(int32_t jobId, int32_t kind, int32_t status);
    void DeliverDeferredReports();
    void SetReportWaker(std::function<void()> wake);
    // The store's completion test of a download job; the call that finds the job done reports (job, 2, 3), so
    // the callback fires once however many events run the test. Called with no engine lock held.
    void CheckDownloadJobDone(int32_t jobId);

    // The job's stored prefixes, empty when it has none; read from the store once and cached until
    // ForgetPrefixes. No progress record is made.
    std::string GetDlapiPrefix(int32_t jobId);
    std::string GetRestapiPrefix(int32_t jobId);
    // The job's prefixes changed in the store.
    void ForgetPrefixes(int32_t jobId);

    void SetJobStateChangedCallback(JobStateChangedCallback cb) { job_state_cb_.store(cb); }
    void SetTransFailedListCallback(TransFailedListCallback cb) { failed_list_cb_.store(cb); }
    void SetFileTransferSucceedCallback(FileTransferSucceedCallback cb) { succeed_cb_.store(cb); }
    // From the start of clean-up on no callback is called: the host may be tearing down what they call into. Waits
    // for the callbacks in flight on other threads; one in flight on the calling thread (a clean-up from inside a
    // callback) cannot be waited for.
    void StopCallbacks();
    // Whether the calling thread is inside a client callback.
    static bool InCallback();

    // A file's result that the store could not write (a full disk under the work folder): `store` writes it and
    // reports its callbacks, and answers false when the store still refuses. Kept until it went in.
    void DeferResult(std::function<bool()> store);
    // Tries the kept results once more, in the order they came, up to the first the store refuses, which goes last.
    // One engine thread (the context's) calls it, at every pass of its loop, with no lock held.
    void RetryDeferredResults();

private:
    // Bytes per second since the previous reading, which it replaces. A reading in the same millisecond or after
    // the clock went back gives 0 and keeps the previous reading; bytes taken back give 0.
    uint64_t TakeSpeedReading(JobProgressRecord& record, int64_t now);
    // 0, or GetUploadJobState's failure (-1 for a job the store does not hold).
    int32_t LoadUploadRecord(int32_t jobId, JobProgressRecord& record);
    // The job's bytes in parts_on_disk_ (takes the download lock), and the out record of a download poll from the
    // store's figures and the job's record (which leaves its map once the job is done).
    int64_t LiveDownloadBytes(int32_t jobId);
    using PartsByJob = std::unordered_map<int32_t, std::unordered_map<uint64_t, int64_t>>;
    // Under the progress lock: upload_parts_, with the parts an earlier engine kept (the store's confirmed bytes of
    // unfinished files) read in at the first call.
    PartsByJob& UploadParts();
    // Under the progress lock: the job's bytes in upload_parts_, and the removal of one file's part.
    int64_t KeptUploadBytes(int32_t jobId);
    void DropUploadPart(int32_t jobId, uint64_t fileId);
    // Under the progress lock: the percentage of `done` bytes of an upload job and its parts kept; 100 only once the
    // job is done (a last file may still be assembled by the farm).
    uint32_t UploadPercent(int32_t jobId, int64_t done, const JobProgressRecord& record);
    void FillDownloadProgress(int32_t jobId, int32_t status, int32_t percent, TAG_JOB_TRANS_PROGRESS& out);
    // ControlTheJob's part for a download job's record and parts, once the queue and the store took the command.
    int32_t ControlDownloadRecord(int32_t jobId, int32_t command);
    // The job's upload record, made from the store when there is none; null when the store does not hold the job.
    JobProgressRecord* UploadRecord(int32_t jobId);
    void FireFailedList(int32_t jobId, int32_t fileType, const std::string& localPath, const std::string& remotePath);
    // One call into a client's callback: `call` runs when callbacks are admitted, counted in flight until it ends
    // whatever it does. What it throws is logged and goes no further, and the report counts as delivered.
    template <typename Call>
    void CallClient(const char* name, Call call);
    class InFlight;
    // Admits one callback: false once callbacks stopped. An admitted callback ends with LeaveCallback.
    bool EnterCallback();
    void LeaveCallback();

    LocalStorage& store_;
    DBQueue& queue_;
    std::function<int64_t()> now_ms_;

    std::recursive_mutex lock_;  // the progress lock
    std::unordered_map<int32_t, JobProgressRecord> upload_records_;
    std::mutex download_lock_;  // a leaf: guards the three below
    std::unordered_map<int32_t, JobProgressRecord> download_records_;
    // Bytes on disk of the download files that a worker holds or whose part is kept, by job and file id.
    std::unordered_map<int32_t, std::unordered_map<uint64_t, int64_t>> parts_on_disk_;
    // Download files whose wait was reported.
    std::unordered_set<uint64_t> waits_told_;
    // Bytes the farm confirmed of the block-wise upload files, held by a worker or let go pending, by job and file
    // id (under the progress lock; read through UploadParts).
    PartsByJob upload_parts_;
    bool upload_parts_read_ = false;
    // Upload jobs whose end the job-state callback reported; a job deleted leaves the set.
    std::unordered_set<int32_t> upload_done_told_;
    // Given-up upload files whose failure is still being reported, by job, and the jobs whose end waits for them.
    std::unordered_map<int32_t, int32_t> failures_unreported_;
    std::unordered_set<int32_t> end_after_failures_;

    struct DeferredReport {
        int32_t jobId;
        int32_t kind;
        int32_t status;
    };
    std::mutex reports_lock_;
    std::vector<DeferredReport> deferred_reports_;
    std::function<void()> wake_reports_;

    std::mutex prefix_lock_;
    std::unordered_map<int32_t, std::string> dlapi_prefixes_;
    std::unordered_map<int32_t, std::string> restapi_prefixes_;

    std::atomic<JobStateChangedCallback> job_state_cb_{nullptr};
    std::atomic<TransFailedListCallback> failed_list_cb_{nullptr};
    std::atomic<FileTransferSucceedCallback> succeed_cb_{nullptr};  // kept, never called
    std::mutex callback_lock_;  // a leaf: guards the two below
    std::condition_variable callbacks_left_;
    int callbacks_in_flight_ = 0;
    bool callbacks_stopped_ = false;

    std::mutex deferred_lock_;  // a leaf: guards deferred_
    std::deque<std::function<bool()>> deferred_;
};

}  // namespace transfer
