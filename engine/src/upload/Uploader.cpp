#include "upload/Uploader.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <memory>
#include <new>

#include <spdlog/fmt/fmt.h>

#include "platform/Digest.h"
#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "platform/Log.h"
#include "platform/Result.h"
#include "platform/Thread.h"
#include "platform/UrlEscape.h"
#include "upload/LargeFileUpload.h"

namespace transfer {
namespace {

constexpr const char* kVersion = TRANSFER_VERSION_TEXT;
constexpr long kSmallUploadBuffer = 163840;
// Files below this size are read once: the digest and the request body are the same bytes, sent with the request's
// headers.
constexpr int64_t kOneReadLimit = 1048576;
constexpr int64_t kResentPauseMs = 500;

#ifdef _WIN32
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}
#endif

// The user's own folder, the only place where the client leaves its temporary scene archives.
std::string UserFolder() {
#ifdef _WIN32
    return GetEnv("USERPROFILE");
#else
    return GetEnv("HOME");
#endif
}

bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

Uploader::Uploader(UploadServices services, int32_t number)
    : TransferWorker(number), services_(std::move(services)), multi_(curl_multi_init(), &curl_multi_cleanup) {
    if (!multi_) throw std::bad_alloc();
    rest_.SetAbortCheck([this] { return !IsRunning(); });
}

Uploader::~Uploader() {
    Stop();
    Join();
    Log().info("Uploader {} exit...", Number());
    // The members go next; the map of assembly handles waits for every assembly task still running.
}

std::unique_ptr<Uploader> Uploader::CreateUploader(UploadServices services, int32_t number) {
    auto worker = std::make_unique<Uploader>(std::move(services), number);
    worker->Start();
    Log().info("Uploader {} start...", number);
    return worker;
}

std::string Uploader::ModifiedTimeText(int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
    gmtime_r(&t, &parts);
    return fmt::format("{}-{}-{}_{}-{}-{}", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                       parts.tm_min, parts.tm_sec);
}

std::string Uploader::W3cTimeText(int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
    gmtime_r(&t, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

bool Uploader::SentAgain(int32_t result) {
    return result == 4 || result == 11 || result == 12 || result == ERROR_OPEN_LOCAL_FILE_FAILED;
}

int32_t Uploader::LocalFileFailure(int32_t failure) {
    return failure == kErrorOutOfResources ? ERROR_OPEN_LOCAL_FILE_FAILED : 10;
}

bool Uploader::IsTemporarySceneArchive(const std::string& local_path, const std::string& home) {
    if (!EndsWith(local_path, ".7z")) return false;
    auto separator = [](char c) { return c == '/' || c == '\\'; };
    std::string folder = home;
    while (!folder.empty() && separator(folder.back())) folder.pop_back();
    if (folder.empty() || local_path.size() <= folder.size() || !separator(local_path[folder.size()])) return false;
    // The user's folder is compared as Windows does on Windows (any case), exactly elsewhere.
#ifdef _WIN32
    if (Lower(local_path.substr(0, folder.size())) != Lower(folder)) return false;
#else
    if (local_path.compare(0, folder.size(), folder) != 0) return false;
#endif
    // The folders between the user's folder and the archive; ".." could lead out of the user's folder.
    bool inside_temp = false;
    size_t start = folder.size() + 1;
    for (size_t end = start; end < local_path.size(); ++end) {
        if (!separator(local_path[end])) continue;
        const std::string part = local_path.substr(start, end - start);
        if (part == "..") return false;
        if (part == "temp_scene_file") inside_temp = true;
        start = end + 1;
    }
    return inside_temp;
}

int64_t Uploader::SendLimit() const {
    const int32_t limit = services_.config.max_upload_speed.load();
    return limit > 0 ? limit : kNoLimit;
}

std::string Uploader::RestPrefix(int32_t job_id) {
    std::string prefix = services_.feedback.GetRestapiPrefix(job_id);
    return prefix.empty() ? rest_prefix_ : prefix;
}

void Uploader::Run() {
    while (IsRunning()) {
        SetCurrentJobId(0);
        TakeStopMark();
        const Login login = services_.login();
        uid_ = login.uid;
        token_ = login.token;
        rest_prefix_ = login.restapi_prefix;
        if (uid_ <= 0) {
            RecordUploaded();
            // The refill that follows a log-in raises the signal.
            WaitFor(services_.queue.UploadReady(), services_.interval(500));
            continue;
        }
        // A farm that stopped answering is asked by one worker at a time, once its pause has ended; the others wait
        // here, holding no file.
        FarmPause& farm = services_.queue.UploadFarm();
        bool probe = false;
        std::chrono::milliseconds paused{0};
        if (!farm.MayAsk(FarmPause::Clock::now(), probe, paused)) {
            RecordUploaded();
            WaitFor(services_.queue.UploadReady(), paused);
            continue;
        }
        probe_ = probe;
        farm_failed_ = false;
        entry_ = services_.queue.TakeUploadEntry(uid_, this);  // its job becomes the current one
        if (!entry_) {
            farm.Released(probe_.exchange(false));
            RecordUploaded();
            WaitFor(services_.queue.UploadReady(), services_.interval(5000));
            continue;
        }
        counted_ = 0;
        if (StopMarkSet()) {
            farm.Released(probe_.exchange(false));
            services_.queue.PutBackUploadEntry(std::move(entry_));
            continue;
        }
        entry_->uid = uid_;
        Log().info("Thread {},uid: {}  GOT a upload Task: {} {}\n", Number(), uid_, entry_->id, entry_->localPath);

        try {
            const int32_t digest_result = refreshDigest(*entry_);
            if (digest_result < 0) {
                Log().error("Caculate file digest jobid: {}, {} {}", entry_->jobId, entry_->localPath,
                            ResultName(digest_result));
                // Given up, so that its job can end with the other files, unless the cause passes.
                handleResult(LocalFileFailure(digest_result));
                continue;
            }
            if (entry_->digest.empty()) Log().error("still blank digest");
            if (!IsRunning()) {
                farm.Released(probe_.exchange(false));
                RecordUploaded();
                services_.store.ResetUploadFileStatus(*entry_);  // another worker, or the next start, sends it
                entry_.reset();
                break;
            }
            int32_t result = 0;
            if (entry_->fileSize <= kSmallFileLimit) {
                result = uploadSmallFile();
            } else {
                RecordUploaded();
                result = LargeFileUpload(*this).UploadLargeFile();
            }
            Log().info("Upload done jobid: {}, {} result {}", CurrentJobId(), entry_ ? entry_->localPath : "",
                       result);
            handleResult(result);
        } catch (...) {
            AfterThrow();
        }
    }
    RecordUploaded();
}

int32_t Uploader::refreshDigest(UploadEntry& entry) {
    info_unsaved_ = false;
    body_loaded_ = false;
    FileInfo info;
    const int32_t stat_result = GetFileInfo(entry.localPath, info);
    if (stat_result != 0) {
        Log().error("stat upload file {} failed", entry.localPath);
        return stat_result;
    }
    // Reading a plain file below the limit is part of sending it; anything else may take long (a FIFO has no size
    // that bounds its read).
    const bool one_read = info.is_regular && info.size < kOneReadLimit;
    if (!one_read) RecordUploaded();
    if (one_read) {
        const int32_t read_result = LoadFile(entry.localPath, body_, static_cast<size_t>(info.size));
        if (read_result != 0) return read_result;
        info.size = static_cast<int64_t>(body_.size());  // a file that shrank meanwhile is sent as it is now
        body_loaded_ = true;
    }
    if (!entry.digest.empty() && entry.fileSize == info.size && entry.modifyTime == info.mtime_seconds) return 0;

    std::string digest = kPlaceholderDigest;
    const int32_t hash_type = services_.config.hash_type.load();
    int32_t result = 0;
    if (hash_type == 2) {
        if (body_loaded_) {
            digest = SampledSha1(body_.data(), body_.size());
        } else {
            result = SampledFileSha1(entry.localPath, digest);
        }
    } else if (hash_type == 4) {
        if (body_loaded_) {
            digest = DigestHex(DigestAlgorithm::kSha1, body_);
        } else {
            result = FileSha1(entry.localPath, digest);
        }
    }
    if (result != 0) return result;
    entry.digest = digest;
    entry.fileSize = info.size;
    entry.modifyTime = info.mtime_seconds;
    // A one-request upload stores them with its result; a block-wise upload is resumed by its digest after a
    // restart, so it needs them stored first.
    if (entry.fileSize > kSmallFileLimit) {
        services_.store.UpdateUploadFileInfo(entry);
    } else {
        info_unsaved_ = true;
    }
    return 0;
}

int32_t Uploader::uploadSmallFile() {
    UploadEntry& entry = *entry_;
    File file;
    if (!body_loaded_) {
        RecordUploaded();  // this file is read while it is sent
        const int32_t open_result = file.Open(entry.localPath, File::Mode::kRead);
        if (open_result != 0) {
            Log().error("uploader open file failed: {} {}", entry.localPath, ResultName(open_result));
            return LocalFileFailure(open_result);
        }
    }
    const std::string time_text = ModifiedTimeText(entry.modifyTime);
    Log().info("upload small file {} init {}  {}  {} {}  {}", Number(), entry.remotePath, entry.modifyTime, time_text,
               W3cTimeText(entry.modifyTime), entry.fileSize);
    const std::string url =
        RestPrefix(entry.jobId) +
        fmt::format("/simple_upload?path={}&size={}&digest={}&jobid={}&uid={}&file_type={}&token={}&ver={}"
                    "&hash_type={}&last_modified_time={}",
                    UrlEscape(entry.remotePath), entry.fileSize, entry.digest, entry.jobId, entry.uid,
                    entry.fileType, token_, kVersion, services_.config.hash_type.load(), time_text);
    handle_.Reset();
    Log().info("upload small file url {}", MaskTokenInUrl(url));
    send_limit_ = SendLimit();
    input_ = &file;
    read_failed_ = false;

    CURL* curl = handle_.get();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // No wait for the farm's "100 Continue": that round trip costs more than the bodies of one request, and the
    // farm answers a refused upload once the body is in.
    curl_slist* list = curl_slist_append(nullptr, "Expect:");
    if (body_loaded_) {
        // The same PUT, its body given whole; libcurl would label such a body a form.
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body_.data());
        if (curl_slist* longer = curl_slist_append(list, "Content-Type:")) list = longer;
    } else {
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, &Uploader::uploadReadCallback);
        curl_easy_setopt(curl, CURLOPT_READDATA, this);
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(entry.fileSize));
    }
    const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, &curl_slist_free_all);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 20L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Uploader::uploadWriteCallback);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, kSmallUploadBuffer);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Uploader::uploadProgressCallback);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_MAX_SEND_SPEED_LARGE, static_cast<curl_off_t>(send_limit_));
    const auto sent = FarmPause::Clock::now();
    const CURLcode code = Perform();
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    input_ = nullptr;
    if (body_loaded_) CountBodyBytesSent();
    // A stop or a local read that failed before the farm answered says nothing of the farm.
    TellFarm((code == CURLE_ABORTED_BY_CALLBACK || read_failed_) && handle_.ResponseCode() == 0,
             RetryOf(code, handle_.ResponseCode(), false), sent);

    int32_t result = 0;
    if (code != CURLE_OK) {
        Log().error("Upload task: {}, network error: {}", entry.id,
                    read_failed_ ? "local file read failed" : curl_easy_strerror(code));
        result = 4;
    } else {
        // The status comes from the finished transfer, never from whether a body arrived.
        const long status = handle_.ResponseCode();
        Log().info("upload small file {}, {}, status code {}", entry.id, entry.localPath, status);
        switch (status) {
            case 200:
                if (counted_ == 0) {
                    services_.feedback.SetJobUploadBytes(entry.jobId, entry.fileSize, 7);
                    counted_ = entry.fileSize;
                }
                result = 0;
                break;
            case 400: result = 11; break;
            case 403: result = 8; break;
            case 404: result = 9; break;
            case 410: result = 16; break;
            case 500:
            case 502:
            case 503: result = 12; break;
            default: result = static_cast<int32_t>(status); break;
        }
    }
    return result;
}

size_t Uploader::uploadReadCallback(char* buffer, size_t size, size_t count, void* self) {
    auto* worker = static_cast<Uploader*>(self);
    // Never more than the declared size: bytes beyond it would be read as the next request on the connection.
    const int64_t left = std::max<int64_t>(0, worker->entry_->fileSize - worker->counted_);
    const size_t wanted = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(size * count)));
    size_t read = 0;
    if (wanted > 0 && worker->input_->Read(buffer, wanted, read) != 0) {
        worker->read_failed_ = true;
        return CURL_READFUNC_ABORT;
    }
    if (read > 0) {
        worker->services_.feedback.SetJobUploadBytes(worker->entry_->jobId, static_cast<int64_t>(read), 0);
        worker->counted_ += static_cast<int64_t>(read);
    }
    return read;
}

size_t Uploader::uploadWriteCallback(char*, size_t size, size_t count, void*) {
    return size * count;  // nothing reads the reply's body
}

CURLcode Uploader::Perform() {
    CURL* curl = handle_.get();
    if (curl_multi_add_handle(multi_.get(), curl) != CURLM_OK) return CURLE_FAILED_INIT;
    int running = 0;
    CURLMcode state = curl_multi_perform(multi_.get(), &running);
    RecordUploaded();  // the request is on its way: the store write overlaps the farm's answer
    while (state == CURLM_OK && running > 0) {
        state = curl_multi_poll(multi_.get(), nullptr, 0, 1000, nullptr);
        if (state == CURLM_OK) state = curl_multi_perform(multi_.get(), &running);
    }
    CURLcode code = CURLE_SEND_ERROR;  // the multi interface itself failed: a network error, tried again later
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == curl) code = message->data.result;
    }
    curl_multi_remove_handle(multi_.get(), curl);
    return code;
}

void Uploader::CountBodyBytesSent() {
    curl_off_t sent = 0;
    curl_easy_getinfo(handle_.get(), CURLINFO_SIZE_UPLOAD_T, &sent);
    const int64_t bytes = std::min<int64_t>(sent, entry_->fileSize);
    if (bytes > counted_) {
        services_.feedback.SetJobUploadBytes(entry_->jobId, bytes - counted_, 0);
        counted_ = bytes;
    }
}

int Uploader::uploadProgressCallback(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* worker = static_cast<Uploader*>(self);
    if (worker->body_loaded_) worker->CountBodyBytesSent();
    if (worker->StopRequested()) return 1;
    // A change of the parameter takes effect while the file is being sent.
    const int64_t limit = worker->SendLimit();
    if (limit != worker->send_limit_) {
        worker->send_limit_ = limit;
        curl_easy_setopt(worker->handle_.get(), CURLOPT_MAX_SEND_SPEED_LARGE, static_cast<curl_off_t>(limit));
    }
    return 0;
}

bool Uploader::StopRequested() {
    if (!IsRunning()) {
        Log().info("Stop uploader thread {}", Number());
        return true;
    }
    if (TakeStopMark()) {
        Log().info("Stop the upload job by user, thread {}", Number());
        return true;
    }
    return false;
}

void Uploader::RecordResult(const UploadServices& services, const UploadEntry& entry, int32_t result,
                            int64_t counted, bool withInfo) {
    const bool retry = SentAgain(result);
    if (result == 17) {
        Log().error("Upload aborted: {} error: {}", entry.jobId, result);
        StoreResult(services, entry, result, counted, withInfo);
        return;
    }
    if (retry) {
        Log().info("Upload retry later jobid: {}, {} error {}", entry.jobId, entry.localPath, result);
    } else if (result != 0) {
        Log().error("Upload failed: {} error: {}", entry.jobId, result);
    }
    // The store side writes it with the results of the other workers; the reports follow the write.
    const int32_t status = retry ? 0 : 2;
    auto record = std::make_shared<LocalStorage::UploadRecord>();
    services.results->Hand(
        [&store = services.store, entry, status, result, withInfo, record] {
            return store.RecordUploadEnd(entry, status, result, withInfo,
                                         TransferFeedback::UploadedBytes(entry, status, result), status == 2, *record);
        },
        [services, entry, status, result, counted, withInfo, record](int written) {
            if (written != 0) record->changed = -1;
            const TransferFeedback::UploadFileEnd end =
                services.feedback.UploadFileRecorded(entry, status, result, counted, *record);
            if (!Report(services, entry, result, end)) KeepResult(services, entry, result, withInfo);
        });
}

void Uploader::KeepResult(const UploadServices& services, const UploadEntry& entry, int32_t result, bool withInfo) {
    // The store refused the write (a full disk under the work folder): the result is kept and stored once the
    // store takes writes again. The row stays handed out meanwhile, so the file is not sent again. The attempt's
    // bytes were taken back from the progress already.
    Log().error("Upload result of {} {} not stored, kept for later", entry.id, entry.localPath);
    services.feedback.DeferResult(
        [services, entry, result, withInfo] { return StoreResult(services, entry, result, 0, withInfo); });
}

bool Uploader::StoreResult(const UploadServices& services, const UploadEntry& entry, int32_t result,
                           int64_t counted, bool withInfo) {
    TransferFeedback& feedback = services.feedback;
    if (result == 17) {
        if (counted != 0) feedback.SetJobUploadBytes(entry.jobId, -counted, 0);
        services.store.ResetUploadFileStatus(entry);
        return true;
    }
    return Report(services, entry, result,
                  feedback.EndUploadFile(entry, SentAgain(result) ? 0 : 2, result, withInfo, counted));
}

bool Uploader::Report(const UploadServices& services, const UploadEntry& entry, int32_t result,
                      const TransferFeedback::UploadFileEnd& end) {
    TransferFeedback& feedback = services.feedback;
    if (end.unstored) return false;
    if (result == 0) {
        if (end.jobDone) feedback.NotifyJobStateChanged(entry.jobId, JOB_KIND_UPLOAD, JOB_STATUS_DONE);
        if (end.stored) feedback.NotifyUploadFailed(entry, 1);
        if (IsTemporarySceneArchive(entry.localPath, UserFolder())) RemovePath(entry.localPath);
        return true;
    }
    if (SentAgain(result)) return true;
    if (end.stored) feedback.NotifyUploadFailed(entry, 1);
    feedback.NotifyUploadFailed(entry, result);
    // A given-up file is finished too; its job ends after every failure of its files was reported.
    const bool ends = end.failureToReport ? feedback.FailureReported(entry.jobId) : end.jobDone;
    if (ends) feedback.NotifyJobStateChanged(entry.jobId, JOB_KIND_UPLOAD, JOB_STATUS_DONE);
    return true;
}

void Uploader::RecordUploaded() {
    if (!uploaded_) return;
    RecordResult(services_, *uploaded_, 0, uploaded_counted_, uploaded_info_unsaved_);
    uploaded_.reset();
}

void Uploader::TellFarm(bool ours, Retry retry, FarmPause::Clock::time_point sent) {
    bool probe = probe_.exchange(false);
    if (retry == Retry::kFarmPause && !ours) farm_failed_ = true;
    services_.queue.UploadFarm().Tell(ours, retry, sent, FarmPause::Clock::now(), probe,
                                      services_.interval(kFirstFarmPauseMs), services_.interval(kLongestFarmPauseMs));
}

void Uploader::handleResult(int32_t result) {
    // A probe whose file never reached the farm (a local failure, a stop) lets another worker ask.
    services_.queue.UploadFarm().Released(probe_.exchange(false));
    if (result == LargeFileUpload::kHandedToAssembly) return;  // the assembly task owns the entry now
    // A file that ends here keeps no part of a block-wise upload counted (a file sent again or stopped keeps its own).
    if (!SentAgain(result) && result != 17) services_.feedback.UploadFileLetGo(entry_->jobId, entry_->id, 0);
    RecordUploaded();  // results are recorded in the order the files ended
    if (result == 0 && entry_->fileSize <= kSmallFileLimit) {
        uploaded_ = std::move(entry_);
        uploaded_counted_ = counted_;
        uploaded_info_unsaved_ = info_unsaved_;
        counted_ = 0;
        return;
    }
    RecordResult(services_, *entry_, result, counted_, info_unsaved_);
    counted_ = 0;
    entry_.reset();
    // A farm that failed holds every worker through its pause before the next take. A file sent again for another
    // cause (the farm refused the request, no descriptor was left) waits a little, so that such a file is not asked
    // for again in a tight loop; the worker holds no file meanwhile.
    if (SentAgain(result) && !farm_failed_) SleepFor(services_.interval(kResentPauseMs));
}

void Uploader::AfterThrow() {
    // Out of memory, most likely: as when no descriptor was left, the file is sent again after a pause, and the
    // worker goes on.
    try {
        Log().error("Thread {} upload Task: {} , sent again after an exception: {}", Number(),
                    entry_ ? entry_->localPath : "", HandledExceptionText());
        if (entry_) handleResult(ERROR_OPEN_LOCAL_FILE_FAILED);
    } catch (...) {
    }
}

void Uploader::KeepAssemblyTask(const std::string& local_path, std::future<int32_t> task) {
    // Finished tasks leave the map, so it holds only what may still run.
    for (auto it = assembly_tasks_.begin(); it != assembly_tasks_.end();) {
        if (it->second.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            it = assembly_tasks_.erase(it);
        } else {
            ++it;
        }
    }
    assembly_tasks_[local_path] = std::move(task);
}

}  // namespace transfer
