// The percentage of a download job whose large file keeps its part on disk for continuation, through the C
// interface against the fake farm: the part counts while the file waits on a full folder, while its job is stopped
// and from the first poll of the next engine (a complete part during its digest check too), so the figure never
// falls while nothing was lost. The wait's cause reaches the job-state callback once. Each engine runs in a child
// (capi_test_support.h); the parent holds the farm and the mount. Needs root for the tmpfs.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "capi_test_support.h"
#include "support/FakeFarm.h"

namespace {

namespace fs = std::filesystem;
using capi_test::Query;
using capi_test::ReadFile;
using capi_test::RunScenario;
using capi_test::TempFolder;
using transfer::FakeFarm;

constexpr int32_t kUid = 42;
constexpr const char* kToken = "tok";
constexpr int32_t kJob = 71;
// Fetched resumably; the folder holds about two thirds of it.
constexpr int64_t kBig = 60 * 1048576;
constexpr const char* kFolderSize = "40m";

std::atomic<int> g_failures{0};
std::atomic<int> g_full_reports{0};  // (job, 2, 6): the file waits on a full folder

void OnFailed(int32_t, int32_t, int32_t count, const TAG_TRANS_UPLOAD_ENTRY*) { g_failures += count; }
void OnState(int32_t job, int32_t kind, int32_t status) {
    if (job == kJob && kind == JOB_KIND_DOWNLOAD && status == ERROR_NOT_ENOUGH_SPACE) ++g_full_reports;
}

TAG_JOB_TRANS_PROGRESS Poll() {
    TAG_JOB_TRANS_PROGRESS progress{};
    CAPI_CHECK(Vostrel_GetTheDownloadTaskProgress(kToken, kUid, kJob, &progress) == 0);
    return progress;
}

// Polls the job without a pause on a thread of its own, as a client's progress display would, and remembers the
// highest figure shown and whether a later one fell below it.
class Watcher {
public:
    explicit Watcher(uint32_t shown) : highest_(shown), thread_([this] { Run(); }) {}
    ~Watcher() { Stop(); }
    void Stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    uint32_t highest() const { return highest_; }
    bool fell() const { return fell_; }

private:
    void Run() {
        while (running_) {
            const uint32_t now = Poll().progress;
            if (now < highest_) fell_ = true;
            highest_ = std::max(highest_.load(), now);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    std::atomic<uint32_t> highest_;
    std::atomic<bool> fell_{false};
    std::atomic<bool> running_{true};
    std::thread thread_;
};

class KeptPartProgressTest : public ::testing::Test {
protected:
    // A fresh work folder below `appdata` whose parameters point at the farm, and the farm's job of one big file.
    void Prepare(const std::string& appdata) {
        farm_.Reset();
        work_ = appdata + "/app";
        fs::create_directories(work_);
        std::ofstream(work_ + "/trscfg.json") << R"({"restapi_prefix": ")" << farm_.rest_prefix()
                                              << R"(", "dlapi_prefix": ")" << farm_.download_prefix() << "\"}";
        Json::Value job;
        job["job_id"] = kJob;
        job["uid"] = kUid;
        job["status"] = 2;
        job["is_heartbeat_tick"] = false;
        Json::Value file;
        file["id"] = 7101;
        file["path"] = "frames/big.bin";
        file["size"] = static_cast<Json::Int64>(kBig);
        job["files"].append(file);
        farm_.DefineJob(job);
    }

    std::string Store(const std::string& sql) const { return Query(work_ + "/storage.dat", sql); }
    bool StoreSays(const std::string& sql) const {
        return FakeFarm::WaitFor([&] { return Store(sql) == "1"; });
    }

    FakeFarm farm_;
    TempFolder appdata_;
    std::string work_;
};

void StartEngine() {
    setenv("TRANSFER_TEST_INTERVAL_SCALE", "0.01", 1);
    CAPI_CHECK(Vostrel_InitTransfer("app") == 0);
    CAPI_CHECK(Vostrel_UserLogin(kToken, kUid) == 0);
    CAPI_CHECK(Vostrel_SetTransFailedListCallback(kToken, kUid, &OnFailed) == 0);
    CAPI_CHECK(Vostrel_SetJobStateChangedCallback(kToken, kUid, &OnState) == 0);
}

// The second engine meets the part as the first left it, or complete (every byte came before the engine ended):
// a complete part is only checked against the listed digest and moved into place, with no request.
TEST_F(KeptPartProgressTest, APartKeptOnDiskCountsWhileItWaitsIsStoppedAndAfterARestart) {
    if (geteuid() != 0) GTEST_SKIP() << "puts the download folder on a small tmpfs: needs root";
    const struct {
        const char* name;
        bool complete;
    } cases[] = {{"a part", false}, {"a complete part", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string appdata = appdata_.path() + "/" + (c.complete ? "complete" : "part");
        const std::string folder = appdata + "/out/";
        const std::string temporary = folder + "frames/big.bin._tmp_";
        Prepare(appdata);
        fs::create_directories(folder);
        ASSERT_EQ(std::system(("mount -t tmpfs -o size=" + std::string(kFolderSize) + " tmpfs " + folder).c_str()),
                  0);
        struct Unmount {
            std::string point;
            ~Unmount() { std::system(("umount -l '" + point + "'").c_str()); }
        } unmount{folder};
        const std::string shown_file = appdata + "/shown";

        // The folder fills: the file waits round after round, then its job is stopped.
        RunScenario(appdata, [&] {
            StartEngine();
            CAPI_CHECK(Vostrel_Download(kToken, kUid, kJob, 0, folder.c_str()) == 0);
            Watcher watcher(0);
            // Past its second round of five attempts: it was tried again while it waited.
            CAPI_CHECK(FakeFarm::WaitFor([] { return g_failures > 10; }));
            CAPI_CHECK(StoreSays("SELECT is_downloaded = 0 AND error = 6 FROM download_files"));
            // Its cause is reported once, when it begins to wait, not at every round.
            CAPI_CHECK(g_full_reports == 1);
            const TAG_JOB_TRANS_PROGRESS waits = Poll();
            CAPI_CHECK(waits.status == JOB_STATUS_TRANSFERING && waits.progress >= 50 && waits.progress < 100);
            CAPI_CHECK(Vostrel_ControlTheJob(kToken, kUid, kJob, JOB_KIND_DOWNLOAD, JOB_CONTROL_STOP_CMD) == 0);
            CAPI_CHECK(FakeFarm::WaitFor([] { return Poll().status == JOB_STATUS_STOPED; }));
            // Watched a while stopped.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            watcher.Stop();
            CAPI_CHECK(!watcher.fell());
            CAPI_CHECK(Poll().progress >= waits.progress);
            std::ofstream(shown_file) << watcher.highest();
            Vostrel_CleanupTransfer();
        });
        ASSERT_TRUE(fs::exists(temporary));
        const uint32_t shown = static_cast<uint32_t>(std::stoul(ReadFile(shown_file)));
        ASSERT_GE(shown, 50u);
        ASSERT_EQ(std::system(("mount -o remount,size=128m " + folder).c_str()), 0);
        if (c.complete) std::ofstream(temporary, std::ios::binary) << FakeFarm::SizedContent(kBig);
        const Json::ArrayIndex requested = farm_.Requests("download").size();

        // The next engine shows the part from its first poll on; once the folder has room the file ends and the job
        // with it, at 100.
        RunScenario(appdata, [&] {
            StartEngine();
            const TAG_JOB_TRANS_PROGRESS first = Poll();
            CAPI_CHECK(first.status == JOB_STATUS_STOPED && first.progress >= shown);
            Watcher watcher(shown);
            CAPI_CHECK(Vostrel_ControlTheJob(kToken, kUid, kJob, JOB_KIND_DOWNLOAD, JOB_CONTROL_START_CMD) == 0);
            CAPI_CHECK(FakeFarm::WaitFor([] { return Poll().status == JOB_STATUS_DONE; }));
            watcher.Stop();
            CAPI_CHECK(!watcher.fell());
            CAPI_CHECK(Poll().progress == 100);
            Vostrel_CleanupTransfer();
        });
        EXPECT_TRUE(ReadFile(folder + "frames/big.bin") == FakeFarm::SizedContent(kBig));
        // It continued from its part rather than fetching the whole file again.
        const Json::Value requests = farm_.Requests("download");
        if (c.complete) {
            EXPECT_EQ(requests.size(), requested);
        } else {
            ASSERT_GT(requests.size(), requested);
            EXPECT_NE(requests[requests.size() - 1]["headers"].toStyledString().find("bytes="), std::string::npos);
        }
    }
}

}  // namespace
