/*
 * Runs a refill function once at start and again after each wait, until WaitFor returns false. The
 * two derived classes supply only that function, which tops up one direction's queue and returns
 * the longest time the thread may sleep.
 */
#include "queue/QueueFetchThread.h"

#include <algorithm>
#include <utility>

#include "platform/Log.h"

namespace transfer {

QueueFetchThread::QueueFetchThread(std::function<std::chrono::milliseconds()> refill, WorkSignal& wanted,
                                   std::chrono::milliseconds period)
    : refill_(std::move(refill)), wanted_(wanted), period_(period) {}

QueueFetchThread::~QueueFetchThread() {
    Stop();
    Join();
}

void QueueFetchThread::Run() {
    std::chrono::milliseconds wait;
    do {
        // A refill that throws (out of memory) is tried again at the next period.
        wait = period_;
        try {
            // A result of max() leaves the period in force; with a period of 5000 ms and a pause
            // ending in 1200, the wait is 1200.
            wait = std::min(period_, refill_());
        } catch (...) {
            Log().error("queue refill failed: {}", HandledExceptionText());
        }
    } while (WaitFor(wanted_, wait));
}

UPQueueFetchThread::UPQueueFetchThread(DBQueue& queue, std::function<int32_t()> current_uid,
                                       std::chrono::milliseconds period)
    : QueueFetchThread(
          [&queue, current_uid = std::move(current_uid)] {
              int32_t uid = current_uid();
              if (uid > 0) queue.reload_up_entry(uid);
              return std::chrono::milliseconds::max();
          },
          queue.UploadRefillWanted(), period) {}

DLQueueFetchThread::DLQueueFetchThread(DBQueue& queue, std::function<int32_t()> current_uid,
                                       std::chrono::milliseconds period)
    : QueueFetchThread(
          [&queue, current_uid = std::move(current_uid)] {
              // The refill comes first: it clears the pauses already over, so the time returned
              // next is that of one still running.
              queue.reload_dl_entry(current_uid());
              return queue.UntilDownloadPauseEnds();
          },
          queue.DownloadRefillWanted(), period) {}

}  // namespace transfer
