// The refill threads: each tops one direction of the DBQueue up from the store whenever the queue asks for a
// refill, and at least every period (the download one also when a waiting file's pause ends). Owned by the context,
// which starts them at start-up and stops and joins them at shut-down.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "platform/Thread.h"
#include "queue/DBQueue.h"

namespace transfer {

class QueueFetchThread : public Thread {
public:
    // `refill` is one pass, which returns how long the next may wait at most (the period limits it too); `wanted` is
    // the queue's refill signal of the direction it fills.
    QueueFetchThread(std::function<std::chrono::milliseconds()> refill, WorkSignal& wanted,
                     std::chrono::milliseconds period);
    ~QueueFetchThread() override;

protected:
    void Run() override;

private:
    std::function<std::chrono::milliseconds()> refill_;
    WorkSignal& wanted_;
    std::chrono::milliseconds period_;
};

// The upload refill, while a user is logged in. `current_uid` copies the logged-in user id under the context lock.
class UPQueueFetchThread : public QueueFetchThread {
public:
    UPQueueFetchThread(DBQueue& queue, std::function<int32_t()> current_uid, std::chrono::milliseconds period);
};

// The download refill, for the logged-in user id whatever its value. `current_uid` as above.
class DLQueueFetchThread : public QueueFetchThread {
public:
    DLQueueFetchThread(DBQueue& queue, std::function<int32_t()> current_uid, std::chrono::milliseconds period);
};

}  // namespace transfer
