// The store's life cycle: opening (with the schema's steps and the start-up reset), clean-up, the glue to the
// checkpoint thread, and the diagnostic probe. The operations on the job tables live in UploadJobs.cpp and
// DownloadJobs.cpp, the statement cache in Statements.cpp, the schema in Schema.cpp.
#include "store/LocalStorage.h"

#include <mutex>

#include <sqlite3.h>

#include "platform/Log.h"
#include "store/RunningTotals.h"
#include "store/Statement.h"

namespace transfer {

namespace {

// Called from inside the library, as the commit hook is: nothing may throw through it.
void SqlLogCallback(void*, sqlite3*, const char* sql, int kind) noexcept {
    try {
        if (kind == 1 && sql != nullptr) Log().info("sqllite execute: {}", sql);
    } catch (...) {
    }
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

}  // namespace

LocalStorage::LocalStorage(const std::string& workDir, int busyTimeoutMs)
    : path_(workDir + "/storage.dat"), busyTimeoutMs_(busyTimeoutMs) {}

LocalStorage::~LocalStorage() {
    checkpointer_.Stop();
    FinalizeStatements();
    if (db_ != nullptr) sqlite3_close_v2(db_);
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
    MakeNamedIndexes();
    ResetDataStatus();
    Log().info("Init localstorage finished.");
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

int LocalStorage::OnWalCommit(void* self, sqlite3*, const char*, int pages) noexcept {
    // A lock that fails (system_error) would unwind through the library: the next commit passes the size on.
    try {
        static_cast<LocalStorage*>(self)->checkpointer_.Committed(pages);
    } catch (...) {
    }
    return SQLITE_OK;
}

void LocalStorage::AwaitLogRoom() {
    checkpointer_.AwaitRoom();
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
