// The C interface: thin functions that check what crosses the boundary, make the caller's token and user id the
// current login, and delegate to the context. No exception leaves an export: each catches and returns its failure
// result. Before a successful Vostrel_InitTransfer, after a failed one, after Vostrel_CleanupTransfer and in a child
// forked without exec from the process that started the engine there is no running context: int exports return -1
// and do nothing.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "context/Startup.h"
#include "context/TransferContext.h"
#include "platform/Log.h"
#include "transfer.h"

namespace {

using transfer::TransferContext;

constexpr int32_t kNoContext = -1;

std::mutex g_lifecycle;  // start-up, shut-down and process exit, one at a time
// The process's context. Made once and never destroyed: late callers may still reach it while the process ends,
// and destroying it would race static destruction. g_running is the same object while its threads run.
TransferContext* g_context = nullptr;
bool g_started = false;
// The process that started the engine. A child forked from it without exec has a copy of the context but none of
// its threads, and the store and the log are the parent's: there the exports find no engine.
std::atomic<pid_t> g_engine_process{0};
std::atomic<TransferContext*> g_running{nullptr};

bool InForkedChild() {
    const pid_t engine_process = g_engine_process.load();
    return engine_process != 0 && engine_process != ::getpid();
}

// The running context, none in a forked child.
TransferContext* Running() { return InForkedChild() ? nullptr : g_running.load(); }

// Built with assign(): the std::string(const char*) constructor would instantiate a libstdc++ member template
// here, and the library would export it beside the 26 functions.
std::string Text(const char* text) {
    std::string value;
    if (text) value.assign(text, std::strlen(text));
    return value;
}

bool Terminated(const char (&field)[TRANSFER_TEXT_SIZE]) {
    return std::memchr(field, '\0', TRANSFER_TEXT_SIZE) != nullptr;
}

// Checked before the login, so that a refused call has no effect at all.
bool ValidEntries(int32_t count, const TAG_TRANS_UPLOAD_ENTRY* entries) {
    if (count < 0 || (count > 0 && !entries)) return false;
    for (int32_t i = 0; i < count; ++i) {
        if (!Terminated(entries[i].local_path) || !Terminated(entries[i].remote_path)) return false;
    }
    return true;
}

bool ValidEntries(int32_t count, const TAG_TRANS_DOWNLOAD_ENTRY* entries) {
    if (count < 0 || (count > 0 && !entries)) return false;
    for (int32_t i = 0; i < count; ++i) {
        if (!Terminated(entries[i].remote_path)) return false;
    }
    return true;
}

// A download folder must be absolute: an empty one would put the farm's files at the file-system root, a relative
// one below whatever folder the host happens to be in.
bool AbsoluteFolder(const char* folder) { return folder && folder[0] == '/'; }

// The context for an export, after making token and uid the current login.
TransferContext* LoggedIn(const char* token, int32_t uid) {
    TransferContext* context = Running();
    if (context) context->SetUid(uid, Text(token));
    return context;
}

template <typename Body>
int32_t Guarded(int32_t failure, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

// A process that exits without Vostrel_CleanupTransfer must not leave engine threads running into static
// destruction; nor may the thread a clean-up from a callback left to end (the log and the store go with the
// statics).
void StopAtExit() {
    // A forked child that exits leaves the parent's engine alone (and the lock may have been held by another thread
    // at the fork).
    if (InForkedChild()) return;
    std::lock_guard<std::mutex> lock(g_lifecycle);
    TransferContext* context = g_running.exchange(nullptr);
    if (context) context->feedback().StopCallbacks();
    if (g_context) g_context->Shutdown();
    // Its flushes would reach the log while the statics go.
    transfer::SetLogFlushTimer(false);
}

// The progress array handed to the caller: zeroed, released with Vostrel_FreeProgressList. An empty one is still
// a valid allocation.
TAG_JOB_TRANS_PROGRESS* HandOut(const std::vector<TAG_JOB_TRANS_PROGRESS>& list) {
    const size_t size = sizeof(TAG_JOB_TRANS_PROGRESS);
    auto* array = static_cast<TAG_JOB_TRANS_PROGRESS*>(std::calloc(list.empty() ? 1 : list.size(), size));
    if (!array) throw std::bad_alloc();
    if (!list.empty()) std::memcpy(array, list.data(), list.size() * size);
    return array;
}

}  // namespace

extern "C" {

int32_t Vostrel_InitTransfer(const char* app_name) {
    return Guarded(kNoContext, [&] {
        if (InForkedChild()) return kNoContext;
        std::lock_guard<std::mutex> lock(g_lifecycle);
        // One context per process, never rebuilt: after clean-up a new start fails instead of reporting a
        // start that every later call would contradict.
        if (g_started) return g_running.load() ? 0 : kNoContext;
        std::unique_ptr<TransferContext> context;
        int32_t result = transfer::StartEngine(app_name, context);
        if (result != 0) return result;
        g_context = context.release();
        g_started = true;
        g_engine_process.store(::getpid());
        g_running.store(g_context);
        std::atexit(StopAtExit);
        return 0;
    });
}

void Vostrel_CleanupTransfer(void) {
    Guarded(0, [] {
        if (InForkedChild()) return 0;
        // From inside a callback the context is taken before the lock: a clean-up on another thread holds the lock
        // while it waits for this callback, and has taken the context already.
        const bool in_callback = transfer::TransferFeedback::InCallback();
        TransferContext* context = in_callback ? g_running.exchange(nullptr) : nullptr;
        if (in_callback && !context) return 0;
        std::lock_guard<std::mutex> lock(g_lifecycle);
        if (!in_callback) context = g_running.exchange(nullptr);
        if (context) {
            context->feedback().StopCallbacks();
            transfer::StopEngine(*context);
        } else if (g_context) {
            // A clean-up from a callback could not wait for its own thread: this one does, and finishes the store.
            transfer::FinishStopEngine(*g_context);
        }
        return 0;
    });
}

int32_t Vostrel_UserLogin(const char* token, int32_t uid) {
    return Guarded(kNoContext, [&] { return LoggedIn(token, uid) ? 0 : kNoContext; });
}

int32_t Vostrel_Upload(const char* token, int32_t uid, int32_t job_id, int32_t /*reserved*/, int32_t count,
                       const TAG_TRANS_UPLOAD_ENTRY* entries) {
    return Guarded(kNoContext, [&] {
        TransferContext* context = Running();
        if (!context) return kNoContext;
        if (!ValidEntries(count, entries)) return ERROR_INVALID_PARAMETERS;
        context->SetUid(uid, Text(token));
        return context->AddUploadJob(uid, job_id, count, entries);
    });
}

int32_t Vostrel_Download(const char* token, int32_t uid, int32_t job_id, int32_t /*job_kind*/,
                         const char* local_folder) {
    return Guarded(kNoContext, [&] {
        TransferContext* context = Running();
        if (!context) return kNoContext;
        if (!AbsoluteFolder(local_folder)) return ERROR_INVALID_PARAMETERS;
        context->SetUid(uid, Text(token));
        return context->AddDownloadJob(uid, job_id, Text(local_folder));
    });
}

int32_t Vostrel_DownloadTheFile(const char* token, int32_t uid, int32_t job_id, int32_t /*reserved*/, int32_t count,
                                const TAG_TRANS_DOWNLOAD_ENTRY* entries, const char* local_folder) {
    return Guarded(kNoContext, [&] {
        TransferContext* context = Running();
        if (!context) return kNoContext;
        if (!ValidEntries(count, entries) || !AbsoluteFolder(local_folder)) return ERROR_INVALID_PARAMETERS;
        context->SetUid(uid, Text(token));
        return context->AddDownloadFiles(uid, job_id, count, entries, Text(local_folder));
    });
}

int32_t Vostrel_RefreshTheJob(const char* token, int32_t uid, int32_t job_id) {
    return Guarded(kNoContext, [&] {
        TransferContext* context = LoggedIn(token, uid);
        return context ? context->RefreshTheJob(job_id) : kNoContext;
    });
}

int32_t Vostrel_SetPriorUpload(const char* token, int32_t uid, int32_t job_id) {
    return Guarded(kNoContext, [&] {
        TransferContext* context = LoggedIn(token, uid);
        return context ? context->SetPrior(JOB_KIND_UPLOAD, job_id) : kNoContext;
    });
}

int32_t Vostrel_CancelPriorUpload(const char* token, int32_t uid, int32_t job_id) {
    return Guarded(kNoContext, [&] {
        TransferContext* context = LoggedIn(token, uid);
        return context ? context->CancelPrior(JOB_KIND_UPLOAD, job_id) : kNoContext;
    });
}

int32_t Vostrel_SetPriorDownload(const char* token, int32_t uid, int32_t job_id) {
    return Guarded(kNoContext, [&] {
        TransferContext* context = LoggedIn(token, uid);
        return context ? context->SetPrior(JOB_KIND_DOWNLOAD, job_id) : kNoContext;
    });
}

int32_t Vostrel_CancelPriorDownload(const char* token, int32_t uid, int32_t job_id) {
    return Guarded(kNoContext, [&] {
        TransferContext* context = LoggedIn(token, uid);
        return context ? context->CancelPrior(JOB_KIND_DOWNLOAD, job_id) : kNoContext;
    });
}

int32_t Vostrel_ControlTheJob(const char* token, int32_t uid, int32_t job_id, int32_t kind, int32_t command) {
    return Guarded(kNoContext, [&] {
        TransferContext* context = LoggedIn(token, uid);
        return context ? context->ControlTheJob(uid, job_id, kind, command) : kNoContext;
    });
}

int32_t Vostrel_ControlAllJob(const char* token, int32_t uid, int32_t kind, int32_t command) {
    return Guarded(kNoContext, [&] {
        TransferContext* context = LoggedIn(token, uid);
        return context ? context->ControlAllJob(uid, kind, command) : kNoContext;
    });
}

int32_t Vostrel_GetTheUploadTaskProgress(const char* /*token*/, int32_t /*uid*/, int32_t job_id,
                                         TAG_JOB_TRANS_PROGRESS* out) {
    return Guarded(kNoContext, [&] {
        TransferContext* context = Running();
        if (!context || !out) return kNoContext;
        return context->feedback().GetTheUploadTaskProgress(job_id, *out);
    });
}

int32_t Vostrel_GetTheDownloadTaskProgress(const char* /*token*/, int32_t /*uid*/, int32_t job_id,
                                           TAG_JOB_TRANS_PROGRESS* out) {
    return Guarded(kNoContext, [&] {
        TransferContext* context = Running();
        if (!context || !out) return kNoContext;
        return context->feedback().GetDownloadPorogress(job_id, *out);
    });
}

int32_t Vostrel_GetAllUploadTaskProgress(const char* /*token*/, int32_t /*uid*/, uint64_t* total_speed,
                                         uint32_t* total_progress, uint32_t* job_count,
                                         TAG_JOB_TRANS_PROGRESS** list) {
    return Guarded(kNoContext, [&] {
        TransferContext* context = Running();
        if (!context || !total_speed || !total_progress || !job_count || !list) return kNoContext;
        std::vector<TAG_JOB_TRANS_PROGRESS> records;
        context->feedback().GetAllUploadTaskProgress(*total_speed, *total_progress, records);
        *list = HandOut(records);
        *job_count = static_cast<uint32_t>(records.size());
        return 0;
    });
}

int32_t Vostrel_GetAllDownloadTaskProgress(const char* /*token*/, int32_t uid, uint64_t* total_speed,
                                           uint32_t* total_progress, uint32_t* job_count,
                                           TAG_JOB_TRANS_PROGRESS** list) {
    return Guarded(kNoContext, [&] {
        TransferContext* context = Running();
        if (!context || !total_speed || !total_progress || !job_count || !list) return kNoContext;
        std::vector<TAG_JOB_TRANS_PROGRESS> records;
        context->feedback().GetAllDownloadTaskProgress(uid, *total_speed, *total_progress, records);
        *list = records.empty() ? nullptr : HandOut(records);
        *job_count = static_cast<uint32_t>(records.size());
        return 0;
    });
}

void Vostrel_FreeProgressList(void* list) { std::free(list); }

int32_t Vostrel_SetJobStateChangedCallback(const char* token, int32_t uid, JobStateChangedCallback cb) {
    return Guarded(kNoContext, [&] {
        TransferContext* context = LoggedIn(token, uid);
        if (!context) return kNoContext;
        context->feedback().SetJobStateChangedCallback(cb);
        return 0;
    });
}

int32_t Vostrel_SetTransFailedListCallback(const char* token, int32_t uid, TransFailedListCallback cb) {
    return Guarded(kNoContext, [&] {
        TransferContext* context = LoggedIn(token, uid);
        if (!context) return kNoContext;
        context->feedback().SetTransFailedListCallback(cb);
        return 0;
    });
}

int32_t Vostrel_SetFileTransferSucceedCallback(const char* token, int32_t uid, FileTransferSucceedCallback cb) {
    return Guarded(kNoContext, [&] {
        TransferContext* context = LoggedIn(token, uid);
        if (!context) return kNoContext;
        context->feedback().SetFileTransferSucceedCallback(cb);
        return 0;
    });
}

int32_t Vostrel_GetTransParas(TAG_TRANS_PARAS* out) {
    return Guarded(kNoContext, [&] {
        TransferContext* context = Running();
        if (!context || !out) return kNoContext;
        // Only the four limits: hash_type and the prefixes of the caller's record stay as they are.
        const transfer::TrsConfig& config = context->config();
        out->max_upload_files = static_cast<uint32_t>(config.max_upload_files.load());
        out->max_download_files = static_cast<uint32_t>(config.max_download_files.load());
        out->file_max_upload_speed = static_cast<uint32_t>(config.max_upload_speed.load());
        out->file_max_download_speed = static_cast<uint32_t>(config.max_download_speed.load());
        return 0;
    });
}

int32_t Vostrel_SetTransParas(const TAG_TRANS_PARAS* paras) {
    return Guarded(kNoContext, [&] {
        TransferContext* context = Running();
        if (!context || !paras) return kNoContext;
        // A caller may pass a packed record of 1041 bytes: nothing past it is read. (The parameters take a
        // prefix only when its NUL lies within its field.)
        TAG_TRANS_PARAS record{};
        std::memcpy(&record, paras, TRANS_PARAS_READ_SIZE);
        return context->SetTransParas(record);
    });
}

int32_t Vostrel_SetTransferServers(const char* token, int32_t uid, int32_t job_id, const char* download_prefix,
                                   const char* rest_prefix) {
    return Guarded(kNoContext, [&] {
        TransferContext* context = LoggedIn(token, uid);
        return context ? context->SetTransferServers(job_id, Text(download_prefix), Text(rest_prefix)) : kNoContext;
    });
}

const char* Vostrel_LibVersion(void) {
    static const char kVersion[] = TRANSFER_VERSION_TEXT;
    return kVersion;
}

void TestFuncs(void) {
    Guarded(0, [] {
        TransferContext* context = Running();
        if (context) context->store().TestProbe();
        return 0;
    });
}

}  // extern "C"
