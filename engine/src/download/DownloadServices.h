// What the download layer takes from the engine above it: the job store, the queue, the progress bookkeeping, the
// parameters, the work directory and a few calls into the context. The context builds one value per worker or
// service and outlives every object that holds it; the members it points to are safe for any thread.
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

struct DownloadServices {
    LocalStorage* store = nullptr;
    DBQueue* queue = nullptr;
    TransferFeedback* feedback = nullptr;
    TrsConfig* config = nullptr;
    std::string work_dir;  // where the resume-state files live
    // Copies the current login under the context lock.
    std::function<Login()> login;
    // Queues a job whose listed files changed on the server for another list query.
    std::function<void(int32_t job_id)> requery;
    // A specified interval, possibly shortened for tests.
    std::function<std::chrono::milliseconds(int64_t ms)> interval = [](int64_t ms) {
        return std::chrono::milliseconds(ms);
    };
    // The store side that the workers hand their files' results to (never null for a worker).
    ResultWriter* results = nullptr;
};

}  // namespace transfer
