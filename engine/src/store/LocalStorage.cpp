#include "store/LocalStorage.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include <json/json.h>
#include <sqlite3.h>

#include "platform/Clock.h"
#include "platform/Digest.h"
#include "platform/FileSystem.h"
#include "platform/Log.h"
#include "platform/Result.h"

namespace transfer {

namespace {

// Texts of the C records end within their 512 bytes; a field without its NUL is refused rather than over-read.
bool ReadField(const char (&field)[TRANSFER_TEXT_SIZE], std::string& out) {
    const void* end = std::memchr(field, '\0', TRANSFER_TEXT_SIZE);
    if (end == nullptr) return false;
    out.assign(field, static_cast<const char*>(end));
    return true;
}

std::string TextOrEmpty(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

// Download folders are kept with one trailing separator so that folder + relative path is the local file.
std::string NormaliseFolder(const char* folder) {
    std::string dir = TextOrEmpty(folder);
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir;
}

void SqlLogCallback(void*, sqlite3*, const char* sql, int kind) {
    if (kind == 1 && sql != nullptr) Log().info("sqllite execute: {}", sql);
}

// Process-wide library set-up; it must precede the library's initialisation, so it runs once.
void ConfigureLibrary() {
    static std::once_flag once;
    std::call_once(once, [] {
        sqlite3_config(SQLITE_CONFIG_SERIALIZED);
        // Only builds with the statement log compiled in accept this; elsewhere it fails unnoticed.
        sqlite3_config(SQLITE_CONFIG_SQLLOG, &SqlLogCallback, nullptr);
        sqlite3_initialize();
    });
}

// The running totals of one download job as sums over its file rows; `job` names the job's id in the statement.
// download_bytes counts the files downloaded without error, done_file_count every finished file.
std::string JobTotalsOf(const std::string& job) {
    return "(SELECT IFNULL(SUM(file_size), 0), IFNULL(SUM(CASE WHEN is_downloaded = 1 AND error = 0 THEN file_size "
           "ELSE 0 END), 0), COUNT(*), IFNULL(SUM(is_downloaded = 1), 0) FROM download_files WHERE job_id = " + job + ")";
}

// Adds (sign "+") or takes back (sign "-") one file row (`row` is NEW or OLD) in its job's running totals.
std::string CountFileRow(const std::string& row, const char* sign) {
    const std::string s = sign;
    return "UPDATE download_jobs SET total_bytes = total_bytes " + s + " " + row + ".file_size, file_count = " +
           "file_count " + s + " 1, download_bytes = download_bytes " + s + " (CASE WHEN " + row +
           ".is_downloaded = 1 AND " + row + ".error = 0 THEN " + row + ".file_size ELSE 0 END), "
           "done_file_count = done_file_count " + s +
           " (" + row + ".is_downloaded = 1) WHERE job_id = " + row + ".job_id;";
}

// Columns of a progress poll, read into DownloadJobFigures by ReadFigures. The finished bytes are the ones
// downloaded without error and those of files finished with one (few, found through their partial index).
constexpr const char* kFiguresColumns =
    "SELECT job_id, download_status, render_status = 2 AND dir_count = 0 AND file_count > 0 AND "
    "done_file_count = file_count, total_bytes, download_bytes + (SELECT IFNULL(SUM(f.file_size), 0) FROM "
    "download_files f WHERE f.job_id = download_jobs.job_id AND f.is_downloaded = 1 AND f.error <> 0), "
    "file_count > 0 AND done_file_count = file_count FROM download_jobs ";

// "/" + job id + "/" + path with every "//" then made "/" in one left-to-right pass.
std::string ListedFileUrl(int32_t jobId, const std::string& path) {
    std::string url = "/" + std::to_string(jobId) + "/" + path;
    for (size_t pos = url.find("//"); pos != std::string::npos; pos = url.find("//", pos + 1)) url.erase(pos, 1);
    return url;
}

// One file record of a list or walk reply.
struct ListedFile {
    int64_t id = 0;
    int32_t uid = 0;
    int32_t jobId = 0;
    int64_t fileSize = 0;
    std::string path;
    int64_t modifyTime = 0;
    std::string digest;
    int64_t digestTime = 0;
    int64_t updateTime = 0;
};

// Reads the members in their fixed order; reading stops at the first missing one, and the record keeps what was
// read before it. False when a member is present with the wrong type: the record, and so its reply, is unreadable.
bool ParseDownloadFileRecord(const Json::Value& record, ListedFile& file) {
    if (!record.isObject()) return false;
    enum class Kind { kInt64, kUInt32, kText };
    struct Member {
        const char* name;
        Kind kind;
        void* target;
    };
    const Member members[] = {
        {"Id", Kind::kInt64, &file.id},
        {"Uid", Kind::kUInt32, &file.uid},
        {"JobId", Kind::kUInt32, &file.jobId},
        {"FileSize", Kind::kInt64, &file.fileSize},
        {"Path", Kind::kText, &file.path},
        {"ModifyTime", Kind::kInt64, &file.modifyTime},
        {"Digest", Kind::kText, &file.digest},
        {"DigestTime", Kind::kInt64, &file.digestTime},
        {"UpdateTime", Kind::kInt64, &file.updateTime},
    };
    for (const Member& member : members) {
        if (!record.isMember(member.name)) return true;
        const Json::Value& value = record[member.name];
        switch (member.kind) {
            case Kind::kInt64:
                if (!value.isInt64()) return false;
                *static_cast<int64_t*>(member.target) = value.asInt64();
                break;
            case Kind::kUInt32:
                if (!value.isUInt()) return false;
                *static_cast<int32_t*>(member.target) = static_cast<int32_t>(value.asUInt());
                break;
            case Kind::kText:
                if (!value.isString()) return false;
                *static_cast<std::string*>(member.target) = value.asString();
                break;
        }
    }
    return true;
}

bool ParseJson(const std::string& text, Json::Value& root) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
}

// Every record of a "Files"/"files" array, or false when one is unreadable.
bool ParseFileArray(const Json::Value& files, std::vector<ListedFile>& out) {
    for (const Json::Value& record : files) {
        ListedFile file;
        if (!ParseDownloadFileRecord(record, file)) return false;
        out.push_back(std::move(file));
    }
    return true;
}

// An integer member that is 0 when missing; false when present with another type.
bool OptionalInt(const Json::Value& root, const char* name, int32_t& out) {
    if (!root.isMember(name)) {
        out = 0;
        return true;
    }
    if (!root[name].isInt()) return false;
    out = root[name].asInt();
    return true;
}

}  // namespace

// A prepared statement for one operation. When it goes out of scope it is reset and goes back to the idle list of
// its text, for the next operation that runs that text. An empty one (failed preparation, or no connection) steps
// as SQLITE_MISUSE, so every operation takes its failure path without touching a null handle.
class LocalStorage::Statement {
public:
    Statement() = default;
    Statement(sqlite3_stmt* stmt, std::vector<sqlite3_stmt*>* idle, std::recursive_mutex* lock)
        : stmt_(stmt), idle_(idle), lock_(lock) {}
    Statement(Statement&& other) noexcept
        : stmt_(std::exchange(other.stmt_, nullptr)), idle_(other.idle_), lock_(other.lock_) {}
    Statement& operator=(Statement&&) = delete;
    ~Statement() {
        if (stmt_ == nullptr) return;
        std::lock_guard<std::recursive_mutex> hold(*lock_);
        Reset();
        idle_->push_back(stmt_);
    }

    explicit operator bool() const { return stmt_ != nullptr; }

    Statement& Bind(int index, int64_t value) {
        if (stmt_ != nullptr) sqlite3_bind_int64(stmt_, index, value);
        return *this;
    }
    Statement& Bind(int index, const std::string& value) {
        if (stmt_ != nullptr) sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()),
                                                SQLITE_TRANSIENT);
        return *this;
    }
    // 100 (row) and 101 (done) succeed. Failures are reported as the library's legacy statement interface does
    // (busy, misuse, else the generic error), since callers pass these codes on.
    int Step() {
        if (stmt_ == nullptr) return SQLITE_MISUSE;
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW || rc == SQLITE_DONE || rc == SQLITE_BUSY || rc == SQLITE_MISUSE) return rc;
        return SQLITE_ERROR;
    }
    // Ready for the next row of the same operation. The library's clear-bindings call does not accept a missing
    // statement.
    void Reset() {
        if (stmt_ == nullptr) return;
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    int64_t Int64(int column) const { return sqlite3_column_int64(stmt_, column); }
    int32_t Int(int column) const { return sqlite3_column_int(stmt_, column); }
    bool IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
    std::string Text(int column) const {
        const unsigned char* text = sqlite3_column_text(stmt_, column);
        if (text == nullptr) return std::string();
        return std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(stmt_, column));
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
    std::vector<sqlite3_stmt*>* idle_ = nullptr;  // the list of idle copies of this text
    std::recursive_mutex* lock_ = nullptr;        // the store lock, which guards the idle lists
};

LocalStorage::LocalStorage(const std::string& workDir, int busyTimeoutMs)
    : path_(workDir + "/storage.dat"), busyTimeoutMs_(busyTimeoutMs) {}

LocalStorage::~LocalStorage() {
    checkpointer_.Stop();
    FinalizeStatements();
    if (db_ != nullptr) sqlite3_close_v2(db_);
}

void LocalStorage::FinalizeStatements() {
    for (auto& idle : idle_statements_) {
        for (sqlite3_stmt* stmt : idle.second) sqlite3_finalize(stmt);
    }
    idle_statements_.clear();
}

std::string LocalStorage::LastError() const {
    return db_ != nullptr ? std::string(sqlite3_errmsg(db_)) : std::string("no open job store");
}

LocalStorage::Statement LocalStorage::getPrepareStatements(const std::string& sql) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (db_ == nullptr) {
        Log().error("getPrepareStatements faild: {}, sql: {}", LastError(), sql);
        return Statement();
    }
    auto found = idle_statements_.find(sql);
    if (found != idle_statements_.end() && !found->second.empty()) {
        sqlite3_stmt* stmt = found->second.back();
        found->second.pop_back();
        return Statement(stmt, &found->second, &lock_);
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        Log().error("getPrepareStatements faild: {}, sql: {}", LastError(), sql);
        sqlite3_finalize(stmt);
        return Statement();
    }
    // Every statement text is fixed (values are bound, never written in), so the idle lists stay few.
    if (found == idle_statements_.end()) found = idle_statements_.emplace(sql, std::vector<sqlite3_stmt*>()).first;
    return Statement(stmt, &found->second, &lock_);
}

int LocalStorage::ExecuteSql(const std::string& sql, std::string* errorText) {
    if (db_ == nullptr) {
        if (errorText != nullptr) *errorText = LastError();
        Log().error("error: {}", LastError());
        return SQLITE_MISUSE;
    }
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        if (errorText != nullptr) *errorText = message != nullptr ? message : "";
        Log().error("error: {}", LastError());
        sqlite3_free(message);
        return rc;
    }
    return 0;
}

// Every transaction here writes: taking the write lock at the start makes a busy file fail the BEGIN (after the
// busy timeout), before anything is written, instead of failing single rows of an operation that goes on. In the
// write-ahead log a deferred transaction could also fail at its first write, without waiting, when another
// connection committed since it began reading.
int LocalStorage::BeginTransaction() {
    return RunTransactionStatement("begin immediate transaction", "begin");
}

int LocalStorage::CommitTransaction() {
    return RunTransactionStatement("commit transaction", "commit");
}

int LocalStorage::RollbackTransaction() {
    return RunTransactionStatement("rollback transaction", "rollback");
}

// Prepared once like every other statement: two of them run for every finished file.
int LocalStorage::RunTransactionStatement(const char* sql, const char* what) {
    Statement stmt = getPrepareStatements(sql);
    if (stmt.Step() == SQLITE_DONE) return 0;
    Log().error("error: {}", LastError());
    Log().error("{} transaction failed: {}", what, LastError());
    return -1;
}

// A COMMIT that fails (another connection still reads the file) leaves the transaction open: end it, so that the
// operation reports the failure and the next BEGIN works.
int LocalStorage::CommitOrRollback() {
    if (CommitTransaction() == 0) return 0;
    RollbackTransaction();
    return -1;
}

int LocalStorage::InitSorage() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    ConfigureLibrary();
    checkpointer_.Stop();
    if (db_ != nullptr) {
        FinalizeStatements();
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open(path_.c_str(), &db) != SQLITE_OK) {
        Log().error("Can't open database: {}", db != nullptr ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        return -1;
    }
    db_ = db;
    sqlite3_busy_timeout(db_, busyTimeoutMs_);
    // Read before anything is written: a store of a newer engine has steps this one does not know, and is left as
    // it was.
    const int version = SchemaVersion();
    if (version > kSchemaVersion) {
        Log().error("Can't open database: its schema version {} is newer than this engine's {}", version,
                    kSchemaVersion);
        sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        FinalizeStatements();
        sqlite3_close_v2(db_);
        db_ = nullptr;
        return -1;
    }
    // Write-ahead log: a commit costs no sync of its own and readers on other connections never block the engine.
    // NORMAL still loses nothing committed when the process is killed; a power cut may lose the last commits, which
    // the next start does again.
    ExecuteSql("PRAGMA journal_mode=WAL");
    ExecuteSql("PRAGMA synchronous=NORMAL");
    // The log starts over after a full checkpoint; this keeps the file from staying at the size of a burst.
    ExecuteSql("PRAGMA journal_size_limit=" + std::to_string(kLogSizeLimit));
    // Checkpoints move to their own thread; without it (or without the log) SQLite checkpoints in the commit.
    if (InWalMode() && checkpointer_.Start(path_, busyTimeoutMs_)) {
        sqlite3_wal_hook(db_, &LocalStorage::OnWalCommit, this);
    }

    std::string error;
    if (ExecuteSql("CREATE TABLE IF NOT EXISTS custom_servers (dlapi_prefix TEXT NOT NULL, "
                   "restapi_prefix TEXT NOT NULL, job_id INTEGER NOT NULL)",
                   &error) != 0) {
        Log().error("Create Table error: {}", error);
    } else if (ExecuteSql("DROP INDEX IF EXISTS path_hash_idx", &error) != 0) {
        Log().error("Drop Index error: {}", error);
    }
    // The helper indexes come before the start-up reset, whose totals would otherwise scan every file per job.
    if (UpgradeSchema(version) != 0) {
        checkpointer_.Stop();
        FinalizeStatements();
        sqlite3_close_v2(db_);
        db_ = nullptr;
        return -1;
    }
    ResetDataStatus();
    Log().info("Init localstorage finished.");
    return 0;
}

int LocalStorage::SchemaVersion() {
    Statement read = getPrepareStatements("PRAGMA user_version");
    return read.Step() == SQLITE_ROW ? read.Int(0) : 0;
}

std::vector<std::string> LocalStorage::SchemaStep(int from) {
    switch (from) {
        case 0:
            // Helper indexes: refills and progress figures independent of the number of finished files. The unique
            // pair is what the list import's upsert names (templates before it lacked the index).
            return {
                "CREATE INDEX IF NOT EXISTS upload_files_job_status ON upload_files(job_id, status)",
                "CREATE INDEX IF NOT EXISTS download_files_job_state ON download_files(job_id, is_downloaded, "
                "downloading)",
                "CREATE UNIQUE INDEX IF NOT EXISTS download_files_id_uid ON download_files(id, uid)",
                "CREATE INDEX IF NOT EXISTS download_dirs_job ON download_dirs(job_id)",
                "CREATE INDEX IF NOT EXISTS custom_servers_job ON custom_servers(job_id)",
                "CREATE INDEX IF NOT EXISTS download_files_failed ON download_files(job_id) "
                "WHERE is_downloaded = 1 AND error <> 0",
            };
        case 1: {
            // Running totals of each download job, kept by triggers, so that every statement that adds, finishes,
            // resets or deletes a file keeps its job's totals exact, in the same transaction, whoever runs it. A job
            // row added after its files counts them at once. Stores of engines before the schema had a version may
            // have the columns already, and triggers of an older text.
            std::vector<std::string> step;
            for (const char* column : {"file_count", "done_file_count"}) {
                Statement probe =
                    getPrepareStatements("SELECT 1 FROM pragma_table_info('download_jobs') WHERE name = ?");
                if (probe.Bind(1, std::string(column)).Step() == SQLITE_ROW) continue;
                step.push_back(std::string("ALTER TABLE download_jobs ADD COLUMN ") + column +
                               " INTEGER NOT NULL DEFAULT 0");
            }
            for (const char* name : {"insert", "delete", "update", "job"}) {
                step.push_back(std::string("DROP TRIGGER IF EXISTS download_totals_") + name);
            }
            step.push_back("CREATE TRIGGER download_totals_insert AFTER INSERT ON download_files BEGIN " +
                           CountFileRow("NEW", "+") + " END");
            step.push_back("CREATE TRIGGER download_totals_delete AFTER DELETE ON download_files BEGIN " +
                           CountFileRow("OLD", "-") + " END");
            step.push_back("CREATE TRIGGER download_totals_update AFTER UPDATE OF job_id, file_size, is_downloaded, "
                           "error ON download_files WHEN OLD.job_id IS NOT NEW.job_id OR OLD.file_size IS NOT "
                           "NEW.file_size OR OLD.is_downloaded IS NOT NEW.is_downloaded OR OLD.error IS NOT "
                           "NEW.error BEGIN " +
                           CountFileRow("OLD", "-") + " " + CountFileRow("NEW", "+") + " END");
            step.push_back("CREATE TRIGGER download_totals_job AFTER INSERT ON download_jobs BEGIN UPDATE "
                           "download_jobs SET (total_bytes, download_bytes, file_count, done_file_count) = " +
                           JobTotalsOf("NEW.job_id") + " WHERE job_id = NEW.job_id; END");
            // A file's size taken again at its digest counts in its job's total from then on, so that a job whose
            // every file arrived is 100 % whatever the files did after the add.
            step.push_back("DROP TRIGGER IF EXISTS upload_files_size");
            step.push_back("CREATE TRIGGER upload_files_size AFTER UPDATE OF file_size ON upload_files WHEN "
                           "OLD.file_size IS NOT NEW.file_size BEGIN UPDATE upload_jobs SET total_bytes = "
                           "total_bytes - MAX(OLD.file_size, 0) + MAX(NEW.file_size, 0) WHERE job_id = NEW.job_id; "
                           "END");
            // The totals themselves are set by the start-up reset that follows every open.
            return step;
        }
        default:
            return {};
    }
}

int LocalStorage::UpgradeSchema(int version) {
    for (int from = version; from < kSchemaVersion; ++from) {
        if (BeginTransaction() != 0) return -1;
        std::vector<std::string> step = SchemaStep(from);
        step.push_back("PRAGMA user_version = " + std::to_string(from + 1));
        for (const std::string& sql : step) {
            std::string error;
            if (ExecuteSql(sql, &error) != 0) {
                Log().error("schema step to version {} failed: {}", from + 1, error);
                RollbackTransaction();
                return -1;
            }
        }
        if (CommitOrRollback() != 0) return -1;
        Log().info("job store schema now at version {}", from + 1);
    }
    return 0;
}

void LocalStorage::Finish() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    checkpointer_.Stop();
    if (db_ == nullptr) return;
    sqlite3_wal_autocheckpoint(db_, WalCheckpointer::kPagesDue);
    if (sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) != SQLITE_OK) {
        Log().error("checkpoint failed: {}", LastError());
    }
}

bool LocalStorage::InWalMode() {
    Statement mode = getPrepareStatements("PRAGMA journal_mode");
    return mode.Step() == SQLITE_ROW && mode.Text(0) == "wal";
}

int LocalStorage::OnWalCommit(void* self, sqlite3* db, const char*, int pages) {
    static_cast<LocalStorage*>(self)->checkpointer_.Committed(db, pages);
    return SQLITE_OK;
}

int64_t LocalStorage::CompletedCheckpoints() const {
    return checkpointer_.CompletedCheckpoints();
}

int LocalStorage::ResetDataStatus() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    for (const char* sql : {"UPDATE download_files SET downloading = 0 WHERE downloading > 0",
                            "UPDATE upload_files SET status = 0 WHERE status = 1"}) {
        Statement stmt = getPrepareStatements(sql);
        const int rc = stmt.Step();
        if (rc != SQLITE_DONE) {
            Log().error("ResetDataStatus error: {}", LastError());
            return rc;
        }
    }
    // The triggers keep the totals exact; a store written before them is brought up to date here.
    Statement totals = getPrepareStatements(
        "UPDATE download_jobs SET (total_bytes, download_bytes, file_count, done_file_count) = " +
        JobTotalsOf("download_jobs.job_id"));
    const int rc = totals.Step();
    if (rc != SQLITE_DONE) {
        Log().error("ResetDataStatus error: {}", LastError());
        return rc;
    }
    return 0;
}

int LocalStorage::FindJob(const char* table, int32_t jobId) {
    Statement stmt = getPrepareStatements(std::string("SELECT 1 FROM ") + table + " WHERE job_id = ? LIMIT 1");
    return stmt.Bind(1, jobId).Step();
}

// ---- upload jobs ----

int LocalStorage::AddUploadJobEx(int32_t uid, int32_t jobId, int32_t count, const TAG_TRANS_UPLOAD_ENTRY* entries) {
    Log().info("AddUploadJobEx user_id {}, job_id {}, file_count {}", uid, jobId, count);
    if (count < 0 || (count > 0 && entries == nullptr)) return ERROR_INVALID_PARAMETERS;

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

    std::lock_guard<std::recursive_mutex> hold(lock_);
    const int found = FindJob("upload_jobs", jobId);
    if (found == SQLITE_ROW) {
        Log().error("AddUploadJobEx: exist job, {}", jobId);
        return JOB_CTRL_ERRNO_JOB_IS_ALREADY_EXIST;
    }
    if (found != SQLITE_DONE) return JOB_CTRL_ERRNO_CMD_DB_ERROR;
    if (BeginTransaction() != 0) return JOB_CTRL_ERRNO_CMD_DB_ERROR;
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
            insert.Reset();
            if (rc != SQLITE_DONE) {
                Log().error("add upload job file failed, {} {}", rc, LastError());
                RollbackTransaction();
                return JOB_CTRL_ERRNO_CMD_DB_ERROR;
            }
        }
    }
    Log().info("AddUploadJob user_id {}, job_id {}, file_count {}, total_bytes {}", uid, jobId, count, total);
    // A job of no files has nothing left to transfer: it is stored done.
    Statement job = getPrepareStatements(
        "INSERT INTO upload_jobs (job_id, uid, create_time, file_count, total_bytes, status) "
        "VALUES (?, ?, ?, ?, ?, ?)");
    const int rc = job.Bind(1, jobId).Bind(2, uid).Bind(3, NowMs()).Bind(4, count).Bind(5, total)
                       .Bind(6, count == 0 ? JOB_STATUS_DONE : JOB_STATUS_TRANSFERING).Step();
    if (rc != SQLITE_DONE) {
        Log().error("add upload job  failed, {} {}", rc, LastError());
        RollbackTransaction();
        return JOB_CTRL_ERRNO_CMD_DB_ERROR;
    }
    return CommitOrRollback() == 0 ? JOB_CTRL_ERRNO_SUCCESS : JOB_CTRL_ERRNO_CMD_DB_ERROR;
}

void LocalStorage::GetEntriesToUpload(std::vector<UploadFileRow>& list, int32_t uid, int32_t limit) {
    list.clear();
    if (limit <= 0) return;  // SQLite reads a negative LIMIT as no limit at all
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (BeginTransaction() != 0) return;
    std::vector<UploadFileRow> rows;
    {
        // CROSS JOIN keeps the few jobs outside, so the pending files are found through the (job_id, status)
        // index and finished files are never scanned.
        Statement select = getPrepareStatements(
            "SELECT f.create_time, f.id, f.job_id, f.uid, f.file_size, f.digest, f.local_path, f.remote_path, "
            "f.file_type FROM upload_jobs j CROSS JOIN upload_files f ON f.job_id = j.job_id "
            "WHERE f.status = 0 AND j.status = 1 AND j.uid = ? ORDER BY j.priority, j.create_time LIMIT ?");
        select.Bind(1, uid).Bind(2, limit);
        while (select.Step() == SQLITE_ROW) {
            UploadFileRow row;
            row.modifyTime = select.Int64(0);
            row.id = static_cast<uint64_t>(select.Int64(1));
            row.jobId = select.Int(2);
            row.uid = select.Int(3);
            row.fileSize = select.Int64(4);
            row.digest = select.Text(5);
            row.localPath = select.Text(6);
            row.remotePath = select.Text(7);
            row.fileType = select.Int(8);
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
    if (CommitOrRollback() != 0) list.clear();
}

void LocalStorage::ResetUploadFiles(const std::vector<uint64_t>& fileIds) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (BeginTransaction() != 0) return;
    {
        Statement reset = getPrepareStatements("UPDATE upload_files SET status = 0 WHERE id = ?");
        for (uint64_t id : fileIds) {
            if (reset.Bind(1, static_cast<int64_t>(id)).Step() != SQLITE_DONE) {
                Log().error("ResetUploadFiles error: {}", LastError());
            }
            reset.Reset();
        }
    }
    CommitOrRollback();
}

int LocalStorage::ResetUploadFileStatus(uint64_t fileId) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    Statement stmt = getPrepareStatements("UPDATE upload_files SET status = 0 WHERE id = ?");
    if (stmt.Bind(1, static_cast<int64_t>(fileId)).Step() != SQLITE_DONE) {
        Log().error("ResetUploadFileStatus {}", LastError());
    }
    return 0;
}

int LocalStorage::EndUploadFile(const UploadFileRow& entry, int32_t status, int32_t error, bool withInfo,
                                int64_t addedBytes, StoredJobState* settled) {
    Log().info("SetUploadStatus: set upload file {} {} status {}, error {}", entry.id, entry.localPath, status, error);
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (BeginTransaction() != 0) return -1;
    int changed = 0;
    {
        Statement update = getPrepareStatements(
            withInfo ? "UPDATE upload_files SET status = ?, error = ?, digest = ?, file_size = ?, create_time = ? "
                       "WHERE id = ? AND status <> 2"
                     : "UPDATE upload_files SET status = ?, error = ? WHERE id = ? AND status <> 2");
        update.Bind(1, status).Bind(2, error);
        if (withInfo) update.Bind(3, entry.digest).Bind(4, entry.fileSize).Bind(5, entry.modifyTime);
        update.Bind(withInfo ? 6 : 3, static_cast<int64_t>(entry.id));
        if (update.Step() != SQLITE_DONE) {
            Log().error("EndUploadFile error: {}", LastError());
            RollbackTransaction();
            return -1;
        }
        changed = sqlite3_changes(db_);
    }
    if (changed == 1 && addedBytes != 0) {
        Statement add =
            getPrepareStatements("UPDATE upload_jobs SET upload_bytes = upload_bytes + ? WHERE job_id = ?");
        if (add.Bind(1, addedBytes).Bind(2, entry.jobId).Step() != SQLITE_DONE) {
            Log().error("EndUploadFile error: {}", LastError());
            RollbackTransaction();
            return -1;
        }
    }
    if (changed == 1 && settled != nullptr) SettleUploadJob(entry.jobId, *settled);
    return CommitOrRollback() == 0 ? changed : -1;
}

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

int32_t LocalStorage::ArrivedFileCount(int32_t jobId) {
    Statement arrived =
        getPrepareStatements("SELECT COUNT(*) FROM upload_files WHERE job_id = ? AND status = 2 AND error = 0");
    return arrived.Bind(1, jobId).Step() == SQLITE_ROW ? arrived.Int(0) : 0;
}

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
    if (state.status != JOB_STATUS_DONE && state.fileCount > 0 && state.fileCount == finished) {
        Statement finish = getPrepareStatements("UPDATE upload_jobs SET status = 3 WHERE job_id = ?");
        if (finish.Bind(1, jobId).Step() == SQLITE_DONE) state.status = JOB_STATUS_DONE;
    }
    return 0;
}

int LocalStorage::SettleUploadJob(int32_t jobId, StoredJobState& state) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (ReadUploadJob(jobId, state) != SQLITE_ROW) return -1;
    if (state.fileCount <= 0) return 0;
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

int LocalStorage::ControlTheUploadJob(int32_t uid, int32_t jobId, int32_t command) {
    if (command == JOB_CONTROL_CHECK_CMD) return JOB_CTRL_ERRNO_CMD_DO_NOT_SUPPORT;
    std::lock_guard<std::recursive_mutex> hold(lock_);
    int32_t status = 0;
    {
        Statement select = getPrepareStatements("SELECT status FROM upload_jobs WHERE job_id = ? AND uid = ? LIMIT 1");
        if (select.Bind(1, jobId).Bind(2, uid).Step() != SQLITE_ROW) return JOB_CTRL_ERRNO_JOB_IS_NOT_EXIST;
        status = select.Int(0);
    }
    switch (command) {
        case JOB_CONTROL_START_CMD:
        case JOB_CONTROL_STOP_CMD:
        case JOB_CONTROL_RESTART_CMD: {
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
            if (BeginTransaction() != 0) return JOB_CTRL_ERRNO_CMD_DB_ERROR;
            for (const char* sql : {"DELETE FROM upload_files WHERE job_id = ?", "DELETE FROM upload_jobs WHERE job_id = ?"}) {
                Statement del = getPrepareStatements(sql);
                if (del.Bind(1, jobId).Step() != SQLITE_DONE) {
                    Log().error("error: {}", LastError());
                    RollbackTransaction();
                    return JOB_CTRL_ERRNO_CMD_DB_ERROR;
                }
            }
            return CommitOrRollback() == 0 ? JOB_CTRL_ERRNO_SUCCESS : JOB_CTRL_ERRNO_CMD_DB_ERROR;
        }
        default:
            return JOB_CTRL_ERRNO_SUCCESS;
    }
}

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

// ---- priorities ----

int LocalStorage::RunPriorityStatement(const char* sql, int32_t jobId) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    Statement stmt = getPrepareStatements(sql);
    if (stmt.Bind(1, jobId).Step() != SQLITE_DONE) {
        Log().error("error: {}", LastError());
        return -1;
    }
    return 0;
}

int LocalStorage::SetPriorUpload(int32_t jobId) {
    return RunPriorityStatement(
        "update upload_jobs set priority=( select IFNULL(min(priority),2147483647) from upload_jobs )-1 "
        "where job_id = ?", jobId);
}

int LocalStorage::CancelPriorUpload(int32_t jobId) {
    return RunPriorityStatement("update  upload_jobs set priority=2147483647 where job_id= ?", jobId);
}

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

    std::lock_guard<std::recursive_mutex> hold(lock_);
    const int found = FindJob("download_jobs", jobId);
    if (found == SQLITE_ROW) {
        Log().error("AddDownloadTheFileJob {} JOB_CTRL_ERRNO_JOB_IS_ALREADY_EXIST", jobId);
        return JOB_CTRL_ERRNO_JOB_IS_ALREADY_EXIST;
    }
    if (found != SQLITE_DONE) return JOB_CTRL_ERRNO_CMD_DB_ERROR;
    if (BeginTransaction() != 0) return JOB_CTRL_ERRNO_CMD_DB_ERROR;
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
            "INSERT INTO download_files (id, uid, job_id, file_size, url, modify_time, path) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)");
        for (int32_t i = 0; i < count; ++i) {
            if (items[i].is_dir != 0) {
                const int rc = insertDir.Bind(1, jobId).Bind(2, paths[i]).Bind(3, uid).Step();
                insertDir.Reset();
                if (rc != SQLITE_DONE) {
                    Log().error("insert dir failed: {}", sqlite3_errstr(rc));
                    RollbackTransaction();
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
                RollbackTransaction();
                return JOB_CTRL_ERRNO_CMD_DB_ERROR;
            }
            ++filesInserted;
        }
    }
    Statement job = getPrepareStatements(
        "INSERT INTO download_jobs (job_id, uid, download_dir, dir_count, render_status, create_time) "
        "VALUES (?, ?, ?, ?, 2, CAST(strftime('%s', 'now') AS INTEGER))");
    const int rc = job.Bind(1, jobId).Bind(2, uid).Bind(3, dir).Bind(4, dirCount).Step();
    if (rc != SQLITE_DONE) {
        Log().error("Insert DownloadTheFile job failed {} {}", jobId, sqlite3_errstr(rc));
        RollbackTransaction();
        return JOB_CTRL_ERRNO_CMD_DB_ERROR;
    }
    return CommitOrRollback() == 0 ? JOB_CTRL_ERRNO_SUCCESS : JOB_CTRL_ERRNO_CMD_DB_ERROR;
}

void LocalStorage::GetEntriesToDownload(std::vector<DownloadFileRow>& list, int32_t uid, int32_t limit) {
    list.clear();
    if (limit <= 0) return;
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (BeginTransaction() != 0) return;
    std::vector<DownloadFileRow> rows;
    {
        Statement select = getPrepareStatements(
            "SELECT f.id, f.url, f.path, f.digest, f.file_size, j.download_dir, f.modify_time, f.job_id, f.uid "
            "FROM download_jobs j CROSS JOIN download_files f ON f.job_id = j.job_id "
            "WHERE f.downloading = 0 AND f.is_downloaded = 0 AND j.download_status = 1 AND j.uid = ? "
            "ORDER BY j.priority, j.create_time LIMIT ?");
        select.Bind(1, uid).Bind(2, limit);
        while (select.Step() == SQLITE_ROW) {
            DownloadFileRow row;
            row.id = static_cast<uint64_t>(select.Int64(0));
            row.url = select.Text(1);
            row.path = select.Text(2);
            row.digest = select.Text(3);
            row.fileSize = select.Int64(4);
            row.downloadDir = select.Text(5);
            row.modifyTime = select.Int64(6);
            row.jobId = select.Int(7);
            row.uid = select.Int(8);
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
    if (CommitOrRollback() != 0) list.clear();
}

void LocalStorage::ResetDownloadFiles(const std::vector<uint64_t>& fileIds) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (BeginTransaction() != 0) return;
    {
        Statement reset = getPrepareStatements("UPDATE download_files SET downloading = 0 WHERE id = ?");
        for (uint64_t id : fileIds) {
            if (reset.Bind(1, static_cast<int64_t>(id)).Step() != SQLITE_DONE) {
                Log().error("ResetDownloadFiles error: {}", LastError());
            }
            reset.Reset();
        }
    }
    CommitOrRollback();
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

int LocalStorage::DowloadComplete(const DownloadFileRow& entry, int32_t error, int32_t& status,
                                  const std::string* orphanPath) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // A row stored without a digest counts as the empty digest of a file added by path.
    Statement update = getPrepareStatements(
        "UPDATE download_files SET downloading = ?, download_time = ?, error = ?, "
        "is_downloaded = CASE WHEN IFNULL(digest, '') = ? THEN 1 ELSE 0 END WHERE id = ?");
    if (!update) return -1;
    // The file, its job's totals and the job's completion in one transaction: one commit per finished file.
    if (BeginTransaction() != 0) return -1;
    update.Bind(1, 0).Bind(2, NowSeconds()).Bind(3, error).Bind(4, entry.digest).Bind(5, static_cast<int64_t>(entry.id));
    if (update.Step() != SQLITE_DONE) {
        Log().error("DowloadComplete: {}", LastError());
        RollbackTransaction();
        return -1;
    }
    if (orphanPath != nullptr && sqlite3_changes(db_) == 0) {
        RollbackTransaction();
        RemoveOrphan(entry.id, *orphanPath);
        return kRowGone;
    }
    // A failed job test still keeps the file recorded; a later event completes the job.
    const int result = CompleteDownloadJob(entry.jobId);
    bool found = false;
    int32_t stored = 0;
    {
        Statement read = getPrepareStatements("SELECT download_status FROM download_jobs WHERE job_id = ?");
        found = read.Bind(1, entry.jobId).Step() == SQLITE_ROW;
        if (found) stored = read.Int(0);
    }
    if (CommitOrRollback() != 0) return -1;
    if (found) status = stored;
    return result;
}

int LocalStorage::CompleteDownloadJob(int32_t jobId) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    Statement done = getPrepareStatements(
        "UPDATE download_jobs SET download_status = 3 WHERE job_id = ?1 AND download_status <> 3 AND "
        "render_status = 2 AND dir_count = 0 AND done_file_count = file_count AND "
        "NOT EXISTS (SELECT 1 FROM download_dirs WHERE job_id = ?1 AND status = 0)");
    const int rc = done.Bind(1, jobId).Step();
    if (rc != SQLITE_DONE) {
        Log().error("error: {}", LastError());
        return rc;
    }
    return sqlite3_changes(db_);
}

int LocalStorage::DeleteDownloadFile(const DownloadFileRow& entry) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    static const char* const kSql = "DELETE FROM download_files WHERE id = ? AND digest = ?";
    Statement stmt = getPrepareStatements(kSql);
    const int rc = stmt.Bind(1, static_cast<int64_t>(entry.id)).Bind(2, entry.digest).Step();
    if (rc != SQLITE_DONE) {
        Log().error("error: {}", LastError());
        Log().info("DeleteDownloadFile error: {}, {} {}", kSql, rc, LastError());
        return rc;
    }
    Log().info("DeleteDownloadFile : {} {} , changed {}", entry.id, entry.path, sqlite3_changes(db_));
    return 0;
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

int LocalStorage::DeleteOrphanFile(uint64_t fileId, const std::string& localPath) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    Statement stmt = getPrepareStatements("SELECT 1 FROM download_files WHERE id = ? LIMIT 1");
    const int rc = stmt.Bind(1, static_cast<int64_t>(fileId)).Step();
    // Only a completed look-up that found no row proves the file orphaned; a failed one keeps the file.
    if (rc != SQLITE_DONE) {
        if (rc != SQLITE_ROW) Log().error("error: {}", LastError());
        return 0;
    }
    RemoveOrphan(fileId, localPath);
    return 0;
}

void LocalStorage::RemoveOrphan(uint64_t fileId, const std::string& localPath) {
    Log().info("delete file {} {} ", fileId, localPath);
    if (RemovePath(localPath) != 0) Log().error("delete file {} {}  failed: ", fileId, localPath);
}

int LocalStorage::GetDownloadPorogress(int32_t jobId, int32_t& percent, int32_t& status, int64_t liveBytes,
                                       bool* justDone) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    DownloadJobFigures job;
    {
        Statement select = getPrepareStatements(std::string(kFiguresColumns) + "WHERE job_id = ? LIMIT 1");
        if (select.Bind(1, jobId).Step() != SQLITE_ROW) return -1;
        job = ReadFigures(select);
    }
    percent = SettleDownloadProgress(job, liveBytes, justDone);
    status = job.status;
    return 0;
}

int LocalStorage::GetDownloadJobFigures(int32_t uid, std::vector<DownloadJobFigures>& list) {
    list.clear();
    std::lock_guard<std::recursive_mutex> hold(lock_);
    Statement select = getPrepareStatements(std::string(kFiguresColumns) + "WHERE uid = ?");
    select.Bind(1, uid);
    while (select.Step() == SQLITE_ROW) list.push_back(ReadFigures(select));
    return 0;
}

DownloadJobFigures LocalStorage::ReadFigures(const Statement& select) {
    DownloadJobFigures job;
    job.jobId = select.Int(0);
    job.status = select.Int(1);
    job.complete = select.Int(2) != 0;
    job.totalBytes = select.Int64(3);
    job.doneBytes = select.Int64(4);
    job.allFinished = select.Int(5) != 0;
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
    if (BeginTransaction() != 0) return done(__LINE__, JOB_CTRL_ERRNO_CMD_DB_ERROR);
    for (const char* sql : steps) {
        Statement stmt = getPrepareStatements(sql);
        if (stmt.Bind(1, jobId).Step() != SQLITE_DONE) {
            Log().error("error: {}", LastError());
            RollbackTransaction();
            return done(__LINE__, JOB_CTRL_ERRNO_CMD_DB_ERROR);
        }
    }
    if (CommitOrRollback() != 0) return done(__LINE__, JOB_CTRL_ERRNO_CMD_DB_ERROR);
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

int LocalStorage::RefreshDownloadJob(int32_t jobId) {
    std::string dir;
    if (GetDownloadJobDir(jobId, dir) != 0) return ERROR_NO_SUCH_JOB;
    std::lock_guard<std::recursive_mutex> hold(lock_);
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
    Statement job = getPrepareStatements(
        "UPDATE download_jobs SET render_status = 0, download_status = 1 WHERE job_id = ?");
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
    std::vector<int64_t> unlisted;
    {
        Statement files = getPrepareStatements("SELECT id, path FROM download_files WHERE job_id = ?");
        files.Bind(1, jobId);
        while (files.Step() == SQLITE_ROW) {
            const int64_t id = files.Int64(0);
            if (listedIds.count(static_cast<uint64_t>(id)) != 0) continue;
            unlisted.push_back(id);
            const std::string path = files.Text(1);
            std::string local;
            // A server path that would leave the folder, by its text or through a link, never reaches a deletion.
            if (!LocalPathInside(dir, path, local) || LinkBelow(dir, local)) {
                Log().error("delete file {} failed: {}", dir + path, "the path leaves the download folder");
                continue;
            }
            const int32_t removed = RemovePath(local);
            if (removed != 0) Log().error("delete file {} failed: {}", local, ResultName(removed));
        }
    }
    if (unlisted.empty()) return 0;
    if (BeginTransaction() != 0) return -1;
    {
        Statement del = getPrepareStatements("DELETE FROM download_files WHERE id = ?");
        for (int64_t id : unlisted) {
            if (del.Bind(1, id).Step() != SQLITE_DONE) Log().error("error: {}", LastError());
            del.Reset();
        }
    }
    return CommitOrRollback();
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
    Json::Value root;
    if (!ParseJson(reply, root) || !root.isObject()) return -1;
    if (!root["Code"].isInt() || root["Code"].asInt() != 0) return -1;
    int32_t replyStatus = 0;
    int32_t replyCount = 0;
    if (!OptionalInt(root, "Status", replyStatus) || !OptionalInt(root, "FileCount", replyCount)) return -1;
    if (!root["HttpUrl"].isString()) return -1;
    bool replyStopCheck = false;
    if (root.isMember("IsHeartBeatTick")) {
        const Json::Value& tick = root["IsHeartBeatTick"];
        if (!tick.isBool() && !tick.isNumeric()) return -1;
        replyStopCheck = !tick.asBool();
    }
    std::vector<ListedFile> files;
    const bool hasFiles = root["Files"].isArray();
    if (hasFiles && !ParseFileArray(root["Files"], files)) return -1;

    if (hasFiles) {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        if (BeginTransaction() != 0) return -1;
        {
            // A file listed again changes only when its digest changed: then it is fetched again. A file of a
            // job no longer stored is dropped, so a delete that came first wins over this import.
            Statement upsert = getPrepareStatements(
                "INSERT INTO download_files (id, uid, job_id, file_size, url, modify_time, path, digest, "
                "digest_time, update_time) SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10 "
                "WHERE EXISTS (SELECT 1 FROM download_jobs WHERE job_id = ?3) ON CONFLICT(id, uid) DO UPDATE SET "
                "file_size = excluded.file_size, modify_time = excluded.modify_time, digest = excluded.digest, "
                "update_time = excluded.update_time, is_downloaded = 0 "
                "WHERE download_files.digest IS NOT excluded.digest");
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
                const int rc = upsert.Step();
                if (rc != SQLITE_DONE) {
                    Log().error("Insert download_files failed: sqlite3_step({}): {}", rc, LastError());
                }
                upsert.Reset();
            }
        }
        // A page that could not be stored is reported like a rejected one (status 0, no files) and leaves the
        // cursor and the listed ids alone: no next page and no completion follow past files never stored.
        if (CommitOrRollback() != 0) return -1;
        for (const ListedFile& file : files) {
            if (listedIds != nullptr && (!listedJob || file.jobId == *listedJob)) {
                listedIds->insert(static_cast<uint64_t>(file.id));
            }
            if (file.updateTime > cursor) cursor = file.updateTime;
        }
    }
    status = replyStatus;
    fileCount = replyCount;
    stopCheck = replyStopCheck;
    return 0;
}

int LocalStorage::ImportWalkResult(int32_t jobId, int32_t uid, const std::string& dirName, const std::string& reply) {
    Json::Value root;
    if (!ParseJson(reply, root) || !root.isObject()) return -1;
    if (!root["code"].isInt() || root["code"].asInt() != 0) return -1;
    if (!root.isMember("files")) return -1;
    if (!root["files"].isArray()) return 0;
    std::vector<ListedFile> files;
    if (!ParseFileArray(root["files"], files)) return -1;

    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (BeginTransaction() != 0) return -1;
    {
        // As for lists: the files of a job deleted meanwhile are not stored.
        Statement insert = getPrepareStatements(
            "INSERT INTO download_files (id, uid, job_id, file_size, url, modify_time, path) "
            "SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7 WHERE EXISTS (SELECT 1 FROM download_jobs WHERE job_id = ?3)");
        for (const ListedFile& file : files) {
            insert.Bind(1, file.id)
                .Bind(2, uid)
                .Bind(3, jobId)
                .Bind(4, file.fileSize)
                .Bind(5, file.path)
                .Bind(6, file.modifyTime)
                .Bind(7, file.path);
            const int rc = insert.Step();
            if (rc != SQLITE_DONE) Log().error("Insert download_files failed: sqlite3_step({}): {}", rc, LastError());
            insert.Reset();
        }
    }
    // Only the walked folder is marked: another folder whose walk failed stays pending for the next pass.
    for (const char* sql : {"UPDATE download_jobs SET dir_count = dir_count - 1 WHERE job_id = ?1 AND dir_count > 0",
                            "UPDATE download_dirs SET status = 1 WHERE job_id = ?1 AND dir_name = ?2"}) {
        Statement stmt = getPrepareStatements(sql);
        if (stmt.Bind(1, jobId).Bind(2, dirName).Step() != SQLITE_DONE) {
            Log().error("error: {}", LastError());
            RollbackTransaction();
            return -1;
        }
    }
    return CommitOrRollback();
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

int LocalStorage::TestProbe() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    Statement stmt = getPrepareStatements("SELECT COUNT(*) FROM sqlite_master");
    const int step = stmt.Step();
    const int rc = step == SQLITE_ROW ? SQLITE_OK : step;
    Log().info("{}", rc);
    if (rc != SQLITE_OK) Log().error("error: {}", LastError());
    return rc;
}

}  // namespace transfer
