#include "store/ResultWriter.h"

#include <thread>
#include <utility>

#include "platform/Log.h"

namespace transfer {

ResultWriter::ResultWriter(LocalStorage& store) : store_(store) {}

ResultWriter::~ResultWriter() {
    Stop();
    Join();
}

void ResultWriter::Hand(std::function<int()> write, std::function<void(int)> then) {
    std::unique_lock<std::mutex> hold(lock_);
    if (fault_) {
        write = [fault = std::move(fault_), write = std::move(write)] {
            fault();
            return write();
        };
        fault_ = nullptr;
    }
    // A writer told to stop takes every result: a clean-up may wait for this worker while the writer's thread is
    // inside a callback. Its stop is seen within the period.
    while (accepting_ && waiting_.size() >= kMostWaiting && IsRunning()) {
        room_.wait_for(hold, std::chrono::milliseconds(100));
    }
    if (accepting_) {
        waiting_.push_back({std::move(write), std::move(then)});
        hold.unlock();
        handed_.Raise();
        return;
    }
    hold.unlock();
    std::vector<Handed> alone;
    alone.push_back({std::move(write), std::move(then)});
    StoreAll(alone);
}

void ResultWriter::InjectWriteFault(std::function<void()> fault) {
    std::lock_guard<std::mutex> hold(lock_);
    fault_ = std::move(fault);
}

void ResultWriter::Start() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        accepting_ = true;
    }
    Thread::Start();
}

void ResultWriter::Run() {
    try {
        Serve();
    } catch (...) {
        LogFailure("the result writer's loop");
    }
    // However the loop ended, the results handed from now on are stored by their own threads and those still
    // waiting are stored here: none waits for a thread that no longer serves.
    std::vector<Handed> left;
    {
        std::lock_guard<std::mutex> hold(lock_);
        accepting_ = false;
        left.swap(waiting_);
    }
    room_.notify_all();
    StoreAll(left);
}

void ResultWriter::Serve() {
    std::vector<Handed> results;
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(lock_);
            // Everything handed before the stop is stored.
            if (waiting_.empty()) {
                if (!IsRunning()) return;
                hold.unlock();
                WaitFor(handed_, std::chrono::seconds(1));
                continue;
            }
        }
        // The results of the next moment share the transaction: a commit's own cost (its locks, the log's frames of
        // the job's row and of the files' pages) is paid once for them all instead of once a file.
        if (IsRunning()) std::this_thread::sleep_for(kGathering);
        {
            std::lock_guard<std::mutex> hold(lock_);
            results.swap(waiting_);
        }
        room_.notify_all();
        StoreAll(results);
        results.clear();
    }
}

void ResultWriter::StoreAll(std::vector<Handed>& results) noexcept {
    // A result whose write throws is a write that failed (WriteAllTogether): it is kept for later as a refused one
    // is; a report that throws is logged, and the next result goes on.
    std::vector<int> written;
    try {
        std::vector<const std::function<int()>*> writes;
        writes.reserve(results.size());
        for (const Handed& result : results) writes.push_back(&result.write);
        store_.AwaitLogRoom();
        store_.WriteAllTogether(writes, written);
    } catch (...) {
        LogFailure("storing results");
        written.clear();
    }
    for (size_t i = 0; i < results.size(); ++i) {
        try {
            results[i].then(i < written.size() ? written[i] : -1);
        } catch (...) {
            LogFailure("a stored result's report");
        }
    }
}

void ResultWriter::LogFailure(const char* what) noexcept {
    try {
        Log().error("{} failed: {}", what, HandledExceptionText());
    } catch (...) {
    }
}

}  // namespace transfer
