// The context: workers started and stopped with their numbers and log lines, stop marks, the login and its change,
// the context loop's seams, a failed start and the shut-down.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "context/TransferContext.h"
#include "platform/Log.h"
#include "store_test_support.h"
#include "support/Deadline.h"

namespace transfer {
namespace {

using std::chrono::milliseconds;

// Stands in for an upload or download worker: it sleeps until stopped and holds whatever job the test gives it.
class FakeWorker : public TransferWorker {
public:
    FakeWorker(int32_t number, std::atomic<int>& destroyed) : TransferWorker(number), destroyed_(destroyed) {}
    ~FakeWorker() override {
        Stop();
        Join();
        ++destroyed_;
    }
    void Hold(int32_t job_id) { SetCurrentJobId(job_id); }
    bool Marked() const { return StopMarkSet(); }

protected:
    void Run() override {
        while (SleepFor(std::chrono::hours(1))) {
        }
    }

private:
    std::atomic<int>& destroyed_;
};

// Runs `work` on its own thread, as a worker runs a client's callback, then idles until stopped.
class CallingWorker : public TransferWorker {
public:
    explicit CallingWorker(std::function<void()> work) : TransferWorker(0), work_(std::move(work)) {}
    ~CallingWorker() override {
        Stop();
        Join();
    }

protected:
    void Run() override {
        work_();
        while (SleepFor(std::chrono::hours(1))) {
        }
    }

private:
    std::function<void()> work_;
};

bool WaitFor(const std::function<bool()>& done) { return WaitUntil(done, kTestDeadline, milliseconds(5)); }

class ContextTest : public store_test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100000);
        sink_->set_pattern("%v");
        auto logger = std::make_shared<spdlog::logger>("transfer", sink_);
        logger->set_level(spdlog::level::info);
        SetLog(logger);
    }
    void TearDown() override {
        context_.reset();
        SetLog(nullptr);
        StoreTest::TearDown();
    }

    ContextServices Services() {
        ContextServices services;
        services.make_uploader = [this](TransferContext&, int32_t number) { return Make(uploaders_, number); };
        services.make_downloader = [this](TransferContext&, int32_t number) { return Make(downloaders_, number); };
        services.fetch_first_page = [this](TransferContext&, int32_t job, const Login& login) {
            std::lock_guard<std::mutex> lock(mutex_);
            fetched_.push_back(job);
            EXPECT_EQ(login.uid, 42);
        };
        services.requery_job_output = [this](TransferContext&, int32_t job, const Login&) {
            std::lock_guard<std::mutex> lock(mutex_);
            requeried_.push_back(job);
        };
        services.heartbeat = [this](TransferContext&, const Login& login) {
            EXPECT_GT(login.uid, 0);
            ++heartbeats_;
        };
        services.recheck_download_jobs = [this](TransferContext&, const Login&) { ++rechecks_; };
        return services;
    }
    std::unique_ptr<TransferWorker> Make(std::map<int32_t, FakeWorker*>& made, int32_t number) {
        auto worker = std::make_unique<FakeWorker>(number, destroyed_);
        made[number] = worker.get();
        worker->Start();
        return worker;
    }
    void StartContext(double scale = 1.0) {
        context_ = std::make_unique<TransferContext>(dir_, Services(), IntervalScale(scale));
        ASSERT_EQ(context_->Init(), 0);
        context_->Start();
    }
    void SetWorkers(int32_t uploads, int32_t downloads) {
        TAG_TRANS_PARAS paras{};
        paras.max_upload_files = static_cast<uint32_t>(uploads);
        paras.max_download_files = static_cast<uint32_t>(downloads);
        ASSERT_EQ(context_->SetTransParas(paras), 0);
    }
    std::vector<std::string> Lines() {
        std::vector<std::string> lines = sink_->last_formatted();
        for (auto& line : lines) {
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        }
        return lines;
    }
    bool Logged(const std::string& line) {
        auto lines = Lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    std::vector<int32_t> Fetched() {
        std::lock_guard<std::mutex> lock(mutex_);
        return fetched_;
    }

    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    std::unique_ptr<TransferContext> context_;
    std::map<int32_t, FakeWorker*> uploaders_, downloaders_;
    std::atomic<int> destroyed_{0};
    std::atomic<int> heartbeats_{0}, rechecks_{0};
    std::mutex mutex_;
    std::vector<int32_t> fetched_, requeried_;
};

TEST_F(ContextTest, WorkersFollowTheParametersWithTheirNumbersAndLogLines) {
    StartContext();
    using Numbers = std::vector<int32_t>;
    EXPECT_EQ(context_->UploadWorkerNumbers(), (Numbers{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(context_->DownloadWorkerNumbers(), (Numbers{0, 1, 2, 3, 4, 5}));

    SetWorkers(8, 6);
    EXPECT_EQ(context_->UploadWorkerNumbers(), (Numbers{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_TRUE(Logged("AddUploader: count = 2, thread count = 6 "));
    EXPECT_TRUE(Logged("AddUploader: thread count = 8"));

    // The oldest go first; their threads end and the context releases them.
    SetWorkers(2, 0);
    EXPECT_EQ(context_->UploadWorkerNumbers(), (Numbers{6, 7}));
    EXPECT_TRUE(context_->DownloadWorkerNumbers().empty());
    EXPECT_TRUE(Logged("DeleteUploader: count = 6, thread count = 8 "));
    EXPECT_TRUE(Logged("DeleteUploader: thread count = 2"));
    EXPECT_TRUE(Logged("DeleteDownloader: count = 6, thread count = 6"));
    EXPECT_TRUE(WaitFor([&] { return destroyed_ == 12; }));

    // A number is never given twice.
    SetWorkers(3, 1);
    EXPECT_EQ(context_->UploadWorkerNumbers(), (Numbers{6, 7, 8}));
    EXPECT_EQ(context_->DownloadWorkerNumbers(), (Numbers{6}));
    EXPECT_TRUE(Logged("AddDownloader: count = 1, thread count = 0"));
    EXPECT_TRUE(Logged("AddDownloader: thread count = 1"));
}

TEST_F(ContextTest, StopAndDeleteMarkOnlyTheWorkersOnThatJob) {
    struct Case {
        int32_t kind, command;
        bool upload_marked, download_marked;
    };
    const Case cases[] = {
        {JOB_KIND_UPLOAD, JOB_CONTROL_STOP_CMD, true, false},
        {JOB_KIND_UPLOAD, JOB_CONTROL_DELETE_CMD, true, false},
        {JOB_KIND_DOWNLOAD, JOB_CONTROL_STOP_CMD, false, true},
        {3, JOB_CONTROL_DELETE_CMD, false, true},  // any kind but 1 is the download side
        {JOB_KIND_UPLOAD, JOB_CONTROL_RESTART_CMD, false, false},
        {JOB_KIND_DOWNLOAD, JOB_CONTROL_START_CMD, false, false},
    };
    for (const Case& c : cases) {
        context_.reset();
        uploaders_.clear();
        downloaders_.clear();
        StartContext();
        uploaders_[2]->Hold(11);
        uploaders_[3]->Hold(12);
        downloaders_[4]->Hold(11);
        context_->ControlTheJob(42, 11, c.kind, c.command);
        EXPECT_EQ(uploaders_[2]->Marked(), c.upload_marked) << c.kind << "/" << c.command;
        EXPECT_EQ(downloaders_[4]->Marked(), c.download_marked) << c.kind << "/" << c.command;
        EXPECT_FALSE(uploaders_[3]->Marked());
        EXPECT_FALSE(uploaders_[1]->Marked());
        EXPECT_TRUE(Logged("Vostrel_ControlTheJob: return -1"));
    }
}

// A worker that took a file of the job before a stop, for one job or all, is marked by it; the file it then puts back
// is pending in the store, and no refill hands it out until a start.
TEST_F(ContextTest, AStopMarksAWorkerThatTookAFileOfTheJobAndItsFileWaitsForAStart) {
    struct Case {
        int32_t job, kind;
        bool all;
    };
    const Case cases[] = {{1, JOB_KIND_UPLOAD, false}, {2, JOB_KIND_UPLOAD, true}, {3, JOB_KIND_DOWNLOAD, false},
                          {4, JOB_KIND_DOWNLOAD, true}};
    for (const Case& c : cases) {
        context_.reset();
        uploaders_.clear();
        downloaders_.clear();
        StartContext();  // no login: the refill threads leave user 42's files alone
        const bool upload = c.kind == JOB_KIND_UPLOAD;
        DBQueue& queue = context_->queue();
        std::string pending;
        if (upload) {
            auto entry = store_test::UploadEntry(MakeFile("a.txt", "abc"), "r/a.txt");
            ASSERT_EQ(context_->store().AddUploadJobEx(42, c.job, 1, &entry), 0);
            pending = "SELECT count(*) FROM upload_files WHERE status = 0 AND job_id = " + std::to_string(c.job);
        } else {
            auto item = store_test::DownloadItem("out/a", 10);
            ASSERT_EQ(context_->store().AddDownloadTheFileJob(42, c.job, 1, &item, (dir_ + "/dl").c_str()), 0);
            pending = "SELECT count(*) FROM download_files WHERE downloading = 0 AND job_id = " + std::to_string(c.job);
        }
        auto refill = [&] { upload ? queue.reload_up_entry(42) : queue.reload_dl_entry(42); };
        auto waiting = [&] { return upload ? queue.UploadCount() : queue.DownloadCount(); };
        refill();
        FakeWorker* worker = upload ? uploaders_[1] : downloaders_[1];
        std::unique_ptr<UploadEntry> up;
        DownloadLease down;
        if (upload) {
            up = queue.TakeUploadEntry(42, worker);
        } else {
            down = queue.TakeDownloadEntry(42, worker);
        }
        ASSERT_TRUE(up || down);
        EXPECT_EQ(worker->CurrentJobId(), c.job);

        if (c.all) {
            context_->ControlAllJob(42, c.kind, JOB_CONTROL_STOP_CMD);
        } else {
            context_->ControlTheJob(42, c.job, c.kind, JOB_CONTROL_STOP_CMD);
        }
        EXPECT_TRUE(worker->Marked()) << c.kind << "/" << c.all;
        if (upload) {
            queue.PutBackUploadEntry(std::move(up));
        } else {
            queue.PutBackDownloadEntry(std::move(down));
        }
        EXPECT_EQ(peer().Int(pending), 1);
        refill();
        EXPECT_EQ(waiting(), 0);
        context_->ControlTheJob(42, c.job, c.kind, JOB_CONTROL_START_CMD);
        refill();
        EXPECT_EQ(waiting(), 1);
        context_->ControlTheJob(42, c.job, c.kind, JOB_CONTROL_DELETE_CMD);  // out of the next case's way
    }
}

TEST_F(ContextTest, CommandsOnAllJobsStopTheirWorkersAndDeleteForgetsTheirProgress) {
    StartContext();
    auto entry = store_test::UploadEntry(MakeFile("a.txt", "abc"), "r/a.txt");
    for (int32_t job : {21, 22}) ASSERT_EQ(context_->store().AddUploadJobEx(42, job, 1, &entry), 0);
    uploaders_[0]->Hold(21);
    uploaders_[1]->Hold(22);
    context_->feedback().SetJobUploadBytes(21, 1, 0);
    context_->queue().reload_up_entry(42);

    EXPECT_EQ(context_->ControlAllJob(42, JOB_KIND_UPLOAD, JOB_CONTROL_DELETE_CMD), 0);
    EXPECT_TRUE(uploaders_[0]->Marked());
    EXPECT_TRUE(uploaders_[1]->Marked());
    EXPECT_FALSE(uploaders_[2]->Marked());
    EXPECT_EQ(context_->queue().UploadCount(), 0);
    EXPECT_EQ(peer().Int("SELECT count(*) FROM upload_files"), 0);
    uint64_t speed = 0;
    uint32_t progress = 0;
    std::vector<TAG_JOB_TRANS_PROGRESS> list;
    context_->feedback().GetAllUploadTaskProgress(speed, progress, list);
    EXPECT_TRUE(list.empty());
}

TEST_F(ContextTest, APriorityChangeTakesEffectAtTheNextRefill) {
    StartContext();
    auto entry = store_test::UploadEntry(MakeFile("a.txt", "abc"), "r/a.txt");
    for (int32_t job : {31, 32}) ASSERT_EQ(context_->store().AddUploadJobEx(42, job, 1, &entry), 0);
    context_->queue().reload_up_entry(42);
    ASSERT_EQ(context_->SetPrior(JOB_KIND_UPLOAD, 32), 0);
    EXPECT_EQ(context_->queue().UploadCount(), 0);  // what waited went back to the store
    context_->queue().reload_up_entry(42);
    EXPECT_EQ(context_->queue().TakeUploadEntry(42)->jobId, 32);
}

// Adds and job control wake the refill at once. Whatever the refill does in between, a stopped job has nothing
// waiting and nothing handed out, a restarted one is handed out again, a deleted one is gone.
TEST_F(ContextTest, StopRestartAndDeleteHoldWhileTheRefillIsWokenAtOnce) {
    StartContext();
    context_->SetUid(5, "t");
    auto entry = store_test::UploadEntry(MakeFile("a.txt", "abc"), "r/a.txt");
    const std::vector<TAG_TRANS_UPLOAD_ENTRY> three(3, entry), two(2, entry);
    ASSERT_EQ(context_->AddUploadJob(5, 1, 3, three.data()), 0);
    ASSERT_EQ(context_->AddUploadJob(5, 2, 2, two.data()), 0);
    // Handed out (status 1) per job, and waiting in the queue.
    auto settled = [&](int64_t first, int64_t second) {
        return WaitFor([&] {
            return peer().Int("SELECT count(*) FROM upload_files WHERE job_id = 1 AND status = 1") == first &&
                   peer().Int("SELECT count(*) FROM upload_files WHERE job_id = 2 AND status = 1") == second &&
                   context_->queue().UploadCount() == first + second;
        });
    };
    ASSERT_TRUE(settled(3, 2));
    context_->ControlTheJob(5, 1, JOB_KIND_UPLOAD, JOB_CONTROL_STOP_CMD);
    EXPECT_TRUE(settled(0, 2));
    context_->ControlTheJob(5, 1, JOB_KIND_UPLOAD, JOB_CONTROL_RESTART_CMD);
    EXPECT_TRUE(settled(3, 2));
    context_->ControlTheJob(5, 1, JOB_KIND_UPLOAD, JOB_CONTROL_DELETE_CMD);
    EXPECT_TRUE(settled(0, 2));
    EXPECT_EQ(peer().Int("SELECT count(*) FROM upload_files WHERE job_id = 1"), 0);
    context_->ControlAllJob(5, JOB_KIND_UPLOAD, JOB_CONTROL_STOP_CMD);
    EXPECT_TRUE(settled(0, 0));
}

TEST_F(ContextTest, LoginKeepsTheTokenEscapedOutOfTheLogAndAChangeOfUserDrainsTheQueues) {
    StartContext();
    auto entry = store_test::UploadEntry(MakeFile("a.txt", "abc"), "r/a.txt");
    ASSERT_EQ(context_->store().AddUploadJobEx(5, 1, 1, &entry), 0);
    auto item = store_test::DownloadItem("out/a", 10);
    ASSERT_EQ(context_->store().AddDownloadTheFileJob(5, 2, 1, &item, (dir_ + "/dl").c_str()), 0);

    context_->SetUid(5, "s3cret/t0k en");
    EXPECT_EQ(context_->CurrentLogin().token, "s3cret%2Ft0k%20en");
    EXPECT_TRUE(Logged(std::string("SetUid, uid : 5, token : ") + kTokenMask));
    for (const auto& line : Lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;

    // The login woke the refill threads: once they have queued both files, no refill for user 5 is under way.
    ASSERT_TRUE(WaitFor([&] {
        return context_->queue().UploadCount() == 1 && context_->queue().DownloadCount() == 1;
    }));
    context_->queue().reload_up_entry(5);
    context_->queue().reload_dl_entry(5);
    context_->SetUid(5, "renewed");  // the same user: queued work stays
    EXPECT_EQ(context_->queue().UploadCount(), 1);
    context_->SetUid(6, "other");
    EXPECT_EQ(context_->queue().UploadCount(), 0);
    EXPECT_EQ(context_->queue().DownloadCount(), 0);
    EXPECT_EQ(peer().Int("SELECT status FROM upload_files"), 0);
    EXPECT_EQ(peer().Int("SELECT downloading FROM download_files"), 0);
}

TEST_F(ContextTest, ContextLoopWaitsForALoginThenFeedsTheListAndHeartbeatSteps) {
    StartContext(0.001);  // 0.1 ms passes, 120 ms heartbeat
    for (int32_t job : {1, 2, 3}) context_->AddDownloadJob(0, job, dir_ + "/dl");
    context_->RequeryJobOutput(9);
    // Many passes without a login: nothing is asked for.
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_TRUE(Fetched().empty());
    EXPECT_EQ(heartbeats_, 0);

    // A job added again is refused but still asked for its file list.
    EXPECT_EQ(context_->AddDownloadJob(0, 2, dir_ + "/dl"), JOB_CTRL_ERRNO_JOB_IS_ALREADY_EXIST);

    context_->SetUid(42, "token");
    ASSERT_TRUE(WaitFor([&] { return Fetched().size() == 4; }));
    EXPECT_EQ(Fetched(), (std::vector<int32_t>{1, 2, 3, 2}));
    ASSERT_TRUE(WaitFor([&] { return heartbeats_ >= 3 && rechecks_ >= 3; }));
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(requeried_, (std::vector<int32_t>{9}));
}

// A step of the context loop can wait on the farm for a whole request time-out. A shut-down that comes meanwhile
// waits for that one step; the steps still ahead in the pass are skipped.
TEST_F(ContextTest, AShutDownDuringALoopStepSkipsTheStepsAhead) {
    enum Step { kFetch, kRequery, kHeartbeat };
    struct Case {
        Step blocking;
        int requeries, heartbeats;  // expected calls of the later steps (a recheck never follows)
    };
    const Case cases[] = {{kFetch, 0, 0}, {kRequery, 1, 0}, {kHeartbeat, 1, 1}};
    for (const Case& c : cases) {
        std::atomic<bool> entered{false};
        // Stands for a request that ends only once the shut-down has begun.
        auto block = [&entered](TransferContext& context) {
            entered = true;
            WaitFor([&context] { return !context.IsRunning(); });
        };
        ContextServices services = Services();
        auto fetch = services.fetch_first_page;
        auto requery = services.requery_job_output;
        auto heartbeat = services.heartbeat;
        services.fetch_first_page = [&, fetch](TransferContext& context, int32_t job, const Login& login) {
            fetch(context, job, login);
            if (c.blocking == kFetch) block(context);
        };
        services.requery_job_output = [&, requery](TransferContext& context, int32_t job, const Login& login) {
            requery(context, job, login);
            if (c.blocking == kRequery) block(context);
        };
        services.heartbeat = [&, heartbeat](TransferContext& context, const Login& login) {
            heartbeat(context, login);
            if (c.blocking == kHeartbeat) block(context);
        };
        heartbeats_ = 0;
        rechecks_ = 0;
        requeried_.clear();
        context_ = std::make_unique<TransferContext>(dir_, services);
        ASSERT_EQ(context_->Init(), 0);
        context_->AddDownloadJob(42, 1, dir_ + "/dl");
        context_->RequeryJobOutput(2);
        context_->SetUid(42, "token");
        context_->Start();
        ASSERT_TRUE(WaitFor([&] { return entered.load(); }));
        context_->Shutdown();
        EXPECT_EQ(static_cast<int>(requeried_.size()), c.requeries) << c.blocking;
        EXPECT_EQ(heartbeats_, c.heartbeats) << c.blocking;
        EXPECT_EQ(rechecks_, 0) << c.blocking;
    }
}

// A job's first list step that throws (out of memory) is the job's failure for that pass only: the next pass lists it.
TEST_F(ContextTest, AFirstListStepThatThrowsIsTriedAgainAtTheNextPass) {
    ContextServices services = Services();
    auto fetch = services.fetch_first_page;
    std::atomic<int> calls{0};
    services.fetch_first_page = [&, fetch](TransferContext& context, int32_t job, const Login& login) {
        fetch(context, job, login);
        if (++calls == 1) throw std::bad_alloc();
    };
    context_ = std::make_unique<TransferContext>(dir_, services, IntervalScale(0.001));
    ASSERT_EQ(context_->Init(), 0);
    context_->AddDownloadJob(42, 1, dir_ + "/dl");
    context_->SetUid(42, "token");
    context_->Start();
    ASSERT_TRUE(WaitFor([&] { return Fetched().size() >= 2; }));
    EXPECT_EQ(Fetched(), (std::vector<int32_t>{1, 1}));
    EXPECT_TRUE(WaitFor([&] { return !context_->AwaitsFirstList(1); }));
}

TEST_F(ContextTest, AFailedStoreOpenStartsNoThread) {
    std::filesystem::remove(dir_ + "/storage.dat");
    std::filesystem::create_directory(dir_ + "/storage.dat");
    TransferContext context(dir_, Services());
    EXPECT_NE(context.Init(), 0);
    EXPECT_TRUE(Logged("InitSorage failed."));
    EXPECT_TRUE(uploaders_.empty());
    EXPECT_TRUE(downloaders_.empty());
}

TEST_F(ContextTest, ShutdownEndsEveryThreadItStarted) {
    StartContext();
    SetWorkers(7, 2);  // 4 retired download workers among them
    context_->Shutdown();
    EXPECT_EQ(destroyed_, 13);
    EXPECT_TRUE(context_->HasEnded());
    EXPECT_TRUE(context_->UploadWorkerNumbers().empty());
    context_->Shutdown();
}

// A shut-down on an engine thread (a clean-up from a client's callback) stops that thread but cannot wait for it, and
// the thread still writes once its callback returned: the next call from elsewhere waits for it, and only then writes
// the store's file whole.
TEST_F(ContextTest, AShutDownOnAnEngineThreadIsFinishedByTheNextCallFromElsewhere) {
    for (const bool on_worker : {true, false}) {
        SCOPED_TRACE(on_worker ? "on a worker" : "on the context thread");
        const int32_t job = on_worker ? 7 : 8;
        std::atomic<int> inner{-1};
        auto shut_down_then_write = [&inner, job](TransferContext& context) {
            // Workers start within Init, before the context thread.
            WaitFor([&context] { return context.IsRunning(); });
            inner = context.Shutdown() ? 1 : 0;
            std::this_thread::sleep_for(milliseconds(100));
            context.store().AddDownloadJob(42, job, "/dl");
        };
        ContextServices services = Services();
        if (on_worker) {
            auto make = services.make_uploader;
            services.make_uploader = [&, make](TransferContext& context, int32_t number) {
                if (number != 0) return make(context, number);
                std::unique_ptr<TransferWorker> worker =
                    std::make_unique<CallingWorker>([&] { shut_down_then_write(context); });
                worker->Start();
                return worker;
            };
        } else {
            services.heartbeat = [&](TransferContext& context, const Login&) { shut_down_then_write(context); };
        }
        context_ = std::make_unique<TransferContext>(dir_, services);
        ASSERT_EQ(context_->Init(), 0);
        context_->SetUid(42, "token");
        context_->Start();
        ASSERT_TRUE(WaitFor([&] { return inner.load() != -1; }));
        EXPECT_EQ(inner, 0);
        EXPECT_TRUE(context_->Shutdown());
        EXPECT_TRUE(context_->HasEnded());
        const std::string alone = dir_ + "/alone.dat";
        std::filesystem::copy_file(dir_ + "/storage.dat", alone, std::filesystem::copy_options::overwrite_existing);
        EXPECT_EQ(store_test::Peer(alone).Int("SELECT count(*) FROM download_jobs WHERE job_id = " +
                                              std::to_string(job)),
                  1);
        EXPECT_FALSE(context_->Shutdown());
    }
}

// Clean-up stores every result handed to the store side before it ends, also when it is called from what follows a
// stored result (a client's callback on the thread that stores them): that call leaves the thread to the next one.
TEST_F(ContextTest, ShutdownStoresEveryResultHandedToTheStoreSide) {
    for (const bool from_store_side : {false, true}) {
        SCOPED_TRACE(from_store_side ? "called on the store side" : "called elsewhere");
        StartContext();
        constexpr int32_t kJobs = 5;
        for (int32_t job = 1; job <= kJobs; ++job) ASSERT_EQ(context_->store().AddDownloadJob(42, job, "/dl"), 0);
        ResultWriter& results = context_->results();
        std::atomic<int> inner{-1};
        std::atomic<bool> holding{false};
        std::atomic<bool> handed{false};
        std::atomic<bool> released{false};
        // What follows a first result holds the store side until released, so that the others wait behind it.
        results.Hand([] { return 0; },
                     [&](int) {
                         holding = true;
                         WaitFor([&] { return handed.load(); });
                         if (from_store_side) inner = context_->Shutdown() ? 1 : 0;
                         WaitFor([&] { return released.load(); });
                     });
        ASSERT_TRUE(WaitFor([&] { return holding.load(); }));
        for (int32_t job = 1; job <= kJobs; ++job) {
            results.Hand([this, job] { return context_->store().SetDownloadJobRenderComplete(job); }, [](int) {});
        }
        handed = true;
        if (from_store_side) {
            ASSERT_TRUE(WaitFor([&] { return inner.load() != -1; }));
            EXPECT_EQ(inner, 0);
            released = true;
            EXPECT_TRUE(context_->Shutdown());
        } else {
            std::thread cleanUp([this] { EXPECT_TRUE(context_->Shutdown()); });
            // Released once the clean-up has stopped the store side, with the results still waiting.
            EXPECT_TRUE(WaitFor([&] { return !results.IsRunning(); }));
            released = true;
            cleanUp.join();
        }
        const std::string alone = dir_ + "/alone.dat";
        std::filesystem::copy_file(dir_ + "/storage.dat", alone, std::filesystem::copy_options::overwrite_existing);
        EXPECT_EQ(store_test::Peer(alone).Int("SELECT count(*) FROM download_jobs WHERE render_status = 2"), kJobs);
        context_.reset();
        store_test::Peer(dir_ + "/storage.dat").Exec("DELETE FROM download_jobs");
    }
}

// The test setting must never make an interval longer, zero or negative: a bad value keeps the normal lengths.
TEST(IntervalScaleTest, OnlyAFactorInZeroToOneShortensTheIntervals) {
    struct Case {
        const char* value;
        int64_t expected_ms;  // of a 3000 ms interval
    };
    const Case cases[] = {
        {nullptr, 3000}, {"", 3000}, {"0.01", 30}, {"1", 3000}, {"0.0000001", 1},
        {"0", 3000},     {"-0.5", 3000}, {"2", 3000}, {"0.5x", 3000}, {"fast", 3000}, {"nan", 3000},
    };
    for (const Case& c : cases) {
        if (c.value) {
            setenv(IntervalScale::kVariable, c.value, 1);
        } else {
            unsetenv(IntervalScale::kVariable);
        }
        EXPECT_EQ(IntervalScale::FromEnvironment()(3000).count(), c.expected_ms) << (c.value ? c.value : "unset");
    }
    unsetenv(IntervalScale::kVariable);
}

}  // namespace
}  // namespace transfer
