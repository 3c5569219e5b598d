// The collaborators that the context starts and calls but that live in lower layers or outside it: the workers,
// the folder-walk thread, the download-list synchronisation and the heartbeat. The start-up wires the engine's
// own; unit tests inject doubles. Every member may be empty: the context then starts no such thread or skips that
// step (a job id waiting for an empty step stays queued). Called on the context thread, except the factories,
// which run on the thread of Init or of a parameter change, under the context lock. The shut-down waits for the
// step in hand: a step that makes several requests (the re-check) stops between them once context.IsRunning()
// is false.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/Thread.h"
#include "queue/Login.h"
#include "queue/TransferWorker.h"

namespace transfer {

class TransferContext;

struct ContextServices {
    // Make and start one worker with the given number.
    std::function<std::unique_ptr<TransferWorker>(TransferContext&, int32_t number)> make_uploader;
    std::function<std::unique_ptr<TransferWorker>(TransferContext&, int32_t number)> make_downloader;
    // Make (not start) the folder-walk service thread.
    std::function<std::unique_ptr<Thread>(TransferContext&)> make_walk_thread;
    // First page of the file list of a download job just added.
    std::function<void(TransferContext&, int32_t job_id, const Login&)> fetch_first_page;
    // Another query of a job whose listed files changed on the server (dropped unless the farm last reported the
    // job complete).
    std::function<void(TransferContext&, int32_t job_id, const Login&)> requery_job_output;
    // Every heartbeat interval: the heartbeat, then the re-check of unfinished download jobs.
    std::function<void(TransferContext&, const Login&)> heartbeat;
    std::function<void(TransferContext&, const Login&)> recheck_download_jobs;
};

}  // namespace transfer
