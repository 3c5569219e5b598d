// The upload refill thread: while a user is logged in, tops the upload queue up from the store whenever the queue
// asks for a refill, and at least every period. Owned by the context, which starts it at start-up and stops and
// joins it at shut-down.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "platform/Thread.h"
#include "queue/DBQueue.h"

namespace transfer {

class UPQueueFetchThread : public Thread {
public:
    // `current_uid` copies the logged-in user id under the context lock.
    UPQueueFetchThread(DBQueue& queue, std::function<int32_t()> current_uid, std::chrono::milliseconds period);
    ~UPQueueFetchThread() override;

protected:
    void Run() override;

private:
    DBQueue& queue_;
    std::function<int32_t()> current_uid_;
    std::chrono::milliseconds period_;
};

}  // namespace transfer
