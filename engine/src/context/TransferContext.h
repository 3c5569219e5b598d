// TransferContext: the engine's state and its own thread. It owns the job store, the work queues, the parameters,
// the progress bookkeeping, the login, the worker lists and the service threads, and its loop feeds the
// download-list synchronisation and the heartbeat. One object per process, made by the start-up and kept until the
// process ends (unit tests make their own). Any thread may call the public operations. The loop runs when a job id
// waits for it, and at least every 100 ms.
//
// The context lock guards the login, the worker lists and parameter changes; it is never held while another engine
// lock is taken (drains and store calls happen after it is released), except that workers are made and stopped
// under it. Shutdown() stops and joins every thread it started, workers included, and the store side stores every
// result handed to it; one called from a callback leaves the calling thread to the next call.
#pragma once

#include <concurrentqueue/concurrentqueue.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "config/TrsConfig.h"
#include "context/ContextServices.h"
#include "context/IntervalScale.h"
#include "platform/Thread.h"
#include "progress/TransferFeedback.h"
#include "queue/DBQueue.h"
#include "queue/TransferWorker.h"
#include "rest/RestClient.h"
#include "store/LocalStorage.h"
#include "store/ResultWriter.h"

namespace transfer {

class TransferContext : public Thread {
public:
    // Members are built on `work_dir` ("storage.dat", "trscfg.json"; the parameters are read here); nothing runs.
    TransferContext(std::string work_dir, ContextServices services, IntervalScale scale = IntervalScale());
    ~TransferContext() override;

    // Device id, job store, service threads and workers. 0, or the store's failure code with no thread started.
    int32_t Init();
    // Stops every thread of the engine and waits for each (context loop, service threads, workers), then writes the
    // store's file whole. Called on an engine thread (a clean-up from a callback), it stops that thread too but
    // cannot wait for it, and leaves the store as it is: that thread still finishes its pass. A later call from
    // any other thread then waits for it and finishes the store. True from the call that finished; after that,
    // calls do nothing.
    bool Shutdown();

    // Makes uid and token the current login. A change of user hands both queues back to the store, so nothing
    // queued for the previous user is sent with the new token.
    void SetUid(int32_t uid, const std::string& token);
    Login CurrentLogin();
    int32_t CurrentUid();
    // Takes new parameters (saved to "trscfg.json") and starts or stops workers to match. Returns 0.
    int32_t SetTransParas(const TAG_TRANS_PARAS& paras);

    // Job operations of the C interface. Each one that may make files pending wakes the refill of its direction
    // (a download job added by its id wakes the context loop, which asks for its file list).
    int32_t AddUploadJob(int32_t uid, int32_t job_id, int32_t count, const TAG_TRANS_UPLOAD_ENTRY* entries);
    int32_t AddDownloadJob(int32_t uid, int32_t job_id, const std::string& folder);
    int32_t AddDownloadFiles(int32_t uid, int32_t job_id, int32_t count, const TAG_TRANS_DOWNLOAD_ENTRY* entries,
                             const std::string& folder);
    // Makes the job's files pending again and lists the job again at once, as a new job is.
    int32_t RefreshTheJob(int32_t job_id);
    int32_t SetPrior(int32_t kind, int32_t job_id);
    int32_t CancelPrior(int32_t kind, int32_t job_id);
    int32_t ControlTheJob(int32_t uid, int32_t job_id, int32_t kind, int32_t command);
    int32_t ControlAllJob(int32_t uid, int32_t kind, int32_t command);
    int32_t SetTransferServers(int32_t job_id, const std::string& download_prefix, const std::string& rest_prefix);

    // True while the job waits for the list step of a job just added: the re-check leaves it to that step, so that
    // one path at a time lists a job.
    bool AwaitsFirstList(int32_t job_id) {
        std::lock_guard<std::mutex> hold(unlisted_lock_);
        return unlisted_jobs_.count(job_id) > 0;
    }
    // Queues a job whose listed files changed on the server for another query (download workers).
    void RequeryJobOutput(int32_t job_id) {
        requery_jobs_.enqueue(job_id);
        loop_work_.Raise();
    }
    // The heartbeat through the context's REST client (the context thread only).
    int32_t SendHeartbeat(const Login& login);
    // That client, for the context thread's other requests (its job lists), so that they share its connection; it
    // ends a request in flight once the context is told to stop.
    RestClient& rest_client() { return rest_; }

    LocalStorage& store() { return store_; }
    ResultWriter& results() { return results_; }
    DBQueue& queue() { return queue_; }
    TrsConfig& config() { return config_; }
    TransferFeedback& feedback() { return feedback_; }
    const std::string& work_dir() const { return work_dir_; }
    const std::string& device_id() const { return device_id_; }
    const IntervalScale& scale() const { return scale_; }
    // Numbers of the running workers, oldest first (for diagnostics and tests).
    std::vector<int32_t> UploadWorkerNumbers();
    std::vector<int32_t> DownloadWorkerNumbers();

protected:
    void Run() override;

private:
    using WorkerList = std::deque<std::unique_ptr<TransferWorker>>;

    // Under the context lock.
    // Starts or stops workers of that kind to match the parameters.
    void ResizeWorkers(bool upload);
    void AddWorkers(WorkerList& list, int32_t& next_number, int32_t count, bool upload);
    void RemoveWorkers(WorkerList& list, int32_t count);
    // Sets the stop mark of every worker of that kind whose file in hand belongs to the job.
    void StopWorkersOnJob(int32_t kind, int32_t job_id);
    void WakeRefill(int32_t kind);
    // Queues the download job for the list step of a job just added (the context loop asks for its first page).
    void QueueFirstList(int32_t job_id);
    // Destroys removed workers whose threads have ended.
    void ReapRetiredWorkers();
    static std::vector<int32_t> Numbers(const WorkerList& list);

    std::string work_dir_;
    LocalStorage store_;
    ResultWriter results_;  // the workers' results, stored off their threads
    DBQueue queue_;
    TrsConfig config_;
    std::string device_id_;
    std::recursive_mutex lock_;  // the context lock
    WorkerList download_workers_;
    WorkerList upload_workers_;
    std::vector<std::unique_ptr<TransferWorker>> retired_workers_;  // stopped, waiting for their threads to end
    std::unique_ptr<TransferWorker> left_running_;  // the worker that called Shutdown from a callback
    bool finished_ = false;                         // every thread joined and the store finished
    RestClient rest_;
    int32_t uid_ = 0;
    std::string token_;
    int32_t next_download_number_ = 0;
    int32_t next_upload_number_ = 0;
    moodycamel::ConcurrentQueue<int32_t> new_jobs_;
    std::mutex unlisted_lock_;
    std::set<int32_t> unlisted_jobs_;  // queued in new_jobs_ and not listed yet
    moodycamel::ConcurrentQueue<int32_t> requery_jobs_;
    WorkSignal loop_work_;  // raised when a job id waits for the context loop
    std::unique_ptr<Thread> walk_thread_;
    std::unique_ptr<Thread> dl_fetch_thread_;
    std::unique_ptr<Thread> up_fetch_thread_;
    TransferFeedback feedback_;
    ContextServices services_;
    IntervalScale scale_;
    bool shut_down_ = false;
};

}  // namespace transfer
