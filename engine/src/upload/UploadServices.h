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
#include "store/LocalStorage.h"

namespace transfer {

// The login as a worker copies it under the context lock at the start of a pass.
struct UploadLogin {
    int32_t uid = 0;
    std::string token;           // URL-escaped, as the context keeps it
    std::string restapi_prefix;  // the parameter; a job's own prefix takes precedence
};

struct UploadServices {
    LocalStorage& store;
    DBQueue& queue;
    TransferFeedback& feedback;
    TrsConfig& config;
    std::string device_id;
    // Copies the current login; the context takes its lock inside.
    std::function<UploadLogin()> login;
    // An idle interval of the worker, possibly shortened for tests.
    std::function<std::chrono::milliseconds(int64_t ms)> interval = [](int64_t ms) {
        return std::chrono::milliseconds(ms);
    };
};

}  // namespace transfer
