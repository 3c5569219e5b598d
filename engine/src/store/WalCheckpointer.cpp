#include "store/WalCheckpointer.h"

#include <sqlite3.h>

#include "platform/Log.h"

namespace transfer {

namespace {

// While the log is past the hard mark and a copy fell short of its end, the thread copies again after the next
// commit or after this pause (a reader on another connection may be what held the copy back).
constexpr std::chrono::milliseconds kFullRetry{10};

}  // namespace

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
        wait_limit_ = std::chrono::milliseconds(busyTimeoutMs);
        due_ = false;
        stopping_ = false;
        full_ = false;
        pages_ = 0;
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
    room_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (db_ != nullptr) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

void WalCheckpointer::Committed(int pages) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        ++commits_;
        pages_ = pages;
        if (pages >= kPagesHard && !full_) {
            full_ = true;
            full_since_ = std::chrono::steady_clock::now();
        }
        if (pages >= kPagesDue && !due_) {
            due_ = true;
            wake = true;
        }
        wake = wake || full_;
    }
    if (wake) wake_.notify_one();
}

void WalCheckpointer::AwaitRoom(int pages) {
    std::unique_lock<std::mutex> hold(mutex_);
    if (!full_ || stopping_ || pages_ < pages) return;
    room_.wait_until(hold, full_since_ + wait_limit_, [this] { return !full_ || stopping_; });
}

int64_t WalCheckpointer::CompletedCheckpoints() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return completed_;
}

bool WalCheckpointer::Copy() {
    // PASSIVE never waits for the store's writers or readers: it copies what no reader still needs, and the next
    // commit after a full copy starts the log over from its beginning.
    int logFrames = 0;
    int copiedFrames = 0;
    const int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logFrames, &copiedFrames);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) Log().error("checkpoint failed: {}", sqlite3_errmsg(db_));
    return rc == SQLITE_OK && copiedFrames == logFrames;
}

void WalCheckpointer::Run() {
    std::unique_lock<std::mutex> hold(mutex_);
    while (true) {
        wake_.wait(hold, [this] { return due_ || stopping_; });
        if (stopping_) return;
        due_ = false;
        const int64_t seen = commits_;
        hold.unlock();
        bool whole = false;
        try {
            whole = Copy();
        } catch (...) {
            // Only its log line can throw (out of memory): the copy is tried again, the writers are not left waiting.
        }
        hold.lock();
        if (whole) ++completed_;
        if (!full_) continue;
        if (whole && commits_ == seen) {
            // Nothing was committed since the copy began: the next commit starts the log over.
            full_ = false;
            room_.notify_all();
        } else {
            // A commit came during the copy: the log cannot start over before its frames are copied too.
            if (!whole) wake_.wait_for(hold, kFullRetry, [&] { return stopping_ || commits_ != seen; });
            due_ = true;
        }
    }
}

}  // namespace transfer
