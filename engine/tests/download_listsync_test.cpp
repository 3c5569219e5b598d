// The download-list synchronisation against the fake farm: paging by update time, completion and pruning, the
// periodic re-check, the re-query of changed jobs, retries (a new job's first page too), the one connection its
// requests share, and the folder walk; how a job ends, and its progress while a resumed file is in flight.
#include <map>

#include "download/DownloadListSync.h"
#include "download/Downloader.h"
#include "download/ResumeState.h"
#include "download/WalkDirThread.h"
#include "download_test_support.h"

namespace download_test {
namespace {

class DownloadListSyncTest : public DownloadTest {
protected:
    // `count` listed files (not stored on the farm) with update times first, first + step, ...
    static Json::Value Files(int count, int64_t first = 1, int64_t step = 1, const std::string& prefix = "f") {
        Json::Value files(Json::arrayValue);
        for (int i = 0; i < count; ++i) {
            Json::Value file = File(prefix + std::to_string(i) + ".txt", "x");
            file["update_time"] = static_cast<Json::Int64>(first + i * step);
            file["stored"] = false;
            files.append(file);
        }
        return files;
    }
    static std::vector<int64_t> ListFroms(int32_t job) {
        std::vector<int64_t> froms;
        for (const Json::Value& request : farm_->Requests("query_download_files")) {
            if (request["params"]["jobid"].asString() == std::to_string(job)) {
                froms.push_back(std::stoll(request["params"]["from"].asString()));
            }
        }
        return froms;
    }
    int64_t Rows(int32_t job) {
        return Int("SELECT COUNT(*) FROM download_files WHERE job_id = " + std::to_string(job));
    }
    int64_t JobColumn(int32_t job, const std::string& column) {
        return Int("SELECT " + column + " FROM download_jobs WHERE job_id = " + std::to_string(job));
    }
    int64_t FileColumn(int32_t job, const std::string& path, const std::string& column) {
        return Int("SELECT IFNULL(MAX(" + column + "), -1) FROM download_files WHERE job_id = " +
                   std::to_string(job) + " AND path = '" + path + "'");
    }
    // The refill and one download worker, as the engine runs them.
    void StartWorker() {
        StartRefill();
        auto worker = std::make_unique<Downloader>(Services(), 0);
        worker->Start();
        threads_.push_back(std::move(worker));
    }
    static size_t DoneReports(int32_t job) {
        const auto states = Callbacks::States();
        return static_cast<size_t>(
            std::count(states.begin(), states.end(), std::make_tuple(job, JOB_KIND_DOWNLOAD, JOB_STATUS_DONE)));
    }
    // Done in the store, reported once through the callback, and every byte downloaded without error counted;
    // nobody polled.
    void ExpectEndedOnce(int32_t job) {
        ASSERT_TRUE(WaitFor([&] {
            return JobColumn(job, "download_status") == JOB_STATUS_DONE && DoneReports(job) > 0;
        })) << "job " << job << " status " << JobColumn(job, "download_status");
        EXPECT_EQ(1u, DoneReports(job)) << job;
        EXPECT_EQ(Int("SELECT IFNULL(SUM(file_size), 0) FROM download_files WHERE error = 0 AND job_id = " +
                      std::to_string(job)),
                  JobColumn(job, "download_bytes"))
            << job;
        EXPECT_EQ(JobColumn(job, "file_count"), JobColumn(job, "done_file_count")) << job;
    }
    // Makes the job due for the periodic re-check.
    void MakeStale(int32_t job) {
        peer_->Exec("UPDATE download_jobs SET last_update = 0 WHERE job_id = " + std::to_string(job));
    }
};

TEST_F(DownloadListSyncTest, WholeListIsPagedByUpdateTimeAndCompletesTheJob) {
    DefineJob(51, Files(2100, 10));
    ASSERT_EQ(0, store_->AddDownloadJob(kUid, 51, folder_.c_str()));
    DownloadListSync sync(Services(), Rest(), Running());

    EXPECT_EQ(0, sync.QueryDownloadFiles(Login(), 51));
    // Each later page from one below the newest time seen.
    EXPECT_EQ((std::vector<int64_t>{0, 1008, 2007}), ListFroms(51));
    EXPECT_EQ(2100, Rows(51));
    EXPECT_EQ(2, JobColumn(51, "render_status"));
    EXPECT_GT(JobColumn(51, "last_update"), 0);
    EXPECT_EQ(2, sync.LastStatus(51));
    EXPECT_EQ("/51/f0.txt", peer_->Text("SELECT url FROM download_files WHERE path = 'f0.txt'"));
}

// A job just added gets all its files at once, not a page now and the rest a re-check later; only a job the farm
// reports finished (status 2 and no heartbeat tick) is completed by it.
TEST_F(DownloadListSyncTest, NewJobTakesEveryFullPageAndCompletesOnlyWhenTheFarmSaysFinished) {
    DownloadListSync sync(Services(), Rest(), Running());
    struct Case {
        int32_t job;
        int32_t status;
        bool tick;  // "IsHeartBeatTick"
        int64_t renderStatus;
    };
    for (const Case& c : {Case{61, 1, false, 0}, Case{62, 2, true, 0}, Case{63, 2, false, 2}}) {
        DefineJob(c.job, Files(2100, 10), c.status);
        Json::Value tick;
        tick["job_id"] = c.job;
        tick["is_heartbeat_tick"] = c.tick;
        farm_->ControlJson("job_status", &tick);
        ASSERT_EQ(0, store_->AddDownloadJob(kUid, c.job, folder_.c_str()));
        sync.UpdateDownloadFilesForJob(c.job, Login());
        EXPECT_EQ(2100, Rows(c.job)) << c.job;
        EXPECT_EQ(c.renderStatus, JobColumn(c.job, "render_status")) << c.job;
    }
    EXPECT_EQ((std::vector<int64_t>{0, 1008, 2007}), ListFroms(61));
    // The finished job's whole list goes on from the first page in hand: no page is asked for twice.
    EXPECT_EQ((std::vector<int64_t>{0, 1008, 2007}), ListFroms(63));
    // A page that brings nothing new ends the paging: the re-checks take it from there.
    DefineJob(64, Files(1001, 5, 0), 1);
    ASSERT_EQ(0, store_->AddDownloadJob(kUid, 64, folder_.c_str()));
    sync.UpdateDownloadFilesForJob(64, Login());
    EXPECT_EQ((std::vector<int64_t>{0, 4}), ListFroms(64));
}

TEST_F(DownloadListSyncTest, MoreThanAPageOfFilesSharingOneTimeNeverCompletesTheJob) {
    DownloadListSync sync(Services(), Rest(), Running());
    // 1001 files share time 5 and two come after it: the page below 5 repeats, so paging skips past 5 and
    // fetches the later files, but one file of time 5 cannot be asked for: the job stays incomplete.
    Json::Value files = Files(1001, 5, 0);
    for (const Json::Value& later : Files(2, 6, 1, "later")) files.append(later);
    DefineJob(52, files);
    ASSERT_EQ(0, store_->AddDownloadJob(kUid, 52, folder_.c_str()));
    store_test::LogCapture log;
    EXPECT_EQ(-1, sync.QueryDownloadFiles(Login(), 52));
    EXPECT_EQ((std::vector<int64_t>{0, 4, 5}), ListFroms(52));
    EXPECT_EQ(1002, Rows(52));
    EXPECT_EQ(0, JobColumn(52, "render_status"));
    EXPECT_GT(JobColumn(52, "last_update"), 0);  // asked again at a later re-check
    EXPECT_TRUE(log.Has("error job 52: more than a page of files share the time 5")) << log.Text();
    EXPECT_NE(JOB_STATUS_DONE, JobColumn(52, "download_status"));

    // Once the farm's times tell the files apart, the next whole-list query completes the job.
    DefineJob(52, Files(1003, 5, 1));
    EXPECT_EQ(0, sync.QueryDownloadFiles(Login(), 52));
    EXPECT_EQ(2, JobColumn(52, "render_status"));

    // A reply that claims a full page but lists nothing is not asked for again, and proves no completion.
    DefineJob(53, Files(3));
    ASSERT_EQ(0, store_->AddDownloadJob(kUid, 53, folder_.c_str()));
    Json::Value empty_full;
    empty_full["body"] = "{\"Code\":0,\"Status\":2,\"FileCount\":1000,\"HttpUrl\":\"\",\"Files\":[]}";
    empty_full["times"] = -1;
    farm_->Fault("query_download_files", empty_full);
    EXPECT_EQ(-1, sync.QueryDownloadFiles(Login(), 53));
    EXPECT_EQ((std::vector<int64_t>{0}), ListFroms(53));
    EXPECT_EQ(0, JobColumn(53, "render_status"));
}

TEST_F(DownloadListSyncTest, CompletionPrunesFilesTheListNoLongerNames) {
    DefineJob(54, Files(3));
    ASSERT_EQ(0, store_->AddDownloadJob(kUid, 54, folder_.c_str()));
    DownloadListSync sync(Services(), Rest(), Running());
    ASSERT_EQ(0, sync.QueryDownloadFiles(Login(), 54));
    for (int i = 0; i < 3; ++i) WriteFile(folder_ + "f" + std::to_string(i) + ".txt", "x");

    // The farm now lists f0 and f1 only (same ids), and the job is still rendering: nothing is pruned.
    Json::Value files = Files(2);
    files[0]["id"] = static_cast<Json::Int64>(peer_->Int("SELECT id FROM download_files WHERE path = 'f0.txt'"));
    files[1]["id"] = static_cast<Json::Int64>(peer_->Int("SELECT id FROM download_files WHERE path = 'f1.txt'"));
    DefineJob(54, files, 1);
    EXPECT_EQ(-1, sync.QueryDownloadFiles(Login(), 54));
    EXPECT_EQ(3, Rows(54));
    EXPECT_EQ(1, sync.LastStatus(54));

    DefineJob(54, files, 2);
    EXPECT_EQ(0, sync.QueryDownloadFiles(Login(), 54));
    EXPECT_EQ(2, Rows(54));
    EXPECT_TRUE(fs::exists(folder_ + "f0.txt"));
    EXPECT_FALSE(fs::exists(folder_ + "f2.txt"));
}

TEST_F(DownloadListSyncTest, FailedRequestsAreTriedFiveTimesThenTheJobWaits) {
    DefineJob(55, Files(2));
    ASSERT_EQ(0, store_->AddDownloadJob(kUid, 55, folder_.c_str()));
    Json::Value fail;
    fail["status"] = 500;
    fail["times"] = 5;
    farm_->Fault("query_download_files", fail);
    DownloadListSync sync(Services(), Rest(), Running());

    EXPECT_EQ(0, sync.QueryDownloadFiles(Login(), 55));
    EXPECT_EQ(5u, ListFroms(55).size());
    EXPECT_EQ(0, Rows(55));
    EXPECT_GT(JobColumn(55, "last_update"), 0);
    EXPECT_EQ(0, JobColumn(55, "render_status"));
    EXPECT_EQ(-1, sync.LastStatus(55));

    // A new job's pages are tried as often; when every attempt fails the job is left to the re-checks, which
    // take it at their next pass.
    farm_->Fault("query_download_files", fail);
    peer_->Exec("UPDATE download_jobs SET last_update = 0 WHERE job_id = 55");
    sync.UpdateDownloadFilesForJob(55, Login());
    EXPECT_EQ(10u, ListFroms(55).size());
    EXPECT_EQ(0, Rows(55));
    EXPECT_EQ(0, JobColumn(55, "last_update"));
    sync.RecheckDownloadJobs(Login());
    EXPECT_EQ(2, Rows(55));
    EXPECT_EQ(0, JobColumn(55, "render_status"));  // even though the farm reports the render complete

    // A stop of the calling thread ends the retries.
    DefineJob(56, Files(2));
    ASSERT_EQ(0, store_->AddDownloadJob(kUid, 56, folder_.c_str()));
    fail["times"] = 5;
    farm_->Fault("query_download_files", fail);
    DownloadListSync stopping(Services(), Rest(), [] { return ListFroms(56).size() < 2; });
    stopping.QueryDownloadFiles(Login(), 56);
    EXPECT_EQ(2u, ListFroms(56).size());
    EXPECT_EQ(0, Rows(56));
}

// A job just added gets its files from the call that lists it even when the farm's reply to its first page is
// lost: that page is asked again like every other, not left to the re-check a period later.
TEST_F(DownloadListSyncTest, NewJobWhoseFirstListReplyIsLostGetsItsFilesFromTheSameCall) {
    DownloadListSync sync(Services(), Rest(), Running());
    StartWorker();
    struct Case {
        const char* name;
        int32_t job;
        Json::Value fault;
    };
    Json::Value cut;
    cut["drop_after"] = 20;
    Json::Value closed;  // twice: libcurl itself tries once more when a reused connection closes without a reply
    closed["drop_now"] = true;
    closed["times"] = 2;
    Json::Value refused;
    refused["status"] = 503;
    for (const Case& c : {Case{"reply cut mid-body", 57, cut}, Case{"closed without a reply", 58, closed},
                          Case{"server error", 59, refused}}) {
        SCOPED_TRACE(c.name);
        Json::Value files(Json::arrayValue);
        const std::string dir = std::to_string(c.job) + "/";
        for (int i = 0; i < 12; ++i) files.append(File(dir + "frame" + std::to_string(i) + ".exr", c.name));
        Json::Value definition;
        definition["job_id"] = c.job;
        definition["uid"] = kUid;
        definition["status"] = 2;
        definition["is_heartbeat_tick"] = false;
        definition["files"] = files;
        farm_->DefineJob(definition);
        Json::Value fault = c.fault;
        fault["match"]["jobid"] = c.job;
        farm_->Fault("query_download_files", fault);
        ASSERT_EQ(0, store_->AddDownloadJob(kUid, c.job, folder_.c_str()));

        sync.UpdateDownloadFilesForJob(c.job, Login());
        ASSERT_EQ(12, Rows(c.job));
        EXPECT_EQ(2, JobColumn(c.job, "render_status"));
        ExpectEndedOnce(c.job);
        EXPECT_EQ(c.name, Read(folder_ + dir + "frame11.exr"));
    }
}

// The list requests of one synchronisation share a connection: the pages of a job, the jobs after it, a
// re-check and a whole-list query.
TEST_F(DownloadListSyncTest, ListRequestsInARowShareOneConnection) {
    DefineJob(65, Files(2100, 10), 1);
    DefineJob(66, Files(3), 1);
    for (int32_t job : {65, 66}) ASSERT_EQ(0, store_->AddDownloadJob(kUid, job, folder_.c_str()));
    DownloadListSync sync(Services(), Rest(), Running());
    sync.UpdateDownloadFilesForJob(65, Login());
    sync.UpdateDownloadFilesForJob(66, Login());
    sync.RecheckDownloadJobs(Login());
    EXPECT_EQ(-1, sync.QueryDownloadFiles(Login(), 65));
    EXPECT_GE(farm_->Requests("query_download_files").size(), 6u);
    EXPECT_EQ(1u, farm_->Connections({"query_download_files"}).size());
}

TEST_F(DownloadListSyncTest, RecheckPagesFromTheStoredMarkAndListsTheWholeJobOnceTheFarmIsDone) {
    struct Case {
        const char* name;
        int32_t status;
        Json::Value tick;  // null: no "IsHeartBeatTick"
        std::vector<int64_t> froms;
        int64_t renderStatus;
    };
    const Case cases[] = {
        {"still rendering", 1, Json::Value(false), {100, 1100, 2100}, 0},
        {"done, heartbeat tick", 2, Json::Value(true), {100, 1100, 2100}, 0},
        {"done, no tick member", 2, Json::Value(), {100, 1100, 2100}, 0},
        {"done, not a tick", 2, Json::Value(false), {100, 0}, 2},
    };
    int32_t job = 60;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++job;
        // Stored already: one file up to time 100. The farm has 2100 more after it.
        Json::Value files = Files(2100, 101);
        Json::Value first = File("stored.txt", "x");
        first["update_time"] = 100;
        first["stored"] = false;
        files.append(first);
        Json::Value definition;
        definition["job_id"] = job;
        definition["uid"] = kUid;
        definition["status"] = c.status;
        if (!c.tick.isNull()) definition["is_heartbeat_tick"] = c.tick;
        definition["files"] = files;
        farm_->DefineJob(definition);
        ASSERT_EQ(0, store_->AddDownloadJob(kUid, job, folder_.c_str()));
        peer_->Exec("INSERT INTO download_files (id, uid, job_id, path, update_time) VALUES (" +
                    std::to_string(job * 100000) + ", " + std::to_string(kUid) + ", " + std::to_string(job) +
                    ", 'old.txt', 100)");
        MakeStale(job);
        // The recheck's own period: a busy machine may take longer than a shortened one for the first recheck,
        // and no request here fails, so no pause is waited out.
        DownloadServices services = Services();
        services.interval = [](int64_t ms) { return std::chrono::milliseconds(ms); };
        DownloadListSync sync(services, Rest(), Running());

        sync.RecheckDownloadJobs(Login());
        const std::vector<int64_t> froms = ListFroms(job);
        // The whole-list query continues past its first page; only its start matters here.
        EXPECT_EQ(c.froms, std::vector<int64_t>(froms.begin(), froms.begin() + std::min(froms.size(), c.froms.size())));
        EXPECT_EQ(c.renderStatus, JobColumn(job, "render_status"));
        EXPECT_EQ(c.status, sync.LastStatus(job));
        EXPECT_GT(JobColumn(job, "last_update"), 0);
        // Not due again at once.
        sync.RecheckDownloadJobs(Login());
        EXPECT_EQ(froms.size(), ListFroms(job).size());
    }
}

TEST_F(DownloadListSyncTest, ReQueryListsOnlyJobsTheFarmLastReportedComplete) {
    DefineJob(71, Files(2), 1);
    ASSERT_EQ(0, store_->AddDownloadJob(kUid, 71, folder_.c_str()));
    DownloadListSync sync(Services(), Rest(), Running());

    sync.ReQueryJobOutput(71, Login());  // never reported
    EXPECT_TRUE(ListFroms(71).empty());
    EXPECT_EQ(-1, sync.QueryDownloadFiles(Login(), 71));
    sync.ReQueryJobOutput(71, Login());  // reported rendering
    EXPECT_EQ(1u, ListFroms(71).size());

    DefineJob(71, Files(2), 2);
    EXPECT_EQ(0, sync.QueryDownloadFiles(Login(), 71));
    sync.ReQueryJobOutput(71, Login());
    EXPECT_EQ(3u, ListFroms(71).size());
}

TEST_F(DownloadListSyncTest, WalkThreadStoresEachPendingFolderOnce) {
    // Job 81 lists two folders; job 82 one folder whose walk fails five times in a row, so it stays pending
    // for a later pass.
    TAG_TRANS_DOWNLOAD_ENTRY items[2] = {};
    std::strcpy(items[0].remote_path, "renders/a");
    items[0].is_dir = 1;
    std::strcpy(items[1].remote_path, "renders/b");
    items[1].is_dir = 1;
    ASSERT_EQ(0, store_->AddDownloadTheFileJob(kUid, 81, 2, items, folder_.c_str()));
    std::strcpy(items[0].remote_path, "renders/c");
    ASSERT_EQ(0, store_->AddDownloadTheFileJob(kUid, 82, 1, items, folder_.c_str()));
    for (const char* dir : {"renders/a", "renders/b", "renders/c"}) {
        Json::Value folder;
        folder["dir"] = dir;
        Json::Value file = File(std::string(dir) + "/x.exr", "pixels");
        file["uid"] = kUid;
        file["job_id"] = 1;  // the walked job is stored, not this
        folder["files"].append(file);
        farm_->DefineWalk(folder);
    }
    Json::Value fail;
    fail["status"] = 500;
    fail["times"] = 5;
    fail["match"]["dir"] = "renders/c";
    farm_->Fault("walk", fail);

    auto walk = std::make_unique<WalkDirThread>(Services());
    walk->Start();
    threads_.push_back(std::move(walk));
    ASSERT_TRUE(WaitFor([&] { return Int("SELECT COUNT(*) FROM download_dirs") == 0; }));
    EXPECT_EQ(2, Rows(81));
    EXPECT_EQ(1, Rows(82));
    EXPECT_EQ("renders/c/x.exr", peer_->Text("SELECT url FROM download_files WHERE job_id = 82"));
    EXPECT_EQ(0, JobColumn(81, "dir_count"));
    EXPECT_EQ(0, JobColumn(82, "dir_count"));
    std::map<std::string, int> walks;
    for (const Json::Value& request : farm_->Requests("walk")) ++walks[request["params"]["dir"].asString()];
    EXPECT_EQ((std::map<std::string, int>{{"renders/a", 1}, {"renders/b", 1}, {"renders/c", 6}}), walks);
}

}  // namespace
}  // namespace download_test

namespace download_test {
namespace {

// Every way a download job ends marks it done in the store and reports (job, 2, 3) once, without a poll.
TEST_F(DownloadListSyncTest, EveryEndingOfAJobIsReportedOnceWithoutPolling) {
    DownloadListSync sync(Services(), Rest(), Running());
    StartWorker();

    // The farm's final list arrives after the last file was fetched.
    Json::Value files(Json::arrayValue);
    for (int i = 0; i < 2; ++i) {
        Json::Value file = File("r" + std::to_string(i) + ".exr", "render " + std::to_string(i));
        file["id"] = 9000 + i;
        files.append(file);
    }
    DefineJob(91, files, 1);
    ASSERT_EQ(0, store_->AddDownloadJob(kUid, 91, folder_.c_str()));
    sync.UpdateDownloadFilesForJob(91, Login());
    ASSERT_TRUE(WaitFor([&] { return JobColumn(91, "done_file_count") == 2; }));
    EXPECT_EQ(-1, sync.QueryDownloadFiles(Login(), 91));  // still rendering
    EXPECT_EQ(JOB_STATUS_DOWNLOADING, JobColumn(91, "download_status"));
    EXPECT_EQ(0u, DoneReports(91));
    Json::Value rendered;
    rendered["job_id"] = 91;
    rendered["status"] = 2;
    farm_->ControlJson("job_status", &rendered);
    EXPECT_EQ(0, sync.QueryDownloadFiles(Login(), 91));
    ExpectEndedOnce(91);
    EXPECT_EQ(0, sync.QueryDownloadFiles(Login(), 91));  // listed again: no second report
    TAG_JOB_TRANS_PROGRESS progress{};
    ASSERT_EQ(0, feedback_->GetDownloadPorogress(91, progress));
    EXPECT_EQ(100u, progress.progress);
    EXPECT_EQ(1u, DoneReports(91));

    // The last file is refused (403) or gone (404).
    struct Case {
        int32_t job;
        int status;
    };
    for (const Case& c : {Case{92, 403}, Case{93, 404}}) {
        Json::Value list(Json::arrayValue);
        list.append(File("ok.exr", "fine"));
        list.append(File("last.exr", "never"));
        DefineJob(c.job, list);
        Json::Value rule;
        rule["match"]["path"] = "/" + std::to_string(c.job) + "/last.exr";
        rule["times"] = -1;
        rule["status"] = c.status;
        farm_->Fault("download", rule);
        ASSERT_EQ(0, store_->AddDownloadJob(kUid, c.job, folder_.c_str()));
        EXPECT_EQ(0, sync.QueryDownloadFiles(Login(), c.job));
        ExpectEndedOnce(c.job);
    }
    EXPECT_EQ(ERROR_HTTP_403, FileColumn(92, "last.exr", "error"));
    EXPECT_EQ(-1, FileColumn(93, "last.exr", "id"));

    // The last folder is walked, the first of its walks failed: done only once both folders are walked.
    TAG_TRANS_DOWNLOAD_ENTRY items[2] = {};
    std::strcpy(items[0].remote_path, "walk/a");
    items[0].is_dir = 1;
    std::strcpy(items[1].remote_path, "walk/b");
    items[1].is_dir = 1;
    for (const char* dir : {"walk/a", "walk/b"}) {
        Json::Value folder;
        folder["dir"] = dir;
        Json::Value file = File(std::string(dir) + "/w.exr", dir);
        file["uid"] = kUid;
        file["job_id"] = 94;
        folder["files"].append(file);
        farm_->DefineWalk(folder);
    }
    Json::Value fail;
    fail["status"] = 500;
    fail["times"] = 5;  // every attempt of the first walk
    fail["match"]["dir"] = "walk/b";
    farm_->Fault("walk", fail);
    ASSERT_EQ(0, store_->AddDownloadTheFileJob(kUid, 94, 2, items, folder_.c_str()));
    auto walk = std::make_unique<WalkDirThread>(Services());
    walk->Start();
    threads_.push_back(std::move(walk));
    ASSERT_TRUE(WaitFor([&] { return JobColumn(94, "done_file_count") >= 1; }));
    // Read in this order, a folder still pending proves the job was not done at the two earlier readings.
    const size_t reports = DoneReports(94);
    const int64_t status = JobColumn(94, "download_status");
    if (Int("SELECT COUNT(*) FROM download_dirs WHERE job_id = 94") > 0) {
        EXPECT_EQ(0u, reports);
        EXPECT_NE(JOB_STATUS_DONE, status);
    }
    ExpectEndedOnce(94);
    EXPECT_EQ(2, JobColumn(94, "file_count"));
    EXPECT_EQ("walk/b", Read(folder_ + "walk/b/w.exr"));
}

// The re-check asks again about a job whose list is as old as the re-check interval, which the interval setting
// shortens like every other period (a hundred times here).
TEST_F(DownloadListSyncTest, RecheckIntervalFollowsTheIntervalSetting) {
    DefineJob(95, Files(1), 1);
    ASSERT_EQ(0, store_->AddDownloadJob(kUid, 95, folder_.c_str()));
    DownloadListSync sync(Services(), Rest(), Running());
    ASSERT_EQ(0, store_->SetDownloadJobLastUpdate(95));
    sync.RecheckDownloadJobs(Login());
    EXPECT_TRUE(ListFroms(95).empty());
    // 120 s scaled is 1.2 s: a list stamped 2 s ago is due.
    peer_->Exec("UPDATE download_jobs SET last_update = " + std::to_string(NowSeconds() - 2) + " WHERE job_id = 95");
    sync.RecheckDownloadJobs(Login());
    EXPECT_EQ(1u, ListFroms(95).size());
    // A job that the list step of new jobs has still to take is left to it: one path at a time lists a job.
    MakeStale(95);
    sync.RecheckDownloadJobs(Login(), [](int32_t job) { return job == 95; });
    EXPECT_EQ(1u, ListFroms(95).size());
}

}  // namespace
}  // namespace download_test

namespace download_test {
namespace {

// After a restart, the part of a resumed file already on disk counts in the job's progress at once.
TEST_F(DownloadListSyncTest, ProgressAfterARestartCountsTheResumedPart) {
    const int64_t size = Downloader::kLargeFileSize + 1048576;
    const int64_t part = size * 3 / 4;
    Json::Value files(Json::arrayValue);
    files.append(SizedFile("big.bin", size));
    DefineJob(96, files);
    ASSERT_EQ(0, store_->AddDownloadJob(kUid, 96, folder_.c_str()));
    ASSERT_EQ(0, DownloadListSync(Services(), Rest(), Running()).QueryDownloadFiles(Login(), 96));

    // What the engine left before it was killed: the first part of the file and its resume state.
    DownloadFileRow entry;
    entry.id = static_cast<uint64_t>(Int("SELECT id FROM download_files WHERE job_id = 96"));
    entry.jobId = 96;
    entry.fileSize = size;
    entry.modifyTime = Int("SELECT modify_time FROM download_files WHERE job_id = 96");
    entry.digest = peer_->Text("SELECT digest FROM download_files WHERE job_id = 96");
    ASSERT_EQ(0, ResumeState(work_, entry).Write(entry));
    WriteFile(folder_ + "big.bin._tmp_", FakeFarm::SizedContent(part));

    // The resumed transfer hangs after its first bytes; the job's progress already holds the part on disk.
    Json::Value stall;
    stall["stall_after"] = 65536;
    stall["stall"] = 120;
    farm_->Fault("download", stall);
    StartWorker();
    TAG_JOB_TRANS_PROGRESS progress{};
    ASSERT_TRUE(WaitFor([&] {
        return !farm_->Requests("download").empty() && feedback_->GetDownloadPorogress(96, progress) == 0 &&
               progress.progress >= 75;
    })) << "progress " << progress.progress;
    EXPECT_LT(progress.progress, 100u);
    EXPECT_EQ(JOB_STATUS_DOWNLOADING, progress.status);
    ASSERT_EQ(1u, farm_->Requests("download").size());
    EXPECT_EQ("bytes=" + std::to_string(part) + "-",
              farm_->Requests("download")[0]["headers"].get("Range", "").asString());
}

}  // namespace
}  // namespace download_test
