// WalCheckpointer: copies the job store's write-ahead log back into the store file on its own connection and
// thread. The store's commits then only append to the log; SQLite's own checkpoint would run inside whichever
// commit crossed the log's size, syncing the disk twice while every worker waits for the store lock.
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

    WalCheckpointer() = default;
    ~WalCheckpointer();
    WalCheckpointer(const WalCheckpointer&) = delete;
    WalCheckpointer& operator=(const WalCheckpointer&) = delete;

    // Opens the second connection on `path` and starts the thread; false (nothing started) when the file cannot
    // be opened, so the caller keeps SQLite's own checkpoints.
    bool Start(const std::string& path, int busyTimeoutMs);
    // Ends the thread after the checkpoint in hand and closes the connection. Start may follow.
    void Stop();
    // After a commit that left `pages` pages in the log; cheap, called with the store lock held.
    void Committed(int pages);
    // Checkpoints that copied every frame the log held when they began (for tests and diagnostics).
    int64_t CompletedCheckpoints() const;

private:
    void Run();

    sqlite3* db_ = nullptr;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool due_ = false;
    bool stopping_ = false;
    int64_t completed_ = 0;
};

}  // namespace transfer
