// Base of the upload and download workers: a thread with the number the context gave it, the job of the file in
// hand and the stop mark that ends that file's transfer. The context creates workers through a factory, keeps them
// in its worker lists, sets stop marks under the context lock and stops a worker by clearing its running flag
// (Thread::Stop); the worker reads these values without a lock at its own checks. The context destroys a worker
// only after its thread has ended or been stopped, from another thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/Thread.h"

namespace transfer {

class TransferWorker : public Thread {
public:
    explicit TransferWorker(int32_t number) : number_(number) {}

    int32_t Number() const { return number_; }
    // The job of the file in hand, 0 between files.
    int32_t CurrentJobId() const { return current_job_id_.load(std::memory_order_acquire); }
    // Asks the worker to end the transfer in hand at its next check.
    void SetStopMark() { stop_mark_.store(true, std::memory_order_release); }

protected:
    void SetCurrentJobId(int32_t job_id) { current_job_id_.store(job_id, std::memory_order_release); }
    bool StopMarkSet() const { return stop_mark_.load(std::memory_order_acquire); }
    // Clears the mark and tells whether it was set.
    bool TakeStopMark() { return stop_mark_.exchange(false, std::memory_order_acq_rel); }

private:
    friend class DBQueue;  // sets the current job when the worker takes an entry, under the queue lock

    const int32_t number_;
    std::atomic<int32_t> current_job_id_{0};
    std::atomic<bool> stop_mark_{false};
};

}  // namespace transfer
