#include "upload/LargeFileUpload.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <spdlog/fmt/fmt.h>

#include "platform/Digest.h"
#include "platform/File.h"
#include "platform/Log.h"
#include "platform/Result.h"
#include "platform/UrlEscape.h"
#include "queue/UploadEntry.h"
#include "rest/RestClient.h"
#include "upload/Uploader.h"

namespace transfer {
namespace {

constexpr const char* kVersion = TRANSFER_VERSION_TEXT;
constexpr long kBlockUploadBuffer = 524288;
constexpr long kMkfileTimeoutSeconds = 120;

// How long the loop waits for a block's outcome before it looks at the worker's stop mark itself; the block
// transfers look at it all the time and wake the loop.
constexpr std::chrono::milliseconds kStopCheck(250);

// What a block attempt's callbacks need.
struct BlockAttempt {
    LargeFileUpload& upload;
    TransferFeedback& feedback;
    FileBlock& block;
};

size_t DiscardReply(char*, size_t size, size_t count, void*) {
    return size * count;
}

int AbortWhenAsked(void* should_abort, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return (*static_cast<const std::function<bool()>*>(should_abort))() ? 1 : 0;
}

// The layout must cover the file exactly and name only its own blocks; anything else is a reply we cannot use.
bool LayoutFits(const UploadEntry& entry) {
    const int64_t size = entry.blockSize;
    const int64_t count = entry.blockCount;
    if (size <= 0 || count <= 0) return false;
    if ((count - 1) * size >= entry.fileSize || count * size < entry.fileSize) return false;
    // A repeated index would send a block twice at the same time.
    std::vector<bool> listed(static_cast<size_t>(count), false);
    for (int32_t index : entry.missingBlocks) {
        if (index < 0 || index >= count || listed[static_cast<size_t>(index)]) return false;
        listed[static_cast<size_t>(index)] = true;
    }
    return true;
}

int32_t mkfileTask(const UploadServices& services, std::unique_ptr<UploadEntry> entry, const std::string& prefix,
                   const std::string& token, const Uploader& worker) {
    const auto sent = FarmPause::Clock::now();
    const int32_t result = LargeFileUpload::mkfile(prefix, entry->uploadId, entry->uid, entry->jobId, token,
                                                   services.device_id, [&worker] { return !worker.IsRunning(); });
    if (result == 4 || result == 11 || result == 12) {
        Log().error("Upload error: {} local file {} error: {}", entry->jobId, entry->localPath, result);
    }
    // "/mkfile" tells the farm's view as every other request does; a stop of the worker ended it on our side.
    const bool failed = result == 4 || result == 12;
    bool probe = false;
    services.queue.UploadFarm().Tell(failed && !worker.IsRunning(), failed ? Retry::kFarmPause : Retry::kAtOnce,
                                     sent, FarmPause::Clock::now(), probe, services.interval(kFirstFarmPauseMs),
                                     services.interval(kLongestFarmPauseMs));
    // The worker counted the whole file when it handed it over. A file sent again keeps it counted: the farm holds
    // every block.
    int64_t counted = entry->fileSize;
    if (Uploader::SentAgain(result)) {
        services.feedback.UploadFileLetGo(entry->jobId, entry->id, counted);
        entry->confirmedBytes = counted;
        counted = 0;
    }
    Uploader::RecordResult(services, *entry, result, counted);
    return result;
}

}  // namespace

LargeFileUpload::LargeFileUpload(Uploader& worker)
    : worker_(worker),
      entry_(*worker.entry_),
      prefix_(worker.RestPrefix(worker.entry_->jobId)),
      token_(worker.token_),
      pacer_([&config = worker.services_.config] { return config.max_upload_speed.load(); },
             [this] { return Stopping(); }) {}

int32_t LargeFileUpload::UploadLargeFile() {
    UploadEntry& entry = entry_;
    TransferFeedback& feedback = worker_.services_.feedback;
    const std::string time_text = Uploader::ModifiedTimeText(entry.modifyTime);
    Log().info("upload large file {} init {}  {}  {} {}  {}", worker_.Number(), entry.remotePath, entry.modifyTime,
               time_text, Uploader::W3cTimeText(entry.modifyTime), entry.fileSize);

    InitUploadReply reply;
    const RestSession session{prefix_, token_, entry.uid, worker_.services_.device_id};
    const auto sent = FarmPause::Clock::now();
    const int result = worker_.rest_.InitUpload(session, entry.remotePath, static_cast<uint64_t>(entry.fileSize),
                                                entry.digest, entry.jobId, entry.fileType,
                                                worker_.services_.config.hash_type.load(), time_text, reply);
    if (result != 0) {
        // An unreadable reply is an answer; a stop of the worker ended the request on our side.
        worker_.TellFarm(!worker_.IsRunning(), worker_.rest_.LastRetry(), sent);
        return result;
    }
    entry.initCode = reply.code;
    entry.initMsg = reply.msg;
    entry.blockSize = reply.block_size;
    entry.blockCount = reply.block_count;
    entry.uploadId = reply.id;
    entry.missingBlocks = std::move(reply.blocks_list);
    Log().info("InitUpload return: local path {}, code {} block size {} block count {}...", entry.localPath,
               entry.initCode, entry.blockSize, entry.blockCount);

    // The farm answered; while it is paused, this file's probe goes on to the first block, which ends the pause only
    // when the farm takes it.
    if (entry.initCode != 0 || !LayoutFits(entry) || entry.missingBlocks.empty()) {
        worker_.TellFarm(false, Retry::kAtOnce, sent);
    }
    if (entry.initCode > 0) {
        feedback.UploadFileWhole(entry.jobId, entry.id, entry.fileSize, 7);
        worker_.counted_ = entry.fileSize;
        Log().info("jobid:{}, id:{}, {} file size {} 秒传...", entry.jobId, entry.id, entry.localPath, entry.fileSize);
        return 0;
    }
    if (entry.initCode < 0) {
        Log().info("Init failed: {}", entry.initCode);
        return entry.initCode == -3 ? 12 : -1;
    }
    if (!LayoutFits(entry)) {
        Log().error("Init failed: block layout {} x {} with {} listed blocks does not fit {} bytes", entry.blockCount,
                    entry.blockSize, entry.missingBlocks.size(), entry.fileSize);
        return -1;
    }
    block_size_ = entry.blockSize;
    block_count_ = entry.blockCount;
    // The blocks the farm holds count from now on, in place of a part kept from an earlier attempt.
    int64_t held = entry.fileSize;
    for (int32_t index : entry.missingBlocks) held -= BlockSize(index);
    feedback.UploadFileStarted(entry.jobId, entry.id, held);
    // The store keeps them too, for a later engine's progress; a changed answer is written, and every block
    // confirmed since, so that a process killed meanwhile loses none of its figure.
    if (held != entry.confirmedBytes) {
        entry.confirmedBytes = held;
        worker_.services_.store.KeepConfirmedBytes(entry);
    }
    if (entry.missingBlocks.empty()) {
        Log().info("分片已经全部存在，直接合并");
        feedback.UploadFileWhole(entry.jobId, entry.id, entry.fileSize, 0);
        worker_.counted_ = entry.fileSize;
        StartAssembly();
        return kHandedToAssembly;
    }

    // Declared before the task handles, so that every task has ended before any block goes.
    std::deque<std::unique_ptr<FileBlock>> loaded;
    std::vector<std::unique_ptr<FileBlock>> in_flight;
    std::vector<std::unique_ptr<FileBlock>> failed;
    std::map<int32_t, std::future<int32_t>> tasks;
    const std::vector<int32_t>& missing = entry.missingBlocks;
    size_t next_missing = 0;
    int64_t kept = 0;  // bytes of the blocks the server took in this call
    bool refused = false;

    // Takes the blocks with an outcome out of the in-flight list.
    auto sweep = [&] {
        for (size_t i = in_flight.size(); i-- > 0;) {
            FileBlock& block = *in_flight[i];
            const int32_t block_result = block.result.load(std::memory_order_acquire);
            if (block_result == 0) continue;
            tasks.erase(block.index);
            std::vector<char>().swap(block.data);
            if (block_result == 200) {
                kept += block.size;
            } else {
                if (block_result == 8) refused = true;
                failed.push_back(std::move(in_flight[i]));
            }
            in_flight.erase(in_flight.begin() + static_cast<std::ptrdiff_t>(i));
        }
    };
    // Ends the file without assembly: every block task ends first. The blocks the farm holds stay counted while the
    // file is pending again or stopped; a file given up drops them (Uploader::handleResult).
    auto abandon = [&](int32_t result) {
        StopAll();
        tasks.clear();  // waits for every block task
        sweep();
        if (Uploader::SentAgain(result) || result == 17) entry.confirmedBytes = held + kept;  // stored with the result
        worker_.counted_ = 0;
        return result;
    };

    while (!Stopping()) {
        sweep();
        if (refused) break;
        if (held + kept != entry.confirmedBytes) {
            entry.confirmedBytes = held + kept;
            worker_.services_.store.KeepConfirmedBytes(entry);
        }
        // A farm that failed a block ends the file once the blocks in flight are done: no block starts meanwhile,
        // and the file waits out the farm's pause pending again (its next "/init_upload" names what is missing).
        if (worker_.farm_failed_) {
            if (!in_flight.empty()) {
                WaitForBlocks(in_flight, kStopCheck);
                continue;
            }
            Log().error("UploadLargeFile: {}, the farm failed a block", entry.localPath);
            return abandon(4);
        }
        while (next_missing < missing.size() && loaded.size() < static_cast<size_t>(kMaxLoaded)) {
            auto block = std::make_unique<FileBlock>();
            block->upload_id = entry.uploadId;
            const int32_t loaded_block = loadBlockData(*block, missing[next_missing]);
            if (loaded_block != 0) {
                Log().error("Load block failed.");
                return abandon(loaded_block);
            }
            ++next_missing;
            loaded.push_back(std::move(block));
        }
        if (loaded.empty() && in_flight.empty()) {  // nothing missing, loaded or in flight
            if (!failed.empty()) return abandon(failed.front()->result.load(std::memory_order_acquire));
            Log().info("UploadLargeFile: {}, Mkfile start", entry.localPath);
            // Whatever else the farm holds by now (a block list that missed some) counts too: the file counts once.
            feedback.UploadFileWhole(entry.jobId, entry.id, entry.fileSize, 0);
            worker_.counted_ = entry.fileSize;
            StartAssembly();
            return kHandedToAssembly;
        }
        // A probe of a paused farm sends one block at a time until the farm takes one.
        const size_t room = worker_.probe_ ? 1 : static_cast<size_t>(kMaxInFlight);
        while (!loaded.empty() && in_flight.size() < room) {
            FileBlock* block = loaded.front().get();
            in_flight.push_back(std::move(loaded.front()));
            loaded.pop_front();
            tasks[block->index] = std::async(std::launch::async, [this, block] { return uploadBlockTask(*block); });
        }
        // Full, or nothing left to read: wait for an outcome instead of polling.
        if (in_flight.size() >= room || loaded.empty()) {
            WaitForBlocks(in_flight, kStopCheck);
        }
    }
    abandon(17);
    // A refused block stops the other blocks too, and gives the file up.
    if (refused) {
        Log().error("UploadLargeFile: {}, a block was refused", entry.localPath);
        return 8;
    }
    Log().info("stop upload job thread id: {}", worker_.Number());
    return 17;
}

bool LargeFileUpload::Stopping() {
    if (stopped_.load(std::memory_order_acquire)) return true;
    if (!worker_.StopRequested()) return false;
    StopAll();
    return true;
}

void LargeFileUpload::StopAll() {
    {
        std::lock_guard<std::mutex> hold(wake_lock_);
        stopped_.store(true, std::memory_order_release);
    }
    wake_.notify_all();
}

void LargeFileUpload::Finish(FileBlock& block, int32_t result) {
    {
        std::lock_guard<std::mutex> hold(wake_lock_);
        block.result.store(result, std::memory_order_release);
    }
    wake_.notify_all();
}

void LargeFileUpload::WaitForBlocks(const std::vector<std::unique_ptr<FileBlock>>& in_flight,
                                    std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(wake_lock_);
    wake_.wait_for(hold, limit, [&] {
        if (stopped_.load(std::memory_order_acquire)) return true;
        for (const auto& block : in_flight) {
            if (block->result.load(std::memory_order_acquire) != 0) return true;
        }
        return false;
    });
}

int64_t LargeFileUpload::BlockSize(int32_t index) const {
    return index == block_count_ - 1 ? entry_.fileSize - static_cast<int64_t>(index) * block_size_ : block_size_;
}

int32_t LargeFileUpload::loadBlockData(FileBlock& block, int32_t index) {
    const int64_t offset = static_cast<int64_t>(index) * block_size_;
    block.index = index;
    block.size = BlockSize(index);
    block.job_id = entry_.jobId;
    block.sent = 0;
    block.data.clear();

    File file;
    int32_t result = file.Open(entry_.localPath, File::Mode::kRead);
    if (result != 0) {
        Log().error("Upload, open local file failed: {}", ResultName(result));
        return Uploader::LocalFileFailure(result);
    }
    block.data.resize(static_cast<size_t>(block.size));
    size_t got = 0;
    while (got < block.data.size()) {
        size_t read = 0;
        result = file.ReadAt(offset + static_cast<int64_t>(got), block.data.data() + got, block.data.size() - got,
                             read);
        if (result == 0 && read == 0) result = kFailure;  // the file ends before the block does
        if (result != 0) {
            Log().error("Upload, read local file failed: {}", ResultName(result));
            return Uploader::LocalFileFailure(result);
        }
        got += read;
    }
    Log().info("Uploader::loadBlockData idx: {}  {}, {}, bytes read {} ", index, entry_.id, entry_.localPath,
               block.size);
    block.digest = DigestHex(DigestAlgorithm::kSha1, block.data.data(), block.data.size());
    return 0;
}

int32_t LargeFileUpload::uploadBlockTask(FileBlock& block) {
    CurlHandle handle;
    // Attempts never wait here: a failing farm ends the block at once, and the file waits off the worker.
    RetryRound round(kAttempts, std::chrono::milliseconds(0), std::chrono::milliseconds(0));
    std::chrono::milliseconds wait{0};
    for (;;) {
        // No attempt begins once the file is stopped or the farm failed.
        Retry retry = Retry::kAtOnce;
        const auto sent = FarmPause::Clock::now();
        const int32_t code = Stopping() || worker_.farm_failed_ ? 17 : doUploadBlock(block, handle, retry);
        if (code == 0) {
            Log().info("doUploadBlock: job: {} local file {}, block: {} succeed", block.job_id, entry_.localPath,
                       block.index);
            // Counted as confirmed the moment the farm says so: a stop that follows takes nothing of it back.
            worker_.services_.feedback.UploadBlockConfirmed(block.job_id, entry_.id, block.counted, block.size);
            block.counted = 0;
            worker_.TellFarm(false, Retry::kAtOnce, sent);
            Finish(block, 200);
            return 0;
        }
        TakeBack(block);
        if (code == 17) {
            Finish(block, 17);
            return 17;
        }
        worker_.TellFarm(false, retry, sent);
        if (retry == Retry::kFarmPause) {
            Log().info("doUploadBlock: job: {} block: {} failed , code {} , the farm pauses.", block.job_id,
                       block.index, code);
            Finish(block, code);
            return code;
        }
        if (code == 8) {  // refused: asking again would only hammer the server
            Log().info("doUploadBlock: job: {} block: {} refused , give up.", block.job_id, block.index);
            Finish(block, 8);
            StopAll();
            return 8;
        }
        if (!round.Next(retry, wait)) {
            Log().info("doUploadBlock: job: {} block: {} failed , code {} , retry count exceed, give up.",
                       block.job_id, block.index, code);
            Finish(block, code);
            return code;
        }
        Log().info("doUploadBlock: job: {} block: {} failed , code {} , retry...", block.job_id, block.index, code);
    }
}

void LargeFileUpload::TakeBack(FileBlock& block) {
    if (block.counted > 0) worker_.services_.feedback.SetJobUploadBytes(block.job_id, -block.counted, 0);
    block.counted = 0;
}

int32_t LargeFileUpload::doUploadBlock(FileBlock& block, CurlHandle& handle, Retry& retry) {
    Log().info("Uploader::doUploadBlock {}", block.index);
    handle.Reset();
    block.sent = 0;
    block.counted = 0;
    const std::string url =
        prefix_ + fmt::format("/upload_block?id={}&size={}&digest={}&idx={}&uid={}&token={}&thid={}",
                              UrlEscape(block.upload_id), block.size, block.digest, block.index, entry_.uid, token_,
                              worker_.Number());
    Log().info("doUploadBlock url {}", MaskTokenInUrl(url));

    BlockAttempt attempt{*this, worker_.services_.feedback, block};
    CURL* curl = handle.get();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, &LargeFileUpload::blockReadCallback);
    curl_easy_setopt(curl, CURLOPT_READDATA, &attempt);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(block.size));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 20L);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &LargeFileUpload::blockProgressCallback);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &attempt);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &LargeFileUpload::blockWriteCallback);
    curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, kBlockUploadBuffer);
    // No wait for the farm's "100 Continue" before each block: the farm answers a refused block once it is in.
    const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(curl_slist_append(nullptr, "Expect:"),
                                                                              &curl_slist_free_all);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    const CURLcode code = curl_easy_perform(curl);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    if (code == CURLE_ABORTED_BY_CALLBACK) return 17;
    const long status = handle.ResponseCode();
    retry = RetryOf(code, status, false);
    if (code != CURLE_OK) return 4;  // time-outs and every other transfer failure

    // A block counts as taken only on a success status: anything else is tried again, never assumed received.
    if (status >= 200 && status < 300) return 0;
    if (status == 403) return 8;
    if (status >= 500 || status == 408 || status == 429) return 4;
    return 11;
}

size_t LargeFileUpload::blockReadCallback(char* buffer, size_t size, size_t count, void* block_attempt) {
    auto* attempt = static_cast<BlockAttempt*>(block_attempt);
    // Not one more body byte once the file is stopped.
    if (attempt->upload.stopped_.load(std::memory_order_acquire)) return CURL_READFUNC_ABORT;
    FileBlock& block = attempt->block;
    const int64_t left = std::min<int64_t>(static_cast<int64_t>(size * count), block.size - block.sent);
    if (left <= 0) return 0;
    const int64_t give = attempt->upload.pacer_.Piece(left);
    if (!attempt->upload.pacer_.Pace(give)) return CURL_READFUNC_ABORT;
    std::memcpy(buffer, block.data.data() + block.sent, static_cast<size_t>(give));
    block.sent += give;
    attempt->feedback.SetJobUploadBytes(block.job_id, give, 0);
    block.counted += give;
    return static_cast<size_t>(give);
}

size_t LargeFileUpload::blockWriteCallback(char* data, size_t size, size_t count, void* attempt) {
    return DiscardReply(data, size, count, attempt);
}

int LargeFileUpload::blockProgressCallback(void* block_attempt, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<BlockAttempt*>(block_attempt)->upload.Stopping() ? 1 : 0;
}

void LargeFileUpload::StartAssembly() {
    std::unique_ptr<UploadEntry> entry = std::move(worker_.entry_);
    const std::string local_path = entry->localPath;
    // The worker outlives the task: its destruction waits for every assembly task.
    worker_.KeepAssemblyTask(
        local_path, std::async(std::launch::async,
                               [services = worker_.services_, entry = std::move(entry), prefix = prefix_,
                                token = token_, worker = &worker_]() mutable {
                                   // A clean-up from its callbacks must not wait for the worker that owns it.
                                   Thread::ActingFor acting(worker);
                                   return mkfileTask(services, std::move(entry), prefix, token, *worker);
                               }));
}

int32_t LargeFileUpload::mkfile(const std::string& prefix, const std::string& upload_id, int32_t uid, int32_t job_id,
                                const std::string& token, const std::string& device_id,
                                const std::function<bool()>& should_abort) {
    CurlHandle handle;
    const std::string url = prefix + fmt::format("/mkfile?job_id={}&id={}&fp={}&uid={}&token={}&ver={}", job_id,
                                                 UrlEscape(upload_id), device_id, uid, token, kVersion);
    Log().info("mkfile url {}", MaskTokenInUrl(url));
    CURL* curl = handle.get();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &AbortWhenAsked);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &should_abort);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, kMkfileTimeoutSeconds);
    // The reply's body is not used; it must not land on the host's standard output.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &DiscardReply);
    const CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK) {
        Log().error("mkfile failed: {}", curl_easy_strerror(code));
        return 4;
    }
    const long status = handle.ResponseCode();
    Log().info("mkfile return code {}", status);
    // Every 5xx is the farm failing, which pauses the workers: never an answer that would end a pause.
    if (status >= 500 && status < 600) return 12;
    switch (status) {
        case 200: Log().info("mkfile {} sucess", upload_id); return 0;
        case 403: return 5;
        default: return 11;
    }
}

}  // namespace transfer
