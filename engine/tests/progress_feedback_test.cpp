// Progress bookkeeping: figures with and without a record, speed readings on a controlled clock, the once-only
// states 3 and 7, the all-jobs lists, job control, the client callbacks, the prefix cache, and the download figures
// while a poll waits for the store.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "progress/TransferFeedback.h"
#include "store_test_support.h"

namespace transfer {
namespace {

constexpr int32_t kUid = 9;
constexpr int64_t kGiB = int64_t{1} << 30;

struct JobState {
    int32_t job, kind, status;
};
struct FailedEntry {
    int32_t job, value, count, file_type;
    std::string local, remote;
};
std::vector<JobState> g_states;
std::vector<FailedEntry> g_failed;
std::function<void()> g_on_state;  // runs inside the job-state callback

void RecordState(int32_t job, int32_t kind, int32_t status) {
    g_states.push_back({job, kind, status});
    if (g_on_state) g_on_state();
}
void RecordFailed(int32_t job, int32_t value, int32_t count, const TAG_TRANS_UPLOAD_ENTRY* entries) {
    g_failed.push_back({job, value, count, entries->file_type, entries->local_path, entries->remote_path});
}

class FeedbackTest : public store_test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        g_states.clear();
        g_failed.clear();
        g_on_state = nullptr;
        queue_ = std::make_unique<DBQueue>(store());
        feedback_ = std::make_unique<TransferFeedback>(store(), *queue_, [this] { return now_; });
        feedback_->SetJobStateChangedCallback(RecordState);
        feedback_->SetTransFailedListCallback(RecordFailed);
    }
    void TearDown() override {
        feedback_.reset();
        queue_.reset();
        StoreTest::TearDown();
    }

    // An upload job whose files have the given sizes (total_bytes is their sum).
    void AddUploadJob(int32_t job, const std::vector<size_t>& sizes) {
        std::vector<TAG_TRANS_UPLOAD_ENTRY> entries;
        for (size_t i = 0; i < sizes.size(); ++i) {
            std::string name = "j" + std::to_string(job) + "_" + std::to_string(i);
            entries.push_back(store_test::UploadEntry(MakeFile(name, std::string(sizes[i], 'x')), "r/" + name));
        }
        ASSERT_EQ(store().AddUploadJobEx(kUid, job, static_cast<int32_t>(sizes.size()), entries.data()), 0);
    }
    // The job's files as the refill hands them out, in id order.
    std::vector<UploadEntry> Files(int32_t job) {
        std::vector<UploadFileRow> rows;
        store().GetEntriesToUpload(rows, kUid, 1000);
        std::vector<UploadEntry> files;
        for (const UploadFileRow& row : rows) {
            if (row.jobId == job) files.emplace_back(row);
        }
        return files;
    }
    TAG_JOB_TRANS_PROGRESS Upload(int32_t job) {
        TAG_JOB_TRANS_PROGRESS out{};
        EXPECT_EQ(feedback().GetTheUploadTaskProgress(job, out), 0);
        return out;
    }
    std::vector<TAG_JOB_TRANS_PROGRESS> AllUploads(uint64_t* speed = nullptr) {
        uint64_t total_speed = 0;
        uint32_t total_progress = 7;
        std::vector<TAG_JOB_TRANS_PROGRESS> list;
        EXPECT_EQ(feedback().GetAllUploadTaskProgress(total_speed, total_progress, list), 0);
        EXPECT_EQ(total_progress, 0u);
        if (speed) *speed = total_speed;
        return list;
    }

    TransferFeedback& feedback() { return *feedback_; }
    int64_t now_ = 1000000;
    std::unique_ptr<DBQueue> queue_;
    std::unique_ptr<TransferFeedback> feedback_;
};

TEST_F(FeedbackTest, UploadSpeedReadingsOnAControlledClock) {
    AddUploadJob(1, {4000});
    feedback().SetJobUploadBytes(1, 0, 0);  // the record: lastTime now, nothing counted

    struct Step {
        const char* what;
        int64_t advance_ms;
        int64_t bytes;
        uint64_t speed;
    };
    const Step steps[] = {
        {"one second, 1000 bytes", 1000, 1000, 1000},
        {"half a second, 1000 bytes", 500, 1000, 2000},
        {"same millisecond: 0, reading kept", 0, 500, 0},
        {"the kept bytes count at the next reading", 250, 0, 2000},
        {"clock stepped back: 0, reading kept", -5000, 100, 0},
        {"a failed attempt takes bytes back: 0", 5000 + 1000, -600, 0},
        {"then counting resumes", 1000, 300, 300},
    };
    for (const Step& step : steps) {
        now_ += step.advance_ms;
        feedback().SetJobUploadBytes(1, step.bytes, 0);
        EXPECT_EQ(Upload(1).speed, step.speed) << step.what;
    }
}

TEST_F(FeedbackTest, UploadFiguresWithAndWithoutARecord) {
    AddUploadJob(1, {1000, 3000});
    // Without a record the store's figures answer: nothing uploaded yet.
    TAG_JOB_TRANS_PROGRESS out = Upload(1);
    EXPECT_EQ(out.job_id, 1);
    EXPECT_EQ(out.progress, 0u);
    EXPECT_EQ(out.status, JOB_STATUS_TRANSFERING);
    EXPECT_EQ(out.file_total_count, 2);
    EXPECT_EQ(out.file_done_count, 0);
    EXPECT_TRUE(AllUploads().empty());  // a query makes no record

    feedback().SetJobUploadBytes(1, 1000, 0);
    EXPECT_EQ(Upload(1).progress, 25u);
    // A restarted job can count more than its total: the figure stays a percentage, and 100 waits for the job's end
    // (the farm may still assemble its last file).
    feedback().SetJobUploadBytes(1, 9000, 0);
    EXPECT_EQ(Upload(1).progress, 99u);

    // A job the store does not hold answers zeros and no state, and no record is made for it.
    TAG_JOB_TRANS_PROGRESS unknown{};
    std::memset(&unknown, 0x5a, sizeof unknown);
    EXPECT_EQ(feedback().GetTheUploadTaskProgress(404, unknown), 0);
    EXPECT_EQ(unknown.job_id, 404);
    EXPECT_EQ(unknown.speed, 0u);
    EXPECT_EQ(unknown.progress, 0u);
    EXPECT_EQ(unknown.status, 0);
    EXPECT_EQ(unknown.file_total_count, 0);
    EXPECT_EQ(unknown.file_done_count, 0);
    for (const TAG_JOB_TRANS_PROGRESS& listed : AllUploads()) EXPECT_NE(listed.job_id, 404);
}

// Byte reports come for every chunk sent: only the one that makes the job's record leaves a log line.
TEST_F(FeedbackTest, ChunkReportsStayOutOfTheLog) {
    AddUploadJob(1, {4000});
    store_test::LogCapture log;
    for (int i = 0; i < 1000; ++i) feedback().SetJobUploadBytes(1, 4, 0);
    const std::string text = log.Text();
    size_t lines = 0;
    for (size_t at = text.find("SetJobUploadBytes jobId: 1,"); at != std::string::npos;
         at = text.find("SetJobUploadBytes jobId: 1,", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 1u) << text;
    EXPECT_TRUE(log.Has("info SetJobUploadBytes jobId: 1, file count 0/1, content size 4/4000\n")) << text;
    EXPECT_EQ(Upload(1).progress, 99u);  // every byte sent, the file not yet recorded
}

TEST_F(FeedbackTest, InstantUploadIsReportedAsState7Once) {
    AddUploadJob(1, {100, 100});
    feedback().SetJobUploadBytes(1, 100, JOB_STATUS_SUPER_SPEED);
    EXPECT_EQ(Upload(1).status, JOB_STATUS_SUPER_SPEED);
    EXPECT_EQ(Upload(1).status, JOB_STATUS_TRANSFERING);
    feedback().SetJobUploadBytes(1, 100, JOB_STATUS_SUPER_SPEED);
    EXPECT_EQ(Upload(1).status, JOB_STATUS_SUPER_SPEED);
}

TEST_F(FeedbackTest, AJobOfNoFilesIsReportedDoneAndComplete) {
    AddUploadJob(1, {});
    TAG_JOB_TRANS_PROGRESS out = Upload(1);
    EXPECT_EQ(out.status, JOB_STATUS_DONE);
    EXPECT_EQ(out.progress, 100u);
    EXPECT_EQ(out.file_total_count, 0);
}

TEST_F(FeedbackTest, NoCallbackFiresOnceCallbacksAreStopped) {
    AddUploadJob(1, {100});
    feedback().StopCallbacks();
    const std::vector<UploadEntry> files = Files(1);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(feedback().EndUploadFile(files[0], 2, 0, false, 100).jobDone);
    feedback().NotifyJobStateChanged(1, JOB_KIND_UPLOAD, JOB_STATUS_DONE);
    feedback().NotifyUploadFailed(files[0], ERROR_HTTP_403);
    EXPECT_TRUE(g_states.empty());
    EXPECT_TRUE(g_failed.empty());
    // The bookkeeping goes on: only the calls into the host stop.
    EXPECT_EQ(peer().Int("SELECT status FROM upload_jobs WHERE job_id = 1"), JOB_STATUS_DONE);
}

// Results the store refused are kept and tried again at every pass: one that the store refuses for good (its own
// row refuses the write) is kept and tried on, and holds up none of those behind it.
TEST_F(FeedbackTest, AKeptResultRefusedForGoodHoldsUpNoOther) {
    std::vector<std::string> stored;
    int refusals = 0;
    feedback().DeferResult([&refusals] {
        ++refusals;
        return false;
    });
    for (const char* name : {"a", "b"}) {
        feedback().DeferResult([&stored, name] {
            stored.push_back(name);
            return true;
        });
    }
    for (int pass = 0; pass < 3; ++pass) feedback().RetryDeferredResults();
    EXPECT_EQ(stored, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(refusals, 3);
}

// The file that ends a job is told so, once; the bytes follow the results: an uploaded file counts its size, what
// any other attempt counted is taken back.
TEST_F(FeedbackTest, FileEndsCountBytesAndTheLastFinishedFileEndsTheJobOnce) {
    AddUploadJob(1, {100, 100, 100});
    const std::vector<UploadEntry> files = Files(1);
    ASSERT_EQ(files.size(), 3u);
    const struct {
        const char* what;
        size_t file;
        int32_t status;
        int32_t error;
        int64_t counted;  // what the attempt reported before its end
        bool stored;
        bool job_done;
        int64_t stored_bytes;  // upload_bytes afterwards
        uint32_t progress;
        int32_t done_files;
    } steps[] = {
        {"uploaded, its bytes partly reported", 0, 2, 0, 60, true, false, 100, 33, 1},
        {"pending again: its bytes taken back", 1, 0, 12, 40, true, false, 100, 33, 1},
        {"given up: finished, counts nothing", 1, 2, ERROR_HTTP_403, 0, true, false, 100, 33, 1},
        // Done: the store's figures, which count only what arrived.
        {"uploaded, reported in full: the job ends", 2, 2, 0, 100, true, true, 200, 66, 2},
        {"a second report of a finished file changes nothing", 2, 2, 0, 0, false, false, 200, 66, 2},
        {"nor does a later failure of it", 0, 2, ERROR_HTTP_403, 0, false, false, 200, 66, 2},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.counted != 0) feedback().SetJobUploadBytes(1, step.counted, 0);
        const TransferFeedback::UploadFileEnd end =
            feedback().EndUploadFile(files[step.file], step.status, step.error, false, step.counted);
        EXPECT_EQ(end.stored, step.stored);
        EXPECT_EQ(end.jobDone, step.job_done);
        // The caller reports a given-up file, then says so; the job was not done then.
        if (end.failureToReport) {
            EXPECT_FALSE(feedback().FailureReported(1));
        }
        EXPECT_EQ(peer().Int("SELECT upload_bytes FROM upload_jobs WHERE job_id = 1"), step.stored_bytes);
        const TAG_JOB_TRANS_PROGRESS out = Upload(1);
        EXPECT_EQ(out.progress, step.progress);
        EXPECT_EQ(out.file_done_count, step.done_files);
    }
    EXPECT_TRUE(g_states.empty());  // the caller reports the end, after its own callbacks
    EXPECT_EQ(peer().Int("SELECT status FROM upload_jobs WHERE job_id = 1"), JOB_STATUS_DONE);
    EXPECT_TRUE(AllUploads().size() <= 1u);
    now_ += 1000;
    const TAG_JOB_TRANS_PROGRESS out = Upload(1);  // from the store once the record is gone
    EXPECT_EQ(out.status, JOB_STATUS_DONE);
    EXPECT_EQ(out.speed, 0u);

    // A file whose job went meanwhile: nothing stored, nothing ended.
    ASSERT_EQ(feedback().ControlTheJob(kUid, 1, JOB_KIND_UPLOAD, JOB_CONTROL_DELETE_CMD), 0);
    const TransferFeedback::UploadFileEnd late = feedback().EndUploadFile(files[0], 2, 0, false, 0);
    EXPECT_FALSE(late.stored);
    EXPECT_FALSE(late.jobDone);
}

TEST_F(FeedbackTest, AllUploadsListsEveryRecordAndSumsOnlyTransferringSpeeds) {
    AddUploadJob(1, {1000});
    AddUploadJob(2, {1000});
    AddUploadJob(3, {1000});
    for (int32_t job : {1, 2, 3}) feedback().SetJobUploadBytes(job, 0, 0);
    ASSERT_EQ(feedback().ControlTheJob(kUid, 2, JOB_KIND_UPLOAD, JOB_CONTROL_STOP_CMD), 0);
    for (const UploadEntry& file : Files(3)) {
        feedback().EndUploadFile(file, 2, 0, false, 0);  // done: reported once inside the walk, then dropped
    }

    now_ += 1000;
    for (int32_t job : {1, 2, 3}) feedback().SetJobUploadBytes(job, 500, 0);
    uint64_t speed = 0;
    std::vector<TAG_JOB_TRANS_PROGRESS> list = AllUploads(&speed);
    ASSERT_EQ(list.size(), 3u);
    std::map<int32_t, int32_t> status;
    for (const auto& item : list) status[item.job_id] = item.status;
    EXPECT_EQ(status, (std::map<int32_t, int32_t>{{1, 1}, {2, 2}, {3, 3}}));
    EXPECT_EQ(speed, 500u);
    EXPECT_EQ(AllUploads().size(), 2u);
}

TEST_F(FeedbackTest, ByteCountsOfFilesOver2GiBStay64Bit) {
    AddUploadJob(1, {100, 100});
    peer().Exec("UPDATE upload_jobs SET total_bytes = " + std::to_string(4 * kGiB) + " WHERE job_id = 1");
    feedback().SetJobUploadBytes(1, 3 * kGiB, 0);
    UploadEntry file = Files(1).at(0);
    file.fileSize = 3 * kGiB;
    EXPECT_TRUE(feedback().EndUploadFile(file, 2, 0, false, 3 * kGiB).stored);
    EXPECT_EQ(peer().Int("SELECT upload_bytes FROM upload_jobs WHERE job_id = 1"), 3 * kGiB);
    now_ += 1000;
    TAG_JOB_TRANS_PROGRESS out = Upload(1);
    EXPECT_EQ(out.progress, 75u);
    EXPECT_EQ(out.speed, static_cast<uint64_t>(3 * kGiB));
}

TEST_F(FeedbackTest, DownloadProgressComesFromTheStoreAndSpeedFromTheRecord) {
    std::vector<TAG_JOB_TRANS_PROGRESS> list;
    uint64_t speed = 1;
    uint32_t progress = 1;
    feedback().GetAllDownloadTaskProgress(kUid, speed, progress, list);
    EXPECT_TRUE(list.empty());

    auto item = store_test::DownloadItem("out/a", 1000);
    ASSERT_EQ(store().AddDownloadTheFileJob(kUid, 5, 1, &item, (dir_ + "/dl").c_str()), 0);
    TAG_JOB_TRANS_PROGRESS out{};
    out.file_total_count = 77;  // download progress leaves the counts alone
    EXPECT_EQ(feedback().GetDownloadPorogress(404, out), -1);
    EXPECT_EQ(out.job_id, 0);

    feedback().AddDownloadBytes(5, 1, 0);
    now_ += 2000;
    feedback().AddDownloadBytes(5, 1, 3 * static_cast<uint64_t>(kGiB));
    ASSERT_EQ(feedback().GetDownloadPorogress(5, out), 0);
    EXPECT_EQ(out.job_id, 5);
    EXPECT_EQ(out.status, JOB_STATUS_DOWNLOADING);
    EXPECT_EQ(out.progress, 99u);  // bytes in flight count; 100 only once the job is done
    EXPECT_EQ(out.speed, static_cast<uint64_t>(3 * kGiB / 2));
    EXPECT_EQ(out.file_total_count, 77);

    // The store reports the job done: 100 %, and the record leaves (speed 0 afterwards).
    peer().Exec("UPDATE download_files SET is_downloaded = 1 WHERE job_id = 5");
    feedback().GetAllDownloadTaskProgress(kUid, speed, progress, list);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].status, JOB_STATUS_DONE);
    EXPECT_EQ(list[0].progress, 100u);
    now_ += 1000;
    feedback().AddDownloadBytes(5, 1, 0);
    now_ += 1000;
    ASSERT_EQ(feedback().GetDownloadPorogress(5, out), 0);
    EXPECT_EQ(out.speed, 0u);
}

// Each command in turn on job 1, with the queue refilled before it (job 2 keeps files waiting while job 1 is
// stopped): stop, restart and delete hand every waiting entry back to the store, the others leave the queue alone.
TEST_F(FeedbackTest, JobControlDrainsFirstThenUpdatesTheRecord) {
    AddUploadJob(1, {10, 10, 10});
    AddUploadJob(2, {10, 10});
    feedback().SetJobUploadBytes(1, 0, 0);

    struct Case {
        int32_t command;
        int32_t result;
        bool drains;
        int32_t status;  // of the record afterwards; -1 when it is gone
    };
    const Case cases[] = {
        {JOB_CONTROL_CHECK_CMD, JOB_CTRL_ERRNO_CMD_DO_NOT_SUPPORT, false, 1},
        {JOB_CONTROL_STOP_CMD, 0, true, 2},
        {JOB_CONTROL_START_CMD, 0, false, 1},
        {JOB_CONTROL_STOP_CMD, 0, true, 2},
        {JOB_CONTROL_RESTART_CMD, 0, true, 1},
        {JOB_CONTROL_DELETE_CMD, 0, true, -1},
    };
    for (const Case& c : cases) {
        queue_->reload_up_entry(kUid);
        const int32_t waiting = queue_->UploadCount();
        ASSERT_GT(waiting, 0) << c.command;
        EXPECT_EQ(feedback().ControlTheJob(kUid, 1, JOB_KIND_UPLOAD, c.command), c.result) << c.command;
        EXPECT_EQ(queue_->UploadCount(), c.drains ? 0 : waiting) << c.command;
        EXPECT_EQ(peer().Int("SELECT count(*) FROM upload_files WHERE status = 1"), c.drains ? 0 : waiting)
            << c.command;
        std::vector<TAG_JOB_TRANS_PROGRESS> list = AllUploads();  // job 2 has no record
        if (c.status < 0) {
            EXPECT_TRUE(list.empty()) << c.command;
        } else {
            ASSERT_EQ(list.size(), 1u) << c.command;
            EXPECT_EQ(list[0].status, c.status) << c.command;
        }
    }
    EXPECT_EQ(peer().Int("SELECT count(*) FROM upload_files WHERE job_id = 1"), 0);
    EXPECT_EQ(feedback().ControlTheJob(kUid, 1, JOB_KIND_UPLOAD, JOB_CONTROL_STOP_CMD), -1);
}

TEST_F(FeedbackTest, DeleteDrainsTheDownloadQueueAndDropsTheRecord) {
    const std::string folder = dir_ + "/dl";
    auto item = store_test::DownloadItem("out/a", 1000);
    ASSERT_EQ(store().AddDownloadTheFileJob(kUid, 5, 1, &item, folder.c_str()), 0);
    queue_->reload_dl_entry(kUid);
    feedback().AddDownloadBytes(5, 1, 10);
    ASSERT_EQ(feedback().ControlTheJob(kUid, 5, JOB_KIND_DOWNLOAD, JOB_CONTROL_DELETE_CMD), 0);
    EXPECT_EQ(queue_->DownloadCount(), 0);
    EXPECT_FALSE(queue_->TakeDownloadEntry(kUid));

    // The job comes back under the same id: its speed is measured from a fresh record, not the deleted one's.
    ASSERT_EQ(store().AddDownloadTheFileJob(kUid, 5, 1, &item, folder.c_str()), 0);
    now_ += 1000;
    feedback().AddDownloadBytes(5, 1, 0);
    now_ += 1000;
    feedback().AddDownloadBytes(5, 1, 1000);
    TAG_JOB_TRANS_PROGRESS out{};
    ASSERT_EQ(feedback().GetDownloadPorogress(5, out), 0);
    EXPECT_EQ(out.speed, 1000u);
}

// A part kept on disk counts in its job's figure after the worker let the file go, through a stop, until a worker
// reports it gone; a deleted job takes its parts along, so one added again under the same id starts from nothing.
TEST_F(FeedbackTest, KeptDownloadPartsCountUntilGoneOrTheirJobIsDeleted) {
    const std::string folder = dir_ + "/dl";
    auto item = store_test::DownloadItem("out/a", 1000);
    ASSERT_EQ(store().AddDownloadTheFileJob(kUid, 5, 1, &item, folder.c_str()), 0);
    const uint64_t file = static_cast<uint64_t>(peer().Int("SELECT id FROM download_files WHERE job_id = 5"));
    auto percent = [this] {
        TAG_JOB_TRANS_PROGRESS out{};
        EXPECT_EQ(feedback().GetDownloadPorogress(5, out), 0);
        return out.progress;
    };
    feedback().DownloadFileStarted(5, file, 300);
    feedback().AddDownloadBytes(5, file, 100);
    EXPECT_EQ(percent(), 40u);
    feedback().DownloadFileEnded(5, file, 400, true);
    EXPECT_EQ(percent(), 40u);
    ASSERT_EQ(feedback().ControlTheJob(kUid, 5, JOB_KIND_DOWNLOAD, JOB_CONTROL_STOP_CMD), 0);
    EXPECT_EQ(percent(), 40u);
    feedback().DownloadFileEnded(5, file, 0, false);
    EXPECT_EQ(percent(), 0u);

    feedback().DownloadFileEnded(5, file, 400, false);
    ASSERT_EQ(feedback().ControlTheJob(kUid, 5, JOB_KIND_DOWNLOAD, JOB_CONTROL_DELETE_CMD), 0);
    ASSERT_EQ(store().AddDownloadTheFileJob(kUid, 5, 1, &item, folder.c_str()), 0);
    EXPECT_EQ(percent(), 0u);
}

// A file's wait is reported once until the file ends otherwise; each give-up is reported.
TEST_F(FeedbackTest, AWaitIsReportedOnceUntilItsFileEndsOtherwise) {
    DownloadEntry entry;
    entry.jobId = 5;
    entry.id = 9;
    feedback().NotifyDownloadCause(entry, ERROR_NOT_ENOUGH_SPACE, true);
    feedback().DownloadFileEnded(5, 9, 0, true);
    feedback().NotifyDownloadCause(entry, ERROR_NOT_ENOUGH_SPACE, true);
    feedback().DownloadFileEnded(5, 9, 0, false);
    feedback().NotifyDownloadCause(entry, ERROR_PERMISSION_DENIED, true);
    feedback().NotifyDownloadCause(entry, ERROR_OPEN_LOCAL_FILE_FAILED, false);
    ASSERT_EQ(g_states.size(), 3u);
    for (size_t i = 0; i < g_states.size(); ++i) {
        EXPECT_EQ(g_states[i].job, 5);
        EXPECT_EQ(g_states[i].kind, JOB_KIND_DOWNLOAD);
    }
    EXPECT_EQ(g_states[0].status, ERROR_NOT_ENOUGH_SPACE);
    EXPECT_EQ(g_states[1].status, ERROR_PERMISSION_DENIED);
    EXPECT_EQ(g_states[2].status, ERROR_OPEN_LOCAL_FILE_FAILED);
}

// A store write held open, as a commit on a busy disk holds the store lock; let go at the latest when it leaves.
class HeldStore {
public:
    explicit HeldStore(LocalStorage& store) : writer_([this, &store] { store.WriteTogether(held_.Write()); }) {
        held_.AwaitHolding();
    }
    ~HeldStore() {
        Release();
        writer_.join();
    }
    void Release() { held_.Release(); }

private:
    store_test::HeldWrite held_;
    std::thread writer_;
};

// The two download polls, each answering the percentage of one job.
struct DownloadPoll {
    const char* what;
    uint32_t (*percent)(TransferFeedback& feedback, int32_t job);
};
const DownloadPoll kDownloadPolls[] = {
    {"one job",
     [](TransferFeedback& feedback, int32_t job) {
         TAG_JOB_TRANS_PROGRESS out{};
         EXPECT_EQ(feedback.GetDownloadPorogress(job, out), 0);
         return out.progress;
     }},
    {"all jobs",
     [](TransferFeedback& feedback, int32_t job) {
         uint64_t speed = 0;
         uint32_t progress = 0;
         std::vector<TAG_JOB_TRANS_PROGRESS> list;
         feedback.GetAllDownloadTaskProgress(kUid, speed, progress, list);
         for (const TAG_JOB_TRANS_PROGRESS& item : list) {
             if (item.job_id == job) return item.progress;
         }
         ADD_FAILURE() << "no job " << job;
         return 0u;
     }},
};

// Far beyond what a few counts take on a loaded machine; a worker stalled behind the store never gets there.
constexpr std::chrono::seconds kWorkerDeadline{10};

// A download worker's calls on a file (start, byte counts, a wait told, the file let go) never wait for a poll that
// waits for the store; the poll, once the store lets it go, counts what they reported.
TEST_F(FeedbackTest, DownloadWorkersCountOnWhileAPollWaitsForTheStore) {
    const std::string folder = dir_ + "/dl";
    auto item = store_test::DownloadItem("out/a", 1000);
    ASSERT_EQ(store().AddDownloadTheFileJob(kUid, 5, 1, &item, folder.c_str()), 0);
    DownloadEntry entry;
    entry.jobId = 5;
    entry.id = static_cast<uint64_t>(peer().Int("SELECT id FROM download_files WHERE job_id = 5"));
    for (const DownloadPoll& poll : kDownloadPolls) {
        HeldStore held(store());
        auto polled = std::async(std::launch::async, [&] { return poll.percent(feedback(), 5); });
        // It cannot end while the store is held; meanwhile it reaches its wait for the store.
        ASSERT_EQ(polled.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << poll.what;
        auto worker = std::async(std::launch::async, [&] {
            feedback().DownloadFileStarted(5, entry.id, 100);
            feedback().AddDownloadBytes(5, entry.id, 300);
            feedback().NotifyDownloadCause(entry, ERROR_NOT_ENOUGH_SPACE, true);
            feedback().DownloadFileEnded(5, entry.id, 400, true);
        });
        EXPECT_EQ(worker.wait_for(kWorkerDeadline), std::future_status::ready) << poll.what;
        held.Release();
        EXPECT_EQ(polled.get(), 40u) << poll.what;
        worker.get();
        feedback().DownloadFileEnded(5, entry.id, 0, false);
    }
    EXPECT_EQ(g_states.size(), 2u);  // each wait told once
}

// A file whose result is stored while a poll waits for the store counts in that poll, in the job's row or among the
// bytes in flight, whichever comes first; afterwards in the row alone.
TEST_F(FeedbackTest, AFileStoredWhileAPollWaitsStaysCounted) {
    const std::string folder = dir_ + "/dl";
    const TAG_TRANS_DOWNLOAD_ENTRY items[] = {store_test::DownloadItem("out/a", 500),
                                              store_test::DownloadItem("out/b", 500)};
    int32_t job = 6;
    for (const DownloadPoll& poll : kDownloadPolls) {
        ASSERT_EQ(store().AddDownloadTheFileJob(kUid, job, 2, items, (folder + std::to_string(job)).c_str()), 0);
        std::vector<DownloadFileRow> rows;
        store().GetEntriesToDownload(rows, kUid, 10);
        auto file = std::find_if(rows.begin(), rows.end(), [&](const DownloadFileRow& row) {
            return row.jobId == job && row.path == "out/a";
        });
        ASSERT_NE(file, rows.end()) << poll.what;
        feedback().DownloadFileStarted(job, file->id, 0);
        feedback().AddDownloadBytes(job, file->id, 500);
        EXPECT_EQ(poll.percent(feedback(), job), 50u) << poll.what;

        std::future<uint32_t> polled;
        std::future<void> stored;
        {
            HeldStore held(store());
            polled = std::async(std::launch::async, [&] { return poll.percent(feedback(), job); });
            // The worker's result write queues behind the held one, as the poll does; then the file is let go.
            stored = std::async(std::launch::async, [&, row = *file] {
                int32_t status = 0;
                EXPECT_EQ(store().DowloadComplete(row, 0, status), 0);
                feedback().DownloadFileEnded(job, row.id, 0, false);
            });
        }
        const uint32_t during = polled.get();
        EXPECT_GE(during, 50u) << poll.what;
        EXPECT_LE(during, 99u) << poll.what;
        stored.get();
        EXPECT_EQ(poll.percent(feedback(), job), 50u) << poll.what;
        ++job;
    }
}

TEST_F(FeedbackTest, FailureCallbacksCarryTheEntryCutToItsField) {
    UploadEntry upload;
    upload.jobId = 3;
    upload.fileType = 1;
    upload.localPath = std::string(600, 'l');
    upload.remotePath = "r/scene.max";
    DownloadEntry download;
    download.jobId = 4;
    download.path = std::string(600, 'd');

    feedback().NotifyUploadFailed(upload, ERROR_NETWORK_ERROR);
    feedback().NotifyUploadFailed(upload, ERROR_HTTP_403);
    feedback().NotifyDownloadFailed(download);

    ASSERT_EQ(g_failed.size(), 3u);
    EXPECT_EQ(g_failed[0].job, 3);
    EXPECT_EQ(g_failed[0].value, 2);
    EXPECT_EQ(g_failed[0].count, 1);
    EXPECT_EQ(g_failed[0].file_type, 1);
    EXPECT_EQ(g_failed[0].local, std::string(511, 'l'));
    EXPECT_EQ(g_failed[0].remote, "r/scene.max");
    EXPECT_EQ(g_failed[2].job, 4);
    EXPECT_EQ(g_failed[2].file_type, 2);
    EXPECT_EQ(g_failed[2].local, std::string(511, 'd'));
    EXPECT_EQ(g_failed[2].remote, std::string(511, 'd'));
    // Only 403 and 400-like failures change the job's state for the client.
    ASSERT_EQ(g_states.size(), 1u);
    EXPECT_EQ(g_states[0].job, 3);
    EXPECT_EQ(g_states[0].kind, JOB_KIND_UPLOAD);
    EXPECT_EQ(g_states[0].status, ERROR_HTTP_403);

    feedback().SetTransFailedListCallback(nullptr);
    feedback().NotifyDownloadFailed(download);
    EXPECT_EQ(g_failed.size(), 3u);
}

TEST_F(FeedbackTest, PrefixesAreCachedApartFromProgressAndForgottenOnChange) {
    auto item = store_test::DownloadItem("out/a", 1000);
    ASSERT_EQ(store().AddDownloadTheFileJob(kUid, 5, 1, &item, (dir_ + "/dl").c_str()), 0);
    EXPECT_EQ(feedback().GetRestapiPrefix(5), "");
    ASSERT_EQ(store().SetTransferServers(5, "http://dl.one", "http://api.one"), 0);
    EXPECT_EQ(feedback().GetRestapiPrefix(5), "");  // cached until the change is announced
    feedback().ForgetPrefixes(5);
    EXPECT_EQ(feedback().GetRestapiPrefix(5), "http://api.one");
    EXPECT_EQ(feedback().GetDlapiPrefix(5), "http://dl.one");
    // A download job's REST requests leave no upload progress behind.
    EXPECT_TRUE(AllUploads().empty());
}

}  // namespace
}  // namespace transfer
