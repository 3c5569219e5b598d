/*
 * Refills the download queue once at start and again whenever WaitFor returns true; the destructor
 * stops and joins the thread while the members Run uses still exist.
 */
#include "queue/DLQueueFetchThread.h"

#include <utility>

namespace transfer {

DLQueueFetchThread::DLQueueFetchThread(DBQueue& queue, std::function<int32_t()> current_uid,
                                       std::chrono::milliseconds period)
    : queue_(queue), current_uid_(std::move(current_uid)), period_(period) {}

DLQueueFetchThread::~DLQueueFetchThread() {
    Stop();
    Join();
}

void DLQueueFetchThread::Run() {
    do {
        queue_.reload_dl_entry(current_uid_());
    } while (WaitFor(queue_.DownloadRefillWanted(), period_));
}

}  // namespace transfer
