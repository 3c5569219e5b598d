// The job store's journal: "storage.dat" runs in write-ahead-log mode, so another process may read it while the
// engine writes, and a statement whose text was prepared before is used again with fresh parameters.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "store_test_support.h"
#include "support/FakeFarm.h"

namespace transfer {
namespace {

namespace fs = std::filesystem;

class StoreJournal : public store_test::StoreTest {
protected:
    // `padding` characters lengthen each remote path (and so the rows).
    void AddUploadJob(int32_t job, int files, size_t padding = 0) {
        std::vector<TAG_TRANS_UPLOAD_ENTRY> entries;
        for (int i = 0; i < files; ++i) {
            const std::string name = "f" + std::to_string(job) + "_" + std::to_string(i);
            entries.push_back(store_test::UploadEntry(MakeFile(name, "x"), "r/" + std::string(padding, 'p') + name));
        }
        ASSERT_EQ(store().AddUploadJobEx(1, job, files, entries.data()), 0);
    }
};

TEST_F(StoreJournal, TheStoreFileIsInWriteAheadLogMode) {
    EXPECT_EQ(peer().Text("PRAGMA journal_mode"), "wal");
    // Kept by the file: a store opened again (the next start) is still in that mode.
    Open();
    EXPECT_EQ(peer().Text("PRAGMA journal_mode"), "wal");
}

// A second connection inside a read transaction keeps its snapshot while the engine adds, hands out and resets
// files; once it reads again it sees every committed row.
TEST_F(StoreJournal, ASecondConnectionReadsCommittedRowsWhileTheEngineWrites) {
    AddUploadJob(1, 3);
    store_test::Peer reader(store().path());
    reader.Exec("BEGIN");
    EXPECT_EQ(reader.Int("SELECT count(*) FROM upload_files"), 3);

    AddUploadJob(2, 4);
    std::vector<UploadFileRow> rows;
    store().GetEntriesToUpload(rows, 1, 5);
    EXPECT_EQ(rows.size(), 5u);
    store().ResetUploadFiles({rows[0].id});
    EXPECT_EQ(reader.Int("SELECT count(*) FROM upload_files"), 3);
    EXPECT_EQ(reader.Int("SELECT count(*) FROM upload_files WHERE status = 1"), 0);

    reader.Exec("COMMIT");
    EXPECT_EQ(reader.Int("SELECT count(*) FROM upload_files"), 7);
    EXPECT_EQ(reader.Int("SELECT count(*) FROM upload_files WHERE status = 1"), 4);
    EXPECT_EQ(reader.Int("SELECT count(*) FROM upload_jobs"), 2);
}

// Commits only append to the log; the store's own thread copies it back into "storage.dat" once it has grown, so
// the file alone (without its log) holds every committed row afterwards.
TEST_F(StoreJournal, TheCheckpointThreadCopiesTheLogBackIntoTheStoreFile) {
    const int64_t before = store().CompletedCheckpoints();
    AddUploadJob(1, 10000, 400);  // one commit of far more than the pages that make a checkpoint due
    ASSERT_TRUE(FakeFarm::WaitFor([&] { return store().CompletedCheckpoints() > before; }));

    const std::string copy = dir_ + "/alone.dat";
    std::ifstream from(store().path(), std::ios::binary);
    std::ofstream(copy, std::ios::binary) << from.rdbuf();
    store_test::Peer alone(copy);
    EXPECT_EQ(alone.Int("SELECT count(*) FROM upload_files"), 10000);
    EXPECT_EQ(alone.Int("SELECT file_count FROM upload_jobs WHERE job_id = 1"), 10000);

    // The log starts over after a full copy: the next commits are copied back too.
    const int64_t first = store().CompletedCheckpoints();
    AddUploadJob(2, 10000, 400);
    ASSERT_TRUE(FakeFarm::WaitFor([&] { return store().CompletedCheckpoints() > first; }));
    Open();  // a restart finds every row
    EXPECT_EQ(peer().Int("SELECT count(*) FROM upload_files"), 20000);
}

// A long stream of small commits (one result each, as the workers store them) keeps the log within a bound: past
// its hard mark the writers of results wait until the checkpoint thread's copy reached the log's end, so the log
// starts over however busy the store is. Without that the log grows by a page or more with every commit.
TEST_F(StoreJournal, TheLogStaysBoundedUnderALongStreamOfResults) {
    Open(60000);  // the copy, not the wait's limit, ends each wait however slow the disk
    AddUploadJob(1, 1);
    std::vector<UploadFileRow> rows;
    store().GetEntriesToUpload(rows, 1, 1);
    ASSERT_EQ(rows.size(), 1u);
    const int64_t frame = peer().Int("PRAGMA page_size") + 24;
    // The hard mark, the frames of the commit that crossed it, and the log's header.
    const int64_t bound = (WalCheckpointer::kPagesHard + 16) * frame + 32;
    const int commits = 3 * WalCheckpointer::kPagesHard;
    std::error_code ignored;
    uintmax_t peak = 0;
    for (int i = 0; i < commits; ++i) {
        rows[0].modifyTime = i;
        store().AwaitLogRoom();
        ASSERT_EQ(store().EndUploadFile(rows[0], 1, 0, true, 0, nullptr), 1);
        peak = std::max(peak, fs::file_size(store().path() + "-wal", ignored));
    }
    EXPECT_GT(peak, 0u);
    EXPECT_LE(peak, static_cast<uintmax_t>(bound));
    // Every commit is kept all the same.
    EXPECT_EQ(peer().Int("SELECT create_time FROM upload_files"), commits - 1);
}

// The log's bound holds whatever commits, at full speed from several threads: the workers' results, control
// calls and job adds on the callers' threads. A thread samples the log's size all along; once the stream ends the
// log is back under the bound too.
TEST_F(StoreJournal, TheLogStaysBoundedUnderAStreamOfAnyCommitsFromSeveralThreads) {
    Open(60000);
    constexpr int kThreads = 4;
    AddUploadJob(1, kThreads);
    std::vector<UploadFileRow> rows;
    store().GetEntriesToUpload(rows, 1, kThreads);
    ASSERT_EQ(rows.size(), static_cast<size_t>(kThreads));
    const std::string local = MakeFile("added", "x");
    std::atomic<int32_t> nextJob{100};
    // Each makes one small commit on the calling thread (`n` counts that thread's commits).
    struct Stream {
        const char* name;
        std::function<void(int thread, int n)> commit;
    };
    const Stream streams[] = {
        {"priority calls",
         [&](int, int n) { ASSERT_EQ(n % 2 ? store().SetPriorUpload(1) : store().CancelPriorUpload(1), 0); }},
        {"results",
         [&](int thread, int n) {
             UploadFileRow row = rows[thread];
             row.modifyTime = n;
             store().AwaitLogRoom();
             ASSERT_EQ(store().EndUploadFile(row, 1, 0, true, 0, nullptr), 1);
         }},
        {"job adds",
         [&](int, int) {
             const TAG_TRANS_UPLOAD_ENTRY entry = store_test::UploadEntry(local, "r/added");
             ASSERT_EQ(store().AddUploadJobEx(1, nextJob++, 1, &entry), 0);
         }},
        // A download job's add does not wait before it takes the store lock: it waits in its transaction.
        {"download job adds", [&](int, int) { ASSERT_EQ(store().AddDownloadJob(1, nextJob++, dir_.c_str()), 0); }},
        {"job control",
         [&](int, int n) {
             const int32_t command = n % 2 ? JOB_CONTROL_STOP_CMD : JOB_CONTROL_START_CMD;
             ASSERT_NE(store().ControlTheUploadJob(1, 1, command), JOB_CTRL_ERRNO_CMD_DB_ERROR);
         }},
    };
    const int64_t frame = peer().Int("PRAGMA page_size") + 24;
    const uintmax_t bound = (16 << 20) + 64 * frame;
    const std::string log = store().path() + "-wal";
    for (const Stream& stream : streams) {
        std::atomic<bool> streaming{true};
        std::atomic<uintmax_t> peak{0};
        std::thread sampler([&] {
            std::error_code ignored;
            while (streaming) {
                const uintmax_t size = fs::file_size(log, ignored);
                if (!ignored && size > peak) peak = size;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        std::vector<std::thread> writers;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([&, t] {
                for (int n = 0; std::chrono::steady_clock::now() < end && !::testing::Test::HasFatalFailure(); ++n) {
                    stream.commit(t, n);
                }
            });
        }
        for (std::thread& writer : writers) writer.join();
        streaming = false;
        sampler.join();
        EXPECT_LE(peak.load(), bound) << stream.name;
        std::error_code ignored;
        EXPECT_TRUE(FakeFarm::WaitFor([&] { return fs::file_size(log, ignored) <= bound; })) << stream.name;
    }
}

// A reader on another connection that holds its snapshot keeps the copy from the log's end: the results go on
// after one wait of the busy timeout (not one per result, never for good), and once the reader lets go the log is
// copied back whole.
TEST_F(StoreJournal, AReaderHoldingItsSnapshotDelaysTheResultsOnceAndNotForGood) {
    AddUploadJob(1, 1);
    std::vector<UploadFileRow> rows;
    store().GetEntriesToUpload(rows, 1, 1);
    ASSERT_EQ(rows.size(), 1u);
    store_test::Peer reader(store().path());
    reader.Exec("BEGIN");
    EXPECT_EQ(reader.Int("SELECT count(*) FROM upload_files"), 1);

    const int commits = 2 * WalCheckpointer::kPagesHard;
    for (int i = 0; i < commits; ++i) {
        rows[0].modifyTime = i;
        store().AwaitLogRoom();
        ASSERT_EQ(store().EndUploadFile(rows[0], 1, 0, true, 0, nullptr), 1);
    }
    EXPECT_EQ(peer().Int("SELECT create_time FROM upload_files"), commits - 1);

    reader.Exec("COMMIT");
    const int64_t before = store().CompletedCheckpoints();
    rows[0].modifyTime = commits;
    store().AwaitLogRoom();
    ASSERT_EQ(store().EndUploadFile(rows[0], 1, 0, true, 0, nullptr), 1);
    EXPECT_TRUE(FakeFarm::WaitFor([&] { return store().CompletedCheckpoints() > before; }));
}

// The refill's statements are prepared once and used again: each use binds its own user and limit.
TEST_F(StoreJournal, AStatementUsedAgainTakesItsNewParameters) {
    AddUploadJob(1, 5);
    struct Case {
        int32_t uid;
        int32_t limit;
        size_t handed_out;
    };
    const Case cases[] = {{1, 2, 2}, {1, 0, 0}, {2, 10, 0}, {1, 1, 1}, {1, 10, 2}, {1, 10, 0}};
    std::vector<UploadFileRow> rows;
    for (const Case& c : cases) {
        store().GetEntriesToUpload(rows, c.uid, c.limit);
        EXPECT_EQ(rows.size(), c.handed_out) << "uid " << c.uid << ", limit " << c.limit;
    }
    EXPECT_EQ(peer().Int("SELECT count(*) FROM upload_files WHERE status = 1"), 5);
}

}  // namespace
}  // namespace transfer
