#include "context/TransferContext.h"

#include <algorithm>
#include <utility>

#include "config/DeviceId.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/UrlEscape.h"
#include "queue/QueueFetchThread.h"

namespace transfer {
namespace {

constexpr int64_t kContextLoopMs = 100;
constexpr int64_t kHeartbeatMs = 120000;
constexpr int64_t kRefillMs = 3000;

}  // namespace

TransferContext::TransferContext(std::string work_dir, ContextServices services, IntervalScale scale)
    : work_dir_(std::move(work_dir)),
      store_(work_dir_),
      results_(store_),
      queue_(store_),
      config_(work_dir_ + "/trscfg.json"),
      feedback_(store_, queue_, NowMs),
      services_(std::move(services)),
      scale_(scale) {
    config_.LoadConfig();
    // Job-state reports that must not run on the caller's thread wait for the context loop.
    feedback_.SetReportWaker([this] { loop_work_.Raise(); });
    // A shut-down must not wait out a heartbeat or log upload in progress.
    rest_.SetAbortCheck([this] { return !IsRunning(); });
}

TransferContext::~TransferContext() { Shutdown(); }

int32_t TransferContext::Init() {
    device_id_ = GetDeviceId(work_dir_);
    Log().info("DeviceId: {}", device_id_);
    int32_t result = store_.InitSorage();
    if (result != 0) {
        Log().error("InitSorage failed.");
        return result;
    }

    results_.Start();
    auto current_uid = [this] { return CurrentUid(); };
    if (services_.make_walk_thread) {
        walk_thread_ = services_.make_walk_thread(*this);
        if (walk_thread_) walk_thread_->Start();
    }
    dl_fetch_thread_ = std::make_unique<DLQueueFetchThread>(queue_, current_uid, scale_(kRefillMs));
    dl_fetch_thread_->Start();
    up_fetch_thread_ = std::make_unique<UPQueueFetchThread>(queue_, current_uid, scale_(kRefillMs));
    up_fetch_thread_->Start();

    std::lock_guard<std::recursive_mutex> lock(lock_);
    AddWorkers(download_workers_, next_download_number_, config_.max_download_files, false);
    AddWorkers(upload_workers_, next_upload_number_, config_.max_upload_files, true);
    return 0;
}

bool TransferContext::Shutdown() {
    // A shut-down called from a callback runs on an engine thread: that one is stopped, but it cannot be waited for
    // there; it goes on until its callback returns and its pass ends, writing what that pass leaves.
    Thread* const caller = Thread::Current();
    std::vector<std::unique_ptr<TransferWorker>> workers;
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        if (finished_ || (shut_down_ && caller != nullptr)) return false;
        shut_down_ = true;
        for (auto* list : {&download_workers_, &upload_workers_}) {
            for (auto& worker : *list) workers.push_back(std::move(worker));
            list->clear();
        }
        for (auto& worker : retired_workers_) workers.push_back(std::move(worker));
        retired_workers_.clear();
        if (left_running_) workers.push_back(std::move(left_running_));
    }
    // Clear every flag first so that all threads wind down together, then wait for each; the locks are free, so a
    // thread at the start of its pass can still copy the login and see its flag. Joins of threads already joined,
    // and of the calling thread, do nothing.
    Stop();
    for (Thread* thread : {walk_thread_.get(), dl_fetch_thread_.get(), up_fetch_thread_.get()}) {
        if (thread) thread->Stop();
    }
    for (auto& worker : workers) worker->Stop();
    results_.Stop();
    Join();
    for (Thread* thread : {walk_thread_.get(), dl_fetch_thread_.get(), up_fetch_thread_.get()}) {
        if (thread) thread->Join();
    }
    std::unique_ptr<TransferWorker> calling_worker;
    for (auto& worker : workers) {
        if (worker.get() == caller) {
            calling_worker = std::move(worker);
        } else {
            worker->Join();
        }
    }
    // Destroyed here: a worker's destruction also waits for the tasks it started.
    workers.clear();
    // Once no worker hands a result any more, the store side has stored the last one (a worker still running
    // stores its own).
    results_.Join();
    if (caller != nullptr) {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        left_running_ = std::move(calling_worker);
        return false;
    }
    // The store's own thread goes last, and its final checkpoint follows the last write.
    store_.Finish();
    std::lock_guard<std::recursive_mutex> lock(lock_);
    finished_ = true;
    return true;
}

void TransferContext::SetUid(int32_t uid, const std::string& token) {
    Log().info("SetUid, uid : {}, token : {}", uid, kTokenMask);
    bool changed = false;
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        changed = uid != uid_;
        uid_ = uid;
        token_ = UrlEscape(token);
    }
    if (changed) {
        queue_.drain_up_entry();
        queue_.drain_dl_entry();
        queue_.WakeUploadRefill();
        queue_.WakeDownloadRefill();
    }
}

Login TransferContext::CurrentLogin() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    Login login;
    login.uid = uid_;
    login.token = token_;
    login.restapi_prefix = config_.restapi_prefix;
    login.dlapi_prefix = config_.dlapi_prefix;
    return login;
}

int32_t TransferContext::CurrentUid() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return uid_;
}

int32_t TransferContext::SetTransParas(const TAG_TRANS_PARAS& paras) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    config_.SetConfig(&paras);
    if (shut_down_) return 0;
    ResizeWorkers(false);
    ResizeWorkers(true);
    return 0;
}

void TransferContext::ResizeWorkers(bool upload) {
    WorkerList& list = upload ? upload_workers_ : download_workers_;
    const char* name = upload ? "Uploader" : "Downloader";
    // The upload lines end in a space, and only they count the workers left after a removal.
    const char* tail = upload ? " " : "";
    const int32_t size = static_cast<int32_t>(list.size());
    const int32_t d = (upload ? config_.max_upload_files : config_.max_download_files) - size;
    if (d > 0) {
        Log().info("Add{}: count = {}, thread count = {}{}", name, d, size, tail);
        AddWorkers(list, upload ? next_upload_number_ : next_download_number_, d, upload);
        Log().info("Add{}: thread count = {}", name, list.size());
    } else if (d < 0) {
        Log().info("Delete{}: count = {}, thread count = {}{}", name, -d, size, tail);
        RemoveWorkers(list, -d);
        if (upload) Log().info("Delete{}: thread count = {}", name, list.size());
    }
}

void TransferContext::AddWorkers(WorkerList& list, int32_t& next_number, int32_t count, bool upload) {
    const auto& make = upload ? services_.make_uploader : services_.make_downloader;
    if (!make) return;
    for (int32_t i = 0; i < count; ++i) {
        auto worker = make(*this, next_number++);
        if (worker) list.push_back(std::move(worker));
    }
}

void TransferContext::RemoveWorkers(WorkerList& list, int32_t count) {
    // The oldest go first. A removed worker finishes or aborts its file and ends on its own thread; the context
    // loop destroys it once that thread has ended.
    for (int32_t i = 0; i < count && !list.empty(); ++i) {
        list.front()->Stop();
        retired_workers_.push_back(std::move(list.front()));
        list.pop_front();
    }
}

void TransferContext::ReapRetiredWorkers() {
    std::vector<std::unique_ptr<TransferWorker>> ended;
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        auto split = std::stable_partition(retired_workers_.begin(), retired_workers_.end(),
                                           [](const std::unique_ptr<TransferWorker>& w) { return !w->HasEnded(); });
        std::move(split, retired_workers_.end(), std::back_inserter(ended));
        retired_workers_.erase(split, retired_workers_.end());
    }
    // Destroyed outside the lock: a worker's destructor joins its (ended) thread.
}

void TransferContext::StopWorkersOnJob(int32_t kind, int32_t job_id) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    for (auto& worker : kind == JOB_KIND_UPLOAD ? upload_workers_ : download_workers_) {
        if (worker->CurrentJobId() == job_id) worker->SetStopMark();
    }
}

std::vector<int32_t> TransferContext::Numbers(const WorkerList& list) {
    std::vector<int32_t> numbers;
    for (const auto& worker : list) numbers.push_back(worker->Number());
    return numbers;
}

std::vector<int32_t> TransferContext::UploadWorkerNumbers() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return Numbers(upload_workers_);
}

std::vector<int32_t> TransferContext::DownloadWorkerNumbers() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return Numbers(download_workers_);
}

int32_t TransferContext::AddUploadJob(int32_t uid, int32_t job_id, int32_t count,
                                      const TAG_TRANS_UPLOAD_ENTRY* entries) {
    int32_t result = store_.AddUploadJobEx(uid, job_id, count, entries);
    // No file will ever finish to report a job of no files done: the context thread reports it, as callbacks
    // never run on the caller's thread.
    if (result == 0 && count == 0) feedback_.DeferJobStateChanged(job_id, JOB_KIND_UPLOAD, JOB_STATUS_DONE);
    if (result == 0) queue_.WakeUploadRefill();
    return result;
}

int32_t TransferContext::AddDownloadJob(int32_t uid, int32_t job_id, const std::string& folder) {
    int32_t result = store_.AddDownloadJob(uid, job_id, folder.c_str());
    // Queued whatever the result: a job stored before gets its file list asked again.
    QueueFirstList(job_id);
    return result;
}

void TransferContext::QueueFirstList(int32_t job_id) {
    {
        std::lock_guard<std::mutex> hold(unlisted_lock_);
        unlisted_jobs_.insert(job_id);
    }
    new_jobs_.enqueue(job_id);
    loop_work_.Raise();
}

int32_t TransferContext::AddDownloadFiles(int32_t uid, int32_t job_id, int32_t count,
                                          const TAG_TRANS_DOWNLOAD_ENTRY* entries, const std::string& folder) {
    int32_t result = store_.AddDownloadTheFileJob(uid, job_id, count, entries, folder.c_str());
    if (result == 0) queue_.WakeDownloadRefill();
    return result;
}

int32_t TransferContext::RefreshTheJob(int32_t job_id) {
    // Waiting entries of the job go back first, so the refresh cannot leave two copies of a file in flight.
    queue_.drain_dl_entry();
    bool list_again = false;
    int32_t result = store_.RefreshDownloadJob(job_id, list_again);
    queue_.WakeDownloadRefill();
    // The job is listed again at once, as a new one is: it can end only when its list is whole again, and the
    // periodic re-check would leave it unfinished for a whole period with every file back. A job of files asked
    // for by path is those files alone.
    if (result == 0 && list_again) QueueFirstList(job_id);
    return result;
}

void TransferContext::WakeRefill(int32_t kind) {
    if (kind == JOB_KIND_UPLOAD) {
        queue_.WakeUploadRefill();
    } else {
        queue_.WakeDownloadRefill();
    }
}

int32_t TransferContext::SetPrior(int32_t kind, int32_t job_id) {
    // Update first, then drain: a refill between the two would otherwise queue the old order again.
    int32_t result = 0;
    if (kind == JOB_KIND_UPLOAD) {
        result = store_.SetPriorUpload(job_id);
        queue_.drain_up_entry();
    } else {
        result = store_.SetPriorDownload(job_id);
        queue_.drain_dl_entry();
    }
    WakeRefill(kind);
    return result;
}

int32_t TransferContext::CancelPrior(int32_t kind, int32_t job_id) {
    return kind == JOB_KIND_UPLOAD ? store_.CancelPriorUpload(job_id) : store_.CancelPriorDownload(job_id);
}

int32_t TransferContext::ControlTheJob(int32_t uid, int32_t job_id, int32_t kind, int32_t command) {
    int32_t result = feedback_.ControlTheJob(uid, job_id, kind, command);
    // Once the store has decided: every worker that took a file of the job did so before, and has the job as its
    // current one by now (the queue sets it as it hands the file out).
    if (command == JOB_CONTROL_STOP_CMD || command == JOB_CONTROL_DELETE_CMD) StopWorkersOnJob(kind, job_id);
    // The drain held the take-time wake-ups back; a start or a restart made files pending.
    WakeRefill(kind);
    Log().info("Vostrel_ControlTheJob: return {}", result);
    return result;
}

int32_t TransferContext::ControlAllJob(int32_t uid, int32_t kind, int32_t command) {
    const bool upload = kind == JOB_KIND_UPLOAD;
    std::vector<int32_t> ids;
    if (upload) {
        store_.GetTransferringUploadJobIds(uid, ids);
    } else {
        store_.GetDownloadJobIds(uid, ids);
    }
    const bool stops = command == JOB_CONTROL_STOP_CMD || command == JOB_CONTROL_DELETE_CMD;
    const bool drains = stops || command == JOB_CONTROL_RESTART_CMD;
    for (int32_t job_id : ids) {
        int32_t result = upload ? queue_.ControlUploadJob(uid, job_id, command, drains)
                                : queue_.ControlDownloadJob(uid, job_id, command, drains);
        if (stops) StopWorkersOnJob(kind, job_id);  // after the decision, as for one job
        if (result == 0 && command == JOB_CONTROL_DELETE_CMD) feedback_.DropRecord(kind, job_id);
        if (result == 0 && upload && command != JOB_CONTROL_DELETE_CMD) feedback_.RefreshUploadRecord(job_id);
    }
    WakeRefill(kind);
    return 0;
}

int32_t TransferContext::SetTransferServers(int32_t job_id, const std::string& download_prefix,
                                            const std::string& rest_prefix) {
    int32_t result = store_.SetTransferServers(job_id, download_prefix.c_str(), rest_prefix.c_str());
    feedback_.ForgetPrefixes(job_id);
    return result;
}

int32_t TransferContext::SendHeartbeat(const Login& login) {
    RestSession session;
    session.prefix = login.restapi_prefix;
    session.token = login.token;
    session.uid = login.uid;
    session.device_id = device_id_;
    return rest_.Heartbeat(session, work_dir_ + "/transfer.log");
}

void TransferContext::Run() {
    bool heartbeat_sent = false;
    int64_t last_heartbeat_ms = 0;
    while (WaitFor(loop_work_, scale_(kContextLoopMs))) {
        // A pass that throws (out of memory) is logged and the next one goes on: the other threads rely on this one.
        try {
            ReapRetiredWorkers();
            feedback_.RetryDeferredResults();
            feedback_.DeliverDeferredReports();
            Login login = CurrentLogin();
            if (login.uid <= 0) continue;

            // Each step may wait on the farm for a whole request time-out: a shut-down that came meanwhile skips the
            // steps still ahead, so it waits for one request at most, not for all of them.
            int32_t job_id = 0;
            // A list step may have stored new files: the download refill takes them now, not at its next period.
            if (services_.fetch_first_page && new_jobs_.try_dequeue(job_id)) {
                // A step that throws leaves the job waiting for its first list: the next pass lists it again.
                try {
                    services_.fetch_first_page(*this, job_id, login);
                } catch (...) {
                    new_jobs_.enqueue(job_id);
                    throw;
                }
                {
                    std::lock_guard<std::mutex> hold(unlisted_lock_);
                    unlisted_jobs_.erase(job_id);
                }
                queue_.WakeDownloadRefill();
                loop_work_.Raise();  // more jobs may wait
            }
            if (!IsRunning()) break;
            if (services_.requery_job_output && requery_jobs_.try_dequeue(job_id)) {
                services_.requery_job_output(*this, job_id, login);
                queue_.WakeDownloadRefill();
                loop_work_.Raise();
            }
            if (!IsRunning()) break;

            const int64_t now = NowMs();
            if (!heartbeat_sent || now - last_heartbeat_ms >= scale_(kHeartbeatMs).count()) {
                if (services_.heartbeat) services_.heartbeat(*this, login);
                if (!IsRunning()) break;
                if (services_.recheck_download_jobs) {
                    services_.recheck_download_jobs(*this, login);
                    queue_.WakeDownloadRefill();
                }
                heartbeat_sent = true;
                last_heartbeat_ms = now;
            }
        } catch (...) {
            Log().error("context loop: {}", HandledExceptionText());
        }
    }
}

}  // namespace transfer
