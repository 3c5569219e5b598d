#include "store/ResultWriter.h"

#include <thread>
#include <utility>

namespace transfer {

ResultWriter::ResultWriter(LocalStorage& store) : store_(store) {}

ResultWriter::~ResultWriter() {
    Stop();
    Join();
}

void ResultWriter::Hand(std::function<int()> write, std::function<void(int)> then) {
    std::unique_lock<std::mutex> hold(lock_);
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

void ResultWriter::Start() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        accepting_ = true;
    }
    Thread::Start();
}

void ResultWriter::Run() {
    std::vector<Handed> results;
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(lock_);
            if (waiting_.empty()) {
                if (!IsRunning()) {
                    // Everything handed before the stop is stored; later results are stored by their own threads.
                    accepting_ = false;
                    room_.notify_all();
                    return;
                }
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

void ResultWriter::StoreAll(std::vector<Handed>& results) {
    std::vector<const std::function<int()>*> writes;
    writes.reserve(results.size());
    for (const Handed& result : results) writes.push_back(&result.write);
    std::vector<int> written;
    store_.AwaitLogRoom();
    store_.WriteAllTogether(writes, written);
    for (size_t i = 0; i < results.size(); ++i) results[i].then(written[i]);
}

}  // namespace transfer
