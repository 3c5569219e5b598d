// Upload jobs: adds, the refill, the results of attempts, job state and control, deletes and priorities.
#include <string>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "platform/Digest.h"
#include "platform/FileSystem.h"
#include "platform/Log.h"
#include "platform/Result.h"
#include "store/EntryFields.h"
#include "store/Statement.h"

namespace transfer {

// ---- upload jobs ----

int LocalStorage::AddUploadJobEx(int32_t uid, int32_t jobId, int32_t count, const TAG_TRANS_UPLOAD_ENTRY* entries) {
    Log().info("AddUploadJobEx user_id {}, job_id {}, file_count {}", uid, jobId, count);
    // A count of 0 is valid, also with null entries, and ends as a job stored done. A negative
    // count has to be refused here, since the cast for reserve would turn it into a huge size.
    if (count < 0 || (count > 0 && entries == nullptr)) return ERROR_INVALID_PARAMETERS;

    // One entry's paths and size, gathered before the store lock is taken, so that reading the
    // file system for a long list does not hold up the store's other operations.
    struct Item {
        std::string local;
        std::string remote;
        int32_t fileType;
        int64_t size;
    };
    std::vector<Item> items;
    items.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        Item item;
        item.fileType = entries[i].file_type;
        // One unreadable or empty path refuses the whole add. Nothing has been written at this
        // point, so there is nothing to roll back.
        if (!ReadField(entries[i].local_path, item.local) || !ReadField(entries[i].remote_path, item.remote)) {
            Log().error("AddUploadJobEx job_id {}: entry {} has a path without its end", jobId, i);
            return ERROR_INVALID_PARAMETERS;
        }
        Log().info("AddUploadJobEx user_id {}, job_id {}, local_path |{}|, remote_path {}", uid, jobId, item.local,
                   item.remote);
        if (item.remote.empty()) {
            Log().info("jobid: {} local_path: {}, remote_path: ", jobId, item.local);
            return ERROR_INVALID_PARAMETERS;
        }
        FileInfo info;
        // A failed query does not refuse the add: the code takes the place of the size and the
        // entry is stored with the others.
        const int32_t rc = GetFileInfo(item.local, info);
        if (rc != 0) {
            Log().info("AddUploadJobEx GetInfo Failed -> user_id {}, job_id {}, local_path {}, remote_path {} failed {}",
                       uid, jobId, item.local, item.remote, ResultName(rc));
            item.size = rc;
        } else {
            Log().info("jobid: {}, {}, local_path: {} size: {} bytes", jobId, i, item.local, info.size);
            item.size = info.size;
        }
        items.push_back(std::move(item));
    }

    // Waits for room in the log before taking the store lock, so that other operations can run
    // meanwhile. BeginTransaction may wait again, but with the lock held.
    AwaitLogRoom();
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // The look-up goes by job id alone, so an id in use by another uid is refused too. The lock is
    // held from here to the commit, so no other thread of this store can add the same id in
    // between.
    const int found = FindJob("upload_jobs", jobId);
    if (found == SQLITE_ROW) {
        Log().error("AddUploadJobEx: exist job, {}", jobId);
        return JOB_CTRL_ERRNO_JOB_IS_ALREADY_EXIST;
    }
    // SQLITE_DONE means that no such job is stored. Other codes are failed look-ups, which must
    // not be taken for a free id.
    if (found != SQLITE_DONE) return JOB_CTRL_ERRNO_CMD_DB_ERROR;
    // The file rows and their job row are committed together, so a job is never stored with part
    // of its files.
    Transaction transaction(*this);
    if (!transaction) return JOB_CTRL_ERRNO_CMD_DB_ERROR;
    const int64_t now = NowMs();
    int64_t total = 0;
    {
        Statement insert = getPrepareStatements(
            "INSERT INTO upload_files (path_hash, job_id, uid, local_path, remote_path, create_time, file_type, "
            "status, error, file_size) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        for (const Item& item : items) {
            // A file that could not be queried keeps its failure code as its size, out of the total, but is pending
            // all the same: the worker that takes it gives it up (10) and reports it, as it does a file that vanished
            // after the add, and its job ends without it.
            if (item.size > 0) total += item.size;
            // The job id is part of the hashed text, so one remote path gets a different hash in
            // each job: "/a/b.txt" in job 7 hashes "/a/b.txt|7", in job 8 "/a/b.txt|8".
            insert.Bind(1, DigestHex(DigestAlgorithm::kMd5, item.remote + "|" + std::to_string(jobId)))
                .Bind(2, jobId)
                .Bind(3, uid)
                .Bind(4, item.local)
                .Bind(5, item.remote)
                .Bind(6, now)
                .Bind(7, item.fileType)
                .Bind(8, 0)
                .Bind(9, 0)
                .Bind(10, item.size);
            const int rc = insert.Step();
            // The reset comes before the result is looked at, because SQLite refuses to bind to a
            // statement that has been stepped and not reset, and Bind passes no such error on.
            insert.Reset();
            if (rc != SQLITE_DONE) {
                Log().error("add upload job file failed, {} {}", rc, LastError());
                // Takes back the rows of the entries before this one as well.
                transaction.Rollback();
                return JOB_CTRL_ERRNO_CMD_DB_ERROR;
            }
        }
    }
    Log().info("AddUploadJob user_id {}, job_id {}, file_count {}, total_bytes {}", uid, jobId, count, total);
    // A job of no files has nothing left to transfer: it is stored done.
    Statement job = getPrepareStatements(
        "INSERT INTO upload_jobs (job_id, uid, create_time, file_count, total_bytes, status) "
        "VALUES (?, ?, ?, ?, ?, ?)");
    // file_count takes in the entries whose size could not be queried, because GetUploadJobState
    // compares it with the number of finished rows. A count that left them out would not match
    // once they finish.
    const int rc = job.Bind(1, jobId).Bind(2, uid).Bind(3, NowMs()).Bind(4, count).Bind(5, total)
                       .Bind(6, count == 0 ? JOB_STATUS_DONE : JOB_STATUS_TRANSFERING).Step();
    if (rc != SQLITE_DONE) {
        Log().error("add upload job  failed, {} {}", rc, LastError());
        transaction.Rollback();
        return JOB_CTRL_ERRNO_CMD_DB_ERROR;
    }
    return transaction.Commit() == 0 ? JOB_CTRL_ERRNO_SUCCESS : JOB_CTRL_ERRNO_CMD_DB_ERROR;
}

// Hands out up to limit pending files of the user's running jobs and marks them as taken (status 0
// to 1) in the same transaction, so that the next call does not find them again. A failure to
// begin or commit leaves the list empty.
void LocalStorage::GetEntriesToUpload(std::vector<UploadFileRow>& list, int32_t uid, int32_t limit) {
    list.clear();
    if (limit <= 0) return;  // SQLite reads a negative LIMIT as no limit at all
    std::lock_guard<std::recursive_mutex> hold(lock_);
    Transaction transaction(*this);
    if (!transaction) return;
    std::vector<UploadFileRow> rows;
    {
        // CROSS JOIN keeps the few jobs outside, so the pending files are found through the (job_id, status)
        // index and finished files are never scanned.
        Statement select = getPrepareStatements(
            "SELECT f.create_time, f.id, f.job_id, f.uid, f.file_size, f.digest, f.local_path, f.remote_path, "
            "f.file_type, f.confirmed_bytes FROM upload_jobs j CROSS JOIN upload_files f ON f.job_id = j.job_id "
            "WHERE f.status = 0 AND j.status = 1 AND j.uid = ? ORDER BY j.priority, j.create_time LIMIT ?");
        // Jobs come by priority, the lowest number first, then by age. No order is asked for
        // between the files of one job.
        select.Bind(1, uid).Bind(2, limit);
        while (select.Step() == SQLITE_ROW) {
            UploadFileRow row;
            // The create_time column serves as the modify time: it holds the time of the add until
            // UpdateUploadFileInfo or RecordUploadEnd writes the entry's modifyTime over it.
            row.modifyTime = select.Int64(0);
            row.id = static_cast<uint64_t>(select.Int64(1));
            row.jobId = select.Int(2);
            row.uid = select.Int(3);
            // This can be the failure code that the add stored in place of a size.
            row.fileSize = select.Int64(4);
            row.digest = select.Text(5);
            row.localPath = select.Text(6);
            row.remotePath = select.Text(7);
            row.fileType = select.Int(8);
            row.confirmedBytes = select.Int64(9);
            // The rows are gathered first and marked after the select has ended, since the marks
            // change the very status that the select filters by.
            rows.push_back(std::move(row));
        }
    }
    {
        // An entry whose mark failed stays pending in the store; handing it out too would upload it twice.
        Statement mark = getPrepareStatements("UPDATE upload_files SET status = 1 WHERE id = ?");
        for (UploadFileRow& row : rows) {
            const int rc = mark.Bind(1, static_cast<int64_t>(row.id)).Step();
            mark.Reset();
            if (rc != SQLITE_DONE) {
                Log().error("GetEntriesToUpload {}", LastError());
                continue;
            }
            list.push_back(std::move(row));
        }
    }
    // A failed commit rolls the marks back, so the files are pending again. Handing them out as
    // well would let a later call hand them out a second time.
    if (transaction.Commit() != 0) list.clear();
}

// Makes the files pending again in one transaction, whatever their status was. An id that fails is
// logged and the rest go on. Their confirmed bytes stay as stored, whereas ResetUploadFileStatus
// writes those of its entry.
void LocalStorage::ResetUploadFiles(const std::vector<uint64_t>& fileIds) {
    RunForEachId("UPDATE upload_files SET status = 0 WHERE id = ?", fileIds, "ResetUploadFiles");
}

// Gives one file back to the refill together with the bytes confirmed so far, in a single
// statement, so that the next GetEntriesToUpload that takes it reads both.
int LocalStorage::ResetUploadFileStatus(const UploadFileRow& entry) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    Statement stmt = getPrepareStatements("UPDATE upload_files SET status = 0, confirmed_bytes = ? WHERE id = ?");
    if (stmt.Bind(1, entry.confirmedBytes).Bind(2, static_cast<int64_t>(entry.id)).Step() != SQLITE_DONE) {
        Log().error("ResetUploadFileStatus {}", LastError());
    }
    return 0;
}

// Stores progress without touching the status. The condition on status keeps a late report from
// putting bytes back on a finished file, which RecordUploadEnd has set to 0. A row that is
// finished or gone is left alone and still answers 0.
int LocalStorage::KeepConfirmedBytes(const UploadFileRow& entry) {
    AwaitLogRoom();
    std::lock_guard<std::recursive_mutex> hold(lock_);
    Statement stmt =
        getPrepareStatements("UPDATE upload_files SET confirmed_bytes = ? WHERE id = ? AND status <> 2");
    if (stmt.Bind(1, entry.confirmedBytes).Bind(2, static_cast<int64_t>(entry.id)).Step() != SQLITE_DONE) {
        Log().error("KeepConfirmedBytes {}", LastError());
        return -1;
    }
    return 0;
}

// Gives either the complete list or, on failure, an empty one with -1, so that a caller does not
// count part of the confirmed bytes as the whole.
int LocalStorage::GetConfirmedUploadParts(std::vector<ConfirmedUploadPart>& list) {
    list.clear();
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // Through the index of the rows that keep any.
    Statement select = getPrepareStatements(
        "SELECT job_id, id, confirmed_bytes FROM upload_files WHERE confirmed_bytes > 0 AND status <> 2");
    int rc = SQLITE_ROW;
    // The loop ends on the last row and on an error alike, so the code is kept and tested below.
    while ((rc = select.Step()) == SQLITE_ROW) {
        ConfirmedUploadPart part;
        part.jobId = select.Int(0);
        part.fileId = static_cast<uint64_t>(select.Int64(1));
        part.bytes = select.Int64(2);
        list.push_back(part);
    }
    if (rc == SQLITE_DONE) return 0;
    Log().error("GetConfirmedUploadParts {}", LastError());
    list.clear();
    return -1;
}

// Answers 1 when this call changed the file's row, 0 when the row was already finished or is gone,
// and -1 when nothing was stored. The caller must not hold the store lock: WriteTogether may wait
// for a batch that another thread runs, and that thread needs the lock.
int LocalStorage::EndUploadFile(const UploadFileRow& entry, int32_t status, int32_t error, bool withInfo,
                                int64_t addedBytes, StoredJobState* settled) {
    // Shared with the files other workers finish at the same time, as a download's result is.
    UploadRecord record;
    // The lambda may run on another thread, and a second time if its batch failed. Capturing by
    // reference is sound because WriteTogether returns only when the write is over.
    if (WriteTogether([&] { return RecordUploadEnd(entry, status, error, withInfo, addedBytes, settled != nullptr,
                                                   record); }) != 0) {
        return -1;
    }
    // The caller's state is filled only after the commit, so it never shows figures that were
    // rolled back.
    if (record.changed == 1 && settled != nullptr) *settled = record.settled;
    return record.changed;
}

// The body of one shared write, run inside a transaction that is already open. It must not begin
// or end one itself: answering -1 makes RunInTransaction roll everything back, and 0 lets the
// batch go on to its commit.
int LocalStorage::RecordUploadEnd(const UploadFileRow& entry, int32_t status, int32_t error, bool withInfo,
                                  int64_t addedBytes, bool settle, UploadRecord& record) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    Log().info("SetUploadStatus: set upload file {} {} status {}, error {}", entry.id, entry.localPath, status, error);
    // Cleared at the start because a second run after a failed batch would otherwise keep the
    // results of the run that was rolled back.
    record.changed = 0;
    record.settled = StoredJobState();
    {
        // A finished file keeps no confirmed blocks.
        Statement update = getPrepareStatements(
            withInfo ? "UPDATE upload_files SET status = ?, error = ?, confirmed_bytes = ?, digest = ?, "
                       "file_size = ?, create_time = ? WHERE id = ? AND status <> 2"
                     : "UPDATE upload_files SET status = ?, error = ?, confirmed_bytes = ? WHERE id = ? AND "
                       "status <> 2");
        update.Bind(1, status).Bind(2, error).Bind(3, status == 2 ? 0 : entry.confirmedBytes);
        if (withInfo) update.Bind(4, entry.digest).Bind(5, entry.fileSize).Bind(6, entry.modifyTime);
        // The id is the last parameter of both texts: number 7 after digest, size and time, or
        // number 4 without them.
        update.Bind(withInfo ? 7 : 4, static_cast<int64_t>(entry.id));
        if (update.Step() != SQLITE_DONE) {
            Log().error("EndUploadFile error: {}", LastError());
            return -1;
        }
        // This must be read before another statement runs. SQLite counts only rows changed by the
        // statement itself, so the job row that the upload_files_size trigger updates does not
        // make it 2.
        record.changed = sqlite3_changes(db_);
    }
    // Bytes are added only by the call that changed the row. If a file of 500 bytes is reported
    // finished twice, the first report adds 500; the second finds status 2, changes no row and
    // adds nothing.
    if (record.changed == 1 && addedBytes != 0) {
        Statement add = getPrepareStatements("UPDATE upload_jobs SET upload_bytes = upload_bytes + ? WHERE job_id = ?");
        if (add.Bind(1, addedBytes).Bind(2, entry.jobId).Step() != SQLITE_DONE) {
            Log().error("EndUploadFile error: {}", LastError());
            return -1;
        }
    }
    // Runs in the same transaction, so it already sees this file's end and the added bytes. Its
    // result is not used: a job that could not be settled does not undo the file's end.
    if (record.changed == 1 && settle) SettleUploadJob(entry.jobId, record.settled);
    return 0;
}

// Stores what was learnt about a file and leaves its status alone. An empty digest is stored as
// error 1. A changed size reaches the job's total through the upload_files_size trigger: with a
// total of 150, a file going from 100 to 120 makes it 170.
int LocalStorage::UpdateUploadFileInfo(const UploadFileRow& entry) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    Statement stmt = getPrepareStatements(
        "UPDATE upload_files SET digest = ?, error = ?, file_size = ?, create_time = ? WHERE id = ?");
    stmt.Bind(1, entry.digest)
        .Bind(2, entry.digest.empty() ? 1 : 0)
        .Bind(3, entry.fileSize)
        .Bind(4, entry.modifyTime)
        .Bind(5, static_cast<int64_t>(entry.id));
    if (stmt.Step() != SQLITE_DONE) {
        Log().error("error: {}", LastError());
        return -1;
    }
    return 0;
}

// Takes no lock of its own, so the caller holds the store lock. Answers the step's code, which
// lets callers tell a missing job (SQLITE_DONE) from a failed read. Without a row the state is
// untouched, and doneFileCount is left to the caller in either case.
int LocalStorage::ReadUploadJob(int32_t jobId, StoredJobState& state) {
    Statement job = getPrepareStatements(
        "SELECT uid, status, total_bytes, upload_bytes, file_count FROM upload_jobs WHERE job_id = ? LIMIT 1");
    const int rc = job.Bind(1, jobId).Step();
    if (rc != SQLITE_ROW) return rc;
    state.jobId = jobId;
    state.uid = job.Int(0);
    state.status = job.Int(1);
    state.totalBytes = job.Int64(2);
    state.storedBytes = job.Int64(3);
    state.fileCount = job.Int(4);
    return rc;
}

// Counts the files that finished without error; a failed count answers 0. The work grows with the
// number of finished files, which is why SettleUploadJob calls it only for a job that is done.
int32_t LocalStorage::ArrivedFileCount(int32_t jobId) {
    Statement arrived =
        getPrepareStatements("SELECT COUNT(*) FROM upload_files WHERE job_id = ? AND status = 2 AND error = 0");
    return arrived.Bind(1, jobId).Step() == SQLITE_ROW ? arrived.Int(0) : 0;
}

// Reading the state can also write: a job found with all its files finished is stored as done
// here.
int LocalStorage::GetUploadJobState(int32_t jobId, StoredJobState& state) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // A job that is not stored has no state: figures made up for it would outlive its delete.
    const int found = ReadUploadJob(jobId, state);
    if (found == SQLITE_DONE) return JOB_CTRL_ERRNO_JOB_IS_NOT_EXIST;
    if (found != SQLITE_ROW) return JOB_CTRL_ERRNO_CMD_DB_ERROR;
    int32_t finished = 0;
    {
        Statement done = getPrepareStatements("SELECT COUNT(*) FROM upload_files WHERE job_id = ? AND status = 2");
        if (done.Bind(1, jobId).Step() == SQLITE_ROW) finished = done.Int(0);
    }
    // Done files are the ones that arrived; a given-up file finishes its job all the same.
    state.doneFileCount = ArrivedFileCount(jobId);
    // Of 3 files with 2 arrived and 1 given up, finished is 3 and doneFileCount 2: the job becomes
    // done and still reports 2. A stopped job is closed in the same way.
    if (state.status != JOB_STATUS_DONE && state.fileCount > 0 && state.fileCount == finished) {
        // The literal 3 has to stay equal to JOB_STATUS_DONE. The state follows only when the row
        // was written, so the answer matches the store.
        Statement finish = getPrepareStatements("UPDATE upload_jobs SET status = 3 WHERE job_id = ?");
        if (finish.Bind(1, jobId).Step() == SQLITE_DONE) state.status = JOB_STATUS_DONE;
    }
    return 0;
}

// The cheaper check after each file's end: it looks for one unfinished file instead of counting
// the finished ones. While the job is open, doneFileCount is not filled in. RecordUploadEnd calls
// it with the lock already held, which the recursive mutex allows.
int LocalStorage::SettleUploadJob(int32_t jobId, StoredJobState& state) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (ReadUploadJob(jobId, state) != SQLITE_ROW) return -1;
    if (state.fileCount <= 0) return 0;
    // The job may have been closed before this file's end, so its count is taken again.
    if (state.status == JOB_STATUS_DONE) {
        state.doneFileCount = ArrivedFileCount(jobId);
        return 0;
    }
    {
        // Found through the (job_id, status) index in a step or two, however many files are finished.
        Statement open = getPrepareStatements("SELECT 1 FROM upload_files WHERE job_id = ? AND status < 2 LIMIT 1");
        const int rc = open.Bind(1, jobId).Step();
        if (rc != SQLITE_DONE) return 0;  // a file still to send (or a failed look-up: nothing is decided)
    }
    Statement finish = getPrepareStatements("UPDATE upload_jobs SET status = 3 WHERE job_id = ?");
    if (finish.Bind(1, jobId).Step() == SQLITE_DONE) {
        state.status = JOB_STATUS_DONE;
        state.doneFileCount = ArrivedFileCount(jobId);  // once per job
    }
    return 0;
}

// Applies a user's command to the job's row. The files keep their own status on start, stop and
// restart: GetEntriesToUpload passes over a job that is not at status 1 and, once it runs again,
// takes the files still pending.
int LocalStorage::ControlTheUploadJob(int32_t uid, int32_t jobId, int32_t command) {
    if (command == JOB_CONTROL_CHECK_CMD) return JOB_CTRL_ERRNO_CMD_DO_NOT_SUPPORT;
    AwaitLogRoom();
    std::lock_guard<std::recursive_mutex> hold(lock_);
    int32_t status = 0;
    {
        Statement select = getPrepareStatements("SELECT status FROM upload_jobs WHERE job_id = ? AND uid = ? LIMIT 1");
        // The uid is part of the condition, so another user's job is answered as not existing.
        if (select.Bind(1, jobId).Bind(2, uid).Step() != SQLITE_ROW) return JOB_CTRL_ERRNO_JOB_IS_NOT_EXIST;
        status = select.Int(0);
    }
    switch (command) {
        case JOB_CONTROL_START_CMD:
        case JOB_CONTROL_STOP_CMD:
        case JOB_CONTROL_RESTART_CMD: {
            // A finished job can be restarted, but neither started nor stopped.
            if (command != JOB_CONTROL_RESTART_CMD && status == JOB_STATUS_DONE) {
                return JOB_CTRL_ERRNO_JOB_IS_ALREADY_DONE;
            }
            Statement update = getPrepareStatements("UPDATE upload_jobs SET status = ? WHERE job_id = ?");
            const int32_t next = command == JOB_CONTROL_STOP_CMD ? JOB_STATUS_STOPED : JOB_STATUS_TRANSFERING;
            if (update.Bind(1, next).Bind(2, jobId).Step() != SQLITE_DONE) {
                Log().error("error: {}", LastError());
                return JOB_CTRL_ERRNO_CMD_DB_ERROR;
            }
            return JOB_CTRL_ERRNO_SUCCESS;
        }
        case JOB_CONTROL_DELETE_CMD: {
            // Both deletes take effect or neither does, so a failure cannot leave the job without
            // its files.
            Transaction transaction(*this);
            if (!transaction) return JOB_CTRL_ERRNO_CMD_DB_ERROR;
            for (const char* sql : {"DELETE FROM upload_files WHERE job_id = ?", "DELETE FROM upload_jobs WHERE job_id = ?"}) {
                Statement del = getPrepareStatements(sql);
                if (del.Bind(1, jobId).Step() != SQLITE_DONE) {
                    Log().error("error: {}", LastError());
                    transaction.Rollback();
                    return JOB_CTRL_ERRNO_CMD_DB_ERROR;
                }
            }
            return transaction.Commit() == 0 ? JOB_CTRL_ERRNO_SUCCESS : JOB_CTRL_ERRNO_CMD_DB_ERROR;
        }
        default:
            // Other commands change nothing; they get this answer once the job has been found for
            // the user.
            return JOB_CTRL_ERRNO_SUCCESS;
    }
}

// Deletes by job id alone, without asking for the uid. The job row goes first: the refill reaches
// files through their job, so from then on it hands out none of them. A failure answers SQLite's
// code, not one of the job control codes, and a job that is not stored answers 0.
int LocalStorage::DeleteUploadJob(int32_t jobId) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    for (const char* sql : {"DELETE FROM upload_jobs WHERE job_id = ?", "DELETE FROM upload_files WHERE job_id = ?"}) {
        Statement del = getPrepareStatements(sql);
        const int rc = del.Bind(1, jobId).Step();
        if (rc != SQLITE_DONE) {
            Log().error("DeleteUploadJob error: {}", LastError());
            return rc;
        }
    }
    return 0;
}

int LocalStorage::GetTransferringUploadJobIds(int32_t uid, std::vector<int32_t>& ids) {
    ids.clear();
    std::lock_guard<std::recursive_mutex> hold(lock_);
    Statement stmt = getPrepareStatements("SELECT job_id FROM upload_jobs WHERE uid = ? AND status = 1");
    stmt.Bind(1, uid);
    while (stmt.Step() == SQLITE_ROW) ids.push_back(stmt.Int(0));
    return 0;
}

// Puts the job ahead of all others by taking one less than the lowest priority stored. With all
// jobs at 2147483647 the first call gives 2147483646 and a call for another job 2147483645, so the
// job asked for last is served first.
int LocalStorage::SetPriorUpload(int32_t jobId) {
    return RunPriorityStatement(
        "update upload_jobs set priority=( select IFNULL(min(priority),2147483647) from upload_jobs )-1 "
        "where job_id = ?", jobId);
}

// Gives the job the largest 32-bit value, behind the jobs that SetPriorUpload moved up. Among jobs
// of equal priority the refill goes by create_time, so it returns to its place by age.
int LocalStorage::CancelPriorUpload(int32_t jobId) {
    return RunPriorityStatement("update  upload_jobs set priority=2147483647 where job_id= ?", jobId);
}

}  // namespace transfer
