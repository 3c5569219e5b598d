// Job store: opening, start-up reset, upload jobs, job control, priorities, locked-file and no-connection failures.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Digest.h"
#include "platform/Result.h"
#include "store/ResultWriter.h"
#include "store_test_support.h"
#include "support/Deadline.h"

using namespace transfer;
using store_test::UploadEntry;

namespace {

class StoreUpload : public store_test::StoreTest {
protected:
    // Adds a job of `files` existing files of `size` bytes each.
    int AddJob(int32_t uid, int32_t jobId, int files, size_t size = 10) {
        std::vector<TAG_TRANS_UPLOAD_ENTRY> entries;
        for (int i = 0; i < files; ++i) {
            const std::string name = "job" + std::to_string(jobId) + "/f" + std::to_string(i);
            entries.push_back(UploadEntry(MakeFile(name, std::string(size, 'x')), "r/" + name));
        }
        return store().AddUploadJobEx(uid, jobId, files, entries.data());
    }
    std::vector<UploadFileRow> Refill(int32_t uid, int32_t limit = 256) {
        std::vector<UploadFileRow> list;
        store().GetEntriesToUpload(list, uid, limit);
        return list;
    }
    // A started result writer whose thread is held inside a write until `held` is released: the results handed
    // meanwhile wait, and share its next transaction.
    std::unique_ptr<ResultWriter> BusyWriter(store_test::HeldWrite& held) {
        auto writer = std::make_unique<ResultWriter>(store());
        writer->Start();
        writer->Hand(held.Write(), [](int) {});
        held.AwaitHolding();
        return writer;
    }
};

TEST_F(StoreUpload, OpenCreatesServersTableDropsPathHashIndexAndKeepsRows) {
    EXPECT_EQ(peer().Int("SELECT COUNT(*) FROM custom_servers"), 0);
    peer().Exec("INSERT INTO custom_servers VALUES ('dl', 'api', 5)");
    peer().Exec("CREATE INDEX path_hash_idx ON upload_files(path_hash)");
    Open();
    EXPECT_EQ(peer().Int("SELECT COUNT(*) FROM custom_servers WHERE job_id = 5"), 1);
    EXPECT_EQ(peer().Int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'path_hash_idx'"), 0);
}

TEST_F(StoreUpload, OpenOfAStoreWithoutTablesOrIndexesAddsThem) {
    // An older store: no custom_servers, none of the helper indexes the engine relies on.
    peer().Exec("DROP TABLE custom_servers; DROP INDEX download_files_id_uid; PRAGMA user_version = 0");
    Open();
    EXPECT_EQ(peer().Int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'custom_servers'"), 1);
    for (const char* index : {"download_files_id_uid", "upload_files_job_status", "download_files_job",
                              "download_files_pending"}) {
        EXPECT_EQ(peer().Int(std::string("SELECT COUNT(*) FROM sqlite_master WHERE name = '") + index + "'"), 1)
            << index;
    }
}

TEST_F(StoreUpload, OpenFailsWhenTheFileCannotBeOpened) {
    store_test::LogCapture log;
    LocalStorage missing(dir_ + "/no/such/folder");
    EXPECT_EQ(missing.InitSorage(), -1);
    EXPECT_TRUE(log.Has("error Can't open database: ")) << log.Text();
    EXPECT_FALSE(log.Has("Init localstorage finished.")) << log.Text();
    // Every operation then reports failure instead of touching a connection that is not there.
    EXPECT_EQ(missing.ControlTheUploadJob(1, 1, JOB_CONTROL_START_CMD), JOB_CTRL_ERRNO_JOB_IS_NOT_EXIST);
}

TEST_F(StoreUpload, StartUpResetMakesInFlightFilesPendingAndRecomputesDownloadTotals) {
    ASSERT_EQ(AddJob(1, 10, 3), 0);
    peer().Exec("UPDATE upload_files SET status = 1 WHERE id IN (SELECT id FROM upload_files LIMIT 2)");
    peer().Exec("UPDATE upload_files SET status = 2, error = 8 WHERE status = 0");
    peer().Exec("INSERT INTO download_jobs (job_id, uid, download_dir, total_bytes, download_bytes) "
                "VALUES (20, 1, '/d/', 999, 999)");
    peer().Exec("INSERT INTO download_files (id, uid, job_id, file_size, downloading, is_downloaded, error) VALUES "
                "(1, 1, 20, 100, 1, 0, 0), (2, 1, 20, 40, 0, 1, 0), (3, 1, 20, 7, 0, 1, 8)");
    // A store written before schema versions, whose totals' trigger still counts files finished with an error,
    // gets the current one.
    peer().Exec("PRAGMA user_version = 0");
    peer().Exec("DROP TRIGGER download_totals_update");
    peer().Exec("CREATE TRIGGER download_totals_update AFTER UPDATE OF is_downloaded ON download_files BEGIN "
                "UPDATE download_jobs SET download_bytes = download_bytes + NEW.file_size WHERE job_id = NEW.job_id; "
                "END");
    Open();
    EXPECT_EQ(peer().Int("SELECT COUNT(*) FROM upload_files WHERE status = 0"), 2);
    EXPECT_EQ(peer().Int("SELECT COUNT(*) FROM upload_files WHERE status = 2 AND error = 8"), 1);
    EXPECT_EQ(peer().Int("SELECT COUNT(*) FROM download_files WHERE downloading > 0"), 0);
    EXPECT_EQ(peer().Int("SELECT total_bytes FROM download_jobs WHERE job_id = 20"), 147);
    // Only files downloaded without error count; one given up after an error is finished all the same.
    EXPECT_EQ(peer().Int("SELECT download_bytes FROM download_jobs WHERE job_id = 20"), 40);
    EXPECT_EQ(peer().Int("SELECT file_count FROM download_jobs WHERE job_id = 20"), 3);
    EXPECT_EQ(peer().Int("SELECT done_file_count FROM download_jobs WHERE job_id = 20"), 2);
    // Live: a file's error cleared counts it.
    peer().Exec("UPDATE download_files SET error = 0 WHERE id = 3");
    EXPECT_EQ(peer().Int("SELECT download_bytes FROM download_jobs WHERE job_id = 20"), 47);
}

TEST_F(StoreUpload, AddStoresJobAndFilesWithSizesAndFailures) {
    const std::string present = MakeFile("a.bin", "12345");
    const std::string quoted = MakeFile("it's here.bin", "123");
    const std::vector<TAG_TRANS_UPLOAD_ENTRY> entries = {
        UploadEntry(present, "scene/a.bin", 1),
        UploadEntry(dir_ + "/missing.bin", "scene/missing.bin"),
        UploadEntry(quoted, "scene/it's'; DROP TABLE upload_jobs;--"),
        UploadEntry(present, "scene/a.bin"),
    };
    ASSERT_EQ(store().AddUploadJobEx(7, 42, 4, entries.data()), 0);

    EXPECT_EQ(peer().Int("SELECT file_count FROM upload_jobs WHERE job_id = 42"), 4);
    EXPECT_EQ(peer().Int("SELECT total_bytes FROM upload_jobs WHERE job_id = 42"), 5 + 3 + 5);
    EXPECT_EQ(peer().Int("SELECT uid FROM upload_jobs WHERE job_id = 42"), 7);
    EXPECT_EQ(peer().Int("SELECT status FROM upload_jobs WHERE job_id = 42"), 1);
    EXPECT_EQ(peer().Int("SELECT priority FROM upload_jobs WHERE job_id = 42"), 2147483647);
    EXPECT_EQ(peer().Int("SELECT upload_bytes FROM upload_jobs WHERE job_id = 42"), 0);

    // A file that could not be queried is stored pending, for a worker to give up and report, with the failure
    // code as its size.
    EXPECT_EQ(peer().Int("SELECT status FROM upload_files WHERE remote_path = 'scene/missing.bin'"), 0);
    EXPECT_EQ(peer().Int("SELECT error FROM upload_files WHERE remote_path = 'scene/missing.bin'"), 0);
    EXPECT_EQ(peer().Int("SELECT file_size FROM upload_files WHERE remote_path = 'scene/missing.bin'"),
              kErrorNoSuchFile);
    EXPECT_EQ(peer().Int("SELECT file_type FROM upload_files WHERE file_size = 5 ORDER BY id LIMIT 1"), 1);

    // Quotes reach the store exactly as given.
    EXPECT_EQ(peer().Text("SELECT local_path FROM upload_files WHERE file_size = 3"), quoted);
    EXPECT_EQ(peer().Text("SELECT remote_path FROM upload_files WHERE file_size = 3"),
              "scene/it's'; DROP TABLE upload_jobs;--");

    // Same remote path in one job: two rows with the same hash of "remote|job".
    EXPECT_EQ(peer().Int("SELECT COUNT(*) FROM upload_files WHERE path_hash = '" +
                         DigestHex(DigestAlgorithm::kMd5, std::string("scene/a.bin|42")) + "'"),
              2);
}

TEST_F(StoreUpload, AddRefusals) {
    const std::string file = MakeFile("a.bin", "1");
    const TAG_TRANS_UPLOAD_ENTRY good = UploadEntry(file, "r/a.bin");
    TAG_TRANS_UPLOAD_ENTRY unterminated = good;
    std::memset(unterminated.remote_path, 'x', sizeof unterminated.remote_path);
    ASSERT_EQ(store().AddUploadJobEx(1, 5, 1, &good), 0);

    struct Case {
        const char* name;
        int32_t uid;
        int32_t jobId;
        std::vector<TAG_TRANS_UPLOAD_ENTRY> entries;
        int32_t count;
        bool nullArray;
        int expected;
    };
    const Case cases[] = {
        {"stored job, same user", 1, 5, {good}, 1, false, JOB_CTRL_ERRNO_JOB_IS_ALREADY_EXIST},
        {"stored job, other user", 2, 5, {good}, 1, false, JOB_CTRL_ERRNO_JOB_IS_ALREADY_EXIST},
        // The empty remote path is refused before the job is looked up, also for a stored job.
        {"empty remote path after a sound entry", 1, 6, {good, UploadEntry(file, "")}, 2, false,
         ERROR_INVALID_PARAMETERS},
        {"empty remote path on a stored job", 1, 5, {UploadEntry(file, "")}, 1, false, ERROR_INVALID_PARAMETERS},
        {"null array with entries", 1, 7, {}, 3, true, ERROR_INVALID_PARAMETERS},
        {"negative count", 1, 8, {}, -1, false, ERROR_INVALID_PARAMETERS},
        {"path without its end", 1, 9, {unterminated}, 1, false, ERROR_INVALID_PARAMETERS},
    };
    store_test::LogCapture log;
    for (const Case& c : cases) {
        EXPECT_EQ(store().AddUploadJobEx(c.uid, c.jobId, c.count, c.nullArray ? nullptr : c.entries.data()),
                  c.expected)
            << c.name;
    }
    EXPECT_EQ(peer().Int("SELECT COUNT(*) FROM upload_jobs"), 1);
    EXPECT_EQ(peer().Int("SELECT COUNT(*) FROM upload_files"), 1);
    EXPECT_TRUE(log.Has("error AddUploadJobEx: exist job, 5\n")) << log.Text();
    EXPECT_TRUE(log.Has("info jobid: 6 local_path: " + file + ", remote_path: \n")) << log.Text();
}

TEST_F(StoreUpload, EmptyJobIsStoredDone) {
    ASSERT_EQ(store().AddUploadJobEx(1, 3, 0, nullptr), 0);
    StoredJobState state;
    EXPECT_EQ(store().GetUploadJobState(3, state), 0);
    EXPECT_EQ(state.fileCount, 0);
    EXPECT_EQ(state.totalBytes, 0);
    EXPECT_EQ(state.status, JOB_STATUS_DONE);
}

TEST_F(StoreUpload, RefillTakesBestPriorityThenOldestAndMarksFilesTaken) {
    ASSERT_EQ(AddJob(1, 100, 2), 0);  // oldest
    ASSERT_EQ(AddJob(1, 200, 2), 0);
    ASSERT_EQ(AddJob(1, 300, 2), 0);  // newest, made first below
    ASSERT_EQ(AddJob(2, 400, 2), 0);  // another user
    ASSERT_EQ(AddJob(1, 500, 2), 0);  // stopped
    peer().Exec("UPDATE upload_jobs SET create_time = job_id");  // creation order independent of the clock
    ASSERT_EQ(store().ControlTheUploadJob(1, 500, JOB_CONTROL_STOP_CMD), 0);
    ASSERT_EQ(store().SetPriorUpload(300), 0);

    std::vector<UploadFileRow> first = Refill(1, 3);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0].jobId, 300);
    EXPECT_EQ(first[1].jobId, 300);
    EXPECT_EQ(first[2].jobId, 100);
    EXPECT_EQ(first[0].uid, 1);
    EXPECT_EQ(first[0].fileSize, 10);
    EXPECT_EQ(first[0].fileType, 2);
    EXPECT_EQ(first[0].localPath.rfind(dir_, 0), 0u);
    EXPECT_GT(first[0].modifyTime, 0);
    EXPECT_EQ(peer().Int("SELECT COUNT(*) FROM upload_files WHERE status = 1"), 3);

    std::vector<UploadFileRow> rest = Refill(1);
    ASSERT_EQ(rest.size(), 3u);
    EXPECT_EQ(rest[0].jobId, 100);
    EXPECT_EQ(rest[1].jobId, 200);
    EXPECT_TRUE(Refill(1).empty());
    EXPECT_TRUE(Refill(1, 0).empty());

    // A drain puts taken files back; the next refill hands them out again.
    std::vector<uint64_t> ids;
    for (const UploadFileRow& row : first) ids.push_back(row.id);
    store().ResetUploadFiles(ids);
    EXPECT_EQ(Refill(1).size(), 3u);
}

TEST_F(StoreUpload, RefillLeavesOutFilesWhoseMarkFailed) {
    ASSERT_EQ(AddJob(1, 1, 3), 0);
    const int64_t refused = peer().Int("SELECT MIN(id) FROM upload_files");
    peer().Exec("CREATE TRIGGER refuse BEFORE UPDATE OF status ON upload_files WHEN OLD.id = " +
                std::to_string(refused) + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    const std::vector<UploadFileRow> rows = Refill(1);
    ASSERT_EQ(rows.size(), 2u);
    for (const UploadFileRow& row : rows) EXPECT_NE(static_cast<int64_t>(row.id), refused);
    // Still pending in the store, so it is handed out once it can be marked.
    peer().Exec("DROP TRIGGER refuse");
    const std::vector<UploadFileRow> later = Refill(1);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(static_cast<int64_t>(later[0].id), refused);
}

// A per-row statement that cannot be prepared (here a trigger names a missing table) fails each row like a failed
// step does: nothing is handed out twice and nothing touches the missing statement.
TEST_F(StoreUpload, AStatementThatCannotBePreparedFailsItsRows) {
    ASSERT_EQ(AddJob(1, 1, 2), 0);
    peer().Exec("CREATE TRIGGER broken BEFORE UPDATE OF status ON upload_files BEGIN "
                "UPDATE no_such_table SET x = 1; END");
    EXPECT_TRUE(Refill(1).empty());
    store().ResetUploadFiles({1, 2});
    EXPECT_EQ(peer().Int("SELECT COUNT(*) FROM upload_files WHERE status = 0"), 2);
    peer().Exec("DROP TRIGGER broken");
    EXPECT_EQ(Refill(1).size(), 2u);
}

TEST_F(StoreUpload, FileIdsAreNeverReusedAfterADelete) {
    ASSERT_EQ(AddJob(1, 1, 3), 0);
    const int64_t last = peer().Int("SELECT MAX(id) FROM upload_files");
    ASSERT_EQ(store().ControlTheUploadJob(1, 1, JOB_CONTROL_DELETE_CMD), 0);
    ASSERT_EQ(AddJob(1, 2, 1), 0);
    EXPECT_GT(peer().Int("SELECT MIN(id) FROM upload_files"), last);
}

TEST_F(StoreUpload, FileResultsAndJobCompletion) {
    ASSERT_EQ(AddJob(1, 9, 2, 100), 0);
    std::vector<UploadFileRow> rows = Refill(1);
    ASSERT_EQ(rows.size(), 2u);

    // A one-request upload stores its fresh digest, size and modify time with its result, in one transaction with
    // its job's bytes and the test whether the job is done.
    rows[0].digest = "abc";
    rows[0].fileSize = 120;
    rows[0].modifyTime = 1700000000;
    StoredJobState settled;
    EXPECT_EQ(store().EndUploadFile(rows[0], 2, 0, true, 120, &settled), 1);
    const std::string first = " FROM upload_files WHERE id = " + std::to_string(rows[0].id);
    EXPECT_EQ(peer().Text("SELECT digest" + first), "abc");
    EXPECT_EQ(peer().Int("SELECT file_size" + first), 120);
    EXPECT_EQ(peer().Int("SELECT create_time" + first), 1700000000);
    EXPECT_EQ(peer().Int("SELECT status" + first), 2);
    EXPECT_EQ(settled.jobId, 9);
    EXPECT_EQ(settled.status, JOB_STATUS_TRANSFERING);
    EXPECT_EQ(settled.storedBytes, 120);
    EXPECT_EQ(settled.totalBytes, 220);  // the job's total follows the size the file was sent with

    // A block-wise upload stores them first; an empty digest is marked.
    const std::string second = " FROM upload_files WHERE id = " + std::to_string(rows[1].id);
    rows[1].digest.clear();
    EXPECT_EQ(store().UpdateUploadFileInfo(rows[1]), 0);
    EXPECT_EQ(peer().Int("SELECT error" + second), 1);
    // Pending again: the result and the digest are stored, the job is not settled.
    rows[1].digest = "def";
    EXPECT_EQ(store().EndUploadFile(rows[1], 0, 12, true, 0, nullptr), 1);
    EXPECT_EQ(peer().Int("SELECT status" + second), 0);
    EXPECT_EQ(peer().Int("SELECT error" + second), 12);
    EXPECT_EQ(peer().Text("SELECT digest" + second), "def");

    StoredJobState state;
    ASSERT_EQ(store().GetUploadJobState(9, state), 0);
    EXPECT_EQ(state.jobId, 9);
    EXPECT_EQ(state.uid, 1);
    EXPECT_EQ(state.fileCount, 2);
    EXPECT_EQ(state.doneFileCount, 1);
    EXPECT_EQ(state.totalBytes, 220);
    EXPECT_EQ(state.storedBytes, 120);
    EXPECT_EQ(state.status, JOB_STATUS_TRANSFERING);

    // A given-up file is finished too: with it the job is done, and its bytes stay as they were; only the file
    // that arrived counts done.
    EXPECT_EQ(store().EndUploadFile(rows[1], 2, ERROR_HTTP_403, false, 0, &settled), 1);
    EXPECT_EQ(settled.status, JOB_STATUS_DONE);
    EXPECT_EQ(settled.doneFileCount, 1);
    EXPECT_EQ(settled.storedBytes, 120);
    EXPECT_EQ(peer().Int("SELECT status FROM upload_jobs WHERE job_id = 9"), JOB_STATUS_DONE);
    ASSERT_EQ(store().GetUploadJobState(9, state), 0);
    EXPECT_EQ(state.status, JOB_STATUS_DONE);

    // A finished file keeps its result: a second report neither counts its bytes nor takes it back.
    StoredJobState again;
    EXPECT_EQ(store().EndUploadFile(rows[1], 2, 0, false, 80, &again), 0);
    EXPECT_EQ(store().EndUploadFile(rows[0], 0, 4, false, 0, nullptr), 0);
    EXPECT_EQ(peer().Int("SELECT error" + second), ERROR_HTTP_403);
    EXPECT_EQ(peer().Int("SELECT status" + first), 2);
    EXPECT_EQ(peer().Int("SELECT upload_bytes FROM upload_jobs WHERE job_id = 9"), 120);

    // A row that is gone changes nothing; a job that is not stored has no state.
    ASSERT_EQ(store().DeleteUploadJob(9), 0);
    StoredJobState gone;
    EXPECT_EQ(store().EndUploadFile(rows[0], 2, 0, false, 120, &gone), 0);
    EXPECT_EQ(gone.jobId, 0);
    EXPECT_EQ(store().DeleteUploadJob(9), 0);
    StoredJobState unknown;
    EXPECT_EQ(store().GetUploadJobState(9, unknown), -1);
    EXPECT_EQ(store().SettleUploadJob(9, unknown), -1);
    EXPECT_EQ(unknown.jobId, 0);
}

// A result whose write throws is a failed write (its report gets -1, nothing of it is stored) and a report that
// throws is logged; the results that share the writer's transaction are stored and followed all the same, and the
// writer goes on serving.
TEST_F(StoreUpload, AWriteOrAReportThatThrowsFailsAloneAndTheWriterGoesOn) {
    ASSERT_EQ(AddJob(1, 9, 4), 0);
    const std::vector<UploadFileRow> rows = Refill(1);
    ASSERT_EQ(rows.size(), 4u);
    store_test::LogCapture log;
    store_test::HeldWrite held;
    const std::unique_ptr<ResultWriter> writer = BusyWriter(held);

    std::mutex lock;
    std::condition_variable reported;
    std::vector<int> written(rows.size(), 99);
    auto report = [&](size_t i) {
        return [&, i](int result) {
            std::lock_guard<std::mutex> hold(lock);
            written[i] = result;
            reported.notify_all();
        };
    };
    auto finish = [&](size_t i) {
        return [&, i] {
            LocalStorage::UploadRecord record;
            return store().RecordUploadEnd(rows[i], 2, 0, false, 0, false, record);
        };
    };
    writer->Hand([&]() -> int {
        finish(0)();
        throw std::bad_alloc();
    }, report(0));
    writer->Hand(finish(1), [&](int result) {
        report(1)(result);
        throw std::runtime_error("report of file 1");
    });
    writer->Hand(finish(2), report(2));
    held.Release();
    // The writer still serves after both.
    writer->Hand(finish(3), report(3));
    {
        std::unique_lock<std::mutex> hold(lock);
        ASSERT_TRUE(reported.wait_for(hold, TestDeadline(), [&] { return written[3] != 99; }));
        EXPECT_EQ(written, (std::vector<int>{-1, 0, 0, 0}));
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(peer().Int("SELECT status FROM upload_files WHERE id = " + std::to_string(rows[i].id)), i ? 2 : 1)
            << i;
    }
    EXPECT_TRUE(writer->IsRunning());
    EXPECT_TRUE(log.Has("a write failed: std::bad_alloc")) << log.Text();
    EXPECT_TRUE(log.Has("a stored result's report failed: report of file 1")) << log.Text();
}

// Results handed to the store side while it is busy are stored together, before anything that follows any of them
// runs, and what follows each runs in the order they were handed; a stop stores every result handed before it, and
// one handed after the writer ended is stored on the caller's thread.
TEST_F(StoreUpload, HandedResultsAreStoredTogetherBeforeTheirReportsAndAllOfThemBeforeTheWriterEnds) {
    constexpr int kFiles = 6;
    ASSERT_EQ(AddJob(1, 9, kFiles + 1, 100), 0);
    const std::vector<UploadFileRow> rows = Refill(1);
    ASSERT_EQ(rows.size(), static_cast<size_t>(kFiles + 1));
    store_test::HeldWrite held;
    const std::unique_ptr<ResultWriter> writer = BusyWriter(held);

    std::mutex lock;
    std::vector<int> reported;         // the order the reports ran in
    std::vector<int64_t> storedSeen;   // finished files a peer saw at each report
    for (int i = 0; i < kFiles; ++i) {
        auto record = std::make_shared<LocalStorage::UploadRecord>();
        writer->Hand(
            [this, &rows, i, record] { return store().RecordUploadEnd(rows[i], 2, 0, false, 100, true, *record); },
            [&, i, record](int written) {
                EXPECT_EQ(written, 0);
                EXPECT_EQ(record->changed, 1);
                std::lock_guard<std::mutex> hold(lock);
                reported.push_back(i);
                storedSeen.push_back(peer().Int("SELECT count(*) FROM upload_files WHERE status = 2"));
            });
    }
    // Nothing is stored while the store side is busy; the workers that handed them went on.
    EXPECT_EQ(peer().Int("SELECT count(*) FROM upload_files WHERE status = 2"), 0);
    writer->Stop();  // a clean-up: what was handed is stored all the same
    held.Release();
    writer->Join();
    ASSERT_EQ(reported.size(), static_cast<size_t>(kFiles));
    for (int i = 0; i < kFiles; ++i) {
        EXPECT_EQ(reported[i], i);
        EXPECT_EQ(storedSeen[i], kFiles) << i;  // every result of the batch was stored before the first report
    }
    EXPECT_EQ(peer().Int("SELECT upload_bytes FROM upload_jobs WHERE job_id = 9"), 100 * kFiles);

    // The writer has ended: a late result is stored, and followed, before Hand returns.
    bool followed = false;
    auto record = std::make_shared<LocalStorage::UploadRecord>();
    writer->Hand([&] { return store().RecordUploadEnd(rows[kFiles], 2, 0, false, 100, true, *record); },
                 [&](int written) { followed = written == 0; });
    EXPECT_TRUE(followed);
    EXPECT_EQ(record->settled.status, JOB_STATUS_DONE);
}

// The results of files that end at the same time share transactions. One the store refuses (a trigger here) takes
// none of the others with it: each of them is stored once, its bytes counted once, and the job ends exactly once,
// with its last file.
TEST_F(StoreUpload, ResultsStoredTogetherAreEachStoredOnceAndTheJobEndsOnce) {
    constexpr int kFiles = 8;
    ASSERT_EQ(AddJob(1, 9, kFiles, 100), 0);
    std::vector<UploadFileRow> rows = Refill(1);
    ASSERT_EQ(rows.size(), static_cast<size_t>(kFiles));
    const uint64_t refused = rows[3].id;
    peer().Exec("CREATE TRIGGER refuse BEFORE UPDATE OF status ON upload_files WHEN NEW.id = " +
                std::to_string(refused) + " BEGIN SELECT RAISE(ABORT, 'refused'); END");

    // A write of ours holds the shared transaction until every file's thread has started, so they queue up
    // behind it and share the next one; what is checked holds however they share.
    store_test::HeldWrite held;
    std::thread holder([&] { store().WriteTogether(held.Write()); });
    held.AwaitHolding();
    std::vector<int> results(kFiles, 99);
    std::vector<StoredJobState> settled(kFiles);
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kFiles; ++i) {
        threads.emplace_back([&, i] {
            ++started;
            results[i] = store().EndUploadFile(rows[i], 2, 0, false, 100, &settled[i]);
        });
    }
    while (started < kFiles) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // time to reach the queue
    held.Release();
    holder.join();
    for (std::thread& thread : threads) thread.join();

    for (int i = 0; i < kFiles; ++i) {
        EXPECT_EQ(results[i], rows[i].id == refused ? -1 : 1) << i;
        EXPECT_EQ(settled[i].status, rows[i].id == refused ? 0 : JOB_STATUS_TRANSFERING) << i;
    }
    EXPECT_EQ(peer().Int("SELECT count(*) FROM upload_files WHERE status = 2"), kFiles - 1);
    EXPECT_EQ(peer().Int("SELECT status FROM upload_files WHERE id = " + std::to_string(refused)), 1);
    EXPECT_EQ(peer().Int("SELECT upload_bytes FROM upload_jobs WHERE job_id = 9"), 100 * (kFiles - 1));

    // Kept and stored later, the refused result ends the job.
    peer().Exec("DROP TRIGGER refuse");
    StoredJobState last;
    EXPECT_EQ(store().EndUploadFile(rows[3], 2, 0, false, 100, &last), 1);
    EXPECT_EQ(last.status, JOB_STATUS_DONE);
    EXPECT_EQ(last.doneFileCount, kFiles);
    EXPECT_EQ(peer().Int("SELECT upload_bytes FROM upload_jobs WHERE job_id = 9"), 100 * kFiles);
}

TEST_F(StoreUpload, JobControlCommands) {
    struct Case {
        const char* name;
        int32_t storedStatus;  // 0: no job stored
        int32_t uid;
        int32_t command;
        int expected;
        int32_t statusAfter;  // -1: job gone
    };
    const Case cases[] = {
        {"check of a stored job", 1, 1, JOB_CONTROL_CHECK_CMD, JOB_CTRL_ERRNO_CMD_DO_NOT_SUPPORT, 1},
        {"check of an unknown job", 0, 1, JOB_CONTROL_CHECK_CMD, JOB_CTRL_ERRNO_CMD_DO_NOT_SUPPORT, -1},
        {"start of an unknown job", 0, 1, JOB_CONTROL_START_CMD, JOB_CTRL_ERRNO_JOB_IS_NOT_EXIST, -1},
        {"stop of another user's job", 1, 2, JOB_CONTROL_STOP_CMD, JOB_CTRL_ERRNO_JOB_IS_NOT_EXIST, 1},
        {"stop", 1, 1, JOB_CONTROL_STOP_CMD, 0, 2},
        {"start of a stopped job", 2, 1, JOB_CONTROL_START_CMD, 0, 1},
        {"restart of a stopped job", 2, 1, JOB_CONTROL_RESTART_CMD, 0, 1},
        {"start of a done job", 3, 1, JOB_CONTROL_START_CMD, JOB_CTRL_ERRNO_JOB_IS_ALREADY_DONE, 3},
        {"stop of a done job", 3, 1, JOB_CONTROL_STOP_CMD, JOB_CTRL_ERRNO_JOB_IS_ALREADY_DONE, 3},
        {"restart of a done job", 3, 1, JOB_CONTROL_RESTART_CMD, 0, 1},
        {"command 0", 2, 1, 0, 0, 2},
        {"command 6", 2, 1, 6, 0, 2},
        {"delete", 1, 1, JOB_CONTROL_DELETE_CMD, 0, -1},
    };
    int32_t jobId = 1000;
    for (const Case& c : cases) {
        ++jobId;
        if (c.storedStatus != 0) {
            ASSERT_EQ(AddJob(1, jobId, 2), 0);
            peer().Exec("UPDATE upload_jobs SET status = " + std::to_string(c.storedStatus) +
                        " WHERE job_id = " + std::to_string(jobId));
        }
        EXPECT_EQ(store().ControlTheUploadJob(c.uid, jobId, c.command), c.expected) << c.name;
        const std::string where = " WHERE job_id = " + std::to_string(jobId);
        if (c.statusAfter < 0) {
            EXPECT_EQ(peer().Int("SELECT COUNT(*) FROM upload_jobs" + where), 0) << c.name;
            EXPECT_EQ(peer().Int("SELECT COUNT(*) FROM upload_files" + where), 0) << c.name;
        } else {
            EXPECT_EQ(peer().Int("SELECT status FROM upload_jobs" + where), c.statusAfter) << c.name;
            EXPECT_EQ(peer().Int("SELECT COUNT(*) FROM upload_files" + where), 2) << c.name;
        }
    }
}

TEST_F(StoreUpload, PrioritiesAndJobLists) {
    ASSERT_EQ(AddJob(1, 1, 1), 0);
    ASSERT_EQ(AddJob(1, 2, 1), 0);
    ASSERT_EQ(AddJob(2, 3, 1), 0);
    ASSERT_EQ(store().SetPriorUpload(1), 0);
    EXPECT_EQ(peer().Int("SELECT priority FROM upload_jobs WHERE job_id = 1"), 2147483646);
    // The minimum is taken over every user's jobs.
    ASSERT_EQ(store().SetPriorUpload(3), 0);
    EXPECT_EQ(peer().Int("SELECT priority FROM upload_jobs WHERE job_id = 3"), 2147483645);
    ASSERT_EQ(store().CancelPriorUpload(3), 0);
    EXPECT_EQ(peer().Int("SELECT priority FROM upload_jobs WHERE job_id = 3"), 2147483647);

    peer().Exec("INSERT INTO download_jobs (job_id, uid) VALUES (7, 1), (8, 1)");
    ASSERT_EQ(store().SetPriorDownload(8), 0);
    ASSERT_EQ(store().SetPriorDownload(7), 0);
    EXPECT_EQ(peer().Int("SELECT priority FROM download_jobs WHERE job_id = 7"), 2147483645);
    ASSERT_EQ(store().CancelPriorDownload(7), 0);
    EXPECT_EQ(peer().Int("SELECT priority FROM download_jobs WHERE job_id = 7"), 2147483647);

    ASSERT_EQ(store().ControlTheUploadJob(1, 2, JOB_CONTROL_STOP_CMD), 0);
    std::vector<int32_t> ids;
    store().GetTransferringUploadJobIds(1, ids);
    EXPECT_EQ(ids, std::vector<int32_t>{1});
    EXPECT_EQ(store().TestProbe(), 0);
}

// Another connection holds the write lock of "storage.dat": every write that needs the file must fail as a whole,
// be reported, and leave the connection usable once the lock is gone.
TEST_F(StoreUpload, ALockedFileFailsWritesAsAWholeAndTheStoreRecovers) {
    ASSERT_EQ(AddJob(1, 1, 3), 0);
    const std::string file = MakeFile("b.bin", "xy");
    const TAG_TRANS_UPLOAD_ENTRY entry = UploadEntry(file, "r/b.bin");

    std::vector<UploadFileRow> list;
    {
        store_test::LogCapture log;
        store_test::Locker locker(store().path());
        EXPECT_EQ(store().AddUploadJobEx(1, 2, 1, &entry), JOB_CTRL_ERRNO_CMD_DB_ERROR);
        store().GetEntriesToUpload(list, 1, 256);
        EXPECT_TRUE(list.empty());
        EXPECT_EQ(store().ControlTheUploadJob(1, 1, JOB_CONTROL_DELETE_CMD), JOB_CTRL_ERRNO_CMD_DB_ERROR);
        EXPECT_TRUE(log.Has("error begin transaction failed: database is locked\n")) << log.Text();
    }

    EXPECT_EQ(peer().Int("SELECT COUNT(*) FROM upload_jobs WHERE job_id = 2"), 0);
    EXPECT_EQ(peer().Int("SELECT COUNT(*) FROM upload_files WHERE status = 1"), 0);
    EXPECT_EQ(store().AddUploadJobEx(1, 2, 1, &entry), 0);
    store().GetEntriesToUpload(list, 1, 256);
    EXPECT_EQ(list.size(), 4u);
}

// A lock that ends within the busy timeout only delays a write.
TEST_F(StoreUpload, AWriteWaitsForALockThatEnds) {
    LocalStorage patient(dir_, 10000);
    ASSERT_EQ(patient.InitSorage(), 0);
    const TAG_TRANS_UPLOAD_ENTRY entry = UploadEntry(MakeFile("c.bin", "x"), "r/c.bin");
    auto locker = std::make_unique<store_test::Locker>(patient.path());
    std::thread release([&locker] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // holds the file while the add waits
        locker.reset();
    });
    EXPECT_EQ(patient.AddUploadJobEx(1, 3, 1, &entry), 0);
    release.join();
    EXPECT_EQ(peer().Int("SELECT COUNT(*) FROM upload_jobs WHERE job_id = 3"), 1);
}

TEST(StoreWithoutConnection, EveryOperationReportsItsFailure) {
    LocalStorage store("/nonexistent-store-dir");  // never opened
    const TAG_TRANS_UPLOAD_ENTRY entry = UploadEntry("/etc/hostname", "r");
    const TAG_TRANS_DOWNLOAD_ENTRY item = store_test::DownloadItem("a.png", 1);
    StoredJobState state;
    std::vector<UploadFileRow> up;
    std::vector<DownloadFileRow> down;
    std::string text;
    int32_t percent = -7;
    int32_t status = -7;

    EXPECT_EQ(store.AddUploadJobEx(1, 1, 1, &entry), JOB_CTRL_ERRNO_CMD_DB_ERROR);
    store.GetEntriesToUpload(up, 1, 10);
    EXPECT_TRUE(up.empty());
    EXPECT_EQ(store.GetUploadJobState(1, state), JOB_CTRL_ERRNO_CMD_DB_ERROR);  // not "no such job"
    EXPECT_EQ(store.ControlTheUploadJob(1, 1, JOB_CONTROL_START_CMD), JOB_CTRL_ERRNO_JOB_IS_NOT_EXIST);
    EXPECT_EQ(store.EndUploadFile(UploadFileRow(), 2, 0, false, 0, nullptr), -1);
    EXPECT_EQ(store.SetPriorUpload(1), -1);
    EXPECT_EQ(store.AddDownloadJob(1, 1, "/out"), JOB_CTRL_ERRNO_CMD_DB_ERROR);
    EXPECT_EQ(store.AddDownloadTheFileJob(1, 1, 1, &item, "/out"), JOB_CTRL_ERRNO_CMD_DB_ERROR);
    store.GetEntriesToDownload(down, 1, 10);
    EXPECT_TRUE(down.empty());
    EXPECT_EQ(store.DowloadComplete(DownloadFileRow(), 0, status), -1);
    EXPECT_EQ(store.GetDownloadPorogress(1, percent, status), -1);
    EXPECT_EQ(percent, -7);
    EXPECT_EQ(store.ControlTheDownloadJob(1, 1, JOB_CONTROL_STOP_CMD), JOB_CTRL_ERRNO_JOB_IS_NOT_EXIST);
    EXPECT_NE(store.GetDownloadJobDir(1, text), 0);
    bool listAgain = true;
    EXPECT_EQ(store.RefreshDownloadJob(1, listAgain), ERROR_NO_SUCH_JOB);
    EXPECT_FALSE(listAgain);
    EXPECT_NE(store.PruneUnlistedFiles(1, {}), 0);
    EXPECT_NE(store.SetTransferServers(1, "a", "b"), 0);
    EXPECT_EQ(store.GetDlapiPrefix(1), "");
    EXPECT_NE(store.ResetDataStatus(), 0);
    EXPECT_NE(store.TestProbe(), 0);
    int32_t count = 0;
    int64_t cursor = 0;
    bool stop = false;
    EXPECT_EQ(store.ImportQueryDownloadFiles(R"({"Code":0,"HttpUrl":"","Files":[]})", count, cursor, status, stop,
                                             nullptr),
              -1);
}

}  // namespace
