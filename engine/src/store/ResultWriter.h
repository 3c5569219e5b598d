// ResultWriter: the store side of the workers' results. A worker hands over a file's result (its statements and what
// follows their commit) and takes its next file at once; this thread stores every result waiting, and those handed
// within kGathering of the first, in one shared transaction (LocalStorage::WriteAllTogether) and then runs what
// follows each, in the order they were handed, on this thread with no engine lock held, so that a report still comes
// after its stored result. A write that throws is a write that failed, a report that throws is logged: the thread
// goes on. Only this thread waits for the write-ahead log's room. The context owns it and starts it before the
// workers; Stop() lets it store what waits and end. A result handed while it is not running (before Start, or once
// it ended) is stored on the caller's thread at once. Hand may be called from any thread, holding no engine lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/Thread.h"
#include "store/LocalStorage.h"

namespace transfer {

class ResultWriter : public Thread {
public:
    // Results waiting beyond this make the worker that hands one wait: a store that lags far behind (a disk
    // that another process keeps busy) holds the workers back instead of the memory growing.
    static constexpr size_t kMostWaiting = 1024;
    // How long the first result waiting keeps the thread for the ones that follow it.
    static constexpr std::chrono::microseconds kGathering{1000};

    explicit ResultWriter(LocalStorage& store);
    ~ResultWriter() override;

    // Starts the thread; results handed from now on wait for it. Called once.
    void Start();
    // `write` runs the result's statements in a transaction (0, or -1 when one failed); `then` gets write's result,
    // or -1 when its transaction did not commit.
    void Hand(std::function<int()> write, std::function<void(int)> then);
    // For tests: `fault` runs at the start of the next handed result's write, each time that write runs (a test
    // throws there, as a write out of memory would).
    void InjectWriteFault(std::function<void()> fault);

protected:
    void Run() override;

private:
    struct Handed {
        std::function<int()> write;
        std::function<void(int)> then;
    };
    // Stores what is handed until the thread is stopped and nothing waits.
    void Serve();
    // Stores the results, then runs what follows each; a write or a report that throws fails alone.
    void StoreAll(std::vector<Handed>& results) noexcept;
    // Logs the exception being handled; inside a catch block.
    static void LogFailure(const char* what) noexcept;

    LocalStorage& store_;
    WorkSignal handed_;
    std::mutex lock_;  // a leaf: guards the two below
    std::condition_variable room_;  // room was made, or the thread ended
    std::vector<Handed> waiting_;
    bool accepting_ = false;  // from Start until Run has stored the last result
    std::function<void()> fault_;  // InjectWriteFault's, until a result is handed
};

}  // namespace transfer
