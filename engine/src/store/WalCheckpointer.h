// WalCheckpointer: copies the job store's write-ahead log back into the store file on its own connection and
// thread, where the store's syncs happen (with synchronous=NORMAL a commit only appends to the log, and syncs the
// log's fresh header once each time the log starts over; a checkpoint syncs the log before it copies and the file
// after). SQLite's own checkpoint would run inside whichever commit crossed the log's size, so every worker and
// every poll would wait for the store lock behind those syncs. Commits only report the log's size (Committed, under
// the store lock). Under a steady stream of commits the thread's copies never reach the log's end, and only a copy
// that does lets the log start over: past a hard mark every writer waits before its operation takes the store lock
// (AwaitRoom, holding no lock), so the commits stop until a copy reached the end and the next commit starts the log
// over. A writer that could not wait before it took the store lock waits there past a higher ceiling: it holds the
// other writers back as well.
#pragma once

#include <chrono>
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
    // The log size, in pages, past which the writers wait for the copy to reach the log's end.
    static constexpr int kPagesHard = 2000;
    // The log size, in pages, past which a writer that already holds the store lock waits as well.
    static constexpr int kPagesCeiling = 3000;

    WalCheckpointer() = default;
    ~WalCheckpointer();
    WalCheckpointer(const WalCheckpointer&) = delete;
    WalCheckpointer& operator=(const WalCheckpointer&) = delete;

    // Opens the second connection on `path` and starts the thread; false (nothing started) when the file cannot
    // be opened, so the caller keeps SQLite's own checkpoints. A writer waits in AwaitRoom at most busyTimeoutMs
    // for each time the log crosses the hard mark.
    bool Start(const std::string& path, int busyTimeoutMs);
    // Ends the thread after the checkpoint in hand, releases the waiting writers and closes the connection. Start
    // may follow.
    void Stop();
    // After a commit that left `pages` pages in the log; called with the store lock held. Never waits.
    void Committed(int pages);
    // Returns at once unless the log is past the hard mark and the last commit left `pages` pages or more in it;
    // then waits until the thread's copy reached the log's end (the next commit starts the log over), the thread
    // stops, or the wait of this crossing of the mark ran out (a reader on another connection that holds its
    // snapshot keeps the copy from the end: the log then grows until it lets go).
    void AwaitRoom(int pages = kPagesHard);
    // Checkpoints that copied every frame the log held when they began (for tests and diagnostics).
    int64_t CompletedCheckpoints() const;

private:
    void Run();
    // One checkpoint; true when it copied every frame the log held.
    bool Copy();

    sqlite3* db_ = nullptr;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;  // the thread: a checkpoint due, a commit while the log is full, or the stop
    std::condition_variable room_;  // the writers in AwaitRoom
    std::chrono::milliseconds wait_limit_{0};
    bool due_ = false;
    bool stopping_ = false;
    // Past the hard mark since full_since_, and no copy has reached the log's end since.
    bool full_ = false;
    int pages_ = 0;  // in the log after the last commit
    std::chrono::steady_clock::time_point full_since_;
    int64_t commits_ = 0;
    int64_t completed_ = 0;
};

}  // namespace transfer
