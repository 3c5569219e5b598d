// DownloadListSync: turns the farm's file lists of download jobs into rows of the job store and decides when a
// job's rendering is complete. It keeps the job status map (the last "Status" the farm reported per job) and asks
// through the calling thread's kept REST client, so that its requests and that thread's others share a connection.
// The context owns it and calls it on the context thread only; it holds no lock of its own. Operations that make
// several requests stop between them once the caller's thread is told to stop, and a request in progress ends then
// too (the client's abort check, which its owner sets).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>

#include "download/DownloadServices.h"
#include "rest/RestClient.h"

namespace transfer {

class DownloadListSync {
public:
    // Pages hold at most this many files; a page this full is followed by another.
    static constexpr int32_t kPageSize = 1000;

    // `rest` is the calling thread's REST client, whose connection the list requests share with its other requests
    // (the context thread's heartbeat), and which ends a request in flight when that thread is stopped; `running`
    // tells whether the calling thread may go on (the context's running flag).
    DownloadListSync(DownloadServices services, RestClient& rest, std::function<bool()> running);

    // The files of a job just added: its first page and every full page after it, each tried up to five times like
    // every list request; a job that the farm reports finished is listed whole and completed at once, any other is
    // left to the re-checks, as is a job whose first page failed every attempt.
    void UpdateDownloadFilesForJob(int32_t jobId, const Login& login);
    // Pages of a job's list from its first, fetched and imported: what a whole-list query goes on from.
    struct ListedPages {
        std::string reply;          // the last page
        int64_t from = 0;           // where the last page was asked from
        int64_t cursor = 0;         // the greatest update time imported
        int32_t fileCount = 0;      // the last page's
        int32_t status = 0;         // the last page's
        size_t known = 0;           // files listed before the last page
        std::set<uint64_t> listed;  // every file id listed so far
    };

    // The whole list, page after page; when the farm reports the render complete, files no longer listed are
    // pruned and the job is marked complete. 0 when complete or when every attempt failed, -1 otherwise. With
    // `pages`, the list goes on after them instead of being asked for from its start again.
    int QueryDownloadFiles(const Login& login, int32_t jobId, ListedPages* pages = nullptr);
    // Asks the farm again about the user's unfinished jobs whose list is older than the re-check interval, but for
    // those that `skip` (may be empty) names: another step lists them.
    void RecheckDownloadJobs(const Login& login, const std::function<bool(int32_t)>& skip = nullptr);
    // A job whose listed files changed on the server: listed again when the farm last reported it complete,
    // otherwise dropped.
    void ReQueryJobOutput(int32_t jobId, const Login& login);

    // The last status reported for the job, -1 when none was.
    int32_t LastStatus(int32_t jobId) const;

private:
    RestSession SessionFor(int32_t jobId, const Login& login) const;
    // One page from `from`, up to five attempts, waiting between them as the retry round says; false when every
    // attempt failed, the farm refused the page or the thread was stopped.
    bool QueryPage(const RestSession& session, int32_t jobId, int64_t from, std::string& reply);
    // Waits `wait`, ending early when the thread is stopped; false then.
    bool Pause(std::chrono::milliseconds wait);
    // After a page's files were stored: the refill may hand them out at once.
    void FilesStored();

    DownloadServices services_;
    std::function<bool()> running_;
    RestClient& rest_;
    std::unordered_map<int32_t, int32_t> job_status_;
};

}  // namespace transfer
