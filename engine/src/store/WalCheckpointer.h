// WalCheckpointer: copies the job store's write-ahead log back into the store file on its own connection and
// thread. The store's commits then mostly only append to the log; SQLite's own checkpoint would run inside whichever
// commit crossed the log's size, syncing the disk twice while every worker waits for the store lock. Under a steady
// stream of commits the thread's copies never reach the log's end, and only a copy that does lets the log start
// over: past a higher mark the committing writer copies the rest itself, so the log stays bounded.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

struct sqlite3;

namespace transfer {

class WalCheckpointer {
public:
    // The log size, in pages, from which a checkpoint is due (SQLite's default auto-checkpoint size).
    static constexpr int kPagesDue = 1000;
    // The log size, in pages, from which the committing writer copies the log back itself.
    static constexpr int kPagesHelp = 2000;

    WalCheckpointer() = default;
    ~WalCheckpointer();
    WalCheckpointer(const WalCheckpointer&) = delete;
    WalCheckpointer& operator=(const WalCheckpointer&) = delete;

    // Opens the second connection on `path` and starts the thread; false (nothing started) when the file cannot
    // be opened, so the caller keeps SQLite's own checkpoints.
    bool Start(const std::string& path, int busyTimeoutMs);
    // Ends the thread after the checkpoint in hand and closes the connection. Start may follow.
    void Stop();
    // After a commit on `db` that left `pages` pages in the log, called with the store lock held (so no other commit
    // runs): cheap below kPagesHelp, a copy of the log's rest on `db` from there.
    void Committed(sqlite3* db, int pages);
    // Checkpoints that copied every frame the log held when they began, the thread's and the writers' (for tests
    // and diagnostics).
    int64_t CompletedCheckpoints() const;

private:
    void Run();
    // One checkpoint on db; true when it copied every frame the log held.
    bool Copy(sqlite3* db);

    sqlite3* db_ = nullptr;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    // Held by whoever copies: a writer's copy waits for the thread's in hand rather than failing busy.
    std::mutex copying_;
    bool due_ = false;
    bool stopping_ = false;
    int64_t completed_ = 0;
};

}  // namespace transfer
