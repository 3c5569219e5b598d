// LocalStorage: the engine's job store, the one place where the engine talks SQL. It owns the SQLite connection on
// "storage.dat" in the work directory and the store lock. Any thread may call any operation: each one takes the
// store lock (a recursive mutex, so an operation may call another) for its whole length and never takes another
// engine lock while holding it; callers may hold the queue lock or the progress lock when they call in (lock order
// queue -> store and progress -> store, never the reverse). Rows cross the interface as the plain value structs
// below; the caller owns every list it passes in. Adds, refills, resets of taken files, job control, imports and
// prunes each run in one transaction (the start-up reset, a refresh and the follow-up deletes go row by row): a
// BEGIN that fails stops the operation before it writes, a COMMIT that fails is rolled back and reported, and a throw
// that leaves an operation rolls its transaction back. Without an open connection every operation returns its
// documented failure result.
//
// The file runs in write-ahead-log mode with synchronous=NORMAL: a commit survives a killed process, other processes
// may read the file while the engine writes, and every transaction takes the write lock at its BEGIN. Such a reader
// must not hold a read transaction open: while it lasts the log cannot be copied back past the reader's snapshot, so
// the log grows past its bound until the reader ends, and clean-up's final checkpoint waits the busy timeout. A second
// connection on its own thread copies the log back into the file (WalCheckpointer) with the syncs that takes, so a
// commit syncs nothing but the log's fresh header, once each time the log starts over; past a hard mark the writes
// wait, holding no lock, until the copy reached the log's end, so the log stays bounded whatever commits. Clean-up
// (Finish) leaves the whole store in "storage.dat". The schema has a version (user_version) and a ladder of steps
// from the template's tables (version 0).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/WalCheckpointer.h"
#include "transfer.h"

struct sqlite3;
struct sqlite3_stmt;

namespace transfer {

// One upload file handed out by the refill (row of upload_files and its job).
struct UploadFileRow {
    uint64_t id = 0;  // upload_files.id
    int32_t jobId = 0;
    int32_t uid = 0;
    int64_t fileSize = 0;
    std::string digest;
    std::string localPath;
    std::string remotePath;
    int32_t fileType = 0;
    int64_t modifyTime = 0;  // the row's create_time: add time in ms until the digest is computed, then mtime in s
    // The bytes of the blocks the farm confirmed holding of a file sent block-wise (its confirmed_bytes), kept while
    // the file is unfinished.
    int64_t confirmedBytes = 0;
};

// A block-wise upload file's confirmed bytes as a new engine finds them.
struct ConfirmedUploadPart {
    int32_t jobId = 0;
    uint64_t fileId = 0;
    int64_t bytes = 0;
};

// One download file handed out by the refill (row of download_files and its job's folder).
struct DownloadFileRow {
    uint64_t id = 0;  // download_files.id
    std::string path;  // below the download folder, "/" separators
    int64_t fileSize = 0;
    int64_t modifyTime = 0;
    std::string digest;
    int32_t jobId = 0;
    int32_t uid = 0;
    std::string url;
    std::string downloadDir;  // the job's download_dir, ends in "/"
    // Another file of the job, listed before this one, has its local name ("a\b" beside "a/b"). Read with the row
    // by the refill, so that a worker never waits on the store before its transfer.
    bool nameTaken = false;
    // The same path, listed later under another id, has arrived: its bytes are the file's.
    bool superseded = false;
    // The user asked for the file by path: no listed digest proves its bytes, its size does.
    bool addedByPath = false;
};

// A job's stored figures, as the progress bookkeeping reads them. Upload jobs fill every field; download jobs
// leave fileCount and doneFileCount alone. storedBytes is upload_bytes or download_bytes.
struct StoredJobState {
    int32_t jobId = 0;
    int32_t uid = 0;
    int32_t status = 0;
    int64_t totalBytes = 0;
    int64_t storedBytes = 0;
    int32_t fileCount = 0;
    int32_t doneFileCount = 0;
};

// A download job's row as a progress poll reads it: its running totals stand for its files.
struct DownloadJobFigures {
    int32_t jobId = 0;
    int32_t status = 0;     // download_status
    bool complete = false;  // render complete, no folder to walk, at least one file and every file finished
    int64_t totalBytes = 0;
    int64_t doneBytes = 0;  // the finished files (downloaded, with or without an error)
    bool allFinished = false;  // at least one file and every file finished
    int64_t liveBytes = 0;  // the bytes on disk of its files in flight, read with the row
};

// A download job whose file list is due for another query.
struct StaleDownloadJob {
    int32_t jobId = 0;
    int32_t downloadStatus = 0;
    int32_t lastUpdate = 0;
};

// A server folder that a download job still has to walk.
struct PendingDownloadDir {
    std::string dirName;
    int32_t jobId = 0;
};

class LocalStorage {
public:
    // The store file is workDir + "/storage.dat"; nothing is opened until InitSorage. A statement that finds the
    // file locked by another connection waits up to busyTimeoutMs before it fails.
    explicit LocalStorage(const std::string& workDir, int busyTimeoutMs = 5000);
    ~LocalStorage();
    LocalStorage(const LocalStorage&) = delete;
    LocalStorage& operator=(const LocalStorage&) = delete;

    const std::string& path() const { return path_; }

    // The schema's version, kept in the store file as its user_version: 0 is the template's tables, and each step of
    // the ladder (SchemaStep) takes a store one version up in one transaction.
    static constexpr int kSchemaVersion = 7;
    // The size the write-ahead log is cut back to when it starts over (bytes).
    static constexpr int64_t kLogSizeLimit = 8 << 20;

    // Opening, the schema's steps up to kSchemaVersion and start-up reset. InitSorage: 0, or -1 when the file cannot
    // be opened, a step fails, or the store's version is newer than kSchemaVersion (the file is then left as it was).
    int InitSorage();
    // Clean-up: ends the checkpoint thread and its connection, then copies the whole log into the store file and
    // empties it, so that "storage.dat" alone holds every row. The connection stays open, with SQLite's own
    // checkpoints; InitSorage may follow.
    void Finish();
    // 0, or the SQLite code of the statement that failed.
    int ResetDataStatus();

    // Upload jobs. AddUploadJobEx: 0, 18 (empty remote path, bad count or array), -5 (job stored) or -4.
    int AddUploadJobEx(int32_t uid, int32_t jobId, int32_t count, const TAG_TRANS_UPLOAD_ENTRY* entries);
    // Empties the list and fills it with at most limit pending files of the user, marked taken (status 1).
    void GetEntriesToUpload(std::vector<UploadFileRow>& list, int32_t uid, int32_t limit);
    // Makes the files pending again (status 0) in one transaction.
    void ResetUploadFiles(const std::vector<uint64_t>& fileIds);
    // Makes the entry's file pending again with its confirmedBytes; always 0.
    int ResetUploadFileStatus(const UploadFileRow& entry);
    // Stores the entry's confirmedBytes (the farm's answer to a file asked for again) while the file is unfinished;
    // 0 or -1. Waits for the log's room first: not called with the store lock held.
    int KeepConfirmedBytes(const UploadFileRow& entry);
    // Empties the list and fills it with the confirmed bytes of every unfinished file that has any; 0 or -1.
    int GetConfirmedUploadParts(std::vector<ConfirmedUploadPart>& list);
    // The end of an attempt at a file, in one transaction that the results other threads store meanwhile may share
    // (WriteTogether; not called with the store lock held): its status and error (with the entry's digest, size and
    // modifyTime when withInfo), addedBytes added to its job's upload_bytes, and, when settled is given, the job
    // settled as SettleUploadJob does (settled keeps jobId 0 when the job is not stored); the entry's confirmedBytes
    // stay with a pending file and leave a finished one. A finished file (status 2) keeps its result. The rows
    // changed (1, or 0 when the file is gone or finished already, and then nothing else is written), or -1 with
    // nothing written. Never waits for the log: the caller calls AwaitLogRoom first, holding no engine lock.
    int EndUploadFile(const UploadFileRow& entry, int32_t status, int32_t error, bool withInfo, int64_t addedBytes,
                      StoredJobState* settled);
    // EndUploadFile's statements, for a caller that runs them in a transaction (WriteAllTogether): 0, or -1 when
    // one failed. The rows changed and, with settle, the job's settled state are written over `record`.
    struct UploadRecord {
        int changed = 0;
        StoredJobState settled;
    };
    int RecordUploadEnd(const UploadFileRow& entry, int32_t status, int32_t error, bool withInfo, int64_t addedBytes,
                        bool settle, UploadRecord& record);
    // Stores the entry's digest, size and modifyTime; 0 or -1.
    int UpdateUploadFileInfo(const UploadFileRow& entry);
    // Fills state (and marks the job done when every file is finished; its done files are the ones that arrived,
    // uploaded without error); 0, -1 when the job is not stored, or -4 when the store could not tell.
    int GetUploadJobState(int32_t jobId, StoredJobState& state);
    // After a file of the job finished: marks the job done when none of its files is pending or handed out any
    // more, and fills state like GetUploadJobState but counts the arrived files (a scan of them) only when it marks
    // the job done; 0, or -1 when the job is not stored.
    int SettleUploadJob(int32_t jobId, StoredJobState& state);
    // Command of TAG_JOB_OPERATE_CMD; 0, -1, -2, -3 or -4.
    int ControlTheUploadJob(int32_t uid, int32_t jobId, int32_t command);
    int DeleteUploadJob(int32_t jobId);  // 0, or the SQLite code of the failed step
    // Ids of the user's upload jobs in state 1.
    int GetTransferringUploadJobIds(int32_t uid, std::vector<int32_t>& ids);

    // Priorities: first = one below the table's smallest priority, cancel = 2147483647. 0, or -1.
    int SetPriorUpload(int32_t jobId);
    int CancelPriorUpload(int32_t jobId);
    int SetPriorDownload(int32_t jobId);
    int CancelPriorDownload(int32_t jobId);

    // Download jobs. Both adds: 0, -5 or -4 (and 18 for a bad count or array).
    int AddDownloadJob(int32_t uid, int32_t jobId, const char* folder);
    int AddDownloadTheFileJob(int32_t uid, int32_t jobId, int32_t count, const TAG_TRANS_DOWNLOAD_ENTRY* items,
                              const char* folder);
    // Empties the list and fills it with at most limit pending files of the user, marked downloading.
    void GetEntriesToDownload(std::vector<DownloadFileRow>& list, int32_t uid, int32_t limit);
    // The job's unfinished file of that id, as the refill reads it: 0, or -1 when there is none.
    int GetUnfinishedDownloadFile(int32_t jobId, uint64_t fileId, DownloadFileRow& row);
    void ResetDownloadFiles(const std::vector<uint64_t>& fileIds);
    int ResetDownloadFileStatus(uint64_t fileId, int32_t uid);  // 0, or the SQLite code
    // A download file that waits out a cause that can pass: its row stays as it is (taken, unfinished) and keeps
    // `error`, the cause, until the file arrives. 0, or the SQLite code.
    int SetDownloadFileWaiting(const DownloadFileRow& entry, int32_t error);
    // Waiting files (id, user) made pending again, in one transaction: 0 with the ids whose unfinished row was found
    // in `found`, or -1 when nothing was written.
    int EndDownloadWaits(const std::vector<std::pair<uint64_t, int32_t>>& files, std::vector<uint64_t>& found);
    // Records a finished attempt of the user's file and runs the completion test, in one transaction that the files
    // other threads finish meanwhile may share (WriteTogether, after AwaitLogRoom: called with no lock held); status
    // receives the job's download_status (untouched when the job is gone). 1 when the job has just become done, 0
    // otherwise (also when the job test failed: the file stays recorded), or -1 when nothing was recorded. With
    // orphanPath (the file's path below entry.downloadDir), a file whose row is gone is an orphan: the file is
    // deleted, as DeleteOrphanFile does, and the result is kRowGone.
    static constexpr int kRowGone = -2;
    int DowloadComplete(const DownloadFileRow& entry, int32_t error, int32_t& status,
                        const std::string* orphanPath = nullptr);
    // DowloadComplete's statements, for a caller that runs them in a transaction (WriteAllTogether): 0, or -1 when
    // one failed. What they found is written over `record` (completed as DowloadComplete returns it).
    struct DownloadRecord {
        int completed = 0;
        bool found = false;   // the job's row, whose download_status is in status
        int32_t status = 0;
        bool orphanRemoved = false;  // a write run again does not look for the orphan twice
    };
    int RecordDownloadResult(const DownloadFileRow& entry, int32_t error, const std::string* orphanPath,
                             DownloadRecord& record);
    // The completion test: the job becomes done (3) when its render is complete, every folder is walked and every
    // file is finished. 1 when it has just become done (so exactly one caller sees 1), 0 when not or when it was
    // done already, or -1 when the test failed (a statement's failure code could read as done).
    int CompleteDownloadJob(int32_t jobId);
    int DeleteDownloadFile(uint64_t fileId);  // by id; 0, or the SQLite code
    // Removes the local file that `relative` names below the job's `folder` when no row with that id exists any more,
    // never following a link below the folder; always 0.
    int DeleteOrphanFile(uint64_t fileId, const std::string& folder, const std::string& relative);
    // The bytes on disk of a job's files in flight, asked for under the store lock right after the job's row is
    // read, so that no result commits in between: a file's bytes count in the row or in the answer, and the caller
    // drops them from its answer only once their result committed. Takes no lock but a leaf.
    using LiveBytes = std::function<int64_t(int32_t jobId)>;
    // Reads the job's one row (its running totals): 0, or -1 when the job is not stored (places untouched).
    // liveBytes (may be empty: none), the bytes on disk of its files in flight, count with the finished ones; the
    // percentage is 100 exactly when every file is finished (or the job is done), at most 99 before. justDone (may
    // be null) is set when this call found the job done and marked it.
    int GetDownloadPorogress(int32_t jobId, int32_t& percent, int32_t& status, const LiveBytes& liveBytes = {},
                             bool* justDone = nullptr);
    // The rows of all the user's download jobs in one statement (a poll of every job), each with its liveBytes
    // (may be empty: none); 0.
    int GetDownloadJobFigures(int32_t uid, std::vector<DownloadJobFigures>& list, const LiveBytes& liveBytes = {});
    // The percentage of a job read by either query, as GetDownloadPorogress computes it; a complete job not yet
    // marked done is marked now (job.status becomes 3 and justDone is set).
    int32_t SettleDownloadProgress(DownloadJobFigures& job, int64_t liveBytes, bool* justDone);
    int GetDownloadJobState(int32_t jobId, StoredJobState& state);  // 0, or -1
    int ControlTheDownloadJob(int32_t uid, int32_t jobId, int32_t command);  // 0, -1, -2, -3 or -4
    int DeleteDownloadJob(int32_t jobId);  // 0, or the SQLite code of the failed step
    // Per-job prefixes (null is empty text); 0, or the SQLite code of the write.
    int SetTransferServers(int32_t jobId, const char* dlapiPrefix, const char* restapiPrefix);
    // The job's stored prefixes; empty when the job has none.
    std::string GetDlapiPrefix(int32_t jobId);
    std::string GetRestapiPrefix(int32_t jobId);
    // The user's unfinished jobs whose list was last asked for ageMs or longer ago; 0.
    int GetStaleDownloadJobs(int32_t uid, int64_t ageMs, std::vector<StaleDownloadJob>& list);
    int GetDownloadJobIds(int32_t uid, std::vector<int32_t>& list);            // 0
    int SetDownloadJobLastUpdate(int32_t jobId);  // 0, or the SQLite code
    // 0, or the SQLite code (101 when the job is not stored).
    int GetDownloadJobDir(int32_t jobId, std::string& dir);
    // Makes every file of the job pending again; 0, 16 or 1383. listAgain tells whether the farm's list of the job
    // is due again: not for a job of files asked for by path, which the workers examine alone.
    int RefreshDownloadJob(int32_t jobId, bool& listAgain);
    // Deletes the job's files (rows and local files) whose ids are not listed; 0, GetDownloadJobDir's code, or -1
    // when the deleting transaction could not begin or commit. A local path that would leave the job's folder is
    // never deleted, nor is any file of a job whose files were asked for by path.
    int PruneUnlistedFiles(int32_t jobId, const std::set<uint64_t>& listedIds);
    int GetPendingDownloadDirs(int32_t uid, std::vector<PendingDownloadDir>& list);  // 0

    // Download-list synchronisation. Imports one "/query_download_files" reply in one transaction: 0 when it was
    // read, its "Code" is 0 and its files were stored, else -1 with nothing stored. fileCount, status and stopCheck
    // come from the reply (0, 0 and false for a failed import or a missing member); after a stored page cursor is
    // raised to the greatest "UpdateTime" and listedIds (may be null) gains every "Id" read, only those of records
    // whose "JobId" is listedJob when one is given (a record without one belongs to job 0).
    int ImportQueryDownloadFiles(const std::string& reply, int32_t& fileCount, int64_t& cursor, int32_t& status,
                                 bool& stopCheck, std::set<uint64_t>* listedIds,
                                 std::optional<int32_t> listedJob = std::nullopt);
    // Imports one "/walk" reply of the job's folder dirName and marks that folder walked: 0 or -1.
    int ImportWalkResult(int32_t jobId, int32_t uid, const std::string& dirName, const std::string& reply);
    int DeleteDownloadDir(int32_t jobId, const std::string& dirName);  // 0, or the SQLite code
    int SetDownloadJobRenderComplete(int32_t jobId);                    // 0, or the SQLite code
    int64_t GetLatestUpdateTime(int32_t jobId);  // greatest update_time of the job's files, 0 when none
    int64_t StoredFileCount(int32_t jobId);      // the job's file rows (its running count), 0 when not stored

    // Runs `write` (its statements, under the store lock, in an open transaction; 0, or -1 when one failed) in one
    // transaction with the writes that other threads hand in meanwhile: a thread that finds no such transaction running
    // runs every waiting write, the others wait for it. A commit then carries the pages several writes share once, so
    // busy workers spend less of their time in the store the more of them finish at once. A write may run on another
    // thread and may run twice (the second time alone, from the state before the shared transaction, when that failed:
    // a write refused, an error that rolled the whole transaction back, a COMMIT refused), so it writes its results
    // over, never adds to them. Returns write's last result, or -1 when its transaction did not commit. A BEGIN that
    // fails (a busy or unwritable file) fails every waiting write at once. A write that throws is a write that failed
    // (its cause logged); whatever else throws fails every write of the transaction that had not committed; no
    // exception leaves the call. Never called with the store lock held: the thread running the transaction needs it.
    int WriteTogether(const std::function<int()>& write);
    // WriteTogether for several writes at once, in the order given (results[i] is writes[i]'s): they go into the
    // same transaction unless one of them fails it.
    void WriteAllTogether(const std::vector<const std::function<int()>*>& writes, std::vector<int>& results);
    // Returns at once unless the write-ahead log is past its hard mark; then waits for the checkpoint thread to copy
    // it back (at most the busy timeout for each time the log crosses the mark). The writing operations call it
    // before they take the store lock, holding no engine lock, so that a poll never waits behind a checkpoint's
    // syncs; a write that begins without it (a caller that holds the store lock already, an operation that does not
    // call it) waits past the log's ceiling instead, under the store lock.
    void AwaitLogRoom();

    // Diagnostic probe that changes no row; logs its result code (and the error on failure) and returns it.
    int TestProbe();
    // Checkpoints of the write-ahead log completed by the store's checkpoint thread.
    int64_t CompletedCheckpoints() const;

private:
    class Statement;
    class Transaction;
    // A row of kFiguresColumns, with its job's liveBytes (may be empty) asked for at once, under the store lock.
    static DownloadJobFigures ReadFigures(const Statement& select, const LiveBytes& liveBytes);
    // A download file's own columns, from column `first` on: url, path, digest, file_size, modify_time, uid.
    static void ReadFileColumns(const Statement& select, int first, DownloadFileRow& row);
    // Whether the job's files were asked for by path (job_type 1), so that no farm list stands for them.
    bool JobAddedByPath(int32_t jobId);

    // Prepares sql on the connection, or takes an idle prepared copy of it; an empty Statement (which steps as
    // SQLITE_MISUSE) on failure.
    Statement getPrepareStatements(const std::string& sql);
    // Finalizes the idle prepared statements; before the connection closes.
    void FinalizeStatements();
    // One-shot execution of statements without parameters; the SQLite code, the library's text in errorText.
    int ExecuteSql(const std::string& sql, std::string* errorText = nullptr);
    int BeginTransaction();
    int CommitTransaction();
    int RollbackTransaction();
    // Runs one of the three transaction statements; 0, or -1 with "<what> transaction failed: ..." logged.
    int RunTransactionStatement(const char* sql, const char* what);
    // COMMIT, or ROLLBACK when COMMIT failed; 0, or -1 after a failed COMMIT.
    int CommitOrRollback();
    // Rolls back the transaction left open by a throw, straight through the library: nothing here throws.
    void AbandonTransaction() noexcept;
    std::string LastError() const;
    // Step code of the look-up of a job id in upload_jobs or download_jobs: 100 found, 101 not stored.
    int FindJob(const char* table, int32_t jobId);
    int RunPriorityStatement(const char* sql, int32_t jobId);  // the job id bound as the one parameter
    // Runs sql once for each id (all 64 bits bound as its one parameter) in one transaction; a row that fails is
    // logged as "<what> error: ..." and the others go on.
    void RunForEachId(const char* sql, const std::vector<uint64_t>& ids, const char* what);
    // The upload_jobs row of the job into state (all but the count of finished files); the step code, 100 when
    // the row was read.
    int ReadUploadJob(int32_t jobId, StoredJobState& state);
    int32_t ArrivedFileCount(int32_t jobId);  // files of the job uploaded without error
    bool InWalMode();
    // Deletes the local file of a file whose row is gone.
    void RemoveOrphan(uint64_t fileId, const std::string& folder, const std::string& relative);
    // The commit hook of the connection: passes the log's size on to the checkpoint thread.
    static int OnWalCommit(void* self, sqlite3* db, const char* name, int pages) noexcept;
    // The store's user_version (0 when it cannot be read).
    int SchemaVersion();
    // The statements that take a store at version `from` to the next.
    std::vector<std::string> SchemaStep(int from);
    // Runs the steps from `version` to kSchemaVersion, each with its new version in one transaction; 0 or -1.
    int UpgradeSchema(int version);
    // Makes the indexes that statements name when the store lacks them (at open, after the schema's steps).
    void MakeNamedIndexes();

    std::string path_;
    int busyTimeoutMs_;
    sqlite3* db_ = nullptr;
    std::recursive_mutex lock_;
    // Writes handed to WriteTogether that wait for a transaction, and whether one is running; under shared_lock_.
    struct SharedWrite;
    std::mutex shared_lock_;
    std::condition_variable shared_done_;
    std::vector<SharedWrite*> shared_waiting_;
    bool shared_running_ = false;
    void RunSharedWrites(const std::vector<SharedWrite*>& writes);
    // Runs the write in the open transaction: false, with the transaction ended and the write's result -1, when
    // the write failed or an error rolled the transaction back.
    bool RunInTransaction(SharedWrite& write);
    // After a write threw: rolls back what is open and fails the writes that had not committed.
    void AbandonSharedWrites(const std::vector<SharedWrite*>& writes);
    // Prepared statements not in use, by statement text: an operation's statements are prepared once, not per call.
    std::unordered_map<std::string, std::vector<sqlite3_stmt*>> idle_statements_;
    WalCheckpointer checkpointer_;
};

}  // namespace transfer
