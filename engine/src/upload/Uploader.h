// Uploader: one upload worker thread. It takes one file at a time from the upload queue, brings its digest up to
// date, sends it in one request (up to 5 MiB) or block-wise (LargeFileUpload), and records the result in the store
// and the progress bookkeeping. The context owns each worker, sets its stop mark and stops it from other threads,
// and destroys it from another thread once its thread has ended; destruction also waits for the assembly tasks the
// worker started. Block tasks of the worker call back into it (StopRequested) from task-pool threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <string>

#include "platform/File.h"
#include "queue/TransferWorker.h"
#include "queue/UploadEntry.h"
#include "rest/CurlHandle.h"
#include "rest/RestClient.h"
#include "upload/UploadServices.h"

namespace transfer {

class Uploader : public TransferWorker {
public:
    // Files up to this size go in one request.
    static constexpr int64_t kSmallFileLimit = 5242880;
    // The stand-in digest of every hash_type other than 2 and 4.
    static constexpr const char* kPlaceholderDigest = "11111111";
    // The send limit that means none (libcurl's largest 32-bit rate).
    static constexpr int64_t kNoLimit = 2147483647;

    Uploader(UploadServices services, int32_t number);
    ~Uploader() override;

    // A started worker.
    static std::unique_ptr<Uploader> CreateUploader(UploadServices services, int32_t number);

    // The results that leave a file pending, to be sent again (the network, a 400, the farm's 5xx, no descriptor
    // left); any other but a stop (17) ends it.
    static bool SentAgain(int32_t result);
    // The result of a local file that could not be opened or read (`failure`, a platform/Result.h code): 13, sent
    // again, while the process is out of descriptors, which passes; 10, given up, otherwise.
    static int32_t LocalFileFailure(int32_t failure);

    // Store and callbacks for a file's final result (the worker's, or the assembly task's). 0 uploaded; 4, 11, 12, 13
    // pending again with that error; 17 pending again, error kept; anything else given up with that error. A file
    // uploaded or given up is finished: its job may end with it. `counted` is what the attempt still counts for
    // the file in the progress bookkeeping; it is taken back unless the file was uploaded into a stored row.
    // withInfo: the entry's digest, size and modify time are stored with the result (a pending-again result
    // included). Releases nothing; the caller drops the entry afterwards. The result is handed to the store side
    // (UploadServices::results) and the caller goes on; its callbacks follow once it is stored (17 is stored at
    // once). A result the store cannot write is kept and stored later
    // (TransferFeedback::DeferResult).
    static void RecordResult(const UploadServices& services, const UploadEntry& entry, int32_t result,
                             int64_t counted, bool withInfo = false);
    // Whether a file that was uploaded is a temporary scene archive of the client, deleted once sent: a ".7z" below
    // a folder named "temp_scene_file" inside the user's own folder `home`.
    static bool IsTemporarySceneArchive(const std::string& local_path, const std::string& home);
    // "%d-%d-%d_%d-%d-%d" of a time in seconds, UTC: the modification-time value of the upload requests.
    static std::string ModifiedTimeText(int64_t seconds);
    // The same moment in the W3C form, for log lines.
    static std::string W3cTimeText(int64_t seconds);

protected:
    void Run() override;

private:
    friend class LargeFileUpload;

    // The store's part and the callbacks of RecordResult, on the calling thread; false, with nothing recorded or
    // reported, when the store could not write the result.
    static bool StoreResult(const UploadServices& services, const UploadEntry& entry, int32_t result,
                            int64_t counted, bool withInfo);
    // The callbacks that follow a stored result; false, reporting nothing, when the store did not write it.
    static bool Report(const UploadServices& services, const UploadEntry& entry, int32_t result,
                       const TransferFeedback::UploadFileEnd& end);
    // A result the store refused goes to the kept results (TransferFeedback::DeferResult).
    static void KeepResult(const UploadServices& services, const UploadEntry& entry, int32_t result, bool withInfo);
    // 0, or the file layer's failure code when the file cannot be read.
    int32_t refreshDigest(UploadEntry& entry);
    int32_t uploadSmallFile();
    // Runs the one-request upload set up on handle_ to its end. The transfer's result code.
    CURLcode Perform();
    // Reports the bytes of body_ that went out so far (once each) to the progress bookkeeping.
    void CountBodyBytesSent();
    // A file uploaded in one request is held, and recorded (RecordResult) as soon as the next request is on its
    // way, so that the store write overlaps the farm's answer. The deferral covers only the taking of the next file
    // from the queue, the stat of that file and, when it is a plain file below 1 MiB (read once, whole), its read
    // and digest and the start of its one-request upload. The result is recorded before any other work on a next
    // file (the digest of a larger file or of anything but a plain file, a file read while it is sent, a
    // block-wise upload), and before the worker waits, records another result or ends.
    void RecordUploaded();
    void handleResult(int32_t result);
    // The current file's work threw: it is let go with a failure that passes.
    void AfterThrow();
    // Tells the upload side's view of the farm what a request of the current file, `sent` at that time, showed
    // (`ours`: a stop or a local failure before any answer, which shows nothing); spends this worker's probe.
    void TellFarm(bool ours, Retry retry, FarmPause::Clock::time_point sent);
    // The progress callback's stop tests: true (and the mark cleared) when the transfer in hand must end.
    bool StopRequested();
    // The send limit to set on a transfer: max_upload_speed, or kNoLimit when it is 0 or less.
    int64_t SendLimit() const;
    // The job's REST prefix, else the parameter.
    std::string RestPrefix(int32_t job_id);
    // Keeps the assembly task of `local_path`; an older task of the same path is awaited first.
    void KeepAssemblyTask(const std::string& local_path, std::future<int32_t> task);

    static size_t uploadReadCallback(char* buffer, size_t size, size_t count, void* self);
    static size_t uploadWriteCallback(char* data, size_t size, size_t count, void* self);
    static int uploadProgressCallback(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

    UploadServices services_;
    CurlHandle handle_;  // one-request uploads
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi_;  // runs handle_ (and keeps its connections)
    std::unique_ptr<UploadEntry> uploaded_;  // see RecordUploaded
    int64_t uploaded_counted_ = 0;
    bool uploaded_info_unsaved_ = false;
    std::unique_ptr<UploadEntry> entry_;
    int64_t send_limit_ = 0;
    File* input_ = nullptr;  // the local file during a one-request upload read while it is sent
    std::string body_;       // the whole file, when it was read at once (body_loaded_)
    bool body_loaded_ = false;
    bool info_unsaved_ = false;  // the entry's fresh digest, size and modify time go to the store with its result
    bool read_failed_ = false;
    RestClient rest_;  // "/init_upload"
    int32_t uid_ = 0;
    std::string token_;
    std::string rest_prefix_;
    int64_t counted_ = 0;  // bytes of the current file's attempt reported to the progress bookkeeping
    // The current file may ask a paused farm: its first request is the probe. Its block tasks spend it too.
    std::atomic<bool> probe_{false};
    std::atomic<bool> farm_failed_{false};  // a request of the current file found the farm failing
    std::map<std::string, std::future<int32_t>> assembly_tasks_;
};

}  // namespace transfer
