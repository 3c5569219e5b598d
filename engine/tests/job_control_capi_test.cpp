// Stops against a busy refill through the C interface, with the fake farm recording every request: a stopped job's
// files stay away from the farm until a start, for uploads and downloads, for one job and for all jobs.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capi_test_support.h"
#include "support/FarmSuite.h"

namespace {

using capi_test::RunScenario;
using capi_test::TempFolder;

constexpr int32_t kUid = 42;
constexpr const char* kToken = "tok";
constexpr int kWorkers = 4;
constexpr int kRounds = 100;

double Now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// From the return of a stop to the next start: the jobs stopped then.
struct Window {
    double from, to;
    std::set<int32_t> jobs;
};

class JobControlCapiTest : public transfer::FarmSuite {
protected:
    void SetUp() override {
        FarmSuite::SetUp();
        work_ = appdata_.path() + "/app";
        std::filesystem::create_directories(work_);
    }

    void Configure(int uploads, int downloads) {
        std::ofstream(work_ + "/trscfg.json")
            << "{\"max_upload_files\": " << uploads << ", \"max_download_files\": " << downloads
            << R"(, "restapi_prefix": ")" << farm_->rest_prefix() << R"(", "dlapi_prefix": ")"
            << farm_->download_prefix() << "\"}";
    }

    // Jobs 1 and 2 are added and running. For each way of stopping, rounds of: start the jobs that stop, wait a
    // moment while the workers take their files, stop them, leave them stopped for a while. Job 2 runs throughout
    // while job 1 alone is stopped. Afterwards, no window after a stop holds requests for more files of the
    // stopped jobs than the workers could hold when the stop came (`job_of` reads the job from a request).
    void StopUnderLoad(int32_t kind, const std::string& method, int32_t (*job_of)(const Json::Value& request)) {
        std::mt19937 random(7);
        std::vector<Window> windows;
        for (bool all : {false, true}) {
            const std::vector<int32_t> stopped = all ? std::vector<int32_t>{1, 2} : std::vector<int32_t>{1};
            for (int round = 0; round < kRounds; ++round) {
                for (int32_t job : stopped) {
                    const int32_t started = Vostrel_ControlTheJob(kToken, kUid, job, kind, JOB_CONTROL_START_CMD);
                    CAPI_CHECK(started == 0 || started == JOB_CTRL_ERRNO_JOB_IS_ALREADY_DONE);
                }
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
                if (all) {
                    CAPI_CHECK(Vostrel_ControlAllJob(kToken, kUid, kind, JOB_CONTROL_STOP_CMD) == 0);
                } else {
                    const int32_t result = Vostrel_ControlTheJob(kToken, kUid, 1, kind, JOB_CONTROL_STOP_CMD);
                    CAPI_CHECK(result == 0 || result == JOB_CTRL_ERRNO_JOB_IS_ALREADY_DONE);
                }
                const double from = Now();
                std::this_thread::sleep_for(std::chrono::milliseconds(15));
                windows.push_back({from, Now(), std::set<int32_t>(stopped.begin(), stopped.end())});
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last window's requests arrive
        const Json::Value requests = farm_->Requests(method);
        int faults = 0;
        for (const Window& window : windows) {
            std::set<std::string> files;
            for (const Json::Value& request : requests) {
                const double at = request["time"].asDouble();
                if (at > window.from && at < window.to && window.jobs.count(job_of(request))) {
                    files.insert(request["params"]["path"].asString());
                }
            }
            if (files.size() > static_cast<size_t>(kWorkers)) {
                std::fprintf(stderr, "%zu files of stopped jobs requested in the %.3f s after a stop\n", files.size(),
                             window.to - window.from);
                ++faults;
            }
        }
        CAPI_CHECK(faults == 0);
        Vostrel_CleanupTransfer();
    }

    TempFolder appdata_;
    std::string work_;
};

// Small files that the farm takes at once: the workers take the next file as soon as one is done.
TEST_F(JobControlCapiTest, AStoppedUploadJobSendsNothingUntilAStart) {
    Configure(kWorkers, 0);
    constexpr int kFiles = 1500;
    std::vector<std::vector<TAG_TRANS_UPLOAD_ENTRY>> entries(3);
    for (int32_t job = 1; job <= 2; ++job) {
        for (int i = 0; i < kFiles; ++i) {
            const std::string name = "j" + std::to_string(job) + "_" + std::to_string(i);
            std::ofstream(appdata_.path() + "/" + name) << "x";
            entries[static_cast<size_t>(job)].push_back(capi_test::Entry(appdata_.path() + "/" + name, name));
        }
    }
    RunScenario(appdata_.path(), [&] {
        setenv("TRANSFER_TEST_INTERVAL_SCALE", "0.001", 1);  // the refill comes round every 3 ms
        CAPI_CHECK(Vostrel_InitTransfer("app") == 0);
        CAPI_CHECK(Vostrel_UserLogin(kToken, kUid) == 0);
        for (int32_t job = 1; job <= 2; ++job) {
            CAPI_CHECK(Vostrel_Upload(kToken, kUid, job, 0, kFiles, entries[static_cast<size_t>(job)].data()) == 0);
        }
        StopUnderLoad(JOB_KIND_UPLOAD, "simple_upload",
                      [](const Json::Value& request) { return std::stoi(request["params"]["jobid"].asString()); });
    });
}

// Every fetch fails at once, so the files of a running job go round and round between the workers and the store.
TEST_F(JobControlCapiTest, AStoppedDownloadJobFetchesNothingUntilAStart) {
    Configure(0, kWorkers);
    Json::Value fault;
    fault["status"] = 503;
    fault["times"] = -1;
    farm_->Fault("download", fault);
    RunScenario(appdata_.path(), [&] {
        setenv("TRANSFER_TEST_INTERVAL_SCALE", "0.001", 1);
        CAPI_CHECK(Vostrel_InitTransfer("app") == 0);
        CAPI_CHECK(Vostrel_UserLogin(kToken, kUid) == 0);
        const std::string folder = appdata_.path() + "/out";
        for (int32_t job = 1; job <= 2; ++job) {
            std::vector<TAG_TRANS_DOWNLOAD_ENTRY> items(300);
            for (size_t i = 0; i < items.size(); ++i) {
                std::snprintf(items[i].remote_path, TRANSFER_TEXT_SIZE, "j%d_%zu", job, i);
                items[i].file_size = 10;
            }
            CAPI_CHECK(Vostrel_DownloadTheFile(kToken, kUid, job, 0, static_cast<int32_t>(items.size()),
                                               items.data(), folder.c_str()) == 0);
        }
        StopUnderLoad(JOB_KIND_DOWNLOAD, "download", [](const Json::Value& request) {
            const std::string path = request["params"]["path"].asString();
            const size_t at = path.find('j');
            return at == std::string::npos ? 0 : std::stoi(path.substr(at + 1));
        });
    });
}

// A refreshed job is listed again at once, as a new one is: it ends done with its files back well before the periodic
// re-check (two minutes at the intervals used here) would list it.
TEST_F(JobControlCapiTest, ARefreshedJobEndsOnceItsFilesAreBack) {
    Configure(0, 2);
    Json::Value job;
    job["job_id"] = 7;
    job["uid"] = kUid;
    job["status"] = 2;
    job["is_heartbeat_tick"] = false;  // the farm's list is whole: the list step ends the job
    for (const char* name : {"a.exr", "sub/b.exr"}) {
        Json::Value file;
        file["path"] = name;
        file["content"] = name;
        job["files"].append(file);
    }
    farm_->DefineJob(job);
    const std::string folder = appdata_.path() + "/out/";
    RunScenario(appdata_.path(), [&] {
        CAPI_CHECK(Vostrel_InitTransfer("app") == 0);
        CAPI_CHECK(Vostrel_UserLogin(kToken, kUid) == 0);
        CAPI_CHECK(Vostrel_Download(kToken, kUid, 7, 0, folder.c_str()) == 0);
        const auto done = [] {
            TAG_JOB_TRANS_PROGRESS out{};
            return Vostrel_GetTheDownloadTaskProgress(kToken, kUid, 7, &out) == 0 && out.status == JOB_STATUS_DONE &&
                   out.progress == 100;
        };
        CAPI_CHECK(transfer::FakeFarm::WaitFor(done));
        std::filesystem::remove_all(folder);
        CAPI_CHECK(Vostrel_RefreshTheJob(kToken, kUid, 7) == 0);
        CAPI_CHECK(transfer::FakeFarm::WaitFor(done));
        CAPI_CHECK(capi_test::ReadFile(folder + "a.exr") == "a.exr");
        CAPI_CHECK(capi_test::ReadFile(folder + "sub/b.exr") == "sub/b.exr");
        Vostrel_CleanupTransfer();
    });
}

}  // namespace
