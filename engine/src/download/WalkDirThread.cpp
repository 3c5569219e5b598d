/*
 * Repeats a pass over the pending folders for as long as the thread runs, reading the login anew
 * each time. Each folder is walked with a bounded round of attempts, its reply is imported into
 * the store, and its row is then deleted. Stopping is checked between folders, and the client's
 * abort check reads the same running flag.
 */
#include "download/WalkDirThread.h"

#include <chrono>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "platform/Log.h"
#include "rest/RestClient.h"

namespace transfer {
namespace {

constexpr int kAttempts = 5;
constexpr int64_t kPassMs = 20000;

}  // namespace

WalkDirThread::WalkDirThread(DownloadServices services) : services_(std::move(services)) {
    rest_.SetAbortCheck([this] { return !IsRunning(); });
}

// Stop and join belong here: the thread uses this class's members, which are gone by the time the
// base destructor runs.
WalkDirThread::~WalkDirThread() {
    Stop();
    Join();
}

void WalkDirThread::Run() {
    while (IsRunning()) {
        login_ = services_.login();
        if (login_.uid > 0) {
            std::vector<PendingDownloadDir> dirs;
            services_.store->GetPendingDownloadDirs(login_.uid, dirs);
            for (const PendingDownloadDir& dir : dirs) {
                if (!IsRunning()) break;
                walkDownloadDir(dir.dirName, dir.jobId);
            }
        }
        SleepFor(services_.interval(kPassMs));
    }
}

void WalkDirThread::walkDownloadDir(const std::string& dir, int32_t jobId) {
    // Made once before the loop, so repeated attempts for a folder carry the same walk id.
    const std::string walkId = std::to_string(NowMs());
    RestSession session;
    session.prefix = services_.feedback->GetRestapiPrefix(jobId);
    if (session.prefix.empty()) session.prefix = login_.restapi_prefix;
    session.token = login_.token;
    session.uid = login_.uid;
    RetryRound round(kAttempts, services_.interval(kFirstFarmPauseMs), services_.interval(kLongestFarmPauseMs));
    std::chrono::milliseconds wait{0};
    for (;;) {
        std::string reply;
        if (rest_.WalkDir(session, dir, walkId, reply) == 0) {
            // The row goes only after its files are stored; a failed import leaves it for a later
            // pass.
            if (services_.store->ImportWalkResult(jobId, login_.uid, dir, reply) == 0) {
                services_.store->DeleteDownloadDir(jobId, dir);
                // The last folder may end a job whose files are all finished (or that has none).
                services_.feedback->CheckDownloadJobDone(jobId);
            }
            return;
        }
        Log().error("Walk dir {} \xE5\xA4\xB1\xE8\xB4\xA5", dir);
        if (!round.Next(rest_.LastRetry(), wait) || !SleepFor(wait)) return;
    }
}

}  // namespace transfer
