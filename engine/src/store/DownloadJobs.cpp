// Download jobs and job control: adds, the refill, completion, progress figures, control, per-job servers, stale
// jobs, list and walk imports (rest/DownloadListReply reads the farm's replies, this stores them), prunes and
// priorities. The local file deletes that follow the store (a pruned file, an orphan whose row is gone) live here
// too, beside the rows they follow.
#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/Folder.h"
#include "platform/Log.h"
#include "platform/Result.h"
#include "rest/DownloadListReply.h"
#include "store/EntryFields.h"
#include "store/Statement.h"

namespace transfer {

namespace {

std::string TextOrEmpty(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

// Download folders are kept with one trailing separator so that folder + relative path is the local file.
std::string NormaliseFolder(const char* folder) {
    std::string dir = TextOrEmpty(folder);
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir;
}

// Columns of a progress poll, read into DownloadJobFigures by ReadFigures. The finished bytes are the ones
// downloaded without error and those of files finished with one (few, found through their partial index, named
// because without statistics the planner may take the job's index and read every finished file of the job).
constexpr const char* kFiguresColumns =
    "SELECT job_id, download_status, render_status = 2 AND dir_count = 0 AND file_count > 0 AND "
    "done_file_count = file_count, total_bytes, download_bytes + (SELECT IFNULL(SUM(f.file_size), 0) FROM "
    "download_files f INDEXED BY download_files_failed WHERE f.job_id = download_jobs.job_id AND "
    "f.is_downloaded = 1 AND f.error <> 0), file_count > 0 AND done_file_count = file_count FROM download_jobs ";

// "/" + job id + "/" + path with every "//" then made "/" in one left-to-right pass.
std::string ListedFileUrl(int32_t jobId, const std::string& path) {
    std::string url = "/" + std::to_string(jobId) + "/" + path;
    for (size_t pos = url.find("//"); pos != std::string::npos; pos = url.find("//", pos + 1)) url.erase(pos, 1);
    return url;
}

}  // namespace

int LocalStorage::SetPriorDownload(int32_t jobId) {
    return RunPriorityStatement(
        "update download_jobs set priority=( select IFNULL(min(priority),2147483647) from download_jobs )-1 "
        "where job_id = ?", jobId);
}

int LocalStorage::CancelPriorDownload(int32_t jobId) {
    return RunPriorityStatement("update  download_jobs set priority=2147483647 where job_id= ?", jobId);
}

// ---- download jobs ----

int LocalStorage::AddDownloadJob(int32_t uid, int32_t jobId, const char* folder) {
    const std::string dir = NormaliseFolder(folder);
    AwaitLogRoom();
    std::lock_guard<std::recursive_mutex> hold(lock_);
    const int found = FindJob("download_jobs", jobId);
    if (found == SQLITE_ROW) return JOB_CTRL_ERRNO_JOB_IS_ALREADY_EXIST;
    if (found != SQLITE_DONE) return JOB_CTRL_ERRNO_CMD_DB_ERROR;
    Statement insert = getPrepareStatements(
        "INSERT INTO download_jobs (job_id, uid, download_dir, create_time) VALUES (?, ?, ?, ?)");
    if (insert.Bind(1, jobId).Bind(2, uid).Bind(3, dir).Bind(4, NowSeconds()).Step() != SQLITE_DONE) {
        Log().error("insert job failed: {}", LastError());
        return JOB_CTRL_ERRNO_CMD_DB_ERROR;
    }
    return JOB_CTRL_ERRNO_SUCCESS;
}

int LocalStorage::AddDownloadTheFileJob(int32_t uid, int32_t jobId, int32_t count,
                                        const TAG_TRANS_DOWNLOAD_ENTRY* items, const char* folder) {
    if (count < 0 || (count > 0 && items == nullptr)) return ERROR_INVALID_PARAMETERS;
    std::vector<std::string> paths(static_cast<size_t>(count));
    int64_t fileCount = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (!ReadField(items[i].remote_path, paths[i])) {
            Log().error("AddDownloadTheFileJob {}: item {} has a path without its end", jobId, i);
            return ERROR_INVALID_PARAMETERS;
        }
        if (items[i].is_dir == 0) ++fileCount;
    }
    const std::string dir = NormaliseFolder(folder);

    AwaitLogRoom();
    std::lock_guard<std::recursive_mutex> hold(lock_);
    const int found = FindJob("download_jobs", jobId);
    if (found == SQLITE_ROW) {
        Log().error("AddDownloadTheFileJob {} JOB_CTRL_ERRNO_JOB_IS_ALREADY_EXIST", jobId);
        return JOB_CTRL_ERRNO_JOB_IS_ALREADY_EXIST;
    }
    if (found != SQLITE_DONE) return JOB_CTRL_ERRNO_CMD_DB_ERROR;
    Transaction transaction(*this);
    if (!transaction) return JOB_CTRL_ERRNO_CMD_DB_ERROR;
    int64_t baseId = NowMs() * 1000000;
    if (fileCount > 0) {
        // Two adds of one user within one millisecond would start at the same id: continue after the last one.
        // A server id near the 64-bit limit is left alone rather than overflowing the next id.
        Statement last = getPrepareStatements("SELECT MAX(id) FROM download_files WHERE uid = ? AND id >= ?");
        if (last.Bind(1, uid).Bind(2, baseId).Step() == SQLITE_ROW && !last.IsNull(0) &&
            last.Int64(0) < std::numeric_limits<int64_t>::max() - fileCount) {
            baseId = last.Int64(0) + 1;
        }
    }
    int32_t dirCount = 0;
    int64_t filesInserted = 0;
    {
        Statement insertDir = getPrepareStatements(
            "INSERT INTO download_dirs (job_id, dir_name, uid, create_time) "
            "VALUES (?, ?, ?, CAST(strftime('%s', 'now') AS INTEGER))");
        Statement insertFile = getPrepareStatements(
            "INSERT INTO download_files (id, uid, job_id, file_size, url, modify_time, path, local_name) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, local_name_of(?7))");
        for (int32_t i = 0; i < count; ++i) {
            if (items[i].is_dir != 0) {
                const int rc = insertDir.Bind(1, jobId).Bind(2, paths[i]).Bind(3, uid).Step();
                insertDir.Reset();
                if (rc != SQLITE_DONE) {
                    Log().error("insert dir failed: {}", sqlite3_errstr(rc));
                    transaction.Rollback();
                    return JOB_CTRL_ERRNO_CMD_DB_ERROR;
                }
                ++dirCount;
                continue;
            }
            insertFile.Bind(1, baseId + filesInserted)
                .Bind(2, uid)
                .Bind(3, jobId)
                .Bind(4, static_cast<int64_t>(items[i].file_size))
                .Bind(5, paths[i])
                .Bind(6, static_cast<int64_t>(items[i].modify_time))
                .Bind(7, paths[i]);
            const int rc = insertFile.Step();
            insertFile.Reset();
            if (rc != SQLITE_DONE) {
                Log().error("insert (download the file) file failed: {}", sqlite3_errstr(rc));
                transaction.Rollback();
                return JOB_CTRL_ERRNO_CMD_DB_ERROR;
            }
            ++filesInserted;
        }
    }
    // job_type 1: the job is these files, never the farm's list of it, which is neither asked for nor pruned by.
    Statement job = getPrepareStatements(
        "INSERT INTO download_jobs (job_id, uid, download_dir, dir_count, render_status, job_type, create_time) "
        "VALUES (?, ?, ?, ?, 2, 1, CAST(strftime('%s', 'now') AS INTEGER))");
    const int rc = job.Bind(1, jobId).Bind(2, uid).Bind(3, dir).Bind(4, dirCount).Step();
    if (rc != SQLITE_DONE) {
        Log().error("Insert DownloadTheFile job failed {} {}", jobId, sqlite3_errstr(rc));
        transaction.Rollback();
        return JOB_CTRL_ERRNO_CMD_DB_ERROR;
    }
    return transaction.Commit() == 0 ? JOB_CTRL_ERRNO_SUCCESS : JOB_CTRL_ERRNO_CMD_DB_ERROR;
}

void LocalStorage::GetEntriesToDownload(std::vector<DownloadFileRow>& list, int32_t uid, int32_t limit) {
    list.clear();
    if (limit <= 0) return;
    std::lock_guard<std::recursive_mutex> hold(lock_);
    Transaction transaction(*this);
    if (!transaction) return;
    // Job by job in hand-out order, each job's pending files through their own index, so that a refill reads the
    // files it hands out and not every pending file of the user.
    struct Job {
        int32_t id;
        std::string dir;
        bool byPath;
    };
    std::vector<Job> jobs;
    {
        Statement select = getPrepareStatements(
            "SELECT job_id, download_dir, job_type = 1 FROM download_jobs WHERE download_status = 1 AND uid = ? "
            "ORDER BY priority, create_time");
        select.Bind(1, uid);
        while (select.Step() == SQLITE_ROW) jobs.push_back(Job{select.Int(0), select.Text(1), select.Int(2) != 0});
    }
    std::vector<DownloadFileRow> rows;
    for (const auto& job : jobs) {
        const int32_t room = limit - static_cast<int32_t>(rows.size());
        if (room <= 0) break;
        // The files of the job that share a local name are found through the index of the local names; one local
        // name has one transfer at a time. A file of the job stored before this one whose other path ("a\b", "a//b",
        // "./a/b", "/a/b", "c/../a/b" beside "a/b") makes the same name keeps the name. Of one path listed under
        // several ids the one listed last (newest update time, then last stored) goes first, and the others wait
        // for it: once it has arrived they end without a request, so that its bytes stay.
        Statement select = getPrepareStatements(
            "SELECT id, url, path, digest, file_size, modify_time, uid, EXISTS (SELECT 1 FROM download_files o "
            "INDEXED BY download_files_local_name WHERE o.job_id = f.job_id AND o.local_name = f.local_name AND "
            "o.path <> f.path AND o.rowid < f.rowid), EXISTS (SELECT 1 FROM download_files o INDEXED BY "
            "download_files_local_name WHERE o.job_id = f.job_id AND o.local_name = f.local_name AND o.path = f.path "
            "AND (o.update_time, o.rowid) > (f.update_time, f.rowid) AND o.is_downloaded = 1 AND o.error = 0), "
            "local_name FROM download_files f WHERE job_id = ? AND downloading = 0 AND is_downloaded = 0 AND NOT "
            "EXISTS (SELECT 1 FROM download_files o INDEXED BY download_files_local_name WHERE o.job_id = f.job_id "
            "AND o.local_name = f.local_name AND o.rowid <> f.rowid AND (o.downloading = 1 OR (o.path = f.path AND "
            "o.is_downloaded = 0 AND (o.update_time, o.rowid) > (f.update_time, f.rowid)))) LIMIT ?");
        select.Bind(1, job.id).Bind(2, room);
        std::set<std::string> names;  // of the files this refill hands out
        while (select.Step() == SQLITE_ROW) {
            if (!select.IsNull(9) && !names.insert(select.Text(9)).second) continue;
            DownloadFileRow row;
            row.id = static_cast<uint64_t>(select.Int64(0));
            ReadFileColumns(select, 1, row);
            row.nameTaken = select.Int(7) != 0;
            row.superseded = select.Int(8) != 0;
            row.addedByPath = job.byPath;
            row.jobId = job.id;
            row.downloadDir = job.dir;
            rows.push_back(std::move(row));
        }
    }
    {
        // As for uploads: a file whose mark failed is not handed out.
        Statement mark = getPrepareStatements("UPDATE download_files SET downloading = 1 WHERE id = ? AND uid = ?");
        for (DownloadFileRow& row : rows) {
            const int rc = mark.Bind(1, static_cast<int64_t>(row.id)).Bind(2, row.uid).Step();
            mark.Reset();
            if (rc != SQLITE_DONE) {
                Log().error("GetEntriesToDownload error: {}", LastError());
                continue;
            }
            list.push_back(std::move(row));
        }
    }
    if (transaction.Commit() != 0) list.clear();
}

void LocalStorage::ReadFileColumns(const Statement& select, int first, DownloadFileRow& row) {
    row.url = select.Text(first);
    row.path = select.Text(first + 1);
    row.digest = select.Text(first + 2);
    row.fileSize = select.Int64(first + 3);
    row.modifyTime = select.Int64(first + 4);
    row.uid = select.Int(first + 5);
}

int LocalStorage::GetUnfinishedDownloadFile(int32_t jobId, uint64_t fileId, DownloadFileRow& row) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    Statement select = getPrepareStatements(
        "SELECT f.url, f.path, f.digest, f.file_size, f.modify_time, f.uid, j.download_dir FROM download_files f "
        "JOIN download_jobs j ON j.job_id = f.job_id WHERE f.id = ? AND f.job_id = ? AND f.is_downloaded = 0 "
        "LIMIT 1");
    if (select.Bind(1, static_cast<int64_t>(fileId)).Bind(2, jobId).Step() != SQLITE_ROW) return -1;
    row.id = fileId;
    ReadFileColumns(select, 0, row);
    row.jobId = jobId;
    row.downloadDir = select.Text(6);
    return 0;
}

void LocalStorage::ResetDownloadFiles(const std::vector<uint64_t>& fileIds) {
    RunForEachId("UPDATE download_files SET downloading = 0 WHERE id = ?", fileIds, "ResetDownloadFiles");
}

int LocalStorage::ResetDownloadFileStatus(uint64_t fileId, int32_t uid) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    Statement stmt = getPrepareStatements("UPDATE download_files SET downloading = 0 WHERE id = ? AND uid = ?");
    const int rc = stmt.Bind(1, static_cast<int64_t>(fileId)).Bind(2, uid).Step();
    if (rc != SQLITE_DONE) {
        Log().error("error: {}", LastError());
        return rc;
    }
    return 0;
}

int LocalStorage::SetDownloadFileWaiting(const DownloadFileRow& entry, int32_t error) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    Statement stmt =
        getPrepareStatements("UPDATE download_files SET error = ? WHERE id = ? AND uid = ? AND is_downloaded = 0");
    const int rc = stmt.Bind(1, error).Bind(2, static_cast<int64_t>(entry.id)).Bind(3, entry.uid).Step();
    if (rc != SQLITE_DONE) {
        Log().error("SetDownloadFileWaiting error: {}", LastError());
        return rc;
    }
    return 0;
}

int LocalStorage::EndDownloadWaits(const std::vector<std::pair<uint64_t, int32_t>>& files,
                                   std::vector<uint64_t>& found) {
    found.clear();
    std::lock_guard<std::recursive_mutex> hold(lock_);
    Transaction transaction(*this);
    if (!transaction) return -1;
    {
        Statement reset = getPrepareStatements(
            "UPDATE download_files SET downloading = 0 WHERE id = ? AND uid = ? AND is_downloaded = 0");
        for (const auto& file : files) {
            const int rc = reset.Bind(1, static_cast<int64_t>(file.first)).Bind(2, file.second).Step();
            reset.Reset();
            if (rc != SQLITE_DONE) {
                Log().error("EndDownloadWaits error: {}", LastError());
            } else if (sqlite3_changes(db_) > 0) {
                found.push_back(file.first);
            }
        }
    }
    if (transaction.Commit() == 0) return 0;
    found.clear();
    return -1;
}

int LocalStorage::DowloadComplete(const DownloadFileRow& entry, int32_t error, int32_t& status,
                                  const std::string* orphanPath) {
    // The file, its job's totals and the job's completion in one transaction, shared with the files other workers
    // finish at the same time.
    AwaitLogRoom();
    DownloadRecord record;
    if (WriteTogether([&] { return RecordDownloadResult(entry, error, orphanPath, record); }) != 0) return -1;
    if (record.found) status = record.status;
    return record.completed;
}

int LocalStorage::RecordDownloadResult(const DownloadFileRow& entry, int32_t error, const std::string* orphanPath,
                                       DownloadRecord& record) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    record.completed = 0;
    record.found = false;
    // A row stored without a digest counts as the empty digest of a file added by path. The row is the user's own:
    // ids of files added by path are made per user and may meet another user's.
    Statement update = getPrepareStatements(
        "UPDATE download_files SET downloading = 0, download_time = ?, error = ?, "
        "is_downloaded = CASE WHEN lower(IFNULL(digest, '')) = lower(?) THEN 1 ELSE 0 END WHERE id = ? AND uid = ?");
    update.Bind(1, NowSeconds())
        .Bind(2, error)
        .Bind(3, entry.digest)
        .Bind(4, static_cast<int64_t>(entry.id))
        .Bind(5, entry.uid);
    if (update.Step() != SQLITE_DONE) {
        Log().error("DowloadComplete: {}", LastError());
        return -1;
    }
    // Nothing was written for a file whose row is gone: only the file itself is left to remove.
    if (orphanPath != nullptr && sqlite3_changes(db_) == 0) {
        record.completed = kRowGone;
        if (!record.orphanRemoved) RemoveOrphan(entry.id, entry.downloadDir, *orphanPath);
        record.orphanRemoved = true;
        return 0;
    }
    // A failed job test still keeps the file recorded; a later event completes the job.
    record.completed = CompleteDownloadJob(entry.jobId) == 1 ? 1 : 0;
    Statement read = getPrepareStatements("SELECT download_status FROM download_jobs WHERE job_id = ?");
    record.found = read.Bind(1, entry.jobId).Step() == SQLITE_ROW;
    if (record.found) record.status = read.Int(0);
    return 0;
}

int LocalStorage::CompleteDownloadJob(int32_t jobId) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    Statement done = getPrepareStatements(
        "UPDATE download_jobs SET download_status = 3 WHERE job_id = ?1 AND download_status <> 3 AND "
        "render_status = 2 AND dir_count = 0 AND done_file_count = file_count AND "
        "NOT EXISTS (SELECT 1 FROM download_dirs WHERE job_id = ?1 AND status = 0)");
    if (done.Bind(1, jobId).Step() != SQLITE_DONE) {
        Log().error("error: {}", LastError());
        return -1;
    }
    return sqlite3_changes(db_);
}

int LocalStorage::DeleteDownloadFile(uint64_t fileId) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    static const char* const kSql = "DELETE FROM download_files WHERE id = ?";
    Statement stmt = getPrepareStatements(kSql);
    const int rc = stmt.Bind(1, static_cast<int64_t>(fileId)).Step();
    if (rc != SQLITE_DONE) {
        Log().error("error: {}", LastError());
        Log().info("DeleteDownloadFile error: {}, {}", kSql, LastError());
        return rc;
    }
    Log().info("DeleteDownloadFile : {}", fileId);
    return 0;
}

int LocalStorage::DeleteOrphanFile(uint64_t fileId, const std::string& folder, const std::string& relative) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    Statement stmt = getPrepareStatements("SELECT 1 FROM download_files WHERE id = ? LIMIT 1");
    const int rc = stmt.Bind(1, static_cast<int64_t>(fileId)).Step();
    // Only a completed look-up that found no row proves the file orphaned; a failed one keeps the file.
    if (rc != SQLITE_DONE) {
        if (rc != SQLITE_ROW) Log().error("error: {}", LastError());
        return 0;
    }
    RemoveOrphan(fileId, folder, relative);
    return 0;
}

void LocalStorage::RemoveOrphan(uint64_t fileId, const std::string& folder, const std::string& relative) {
    const std::string localPath = folder + relative;
    Log().info("delete file {} {} ", fileId, localPath);
    if (RemoveFileBelow(folder, relative) != 0) Log().error("delete file {} {}  failed: ", fileId, localPath);
}

int LocalStorage::GetDownloadPorogress(int32_t jobId, int32_t& percent, int32_t& status, const LiveBytes& liveBytes,
                                       bool* justDone) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    DownloadJobFigures job;
    {
        Statement select = getPrepareStatements(std::string(kFiguresColumns) + "WHERE job_id = ? LIMIT 1");
        if (select.Bind(1, jobId).Step() != SQLITE_ROW) return -1;
        job = ReadFigures(select, liveBytes);
    }
    percent = SettleDownloadProgress(job, job.liveBytes, justDone);
    status = job.status;
    return 0;
}

int LocalStorage::GetDownloadJobFigures(int32_t uid, std::vector<DownloadJobFigures>& list,
                                        const LiveBytes& liveBytes) {
    list.clear();
    std::lock_guard<std::recursive_mutex> hold(lock_);
    Statement select = getPrepareStatements(std::string(kFiguresColumns) + "WHERE uid = ?");
    select.Bind(1, uid);
    while (select.Step() == SQLITE_ROW) list.push_back(ReadFigures(select, liveBytes));
    return 0;
}

DownloadJobFigures LocalStorage::ReadFigures(const Statement& select, const LiveBytes& liveBytes) {
    DownloadJobFigures job;
    job.jobId = select.Int(0);
    job.status = select.Int(1);
    job.complete = select.Int(2) != 0;
    job.totalBytes = select.Int64(3);
    job.doneBytes = select.Int64(4);
    job.allFinished = select.Int(5) != 0;
    if (liveBytes) job.liveBytes = liveBytes(job.jobId);
    return job;
}

int32_t LocalStorage::SettleDownloadProgress(DownloadJobFigures& job, int64_t liveBytes, bool* justDone) {
    // Every event that can end a job runs the completion test; this one catches a store written before that.
    if (job.status != JOB_STATUS_DONE && job.complete && CompleteDownloadJob(job.jobId) == 1) {
        job.status = JOB_STATUS_DONE;
        if (justDone != nullptr) *justDone = true;
    }
    // 100 exactly when every listed file is finished, while the farm still renders too.
    if (job.status == JOB_STATUS_DONE || job.allFinished) return 100;
    if (job.totalBytes <= 0) return 0;
    // At most 99 before: bytes of files in flight may be counted twice for a moment.
    const int64_t done = job.doneBytes + std::max<int64_t>(liveBytes, 0);
    return static_cast<int32_t>(
        std::min(99.0, static_cast<double>(done) / static_cast<double>(job.totalBytes) * 100.0));
}

int LocalStorage::GetDownloadJobState(int32_t jobId, StoredJobState& state) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    Statement stmt = getPrepareStatements(
        "SELECT uid, download_status, total_bytes, download_bytes FROM download_jobs WHERE job_id = ? LIMIT 1");
    if (stmt.Bind(1, jobId).Step() != SQLITE_ROW) return -1;
    state.jobId = jobId;
    state.uid = stmt.Int(0);
    state.status = stmt.Int(1);
    state.totalBytes = stmt.Int64(2);
    state.storedBytes = stmt.Int64(3);
    return 0;
}

int LocalStorage::ControlTheDownloadJob(int32_t uid, int32_t jobId, int32_t command) {
    Log().info("ControlTheDownloadJob ...");
    const auto done = [](int line, int result) {
        Log().info("ControlTheDownloadJob {} return {} ...", line, result);
        return result;
    };
    if (command == JOB_CONTROL_CHECK_CMD) return done(__LINE__, JOB_CTRL_ERRNO_CMD_DO_NOT_SUPPORT);
    AwaitLogRoom();
    std::lock_guard<std::recursive_mutex> hold(lock_);
    int32_t status = 0;
    {
        Statement select = getPrepareStatements(
            "SELECT download_status FROM download_jobs WHERE job_id = ? AND uid = ? LIMIT 1");
        if (select.Bind(1, jobId).Bind(2, uid).Step() != SQLITE_ROW) {
            return done(__LINE__, JOB_CTRL_ERRNO_JOB_IS_NOT_EXIST);
        }
        status = select.Int(0);
    }
    if ((command == JOB_CONTROL_START_CMD || command == JOB_CONTROL_STOP_CMD) && status == JOB_STATUS_DONE) {
        return done(__LINE__, JOB_CTRL_ERRNO_JOB_IS_ALREADY_DONE);
    }
    // Each step takes the job id as its one parameter.
    std::vector<const char*> steps;
    if (command == JOB_CONTROL_START_CMD || command == JOB_CONTROL_STOP_CMD || command == JOB_CONTROL_RESTART_CMD) {
        steps.push_back(command == JOB_CONTROL_STOP_CMD
                            ? "UPDATE download_jobs SET download_status = 2 WHERE job_id = ?"
                            : "UPDATE download_jobs SET download_status = 1 WHERE job_id = ?");
        if (command == JOB_CONTROL_RESTART_CMD) {
            steps.push_back("UPDATE download_files SET downloading = 0, is_downloaded = 0 WHERE job_id = ?");
        } else if (command == JOB_CONTROL_START_CMD) {
            // A file left marked taken goes out again; one that a worker holds stays with it (the queue skips it).
            steps.push_back("UPDATE download_files SET downloading = 0 WHERE job_id = ? AND is_downloaded = 0");
        }
    } else if (command == JOB_CONTROL_DELETE_CMD) {
        steps = {"DELETE FROM download_files WHERE job_id = ?", "DELETE FROM download_jobs WHERE job_id = ?",
                 "DELETE FROM download_dirs WHERE job_id = ?"};
    } else {
        return done(__LINE__, JOB_CTRL_ERRNO_SUCCESS);
    }
    Transaction transaction(*this);
    if (!transaction) return done(__LINE__, JOB_CTRL_ERRNO_CMD_DB_ERROR);
    for (const char* sql : steps) {
        Statement stmt = getPrepareStatements(sql);
        if (stmt.Bind(1, jobId).Step() != SQLITE_DONE) {
            Log().error("error: {}", LastError());
            transaction.Rollback();
            return done(__LINE__, JOB_CTRL_ERRNO_CMD_DB_ERROR);
        }
    }
    if (transaction.Commit() != 0) return done(__LINE__, JOB_CTRL_ERRNO_CMD_DB_ERROR);
    return done(__LINE__, JOB_CTRL_ERRNO_SUCCESS);
}

int LocalStorage::DeleteDownloadJob(int32_t jobId) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    for (const char* sql : {"DELETE FROM download_jobs WHERE job_id = ?", "DELETE FROM download_files WHERE job_id = ?"}) {
        Statement del = getPrepareStatements(sql);
        const int rc = del.Bind(1, jobId).Step();
        if (rc != SQLITE_DONE) {
            Log().error("DeleteDownloadJob error: {}", LastError());
            return rc;
        }
    }
    return 0;
}

int LocalStorage::SetTransferServers(int32_t jobId, const char* dlapiPrefix, const char* restapiPrefix) {
    const std::string dl = TextOrEmpty(dlapiPrefix);
    const std::string rest = TextOrEmpty(restapiPrefix);
    Log().info("SetTransferServers for job {}: api {} dl {}", jobId, rest, dl);
    std::lock_guard<std::recursive_mutex> hold(lock_);
    bool exists = false;
    {
        Statement select = getPrepareStatements("SELECT 1 FROM custom_servers WHERE job_id = ? LIMIT 1");
        exists = select.Bind(1, jobId).Step() == SQLITE_ROW;
    }
    Statement write = getPrepareStatements(
        exists ? "UPDATE custom_servers SET dlapi_prefix = ?1, restapi_prefix = ?2 WHERE job_id = ?3"
               : "INSERT INTO custom_servers (dlapi_prefix, restapi_prefix, job_id) VALUES (?1, ?2, ?3)");
    const int rc = write.Bind(1, dl).Bind(2, rest).Bind(3, jobId).Step();
    if (rc != SQLITE_DONE) {
        Log().error("SetTransferServers error: {}", LastError());
        return rc;
    }
    return 0;
}

std::string LocalStorage::GetDlapiPrefix(int32_t jobId) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    Statement stmt = getPrepareStatements("SELECT dlapi_prefix FROM custom_servers WHERE job_id = ? LIMIT 1");
    return stmt.Bind(1, jobId).Step() == SQLITE_ROW ? stmt.Text(0) : std::string();
}

std::string LocalStorage::GetRestapiPrefix(int32_t jobId) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    Statement stmt = getPrepareStatements("SELECT restapi_prefix FROM custom_servers WHERE job_id = ? LIMIT 1");
    return stmt.Bind(1, jobId).Step() == SQLITE_ROW ? stmt.Text(0) : std::string();
}

int LocalStorage::GetStaleDownloadJobs(int32_t uid, int64_t ageMs, std::vector<StaleDownloadJob>& list) {
    list.clear();
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // In milliseconds: a shortened age of less than a second still makes a job stamped now wait.
    Statement stmt = getPrepareStatements(
        "SELECT job_id, download_status, last_update FROM download_jobs "
        "WHERE uid = ? AND last_update * 1000 <= ? AND job_type = 0 AND render_status < 2");
    stmt.Bind(1, uid).Bind(2, NowMs() - ageMs);
    while (stmt.Step() == SQLITE_ROW) {
        StaleDownloadJob job;
        job.jobId = stmt.Int(0);
        job.downloadStatus = stmt.Int(1);
        job.lastUpdate = stmt.Int(2);
        list.push_back(job);
    }
    return 0;
}

int LocalStorage::GetDownloadJobIds(int32_t uid, std::vector<int32_t>& list) {
    list.clear();
    std::lock_guard<std::recursive_mutex> hold(lock_);
    Statement stmt = getPrepareStatements("SELECT job_id FROM download_jobs WHERE uid = ?");
    stmt.Bind(1, uid);
    while (stmt.Step() == SQLITE_ROW) list.push_back(stmt.Int(0));
    return 0;
}

int LocalStorage::SetDownloadJobLastUpdate(int32_t jobId) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    Statement stmt = getPrepareStatements("UPDATE download_jobs SET last_update = ? WHERE job_id = ?");
    const int rc = stmt.Bind(1, NowSeconds()).Bind(2, jobId).Step();
    if (rc != SQLITE_DONE) {
        Log().error("error: {}", LastError());
        return rc;
    }
    return 0;
}

int LocalStorage::GetDownloadJobDir(int32_t jobId, std::string& dir) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    Statement stmt = getPrepareStatements("SELECT download_dir FROM download_jobs WHERE job_id = ? LIMIT 1");
    const int rc = stmt.Bind(1, jobId).Step();
    if (rc != SQLITE_ROW) {
        Log().error("sqlite3 error: {}, {}", rc, LastError());
        return rc;
    }
    dir = stmt.Text(0);
    return 0;
}

int LocalStorage::RefreshDownloadJob(int32_t jobId, bool& listAgain) {
    listAgain = false;
    std::string dir;
    if (GetDownloadJobDir(jobId, dir) != 0) return ERROR_NO_SUCH_JOB;
    AwaitLogRoom();
    std::lock_guard<std::recursive_mutex> hold(lock_);
    listAgain = !JobAddedByPath(jobId);
    std::vector<int64_t> ids;
    {
        Statement files = getPrepareStatements("SELECT id, path FROM download_files WHERE job_id = ?");
        files.Bind(1, jobId);
        while (files.Step() == SQLITE_ROW) {
            ids.push_back(files.Int64(0));
            std::string local;
            const std::string path = files.Text(1);
            if (!LocalPathInside(dir, path, local) || !FileExists(local)) {
                Log().info("file {} {} not exist, redownload it...", files.Int64(0), dir + path);
            }
        }
    }
    {
        Statement reset = getPrepareStatements(
            "UPDATE download_files SET downloading = 0, is_downloaded = 0, error = 0 WHERE id = ?");
        for (int64_t id : ids) {
            if (reset.Bind(1, id).Step() != SQLITE_DONE) Log().error("error: {}", LastError());
            reset.Reset();
        }
    }
    // A job of files asked for by path is not listed: its files are examined again by the workers, so it stays
    // rendered and ends once they have.
    Statement job = getPrepareStatements(
        "UPDATE download_jobs SET render_status = CASE WHEN job_type = 1 THEN 2 ELSE 0 END, download_status = 1 "
        "WHERE job_id = ?");
    if (job.Bind(1, jobId).Step() != SQLITE_DONE) {
        Log().error("error: {}", LastError());
        return 1383;
    }
    return 0;
}

int LocalStorage::PruneUnlistedFiles(int32_t jobId, const std::set<uint64_t>& listedIds) {
    std::string dir;
    const int rc = GetDownloadJobDir(jobId, dir);
    if (rc != 0) {
        Log().error("GetDownloadJobDir error: {}", rc);
        return rc;
    }
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // Files the user asked for by path are no farm list's to take back, whoever listed their job.
    if (JobAddedByPath(jobId)) return 0;
    std::vector<int64_t> unlisted;
    {
        Statement files = getPrepareStatements("SELECT id, path FROM download_files WHERE job_id = ?");
        files.Bind(1, jobId);
        while (files.Step() == SQLITE_ROW) {
            const int64_t id = files.Int64(0);
            if (listedIds.count(static_cast<uint64_t>(id)) != 0) continue;
            unlisted.push_back(id);
            const std::string path = files.Text(1);
            std::string relative;
            // A server path that would leave the folder, by its text or through a link, never reaches a deletion:
            // the removal goes down from the folder without following any link.
            const int32_t removed =
                LocalPathInside("", path, relative) ? RemoveFileBelow(dir, relative) : kErrorLeavesFolder;
            if (removed == kErrorLeavesFolder) {
                Log().error("delete file {} failed: {}", dir + path, "the path leaves the download folder");
            } else if (removed != 0) {
                Log().error("delete file {} failed: {}", dir + relative, ResultName(removed));
            }
        }
    }
    if (unlisted.empty()) return 0;
    Transaction transaction(*this);
    if (!transaction) return -1;
    {
        Statement del = getPrepareStatements("DELETE FROM download_files WHERE id = ?");
        for (int64_t id : unlisted) {
            if (del.Bind(1, id).Step() != SQLITE_DONE) Log().error("error: {}", LastError());
            del.Reset();
        }
    }
    return transaction.Commit();
}

bool LocalStorage::JobAddedByPath(int32_t jobId) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    Statement select = getPrepareStatements("SELECT job_type = 1 FROM download_jobs WHERE job_id = ? LIMIT 1");
    return select.Bind(1, jobId).Step() == SQLITE_ROW && select.Int(0) != 0;
}

int LocalStorage::GetPendingDownloadDirs(int32_t uid, std::vector<PendingDownloadDir>& list) {
    list.clear();
    std::lock_guard<std::recursive_mutex> hold(lock_);
    Statement stmt = getPrepareStatements(
        "SELECT d.dir_name, d.job_id FROM download_dirs d JOIN download_jobs j ON d.job_id = j.job_id "
        "WHERE d.status = 0 AND d.uid = ? AND j.download_status = 1 ORDER BY j.priority, j.job_id");
    stmt.Bind(1, uid);
    while (stmt.Step() == SQLITE_ROW) {
        PendingDownloadDir pending;
        pending.dirName = stmt.Text(0);
        pending.jobId = stmt.Int(1);
        list.push_back(std::move(pending));
    }
    return 0;
}

// ---- download-list synchronisation ----

int LocalStorage::ImportQueryDownloadFiles(const std::string& reply, int32_t& fileCount, int64_t& cursor,
                                           int32_t& status, bool& stopCheck, std::set<uint64_t>* listedIds,
                                           std::optional<int32_t> listedJob) {
    // The outputs describe this reply alone; a rejected one reports status 0, no files and no stop-check.
    status = 0;
    fileCount = 0;
    stopCheck = false;
    // The whole reply is read before anything is stored, so a bad member anywhere stores nothing.
    DownloadListPage page;
    if (!ReadDownloadListPage(reply, page)) return -1;
    const std::vector<ListedFile>& files = page.files;

    if (page.hasFiles) {
        AwaitLogRoom();
        std::lock_guard<std::recursive_mutex> hold(lock_);
        Transaction transaction(*this);
        if (!transaction) return -1;
        {
            // A file listed again changes only when its digest changed: then it is fetched again. A file of a
            // job no longer stored is dropped, so a delete that came first wins over this import.
            Statement upsert = getPrepareStatements(
                "INSERT INTO download_files (id, uid, job_id, file_size, url, modify_time, path, digest, "
                "digest_time, update_time, local_name) SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
                "local_name_of(?7) "
                "WHERE EXISTS (SELECT 1 FROM download_jobs WHERE job_id = ?3) ON CONFLICT(id, uid) DO UPDATE SET "
                "file_size = excluded.file_size, modify_time = excluded.modify_time, digest = excluded.digest, "
                "update_time = excluded.update_time, is_downloaded = 0 "
                "WHERE lower(download_files.digest) IS NOT lower(excluded.digest)");
            for (const ListedFile& file : files) {
                upsert.Bind(1, file.id)
                    .Bind(2, file.uid)
                    .Bind(3, file.jobId)
                    .Bind(4, file.fileSize)
                    .Bind(5, ListedFileUrl(file.jobId, file.path))
                    .Bind(6, file.modifyTime)
                    .Bind(7, file.path)
                    .Bind(8, file.digest)
                    .Bind(9, file.digestTime)
                    .Bind(10, file.updateTime);
                // A file not stored would never be listed again past the raised cursor: the page fails whole.
                const int rc = upsert.Step();
                if (rc != SQLITE_DONE) {
                    Log().error("Insert download_files failed: sqlite3_step({}): {}", rc, LastError());
                    transaction.Rollback();
                    return -1;
                }
                upsert.Reset();
            }
        }
        // A page that could not be stored is reported like a rejected one (status 0, no files) and leaves the
        // cursor and the listed ids alone: no next page and no completion follow past files never stored.
        if (transaction.Commit() != 0) return -1;
        for (const ListedFile& file : files) {
            if (listedIds != nullptr && (!listedJob || file.jobId == *listedJob)) {
                listedIds->insert(static_cast<uint64_t>(file.id));
            }
            if (file.updateTime > cursor) cursor = file.updateTime;
        }
    }
    status = page.status;
    fileCount = page.fileCount;
    stopCheck = page.stopCheck;
    return 0;
}

int LocalStorage::ImportWalkResult(int32_t jobId, int32_t uid, const std::string& dirName, const std::string& reply) {
    WalkReply walk;
    if (!ReadWalkReply(reply, walk)) return -1;
    if (!walk.hasFiles) return 0;
    const std::vector<ListedFile>& files = walk.files;

    AwaitLogRoom();
    std::lock_guard<std::recursive_mutex> hold(lock_);
    Transaction transaction(*this);
    if (!transaction) return -1;
    {
        // As for lists: the files of a job deleted meanwhile are not stored. A file stored already stays as it is.
        Statement insert = getPrepareStatements(
            "INSERT INTO download_files (id, uid, job_id, file_size, url, modify_time, path, local_name) "
            "SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, local_name_of(?7) WHERE EXISTS (SELECT 1 FROM download_jobs WHERE "
            "job_id = ?3) ON CONFLICT DO NOTHING");
        for (const ListedFile& file : files) {
            insert.Bind(1, file.id)
                .Bind(2, uid)
                .Bind(3, jobId)
                .Bind(4, file.fileSize)
                .Bind(5, file.path)
                .Bind(6, file.modifyTime)
                .Bind(7, file.path);
            // The folder is walked again rather than marked walked without one of its files.
            const int rc = insert.Step();
            if (rc != SQLITE_DONE) {
                Log().error("Insert download_files failed: sqlite3_step({}): {}", rc, LastError());
                transaction.Rollback();
                return -1;
            }
            insert.Reset();
        }
    }
    // Only the walked folder is marked: another folder whose walk failed stays pending for the next pass.
    for (const char* sql : {"UPDATE download_jobs SET dir_count = dir_count - 1 WHERE job_id = ?1 AND dir_count > 0",
                            "UPDATE download_dirs SET status = 1 WHERE job_id = ?1 AND dir_name = ?2"}) {
        Statement stmt = getPrepareStatements(sql);
        if (stmt.Bind(1, jobId).Bind(2, dirName).Step() != SQLITE_DONE) {
            Log().error("error: {}", LastError());
            transaction.Rollback();
            return -1;
        }
    }
    return transaction.Commit();
}

int LocalStorage::DeleteDownloadDir(int32_t jobId, const std::string& dirName) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    Statement stmt = getPrepareStatements("DELETE FROM download_dirs WHERE job_id = ? AND dir_name = ?");
    const int rc = stmt.Bind(1, jobId).Bind(2, dirName).Step();
    if (rc != SQLITE_DONE) {
        Log().error("delete dir failed {}", LastError());
        return rc;
    }
    return 0;
}

int LocalStorage::SetDownloadJobRenderComplete(int32_t jobId) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    Statement stmt = getPrepareStatements("UPDATE download_jobs SET render_status = 2 WHERE job_id = ?");
    const int rc = stmt.Bind(1, jobId).Step();
    if (rc != SQLITE_DONE) {
        Log().error("error: {}", LastError());
        return rc;
    }
    return 0;
}

int64_t LocalStorage::StoredFileCount(int32_t jobId) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    Statement stmt = getPrepareStatements("SELECT file_count FROM download_jobs WHERE job_id = ? LIMIT 1");
    return stmt.Bind(1, jobId).Step() == SQLITE_ROW ? stmt.Int64(0) : 0;
}

int64_t LocalStorage::GetLatestUpdateTime(int32_t jobId) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    Statement stmt = getPrepareStatements("SELECT IFNULL(MAX(update_time), 0) FROM download_files WHERE job_id = ?");
    return stmt.Bind(1, jobId).Step() == SQLITE_ROW ? stmt.Int64(0) : 0;
}

}  // namespace transfer
