// The work queues between the job store and the workers: refill order and bound, drains, taking and putting back,
// a change of user, the handed-out download ids, and the refill threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "queue/DBQueue.h"
#include "queue/QueueFetchThread.h"
#include "rest/RetryPolicy.h"
#include "store_test_support.h"
#include "support/Deadline.h"
#include "support/FailingAllocation.h"

namespace transfer {
namespace {

using store_test::Peer;

constexpr int32_t kUid = 7;

bool WaitUntil(const std::function<bool()>& done) {
    return transfer::WaitUntil(done, kTestDeadline, std::chrono::milliseconds(5));
}

class DBQueueTest : public store_test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        queue_ = std::make_unique<DBQueue>(store());
    }
    void TearDown() override {
        queue_.reset();
        StoreTest::TearDown();
    }

    // An upload job of `files` small local files.
    void AddUploadJob(int32_t uid, int32_t job, int files) {
        std::vector<TAG_TRANS_UPLOAD_ENTRY> entries;
        for (int i = 0; i < files; ++i) {
            std::string name = "up" + std::to_string(job) + "_" + std::to_string(i);
            entries.push_back(store_test::UploadEntry(MakeFile(name, "x"), "remote/" + name));
        }
        ASSERT_EQ(store().AddUploadJobEx(uid, job, files, entries.data()), 0);
    }
    void AddDownloadJob(int32_t uid, int32_t job, int files) {
        std::vector<TAG_TRANS_DOWNLOAD_ENTRY> items;
        for (int i = 0; i < files; ++i) items.push_back(store_test::DownloadItem("out/f" + std::to_string(i), 10));
        ASSERT_EQ(store().AddDownloadTheFileJob(uid, job, files, items.data(), (dir_ + "/dl").c_str()), 0);
    }
    int64_t UploadRows(int status) {
        return peer().Int("SELECT count(*) FROM upload_files WHERE status = " + std::to_string(status));
    }
    int64_t DownloadRowsInFlight() { return peer().Int("SELECT count(*) FROM download_files WHERE downloading = 1"); }

    DBQueue& queue() { return *queue_; }
    std::unique_ptr<DBQueue> queue_;
};

TEST_F(DBQueueTest, RefillHandsOutTheBestPriorityFirstAndKeepsAtMost256Waiting) {
    AddUploadJob(kUid, 1, 300);
    AddUploadJob(kUid, 2, 10);
    ASSERT_EQ(store().SetPriorUpload(2), 0);

    queue().reload_up_entry(kUid);
    EXPECT_EQ(queue().UploadCount(), 256);
    EXPECT_EQ(UploadRows(1), 256);
    for (int i = 0; i < 10; ++i) {
        auto entry = queue().TakeUploadEntry(kUid);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->jobId, 2);
    }
    EXPECT_EQ(queue().TakeUploadEntry(kUid)->jobId, 1);
    EXPECT_EQ(queue().UploadCount(), 245);

    // 245 waiting: the refill asks for 11 more, no more.
    queue().reload_up_entry(kUid);
    EXPECT_EQ(queue().UploadCount(), 256);
    EXPECT_EQ(UploadRows(1), 267);
    EXPECT_EQ(UploadRows(0), 43);
    queue().reload_up_entry(kUid);
    EXPECT_EQ(UploadRows(0), 43);
}

TEST_F(DBQueueTest, RefillsLogWhatTheQueueAccepted) {
    AddUploadJob(kUid, 1, 3);
    AddDownloadJob(kUid, 2, 4);
    store_test::LogCapture log;
    queue().reload_up_entry(kUid);
    queue().reload_dl_entry(kUid);
    EXPECT_TRUE(log.Has("info DBQueue::reload_up_entry result true 3 \n")) << log.Text();
    EXPECT_TRUE(log.Has("info DBQueue::reload_dl_entry result true 4 4\n")) << log.Text();
}

TEST_F(DBQueueTest, DrainsHandEveryWaitingEntryBackAsPending) {
    AddUploadJob(kUid, 1, 10);
    AddDownloadJob(kUid, 2, 10);
    queue().reload_up_entry(kUid);
    queue().reload_dl_entry(kUid);
    ASSERT_EQ(UploadRows(1), 10);
    ASSERT_EQ(DownloadRowsInFlight(), 10);

    auto held = queue().TakeUploadEntry(kUid);  // in a worker's hands: not the drain's
    queue().drain_up_entry();
    queue().drain_dl_entry();
    EXPECT_EQ(queue().UploadCount(), 0);
    EXPECT_EQ(queue().DownloadCount(), 0);
    EXPECT_EQ(UploadRows(1), 1);
    EXPECT_EQ(DownloadRowsInFlight(), 0);
    EXPECT_EQ(queue().TakeUploadEntry(kUid), nullptr);

    // A drain of an empty queue touches no row.
    peer().Exec("UPDATE upload_files SET status = 1");
    queue().drain_up_entry();
    EXPECT_EQ(UploadRows(1), 10);
}

TEST_F(DBQueueTest, EntriesOfAnotherUserGoBackToTheStoreInsteadOfToTheWorker) {
    AddUploadJob(kUid, 1, 3);
    AddDownloadJob(kUid, 2, 3);
    queue().reload_up_entry(kUid);
    queue().reload_dl_entry(kUid);

    EXPECT_EQ(queue().TakeUploadEntry(kUid + 1), nullptr);
    EXPECT_FALSE(queue().TakeDownloadEntry(kUid + 1));
    EXPECT_EQ(queue().UploadCount(), 0);
    EXPECT_EQ(queue().DownloadCount(), 0);
    EXPECT_EQ(UploadRows(0), 3);
    EXPECT_EQ(DownloadRowsInFlight(), 0);
    // Pending again, so the next refill of their own user hands them out.
    queue().reload_dl_entry(kUid);
    EXPECT_EQ(queue().DownloadCount(), 3);
}

// A worker puts an entry back only when its job was stopped after the take: the entry goes to the store as pending
// (a queue would hand it out again) and leaves the handed-out set.
TEST_F(DBQueueTest, PutBackEntriesArePendingInTheStoreAgain) {
    AddUploadJob(kUid, 1, 1);
    AddDownloadJob(kUid, 2, 1);
    queue().reload_up_entry(kUid);
    queue().reload_dl_entry(kUid);

    auto upload = queue().TakeUploadEntry(kUid);
    auto download = queue().TakeDownloadEntry(kUid);
    ASSERT_TRUE(upload && download);
    const uint64_t id = download->id;
    queue().PutBackUploadEntry(std::move(upload));
    queue().PutBackDownloadEntry(std::move(download));
    EXPECT_EQ(queue().UploadCount(), 0);
    EXPECT_EQ(queue().DownloadCount(), 0);
    EXPECT_EQ(UploadRows(1), 0);
    EXPECT_EQ(DownloadRowsInFlight(), 0);
    EXPECT_FALSE(queue().IsHandedOut(id));
    queue().reload_up_entry(kUid);
    queue().reload_dl_entry(kUid);
    EXPECT_NE(queue().TakeUploadEntry(kUid), nullptr);
    EXPECT_EQ(queue().TakeDownloadEntry(kUid)->id, id);
}

// Refill threads that never rest, against stops of one job: once the stop has returned, the job has no file
// handed out, so no refill fell between the drain and the store's decision. The other job goes on meanwhile.
TEST_F(DBQueueTest, NoRefillFallsBetweenAStopsDrainAndItsDecision) {
    struct Direction {
        const char* name;
        std::function<void()> refill;
        std::function<int32_t(int32_t command)> control;  // of job 1
        std::string handed_out;                            // files of job 1 marked taken in the store
    };
    const Direction directions[] = {
        {"upload", [this] { queue().reload_up_entry(kUid); },
         [this](int32_t command) { return queue().ControlUploadJob(kUid, 1, command, true); },
         "SELECT count(*) FROM upload_files WHERE job_id = 1 AND status = 1"},
        {"download", [this] { queue().reload_dl_entry(kUid); },
         [this](int32_t command) { return queue().ControlDownloadJob(kUid, 1, command, true); },
         "SELECT count(*) FROM download_files WHERE job_id = 1 AND downloading = 1"},
    };
    AddUploadJob(kUid, 1, 300);
    AddUploadJob(kUid, 2, 300);
    AddDownloadJob(kUid, 1, 300);
    AddDownloadJob(kUid, 2, 300);
    for (const Direction& d : directions) {
        std::atomic<bool> done{false};
        // Two, so that one always waits for the queue lock while the other holds it.
        std::vector<std::thread> refills;
        for (int i = 0; i < 2; ++i) {
            refills.emplace_back([&] {
                while (!done) d.refill();
            });
        }
        int faults = 0;
        for (int round = 0; round < 1000 && faults == 0; ++round) {
            ASSERT_EQ(d.control(JOB_CONTROL_STOP_CMD), 0);
            faults += peer().Int(d.handed_out) != 0;
            ASSERT_EQ(d.control(round % 2 ? JOB_CONTROL_START_CMD : JOB_CONTROL_RESTART_CMD), 0);
        }
        done = true;
        for (auto& refill : refills) refill.join();
        EXPECT_EQ(faults, 0) << d.name;
    }
}

// A restart makes every file of the job pending in the store, also the one a worker is downloading: the refill must
// not hand that file to a second worker while the first holds it.
TEST_F(DBQueueTest, RefillSkipsDownloadFilesThatAWorkerStillHolds) {
    AddDownloadJob(kUid, 2, 3);
    queue().reload_dl_entry(kUid);
    DownloadLease held = queue().TakeDownloadEntry(kUid);
    ASSERT_TRUE(held);
    const uint64_t held_id = held->id;

    queue().drain_dl_entry();
    ASSERT_EQ(store().ControlTheDownloadJob(kUid, 2, JOB_CONTROL_RESTART_CMD), 0);
    ASSERT_EQ(DownloadRowsInFlight(), 0);
    queue().reload_dl_entry(kUid);

    EXPECT_EQ(queue().DownloadCount(), 2);
    for (int i = 0; i < 2; ++i) {
        DownloadLease other = queue().TakeDownloadEntry(kUid);
        ASSERT_TRUE(other);
        EXPECT_NE(other->id, held_id);
    }
    EXPECT_TRUE(queue().IsHandedOut(held_id));
    held.reset();  // the worker is done with it
    EXPECT_FALSE(queue().IsHandedOut(held_id));

    // Released, the file is an ordinary pending row again once its attempt is reset.
    store().ResetDownloadFiles({held_id});
    queue().reload_dl_entry(kUid);
    DownloadLease again = queue().TakeDownloadEntry(kUid);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, held_id);
}

// A file made pending while a worker still holds it (its attempt failed, or its job was restarted) and met by a
// refill before the release must come back once released, not stay marked in flight until the next start.
TEST_F(DBQueueTest, AHeldFileMadePendingIsHandedOutAgainAfterItsRelease) {
    AddDownloadJob(kUid, 3, 1);
    queue().reload_dl_entry(kUid);
    DownloadLease held = queue().TakeDownloadEntry(kUid);
    ASSERT_TRUE(held);
    const uint64_t held_id = held->id;

    store().ResetDownloadFiles({held_id});
    queue().reload_dl_entry(kUid);
    EXPECT_EQ(queue().DownloadCount(), 0);
    EXPECT_EQ(DownloadRowsInFlight(), 0);
    held.reset();

    queue().reload_dl_entry(kUid);
    DownloadLease again = queue().TakeDownloadEntry(kUid);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, held_id);
}

// A refill whose allocation fails at any point after the store marked its files leaves none of them marked without
// an entry in the queue: every file marked taken is one a worker can take.
TEST_F(DBQueueTest, ARefillThatThrowsLeavesNoFileMarkedTakenOutsideTheQueue) {
    AddUploadJob(kUid, 1, 5);
    AddDownloadJob(kUid, 2, 5);
    struct Direction {
        const char* name;
        std::function<void()> reload;
        std::function<int64_t()> marked;
        std::function<int32_t()> queued;
        std::function<void()> drain;
    };
    const Direction directions[] = {
        {"upload", [this] { queue().reload_up_entry(kUid); }, [this] { return UploadRows(1); },
         [this] { return queue().UploadCount(); }, [this] { queue().drain_up_entry(); }},
        {"download", [this] { queue().reload_dl_entry(kUid); }, [this] { return DownloadRowsInFlight(); },
         [this] { return queue().DownloadCount(); }, [this] { queue().drain_dl_entry(); }},
    };
    for (const Direction& direction : directions) {
        int thrown = 0;
        for (long n = 1;; ++n) {
            SCOPED_TRACE(std::string(direction.name) + " allocation " + std::to_string(n));
            failing_allocation::Arm(n);
            try {
                direction.reload();
            } catch (const std::bad_alloc&) {
            }
            if (!failing_allocation::Disarm()) break;
            ++thrown;
            EXPECT_EQ(direction.marked(), direction.queued());
            direction.drain();
            ASSERT_EQ(direction.marked(), 0);
        }
        EXPECT_GT(thrown, 0) << direction.name;
        // Whole again: the next refill hands out every file.
        direction.reload();
        EXPECT_EQ(direction.queued(), 5) << direction.name;
        direction.drain();
    }
}

// A file's pause grows per file from the first, doubling up to the longest, and starts again once the file ended
// otherwise.
TEST_F(DBQueueTest, DownloadPausesGrowPerFileAndStartAgainOnceForgotten) {
    using std::chrono::milliseconds;
    const milliseconds first(1000);
    const milliseconds longest(60000);
    std::vector<int64_t> pauses;
    for (int round = 0; round < 9; ++round) pauses.push_back(queue().PauseDownload(1, kUid, first, longest).count());
    EXPECT_EQ((std::vector<int64_t>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}), pauses);
    EXPECT_EQ(queue().PauseDownload(2, kUid, first, longest), first);
    queue().ForgetDownloadPause(1);
    EXPECT_EQ(queue().PauseDownload(1, kUid, first, longest), first);
    EXPECT_LE(queue().UntilDownloadPauseEnds(), first);
    queue().ForgetDownloadPause(1);
    queue().ForgetDownloadPause(2);
    EXPECT_EQ(queue().UntilDownloadPauseEnds(), milliseconds::max());
}

// A waiting file stays taken in the store, so no refill hands it out, until its pause ends or a start or restart of
// its job makes it pending; the refill thread wakes for a pause's end, not only at its period.
TEST_F(DBQueueTest, AWaitingDownloadIsHandedOutWhenItsPauseEndsOrItsJobIsStarted) {
    using std::chrono::hours;
    using std::chrono::milliseconds;
    for (const int32_t command : {JOB_CONTROL_START_CMD, JOB_CONTROL_RESTART_CMD}) {
        SCOPED_TRACE(command);
        const int32_t job = 10 + command;
        AddDownloadJob(kUid, job, 2);
        queue().reload_dl_entry(kUid);
        DownloadLease waits_long = queue().TakeDownloadEntry(kUid);
        DownloadLease waits_short = queue().TakeDownloadEntry(kUid);
        ASSERT_TRUE(waits_long && waits_short);
        const uint64_t long_id = waits_long->id;
        const uint64_t short_id = waits_short->id;
        waits_long.reset();
        waits_short.reset();
        queue().PauseDownload(long_id, kUid, hours(1), hours(1));
        queue().PauseDownload(short_id, kUid, milliseconds(1), milliseconds(1));
        {
            DLQueueFetchThread refill(queue(), [] { return kUid; }, hours(1));
            refill.Start();
            ASSERT_TRUE(WaitUntil([&] { return queue().DownloadCount() == 1; }));
        }
        DownloadLease again = queue().TakeDownloadEntry(kUid);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->id, short_id);
        EXPECT_EQ(peer().Int("SELECT downloading FROM download_files WHERE id = " + std::to_string(long_id)), 1);
        queue().reload_dl_entry(kUid);
        EXPECT_EQ(queue().DownloadCount(), 0);

        ASSERT_EQ(store().ControlTheDownloadJob(kUid, job, command), 0);
        queue().reload_dl_entry(kUid);
        DownloadLease started = queue().TakeDownloadEntry(kUid);
        ASSERT_TRUE(started);
        EXPECT_EQ(started->id, long_id);
        ASSERT_EQ(store().ControlTheDownloadJob(kUid, job, JOB_CONTROL_DELETE_CMD), 0);
    }
}

TEST_F(DBQueueTest, RefillThreadsRefillAtOnceAndTheUploadOneOnlyWithALogin) {
    AddUploadJob(kUid, 1, 2);
    AddUploadJob(0, 3, 2);
    AddDownloadJob(0, 2, 2);
    std::atomic<int32_t> uid{0};
    auto current_uid = [&uid] { return uid.load(); };

    {
        UPQueueFetchThread up(queue(), current_uid, std::chrono::milliseconds(5));
        // A period far beyond the test: only a refill at start can fill the download queue, and Stop cuts the nap.
        DLQueueFetchThread dl(queue(), current_uid, std::chrono::hours(1));
        up.Start();
        dl.Start();
        // The download refill runs for user 0 as well; the upload refill waits for a login.
        EXPECT_TRUE(WaitUntil([&] { return queue().DownloadCount() == 2; }));
        EXPECT_EQ(queue().UploadCount(), 0);
        uid = kUid;
        EXPECT_TRUE(WaitUntil([&] { return queue().UploadCount() == 2; }));
    }
    EXPECT_EQ(UploadRows(1), 2);
}

// Stands in for a download worker: takes entries, waits on the queue's signal when none waits (with a fallback far
// beyond the test), and records who holds what. Every fifth file fails its first attempt and is made pending again,
// as a worker does after a failed attempt; the others complete.
class TakingWorker : public Thread {
public:
    struct Books {
        std::mutex mutex;
        std::set<uint64_t> held;
        std::map<uint64_t, int> attempts;
        std::map<uint64_t, int> completions;
        std::vector<std::string> faults;
    };
    TakingWorker(DBQueue& queue, LocalStorage& store, Books& books) : queue_(queue), store_(store), books_(books) {}
    ~TakingWorker() override {
        Stop();
        Join();
    }

protected:
    void Run() override {
        while (IsRunning()) {
            DownloadLease entry = queue_.TakeDownloadEntry(kUid);
            if (!entry) {
                WaitFor(queue_.DownloadReady(), std::chrono::hours(1));
                continue;
            }
            const uint64_t id = entry->id;
            bool fail = false;
            {
                std::lock_guard<std::mutex> lock(books_.mutex);
                if (!books_.held.insert(id).second) books_.faults.push_back("two holders of " + std::to_string(id));
                fail = ++books_.attempts[id] == 1 && id % 5 == 0;
            }
            int32_t status = 0;
            if (!fail) store_.DowloadComplete(*entry, 0, status);
            {
                std::lock_guard<std::mutex> lock(books_.mutex);
                books_.held.erase(id);
                if (!fail) ++books_.completions[id];
            }
            entry.reset();
            if (fail) {
                store_.ResetDownloadFileStatus(id, kUid);
                queue_.WakeDownloadRefill();
            }
        }
    }

private:
    DBQueue& queue_;
    LocalStorage& store_;
    Books& books_;
};

// The refill period is far beyond the test: only the wake-ups (a low queue, an idle worker, a failed file made
// pending, a drain's caller) can move the files. Eight workers and a drain now and then, as job control does: every
// file is held by one worker at a time and completes exactly once.
TEST_F(DBQueueTest, WakeUpsMoveEveryFileWithoutThePeriodAndNeverToTwoWorkers) {
    constexpr int kFiles = 1500;
    AddDownloadJob(kUid, 4, kFiles);
    TakingWorker::Books books;
    {
        DLQueueFetchThread refill(queue(), [] { return kUid; }, std::chrono::hours(1));
        std::vector<std::unique_ptr<TakingWorker>> workers;
        for (int i = 0; i < 8; ++i) workers.push_back(std::make_unique<TakingWorker>(queue(), store(), books));
        for (auto& worker : workers) worker->Start();
        refill.Start();
        auto completed = [&] {
            std::lock_guard<std::mutex> lock(books.mutex);
            return static_cast<int>(books.completions.size());
        };
        for (int drains = 0; drains < 5 && completed() < kFiles; ++drains) {
            const int before = completed();
            ASSERT_TRUE(WaitUntil([&] { return completed() > before; }));
            queue().drain_dl_entry();
            queue().WakeDownloadRefill();
        }
        ASSERT_TRUE(WaitUntil([&] { return completed() == kFiles; })) << completed();
    }
    std::lock_guard<std::mutex> lock(books.mutex);
    EXPECT_TRUE(books.faults.empty()) << books.faults.front();
    for (const auto& done : books.completions) EXPECT_EQ(done.second, 1) << done.first;
    EXPECT_EQ(peer().Int("SELECT count(*) FROM download_files WHERE is_downloaded = 1 AND downloading = 0"), kFiles);
    EXPECT_EQ(queue().DownloadCount(), 0);
}

// Taking down to the low-water mark asks the upload refill thread for more at once; after the store ran dry, an
// outside event (an add) wakes the refill.
TEST_F(DBQueueTest, ALowQueueWakesTheRefillAndAnAddWakesItAfterTheStoreRanDry) {
    AddUploadJob(kUid, 1, 400);
    UPQueueFetchThread refill(queue(), [] { return kUid; }, std::chrono::hours(1));
    refill.Start();
    ASSERT_TRUE(WaitUntil([&] { return queue().UploadCount() == DBQueue::kMaxWaiting; }));
    for (int taken = 0; taken < 400; ++taken) {
        ASSERT_TRUE(WaitUntil([&] { return queue().UploadCount() > 0; })) << taken;
        ASSERT_NE(queue().TakeUploadEntry(kUid), nullptr);
    }
    EXPECT_EQ(UploadRows(0), 0);

    AddUploadJob(kUid, 2, 3);
    queue().WakeUploadRefill();
    EXPECT_TRUE(WaitUntil([&] { return queue().UploadCount() == 3; }));
}

// The workers' shared view of a farm that stops answering: one pause for all (failures of requests sent before it
// began add nothing), one probe at a time once it ends, pauses that double up to the longest, and the first answer
// to a request sent since it began, or a probe that never reached the farm, lets workers go again.
TEST(FarmPauseTest, OneProbeAtATimeAfterPausesThatDoubleUntilTheFarmAnswers) {
    using std::chrono::milliseconds;
    using Clock = FarmPause::Clock;
    WorkSignal eased;
    FarmPause farm(eased);
    const milliseconds first(1000);
    const milliseconds longest(3000);
    Clock::time_point now = Clock::now();
    bool probe = true;
    milliseconds wait(0);
    ASSERT_TRUE(farm.MayAsk(now, probe, wait));
    EXPECT_FALSE(probe);

    // Every worker's request failed: one pause of `first`. Each failed probe doubles it, up to `longest`.
    const Clock::time_point began = now;
    for (int worker = 0; worker < 4; ++worker) farm.Failed(now, false, first, longest);
    for (const milliseconds pause : {first, first * 2, longest, longest}) {
        SCOPED_TRACE(pause.count());
        EXPECT_FALSE(farm.MayAsk(now + pause - milliseconds(1), probe, wait));
        EXPECT_EQ(milliseconds(1), wait);
        now += pause;
        ASSERT_TRUE(farm.MayAsk(now, probe, wait));
        EXPECT_TRUE(probe);
        // While the probe is out nobody else goes, and a late failure of another request changes nothing.
        EXPECT_FALSE(farm.MayAsk(now + longest, probe, wait));
        EXPECT_FALSE(probe);
        farm.Failed(now, false, first, longest);
        EXPECT_FALSE(farm.MayAsk(now + longest, probe, wait));
        farm.Failed(now, true, first, longest);
    }
    // A probe that never asked lets the next worker probe at once.
    now += longest;
    ASSERT_TRUE(farm.MayAsk(now, probe, wait));
    ASSERT_TRUE(probe);
    farm.Released(true);
    ASSERT_TRUE(farm.MayAsk(now, probe, wait));
    ASSERT_TRUE(probe);
    // Answers to requests sent before the pause began (blocks that were in flight) tell nothing of the farm since:
    // nobody else goes while the probe is out.
    for (const Clock::time_point sent : {began - milliseconds(1), began - longest}) {
        bool other = false;
        farm.Answered(sent, other);
        EXPECT_FALSE(farm.MayAsk(now + longest, other, wait));
        EXPECT_FALSE(other);
    }
    // The probe's answer ends the pause for everyone; the next failure pauses `first` again.
    farm.Answered(now, probe);
    EXPECT_FALSE(probe);
    EXPECT_TRUE(farm.MayAsk(now, probe, wait));
    EXPECT_FALSE(probe);
    farm.Failed(now, false, first, longest);
    EXPECT_FALSE(farm.MayAsk(now + first - milliseconds(1), probe, wait));
    EXPECT_TRUE(farm.MayAsk(now + first, probe, wait));
}

// A thread that asks again by itself: a cause that may pass is asked again once at once, every further failure waits
// a pause that doubles up to the longest, a refusal ends the round, and the round has a ceiling.
TEST(RetryRoundTest, WaitsByCauseAndEndsAtARefusalOrItsLastAttempt) {
    using std::chrono::milliseconds;
    const struct {
        const char* name;
        std::vector<Retry> failures;
        std::vector<int64_t> waits;  // before each further attempt; the round ends after the last
    } cases[] = {
        {"farm down", {Retry::kFarmPause, Retry::kFarmPause, Retry::kFarmPause, Retry::kFarmPause,
                       Retry::kFarmPause},
         {100, 200, 300, 300}},
        {"cut once, then down", {Retry::kAtOnce, Retry::kFarmPause, Retry::kFarmPause}, {0, 100, 200}},
        {"cut again and again", {Retry::kAtOnce, Retry::kAtOnce, Retry::kAtOnce}, {0, 100, 200}},
        {"refused", {Retry::kNever}, {}},
        {"down, then refused", {Retry::kFarmPause, Retry::kNever}, {100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RetryRound round(5, milliseconds(100), milliseconds(300));
        std::vector<int64_t> waits;
        milliseconds wait(-1);
        for (const Retry failure : c.failures) {
            if (!round.Next(failure, wait)) break;
            waits.push_back(wait.count());
        }
        EXPECT_EQ(waits, c.waits);
    }
}

}  // namespace
}  // namespace transfer
