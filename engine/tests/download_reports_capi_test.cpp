// What a client is told about download jobs, through the C interface against the fake farm: the job-state report
// of a job that a poll finds done, the completion of a job whose list holds records of other jobs, the order of a
// last file's failure and its job's end, the percentage while the farm still renders, and the stored
// download_bytes. The engine is one context per process, so each scenario runs in a child
// (capi_test_support.h).
#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capi_test_support.h"
#include "support/FarmSuite.h"

namespace {

namespace fs = std::filesystem;
using capi_test::Query;
using capi_test::RunScenario;
using capi_test::TempFolder;
using transfer::FakeFarm;

constexpr int32_t kUid = 42;
constexpr const char* kToken = "tok";

std::vector<capi_test::Callback> Events(int32_t job) { return capi_test::CallbackLog::Of(job); }
size_t DoneReports(int32_t job) { return capi_test::CallbackLog::Count(job, JOB_KIND_DOWNLOAD, JOB_STATUS_DONE); }

// Runs a statement on a store file with the sqlite3 shell.
void Exec(const std::string& store, const std::string& sql) {
    const std::string command = "sqlite3 -cmd '.timeout 10000' '" + store + "' \"" + sql + "\"";
    ASSERT_EQ(std::system(command.c_str()), 0) << sql;
}

Json::Value FarmFile(const std::string& path, const std::string& content) {
    Json::Value file;
    file["path"] = path;
    file["content"] = content;
    return file;
}

Json::Value FarmJob(int32_t job, int status, const std::vector<Json::Value>& files, bool heartbeat_tick) {
    Json::Value definition;
    definition["job_id"] = job;
    definition["uid"] = kUid;
    definition["status"] = status;
    definition["is_heartbeat_tick"] = heartbeat_tick;
    definition["files"] = Json::Value(Json::arrayValue);
    for (const Json::Value& file : files) definition["files"].append(file);
    return definition;
}

class DownloadReportsCapiTest : public transfer::FarmSuite {
protected:
    void SetUp() override {
        FarmSuite::SetUp();
        work_ = appdata_.path() + "/app";
        folder_ = appdata_.path() + "/out/";
        fs::create_directories(work_);
        std::ofstream(work_ + "/trscfg.json") << R"({"max_upload_files": 0, "restapi_prefix": ")"
                                              << farm_->rest_prefix() << R"(", "dlapi_prefix": ")"
                                              << farm_->download_prefix() << "\"}";
    }

    // An engine in a child with the intervals shortened and both callbacks registered; `scenario` runs in it and
    // the engine is cleaned up afterwards.
    void Run(const std::function<void()>& scenario) {
        RunScenario(appdata_.path(), [&] {
            setenv("TRANSFER_TEST_INTERVAL_SCALE", "0.01", 1);
            CAPI_CHECK(Vostrel_InitTransfer("app") == 0);
            CAPI_CHECK(Vostrel_SetJobStateChangedCallback(kToken, kUid, &capi_test::CallbackLog::OnJobState) == 0);
            CAPI_CHECK(Vostrel_SetTransFailedListCallback(kToken, kUid, &capi_test::CallbackLog::OnFailedList) == 0);
            CAPI_CHECK(Vostrel_UserLogin(kToken, kUid) == 0);
            scenario();
            Vostrel_CleanupTransfer();
        });
    }

    std::string Store(const std::string& sql) const { return Query(work_ + "/storage.dat", sql); }
    bool WaitStore(const std::string& sql) const {
        return FakeFarm::WaitFor([&] { return Store(sql) == "1"; });
    }

    TempFolder appdata_;
    std::string work_;
    std::string folder_;
};

// A job whose every file finished in a store written before its completion was tested: the poll that finds it
// done answers 100 % and status 3, and the job's end is reported once, never on the polling thread.
TEST_F(DownloadReportsCapiTest, APollThatFindsAJobDoneReportsItOnceOnAnEngineThread) {
    const std::string store = work_ + "/storage.dat";
    ASSERT_TRUE(fs::copy_file("storage.dat", store));
    const struct {
        const char* name;
        int32_t job;
        bool all;  // Vostrel_GetAllDownloadTaskProgress, else the one job's query
    } cases[] = {{"one job's poll", 5, false}, {"poll of every job", 6, true}};
    for (const auto& c : cases) {
        const std::string id = std::to_string(c.job);
        Exec(store, "INSERT INTO download_jobs (job_id, uid, download_dir, render_status, dir_count, "
                    "download_status) VALUES (" + id + ", 42, '" + folder_ + "', 2, 0, 1)");
        Exec(store, "INSERT INTO download_files (id, uid, job_id, file_size, url, path, is_downloaded) VALUES (" +
                        id + "00, 42, " + id + ", 10, '/a', 'a', 1)");
    }
    Run([&] {
        const std::thread::id poller = std::this_thread::get_id();
        for (const auto& c : cases) {
            TAG_JOB_TRANS_PROGRESS out{};
            for (int poll = 0; poll < 3; ++poll) {
                if (c.all) {
                    uint64_t speed = 0;
                    uint32_t total = 0;
                    uint32_t count = 0;
                    TAG_JOB_TRANS_PROGRESS* list = nullptr;
                    CAPI_CHECK(Vostrel_GetAllDownloadTaskProgress(kToken, kUid, &speed, &total, &count, &list) == 0);
                    for (uint32_t i = 0; i < count; ++i) {
                        if (list[i].job_id == c.job) out = list[i];
                    }
                    Vostrel_FreeProgressList(list);
                } else {
                    CAPI_CHECK(Vostrel_GetTheDownloadTaskProgress(kToken, kUid, c.job, &out) == 0);
                }
                CAPI_CHECK(out.job_id == c.job && out.status == JOB_STATUS_DONE && out.progress == 100);
            }
            CAPI_CHECK(FakeFarm::WaitFor([&] { return DoneReports(c.job) > 0; }));
            for (const capi_test::Callback& event : Events(c.job)) {
                if (event.thread == poller) std::fprintf(stderr, "%s: reported on the polling thread\n", c.name);
                CAPI_CHECK(event.thread != poller);
            }
        }
        // Once, however many polls found the job done.
        for (const auto& c : cases) CAPI_CHECK(DoneReports(c.job) == 1);
    });
}

// A listed record that names another job (or none: job 0) is stored there, or dropped when that job is not
// stored; the queried job completes all the same, once its own files are in.
TEST_F(DownloadReportsCapiTest, AJobCompletesWhenItsListHoldsRecordsOfOtherJobs) {
    const struct {
        const char* name;
        Json::Value other;  // how the stray record names its job
    } cases[] = {
        {"a job not stored", [] {
             Json::Value raw;
             raw["job_id"] = 31;
             return raw;
         }()},
        {"no job id (job 0)", [] {
             Json::Value raw;
             raw["omit"].append("JobId");
             return raw;
         }()},
        {"another stored job", [] {
             Json::Value raw;
             raw["job_id"] = 39;
             return raw;
         }()},
    };
    int32_t job = 33;
    std::vector<int32_t> jobs;
    for (const auto& c : cases) {
        Json::Value stray = FarmFile("stray" + std::to_string(job) + ".exr", "stray");
        for (const std::string& key : c.other.getMemberNames()) stray[key] = c.other[key];
        farm_->DefineJob(FarmJob(job, 2, {FarmFile("own" + std::to_string(job) + ".exr", "own"), stray}, false));
        jobs.push_back(job++);
    }
    Run([&] {
        // The other stored job: the farm does not know it.
        CAPI_CHECK(Vostrel_Download(kToken, kUid, 39, 0, (folder_ + "other/").c_str()) == 0);
        for (int32_t id : jobs) CAPI_CHECK(Vostrel_Download(kToken, kUid, id, 0, folder_.c_str()) == 0);
        for (size_t i = 0; i < jobs.size(); ++i) {
            const std::string id = std::to_string(jobs[i]);
            const bool done = WaitStore("SELECT download_status = 3 AND render_status = 2 FROM download_jobs WHERE "
                                        "job_id = " + id);
            if (!done) {
                std::fprintf(stderr, "%s: job %s status %s, render %s\n", cases[i].name, id.c_str(),
                             Store("SELECT download_status FROM download_jobs WHERE job_id = " + id).c_str(),
                             Store("SELECT render_status FROM download_jobs WHERE job_id = " + id).c_str());
            }
            CAPI_CHECK(done);
            CAPI_CHECK(Store("SELECT COUNT(*) FROM download_files WHERE is_downloaded = 1 AND job_id = " + id) == "1");
        }
    });
}

// The failure of a job's last file is reported (failed-list callback, then its code as (job, 2, code)) before the
// job's end (job, 2, 3), whichever thread ends the job: when the failure is reported, the file is not finished in
// the store yet, so no completion test can have ended its job.
TEST_F(DownloadReportsCapiTest, ALastFilesFailureIsReportedBeforeItsJobsEnd) {
    static std::string s_store;
    static std::mutex s_lock;
    static std::vector<std::string> s_finished_at_report;  // failed paths whose row was finished or had its code
    s_store = work_ + "/storage.dat";
    const struct {
        const char* name;
        Json::Value file;
        int status;  // of a download fault on the file, 0 none
        int32_t code;  // the file's code, reported to the job-state callback
    } cases[] = {
        {"gone (404)", [] {
             Json::Value file = FarmFile("gone.exr", "gone");
             file["stored"] = false;
             return file;
         }(), 0, ERROR_HTTP_404},
        {"refused (403)", FarmFile("refused.exr", "refused"), 403, ERROR_HTTP_403},
        {"a path leaving the folder", FarmFile("../outside.exr", "outside"), 0, ERROR_PERMISSION_DENIED},
    };
    int32_t job = 60;
    std::vector<int32_t> jobs;
    for (const auto& c : cases) {
        farm_->DefineJob(FarmJob(job, 2, {c.file}, false));
        if (c.status != 0) {
            Json::Value rule;
            rule["status"] = c.status;
            rule["times"] = -1;
            rule["match"]["path"] = "/" + std::to_string(job) + "/" + c.file["path"].asString();
            farm_->Fault("download", rule);
        }
        jobs.push_back(job++);
    }
    Run([&] {
        capi_test::CallbackLog::HoldFailedList([](const std::string& path) {
            const std::string pending = Query(s_store, "SELECT COUNT(*) FROM download_files WHERE path = '" + path +
                                                           "' AND is_downloaded = 0 AND error = 0");
            std::lock_guard<std::mutex> hold(s_lock);
            if (pending != "1") s_finished_at_report.push_back(path);
        });
        for (int32_t id : jobs) CAPI_CHECK(Vostrel_Download(kToken, kUid, id, 0, folder_.c_str()) == 0);
        for (size_t i = 0; i < jobs.size(); ++i) {
            CAPI_CHECK(FakeFarm::WaitFor([&] { return DoneReports(jobs[i]) > 0; }));
            const std::vector<capi_test::Callback> events = Events(jobs[i]);
            const bool failure_first = !events.empty() && events.front().kind == -1;
            for (const capi_test::Callback& event : events) {
                std::fprintf(stderr, "%s: %d %d %s\n", cases[i].name, event.kind, event.status, event.path.c_str());
            }
            CAPI_CHECK(failure_first);
            CAPI_CHECK(events.size() >= 3 && events[events.size() - 2].kind == JOB_KIND_DOWNLOAD &&
                       events[events.size() - 2].status == cases[i].code);
            CAPI_CHECK(capi_test::CallbackLog::Count(jobs[i], JOB_KIND_DOWNLOAD, cases[i].code) == 1);
            CAPI_CHECK(events.back().kind == JOB_KIND_DOWNLOAD && events.back().status == JOB_STATUS_DONE);
            CAPI_CHECK(DoneReports(jobs[i]) == 1);
        }
        std::lock_guard<std::mutex> hold(s_lock);
        for (const std::string& path : s_finished_at_report) {
            std::fprintf(stderr, "finished when reported: %s\n", path.c_str());
        }
        CAPI_CHECK(s_finished_at_report.empty());
    });
}

// While the farm still renders (status 1) a job whose every listed file finished, with an error or without,
// answers 100 %; before that at most 99 %.
TEST_F(DownloadReportsCapiTest, DownloadPercentageIs100ExactlyWhenEveryListedFileFinished) {
    const struct {
        const char* name;
        std::vector<Json::Value> files;
        const char* stalled;  // a file whose download the farm holds back
        const char* refused;  // a file answered 403
        bool whole;
    } cases[] = {
        {"every file arrived", {FarmFile("a.exr", "alpha"), FarmFile("b.exr", "bravo!")}, "", "", true},
        {"one arrived, one refused", {FarmFile("c.exr", "charlie"), FarmFile("d.exr", "delta")}, "", "d.exr", true},
        {"one arrived, one on its way", {FarmFile("e.exr", "echo"), FarmFile("f.exr", "foxtrot")}, "f.exr", "", false},
    };
    int32_t job = 70;
    std::vector<int32_t> jobs;
    for (const auto& c : cases) {
        farm_->DefineJob(FarmJob(job, 1, c.files, true));
        for (const char* path : {c.stalled, c.refused}) {
            if (!*path) continue;
            Json::Value rule;
            if (path == c.stalled) {
                rule["stall"] = 120;
            } else {
                rule["status"] = 403;
            }
            rule["times"] = -1;
            rule["match"]["path"] = "/" + std::to_string(job) + "/" + path;
            farm_->Fault("download", rule);
        }
        jobs.push_back(job++);
    }
    Run([&] {
        for (int32_t id : jobs) CAPI_CHECK(Vostrel_Download(kToken, kUid, id, 0, folder_.c_str()) == 0);
        for (size_t i = 0; i < jobs.size(); ++i) {
            const std::string id = std::to_string(jobs[i]);
            // Every file finished, or the one that can arrive arrived.
            CAPI_CHECK(WaitStore("SELECT COUNT(*) = " + std::string(cases[i].whole ? "2" : "1") +
                                 " FROM download_files WHERE is_downloaded = 1 AND job_id = " + id));
            CAPI_CHECK(Store("SELECT render_status FROM download_jobs WHERE job_id = " + id) == "0");
            TAG_JOB_TRANS_PROGRESS out{};
            CAPI_CHECK(Vostrel_GetTheDownloadTaskProgress(kToken, kUid, jobs[i], &out) == 0);
            std::fprintf(stderr, "%s: %u %% status %d\n", cases[i].name, out.progress, out.status);
            CAPI_CHECK(out.status == JOB_STATUS_TRANSFERING);
            CAPI_CHECK(cases[i].whole ? out.progress == 100 : out.progress <= 99);
        }
    });
}

// download_bytes counts the files downloaded without error, live and when the engine recomputes it at start-up;
// a file given up after 403 is finished but not counted.
TEST_F(DownloadReportsCapiTest, DownloadBytesCountFilesDownloadedWithoutError) {
    const struct {
        const char* name;
        bool refused;  // the second file is answered 403
        int64_t bytes;
    } cases[] = {{"all downloaded", false, 15}, {"one refused (403)", true, 5}};
    int32_t job = 80;
    std::vector<int32_t> jobs;
    for (const auto& c : cases) {
        const std::string id = std::to_string(job);
        farm_->DefineJob(FarmJob(job, 2, {FarmFile("g" + id, "golf!"), FarmFile("h" + id, "hotel-ten!")}, false));
        if (c.refused) {
            Json::Value rule;
            rule["status"] = 403;
            rule["times"] = -1;
            rule["match"]["path"] = "/" + id + "/h" + id;
            farm_->Fault("download", rule);
        }
        jobs.push_back(job++);
    }
    auto check = [&](const char* when) {
        for (size_t i = 0; i < jobs.size(); ++i) {
            const std::string stored =
                Store("SELECT download_bytes FROM download_jobs WHERE job_id = " + std::to_string(jobs[i]));
            EXPECT_EQ(std::to_string(cases[i].bytes), stored) << cases[i].name << ", " << when;
        }
    };
    Run([&] {
        for (int32_t id : jobs) CAPI_CHECK(Vostrel_Download(kToken, kUid, id, 0, folder_.c_str()) == 0);
        for (int32_t id : jobs) {
            CAPI_CHECK(WaitStore("SELECT download_status = 3 FROM download_jobs WHERE job_id = " + std::to_string(id)));
        }
    });
    check("live");
    Exec(work_ + "/storage.dat", "UPDATE download_jobs SET download_bytes = 999");
    Run([] {});
    check("recomputed at start-up");
}

}  // namespace
