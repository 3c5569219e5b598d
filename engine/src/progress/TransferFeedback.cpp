#include "progress/TransferFeedback.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/Log.h"
#include "platform/Thread.h"

namespace transfer {
namespace {

// Percent done, held to 0..100: a restarted job may count more bytes than its total. A job of no bytes has all of
// them once every file arrived.
uint32_t Percent(int64_t done, int64_t total, bool allArrived) {
    if (total <= 0) return allArrived ? 100 : 0;
    if (done <= 0) return 0;
    if (done >= total) return 100;
    return static_cast<uint32_t>(done * 100 / total);
}

uint32_t ClampPercent(int32_t percent) {
    return static_cast<uint32_t>(std::min(std::max(percent, 0), 100));
}

void CopyField(char (&field)[TRANSFER_TEXT_SIZE], const std::string& text) {
    size_t n = std::min(text.size(), sizeof field - 1);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

// The bytes of one job's files in a map of parts by job and file id.
int64_t BytesOfJob(const std::unordered_map<int32_t, std::unordered_map<uint64_t, int64_t>>& parts, int32_t jobId) {
    int64_t bytes = 0;
    auto files = parts.find(jobId);
    if (files != parts.end()) {
        for (const auto& file : files->second) bytes += file.second;
    }
    return bytes;
}

// Every file of a done job arrived (a job of no files included).
bool AllArrived(const JobProgressRecord& record) {
    return record.status == JOB_STATUS_DONE && record.doneFileCount == record.fileCount;
}

// Client callbacks in flight on this thread (a callback may call into the engine, and so into another one).
thread_local int t_callbacks_on_thread = 0;

bool DrainsQueue(int32_t command) {
    return command == JOB_CONTROL_STOP_CMD || command == JOB_CONTROL_RESTART_CMD ||
           command == JOB_CONTROL_DELETE_CMD;
}

}  // namespace

TransferFeedback::TransferFeedback(LocalStorage& store, DBQueue& queue, std::function<int64_t()> now_ms)
    : store_(store), queue_(queue), now_ms_(std::move(now_ms)) {}

uint64_t TransferFeedback::TakeSpeedReading(JobProgressRecord& record, int64_t now) {
    const int64_t elapsed = now - record.lastTime;
    if (elapsed <= 0) return 0;
    const int64_t delta = record.doneBytes - record.lastBytes;
    const uint64_t speed = delta > 0 ? static_cast<uint64_t>(delta / (elapsed / 1000.0)) : 0;
    record.lastTime = now;
    record.lastBytes = record.doneBytes;
    return speed;
}

int32_t TransferFeedback::LoadUploadRecord(int32_t jobId, JobProgressRecord& record) {
    StoredJobState state;
    const int32_t result = store_.GetUploadJobState(jobId, state);
    if (result != 0) return result;
    record.jobId = state.jobId;
    record.uid = state.uid;
    record.status = state.status;
    record.totalBytes = state.totalBytes;
    record.storedBytes = state.storedBytes;
    record.doneBytes = state.storedBytes;
    record.fileCount = state.fileCount;
    record.doneFileCount = state.doneFileCount;
    return 0;
}

int32_t TransferFeedback::GetTheUploadTaskProgress(int32_t jobId, TAG_JOB_TRANS_PROGRESS& out) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    auto it = upload_records_.find(jobId);
    if (it == upload_records_.end()) {
        JobProgressRecord stored;
        const int32_t found = LoadUploadRecord(jobId, stored);
        // A job nobody knows answers zeros and no state; no record is kept for it.
        if (found == JOB_CTRL_ERRNO_JOB_IS_NOT_EXIST) {
            out = TAG_JOB_TRANS_PROGRESS{};
            out.job_id = jobId;
            return 0;
        }
        if (found != 0) return -1;
        out.job_id = jobId;
        out.speed = 0;
        // A job of no files is done as soon as it is stored.
        out.progress = UploadPercent(jobId, stored.storedBytes, stored);
        out.status = stored.status;
        out.file_total_count = stored.fileCount;
        out.file_done_count = stored.doneFileCount;
        return 0;
    }

    JobProgressRecord& record = it->second;
    // Live counts only while the job transfers; a stopped or done job shows what the store holds, so done is
    // 100 % exactly when every byte arrived.
    const bool transferring = record.status == JOB_STATUS_TRANSFERING;
    const uint32_t percent = UploadPercent(jobId, transferring ? record.doneBytes : record.storedBytes, record);
    const int64_t now = now_ms_();
    Log().info("delta {}, lastBytes{}, uploadBytes {},  ts {}, lastTime {}", record.doneBytes - record.lastBytes,
               record.lastBytes, record.doneBytes, now, record.lastTime);
    const uint64_t speed = TakeSpeedReading(record, now);
    out.job_id = jobId;
    out.speed = speed;
    out.progress = percent;
    out.status = record.status;
    if (record.instantMark == JOB_STATUS_SUPER_SPEED) {
        out.status = JOB_STATUS_SUPER_SPEED;
        record.instantMark = 0;
    }
    out.file_total_count = record.fileCount;
    out.file_done_count = record.doneFileCount;
    Log().info(
        "TransferFeedback::GetTheUploadTaskProgress jobId: {}, file count {}/{}, content size {}/{}, progress {} , "
        "speed {}, status {}",
        jobId, record.doneFileCount, record.fileCount, record.doneBytes, record.totalBytes, percent, speed,
        record.status);
    if (record.status == JOB_STATUS_DONE) upload_records_.erase(it);
    return 0;
}

int32_t TransferFeedback::GetAllUploadTaskProgress(uint64_t& totalSpeed, uint32_t& totalProgress,
                                                   std::vector<TAG_JOB_TRANS_PROGRESS>& list) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    Log().info("TransferFeedback::GetAllUploadTaskProgress");
    std::vector<int32_t> ids;
    ids.reserve(upload_records_.size());
    for (const auto& item : upload_records_) ids.push_back(item.first);
    totalSpeed = 0;
    totalProgress = 0;
    list.assign(ids.size(), TAG_JOB_TRANS_PROGRESS{});
    for (size_t i = 0; i < ids.size(); ++i) {
        Log().info("TransferFeedback::GetAllUploadTaskProgress, try get progress for job {}", ids[i]);
        // The record's own state counts, not the reported one (which may be the 7 of an instant upload).
        auto it = upload_records_.find(ids[i]);
        const bool transferring = it != upload_records_.end() && it->second.status == JOB_STATUS_TRANSFERING;
        GetTheUploadTaskProgress(ids[i], list[i]);
        if (transferring) totalSpeed += list[i].speed;
    }
    return 0;
}

int64_t TransferFeedback::LiveDownloadBytes(int32_t jobId) {
    std::lock_guard<std::mutex> lock(download_lock_);
    return BytesOfJob(parts_on_disk_, jobId);
}

TransferFeedback::PartsByJob& TransferFeedback::UploadParts() {
    // What an earlier engine kept is read once, before this one first counts or changes a part; from then on the
    // map follows every change. A file a worker holds already replaces its part once the farm answers.
    if (!upload_parts_read_) {
        upload_parts_read_ = true;
        std::vector<ConfirmedUploadPart> stored;
        store_.GetConfirmedUploadParts(stored);
        for (const ConfirmedUploadPart& part : stored) upload_parts_[part.jobId].emplace(part.fileId, part.bytes);
    }
    return upload_parts_;
}

int64_t TransferFeedback::KeptUploadBytes(int32_t jobId) {
    return BytesOfJob(UploadParts(), jobId);
}

uint32_t TransferFeedback::UploadPercent(int32_t jobId, int64_t done, const JobProgressRecord& record) {
    const uint32_t percent = Percent(done + KeptUploadBytes(jobId), record.totalBytes, AllArrived(record));
    // Every byte sent is not every file arrived: the farm may still assemble the last one.
    return percent == 100 && record.status != JOB_STATUS_DONE ? 99 : percent;
}

void TransferFeedback::FillDownloadProgress(int32_t jobId, int32_t status, int32_t percent,
                                            TAG_JOB_TRANS_PROGRESS& out) {
    out.job_id = jobId;
    out.progress = ClampPercent(percent);
    out.status = status;
    out.speed = 0;
    std::lock_guard<std::mutex> lock(download_lock_);
    auto it = download_records_.find(jobId);
    if (it != download_records_.end()) {
        out.speed = TakeSpeedReading(it->second, now_ms_());
        if (status == JOB_STATUS_DONE) download_records_.erase(it);
    }
}

int32_t TransferFeedback::GetDownloadPorogress(int32_t jobId, TAG_JOB_TRANS_PROGRESS& out) {
    // No progress lock: the workers' counts take the download lock alone, which the store asks for with the row.
    bool justDone = false;
    int32_t percent = 0;
    int32_t status = 0;
    const int32_t result = store_.GetDownloadPorogress(
        jobId, percent, status, [this](int32_t job) { return LiveDownloadBytes(job); }, &justDone);
    if (result != 0) {
        Log().error("GetDownloadPorogress jobId = {} do not exist.", jobId);
        return result;
    }
    FillDownloadProgress(jobId, status, percent, out);
    if (justDone) DeferJobStateChanged(jobId, JOB_KIND_DOWNLOAD, JOB_STATUS_DONE);
    return 0;
}

int32_t TransferFeedback::GetAllDownloadTaskProgress(int32_t uid, uint64_t& totalSpeed, uint32_t& totalProgress,
                                                     std::vector<TAG_JOB_TRANS_PROGRESS>& list) {
    totalSpeed = 0;
    totalProgress = 0;
    std::vector<int32_t> done;
    // One statement for all the jobs: a poll costs one row per job, however many files they hold. Each job's bytes
    // in flight are read with its row (GetDownloadPorogress).
    std::vector<DownloadJobFigures> jobs;
    store_.GetDownloadJobFigures(uid, jobs, [this](int32_t job) { return LiveDownloadBytes(job); });
    list.assign(jobs.size(), TAG_JOB_TRANS_PROGRESS{});
    for (size_t i = 0; i < jobs.size(); ++i) {
        bool justDone = false;
        const int32_t percent = store_.SettleDownloadProgress(jobs[i], jobs[i].liveBytes, &justDone);
        FillDownloadProgress(jobs[i].jobId, jobs[i].status, percent, list[i]);
        totalSpeed += list[i].speed;
        if (justDone) done.push_back(jobs[i].jobId);
    }
    for (int32_t jobId : done) DeferJobStateChanged(jobId, JOB_KIND_DOWNLOAD, JOB_STATUS_DONE);
    return 0;
}

int32_t TransferFeedback::ControlTheJob(int32_t uid, int32_t jobId, int32_t kind, int32_t command) {
    const bool upload = kind == JOB_KIND_UPLOAD;
    // Queued entries of a stopped, restarted or deleted job go back to the store before it decides, with no refill
    // in between.
    const bool drain = DrainsQueue(command);
    int32_t result = upload ? queue_.ControlUploadJob(uid, jobId, command, drain)
                            : queue_.ControlDownloadJob(uid, jobId, command, drain);
    if (result != 0) return result;
    if (!upload) return ControlDownloadRecord(jobId, command);

    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (command == JOB_CONTROL_DELETE_CMD) {
        upload_done_told_.erase(jobId);
        end_after_failures_.erase(jobId);
        UploadParts().erase(jobId);
    }
    auto it = upload_records_.find(jobId);
    if (it == upload_records_.end()) return 0;
    if (command != JOB_CONTROL_DELETE_CMD) {
        RefreshUploadRecord(jobId);
        return 0;
    }
    upload_records_.erase(it);
    store_.DeleteUploadJob(jobId);
    return 0;
}

int32_t TransferFeedback::ControlDownloadRecord(int32_t jobId, int32_t command) {
    {
        std::lock_guard<std::mutex> lock(download_lock_);
        if (command == JOB_CONTROL_DELETE_CMD) parts_on_disk_.erase(jobId);
        auto it = download_records_.find(jobId);
        if (it == download_records_.end()) return 0;
        if (command != JOB_CONTROL_DELETE_CMD) {
            if (command == JOB_CONTROL_STOP_CMD) it->second.status = JOB_STATUS_STOPED;
            if (command == JOB_CONTROL_START_CMD || command == JOB_CONTROL_RESTART_CMD) {
                it->second.status = JOB_STATUS_TRANSFERING;
            }
            return 0;
        }
        download_records_.erase(it);
    }
    // The download lock is a leaf: the store is written after it is let go.
    store_.DeleteDownloadJob(jobId);
    return 0;
}

void TransferFeedback::DropRecord(int32_t kind, int32_t jobId) {
    if (kind != JOB_KIND_UPLOAD) {
        std::lock_guard<std::mutex> lock(download_lock_);
        download_records_.erase(jobId);
        parts_on_disk_.erase(jobId);
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(lock_);
    upload_records_.erase(jobId);
    upload_done_told_.erase(jobId);
    end_after_failures_.erase(jobId);
    UploadParts().erase(jobId);
}

void TransferFeedback::RefreshUploadRecord(int32_t jobId) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    auto it = upload_records_.find(jobId);
    StoredJobState state;
    // The store decides: a last file may have finished the job between a command and this lock.
    if (it != upload_records_.end() && store_.SettleUploadJob(jobId, state) == 0) it->second.status = state.status;
}

void TransferFeedback::DropUploadPart(int32_t jobId, uint64_t fileId) {
    PartsByJob& parts = UploadParts();
    auto files = parts.find(jobId);
    if (files == parts.end()) return;
    files->second.erase(fileId);
    if (files->second.empty()) parts.erase(files);
}

void TransferFeedback::UploadFileStarted(int32_t jobId, uint64_t fileId, int64_t held) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    UploadParts()[jobId][fileId] = held;  // even 0: the blocks confirmed next join it
}

void TransferFeedback::UploadBlockConfirmed(int32_t jobId, uint64_t fileId, int64_t counted, int64_t size) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // One step, so that no poll sees the block neither sent nor confirmed.
    auto it = upload_records_.find(jobId);
    if (it != upload_records_.end()) it->second.doneBytes -= counted;
    // A job deleted meanwhile took the file's part with it and keeps none.
    PartsByJob& parts = UploadParts();
    auto files = parts.find(jobId);
    if (files == parts.end()) return;
    auto part = files->second.find(fileId);
    if (part != files->second.end()) part->second += size;
}

void TransferFeedback::UploadFileWhole(int32_t jobId, uint64_t fileId, int64_t size, uint8_t mark) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    DropUploadPart(jobId, fileId);
    SetJobUploadBytes(jobId, size, mark);
}

void TransferFeedback::UploadFileLetGo(int32_t jobId, uint64_t fileId, int64_t kept) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (kept <= 0) {
        DropUploadPart(jobId, fileId);  // nothing kept: an older part goes
        return;
    }
    auto it = upload_records_.find(jobId);
    if (it != upload_records_.end()) it->second.doneBytes -= kept;
    UploadParts()[jobId][fileId] = kept;
}

void TransferFeedback::DownloadFileStarted(int32_t jobId, uint64_t fileId, int64_t onDisk) {
    std::lock_guard<std::mutex> lock(download_lock_);
    parts_on_disk_[jobId][fileId] = onDisk;
}

void TransferFeedback::DownloadFileEnded(int32_t jobId, uint64_t fileId, int64_t kept, bool waiting) {
    std::lock_guard<std::mutex> lock(download_lock_);
    if (!waiting) waits_told_.erase(fileId);
    if (kept > 0) {
        parts_on_disk_[jobId][fileId] = kept;
        return;
    }
    auto files = parts_on_disk_.find(jobId);
    if (files == parts_on_disk_.end()) return;
    files->second.erase(fileId);
    if (files->second.empty()) parts_on_disk_.erase(files);
}

void TransferFeedback::AddDownloadBytes(int32_t jobId, uint64_t fileId, uint64_t count) {
    std::lock_guard<std::mutex> lock(download_lock_);
    parts_on_disk_[jobId][fileId] += static_cast<int64_t>(count);
    auto it = download_records_.find(jobId);
    if (it != download_records_.end()) {
        it->second.doneBytes += static_cast<int64_t>(count);
        return;
    }
    JobProgressRecord record;
    record.jobId = jobId;
    record.lastTime = now_ms_();
    record.doneBytes = static_cast<int64_t>(count);
    download_records_.emplace(jobId, record);
}

void TransferFeedback::SetJobUploadBytes(int32_t jobId, int64_t change, uint8_t mark) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    auto it = upload_records_.find(jobId);
    if (it != upload_records_.end()) {
        it->second.doneBytes += change;
        if (mark == JOB_STATUS_SUPER_SPEED) it->second.instantMark = JOB_STATUS_SUPER_SPEED;
        return;
    }
    // Only the making of a record is logged: this is called for every chunk sent.
    JobProgressRecord record;
    if (LoadUploadRecord(jobId, record) == 0) {
        record.lastTime = now_ms_();
        record.lastBytes = record.storedBytes;
        record.doneBytes = record.storedBytes + change;
        if (mark == JOB_STATUS_SUPER_SPEED) record.instantMark = JOB_STATUS_SUPER_SPEED;
        upload_records_.emplace(jobId, record);
    }
    Log().info("SetJobUploadBytes jobId: {}, file count {}/{}, content size {}/{}", jobId, record.doneFileCount,
               record.fileCount, record.doneBytes, record.totalBytes);
}

JobProgressRecord* TransferFeedback::UploadRecord(int32_t jobId) {
    auto it = upload_records_.find(jobId);
    if (it != upload_records_.end()) return &it->second;
    JobProgressRecord record;
    if (LoadUploadRecord(jobId, record) != 0) return nullptr;
    record.lastTime = now_ms_();
    record.lastBytes = record.storedBytes;
    return &upload_records_.emplace(jobId, record).first->second;
}

int64_t TransferFeedback::UploadedBytes(const UploadEntry& entry, int32_t status, int32_t error) {
    // An uploaded file counts exactly its size, however many bytes its attempts sent; nothing else stays counted.
    return status == 2 && error == 0 ? entry.fileSize : 0;
}

TransferFeedback::UploadFileEnd TransferFeedback::EndUploadFile(const UploadEntry& entry, int32_t status,
                                                               int32_t error, bool withInfo, int64_t counted) {
    // Outside the progress lock: a poll must not wait behind the store's checkpoint nor its commit.
    store_.AwaitLogRoom();
    LocalStorage::UploadRecord record;
    StoredJobState state;
    record.changed = store_.EndUploadFile(entry, status, error, withInfo, UploadedBytes(entry, status, error),
                                          status == 2 ? &state : nullptr);
    record.settled = state;
    return UploadFileRecorded(entry, status, error, counted, record);
}

TransferFeedback::UploadFileEnd TransferFeedback::UploadFileRecorded(const UploadEntry& entry, int32_t status,
                                                                    int32_t error, int64_t counted,
                                                                    const LocalStorage::UploadRecord& record) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    UploadFileEnd end;
    const bool finished = status == 2;
    const int64_t added = UploadedBytes(entry, status, error);
    const StoredJobState& state = record.settled;
    end.stored = record.changed == 1;
    end.unstored = record.changed < 0;
    // A given-up file's failure is still to be reported; its job's end waits for that report.
    if (end.stored && finished && error != 0) {
        ++failures_unreported_[entry.jobId];
        end.failureToReport = true;
    }
    auto it = upload_records_.find(entry.jobId);
    if (it != upload_records_.end()) {
        JobProgressRecord& progress = it->second;
        progress.doneBytes -= counted;
        // The store's figure after this file: a record made from the store once the file was written holds the
        // file's bytes already, and gains nothing.
        if (end.stored && added != 0 && state.storedBytes > progress.storedBytes) {
            progress.doneBytes += state.storedBytes - progress.storedBytes;
            progress.storedBytes = state.storedBytes;
        }
        progress.doneBytes = std::max(progress.doneBytes, progress.storedBytes);
    }
    if (!end.stored || !finished || state.jobId != entry.jobId) return end;
    JobProgressRecord* job = nullptr;
    if (it != upload_records_.end()) {
        job = &it->second;
        if (error == 0) ++job->doneFileCount;  // done files are the ones that arrived
    } else {
        // Made from the store, which holds this file's result already.
        job = UploadRecord(entry.jobId);
        if (!job) return end;
    }
    job->status = state.status;
    job->fileCount = state.fileCount;
    job->totalBytes = state.totalBytes;  // follows the sizes its files were sent with
    // A record made while a file's result was being written may count that file twice; only the end is exact.
    job->doneFileCount = state.status == JOB_STATUS_DONE
                             ? state.doneFileCount
                             : std::max(0, std::min(job->doneFileCount, state.fileCount - 1));
    Log().info("Upload File Completed jobId: {}, file count {}/{}, content size {}/{}", entry.jobId,
               job->doneFileCount, job->fileCount, job->doneBytes, job->totalBytes);
    if (state.status == JOB_STATUS_DONE && upload_done_told_.insert(entry.jobId).second) {
        // Reported after every failure of its files: by the last reporter of one when any is outstanding.
        auto pending = failures_unreported_.find(entry.jobId);
        if (pending != failures_unreported_.end() && pending->second > 0) {
            end_after_failures_.insert(entry.jobId);
        } else {
            end.jobDone = true;
        }
    }
    return end;
}

bool TransferFeedback::FailureReported(int32_t jobId) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    auto pending = failures_unreported_.find(jobId);
    if (pending == failures_unreported_.end()) return false;
    if (--pending->second > 0) return false;
    failures_unreported_.erase(pending);
    return end_after_failures_.erase(jobId) > 0;
}

// An admitted callback, counted in flight from its admission to its end, by return or by throw.
class TransferFeedback::InFlight {
public:
    explicit InFlight(TransferFeedback& feedback) : feedback_(feedback), admitted_(feedback.EnterCallback()) {}
    ~InFlight() {
        if (admitted_) feedback_.LeaveCallback();
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    bool admitted() const { return admitted_; }

private:
    TransferFeedback& feedback_;
    const bool admitted_;
};

template <typename Call>
void TransferFeedback::CallClient(const char* name, Call call) {
    const InFlight in_flight(*this);
    if (!in_flight.admitted()) return;
    try {
        call();
    } catch (...) {
        // The client's fault, not the engine thread's: the thread goes on as if the report had been taken.
        try {
            Log().error("the client's {} callback threw: {}", name, HandledExceptionText());
        } catch (...) {
        }
    }
}

void TransferFeedback::FireFailedList(int32_t jobId, int32_t fileType, const std::string& localPath,
                                      const std::string& remotePath) {
    TransFailedListCallback cb = failed_list_cb_.load();
    if (!cb) return;
    TAG_TRANS_UPLOAD_ENTRY record{};
    record.file_type = fileType;
    CopyField(record.local_path, localPath);
    CopyField(record.remote_path, remotePath);
    CallClient("failed-list", [&] { cb(jobId, 2, 1, &record); });
}

void TransferFeedback::NotifyUploadFailed(const UploadEntry& entry, int32_t code) {
    FireFailedList(entry.jobId, entry.fileType, entry.localPath, entry.remotePath);
    if (code == ERROR_HTTP_403 || code == ERROR_BAD_REQUEST) NotifyJobStateChanged(entry.jobId, JOB_KIND_UPLOAD, code);
}

void TransferFeedback::NotifyDownloadFailed(const DownloadEntry& entry) {
    FireFailedList(entry.jobId, 2, entry.path, entry.path);
}

void TransferFeedback::NotifyDownloadCause(const DownloadEntry& entry, int32_t code, bool waits) {
    if (waits) {
        std::lock_guard<std::mutex> lock(download_lock_);
        if (!waits_told_.insert(entry.id).second) return;
    }
    NotifyJobStateChanged(entry.jobId, JOB_KIND_DOWNLOAD, code);
}

void TransferFeedback::NotifyJobStateChanged(int32_t jobId, int32_t kind, int32_t status) {
    JobStateChangedCallback cb = job_state_cb_.load();
    if (cb) CallClient("job-state", [&] { cb(jobId, kind, status); });
}

bool TransferFeedback::EnterCallback() {
    std::lock_guard<std::mutex> lock(callback_lock_);
    if (callbacks_stopped_) return false;
    ++callbacks_in_flight_;
    ++t_callbacks_on_thread;
    return true;
}

void TransferFeedback::LeaveCallback() {
    {
        std::lock_guard<std::mutex> lock(callback_lock_);
        --callbacks_in_flight_;
        --t_callbacks_on_thread;
    }
    callbacks_left_.notify_all();
}

void TransferFeedback::StopCallbacks() {
    std::unique_lock<std::mutex> lock(callback_lock_);
    callbacks_stopped_ = true;
    callbacks_left_.wait(lock, [this] { return callbacks_in_flight_ <= t_callbacks_on_thread; });
}

bool TransferFeedback::InCallback() { return t_callbacks_on_thread > 0; }

void TransferFeedback::DeferResult(std::function<bool()> store) {
    std::lock_guard<std::mutex> lock(deferred_lock_);
    deferred_.push_back(std::move(store));
}

void TransferFeedback::RetryDeferredResults() {
    std::deque<std::function<bool()>> kept;
    {
        std::lock_guard<std::mutex> lock(deferred_lock_);
        kept.swap(deferred_);
    }
    // The first one the store still refuses ends the pass: on a busy file every further try would wait its busy
    // timeout. The refused one goes behind the others, so that a result the store refuses for good (its own row
    // refuses the write) holds none of them up: the next pass begins with the ones after it.
    size_t stored = 0;
    for (; !kept.empty() && kept.front()(); ++stored) kept.pop_front();
    if (stored > 0) Log().info("{} kept result(s) stored", stored);
    if (kept.empty()) return;
    std::lock_guard<std::mutex> lock(deferred_lock_);
    deferred_.insert(deferred_.begin(), std::make_move_iterator(kept.begin() + 1),
                     std::make_move_iterator(kept.end()));
    deferred_.push_back(std::move(kept.front()));
}

void TransferFeedback::SetReportWaker(std::function<void()> wake) {
    std::lock_guard<std::mutex> lock(reports_lock_);
    wake_reports_ = std::move(wake);
}

void TransferFeedback::DeferJobStateChanged(int32_t jobId, int32_t kind, int32_t status) {
    std::function<void()> wake;
    {
        std::lock_guard<std::mutex> lock(reports_lock_);
        deferred_reports_.push_back({jobId, kind, status});
        wake = wake_reports_;
    }
    if (wake) wake();
}

void TransferFeedback::DeliverDeferredReports() {
    std::vector<DeferredReport> reports;
    {
        std::lock_guard<std::mutex> lock(reports_lock_);
        reports.swap(deferred_reports_);
    }
    for (const DeferredReport& report : reports) NotifyJobStateChanged(report.jobId, report.kind, report.status);
}

void TransferFeedback::CheckDownloadJobDone(int32_t jobId) {
    if (store_.CompleteDownloadJob(jobId) == 1) NotifyJobStateChanged(jobId, JOB_KIND_DOWNLOAD, JOB_STATUS_DONE);
}

std::string TransferFeedback::GetDlapiPrefix(int32_t jobId) {
    std::lock_guard<std::mutex> lock(prefix_lock_);
    auto it = dlapi_prefixes_.find(jobId);
    if (it == dlapi_prefixes_.end()) it = dlapi_prefixes_.emplace(jobId, store_.GetDlapiPrefix(jobId)).first;
    return it->second;
}

std::string TransferFeedback::GetRestapiPrefix(int32_t jobId) {
    std::lock_guard<std::mutex> lock(prefix_lock_);
    auto it = restapi_prefixes_.find(jobId);
    if (it == restapi_prefixes_.end()) it = restapi_prefixes_.emplace(jobId, store_.GetRestapiPrefix(jobId)).first;
    return it->second;
}

void TransferFeedback::ForgetPrefixes(int32_t jobId) {
    std::lock_guard<std::mutex> lock(prefix_lock_);
    dlapi_prefixes_.erase(jobId);
    restapi_prefixes_.erase(jobId);
}

}  // namespace transfer
