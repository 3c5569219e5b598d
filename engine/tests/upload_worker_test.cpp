// The upload worker against the fake farm: the choice between one request and blocks, the digest it sends and when
// it computes it again, how every reply is recorded in the store and reported, stopping a file in flight, the send
// limit, and the clean-up of temporary scene archives.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/Digest.h"
#include "queue/QueueFetchThread.h"
#include "rest/RetryPolicy.h"
#include "upload_test_support.h"

namespace transfer {
namespace {

using upload_test::kToken;
using upload_test::kUid;
using upload_test::Pattern;

class UploaderTest : public upload_test::UploadTest {
protected:
    // `count` workers beside the fixture's own, fed by a refill every 20 ms; each take logs in with the token of
    // number `token` then. The farm's pauses are a tenth of their length.
    std::vector<std::unique_ptr<Uploader>> StartWorkers(int count, const std::atomic<int>& token) {
        std::vector<std::unique_ptr<Uploader>> workers;
        for (int n = 0; n < count; ++n) {
            UploadServices services{store(), *queue_, feedback(), config(), upload_test::kDeviceId, [this, &token] {
                                        return Login{kUid, TokenText(token), farm().rest_prefix(), ""};
                                    }};
            services.results = results_.get();
            services.interval = Interval;
            workers.push_back(Uploader::CreateUploader(std::move(services), n + 1));
        }
        return workers;
    }
    static std::string TokenText(int n) { return "tok" + std::to_string(n); }
    static std::chrono::milliseconds Interval(int64_t ms) { return std::chrono::milliseconds(ms / 10 + 1); }
    // The probes that the farm's pauses leave room for within an outage of `outage` ms, and one that read the old
    // login just before it ended.
    static int64_t ProbesWithin(int64_t outage) {
        const int64_t longest = Interval(kLongestFarmPauseMs).count();
        int64_t probes = 1;
        for (int64_t at = 0, pause = Interval(kFirstFarmPauseMs).count(); at <= outage;
             at += pause, pause = std::min(pause * 2, longest)) {
            ++probes;
        }
        return probes;
    }
};

TEST_F(UploaderTest, FilesUpTo5MiBGoInOneRequestLargerOnesInBlocks) {
    const std::string small = Pattern(1000, 1);
    const std::string limit = Pattern(5242880, 2);
    const std::string over = Pattern(5242881, 3);
    AddJob(5, {{MakeFile("a.bin", small), "max_d\\a.bin"},
               {MakeFile("b.bin", limit), "max_d\\b b.bin"},
               {MakeFile("c.bin", over), "max_d\\c.bin"}});
    StartWorker();
    for (const char* remote : {"max_d\\a.bin", "max_d\\b b.bin", "max_d\\c.bin"}) {
        ASSERT_TRUE(WaitStatus(remote, 2)) << remote;
    }
    StopWorker();  // also waits for the assembly task, which reports after it writes the row
    for (const char* remote : {"max_d\\a.bin", "max_d\\b b.bin", "max_d\\c.bin"}) {
        EXPECT_EQ(RowInt("error", remote), 0) << remote;
        EXPECT_EQ(FailedListCount(remote), 1) << remote;  // every uploaded file is reported once
    }

    EXPECT_EQ(StoredObject("max_d\\a.bin"), small);
    EXPECT_EQ(StoredObject("max_d\\b b.bin"), limit);
    EXPECT_EQ(StoredObject("max_d\\c.bin"), over);
    // No request waits for a "100 Continue": a body read once, one read while it is sent, and the blocks.
    for (const char* method : {"simple_upload", "upload_block"}) {
        ASSERT_FALSE(farm().Requests(method).empty()) << method;
        for (const Json::Value& request : farm().Requests(method)) {
            EXPECT_FALSE(request["headers"].isMember("Expect")) << method << " " << request["headers"]["Expect"];
        }
    }

    const std::vector<Json::Value> simple = Params("simple_upload");
    ASSERT_EQ(simple.size(), 2u);
    EXPECT_EQ(simple[0]["path"].asString(), "max_d\\a.bin");
    EXPECT_EQ(simple[1]["path"].asString(), "max_d\\b b.bin");
    const Json::Value& first = simple[0];
    EXPECT_EQ(first["size"].asString(), "1000");
    EXPECT_EQ(first["digest"].asString(), DigestHex(DigestAlgorithm::kSha1, small));
    EXPECT_EQ(first["jobid"].asString(), "5");
    EXPECT_EQ(first["uid"].asString(), std::to_string(kUid));
    EXPECT_EQ(first["file_type"].asString(), "2");
    EXPECT_EQ(first["token"].asString(), "tok+secret");  // the kept form is escaped once, never twice
    EXPECT_EQ(first["ver"].asString(), "1.3.42.2008");
    EXPECT_EQ(first["hash_type"].asString(), "4");
    struct stat info {};
    ASSERT_EQ(stat((dir_ + "/a.bin").c_str(), &info), 0);
    EXPECT_EQ(first["last_modified_time"].asString(), Uploader::ModifiedTimeText(info.st_mtime));

    const std::vector<Json::Value> init = Params("init_upload");
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0]["path"].asString(), "max_d\\c.bin");
    EXPECT_EQ(init[0]["size"].asString(), "5242881");
    EXPECT_EQ(init[0]["fp"].asString(), upload_test::kDeviceId);

    // Whole files count once each toward the job's stored bytes.
    EXPECT_EQ(peer().Int("SELECT upload_bytes FROM upload_jobs WHERE job_id = 5"), 1000 + 5242880 + 5242881);
    EXPECT_EQ(peer().Text("SELECT digest FROM upload_files WHERE remote_path = 'max_d\\c.bin'"),
              DigestHex(DigestAlgorithm::kSha1, over));
}

TEST(UploaderTimeText, UtcWithoutLeadingZeros) {
    EXPECT_EQ(Uploader::ModifiedTimeText(0), "1970-1-1_0-0-0");
    EXPECT_EQ(Uploader::ModifiedTimeText(1700000000), "2023-11-14_22-13-20");
    EXPECT_EQ(Uploader::ModifiedTimeText(4102444799), "2099-12-31_23-59-59");  // beyond 32-bit seconds
}

// Files below 1 MiB are read once, for the digest and the body; larger ones are read as they are sent.
TEST_F(UploaderTest, DigestSentFollowsHashType) {
    int32_t job = 10;
    for (const size_t size : {size_t{20000}, size_t{3 * 1048576 + 17}}) {
        const std::string content = Pattern(size, 9);
        const std::string path = MakeFile("d" + std::to_string(size), content);
        std::string sampled;
        ASSERT_EQ(SampledFileSha1(path, sampled), 0);
        ASSERT_NE(sampled, DigestHex(DigestAlgorithm::kSha1, content));
        const struct {
            int32_t hash_type;
            std::string digest;
        } cases[] = {
            {1, "11111111"},
            {2, sampled},
            {3, "11111111"},
            {4, DigestHex(DigestAlgorithm::kSha1, content)},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(size) + " bytes, hash type " + std::to_string(c.hash_type));
            farm().Reset();
            config().hash_type = c.hash_type;
            const std::string remote = "r" + std::to_string(job);
            AddJob(job, {{path, remote}});
            StartWorker();
            ASSERT_TRUE(WaitStatus(remote, 2));
            StopWorker();
            const std::vector<Json::Value> sent = Params("simple_upload");
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0]["digest"].asString(), c.digest);
            EXPECT_EQ(sent[0]["hash_type"].asString(), std::to_string(c.hash_type));
            EXPECT_EQ(peer().Text("SELECT digest FROM upload_files WHERE remote_path = '" + remote + "'"), c.digest);
            EXPECT_EQ(StoredObject(remote), content);
            ++job;
        }
    }
}

TEST_F(UploaderTest, DigestIsComputedAgainOnlyWhenSizeOrTimeChanged) {
    const std::string content = Pattern(2000, 4);
    const std::string path = MakeFile("e.bin", content);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    const std::string fresh = DigestHex(DigestAlgorithm::kSha1, content);
    const int64_t mtime = info.st_mtime;
    // What the row holds when the worker takes the file again.
    const struct {
        const char* name;
        const char* digest;
        int64_t size;
        int64_t time;
        std::string sent;
    } cases[] = {
        {"unchanged", "stale", 2000, mtime, "stale"},
        {"size changed", "stale", 1999, mtime, fresh},
        {"time changed", "stale", 2000, mtime - 1, fresh},
        {"never computed", "", 2000, mtime, fresh},
        {"add time in ms", "stale", 2000, mtime * 1000, fresh},
    };
    int32_t job = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        farm().Reset();
        const std::string remote = "e" + std::to_string(job);
        std::vector<TAG_TRANS_UPLOAD_ENTRY> entries{store_test::UploadEntry(path, remote)};
        ASSERT_EQ(store().AddUploadJobEx(kUid, job, 1, entries.data()), 0);
        peer().Exec("UPDATE upload_files SET digest = '" + std::string(c.digest) +
                    "', file_size = " + std::to_string(c.size) + ", create_time = " + std::to_string(c.time) +
                    " WHERE remote_path = '" + remote + "'");
        Requeue();
        StartWorker();
        // A stale digest is refused by the farm (400): the file waits for another attempt with error 11.
        ASSERT_TRUE(WaitStatus(remote, c.sent == fresh ? 2 : 0));
        StopWorker();
        const std::vector<Json::Value> sent = Params("simple_upload");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0]["digest"].asString(), c.sent);
        // A computed digest is stored with the file's size and its time in seconds.
        EXPECT_EQ(peer().Text("SELECT digest FROM upload_files WHERE remote_path = '" + remote + "'"), c.sent);
        if (c.sent == fresh) {
            EXPECT_EQ(RowInt("file_size", remote), 2000);
            EXPECT_EQ(RowInt("create_time", remote), mtime);
        }
        SettleFiles();
        ++job;
    }
}

TEST_F(UploaderTest, RepliesAreRecordedAsPendingOrGivenUp) {
    const struct {
        const char* remote;
        Json::Value rule;  // fault of this file's "/simple_upload"
        int64_t status;     // row status afterwards: 0 pending again, 2 given up
        int64_t error;
        int failed_list;   // failed-list reports of the file
        size_t size = 0;   // of a file read while it is sent; 0 a short one read once
    } cases[] = {
        {"s400", Json::Value(400), 0, 11, 0},
        {"s403", Json::Value(403), 2, 8, 2, 2097152},
        {"s404", Json::Value(404), 2, 9, 2},
        {"s410", Json::Value(410), 2, 16, 2},
        {"s401", Json::Value(401), 2, 401, 2},
        {"s500", Json::Value(500), 0, 12, 0},
        {"s502", Json::Value(502), 0, 12, 0},
        {"s503", Json::Value(503), 0, 12, 0, 2097152},
        {"dropped", Json::Value(), 0, 4, 0},
        {"body-less 200", Json::Value(200), 2, 0, 1},
    };
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& c : cases) {
        Json::Value rule;
        rule["match"]["path"] = c.remote;
        if (c.rule.isNull()) {
            rule["drop_now"] = true;
            rule["times"] = -1;  // libcurl sends a request again once when a kept connection turns out closed
        } else {
            rule["status"] = c.rule;
        }
        farm().Fault("simple_upload", rule);
        files.emplace_back(MakeFile(std::string("f_") + c.remote, c.size != 0 ? Pattern(c.size, 4) : "payload"),
                           c.remote);
    }
    AddJob(30, files);
    StartWorker();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remote);
        ASSERT_TRUE(FakeFarm::WaitFor([&] {
            return RowInt("status", c.remote) == c.status && RowInt("error", c.remote) == c.error;
        }));
    }
    StopWorker();
    for (const auto& c : cases) {
        EXPECT_EQ(FailedListCount(c.remote), c.failed_list) << c.remote;
    }
    // Of these, only 403 reports a job state.
    std::lock_guard<std::mutex> hold(upload_test::Received().lock);
    ASSERT_EQ(upload_test::Received().job_states.size(), 1u);
    EXPECT_EQ(upload_test::Received().job_states[0], (std::vector<int32_t>{30, 1, 8}));
}

// However a file is given up, it finishes: its job ends once, after the failure's own job state, and counts only
// the bytes that arrived.
TEST_F(UploaderTest, GivenUpFilesEndTheirJobs) {
    const std::string small = MakeFile("small.bin", Pattern(4000, 20));
    const std::string other = MakeFile("other.bin", Pattern(4000, 21));
    const std::string large = MakeFile("large.bin", Pattern(5242881, 22));
    struct Fault {
        const char* method;
        int status;        // 0: an unreadable reply
        const char* path;  // the remote path the fault is for
    };
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // local, remote
        std::vector<Fault> faults;
        const char* failed;  // the remote path given up
        int64_t error;
        uint32_t progress;
        std::vector<std::vector<int32_t>> states;  // job states after the job number
    } cases[] = {
        {"unreadable init reply", {{large, "e1"}}, {{"init_upload", 0, "e1"}}, "e1", -1, 0, {{1, 3}}},
        {"one request refused", {{small, "e2"}}, {{"simple_upload", 403, "e2"}}, "e2", 8, 0, {{1, 8}, {1, 3}}},
        {"one request 404", {{small, "e3"}}, {{"simple_upload", 404, "e3"}}, "e3", 9, 0, {{1, 3}}},
        {"one request 401", {{small, "e4"}}, {{"simple_upload", 401, "e4"}}, "e4", 401, 0, {{1, 3}}},
        {"assembly refused", {{large, "e5"}}, {{"mkfile", 403, ""}}, "e5", 5, 0, {{1, 3}}},
        {"one of two refused", {{small, "e6"}, {other, "e6b"}}, {{"simple_upload", 403, "e6"}}, "e6", 8, 50,
         {{1, 8}, {1, 3}}},
    };
    int32_t job = 200;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        farm().Reset();
        {
            std::lock_guard<std::mutex> hold(upload_test::Received().lock);
            upload_test::Received().job_states.clear();
        }
        for (const Fault& fault : c.faults) {
            Json::Value rule;
            if (fault.status == 0) {
                rule["body"] = "not json";
            } else {
                rule["status"] = fault.status;
            }
            if (*fault.path) rule["match"]["path"] = fault.path;
            farm().Fault(fault.method, rule);
        }
        AddJob(job, c.files);
        StartWorker();
        EXPECT_TRUE(FakeFarm::WaitFor([&] {
            return peer().Int("SELECT status FROM upload_jobs WHERE job_id = " + std::to_string(job)) ==
                   JOB_STATUS_DONE;
        }));
        StopWorker();  // also waits for the assembly task
        EXPECT_EQ(RowInt("status", c.failed), 2);
        EXPECT_EQ(RowInt("error", c.failed), c.error);
        EXPECT_EQ(FailedListCount(c.failed), 2);  // row changed, then its error
        TAG_JOB_TRANS_PROGRESS out{};
        ASSERT_EQ(feedback().GetTheUploadTaskProgress(job, out), 0);
        EXPECT_EQ(out.status, JOB_STATUS_DONE);
        EXPECT_EQ(out.progress, c.progress);
        EXPECT_EQ(out.file_done_count, static_cast<int32_t>(c.files.size()) - 1);  // the files that arrived
        EXPECT_EQ(out.file_total_count, static_cast<int32_t>(c.files.size()));
        std::vector<std::vector<int32_t>> expected;
        for (const auto& state : c.states) expected.push_back({job, state[0], state[1]});
        {
            std::lock_guard<std::mutex> hold(upload_test::Received().lock);
            EXPECT_EQ(upload_test::Received().job_states, expected);
        }
        SettleFiles();
        ++job;
    }
}

TEST_F(UploaderTest, FileMissingAtItsTurnIsGivenUpAndItsJobEnds) {
    const std::string path = MakeFile("gone.bin", "x");
    AddJob(40, {{path, "gone"}, {MakeFile("next.bin", "yyy"), "next"}});
    ASSERT_EQ(std::remove(path.c_str()), 0);
    StartWorker();
    ASSERT_TRUE(WaitStatus("next", 2));
    ASSERT_TRUE(WaitStatus("gone", 2));
    ASSERT_TRUE(FakeFarm::WaitFor([&] {
        return peer().Int("SELECT status FROM upload_jobs WHERE job_id = 40") == JOB_STATUS_DONE;
    }));
    StopWorker();
    EXPECT_EQ(RowInt("error", "gone"), 10);
    EXPECT_EQ(FailedListCount("gone"), 2);  // row changed, then its error
    EXPECT_EQ(Params("simple_upload").size(), 1u);
    {
        std::lock_guard<std::mutex> hold(upload_test::Received().lock);
        EXPECT_EQ(upload_test::Received().job_states, (std::vector<std::vector<int32_t>>{{40, 1, 3}}));
    }
    // Only the bytes that arrived count.
    TAG_JOB_TRANS_PROGRESS out{};
    ASSERT_EQ(feedback().GetTheUploadTaskProgress(40, out), 0);
    EXPECT_EQ(out.status, JOB_STATUS_DONE);
    EXPECT_EQ(out.progress, 75u);
    EXPECT_EQ(out.file_done_count, 1);
}

// Both kinds of one-request upload: a file read once (below 1 MiB) and a file read while it is sent.
constexpr size_t kOneRequestSizes[] = {1048575, 1048576};

TEST_F(UploaderTest, SendLimitHoldsTheTransferBackAndAChangeTakesEffectMidFile) {
    int32_t job = 50;
    for (const size_t size : kOneRequestSizes) {
        SCOPED_TRACE(size);
        farm().Reset();
        const std::string content = Pattern(size, 5);
        const std::string remote = "slow" + std::to_string(size);
        config().max_upload_speed = 20000;
        AddJob(job, {{MakeFile(remote, content), remote}});
        StartWorker();
        ASSERT_TRUE(FakeFarm::WaitFor([&] { return Progress(job) > 0; }));
        // At 20000 bytes per second the farm cannot have the whole file yet.
        EXPECT_TRUE(farm().Objects().empty());
        EXPECT_EQ(RowInt("status", remote), 1);
        config().max_upload_speed = 0;
        ASSERT_TRUE(WaitStatus(remote, 2));
        StopWorker();
        EXPECT_EQ(StoredObject(remote), content);
        EXPECT_EQ(Progress(job), 100u);
        ++job;
    }
}

TEST_F(UploaderTest, StoppingMidRequestTakesTheBytesBackAndLeavesTheFilePending) {
    int32_t job = 60;
    for (const size_t size : kOneRequestSizes) {
        // The user's stop mark, and the worker's own end (fewer workers, shut-down).
        for (const bool mark : {true, false}) {
            SCOPED_TRACE(std::to_string(size) + (mark ? " stop mark" : " worker stopped"));
            const std::string remote = "stop" + std::to_string(job);
            config().max_upload_speed = 20000;
            AddJob(job, {{MakeFile(remote, Pattern(size, 6)), remote}});
            StartWorker();
            ASSERT_TRUE(FakeFarm::WaitFor([&] { return Progress(job) > 0; }));
            if (mark) {
                worker_->SetStopMark();
                ASSERT_TRUE(WaitStatus(remote, 0));
            }
            StopWorker();
            EXPECT_EQ(RowInt("status", remote), 0);
            EXPECT_EQ(RowInt("error", remote), 4);
            EXPECT_EQ(Progress(job), 0u);
            EXPECT_TRUE(farm().Objects().empty());
            SettleFiles();
            ++job;
        }
    }
}

// The client may ask for figures from another thread inside its job-state callback: no engine lock is held there.
TEST_F(UploaderTest, JobStateCallbackRunsWithoutEngineLocks) {
    std::future_status other_thread = std::future_status::deferred;
    std::future<void> query;  // outlives the callback, so a held lock fails the test instead of hanging it
    {
        std::lock_guard<std::mutex> hold(upload_test::Received().lock);
        upload_test::Received().on_job_state = [&] {
            query = std::async(std::launch::async, [&] {
                TAG_JOB_TRANS_PROGRESS out{};
                feedback().GetTheUploadTaskProgress(80, out);
                std::vector<UploadFileRow> rows;
                store().GetEntriesToUpload(rows, kUid, 1);
            });
            other_thread = query.wait_for(std::chrono::seconds(10));
        };
    }
    AddJob(80, {{MakeFile("cb.bin", "payload"), "cb"}});
    StartWorker();
    ASSERT_TRUE(FakeFarm::WaitFor([&] {
        std::lock_guard<std::mutex> hold(upload_test::Received().lock);
        return !upload_test::Received().job_states.empty();
    }));
    StopWorker();
    {
        std::lock_guard<std::mutex> hold(upload_test::Received().lock);
        upload_test::Received().on_job_state = nullptr;
    }
    query.wait();
    EXPECT_EQ(other_thread, std::future_status::ready);
}

TEST_F(UploaderTest, EmptyFileCountsAsInstantUpload) {
    AddJob(70, {{MakeFile("empty.bin", ""), "empty"}});
    StartWorker();
    ASSERT_TRUE(WaitStatus("empty", 2));
    StopWorker();
    TAG_JOB_TRANS_PROGRESS out{};
    ASSERT_EQ(feedback().GetTheUploadTaskProgress(70, out), 0);
    EXPECT_EQ(out.status, JOB_STATUS_SUPER_SPEED);
    EXPECT_EQ(StoredObject("empty"), "");
}

// A farm that fails every upload (connections dropped, or 503) meets a handful of requests however many workers
// wait: one probe at a time once a pause that doubles has ended, and no worker holding a file meanwhile. Once the
// farm answers again every file arrives, sent in one request or block-wise.
TEST_F(UploaderTest, AFarmThatFailsEveryUploadSeesAHandfulOfRequestsWhateverTheWorkers) {
    struct Case {
        const char* name;
        const char* method;  // the request that fails
        int64_t size;
        const char* knob;
        int requests_per_attempt;  // libcurl itself asks once more when a reused connection closes before a reply
        int first_wave;            // requests of one file that may be on their way when the pause begins
    };
    const Case cases[] = {
        {"one request, connections dropped", "simple_upload", 1000, "drop_now", 2, 1},
        {"one request, farm busy", "simple_upload", 1000, "status", 1, 1},
        {"blocks, connections dropped", "upload_block", Uploader::kSmallFileLimit + 1, "drop_now", 2, 2},
        {"blocks, farm busy", "upload_block", Uploader::kSmallFileLimit + 1, "status", 1, 2},
    };
    constexpr int kWorkers = 6;
    constexpr int kFiles = 8;
    std::atomic<int> token{0};
    UPQueueFetchThread refill(*queue_, [] { return kUid; }, std::chrono::milliseconds(20));
    refill.Start();
    std::vector<std::unique_ptr<Uploader>> workers = StartWorkers(kWorkers, token);
    int32_t job = 60;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A token of its own, so that the requests of the outage are told from all others.
        const int refused_token = ++token;
        farm().Fault(c.method, FakeFarm::OutageRule(TokenText(refused_token), c.knob));
        std::vector<std::pair<std::string, std::string>> files;
        for (int n = 0; n < kFiles; ++n) {
            const std::string name = std::to_string(job) + "_" + std::to_string(n);
            files.emplace_back(MakeFile(name + ".bin", Pattern(static_cast<size_t>(c.size), n)), name);
        }
        const auto began = std::chrono::steady_clock::now();
        AddJob(job, files);
        queue_->WakeUploadRefill();
        const auto refused_requests = [&] {
            int64_t count = 0;
            for (const Json::Value& request : farm().Requests(c.method)) {
                count += request["params"]["token"].asString() == TokenText(refused_token);
            }
            return count;
        };
        // 3 s at least, and until the farm refused a request: a busy machine may send the first one later.
        std::this_thread::sleep_for(std::chrono::milliseconds(3000));
        ASSERT_TRUE(FakeFarm::WaitFor([&] { return refused_requests() > 0; }));
        ++token;
        const int64_t outage = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - began).count();

        for (const auto& file : files) ASSERT_TRUE(WaitStatus(file.second, 2)) << file.second;
        const int64_t refused = refused_requests();
        const int64_t probes = ProbesWithin(outage);
        EXPECT_GT(refused, 0);
        EXPECT_LE(refused, c.requests_per_attempt * (kWorkers * c.first_wave + probes)) << "outage of " << outage
                                                                                         << " ms";
        ++job;
    }
    workers.clear();
}

// Blocks in flight when an outage begins may still be answered, one after the other, while the farm fails every new
// request: those answers tell of the farm before the outage, so they end no pause, and the workers that wait keep
// waiting. The outage meets one request of each worker, then the probes.
TEST_F(UploaderTest, AnswersToBlocksSentBeforeAnOutageEndNoPause) {
    constexpr int kWorkers = 6;
    Json::Value layout;
    layout["block_size"] = 1100000;  // five blocks a file
    farm().Configure(layout);
    const size_t size = Uploader::kSmallFileLimit + 1;
    // The first file's five blocks go at once; the farm takes them and answers them over the outage's first seconds.
    for (int index = 0; index < 5; ++index) {
        Json::Value late;
        late["stall"] = 0.4 * (index + 1);
        late["match"]["idx"] = std::to_string(index);
        farm().Fault("upload_block", late);
    }
    std::atomic<int> token{1};
    UPQueueFetchThread refill(*queue_, [] { return kUid; }, std::chrono::milliseconds(20));
    refill.Start();
    std::vector<std::unique_ptr<Uploader>> workers = StartWorkers(kWorkers, token);
    AddJob(100, {{MakeFile("early.bin", Pattern(size, 1)), "early"}});
    queue_->WakeUploadRefill();
    ASSERT_TRUE(FakeFarm::WaitFor([&] { return farm().Requests("upload_block").size() >= 5; }));

    // Every request of the login fails from now on; the other workers take files and meet the outage.
    const double began = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const char* const methods[] = {"init_upload", "upload_block", "mkfile"};
    for (const char* method : methods) farm().Fault(method, FakeFarm::OutageRule(TokenText(1), "status"));
    std::vector<std::pair<std::string, std::string>> files;
    for (int n = 0; n < 8; ++n) {
        const std::string name = "late" + std::to_string(n);
        files.emplace_back(MakeFile(name + ".bin", Pattern(size, n + 2)), name);
    }
    const auto start = std::chrono::steady_clock::now();
    AddJob(101, files);
    queue_->WakeUploadRefill();
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    ++token;
    const int64_t outage =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();

    files.emplace_back("", "early");
    for (const auto& file : files) ASSERT_TRUE(WaitStatus(file.second, 2)) << file.second;
    int64_t refused = 0;
    for (const char* method : methods) {
        for (const Json::Value& request : farm().Requests(method)) {
            refused += request["params"]["token"].asString() == TokenText(1) && request["time"].asDouble() >= began;
        }
    }
    EXPECT_GT(refused, 0);
    // The first request of each worker (the first file's is its assembly), and the probes.
    EXPECT_LE(refused, kWorkers + ProbesWithin(outage)) << "outage of " << outage << " ms";
    workers.clear();
}

// 100 % means the job is done: while the farm has yet to answer for the last file (a reply held back after its body,
// an assembly that takes its time) the figure stays below, for a file sent in one request as for one in blocks.
TEST_F(UploaderTest, AnUploadReads100OnlyWithItsJobDone) {
    const struct {
        const char* name;
        const char* method;  // the request whose answer the farm holds back
        size_t size;
    } cases[] = {
        {"one request", "simple_upload", 200000},
        {"blocks", "mkfile", Uploader::kSmallFileLimit + 1},
    };
    int32_t job = 90;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value held;
        held["stall"] = 1;
        farm().Fault(c.method, held);
        const std::string remote = "whole" + std::to_string(job);
        AddJob(job, {{MakeFile(remote + ".bin", Pattern(c.size, 3)), remote}});
        std::atomic<bool> polling{true};
        std::vector<TAG_JOB_TRANS_PROGRESS> polled;
        std::thread poller([&] {
            while (polling) {
                TAG_JOB_TRANS_PROGRESS out{};
                feedback().GetTheUploadTaskProgress(job, out);
                polled.push_back(out);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        StartWorker();
        const bool arrived = WaitStatus(remote, 2);
        StopWorker();
        polling = false;
        poller.join();
        ASSERT_TRUE(arrived);
        for (const TAG_JOB_TRANS_PROGRESS& out : polled) {
            ASSERT_TRUE(out.progress < 100 || out.status == JOB_STATUS_DONE) << "100 % with status " << out.status;
        }
        TAG_JOB_TRANS_PROGRESS out{};
        ASSERT_EQ(feedback().GetTheUploadTaskProgress(job, out), 0);
        EXPECT_EQ(out.status, JOB_STATUS_DONE);
        EXPECT_EQ(out.progress, 100u);
        ++job;
    }
}

TEST(UploaderSceneArchive, OnlyArchivesInATempSceneFolderOfTheUsersOwnFolderAreDeleted) {
    const struct {
        const char* path;
        const char* home;
        bool archive;
    } cases[] = {
        {"/home/a/temp_scene_file/x.7z", "/home/a", true},
        {"/home/a/.cache/temp_scene_file/sub/x.7z", "/home/a/", true},
        {"C:\\Users\\a\\AppData\\Local\\Temp\\temp_scene_file\\x.7z", "C:\\Users\\a", true},
        {"/home/a/my_temp_scene_file_old.7z", "/home/a", false},  // the name merely contains the word
        {"/home/a/temp_scene_file_old/x.7z", "/home/a", false},
        {"/home/a/temp_scene_file.7z", "/home/a", false},         // a file, not a folder, of that name
        {"/home/a/temp_scene_file/x.7Z", "/home/a", false},       // the extension is compared as written
        {"/home/a/temp_scene_file/x.7z.bak", "/home/a", false},
        {"/data/temp_scene_file/x.7z", "/home/a", false},         // outside the user's folder
        {"/home/ab/temp_scene_file/x.7z", "/home/a", false},
        {"/home/a/../b/temp_scene_file/x.7z", "/home/a", false},
        {"/home/a/temp_scene_file/x.7z", "", false},              // no user folder known
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Uploader::IsTemporarySceneArchive(c.path, c.home), c.archive) << c.path << " in " << c.home;
    }
}

// An exception in the work on one file (as one out of memory would throw) is that file's failure, not the worker's
// end: the file is let go pending with 13, as when no descriptor was left, and is sent at its next turn; the worker
// goes on with the next file.
TEST_F(UploaderTest, AThrowInTheWorkOnAFileLetsItGoPendingAndTheWorkerGoesOn) {
    AddJob(61, {{MakeFile("thrown.bin", "thrown"), "r/thrown.bin"}});
    // The request's outcome, told to the farm's view, asks for the longest farm pause: that throws once.
    auto armed = std::make_shared<std::atomic<bool>>(true);
    StartWorker([armed](int64_t ms) {
        if (ms == transfer::kLongestFarmPauseMs && armed->exchange(false)) throw std::bad_alloc();
        return std::chrono::milliseconds(ms / 100 + 1);
    });
    ASSERT_TRUE(FakeFarm::WaitFor([&] { return RowInt("error", "r/thrown.bin") == ERROR_OPEN_LOCAL_FILE_FAILED; }));
    EXPECT_FALSE(*armed);
    EXPECT_EQ(RowInt("status", "r/thrown.bin"), 0);

    AddJob(62, {{MakeFile("next.bin", "next"), "r/next.bin"}});
    EXPECT_TRUE(WaitStatus("r/thrown.bin", 2));
    EXPECT_TRUE(WaitStatus("r/next.bin", 2));
    EXPECT_EQ(RowInt("error", "r/thrown.bin"), 0);
    EXPECT_EQ("thrown", StoredObject("r/thrown.bin"));
}

}  // namespace
}  // namespace transfer
