// What the upload side takes from the engine around it: the job store, the queues, the progress bookkeeping, the
// parameters, the device id and the login. The context builds one per worker and owns everything it refers to for
// longer than any worker or assembly task lives; the members are safe to use from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "config/TrsConfig.h"
#include "progress/TransferFeedback.h"
#include "queue/DBQueue.h"
#include "queue/Login.h"
#include "store/LocalStorage.h"
#include "store/ResultWriter.h"

namespace transfer {

struct UploadServices {
    LocalStorage& store;
    DBQueue& queue;
    TransferFeedback& feedback;
    TrsConfig& config;
    std::string device_id;
    // Copies the current login; the context takes its lock inside.
    std::function<Login()> login;
    // An idle interval of the worker, possibly shortened for tests.
    std::function<std::chrono::milliseconds(int64_t ms)> interval = [](int64_t ms) {
        return std::chrono::milliseconds(ms);
    };
    // The store side that the files' results are handed to (never null).
    ResultWriter* results = nullptr;
};

}  // namespace transfer
