#include "download/DownloadListSync.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>
#include <utility>

#include "platform/Log.h"

namespace transfer {
namespace {

constexpr int kAttempts = 5;
constexpr int32_t kRenderComplete = 2;
constexpr int64_t kRecheckMs = 120000;  // a job's list is asked again once it is this old
constexpr std::chrono::milliseconds kPauseSlice(50);

}  // namespace

DownloadListSync::DownloadListSync(DownloadServices services, RestClient& rest, std::function<bool()> running)
    : services_(std::move(services)), running_(std::move(running)), rest_(rest) {}

bool DownloadListSync::Pause(std::chrono::milliseconds wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (running_()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, kPauseSlice));
    }
    return false;
}

RestSession DownloadListSync::SessionFor(int32_t jobId, const Login& login) const {
    RestSession session;
    session.prefix = services_.feedback->GetRestapiPrefix(jobId);
    if (session.prefix.empty()) session.prefix = login.restapi_prefix;
    session.token = login.token;
    session.uid = login.uid;
    return session;
}

bool DownloadListSync::QueryPage(const RestSession& session, int32_t jobId, int64_t from, std::string& reply) {
    RetryRound round(kAttempts, services_.interval(kFirstFarmPauseMs), services_.interval(kLongestFarmPauseMs));
    std::chrono::milliseconds wait{0};
    while (running_()) {
        Log().info("QueryDownloadFiles uid: {}, jobId: {}, fromId: {}", session.uid, jobId, from);
        if (rest_.QueryDownloadFiles(session, jobId, from, reply) == 0) return true;
        Log().error("QueryDownloadFiles failed: uid: {}, jobId: {}", session.uid, jobId);
        if (!round.Next(rest_.LastRetry(), wait) || !Pause(wait)) break;
    }
    return false;
}

void DownloadListSync::FilesStored() {
    // The files of a page are fetched while the next pages are listed: the job cannot end before its list is
    // whole (it is marked rendered only then).
    if (services_.queue != nullptr) services_.queue->WakeDownloadRefill();
}

void DownloadListSync::UpdateDownloadFilesForJob(int32_t jobId, const Login& login) {
    if (login.uid <= 0) return;
    Log().info("UpdateDownloadFilesForJob uid: {}, jobId: {}, fromId: {}", login.uid, jobId, 0);
    const RestSession session = SessionFor(jobId, login);
    LocalStorage& store = *services_.store;
    ListedPages pages;
    for (;;) {
        // A lost reply is asked again seconds later, not left to the re-check a whole period later.
        if (!QueryPage(session, jobId, pages.from, pages.reply)) return;
        bool stopCheck = false;
        pages.known = pages.listed.size();
        if (store.ImportQueryDownloadFiles(pages.reply, pages.fileCount, pages.cursor, pages.status, stopCheck,
                                           &pages.listed, jobId) != 0) {
            return;
        }
        FilesStored();
        // A job the farm already reports finished is listed whole and completed now, as a re-check would, rather
        // than a re-check period later; the pages in hand are not asked for again.
        if (pages.status == kRenderComplete && stopCheck) {
            QueryDownloadFiles(login, jobId, &pages);
            return;
        }
        // Every full page is followed at once, so that a large job's files start now; pages that bring no new file
        // are left to the re-checks.
        if (pages.fileCount < kPageSize || pages.listed.size() == pages.known || !running_()) return;
        pages.from = pages.cursor > 0 ? pages.cursor - 1 : 0;
    }
}

int DownloadListSync::QueryDownloadFiles(const Login& login, int32_t jobId, ListedPages* pages) {
    LocalStorage& store = *services_.store;
    const RestSession session = SessionFor(jobId, login);
    ListedPages fresh;
    ListedPages& list = pages != nullptr ? *pages : fresh;
    bool stalled = false;
    // Pages in hand are imported already: the list goes on from the last of them.
    for (bool inHand = pages != nullptr;; inHand = false) {
        if (inHand) {
            Log().info("download files final list(jobId {}): {}", jobId, list.reply);
        } else {
            if (!QueryPage(session, jobId, list.from, list.reply)) {
                store.SetDownloadJobLastUpdate(jobId);
                return 0;
            }
            Log().info("download files final list(jobId {}): {}", jobId, list.reply);
            list.known = list.listed.size();
            bool stopCheck = false;
            store.ImportQueryDownloadFiles(list.reply, list.fileCount, list.cursor, list.status, stopCheck,
                                           &list.listed, jobId);
            FilesStored();
        }
        Log().info("File count = {}", list.fileCount);
        job_status_[jobId] = list.status;
        if (list.status != kRenderComplete) return -1;
        if (list.fileCount < kPageSize) break;
        if (list.listed.size() > list.known) {
            // One below the newest time seen, so that files sharing it are not missed.
            list.from = list.cursor > 0 ? list.cursor - 1 : 0;
            continue;
        }
        // A full page of files listed before: more than a page of files share one time, and the farm cannot be
        // asked for the rest of them. The files after that time are still fetched, but the list is not whole.
        if (!stalled) {
            Log().error("job {}: more than a page of files share the time {}, the list stays incomplete", jobId,
                        list.cursor);
        }
        stalled = true;
        if (list.cursor <= list.from) break;
        list.from = list.cursor;
    }
    // Never complete while the farm lists more files than the store holds: asked again at the next re-check. Only
    // the job's own records count: one of another job is stored there, or not at all.
    const int64_t stored = store.StoredFileCount(jobId);
    if (stalled || stored < static_cast<int64_t>(list.listed.size())) {
        Log().error("job {}: list incomplete, {} files listed, {} stored; asked again later", jobId,
                    list.listed.size(), stored);
        store.SetDownloadJobLastUpdate(jobId);
        return -1;
    }
    Log().info("job: {} total files = {}", jobId, list.listed.size());
    store.PruneUnlistedFiles(jobId, list.listed);
    Log().info("job {} render complete", jobId);
    store.SetDownloadJobRenderComplete(jobId);
    store.SetDownloadJobLastUpdate(jobId);
    services_.feedback->CheckDownloadJobDone(jobId);
    return 0;
}

void DownloadListSync::RecheckDownloadJobs(const Login& login, const std::function<bool(int32_t)>& skip) {
    if (login.uid <= 0) return;
    LocalStorage& store = *services_.store;
    std::vector<StaleDownloadJob> jobs;
    store.GetStaleDownloadJobs(login.uid, services_.interval(kRecheckMs).count(), jobs);
    for (const StaleDownloadJob& job : jobs) {
        if (!running_()) return;
        if (skip && skip(job.jobId)) continue;
        const RestSession session = SessionFor(job.jobId, login);
        int64_t cursor = store.GetLatestUpdateTime(job.jobId);
        for (;;) {
            const int64_t from = cursor;
            std::string reply;
            if (!QueryPage(session, job.jobId, from, reply)) break;
            Log().info("download files list(jobId {}): {}", job.jobId, reply);
            int32_t status = 0;
            int32_t fileCount = 0;
            bool stopCheck = false;
            store.ImportQueryDownloadFiles(reply, fileCount, cursor, status, stopCheck, nullptr);
            Log().info("QueryDownloadFiles  File count = {}  stop_check? {}", fileCount, stopCheck);
            job_status_[job.jobId] = status;
            if (status == kRenderComplete && stopCheck) {
                QueryDownloadFiles(login, job.jobId);
                break;
            }
            // A full page that moved the cursor on is followed by the next one.
            if (fileCount < kPageSize || cursor <= from) break;
        }
        store.SetDownloadJobLastUpdate(job.jobId);
    }
}

void DownloadListSync::ReQueryJobOutput(int32_t jobId, const Login& login) {
    if (LastStatus(jobId) != kRenderComplete) return;
    Log().info("ReQueryJobOutput: JobID = {}", jobId);
    QueryDownloadFiles(login, jobId);
}

int32_t DownloadListSync::LastStatus(int32_t jobId) const {
    auto found = job_status_.find(jobId);
    return found == job_status_.end() ? -1 : found->second;
}

}  // namespace transfer
