// The download refill thread: tops the download queue up from the store for the logged-in user id, whatever its
// value, whenever the queue asks for a refill, and at least every period. Owned by the context, which starts it at
// start-up and stops and joins it at shut-down.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "platform/Thread.h"
#include "queue/DBQueue.h"

namespace transfer {

class DLQueueFetchThread : public Thread {
public:
    // `current_uid` copies the logged-in user id under the context lock.
    DLQueueFetchThread(DBQueue& queue, std::function<int32_t()> current_uid, std::chrono::milliseconds period);
    ~DLQueueFetchThread() override;

protected:
    void Run() override;

private:
    DBQueue& queue_;
    std::function<int32_t()> current_uid_;
    std::chrono::milliseconds period_;
};

}  // namespace transfer
