#include "download/Downloader.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "download/ResumeState.h"
#include "platform/Clock.h"
#include "platform/Digest.h"
#include "platform/FileSystem.h"
#include "platform/Log.h"
#include "platform/Result.h"
#include "platform/UrlEscape.h"
#include "rest/RestClient.h"

namespace transfer {
namespace {

constexpr int kAttempts = 5;
// A transfer that completed with fewer or more bytes than listed; never leaves the worker.
constexpr int kSizeMismatch = 1000;
constexpr int32_t kNoLimit = std::numeric_limits<int32_t>::max();

// Folder, open and rename failures as transfer codes.
int TransferCode(int32_t fileResult, int other) {
    if (fileResult == kErrorPermissionDenied) return ERROR_PERMISSION_DENIED;
    if (fileResult == kErrorFileNotEnoughSpace) return ERROR_NOT_ENOUGH_SPACE;
    return other;
}

int32_t ReceiveLimit(const TrsConfig& config) {
    const int32_t speed = config.max_download_speed.load();
    return speed > 0 ? speed : kNoLimit;
}

}  // namespace

Downloader::Downloader(DownloadServices services, int32_t number)
    : TransferWorker(number), services_(std::move(services)) {
    Start();
    Log().info("Downloader thread {} start...", number);
}

Downloader::~Downloader() {
    Stop();
    Join();
}

void Downloader::Run() {
    const auto& wait = services_.interval;
    while (IsRunning()) {
        SetCurrentJobId(0);
        TakeStopMark();
        login_ = services_.login();
        if (login_.uid <= 0) {
            SleepFor(wait(100));
            continue;
        }
        DownloadLease entry = services_.queue->TakeDownloadEntry(login_.uid);
        if (!entry) {
            WaitFor(services_.queue->DownloadReady(), wait(200));
            continue;
        }
        SetCurrentJobId(entry->jobId);
        if (TakeStopMark()) {
            services_.queue->PutBackDownloadEntry(std::move(entry));
            continue;
        }
        // Released before it becomes pending, so that the next refill can hand it out at once instead of
        // skipping a file still held.
        const uint64_t file_id = entry->id;
        entry_ = entry.get();
        const bool pending = HandleEntry();
        entry_ = nullptr;
        entry.reset();
        if (pending) services_.store->ResetDownloadFileStatus(file_id, login_.uid);
    }
    SetCurrentJobId(0);
    Log().info("Downloader thread {} exit...", Number());
}

bool Downloader::HandleEntry() {
    const DownloadEntry& entry = *entry_;
    LocalStorage& store = *services_.store;
    TransferFeedback& feedback = *services_.feedback;
    Log().info("Thread {}, uid: {} GOT a download Task: {} {}", Number(), login_.uid, entry.id, entry.path);

    if (!LocalPathInside(entry.downloadDir, entry.path, target_path_)) {
        // Never written; recorded finished with an error so that the job can still complete.
        Log().error("Thread {} download Task: {} , refused path {}", Number(), entry.id, entry.path);
        Complete(ERROR_PERMISSION_DENIED);
        feedback.NotifyDownloadFailed(entry);
        return false;
    }
    temporary_path_ = target_path_ + "._tmp_";

    FileInfo existing;
    const bool exists = GetFileInfo(target_path_, existing) == 0;
    if (exists && !existing.is_directory && existing.size == entry.fileSize) {
        std::string sha1;
        if (FileSha1(target_path_, sha1) == 0 && sha1 == entry.digest) {
            Complete(0);
            Log().info("Download task {} exist, skip...", entry.url);
            return false;
        }
    }
    // An (empty) folder in the target's place would block the rename. A file stays until its replacement is
    // complete and checked.
    if (exists && existing.is_directory) RemovePath(target_path_);

    bool done = false;
    bool pending = false;
    for (int attempt = 1; attempt <= kAttempts && !done && IsRunning(); ++attempt) {
        server_modify_time_ = 0;
        http_status_ = 0;
        const int result = entry.fileSize < kLargeFileSize ? downloadSmallFile() : downloadLargeFile();
        switch (result) {
            case 0:
                // The size was checked before the rename; a target gone now was an orphan (its row was deleted
                // meanwhile) and has been removed again.
                store.DeleteOrphanFile(entry.id, target_path_);
                if (FileExists(target_path_)) {
                    Complete(0);
                    Log().info("Thread {} download Task: {} success.", Number(), entry.id);
                    done = true;
                } else {
                    Log().info("Thread {}, uid: {}, {} fileinfo get failed, retry ... {} ", Number(), login_.uid,
                               entry.path, attempt);
                }
                break;
            case kSizeMismatch:
                Log().info("Thread {}, uid: {}, {} filesize not match, remove {} and retry...{}", Number(),
                           login_.uid, entry.path, temporary_path_, attempt);
                break;
            case ERROR_FILE_CHANGED:
                store.DeleteDownloadFile(entry);
                feedback.NotifyDownloadFailed(entry);
                services_.requery(entry.jobId);
                done = true;
                break;
            case ERROR_ABORTED_BY_CALLBACK:
                pending = true;
                done = true;
                break;
            case ERROR_NETWORK_ERROR:
                SleepFor(services_.interval(1000));
                pending = true;
                feedback.NotifyDownloadFailed(entry);
                Log().info("Thread {}, uid: {}, {} network error, remove {} and retry...{}", Number(), login_.uid,
                           entry.path, temporary_path_, attempt);
                done = true;
                break;
            case ERROR_PERMISSION_DENIED:
            case ERROR_NOT_ENOUGH_SPACE:
            case ERROR_NO_SUCH_FILE:
            case ERROR_OPEN_LOCAL_FILE_FAILED:
            case ERROR_WRITE_LOCAL_FILE_FAILED:
                Log().error("Thread {} download Task: {} , failed: {}.", Number(), entry.id, result);
                feedback.NotifyDownloadFailed(entry);
                Log().info("Thread {}, uid: {}, {} download {}, error {} ,  retry...{}", Number(), login_.uid,
                           entry.path, temporary_path_, ResultName(result), attempt);
                break;
            case ERROR_HTTP_404:
                store.DeleteDownloadFile(entry.id);
                Log().error("Thread {} download Task: {} , failed: {}.", Number(), entry.id, result);
                feedback.NotifyDownloadFailed(entry);
                done = true;
                break;
            case ERROR_HTTP_403:
                Complete(ERROR_HTTP_403);
                Log().error("Thread {} download Task: {} , failed: {}.", Number(), entry.id, result);
                feedback.NotifyDownloadFailed(entry);
                done = true;
                break;
            default:
                pending = true;
                feedback.NotifyDownloadFailed(entry);
                Log().info("Thread {} download Task: {} , error {}\xEF\xBC\x8C error text {} retry {}", Number(),
                           entry.id, result, ResultName(result), attempt);
                done = true;
                break;
        }
    }
    // A worker told to stop between attempts leaves the file to the others instead of keeping it marked taken.
    // After five failed attempts the mark stays, so the file waits for the next start.
    if (!done && !IsRunning()) pending = true;
    return pending;
}

void Downloader::Complete(int32_t error) {
    int32_t status = 0;
    services_.store->DowloadComplete(*entry_, error, status);
    if (status >= JOB_STATUS_STOPED) {
        services_.feedback->NotifyJobStateChanged(entry_->jobId, JOB_KIND_DOWNLOAD, status);
    }
}

int Downloader::downloadSmallFile() {
    resumable_ = false;
    range_.clear();
    curl_.Reset();
    const std::string folder = ParentFolder(temporary_path_);
    const int32_t created = CreateFolders(folder);
    if (created != 0) {
        Log().error("create dir {} failed: {}", folder, ResultName(created));
        return TransferCode(created, 7);  // 7: no named code, handled as "any other"
    }
    const int32_t opened = temporary_.Open(temporary_path_, File::Mode::kWriteTruncate);
    if (opened != 0) {
        Log().error("Open file({}) failed, {}", temporary_path_, ResultName(opened));
        return -1;
    }
    const int result = performDownload();
    temporary_.Close();
    return result;
}

int Downloader::downloadLargeFile() {
    resumable_ = true;
    range_.clear();
    curl_.Reset();
    CreateFolders(ParentFolder(temporary_path_));

    const DownloadEntry& entry = *entry_;
    const ResumeState state(services_.work_dir, entry);
    File::Mode mode = File::Mode::kWriteTruncate;
    bool complete = false;
    if (!state.Exists() || !FileExists(temporary_path_)) {
        state.Write(entry);
    } else {
        std::string text;
        switch (state.Compare(entry, text)) {
            case ResumeState::Match::kUnreadable:
                // Starting over is the only way on: an unreadable state would otherwise fail this file for good.
                Log().error("Parse json failed: {}", text);
                state.Write(entry);
                break;
            case ResumeState::Match::kDifferent:
                state.Write(entry);
                break;
            case ResumeState::Match::kSame: {
                FileInfo info;
                GetFileInfo(temporary_path_, info);
                range_ = fmt::format("{}-", info.size);
                mode = File::Mode::kWriteAppend;
                complete = info.size == entry.fileSize;
                break;
            }
        }
    }
    if (complete) return MoveIntoPlace();

    const int32_t opened = temporary_.Open(temporary_path_, mode);
    if (opened != 0) {
        Log().info("Open file({}) failed: {}", temporary_path_, ResultName(opened));
        return TransferCode(opened, ERROR_OPEN_LOCAL_FILE_FAILED);
    }
    const int result = performDownload();
    temporary_.Close();
    if (result == 0) state.Remove();
    return result;
}

int Downloader::performDownload() {
    const DownloadEntry& entry = *entry_;
    receive_limit_ = ReceiveLimit(*services_.config);
    std::string prefix = services_.feedback->GetDlapiPrefix(entry.jobId);
    if (prefix.empty()) prefix = login_.dlapi_prefix;
    const std::string url = prefix + fmt::format("?token={}&path={}&ts={}&sign={}", login_.token,
                                                 UrlEscape(entry.url), NowSeconds(), kSignature);
    Log().info("download url {}", MaskTokenInUrl(url));

    CURL* curl = curl_.get();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 100L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 20L);
    curl_easy_setopt(curl, CURLOPT_FILETIME, 1L);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Downloader::downloadProgressCallback);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(curl, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(receive_limit_));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Downloader::downloadWriteCallback);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    if (!range_.empty()) curl_easy_setopt(curl, CURLOPT_RANGE, range_.c_str());

    const CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK) {
        CloseTemporary(!resumable_);
        if (code == CURLE_ABORTED_BY_CALLBACK) {
            Log().info("Download aborted by user");
            return ERROR_ABORTED_BY_CALLBACK;
        }
        if (server_modify_time_ > 0 && server_modify_time_ != entry.modifyTime) {
            Log().error("{}, {} file mtime changed: {}", entry.id, entry.url, curl_easy_strerror(code));
            return ERROR_FILE_CHANGED;
        }
        Log().error("{}, {} network error: {}", entry.id, entry.url, curl_easy_strerror(code));
        return ERROR_NETWORK_ERROR;
    }

    http_status_ = curl_.ResponseCode();
    Log().info("download return {} {} {}", http_status_, entry.url, entry.url);
    if (http_status_ == 200 || http_status_ == 206) {
        CloseTemporary(false);
        return MoveIntoPlace();
    }
    CloseTemporary(!resumable_);
    RemovePath(temporary_path_);
    if (http_status_ == 403) return ERROR_HTTP_403;
    if (http_status_ == 404) return ERROR_HTTP_404;
    return ERROR_NETWORK_ERROR;
}

int Downloader::MoveIntoPlace() {
    FileInfo info;
    if (GetFileInfo(temporary_path_, info) != 0 || info.size != entry_->fileSize) {
        // A wrong file never replaces the target; the next attempt starts from byte 0.
        RemovePath(temporary_path_);
        if (resumable_) ResumeState(services_.work_dir, *entry_).Remove();
        return kSizeMismatch;
    }
    const int32_t renamed = RenamePath(temporary_path_, target_path_);
    if (renamed != 0) {
        Log().info("Rename failed: {}", ResultName(renamed));
        return TransferCode(renamed, ERROR_RENAME_FILE_FAILED);
    }
    return 0;
}

void Downloader::CloseTemporary(bool remove) {
    temporary_.Close();
    if (remove) RemovePath(temporary_path_);
}

size_t Downloader::downloadWriteCallback(char* data, size_t size, size_t count, void* self) {
    return static_cast<Downloader*>(self)->Write(data, size * count);
}

size_t Downloader::Write(const char* data, size_t size) {
    const DownloadEntry& entry = *entry_;
    if (http_status_ == 0) {
        http_status_ = curl_.ResponseCode();
        if (http_status_ / 100 != 2) {
            Log().info("download file code {} {}", entry.id, http_status_);
        } else {
            curl_off_t server_time = -1;
            curl_easy_getinfo(curl_.get(), CURLINFO_FILETIME_T, &server_time);
            server_modify_time_ = server_time;
            if (server_modify_time_ != entry.modifyTime && !entry.digest.empty()) {
                Log().info("{} {} file mod_time changeed: {} -- {}", entry.id, entry.path, server_modify_time_,
                           entry.modifyTime);
                return 0;
            }
        }
    }
    if (http_status_ / 100 != 2) return size;
    services_.feedback->AddDownloadBytes(entry.jobId, size);
    return temporary_.Write(data, size) == 0 ? size : 0;
}

int Downloader::downloadProgressCallback(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Downloader*>(self)->Progress();
}

int Downloader::Progress() {
    if (!IsRunning()) {
        Log().info("Stop downloader thread {}", Number());
        return 1;
    }
    if (TakeStopMark()) {
        Log().info("Stop the download job by user, thread {}", Number());
        return 1;
    }
    const int32_t limit = ReceiveLimit(*services_.config);
    if (limit != receive_limit_) {
        receive_limit_ = limit;
        curl_easy_setopt(curl_.get(), CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(limit));
    }
    return 0;
}

}  // namespace transfer
