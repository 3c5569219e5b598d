#include "context/Startup.h"

#include <curl/curl.h>
#include <signal.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <system_error>

#include "download/DownloadListSync.h"
#include "download/Downloader.h"
#include "download/ResumeState.h"
#include "download/WalkDirThread.h"
#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "platform/Log.h"
#include "platform/ProcessLock.h"
#include "platform/Result.h"
#include "upload/Uploader.h"

namespace transfer {
namespace {

constexpr const char* kDefaultAppName = "vostrelTranfer";

// The work directory is one folder below the base: a name with a separator or a dot folder would put it elsewhere.
bool SingleFolderName(const std::string& name) {
    return name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos;
}

// One engine process per work folder: a second one would reset the first one's files in flight and fetch them again
// into the same temporary files. Held while the process's engine runs.
ProcessLock& WorkFolderLock() {
    static ProcessLock lock;
    return lock;
}

// Adds one line to the work folder's log without making that log this process's: it is the holder's while it runs.
void AppendToFolderLog(const std::string& work_dir, const std::string& line) {
    try {
        auto sink = std::make_shared<spdlog::sinks::basic_file_sink_st>(work_dir + "/transfer.log");
        spdlog::logger("transfer", std::move(sink)).error(line);
    } catch (const spdlog::spdlog_ex&) {
        // Standard error has said it already.
    }
}

// Takes the work folder's lock before anything in the folder changes; kErrorFileBusy when another process holds
// it, named with its holder on standard error and in the holder's log.
int32_t LockWorkFolder(const std::string& work_dir) {
    long holder = 0;
    const std::string lock_path = work_dir + "/transfer.lock";
    const int32_t result = WorkFolderLock().Acquire(lock_path, holder);
    if (result == kErrorFileBusy) {
        const std::string line = "the work folder " + work_dir + " is in use by the engine of process " +
                                 (holder > 0 ? std::to_string(holder) : std::string("(unknown)"));
        std::fprintf(stderr, "transfer: %s\n", line.c_str());
        AppendToFolderLog(work_dir, line);
    } else if (result == kErrorLeavesFolder) {
        std::fprintf(stderr, "transfer: cannot lock the work folder %s: %s is not a regular file of one link\n",
                     work_dir.c_str(), lock_path.c_str());
    } else if (result != 0) {
        std::fprintf(stderr, "transfer: cannot lock the work folder %s (%s)\n", work_dir.c_str(), ResultName(result));
    }
    return result;
}

// Why the work folder could not be made: a file where one of its folders should be says so by its name.
std::string FolderFailure(const std::string& work_dir, int32_t result) {
    for (std::string path = work_dir; !path.empty(); path = ParentFolder(path)) {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) continue;
        if (!S_ISDIR(st.st_mode)) return path + " is not a folder";
        break;
    }
    return ResultName(result);
}

// The template beside the host program, else beside the library.
std::string TemplatePath() {
    std::string beside_host = GetModuleFileUtf8() + "/storage.dat";
    if (FileExists(beside_host)) return beside_host;
    std::string beside_library = GetLibraryFolder() + "/storage.dat";
    return FileExists(beside_library) ? beside_library : beside_host;
}

// Copies through a temporary file so that a failed copy never leaves a partial "storage.dat" behind. A write-ahead
// log left by a store that was removed belongs to that store: the new one would replay it.
int32_t CopyTemplate(const std::string& store_path) {
    const std::string temporary = store_path + ".part";
    RemovePath(temporary);
    RemovePath(store_path + "-wal");
    RemovePath(store_path + "-shm");
    int32_t result = CopyFileExclusive(TemplatePath(), temporary);
    if (result != 0) return result;
    // The user's jobs and paths are the user's alone, as in the store the binding copies.
    result = ::chmod(temporary.c_str(), 0600) == 0 ? RenamePath(temporary, store_path) : errno;
    if (result != 0) RemovePath(temporary);
    return result;
}

// A process killed between writing a temporary file of SaveFileAtomic ("<name>.tmp<pid>_<n>") and its rename leaves
// it behind. Those of the engine's own files whose process is gone are removed; a process still alive (one that
// cleaned its engine up and let the folder go) keeps its own.
void RemoveStaleTemporaries(const std::string& work_dir) {
    // Groups: the engine's file, the job of a resume state, the process.
    static const std::regex kTemporary(std::string(R"((trscfg\.json|id\.dat|)") + ResumeState::kNamePattern +
                                       R"()\.tmp(\d{1,9})_\d+)");
    std::error_code ec;
    for (std::filesystem::directory_iterator it(std::filesystem::u8path(work_dir), ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::smatch match;
        if (!std::regex_match(name, match, kTemporary)) continue;
        const long pid = std::stol(match[3].str());
        if (pid != ::getpid() && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)) continue;
        Log().info("remove stale temporary file {}", name);
        RemovePath(it->path().string());
    }
}

// What the download layer takes from the context.
DownloadServices DownloadServicesOf(TransferContext& context) {
    DownloadServices services;
    services.store = &context.store();
    services.queue = &context.queue();
    services.feedback = &context.feedback();
    services.config = &context.config();
    services.work_dir = context.work_dir();
    services.login = [&context] { return context.CurrentLogin(); };
    services.requery = [&context](int32_t job_id) { context.RequeryJobOutput(job_id); };
    services.interval = context.scale();
    services.results = &context.results();
    return services;
}

ContextServices EngineServices() {
    ContextServices services;
    services.heartbeat = [](TransferContext& context, const Login& login) { context.SendHeartbeat(login); };
    services.make_uploader = [](TransferContext& context, int32_t number) -> std::unique_ptr<TransferWorker> {
        auto login = [&context] { return context.CurrentLogin(); };
        return Uploader::CreateUploader({context.store(), context.queue(), context.feedback(), context.config(),
                                         context.device_id(), login, context.scale(), &context.results()},
                                        number);
    };
    services.make_downloader = [](TransferContext& context, int32_t number) -> std::unique_ptr<TransferWorker> {
        return std::make_unique<Downloader>(DownloadServicesOf(context), number);
    };
    services.make_walk_thread = [](TransferContext& context) -> std::unique_ptr<Thread> {
        return std::make_unique<WalkDirThread>(DownloadServicesOf(context));
    };
    // The list synchronisation keeps the job status map between the context thread's calls; it is made at the
    // first call, once the context exists.
    auto lists = std::make_shared<std::unique_ptr<DownloadListSync>>();
    auto lists_of = [lists](TransferContext& context) -> DownloadListSync& {
        if (!*lists) {
            *lists = std::make_unique<DownloadListSync>(DownloadServicesOf(context), context.rest_client(),
                                                        [&context] { return context.IsRunning(); });
        }
        return **lists;
    };
    services.fetch_first_page = [lists_of](TransferContext& context, int32_t job_id, const Login& login) {
        lists_of(context).UpdateDownloadFilesForJob(job_id, login);
    };
    services.requery_job_output = [lists_of](TransferContext& context, int32_t job_id, const Login& login) {
        lists_of(context).ReQueryJobOutput(job_id, login);
    };
    services.recheck_download_jobs = [lists_of](TransferContext& context, const Login& login) {
        lists_of(context).RecheckDownloadJobs(login, [&context](int32_t job_id) {
            return context.AwaitsFirstList(job_id);
        });
    };
    return services;
}

int32_t Start(const char* app_name, std::unique_ptr<TransferContext>& out) {
    const std::string name = app_name ? app_name : kDefaultAppName;
    if (!SingleFolderName(name)) return kFailure;
    const std::string work_dir = WorkDirectory(name);
    int32_t result = CreateFolders(work_dir);
    if (result != 0) {
        // The log lives in that folder: standard error is the only place to name it.
        std::fprintf(stderr, "transfer: cannot make the work folder %s (%s)\n", work_dir.c_str(),
                     FolderFailure(work_dir, result).c_str());
        return result;
    }
    result = LockWorkFolder(work_dir);
    if (result != 0) return result;
    // The engine works without its log; the host hears of it once, not at every start attempt.
    static bool told = false;
    if (!OpenFileLog(work_dir + "/transfer.log") && !told) {
        told = true;
        std::fprintf(stderr, "transfer: cannot open the log %s/transfer.log: the engine runs without it\n",
                     work_dir.c_str());
    }
    RemoveStaleTemporaries(work_dir);

    const std::string store_path = work_dir + "/storage.dat";
    if (!FileExists(store_path)) {
        Log().info("{} do not exist, copy...", store_path);
        result = CopyTemplate(store_path);
        if (result != 0) {
            Log().error("Copy storage file failed...");
            return result;
        }
        Log().info("Copy storage file success.");
    }
    Log().info("init...");
    Log().flush();
    Log().debug("database path: {}", store_path);

    auto context = std::make_unique<TransferContext>(work_dir, EngineServices(), IntervalScale::FromEnvironment());
    result = context->Init();
    if (result != 0) return result;
    // No user is logged in yet, so no worker takes a file before this.
    CountKeptParts(context->work_dir(), context->store(), context->feedback());
    context->Start();
    out = std::move(context);
    return 0;
}

}  // namespace

int32_t StartEngine(const char* app_name, std::unique_ptr<TransferContext>& out) {
    curl_global_init(CURL_GLOBAL_ALL);
    int32_t result = Start(app_name, out);
    if (result != 0) {
        WorkFolderLock().Release();
        curl_global_cleanup();
    } else {
        SetLogFlushTimer(true);
    }
    return result;
}

void StopEngine(TransferContext& context) {
    Log().info("Vostrel_CleanupTransfer");
    FinishStopEngine(context);
}

void FinishStopEngine(TransferContext& context) {
    const bool finished = context.Shutdown();
    Log().flush();
    SetLogFlushTimer(false);
    // Every thread that used the HTTP library has been joined. A clean-up from a callback leaves its own thread
    // running with its transfer's handle and the store: the library and the work folder's lock stay until a later
    // call has joined that thread.
    if (!finished) return;
    curl_global_cleanup();
    // The engine's threads are stopped: another process may take the folder now.
    WorkFolderLock().Release();
}

}  // namespace transfer
