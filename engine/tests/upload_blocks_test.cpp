// Block-wise upload against the fake farm: resuming with only the blocks the farm lacks, a stop in the middle of a
// block, the farm already holding the file, every outcome of "/init_upload", "/upload_block" and "/mkfile", and
// sizes beyond 2 GiB.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/Digest.h"
#include "upload_test_support.h"

namespace transfer {
namespace {

using upload_test::kUid;
using upload_test::Pattern;

class BlockUploadTest : public upload_test::UploadTest {
protected:
    // The upload_block requests' indices, in arrival order.
    std::vector<int> BlockIndices() {
        std::vector<int> indices;
        for (const Json::Value& params : Params("upload_block")) indices.push_back(std::stoi(params["idx"].asString()));
        return indices;
    }
    static Json::Value Rule(const std::string& key, const Json::Value& value) {
        Json::Value rule;
        rule[key] = value;
        return rule;
    }
    // The blocks the farm holds of its one upload session.
    std::set<int> HeldBlocks() {
        std::set<int> indices;
        for (const Json::Value& session : farm().ControlJson("sessions")) {
            for (const Json::Value& index : session["received"]) indices.insert(index.asInt());
        }
        return indices;
    }
};

TEST_F(BlockUploadTest, AStopEndsEveryBlockAtOnceAndALaterStartSendsOnlyTheMissingBlocks) {
    Json::Value layout;
    layout["block_size"] = 1048576;
    farm().Configure(layout);
    const std::string content = Pattern(12 * 1048576, 14);  // 12 blocks
    AddJob(12, {{MakeFile("stop.bin", content), "stop.bin"}});
    // 512 KiB/s shared by five blocks: each wave of five takes about ten seconds.
    config().max_upload_speed = 524288;
    StartWorker();
    ASSERT_TRUE(FakeFarm::WaitFor([&] { return HeldBlocks().size() >= 5; }));
    const double stopped_at =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    worker_->SetStopMark();
    ASSERT_TRUE(WaitStatus("stop.bin", 0));
    StopWorker();

    // The second wave was cut where it stood: no block began, and no body went on, after the stop (the wave
    // would have gone on for seconds); nothing was assembled.
    const std::set<int> held = HeldBlocks();
    std::set<int> requested;
    for (const Json::Value& request : farm().Requests("upload_block")) {
        const int index = std::stoi(request["params"]["idx"].asString());
        requested.insert(index);
        EXPECT_LT(request["body_end"].asDouble(), stopped_at + 4) << "block " << index;
        if (!held.count(index)) {
            EXPECT_LT(request["body_size"].asInt(), 1048576) << "block " << index;
        }
    }
    EXPECT_EQ(requested.count(10) + requested.count(11), 0u);
    EXPECT_TRUE(Params("mkfile").empty());
    EXPECT_GT(Progress(12), 0u);  // the blocks the farm confirmed stay counted

    // A later start sends exactly the blocks the farm lacks.
    config().max_upload_speed = 0;
    const size_t earlier = farm().Requests("upload_block").size();
    Requeue();
    StartWorker();
    ASSERT_TRUE(WaitStatus("stop.bin", 2));
    StopWorker();
    const std::vector<int> indices = BlockIndices();
    const std::multiset<int> later(indices.begin() + static_cast<std::ptrdiff_t>(earlier), indices.end());
    std::multiset<int> lacking;
    for (int index = 0; index < 12; ++index) {
        if (!held.count(index)) lacking.insert(index);
    }
    EXPECT_EQ(later, lacking);
    EXPECT_EQ(StoredObject("stop.bin"), content);
    TAG_JOB_TRANS_PROGRESS out{};
    ASSERT_EQ(feedback().GetTheUploadTaskProgress(12, out), 0);
    EXPECT_EQ(out.status, JOB_STATUS_DONE);
    EXPECT_EQ(out.progress, 100u);
}

// An upload's percentage counts the blocks the farm confirmed: from a stop on, through the stopped job, a new engine
// on the same work folder (from its first poll) and a later start, it never falls while nothing was lost, and the
// file sent in one request before stays counted. The job's stored figure and its done count hold whole files only.
TEST_F(BlockUploadTest, BlocksTheFarmConfirmedStayCountedThroughAStopAndAStart) {
    Json::Value layout;
    layout["block_size"] = 1048576;
    farm().Configure(layout);
    const std::string content = Pattern(12 * 1048576, 17);  // 12 blocks
    AddJob(16, {{MakeFile("first.bin", Pattern(1000, 18)), "first.bin"}, {MakeFile("kept.bin", content), "kept.bin"}});
    // The farm takes blocks 5 to 9 but holds their answers back: blocks 0 to 4 were confirmed once 9 is in (no
    // more than five travel at once).
    for (int index = 5; index < 10; ++index) {
        Json::Value stall = Rule("stall", 30);
        stall["match"]["idx"] = std::to_string(index);
        farm().Fault("upload_block", stall);
    }
    std::atomic<bool> polling{true};
    std::atomic<bool> stopped{false};
    std::mutex engine;               // held while the engine is replaced
    std::vector<uint32_t> figures;  // polled from the stop on, under `engine`
    std::thread poller([&] {
        while (polling) {
            {
                std::lock_guard<std::mutex> hold(engine);
                const uint32_t figure = Progress(16);
                if (stopped) figures.push_back(figure);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    StartWorker();
    ASSERT_TRUE(FakeFarm::WaitFor([&] { return HeldBlocks().count(9) != 0; }));
    // The store has the confirmed blocks while the file is still sent, long before the held answers come: a
    // process killed now would count them again.
    ASSERT_TRUE(FakeFarm::WaitFor(
        [&] {
            return peer().Int("SELECT confirmed_bytes FROM upload_files WHERE job_id = 16 AND status <> 2") >=
                   5 * 1048576LL;
        },
        std::chrono::seconds(20)));
    worker_->SetStopMark();
    ASSERT_TRUE(WaitStatus("kept.bin", 0));
    StopWorker();
    stopped = true;
    ASSERT_EQ(feedback().ControlTheJob(kUid, 16, JOB_KIND_UPLOAD, JOB_CONTROL_STOP_CMD), 0);
    TAG_JOB_TRANS_PROGRESS out{};
    ASSERT_EQ(feedback().GetTheUploadTaskProgress(16, out), 0);
    EXPECT_EQ(out.status, JOB_STATUS_STOPED);
    const uint32_t stopped_figure = out.progress;
    EXPECT_GE(stopped_figure, static_cast<uint32_t>((1000 + 5 * 1048576LL) * 100 / (1000 + 12 * 1048576LL)));
    EXPECT_EQ(out.file_done_count, 1);
    EXPECT_EQ(peer().Int("SELECT upload_bytes FROM upload_jobs WHERE job_id = 16"), 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    // A clean-up and a new engine: its first poll counts what the stopped one counted, before any worker runs.
    {
        std::lock_guard<std::mutex> hold(engine);
        NewEngine();
        ASSERT_EQ(feedback().GetTheUploadTaskProgress(16, out), 0);
        figures.push_back(out.progress);
    }
    EXPECT_EQ(out.status, JOB_STATUS_STOPED);
    EXPECT_GE(out.progress, stopped_figure);
    EXPECT_LT(out.progress, 100u);
    EXPECT_EQ(out.file_done_count, 1);
    EXPECT_EQ(peer().Int("SELECT upload_bytes FROM upload_jobs WHERE job_id = 16"), 1000);

    ASSERT_EQ(feedback().ControlTheJob(kUid, 16, JOB_KIND_UPLOAD, JOB_CONTROL_START_CMD), 0);
    Requeue();
    StartWorker();
    ASSERT_TRUE(WaitStatus("kept.bin", 2));
    StopWorker();
    polling = false;
    poller.join();
    ASSERT_EQ(feedback().GetTheUploadTaskProgress(16, out), 0);
    EXPECT_EQ(out.status, JOB_STATUS_DONE);
    EXPECT_EQ(out.progress, 100u);
    EXPECT_EQ(peer().Int("SELECT upload_bytes FROM upload_jobs WHERE job_id = 16"), 1000 + 12 * 1048576LL);
    EXPECT_EQ(peer().Int("SELECT SUM(confirmed_bytes) FROM upload_files"), 0);  // a finished file keeps none
    EXPECT_EQ(StoredObject("kept.bin"), content);
    ASSERT_FALSE(figures.empty());
    for (size_t i = 1; i < figures.size(); ++i) {
        ASSERT_GE(figures[i], figures[i - 1]) << "poll " << i << " of " << figures.size();
    }
}

TEST_F(BlockUploadTest, AJobRestartedInTheMiddleEndsAtExactly100Percent) {
    const std::string content = Pattern(10485760, 15);  // blocks of 4 MiB, 4 MiB and 2 MiB
    AddJob(13, {{MakeFile("resume.bin", content), "resume.bin"}, {MakeFile("small.bin", Pattern(1000, 16)), "small"}});
    // Block 1 crawls, so the engine goes down with blocks 0 and 2 held by the farm and block 1 half sent.
    Json::Value slow = Rule("throttle", 200000);
    slow["match"]["idx"] = "1";
    farm().Fault("upload_block", slow);
    StartWorker();
    ASSERT_TRUE(FakeFarm::WaitFor([&] { return HeldBlocks() == std::set<int>{0, 2}; }));
    ASSERT_TRUE(FakeFarm::WaitFor([&] { return Progress(13) > 60; }));
    StopWorker();

    // A new engine on the same store: fresh bookkeeping, files handed out before are pending again.
    feedback_.reset();
    queue_ = std::make_unique<DBQueue>(store());
    feedback_ = std::make_unique<TransferFeedback>(store(), *queue_, NowMs);
    feedback_->SetJobStateChangedCallback(&upload_test::OnJobState);
    feedback_->SetTransFailedListCallback(&upload_test::OnFailedList);
    ASSERT_EQ(store().ResetDataStatus(), 0);
    Requeue();
    StartWorker();
    ASSERT_TRUE(WaitStatus("resume.bin", 2));
    ASSERT_TRUE(WaitStatus("small", 2));
    StopWorker();
    TAG_JOB_TRANS_PROGRESS out{};
    ASSERT_EQ(feedback().GetTheUploadTaskProgress(13, out), 0);
    EXPECT_EQ(out.status, JOB_STATUS_DONE);
    EXPECT_EQ(out.progress, 100u);
    EXPECT_EQ(out.file_done_count, 2);
    EXPECT_EQ(peer().Int("SELECT upload_bytes FROM upload_jobs WHERE job_id = 13"), 10485760 + 1000);
    EXPECT_EQ(StoredObject("resume.bin"), content);
    // The farm still reads the cut block of the first engine at its pace; a reset ends the pacing, and the
    // request is recorded before the next test begins.
    farm().Reset();
    ASSERT_TRUE(FakeFarm::WaitFor([&] { return farm().Requests("upload_block").size() == 1; }));
}

TEST_F(BlockUploadTest, LaterAttemptsSendOnlyTheBlocksTheFarmLacks) {
    const std::string content = Pattern(10485760, 7);  // blocks of 4 MiB, 4 MiB and 2 MiB
    AddJob(5, {{MakeFile("big.bin", content), "max_d\\big.bin"}});
    Json::Value refuse = Rule("status", 404);
    refuse["match"]["idx"] = "1";
    farm().Fault("upload_block", refuse);

    // First attempt: block 1 is not there for the farm, which asking again cannot change, so the file waits with
    // error 11.
    StartWorker();
    ASSERT_TRUE(FakeFarm::WaitFor([&] { return RowInt("status", "max_d\\big.bin") == 0; }));
    StopWorker();
    EXPECT_EQ(RowInt("error", "max_d\\big.bin"), 11);
    const std::vector<int> first = BlockIndices();
    const std::multiset<int> sent(first.begin(), first.end());
    EXPECT_EQ(sent, (std::multiset<int>{0, 1, 2}));
    for (const Json::Value& params : Params("upload_block")) {
        const int index = std::stoi(params["idx"].asString());
        const size_t offset = static_cast<size_t>(index) * 4194304;
        const size_t size = index == 2 ? 2097152 : 4194304;
        EXPECT_EQ(params["size"].asString(), std::to_string(size));
        EXPECT_EQ(params["digest"].asString(), DigestHex(DigestAlgorithm::kSha1, content.substr(offset, size)));
        EXPECT_EQ(params["thid"].asString(), "3");
    }
    EXPECT_TRUE(Params("mkfile").empty());

    // Second attempt, slowed down and stopped in the middle of block 1: pending again, the error of the last
    // result kept, the aborted block's bytes taken back.
    const uint32_t before = Progress(5);
    config().max_upload_speed = 200000;
    Requeue();
    StartWorker();
    ASSERT_TRUE(FakeFarm::WaitFor([&] { return Progress(5) > before; }));
    worker_->SetStopMark();
    ASSERT_TRUE(FakeFarm::WaitFor([&] { return RowInt("status", "max_d\\big.bin") == 0; }));
    StopWorker();
    EXPECT_EQ(RowInt("error", "max_d\\big.bin"), 11);
    EXPECT_EQ(Progress(5), before);
    EXPECT_TRUE(Params("mkfile").empty());

    // Third attempt: only block 1 travels, then the farm assembles the file.
    config().max_upload_speed = 0;
    const size_t earlier = BlockIndices().size();
    Requeue();
    StartWorker();
    ASSERT_TRUE(WaitStatus("max_d\\big.bin", 2));
    StopWorker();
    EXPECT_EQ(RowInt("error", "max_d\\big.bin"), 0);
    const std::vector<int> indices = BlockIndices();
    EXPECT_EQ(std::vector<int>(indices.begin() + static_cast<std::ptrdiff_t>(earlier), indices.end()),
              std::vector<int>{1});
    const std::vector<Json::Value> mkfile = Params("mkfile");
    ASSERT_EQ(mkfile.size(), 1u);
    EXPECT_EQ(mkfile[0]["fp"].asString(), upload_test::kDeviceId);
    EXPECT_EQ(mkfile[0]["job_id"].asString(), "5");
    EXPECT_EQ(StoredObject("max_d\\big.bin"), content);
    EXPECT_EQ(peer().Int("SELECT upload_bytes FROM upload_jobs WHERE job_id = 5"), 10485760);
    EXPECT_EQ(FailedListCount("max_d\\big.bin"), 1);
}

TEST_F(BlockUploadTest, WorkerStoppedMidBlockLeavesTheFilePendingWithoutAssembly) {
    config().max_upload_speed = 200000;
    AddJob(8, {{MakeFile("halt.bin", Pattern(6291456, 11)), "halt.bin"}});
    StartWorker();
    ASSERT_TRUE(FakeFarm::WaitFor([&] { return Progress(8) > 0; }));
    StopWorker();  // every block attempt aborts, and the destructor waits for them
    EXPECT_EQ(RowInt("status", "halt.bin"), 0);
    EXPECT_EQ(RowInt("error", "halt.bin"), 0);
    EXPECT_EQ(Progress(8), 0u);
    EXPECT_TRUE(Params("mkfile").empty());
}

TEST_F(BlockUploadTest, FileTheFarmHoldsIsNotSentAgain) {
    const std::string content = Pattern(6291456, 8);
    AddJob(6, {{MakeFile("held.bin", content), "held.bin"}});
    Json::Value held;
    held["uid"] = kUid;
    held["path"] = "held.bin";
    held["size"] = 6291456;  // a byte pattern of the right size, held under the file's digest
    held["digest"] = DigestHex(DigestAlgorithm::kSha1, content);
    farm().Control("put_object", &held);
    StartWorker();
    ASSERT_TRUE(WaitStatus("held.bin", 2));
    StopWorker();
    EXPECT_EQ(RowInt("error", "held.bin"), 0);
    EXPECT_TRUE(Params("upload_block").empty());
    EXPECT_TRUE(Params("mkfile").empty());
    TAG_JOB_TRANS_PROGRESS out{};
    ASSERT_EQ(feedback().GetTheUploadTaskProgress(6, out), 0);
    EXPECT_EQ(out.status, JOB_STATUS_SUPER_SPEED);
    EXPECT_EQ(peer().Int("SELECT upload_bytes FROM upload_jobs WHERE job_id = 6"), 6291456);
}

TEST_F(BlockUploadTest, EachOutcomeIsRecordedAsPendingOrGivenUp) {
    const std::string content = Pattern(6291456, 9);  // blocks of 4 MiB and 2 MiB
    const std::string path = MakeFile("six.bin", content);
    struct Fault {
        const char* method;
        Json::Value rule;
    };
    auto with = [](Json::Value rule, const char* key, const Json::Value& value) {
        rule[key] = value;
        return rule;
    };
    const Json::Value block0 = [] {
        Json::Value rule;
        rule["match"]["idx"] = "0";
        return rule;
    }();
    const struct {
        const char* name;
        std::vector<Fault> faults;
        int64_t status;  // 0 pending again, 2 given up
        int64_t error;
        size_t blocks;  // upload_block requests
        size_t mkfiles;
        size_t fewest_blocks = 0;  // when the other block may never begin (0: exactly `blocks`)
    } cases[] = {
        {"init code -3", {{"init_upload", Rule("body", "{\"code\": -3}")}}, 0, 12, 0, 0},
        {"init code -2", {{"init_upload", Rule("body", "{\"code\": -2}")}}, 2, -1, 0, 0},
        {"init unreadable", {{"init_upload", Rule("body", "not json")}}, 2, -1, 0, 0},
        {"init wrongly typed", {{"init_upload", Rule("body", "{\"code\": \"0\"}")}}, 2, -1, 0, 0},
        {"init 500", {{"init_upload", Rule("status", 500)}}, 0, 12, 0, 0},
        {"init dropped", {{"init_upload", Rule("drop_now", true)}}, 0, 4, 0, 0},
        {"layout too short for the file",
         {{"init_upload",
           Rule("body", "{\"code\":0,\"id\":\"u\",\"block_size\":1048576,\"block_count\":2,"
                        "\"blocks_list\":[0]}")}},
         2, -1, 0, 0},
        {"block index listed twice",
         {{"init_upload",
           Rule("body", "{\"code\":0,\"id\":\"u\",\"block_size\":4194304,\"block_count\":2,"
                        "\"blocks_list\":[1,1,0]}")}},
         2, -1, 0, 0},
        {"block index outside the layout",
         {{"init_upload",
           Rule("body", "{\"code\":0,\"id\":\"u\",\"block_size\":4194304,\"block_count\":2,"
                        "\"blocks_list\":[2]}")}},
         2, -1, 0, 0},
        {"nothing missing",
         {{"init_upload",
           Rule("body", "{\"code\":0,\"id\":\"u\",\"block_size\":4194304,\"block_count\":2,"
                        "\"blocks_list\":[]}")},
          {"mkfile", Rule("status", 200)}},
         2, 0, 0, 1},
        {"mkfile 403", {{"mkfile", Rule("status", 403)}}, 2, 5, 2, 1},
        {"mkfile 500", {{"mkfile", Rule("status", 500)}}, 0, 12, 2, 1},
        {"mkfile 503", {{"mkfile", Rule("status", 503)}}, 0, 12, 2, 1},  // a busy farm, not a refusal
        {"mkfile 404", {{"mkfile", Rule("status", 404)}}, 0, 11, 2, 1},
        {"mkfile dropped", {{"mkfile", Rule("drop_now", true)}}, 0, 4, 2, 1},
        // Sent again once at once, then the file waits.
        {"block 400 twice", {{"upload_block", with(with(block0, "status", 400), "times", 2)}}, 0, 11, 3, 0},
        // The farm failing: the block is not asked again, no other block begins, the file waits out the pause.
        {"block 503 throughout", {{"upload_block", with(with(block0, "status", 503), "times", -1)}}, 0, 4, 2, 0, 1},
        {"block 429 throughout", {{"upload_block", with(with(block0, "status", 429), "times", -1)}}, 0, 4, 2, 0, 1},
        // Refused: given up at once, the other block cut, let finish or never begun, never assembled.
        {"block 403", {{"upload_block", with(block0, "status", 403)}}, 2, 8, 2, 0, 1},
        {"block 401 twice", {{"upload_block", with(with(block0, "status", 401), "times", 2)}}, 0, 11, 3, 0},
        {"block 413 twice", {{"upload_block", with(with(block0, "status", 413), "times", 2)}}, 0, 11, 3, 0},
        {"block 404", {{"upload_block", with(block0, "status", 404)}}, 0, 11, 2, 0},
        {"block connection lost once", {{"upload_block", with(block0, "drop_request_after", 1000)}}, 0, 4, 2, 0, 1},
    };
    int32_t job = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        farm().Reset();
        for (const Fault& fault : c.faults) farm().Fault(fault.method, fault.rule);
        const std::string remote = "six" + std::to_string(job);
        AddJob(job, {{path, remote}});
        StartWorker();
        EXPECT_TRUE(FakeFarm::WaitFor([&] {
            return RowInt("status", remote) == c.status && RowInt("error", remote) == c.error;
        })) << "status " << RowInt("status", remote) << " error " << RowInt("error", remote);
        StopWorker();  // also waits for the assembly task
        const std::vector<int> sent = BlockIndices();
        const size_t fewest = c.fewest_blocks != 0 ? c.fewest_blocks : c.blocks;
        EXPECT_TRUE(sent.size() >= fewest && sent.size() <= c.blocks)
            << sent.size() << " block requests, expected " << fewest << " to " << c.blocks;
        EXPECT_EQ(Params("mkfile").size(), c.mkfiles);
        // Refused or not, no block waited for a "100 Continue".
        for (const Json::Value& request : farm().Requests("upload_block")) {
            EXPECT_FALSE(request["headers"].isMember("Expect")) << request["headers"]["Expect"];
        }
        // A file given up is reported twice (row changed, then its error), an uploaded one once.
        EXPECT_EQ(FailedListCount(remote), c.status == 2 ? (c.error == 0 ? 1 : 2) : 0);
        SettleFiles();
        ++job;
    }
}

TEST_F(BlockUploadTest, TheServersUploadIdCannotAddQueryKeys) {
    // The id arrives as the farm sent it, however hostile; it must reach the farm again as one value.
    const std::string id = "s1&uid=999&idx=7 #x";
    config().hash_type = 1;
    farm().Fault("init_upload", Rule("body", "{\"code\":0,\"id\":\"" + id +
                                                 "\",\"block_size\":4194304,\"block_count\":2,\"blocks_list\":[1]}"));
    farm().Fault("upload_block", Rule("status", 200));
    farm().Fault("mkfile", Rule("status", 200));
    AddJob(9, {{MakeFile("two.bin", Pattern(6291456, 12)), "two.bin"}});
    StartWorker();
    ASSERT_TRUE(WaitStatus("two.bin", 2));
    StopWorker();
    const std::vector<Json::Value> blocks = Params("upload_block");
    const std::vector<Json::Value> mkfile = Params("mkfile");
    ASSERT_EQ(blocks.size(), 1u);
    ASSERT_EQ(mkfile.size(), 1u);
    for (const Json::Value& params : {blocks[0], mkfile[0]}) {
        EXPECT_EQ(params["id"].asString(), id);
        EXPECT_EQ(params["uid"].asString(), std::to_string(kUid));
    }
    EXPECT_EQ(blocks[0]["idx"].asString(), "1");
}

TEST_F(BlockUploadTest, SizesBeyond2GiBAreCarriedIn64Bits) {
    // A sparse file of 3 GiB and 1000 bytes; only its last block is sent, and its bytes are the marker.
    const int64_t size = 3221225472LL + 1000;
    const std::string marker = Pattern(1000, 10);
    const std::string path = dir_ + "/huge.bin";
    {
        const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, marker.data(), marker.size(), size - 1000), 1000);
        close(fd);
    }
    config().hash_type = 1;  // the placeholder digest: the test never reads the whole file
    farm().Fault("init_upload",
                 Rule("body", "{\"code\":0,\"id\":\"big\",\"block_size\":4194304,\"block_count\":769,"
                              "\"blocks_list\":[768]}"));
    farm().Fault("upload_block", Rule("status", 200));
    farm().Fault("mkfile", Rule("status", 200));
    AddJob(7, {{path, "huge.bin"}});
    StartWorker();
    ASSERT_TRUE(WaitStatus("huge.bin", 2));
    StopWorker();
    EXPECT_EQ(RowInt("error", "huge.bin"), 0);
    const std::vector<Json::Value> init = Params("init_upload");
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0]["size"].asString(), std::to_string(size));
    const std::vector<Json::Value> blocks = Params("upload_block");
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0]["idx"].asString(), "768");
    EXPECT_EQ(blocks[0]["size"].asString(), "1000");
    EXPECT_EQ(blocks[0]["digest"].asString(), DigestHex(DigestAlgorithm::kSha1, marker));
    EXPECT_EQ(farm().Requests("upload_block")[0]["body_size"].asInt(), 1000);
    EXPECT_EQ(RowInt("file_size", "huge.bin"), size);
    EXPECT_EQ(peer().Int("SELECT upload_bytes FROM upload_jobs WHERE job_id = 7"), size);
}

}  // namespace
}  // namespace transfer
