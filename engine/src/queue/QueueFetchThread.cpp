#include "queue/QueueFetchThread.h"

#include <utility>

namespace transfer {

QueueFetchThread::QueueFetchThread(std::function<void()> refill, WorkSignal& wanted, std::chrono::milliseconds period)
    : refill_(std::move(refill)), wanted_(wanted), period_(period) {}

QueueFetchThread::~QueueFetchThread() {
    Stop();
    Join();
}

void QueueFetchThread::Run() {
    do {
        refill_();
    } while (WaitFor(wanted_, period_));
}

UPQueueFetchThread::UPQueueFetchThread(DBQueue& queue, std::function<int32_t()> current_uid,
                                       std::chrono::milliseconds period)
    : QueueFetchThread(
          [&queue, current_uid = std::move(current_uid)] {
              int32_t uid = current_uid();
              if (uid > 0) queue.reload_up_entry(uid);
          },
          queue.UploadRefillWanted(), period) {}

DLQueueFetchThread::DLQueueFetchThread(DBQueue& queue, std::function<int32_t()> current_uid,
                                       std::chrono::milliseconds period)
    : QueueFetchThread([&queue, current_uid = std::move(current_uid)] { queue.reload_dl_entry(current_uid()); },
                       queue.DownloadRefillWanted(), period) {}

}  // namespace transfer
