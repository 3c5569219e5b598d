// LargeFileUpload: the block-wise upload of one file larger than 5 MiB, made by its worker for one call on the
// worker's thread. "/init_upload" gives the block layout and the blocks the server lacks; the call reads them
// ahead (at most 5 waiting) and sends them on block tasks (at most 5 running, each on its own connection, up to 2
// attempts; a farm that fails pauses every worker and ends the file, pending again, once its blocks in flight end);
// when none is missing it starts the assembly task ("/mkfile"), which takes over the entry and records the file's
// result while the worker goes on. The call owns its blocks and waits for its block tasks before it returns; the
// worker keeps the assembly task's handle.
// A stop of the file is sticky for the whole call: whoever sees the worker's stop mark first (the loop or any
// block's progress callback) takes it and ends every block, so no block starts and no body byte leaves afterwards.
// The blocks in flight share the worker's send limit through one pacer (libcurl's limit holds per transfer only).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "platform/Pacer.h"
#include "rest/RetryPolicy.h"
#include "rest/CurlHandle.h"
#include "upload/FileBlock.h"
#include "upload/UploadServices.h"

namespace transfer {

class Uploader;
struct UploadEntry;

class LargeFileUpload {
public:
    // The result that tells the worker the entry went to the assembly task.
    static constexpr int32_t kHandedToAssembly = 100;
    static constexpr int kMaxInFlight = 5;
    static constexpr int kMaxLoaded = 5;
    // A block that failed for a cause other than the farm's is sent again once, at once.
    static constexpr int kAttempts = 2;

    explicit LargeFileUpload(Uploader& worker);

    // Sends the worker's current entry: 0 (the server held it), 100 (assembly started; the entry is gone from the
    // worker), or 4, 8, 10, 11, 12, 17, -1 for the worker to record. Leaves in the worker's counted bytes what this
    // call still counts for the file: its size for 0 and 100, nothing otherwise.
    int32_t UploadLargeFile();

    // "/mkfile" of a finished upload: 0, 4, 5, 11 or 12. Ends within about a second, as a transfer failure (4),
    // once `should_abort` answers true (the worker is being stopped and waits for this request).
    static int32_t mkfile(const std::string& prefix, const std::string& upload_id, int32_t uid, int32_t job_id,
                          const std::string& token, const std::string& device_id,
                          const std::function<bool()>& should_abort);

private:
    // The size of block `index` of the layout.
    int64_t BlockSize(int32_t index) const;
    // Reads block `index` of the file; 0, or Uploader::LocalFileFailure of what failed.
    int32_t loadBlockData(FileBlock& block, int32_t index);
    // Up to kAttempts attempts; a failing farm (no answer, 5xx) ends the block at once and pauses, and no attempt
    // of the file begins afterwards. Writes the block's result last. 0 or the last attempt's code.
    int32_t uploadBlockTask(FileBlock& block);
    // One attempt: 0, 4, 8, 11 or 17; `retry` is the cause of a failure that the farm or the line gave.
    int32_t doUploadBlock(FileBlock& block, CurlHandle& handle, Retry& retry);
    void StartAssembly();
    void TakeBack(FileBlock& block);
    // The sticky stop: true once the file must end (user stop, worker stop or a refused block); the first caller
    // that finds the worker's stop mark takes it.
    bool Stopping();
    // Makes every block task and the loop see the end of the file at once.
    void StopAll();
    // The block's outcome, written last, and a wake-up of the loop.
    void Finish(FileBlock& block, int32_t result);
    // Waits until a block of `in_flight` has an outcome or the file stops, at most `limit`.
    void WaitForBlocks(const std::vector<std::unique_ptr<FileBlock>>& in_flight, std::chrono::milliseconds limit);

    static size_t blockReadCallback(char* buffer, size_t size, size_t count, void* block_attempt);
    static size_t blockWriteCallback(char* data, size_t size, size_t count, void* attempt);
    static int blockProgressCallback(void* block_attempt, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

    Uploader& worker_;
    UploadEntry& entry_;
    // Copies taken when the call starts: the block and assembly tasks read them from other threads.
    std::string prefix_;
    std::string token_;
    int64_t block_size_ = 0;
    int32_t block_count_ = 0;

    std::atomic<bool> stopped_{false};
    Pacer pacer_;  // the send limit, shared by the blocks in flight
    std::mutex wake_lock_;
    std::condition_variable wake_;  // a block's outcome, or the stop
};

}  // namespace transfer
