#include "store/WalCheckpointer.h"

#include <sqlite3.h>

#include "platform/Log.h"

namespace transfer {

WalCheckpointer::~WalCheckpointer() {
    Stop();
}

bool WalCheckpointer::Start(const std::string& path, int busyTimeoutMs) {
    Stop();
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        Log().error("checkpoint connection: {}", db != nullptr ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        return false;
    }
    sqlite3_busy_timeout(db, busyTimeoutMs);
    // The syncs of a checkpoint follow this connection's level: the log before it is copied, the file after.
    sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    db_ = db;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        due_ = false;
        stopping_ = false;
    }
    thread_ = std::thread(&WalCheckpointer::Run, this);
    return true;
}

void WalCheckpointer::Stop() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (db_ != nullptr) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

void WalCheckpointer::Committed(sqlite3* db, int pages) {
    if (pages >= kPagesHelp) {
        // No other commit can append meanwhile, so this copy reaches the log's end and the next commit starts the
        // log over from its beginning.
        const bool whole = Copy(db);
        std::lock_guard<std::mutex> hold(mutex_);
        if (whole) ++completed_;
        return;
    }
    if (pages < kPagesDue) return;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (due_) return;
        due_ = true;
    }
    wake_.notify_one();
}

int64_t WalCheckpointer::CompletedCheckpoints() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return completed_;
}

bool WalCheckpointer::Copy(sqlite3* db) {
    // PASSIVE never waits for the store's writers or readers: it copies what no reader still needs, and the next
    // commit after a full copy starts the log over from its beginning.
    int logFrames = 0;
    int copiedFrames = 0;
    int rc = SQLITE_OK;
    {
        std::lock_guard<std::mutex> copying(copying_);
        rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logFrames, &copiedFrames);
    }
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) Log().error("checkpoint failed: {}", sqlite3_errmsg(db));
    return rc == SQLITE_OK && copiedFrames == logFrames;
}

void WalCheckpointer::Run() {
    std::unique_lock<std::mutex> hold(mutex_);
    while (true) {
        wake_.wait(hold, [this] { return due_ || stopping_; });
        if (stopping_) return;
        due_ = false;
        hold.unlock();
        const bool whole = Copy(db_);
        hold.lock();
        if (whole) ++completed_;
    }
}

}  // namespace transfer
