#include "queue/UPQueueFetchThread.h"

#include <utility>

namespace transfer {

UPQueueFetchThread::UPQueueFetchThread(DBQueue& queue, std::function<int32_t()> current_uid,
                                       std::chrono::milliseconds period)
    : queue_(queue), current_uid_(std::move(current_uid)), period_(period) {}

UPQueueFetchThread::~UPQueueFetchThread() {
    Stop();
    Join();
}

void UPQueueFetchThread::Run() {
    do {
        int32_t uid = current_uid_();
        if (uid > 0) queue_.reload_up_entry(uid);
    } while (WaitFor(queue_.UploadRefillWanted(), period_));
}

}  // namespace transfer
