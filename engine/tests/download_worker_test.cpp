// The download worker against the fake farm: files fetched into the job's folder and moved into place, kept
// files, retries, HTTP statuses, dropped connections, hostile server paths, the stop mark and changed files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <new>
#include <set>
#include <thread>

#include <spdlog/sinks/ostream_sink.h>

#include "download/DownloadListSync.h"
#include "download/Downloader.h"
#include "download_test_support.h"
#include "platform/Digest.h"
#include "platform/Log.h"
#include "rest/RetryPolicy.h"

namespace download_test {
namespace {

class DownloadWorkerTest : public DownloadTest {
protected:
    // Adds the download job, imports the farm's whole list (the farm reports the render complete), and starts
    // the refill and one worker, which takes its login from `login` when given.
    Downloader& StartJob(int32_t job, std::function<transfer::Login()> login = nullptr) {
        ListJob(job);
        StartRefill();
        DownloadServices services = Services();
        if (login) services.login = std::move(login);
        auto worker = std::make_unique<Downloader>(services, 0);
        Downloader& started = *worker;
        threads_.push_back(std::move(worker));
        return started;
    }

    // Adds the download job and imports the farm's whole list.
    void ListJob(int32_t job) {
        EXPECT_EQ(0, store_->AddDownloadJob(kUid, job, folder_.c_str()));
        EXPECT_EQ(0, DownloadListSync(Services(), Rest(), Running()).QueryDownloadFiles(Login(), job));
    }

    int64_t FileInt(int32_t job, const std::string& path, const std::string& column) {
        return Int("SELECT IFNULL(MAX(" + column + "), -1) FROM download_files WHERE job_id = " + std::to_string(job) +
                   " AND path = '" + path + "'");
    }
    bool FileDone(int32_t job, const std::string& path) { return FileInt(job, path, "is_downloaded") == 1; }
    // The worker updates the store first and calls the client afterwards: a test that sees the store's change
    // waits for the callbacks too.
    static bool ReportedFailed(const std::string& path) {
        const auto failed = Callbacks::Failed();
        return std::find(failed.begin(), failed.end(), path) != failed.end();
    }
    int64_t JobStatus(int32_t job) {
        return Int("SELECT download_status FROM download_jobs WHERE job_id = " + std::to_string(job));
    }

    // Download requests for one server path.
    static std::vector<Json::Value> Downloads(const std::string& url) {
        std::vector<Json::Value> found;
        for (const Json::Value& request : farm_->Requests("download")) {
            if (request["params"]["path"].asString() == url) found.push_back(request);
        }
        return found;
    }

    // Every file below the folder, as paths relative to it.
    std::set<std::string> FilesIn(const std::string& folder) {
        std::set<std::string> files;
        if (!fs::exists(folder)) return files;
        for (const auto& item : fs::recursive_directory_iterator(folder)) {
            if (item.is_regular_file()) files.insert(fs::relative(item.path(), folder).string());
        }
        return files;
    }

    static Json::Value Fault(const std::string& url, int times) {
        Json::Value rule;
        rule["match"]["path"] = url;
        rule["times"] = times;
        return rule;
    }
    // A job of one file of `size` bytes whose first download trickles at 64 KiB/s, started.
    Downloader& StartThrottled(int32_t job, const std::string& name, int size) {
        Json::Value files(Json::arrayValue);
        files.append(SizedFile(name, size));
        DefineJob(job, files);
        Json::Value throttle = Fault("/" + std::to_string(job) + "/" + name, 1);
        throttle["throttle"] = 65536;
        farm_->Fault("download", throttle);
        return StartJob(job);
    }
};

TEST_F(DownloadWorkerTest, FetchesEveryListedFileIntoTheFolderAndCompletesTheJob) {
    Json::Value files(Json::arrayValue);
    files.append(File("a.txt", "alpha"));
    files.append(SizedFile("sub/dir/b.bin", 300000));
    files.append(File("empty.txt", ""));
    DefineJob(11, files);
    StartJob(11);

    ASSERT_TRUE(WaitFor([&] { return JobStatus(11) == JOB_STATUS_DONE && !Callbacks::States().empty(); }));
    EXPECT_EQ((std::set<std::string>{"a.txt", "sub/dir/b.bin", "empty.txt"}), FilesIn(folder_));
    EXPECT_EQ("alpha", Read(folder_ + "a.txt"));
    EXPECT_EQ(FakeFarm::SizedContent(300000), Read(folder_ + "sub/dir/b.bin"));
    EXPECT_EQ(0u, fs::file_size(folder_ + "empty.txt"));
    EXPECT_EQ(1, FileInt(11, "empty.txt", "is_downloaded"));

    const Json::Value requests = farm_->Requests("download");
    ASSERT_EQ(3u, requests.size());
    for (const Json::Value& request : requests) {
        EXPECT_EQ("1", request["params"]["sign"].asString());
        EXPECT_EQ("tok/en", request["params"]["token"].asString());
        EXPECT_NEAR(static_cast<double>(NowSeconds()), std::stod(request["params"]["ts"].asString()), 600.0);
    }
    EXPECT_EQ(1u, Downloads("/11/sub/dir/b.bin").size());
    // Only the job's completion is reported, once.
    EXPECT_EQ((std::vector<std::tuple<int32_t, int32_t, int32_t>>{{11, JOB_KIND_DOWNLOAD, JOB_STATUS_DONE}}),
              Callbacks::States());
    EXPECT_TRUE(Callbacks::Failed().empty());
}

// A worker hands each result to the store side and takes its next file at once. While the store side is busy,
// every file of the job arrives, none is recorded and the job's end is not reported; once they are stored, the
// given-up file's code (reported before its result was handed) comes before the job's end, which comes once.
TEST_F(DownloadWorkerTest, TheNextFileStartsBeforeTheResultIsStoredAndTheJobsEndFollowsTheStore) {
    Json::Value files(Json::arrayValue);
    for (const char* name : {"a.txt", "b.txt", "forbidden.txt"}) files.append(File(name, name));
    DefineJob(41, files);
    Json::Value rule403 = Fault("/41/forbidden.txt", -1);
    rule403["status"] = 403;
    farm_->Fault("download", rule403);
    // The store side is kept busy by what follows an earlier result.
    std::mutex lock;
    std::condition_variable changed;
    bool busy = false;
    bool released = false;
    results_->Hand([] { return 0; },
                   [&](int) {
                       std::unique_lock<std::mutex> hold(lock);
                       busy = true;
                       changed.notify_all();
                       changed.wait(hold, [&] { return released; });
                   });
    {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return busy; });
    }
    StartJob(41);

    ASSERT_TRUE(WaitFor([&] {
        return fs::exists(folder_ + "a.txt") && fs::exists(folder_ + "b.txt") && ReportedFailed("forbidden.txt");
    }));
    EXPECT_EQ(0, Int("SELECT count(*) FROM download_files WHERE job_id = 41 AND downloading = 0"));
    EXPECT_EQ((std::vector<std::tuple<int32_t, int32_t, int32_t>>{{41, JOB_KIND_DOWNLOAD, ERROR_HTTP_403}}),
              Callbacks::States());
    // The files that arrived count in the percentage until their results are stored: 10 of the job's 23 bytes.
    TAG_JOB_TRANS_PROGRESS progress{};
    ASSERT_EQ(0, feedback_->GetDownloadPorogress(41, progress));
    EXPECT_EQ(10u * 100 / 23, progress.progress);
    {
        std::lock_guard<std::mutex> hold(lock);
        released = true;
    }
    changed.notify_all();

    ASSERT_TRUE(WaitFor([&] { return Callbacks::States().size() == 2; }));
    EXPECT_EQ(JOB_STATUS_DONE, JobStatus(41));
    EXPECT_EQ(3, Int("SELECT count(*) FROM download_files WHERE job_id = 41 AND is_downloaded = 1"));
    EXPECT_EQ((std::vector<std::tuple<int32_t, int32_t, int32_t>>{{41, JOB_KIND_DOWNLOAD, ERROR_HTTP_403},
                                                                  {41, JOB_KIND_DOWNLOAD, JOB_STATUS_DONE}}),
              Callbacks::States());
    for (const char* name : {"/41/a.txt", "/41/b.txt", "/41/forbidden.txt"}) EXPECT_EQ(1u, Downloads(name).size());
}

TEST_F(DownloadWorkerTest, KeepsATargetOnlyWithTheListedSizeAndDigest) {
    const std::string listed = "listed bytes";
    Json::Value files(Json::arrayValue);
    for (const char* name : {"kept.txt", "same_size.txt", "shorter.txt"}) files.append(File(name, listed));
    DefineJob(12, files);
    WriteFile(folder_ + "kept.txt", listed);
    WriteFile(folder_ + "same_size.txt", "LISTED BYTES");
    WriteFile(folder_ + "shorter.txt", "listed");
    StartJob(12);

    ASSERT_TRUE(WaitFor([&] { return JobStatus(12) == JOB_STATUS_DONE; }));
    struct Case {
        const char* name;
        size_t requests;
    };
    for (const Case& c : {Case{"kept.txt", 0}, Case{"same_size.txt", 1}, Case{"shorter.txt", 1}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.requests, Downloads(std::string("/12/") + c.name).size());
        EXPECT_EQ(listed, Read(folder_ + c.name));
    }
}

// A reply that cannot have the listed size ends as soon as that shows, and the five attempts of its round are all
// the file gets: it is given up with 12 and named once, its job ends with the others, and the target stays as it was.
// A restart fetches it again, and a farm that now serves the listed size brings it. Another size served once costs
// one more request.
TEST_F(DownloadWorkerTest, ASizeThatNeverMatchesIsGivenUpAfterOneRoundOfRepliesEndedAtOnce) {
    struct Case {
        const char* name;
        int64_t listed;
        int64_t served;  // -1: served with the listed size after one reply of another size
        bool announced;  // the reply's length is announced
    };
    const Case cases[] = {
        {"shorter.bin", 300000, 200000, true},
        {"longer.bin", 300000, 400000, true},
        {"longer_unannounced.bin", 300000, 400000, false},
        {"large_shorter.bin", Downloader::kLargeFileSize + 8192, Downloader::kLargeFileSize, true},
        {"large_longer.bin", Downloader::kLargeFileSize, Downloader::kLargeFileSize + 8192, true},
        {"large_longer_unannounced.bin", Downloader::kLargeFileSize, Downloader::kLargeFileSize + 8192, false},
        {"wrong_once.bin", 3000, -1, true},
    };
    Json::Value files(Json::arrayValue);
    for (const Case& c : cases) {
        files.append(SizedFile(c.name, c.listed));
        // Served another size for as long as the worker logs in with the first token.
        Json::Value rule = Fault(std::string("/17/") + c.name, c.served < 0 ? 1 : -1);
        rule["match"]["token"] = "tok/en";
        rule["wrong_size"] = static_cast<Json::Int64>(c.served < 0 ? 40 : c.served);
        if (!c.announced) rule["no_length"] = true;
        farm_->Fault("download", rule);
    }
    DefineJob(17, files);
    WriteFile(folder_ + "shorter.bin", "previous");
    std::atomic<bool> served_right{false};
    StartJob(17, [&] {
        transfer::Login login = Login();
        if (served_right) login.token = "other";
        return login;
    });

    ASSERT_TRUE(WaitFor([&] { return JobStatus(17) == JOB_STATUS_DONE; })) << peer_->Text(
        "SELECT group_concat(path || ' ' || is_downloaded || ' ' || error || ' ' || downloading, ', ') FROM "
        "download_files WHERE job_id = 17");
    EXPECT_EQ("previous", Read(folder_ + "shorter.bin"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Json::Value> requests = Downloads(std::string("/17/") + c.name);
        if (c.served < 0) {
            EXPECT_TRUE(FileDone(17, c.name));
            EXPECT_EQ(2u, requests.size());
            continue;
        }
        EXPECT_EQ(ERROR_SERVER_INTERNAL_ERROR, FileInt(17, c.name, "error"));
        // One round of five replies on a quiet machine. A busy one may cut a reply besides (a line that breaks off),
        // which may end the round early: the file then waits, named for it, and its next round of one attempt ends
        // it. Either way the file ends within two rounds.
        EXPECT_GE(requests.size(), 3u);
        EXPECT_LE(requests.size(), 10u);
        const auto failed = Callbacks::Failed();
        const auto named = std::count(failed.begin(), failed.end(), c.name);
        EXPECT_GE(named, 1);
        EXPECT_LE(named, 3);
        if (c.listed >= Downloader::kLargeFileSize) {
            // Each reply ended at its headers, or at the first byte past the listed size: what the farm put on the
            // line stays far below the file, or below the reply it had to send (the sockets' buffers take up to some
            // 36 MiB beyond what the worker read).
            for (const Json::Value& request : requests) {
                EXPECT_LT(request["body_sent"].asInt64(), c.announced ? c.listed / 4 : 2 * c.listed);
            }
        }
    }

    served_right = true;
    ASSERT_EQ(0, store_->ControlTheDownloadJob(kUid, 17, JOB_CONTROL_RESTART_CMD));
    queue_->WakeDownloadRefill();
    ASSERT_TRUE(WaitFor([&] {
        return JobStatus(17) == JOB_STATUS_DONE &&
               Int("SELECT COUNT(*) FROM download_files WHERE job_id = 17 AND is_downloaded = 1 AND error = 0") ==
                   static_cast<int64_t>(std::size(cases));
    }));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(Read(folder_ + c.name) == FakeFarm::SizedContent(c.listed));
    }
}

TEST_F(DownloadWorkerTest, HttpStatusesDecideWhatBecomesOfTheFile) {
    Json::Value forbidden(Json::arrayValue);
    forbidden.append(File("forbidden.txt", "no"));
    DefineJob(14, forbidden);
    Json::Value others(Json::arrayValue);
    others.append(File("gone.txt", "gone"));
    others.append(File("busy.txt", "busy body"));
    DefineJob(15, others);
    Json::Value rule403 = Fault("/14/forbidden.txt", -1);
    rule403["status"] = 403;
    farm_->Fault("download", rule403);
    Json::Value rule404 = Fault("/15/gone.txt", -1);
    rule404["status"] = 404;
    farm_->Fault("download", rule404);
    Json::Value rule500 = Fault("/15/busy.txt", 1);
    rule500["status"] = 500;
    farm_->Fault("download", rule500);
    ASSERT_EQ(0, store_->AddDownloadJob(kUid, 15, folder_.c_str()));
    DownloadListSync(Services(), Rest(), Running()).QueryDownloadFiles(Login(), 15);
    StartJob(14);

    // 403: finished with error 8, which completes the job.
    ASSERT_TRUE(WaitFor([&] { return JobStatus(14) == JOB_STATUS_DONE && ReportedFailed("forbidden.txt"); }));
    EXPECT_EQ(ERROR_HTTP_403, FileInt(14, "forbidden.txt", "error"));
    EXPECT_FALSE(fs::exists(folder_ + "forbidden.txt"));
    EXPECT_EQ(1u, Downloads("/14/forbidden.txt").size());
    const auto states = Callbacks::States();
    EXPECT_NE(states.end(), std::find(states.begin(), states.end(),
                                      std::make_tuple(14, JOB_KIND_DOWNLOAD, JOB_STATUS_DONE)));
    // 404: the row is deleted. 500: a network error, pending again and fetched in a later round.
    ASSERT_TRUE(WaitFor([&] {
        return FileInt(15, "gone.txt", "id") == -1 && ReportedFailed("gone.txt") && FileDone(15, "busy.txt");
    }))
        << "busy.txt downloading=" << FileInt(15, "busy.txt", "downloading");
    EXPECT_EQ(1u, Downloads("/15/gone.txt").size());
    EXPECT_EQ(2u, Downloads("/15/busy.txt").size());
    EXPECT_EQ("busy body", Read(folder_ + "busy.txt"));
    EXPECT_FALSE(fs::exists(folder_ + "gone.txt"));
    auto failed = Callbacks::Failed();
    std::sort(failed.begin(), failed.end());
    EXPECT_EQ((std::vector<std::string>{"busy.txt", "forbidden.txt", "gone.txt"}), failed);
}

// A reply cut once is asked again at once, from the start for a file below the resumable size, and the round that
// brought the file is not a failed one.
TEST_F(DownloadWorkerTest, DroppedConnectionIsFetchedAgainAtOnceFromTheStart) {
    Json::Value files(Json::arrayValue);
    files.append(SizedFile("dropped.bin", 200000));
    DefineJob(16, files);
    Json::Value drop = Fault("/16/dropped.bin", 1);
    drop["drop_after"] = 50000;
    farm_->Fault("download", drop);
    StartJob(16);

    ASSERT_TRUE(WaitFor([&] { return FileDone(16, "dropped.bin"); }));
    EXPECT_EQ(FakeFarm::SizedContent(200000), Read(folder_ + "dropped.bin"));
    const auto requests = Downloads("/16/dropped.bin");
    ASSERT_EQ(2u, requests.size());
    EXPECT_FALSE(requests[1]["headers"].isMember("Range"));
    EXPECT_TRUE(Callbacks::Failed().empty());
    EXPECT_EQ((std::set<std::string>{"dropped.bin"}), FilesIn(folder_));
}

TEST_F(DownloadWorkerTest, ServerPathsThatLeaveTheFolderAreNeverWritten) {
    const std::vector<std::string> hostile = {"../escape1.txt", "sub/../../escape2.txt", "..\\escape3.txt",
                                              "C:/escape4.txt", "sub/..", "."};
    Json::Value files(Json::arrayValue);
    for (const std::string& path : hostile) {
        Json::Value file = File(path, "hostile");
        file["stored"] = false;
        files.append(file);
    }
    files.append(File("fine.txt", "fine"));
    DefineJob(17, files);
    StartJob(17);

    ASSERT_TRUE(
        WaitFor([&] { return JobStatus(17) == JOB_STATUS_DONE && Callbacks::Failed().size() >= hostile.size(); }));
    EXPECT_EQ("fine", Read(folder_ + "fine.txt"));
    EXPECT_EQ(1u, farm_->Requests("download").size());
    for (const std::string& path : hostile) {
        SCOPED_TRACE(path);
        EXPECT_EQ(ERROR_PERMISSION_DENIED, FileInt(17, path, "error"));
    }
    // Nothing beside the folder but what the engine keeps in its work directory (the store with its log files).
    std::set<std::string> beside;
    for (const auto& item : fs::directory_iterator(work_)) beside.insert(item.path().filename().string());
    EXPECT_EQ((std::set<std::string>{"out", "storage.dat", "storage.dat-shm", "storage.dat-wal"}), beside);
    EXPECT_EQ((std::set<std::string>{"fine.txt"}), FilesIn(folder_));
    EXPECT_EQ(hostile.size(), Callbacks::Failed().size());
}

TEST_F(DownloadWorkerTest, StopMarkAbortsTheTransferAndLeavesTheFilePending) {
    Downloader& worker = StartThrottled(18, "slow.bin", 4000000);
    const std::string temporary = folder_ + "slow.bin._tmp_";
    // Under way: the temporary file is made before the request goes out, so the farm's record tells.
    ASSERT_TRUE(WaitFor([&] { return Downloads("/18/slow.bin").size() == 1; }));
    ASSERT_EQ(18, worker.CurrentJobId());

    // As the job-control command does it: the store first (the refill then skips the job), then the mark.
    ASSERT_EQ(JOB_CTRL_ERRNO_SUCCESS, feedback_->ControlTheJob(kUid, 18, JOB_KIND_DOWNLOAD, JOB_CONTROL_STOP_CMD));
    worker.SetStopMark();
    ASSERT_TRUE(WaitFor([&] { return worker.CurrentJobId() == 0 && FileInt(18, "slow.bin", "downloading") == 0; }));
    EXPECT_EQ(0, FileInt(18, "slow.bin", "is_downloaded"));
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_FALSE(fs::exists(folder_ + "slow.bin"));
    EXPECT_TRUE(Callbacks::Failed().empty());
    EXPECT_EQ(1u, Downloads("/18/slow.bin").size());
}

// A file whose row is deleted while it is fetched is an orphan once it lands: recording it finds no row, so it is
// deleted again, and the worker does not fetch it again.
TEST_F(DownloadWorkerTest, AFileWhoseRowWentAwayInFlightIsDeletedAgain) {
    Downloader& worker = StartThrottled(19, "gone.bin", 200000);
    const std::string temporary = folder_ + "gone.bin._tmp_";
    ASSERT_TRUE(WaitFor([&] { return Downloads("/19/gone.bin").size() == 1; }));
    peer_->Exec("DELETE FROM download_files WHERE job_id = 19");
    ASSERT_TRUE(WaitFor([&] { return worker.CurrentJobId() == 0 && !fs::exists(folder_ + "gone.bin"); }));
    EXPECT_EQ(1u, Downloads("/19/gone.bin").size());
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_EQ(0, Int("SELECT COUNT(*) FROM download_files WHERE job_id = 19"));
}

TEST_F(DownloadWorkerTest, ATransferHeldBackByTheReceiveLimitStillStopsAtOnce) {
    // At 200 bytes per second one chunk of the transfer is worth more than a minute of holding back.
    config_->max_download_speed = 200;
    Json::Value files(Json::arrayValue);
    files.append(SizedFile("limited.bin", 1000000));
    DefineJob(20, files);
    Downloader& worker = StartJob(20);
    const std::string temporary = folder_ + "limited.bin._tmp_";
    ASSERT_TRUE(WaitFor([&] { return Downloads("/20/limited.bin").size() == 1; }));
    EXPECT_EQ(20, worker.CurrentJobId());  // held back, not done

    ASSERT_EQ(JOB_CTRL_ERRNO_SUCCESS, feedback_->ControlTheJob(kUid, 20, JOB_KIND_DOWNLOAD, JOB_CONTROL_STOP_CMD));
    worker.SetStopMark();
    ASSERT_TRUE(WaitFor([&] { return worker.CurrentJobId() == 0 && FileInt(20, "limited.bin", "downloading") == 0; }));
    // Stopped, not given up as too slow: no failed-list callback.
    EXPECT_TRUE(Callbacks::Failed().empty());
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_EQ(1u, Downloads("/20/limited.bin").size());
}

// A limit lifted during a transfer reaches it at once, whatever the file's size: at 200 bytes per second the
// rest of this file would take over an hour.
TEST_F(DownloadWorkerTest, ALiftedReceiveLimitReachesATransferUnderWay) {
    config_->max_download_speed = 200;
    Json::Value files(Json::arrayValue);
    files.append(SizedFile("lifted.bin", 1000000));
    DefineJob(21, files);
    StartJob(21);
    ASSERT_TRUE(WaitFor([&] { return Downloads("/21/lifted.bin").size() == 1; }));
    config_->max_download_speed = 0;
    ASSERT_TRUE(WaitFor([&] { return JobStatus(21) == JOB_STATUS_DONE; }));
    EXPECT_EQ(FakeFarm::SizedContent(1000000), Read(folder_ + "lifted.bin"));
    EXPECT_EQ(1u, Downloads("/21/lifted.bin").size());
}

// Bytes that are not the listed SHA-1 ask for the job's list again, and the file waits its pause meanwhile: a new
// version listed then is what its next round fetches, and it arrives, named nowhere.
TEST_F(DownloadWorkerTest, ANewVersionListedAfterAFileWasFoundChangedIsFetched) {
    Json::Value files(Json::arrayValue);
    Json::Value changed = File("changed.txt", "new content");
    changed["digest"] = std::string(40, '0');  // the old version's
    changed["served_modify_time"] = Json::Value();  // the bytes are checked
    files.append(changed);
    DefineJob(19, files);
    ListJob(19);
    StartRefill();
    DownloadServices services = Services();
    std::atomic<int> lists{0};
    services.requery = [&](int32_t job) {
        ++lists;
        Json::Value listed(Json::arrayValue);
        Json::Value current = File("changed.txt", "new content");
        current["modify_time"] = 1700000500;
        listed.append(current);
        DefineJob(job, listed);
        transfer::RestClient rest;
        DownloadListSync(Services(), rest, Running()).QueryDownloadFiles(Login(), job);
    };
    threads_.push_back(std::make_unique<Downloader>(services, 0));

    ASSERT_TRUE(WaitFor([&] { return FileDone(19, "changed.txt"); }));
    EXPECT_EQ("new content", Read(folder_ + "changed.txt"));
    EXPECT_EQ(0, FileInt(19, "changed.txt", "error"));
    EXPECT_EQ(1, lists);
    EXPECT_EQ(2u, Downloads("/19/changed.txt").size());
    EXPECT_TRUE(Callbacks::Failed().empty());
}

// A reply without a readable time tells nothing of a change: the listed size and digest prove its bytes, so the
// file is taken with one request, small or resumable. Bytes of the listed size but not the listed digest are
// another version of the file: the job is listed again, and fetched once more they are given up with 19. No reply
// makes the worker ask again and again.
TEST_F(DownloadWorkerTest, AReplyWithoutAReadableTimeIsTakenWhenItsBytesAreTheListedOnes) {
    struct Case {
        const char* name;
        int64_t size;  // 0: the text "body of <name>"
        Json::Value served_time;
        bool listed_digest;  // the digest listed is the served file's
    };
    const Json::Value none;
    const Case cases[] = {
        {"small_none.txt", 0, none, true},
        {"small_garbage.txt", 0, "not a date", true},
        {"large_none.bin", Downloader::kLargeFileSize, none, true},
        {"large_garbage.bin", Downloader::kLargeFileSize, "Thu, 45 Foo 2023 25:61:61 GMT", true},
        {"other_bytes.txt", 0, none, false},
    };
    Json::Value files(Json::arrayValue);
    for (const Case& c : cases) {
        Json::Value file = c.size > 0 ? SizedFile(c.name, c.size) : File(c.name, std::string("body of ") + c.name);
        file["served_modify_time"] = c.served_time;
        if (!c.listed_digest) file["digest"] = std::string(40, '0');
        files.append(file);
    }
    DefineJob(44, files);
    StartJob(44);

    const auto ended = [&](const Case& c) {
        return FileDone(44, c.name) && (c.listed_digest || ReportedFailed(c.name));
    };
    ASSERT_TRUE(WaitFor([&] { return std::all_of(std::begin(cases), std::end(cases), ended); }));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_LE(Downloads(std::string("/44/") + c.name).size(), 2u);
        EXPECT_FALSE(fs::exists(folder_ + c.name + "._tmp_"));
        if (!c.listed_digest) {
            EXPECT_EQ(ERROR_FILE_CHANGED, FileInt(44, c.name, "error"));
            EXPECT_FALSE(fs::exists(folder_ + c.name));
            continue;
        }
        EXPECT_EQ(0, FileInt(44, c.name, "error"));
        EXPECT_TRUE(Read(folder_ + c.name) ==
                    (c.size > 0 ? FakeFarm::SizedContent(c.size) : std::string("body of ") + c.name));
    }
    EXPECT_EQ(std::vector<int32_t>{44}, Requeried());
    EXPECT_EQ(std::vector<std::string>{"other_bytes.txt"}, Callbacks::Failed());
}

// The job's folder removed under each attempt is a local cause, not a size the farm got wrong: the file is fetched
// again into the folder made again, waits with 13 when it keeps happening, and arrives once the folder stays.
TEST_F(DownloadWorkerTest, AJobFolderRemovedAtEachAttemptMakesTheFileWaitAndThenArrive) {
    const int64_t sizes[] = {300000, Downloader::kLargeFileSize};
    int32_t job = 45;
    StartRefill();
    threads_.push_back(std::make_unique<Downloader>(Services(), 0));
    for (const int64_t size : sizes) {
        SCOPED_TRACE(size);
        Callbacks::Clear();
        fs::remove_all(folder_);
        const std::string url = "/" + std::to_string(job) + "/lost.bin";
        Json::Value files(Json::arrayValue);
        files.append(SizedFile("lost.bin", size));
        DefineJob(job, files);
        // Each of a round's five replies is held back after its first bytes, while the folder goes.
        Json::Value stall = Fault(url, 5);
        stall["stall_after"] = 1000;
        stall["stall"] = 2;
        farm_->Fault("download", stall);
        ListJob(job);
        queue_->WakeDownloadRefill();
        for (size_t attempt = 1; attempt <= 5; ++attempt) {
            ASSERT_TRUE(WaitFor([&] { return Downloads(url).size() >= attempt; }));
            fs::remove_all(folder_);
        }

        ASSERT_TRUE(WaitFor([&] { return FileDone(job, "lost.bin"); }));
        EXPECT_EQ(0, FileInt(job, "lost.bin", "error"));
        EXPECT_TRUE(Read(folder_ + "lost.bin") == FakeFarm::SizedContent(size));
        EXPECT_EQ((std::set<std::string>{"lost.bin"}), FilesIn(folder_));
        EXPECT_LE(Downloads(url).size(), 8u);
        const auto states = Callbacks::States();
        EXPECT_NE(states.end(),
                  std::find(states.begin(), states.end(), std::make_tuple(job, JOB_KIND_DOWNLOAD, 13)));
        EXPECT_EQ(states.end(), std::find(states.begin(), states.end(),
                                          std::make_tuple(job, JOB_KIND_DOWNLOAD, ERROR_SERVER_INTERNAL_ERROR)));
        ++job;
    }
}

// The job's folder, or the temporary file alone, removed during a long reply: the transfer notices within about a
// second instead of writing the rest of the reply where no name reaches, and the file is fetched again into the
// folder at the job's path. Removed once, the file simply arrives.
TEST_F(DownloadWorkerTest, ATemporaryRemovedDuringALongReplyEndsItSoon) {
    struct Case {
        int64_t size;
        bool whole_folder;  // else the temporary file alone
    };
    // A file that is not resumable has no temporary's name to remove: only its folder can go.
    const Case cases[] = {
        {16 * 1048576, true},
        {Downloader::kLargeFileSize, true},
        {Downloader::kLargeFileSize, false},
    };
    const int64_t throttle = 2 * 1048576;
    int32_t job = 47;
    StartRefill();
    threads_.push_back(std::make_unique<Downloader>(Services(), 0));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.whole_folder ? " folder" : " temporary"));
        Callbacks::Clear();
        fs::remove_all(folder_);
        const std::string url = "/" + std::to_string(job) + "/long.bin";
        Json::Value files(Json::arrayValue);
        files.append(SizedFile("long.bin", c.size));
        DefineJob(job, files);
        Json::Value slow = Fault(url, 1);
        slow["throttle"] = static_cast<Json::Int64>(throttle);
        farm_->Fault("download", slow);
        ListJob(job);
        queue_->WakeDownloadRefill();

        // Some way into the reply, by the bytes on disk that the job's figure counts (a file that is not resumable
        // has no name to look at).
        const auto on_disk = [&] {
            TAG_JOB_TRANS_PROGRESS progress{};
            return feedback_->GetDownloadPorogress(job, progress) == 0 ? c.size * progress.progress / 100 : 0;
        };
        ASSERT_TRUE(WaitFor([&] { return on_disk() >= throttle; }));
        const int64_t removed_at = on_disk();
        if (c.whole_folder) {
            fs::remove_all(folder_);
        } else {
            fs::remove(folder_ + "long.bin._tmp_");
        }

        ASSERT_TRUE(WaitFor([&] { return FileDone(job, "long.bin"); }));
        EXPECT_TRUE(Read(folder_ + "long.bin") == FakeFarm::SizedContent(c.size));
        EXPECT_EQ((std::set<std::string>{"long.bin"}), FilesIn(folder_));
        // The first reply is counted once its sending ended.
        ASSERT_TRUE(WaitFor([&] { return Downloads(url)[0]["body_sent"].asInt64() >= removed_at; }));
        const auto requests = Downloads(url);
        ASSERT_EQ(2u, requests.size());
        // A few seconds of the slow reply at most, far below what was left of it.
        EXPECT_LT(requests[0]["body_sent"].asInt64() - removed_at, (c.size - removed_at) / 2);
        EXPECT_TRUE(Callbacks::Failed().empty());
        ++job;
    }
}

// What the temporary file of a transfer under way holds: a descriptor of it, the named one's by its name, one
// without a name's through the descriptor the worker holds. It tells what went in after the worker let go of it.
class HeldTemporary {
public:
    ~HeldTemporary() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Opens the temporary of `target` (a path in `folder`) once it is there.
    bool Find(const std::string& folder, const std::string& target) {
        if (fd_ >= 0) return true;
        fd_ = ::open((target + "._tmp_").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ >= 0) return true;
        const std::string unnamed = folder + "#";
        const std::string deleted = " (deleted)";
        std::error_code ec;
        for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code gone;
            const std::string text = fs::read_symlink(it->path(), gone).string();
            if (gone || text.rfind(unnamed, 0) != 0 || text.size() < deleted.size() ||
                text.compare(text.size() - deleted.size(), deleted.size(), deleted) != 0) {
                continue;
            }
            fd_ = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
            if (fd_ >= 0) return true;
        }
        return false;
    }
    int64_t Size() const {
        struct stat st;
        return fd_ >= 0 && ::fstat(fd_, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
    }

private:
    int fd_ = -1;
};

// Under a receive limit a stop ends the transfer within a piece, and a removed job folder is noticed within about a
// second of the limit's pace, small and resumable files alike: what reaches the temporary after either stays within
// the limit's pace, not the tens of MB that the line brings meanwhile. The log names the temporary as it is.
TEST_F(DownloadWorkerTest, UnderAReceiveLimitAStopOrARemovedFolderLetsInNoMoreThanItsPace) {
    constexpr int64_t kMiB = 1048576;
    struct Case {
        int64_t limit;
        int64_t size;
        bool stop;  // else the job's folder is removed
    };
    std::vector<Case> cases;
    for (const int64_t limit : {kMiB, 4 * kMiB}) {
        for (const int64_t size : {40 * kMiB, Downloader::kLargeFileSize + 10 * kMiB}) {
            for (const bool stop : {true, false}) cases.push_back({limit, size, stop});
        }
    }
    std::ostringstream logged;
    SetLog(std::make_shared<spdlog::logger>("test", std::make_shared<spdlog::sinks::ostream_sink_mt>(logged)));
    struct RestoreLog {
        ~RestoreLog() { SetLog(nullptr); }
    } restore;
    StartRefill();
    int32_t job = 60;
    for (const Case& c : cases) {
        const bool small = c.size < Downloader::kLargeFileSize;
        SCOPED_TRACE(std::to_string(c.limit / kMiB) + " MiB/s, " + (small ? "small, " : "resumable, ") +
                     (c.stop ? "stopped" : "folder removed"));
        config_->max_download_speed = c.limit;
        fs::remove_all(folder_);
        const std::string name = "f" + std::to_string(job) + ".bin";
        const std::string url = "/" + std::to_string(job) + "/" + name;
        Json::Value files(Json::arrayValue);
        files.append(SizedFile(name, c.size));
        DefineJob(job, files);
        ListJob(job);
        auto worker = std::make_unique<Downloader>(Services(), 0);

        HeldTemporary temporary;
        ASSERT_TRUE(WaitFor([&] { return temporary.Find(folder_, folder_ + name) && temporary.Size() >= kMiB; }));
        const int64_t before = temporary.Size();
        if (c.stop) {
            ASSERT_EQ(JOB_CTRL_ERRNO_SUCCESS,
                      feedback_->ControlTheJob(kUid, job, JOB_KIND_DOWNLOAD, JOB_CONTROL_STOP_CMD));
            worker->SetStopMark();
            ASSERT_TRUE(WaitFor([&] { return worker->CurrentJobId() == 0; }));
        } else {
            fs::remove_all(folder_);
            // Fetched again once the transfer noticed.
            ASSERT_TRUE(WaitFor([&] { return Downloads(url).size() >= 2; }));
        }
        const int64_t after = temporary.Size() - before;
        // A stop: the piece in hand, and what was held back for the disk when the temporary stays. A removal: a
        // second until the next look, and a second of credit where the transfer fell behind its pace.
        EXPECT_LE(after, c.stop ? kMiB + c.limit / 2 : 2 * kMiB + 2 * c.limit) << before << " bytes before";
        if (!c.stop) {
            ASSERT_EQ(JOB_CTRL_ERRNO_SUCCESS,
                      feedback_->ControlTheJob(kUid, job, JOB_KIND_DOWNLOAD, JOB_CONTROL_STOP_CMD));
        }
        worker.reset();
        if (!c.stop) {
            const std::string log = logged.str();
            const std::string gone = small ? name + " an unnamed temporary in " + ParentFolder(folder_ + name)
                                           : name + " " + folder_ + name + "._tmp_";
            EXPECT_NE(std::string::npos, log.find(gone + " is gone")) << log;
            EXPECT_EQ(small, log.find(name + "._tmp_") == std::string::npos);
        }
        ++job;
    }
}

// A file that goes back pending (the farm busy once) wakes the refill: it goes out again at once, not after the
// refill's period.
TEST_F(DownloadWorkerTest, AFilePutBackGoesOutAgainWithoutWaitingForTheRefillPeriod) {
    Json::Value files(Json::arrayValue);
    files.append(File("busy.txt", "busy body"));
    DefineJob(32, files);
    Json::Value busy = Fault("/32/busy.txt", 1);
    busy["status"] = 503;
    farm_->Fault("download", busy);
    ASSERT_EQ(0, store_->AddDownloadJob(kUid, 32, folder_.c_str()));
    ASSERT_EQ(0, DownloadListSync(Services(), Rest(), Running()).QueryDownloadFiles(Login(), 32));
    // The refill runs at its start, then only when woken.
    refill_ = std::make_unique<DLQueueFetchThread>(*queue_, [] { return kUid; }, std::chrono::hours(1));
    refill_->Start();
    threads_.push_back(std::make_unique<Downloader>(Services(), 0));

    ASSERT_TRUE(WaitFor([&] { return FileDone(32, "busy.txt"); }));
    EXPECT_EQ("busy body", Read(folder_ + "busy.txt"));
    EXPECT_EQ(2u, Downloads("/32/busy.txt").size());
}

// A farm that stops answering is asked by one worker at a time, after pauses that double from the first, whatever
// the number of workers: each worker sends at most the one request it had under way, then the probes follow. No
// worker sleeps holding a file, and every file arrives once the farm answers again.
TEST_F(DownloadWorkerTest, AFarmThatDoesNotAnswerSeesAHandfulOfRequestsWhateverTheWorkers) {
    struct Case {
        const char* name;
        const char* knob;
        int requests_per_attempt;  // libcurl itself asks once more when a reused connection closes before a reply
    };
    const Case cases[] = {{"connections dropped", "drop_now", 2}, {"farm busy", "status", 1}};
    constexpr int kWorkers = 8;
    constexpr int kFiles = 24;
    std::atomic<int> token{0};
    const auto token_text = [](int n) { return "tok" + std::to_string(n); };
    ASSERT_EQ(0, store_->AddDownloadJob(kUid, 30, folder_.c_str()));
    StartRefill();
    for (int n = 0; n < kWorkers; ++n) {
        DownloadServices services = Services();
        services.login = [&, token_text] {
            transfer::Login login = Login();
            login.token = token_text(token);
            return login;
        };
        threads_.push_back(std::make_unique<Downloader>(services, n));
    }
    // The test's pauses: 1 s and 60 s a hundred times shorter.
    const int64_t first = Services().interval(1000).count();
    const int64_t longest = Services().interval(60000).count();
    int32_t job = 30;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value files(Json::arrayValue);
        for (int n = 0; n < kFiles; ++n) files.append(SizedFile(std::to_string(job) + "/f" + std::to_string(n), 2000));
        DefineJob(job, files);
        // A token of its own, so that the requests of the outage are told from all others.
        const int refused_token = ++token;
        farm_->Fault("download", FakeFarm::OutageRule(token_text(refused_token), c.knob));
        const auto began = std::chrono::steady_clock::now();
        if (job != 30) {
            ASSERT_EQ(0, store_->AddDownloadJob(kUid, job, folder_.c_str()));
        }
        ASSERT_EQ(0, DownloadListSync(Services(), Rest(), Running()).QueryDownloadFiles(Login(), job));
        queue_->WakeDownloadRefill();
        const auto refused_requests = [&] {
            int64_t count = 0;
            for (const Json::Value& request : farm_->Requests("download")) {
                count += request["params"]["token"].asString() == token_text(refused_token);
            }
            return count;
        };
        // 1.5 s at least, and until the farm refused a request: a busy machine may send the first one later.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        ASSERT_TRUE(WaitFor([&] { return refused_requests() > 0; }));
        ++token;
        const int64_t outage = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - began).count();

        ASSERT_TRUE(WaitFor([&] {
            return Int("SELECT COUNT(*) FROM download_files WHERE job_id = " + std::to_string(job) +
                       " AND is_downloaded = 1") == kFiles;
        }));
        const int64_t refused = refused_requests();
        // The probes that the pauses leave room for within the outage, and one that read the old login just before
        // it ended.
        int64_t probes = 1;
        for (int64_t at = 0, pause = first; at <= outage; at += pause, pause = std::min(pause * 2, longest)) ++probes;
        EXPECT_GT(refused, 0);
        EXPECT_LE(refused, c.requests_per_attempt * (kWorkers + probes)) << "outage of " << outage << " ms";
        ++job;
    }
}

// While the folder cannot take a byte the farm is not asked at all, and the log names the cause. A file that waits
// gets one attempt a round (one request each while some room is left), and arrives once the room is there.
TEST_F(DownloadWorkerTest, AFullFolderCostsNoRequestAndAWaitingRoundOneAttempt) {
    if (geteuid() != 0) GTEST_SKIP() << "mounts a small tmpfs: needs root";
    fs::create_directories(folder_);
    ASSERT_EQ(0, std::system(("mount -t tmpfs -o size=256k tmpfs '" + folder_ + "'").c_str()));
    struct Unmount {
        std::string point;
        ~Unmount() { std::system(("umount -l '" + point + "'").c_str()); }
    } unmount{folder_};
    // Filled to the last byte.
    const std::string filler = folder_ + "filler";
    {
        std::ofstream out(filler, std::ios::binary);
        const std::string block(4096, 'x');
        while (out.write(block.data(), block.size()) && out.flush()) {
        }
    }
    std::ostringstream logged;
    SetLog(std::make_shared<spdlog::logger>("test", std::make_shared<spdlog::sinks::ostream_sink_mt>(logged)));
    struct RestoreLog {
        ~RestoreLog() { SetLog(nullptr); }
    } restore;

    constexpr int64_t kSize = 100000;
    Json::Value files(Json::arrayValue);
    files.append(SizedFile("big.bin", kSize));
    DefineJob(31, files);
    StartJob(31);
    const auto named = [] {
        const auto failed = Callbacks::Failed();
        return static_cast<size_t>(std::count(failed.begin(), failed.end(), "big.bin"));
    };
    // Five attempts in the first round, then waiting rounds.
    ASSERT_TRUE(WaitFor([&] { return named() >= 8; }));
    EXPECT_EQ(0u, Downloads("/31/big.bin").size());
    EXPECT_EQ(ERROR_NOT_ENOUGH_SPACE, FileInt(31, "big.bin", "error"));

    // Some room, less than the file needs: each round asks once.
    fs::resize_file(filler, fs::file_size(filler) - 40960);
    const size_t before = named();
    ASSERT_TRUE(WaitFor([&] { return named() >= before + 4; }));
    const size_t rounds = named() - before;
    EXPECT_GE(Downloads("/31/big.bin").size(), 1u);
    EXPECT_LE(Downloads("/31/big.bin").size(), rounds + 1);

    fs::remove(filler);
    ASSERT_TRUE(WaitFor([&] { return FileDone(31, "big.bin"); }));
    EXPECT_TRUE(Read(folder_ + "big.bin") == FakeFarm::SizedContent(kSize));
    threads_.clear();
    const std::string log = logged.str();
    EXPECT_NE(std::string::npos, log.find("error ERROR_NOT_ENOUGH_SPACE ,  retry"));
    EXPECT_EQ(std::string::npos, log.find("UNKNOWN"));
}

// An exception in the work on one file (as one out of memory would throw) is that file's failure, not the worker's
// end: the file waits its pause with 13, as when no descriptor was left, and arrives at its next round.
TEST_F(DownloadWorkerTest, AThrowInTheWorkOnAFileMakesItWaitAndTheWorkerGoesOn) {
    Json::Value files(Json::arrayValue);
    files.append(File("thrown.txt", "thrown body"));
    DefineJob(47, files);
    ListJob(47);
    StartRefill();
    DownloadServices services = Services();
    // The reply's outcome, told to the farm's view, asks for the longest farm pause: that throws once.
    auto armed = std::make_shared<std::atomic<bool>>(true);
    services.interval = [armed](int64_t ms) {
        if (ms == kLongestFarmPauseMs && armed->exchange(false)) throw std::bad_alloc();
        return std::chrono::milliseconds(ms / 100 + 1);
    };
    threads_.push_back(std::make_unique<Downloader>(services, 0));

    ASSERT_TRUE(WaitFor([&] { return FileDone(47, "thrown.txt"); }));
    EXPECT_FALSE(*armed);
    EXPECT_EQ("thrown body", Read(folder_ + "thrown.txt"));
    EXPECT_EQ(0, FileInt(47, "thrown.txt", "error"));
    EXPECT_EQ(2u, Downloads("/47/thrown.txt").size());
    const auto states = Callbacks::States();
    EXPECT_NE(states.end(), std::find(states.begin(), states.end(),
                                      std::make_tuple(47, JOB_KIND_DOWNLOAD, ERROR_OPEN_LOCAL_FILE_FAILED)));
}

}  // namespace
}  // namespace download_test
