// Job store: download jobs, refill, completion, progress, control, refresh and prune, and the list and folder
// imports of the download-list synchronisation.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Clock.h"
#include "store_test_support.h"

using namespace transfer;
using store_test::DownloadItem;

namespace {

namespace fs = std::filesystem;

class StoreDownload : public store_test::StoreTest {
protected:
    // A job of user 1 with folder dir_/out/ and the given files (id, path, size, digest, is_downloaded).
    struct File {
        int64_t id;
        std::string path;
        int64_t size;
        std::string digest;
        int downloaded;
    };
    void StoreJob(int32_t jobId, const std::vector<File>& files, int renderStatus = 2, int dirCount = 0) {
        ASSERT_EQ(store().AddDownloadJob(1, jobId, (dir_ + "/out").c_str()), 0);
        peer().Exec("UPDATE download_jobs SET render_status = " + std::to_string(renderStatus) +
                    ", dir_count = " + std::to_string(dirCount) + " WHERE job_id = " + std::to_string(jobId));
        for (const File& f : files) {
            peer().Exec("INSERT INTO download_files (id, uid, job_id, file_size, url, path, digest, is_downloaded) "
                        "VALUES (" + std::to_string(f.id) + ", 1, " + std::to_string(jobId) + ", " +
                        std::to_string(f.size) + ", '" + f.path + "', '" + f.path + "', '" + f.digest + "', " +
                        std::to_string(f.downloaded) + ")");
        }
    }
    int64_t JobInt(const char* column, int32_t jobId) {
        return peer().Int(std::string("SELECT ") + column + " FROM download_jobs WHERE job_id = " +
                          std::to_string(jobId));
    }
    int64_t FileInt(const char* column, int64_t id) {
        return peer().Int(std::string("SELECT ") + column + " FROM download_files WHERE id = " + std::to_string(id));
    }
    std::vector<DownloadFileRow> Refill(int32_t uid, int32_t limit = 256) {
        std::vector<DownloadFileRow> list;
        store().GetEntriesToDownload(list, uid, limit);
        return list;
    }
};

TEST_F(StoreDownload, AddByJobIdNormalisesTheFolder) {
    struct Case {
        const char* folder;
        std::string stored;
    };
    const Case cases[] = {
        {"/data/out", "/data/out/"},
        {"/data/out/", "/data/out/"},
        {"", "/"},
        {nullptr, "/"},
    };
    int32_t jobId = 0;
    for (const Case& c : cases) {
        ASSERT_EQ(store().AddDownloadJob(3, ++jobId, c.folder), 0);
        std::string dir;
        ASSERT_EQ(store().GetDownloadJobDir(jobId, dir), 0);
        EXPECT_EQ(dir, c.stored) << (c.folder != nullptr ? c.folder : "null");
    }
    EXPECT_EQ(JobInt("render_status", 1), 0);
    EXPECT_EQ(JobInt("download_status", 1), 1);
    EXPECT_EQ(JobInt("priority", 1), 2147483647);
    EXPECT_NEAR(JobInt("create_time", 1), NowSeconds(), 5);
    // A stored id is refused for any user, by either add.
    const TAG_TRANS_DOWNLOAD_ENTRY item = DownloadItem("x.png", 1);
    EXPECT_EQ(store().AddDownloadJob(3, 1, "/other"), JOB_CTRL_ERRNO_JOB_IS_ALREADY_EXIST);
    EXPECT_EQ(store().AddDownloadJob(4, 1, "/other"), JOB_CTRL_ERRNO_JOB_IS_ALREADY_EXIST);
    EXPECT_EQ(store().AddDownloadTheFileJob(4, 1, 1, &item, "/other"), JOB_CTRL_ERRNO_JOB_IS_ALREADY_EXIST);
    EXPECT_EQ(peer().Int("SELECT COUNT(*) FROM download_files"), 0);
    std::string missing;
    EXPECT_EQ(store().GetDownloadJobDir(99, missing), 101);
}

TEST_F(StoreDownload, AddListedFilesAndFolders) {
    struct Case {
        const char* name;
        std::vector<TAG_TRANS_DOWNLOAD_ENTRY> items;
        int files;
        int dirs;
    };
    const Case cases[] = {
        {"files and folders",
         {DownloadItem("a/one.png", 10), DownloadItem("frames", 0, true), DownloadItem("it's.png", 20),
          DownloadItem("more", 0, true), DownloadItem("three.png", 30)},
         3,
         2},
        {"folders only", {DownloadItem("f1", 0, true), DownloadItem("f2", 0, true)}, 0, 2},
        {"nothing", {}, 0, 0},
    };
    int32_t jobId = 10;
    for (const Case& c : cases) {
        ++jobId;
        const int32_t count = static_cast<int32_t>(c.items.size());
        ASSERT_EQ(store().AddDownloadTheFileJob(5, jobId, count, c.items.data(), "/data/out"), 0) << c.name;
        const std::string where = " WHERE job_id = " + std::to_string(jobId);
        EXPECT_EQ(peer().Int("SELECT COUNT(*) FROM download_files" + where), c.files) << c.name;
        EXPECT_EQ(peer().Int("SELECT COUNT(*) FROM download_dirs" + where + " AND status = 0 AND uid = 5"), c.dirs)
            << c.name;
        EXPECT_EQ(JobInt("dir_count", jobId), c.dirs) << c.name;
        EXPECT_EQ(JobInt("render_status", jobId), 2) << c.name;
        if (c.files > 0) {
            // Ids are consecutive from the base, folders not counted.
            EXPECT_EQ(peer().Int("SELECT MAX(id) - MIN(id) FROM download_files" + where), c.files - 1) << c.name;
        }
    }
    // A file's id is the add time in milliseconds times 1000000 plus its index.
    EXPECT_NEAR(peer().Int("SELECT MIN(id) FROM download_files WHERE job_id = 11") / 1000000, NowMs(), 60000);
    EXPECT_EQ(peer().Text("SELECT url FROM download_files WHERE file_size = 20"), "it's.png");
    EXPECT_EQ(peer().Text("SELECT path FROM download_files WHERE file_size = 20"), "it's.png");
    EXPECT_EQ(peer().Text("SELECT digest FROM download_files WHERE file_size = 20"), "");
    EXPECT_EQ(peer().Int("SELECT modify_time FROM download_files WHERE file_size = 20"), 1700000000);
    EXPECT_EQ(peer().Text("SELECT dir_name FROM download_dirs WHERE job_id = 11 ORDER BY rowid LIMIT 1"), "frames");

    EXPECT_EQ(store().AddDownloadTheFileJob(5, 20, 2, nullptr, "/x"), ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(store().AddDownloadTheFileJob(5, 20, -1, nullptr, "/x"), ERROR_INVALID_PARAMETERS);
}

TEST_F(StoreDownload, ListedFileIdsStayUniqueWithinOneMillisecond) {
    // Ids are the add time in ms times 1000000 plus the index: a later add may find its base taken already.
    const int64_t taken = (NowMs() + 600000) * 1000000;
    peer().Exec("INSERT INTO download_files (id, uid, job_id) VALUES (" + std::to_string(taken) + ", 5, 1)");
    const std::vector<TAG_TRANS_DOWNLOAD_ENTRY> items = {DownloadItem("a", 1), DownloadItem("b", 2)};
    ASSERT_EQ(store().AddDownloadTheFileJob(5, 2, 2, items.data(), "/o"), 0);
    EXPECT_EQ(peer().Int("SELECT MIN(id) FROM download_files WHERE job_id = 2"), taken + 1);
    EXPECT_EQ(peer().Int("SELECT MAX(id) FROM download_files WHERE job_id = 2"), taken + 2);
    // Back-to-back adds, as a client adding two jobs at once does.
    for (int32_t jobId = 3; jobId < 8; ++jobId) ASSERT_EQ(store().AddDownloadTheFileJob(5, jobId, 2, items.data(), "/o"), 0);
    EXPECT_EQ(peer().Int("SELECT COUNT(*) FROM download_files"), 13);
    // A listed file id at the 64-bit limit (ids come from the server) must not make the next id overflow.
    peer().Exec("INSERT INTO download_files (id, uid, job_id) VALUES (9223372036854775807, 6, 1)");
    ASSERT_EQ(store().AddDownloadTheFileJob(6, 8, 2, items.data(), "/o"), 0);
    EXPECT_EQ(peer().Int("SELECT MAX(id) - MIN(id) FROM download_files WHERE job_id = 8"), 1);
    EXPECT_GT(peer().Int("SELECT MIN(id) FROM download_files WHERE job_id = 8"), 0);
}

TEST_F(StoreDownload, RefillOrderMarkAndReset) {
    StoreJob(1, {{11, "a.png", 1, "d", 0}, {12, "b.png", 1, "d", 1}});
    StoreJob(2, {{21, "c.png", 1, "d", 0}});
    StoreJob(3, {{31, "s.png", 1, "d", 0}});  // stopped below
    peer().Exec("UPDATE download_jobs SET create_time = job_id");
    ASSERT_EQ(store().ControlTheDownloadJob(1, 3, JOB_CONTROL_STOP_CMD), 0);
    ASSERT_EQ(store().SetPriorDownload(2), 0);

    std::vector<DownloadFileRow> rows = Refill(1);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, 21u);
    EXPECT_EQ(rows[1].id, 11u);
    EXPECT_EQ(rows[1].downloadDir, dir_ + "/out/");
    EXPECT_EQ(rows[1].url, "a.png");
    EXPECT_EQ(rows[1].digest, "d");
    EXPECT_EQ(FileInt("downloading", 11), 1);
    EXPECT_TRUE(Refill(1).empty());
    EXPECT_TRUE(Refill(2).empty());

    store().ResetDownloadFiles({11, 21});
    // The limit counts across jobs: the first job in order fills it.
    rows = Refill(1, 1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, 21u);
    store().ResetDownloadFiles({21});
    EXPECT_EQ(Refill(1).size(), 2u);

    // A 64-bit id resets exactly its own row.
    const int64_t big = 4294967296LL + 11;
    peer().Exec("INSERT INTO download_files (id, uid, job_id, downloading) VALUES (" + std::to_string(big) +
                ", 1, 1, 1)");
    ASSERT_EQ(store().ResetDownloadFileStatus(static_cast<uint64_t>(big), 1), 0);
    EXPECT_EQ(FileInt("downloading", big), 0);
    EXPECT_EQ(FileInt("downloading", 11), 1);
}

// Another connection holds the write lock of "storage.dat": each write fails as a whole, is reported, and the store
// works again once the lock is gone.
TEST_F(StoreDownload, ALockedFileFailsWritesAsAWholeAndTheStoreRecovers) {
    StoreJob(1, {{11, "a.png", 5, "d", 0}, {12, "b.png", 5, "d", 0}});
    peer().Exec("UPDATE download_files SET downloading = 1 WHERE id = 11");
    const std::vector<TAG_TRANS_DOWNLOAD_ENTRY> items = {DownloadItem("x.png", 1), DownloadItem("frames", 0, true)};
    DownloadFileRow finished;
    finished.id = 11;
    finished.uid = 1;
    finished.jobId = 1;
    finished.digest = "d";
    int32_t status = -7;
    const std::string page = R"({"Code":0,"Status":2,"FileCount":1,"HttpUrl":"","Files":[{"Id":500,"Uid":1,
        "JobId":1,"FileSize":1,"Path":"p.png","ModifyTime":1,"Digest":"x","DigestTime":1,"UpdateTime":80}]})";
    int32_t count = -1;
    int32_t listStatus = -1;
    int64_t cursor = 10;
    bool stopCheck = true;
    std::set<uint64_t> listed;
    {
        store_test::Locker locker(store().path());
        // A page that was not stored must not move the paging on nor report the render complete.
        EXPECT_EQ(store().ImportQueryDownloadFiles(page, count, cursor, listStatus, stopCheck, &listed), -1);
        EXPECT_EQ(store().AddDownloadJob(1, 2, "/o"), JOB_CTRL_ERRNO_CMD_DB_ERROR);
        EXPECT_EQ(store().AddDownloadTheFileJob(1, 3, 2, items.data(), "/o"), JOB_CTRL_ERRNO_CMD_DB_ERROR);
        EXPECT_EQ(store().ControlTheDownloadJob(1, 1, JOB_CONTROL_RESTART_CMD), JOB_CTRL_ERRNO_CMD_DB_ERROR);
        EXPECT_EQ(store().DowloadComplete(finished, 0, status), -1);
        EXPECT_TRUE(Refill(1).empty());
    }
    EXPECT_EQ(status, -7);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(listStatus, 0);
    EXPECT_EQ(cursor, 10);
    EXPECT_FALSE(stopCheck);
    EXPECT_TRUE(listed.empty());
    EXPECT_EQ(peer().Int("SELECT COUNT(*) FROM download_jobs"), 1);
    EXPECT_EQ(peer().Int("SELECT COUNT(*) FROM download_files"), 2);
    EXPECT_EQ(peer().Int("SELECT COUNT(*) FROM download_dirs"), 0);
    EXPECT_EQ(FileInt("downloading", 11), 1);
    EXPECT_EQ(FileInt("is_downloaded", 11), 0);
    EXPECT_EQ(FileInt("downloading", 12), 0);

    EXPECT_EQ(store().ImportQueryDownloadFiles(page, count, cursor, listStatus, stopCheck, &listed), 0);
    EXPECT_EQ(listStatus, 2);
    EXPECT_EQ(cursor, 80);
    EXPECT_EQ(listed, std::set<uint64_t>{500});
    EXPECT_EQ(store().AddDownloadTheFileJob(1, 3, 2, items.data(), "/o"), 0);
    EXPECT_EQ(store().DowloadComplete(finished, 0, status), 0);
    EXPECT_EQ(status, JOB_STATUS_DOWNLOADING);
    EXPECT_EQ(FileInt("is_downloaded", 11), 1);
    EXPECT_EQ(Refill(1).size(), 3u);  // b.png, the listed p.png and the new job's x.png
}

TEST_F(StoreDownload, CompletionOfAFileAndItsJob) {
    struct Case {
        const char* name;
        std::string rowDigest;
        std::string entryDigest;
        int renderStatus;
        int dirCount;
        bool otherFileMissing;
        int expected;
        int downloaded;
        int jobStatus;
    };
    const Case cases[] = {
        {"last file of a complete job", "abc", "abc", 2, 0, false, 1, 1, 3},
        {"file added by path without a digest", "", "", 2, 0, false, 1, 1, 3},
        {"digest changed during the download", "new", "old", 2, 0, false, 0, 0, 1},
        {"render not complete", "abc", "abc", 0, 0, false, 0, 1, 1},
        {"a folder still to walk", "abc", "abc", 2, 1, false, 0, 1, 1},
        {"another file not downloaded", "abc", "abc", 2, 0, true, 0, 1, 1},
    };
    int32_t jobId = 0;
    for (const Case& c : cases) {
        ++jobId;
        std::vector<File> files = {{jobId * 10, "f.png", 5, c.rowDigest, 0}};
        if (c.otherFileMissing) files.push_back({jobId * 10 + 1, "g.png", 0, "", 0});
        StoreJob(jobId, files, c.renderStatus, c.dirCount);
        peer().Exec("UPDATE download_files SET downloading = 1");
        DownloadFileRow entry;
        entry.id = static_cast<uint64_t>(jobId * 10);
        entry.uid = 1;
        entry.jobId = jobId;
        entry.digest = c.entryDigest;
        int32_t status = -1;
        EXPECT_EQ(store().DowloadComplete(entry, 0, status), c.expected) << c.name;
        EXPECT_EQ(status, c.jobStatus) << c.name;
        EXPECT_EQ(FileInt("is_downloaded", jobId * 10), c.downloaded) << c.name;
        EXPECT_EQ(FileInt("downloading", jobId * 10), 0) << c.name;
        EXPECT_EQ(JobInt("download_status", jobId), c.jobStatus) << c.name;
    }
    // An error is recorded with the attempt.
    DownloadFileRow entry;
    entry.id = 10;
    entry.uid = 1;
    entry.jobId = 1;
    entry.digest = "abc";
    int32_t status = 0;
    store().DowloadComplete(entry, ERROR_HTTP_403, status);
    EXPECT_EQ(FileInt("error", 10), ERROR_HTTP_403);
    EXPECT_NEAR(FileInt("download_time", 10), NowSeconds(), 5);

    // Another user's file of the same id is not this user's to finish.
    peer().Exec("INSERT INTO download_jobs (job_id, uid, download_dir) VALUES (90, 2, '/o/')");
    peer().Exec("INSERT INTO download_files (id, uid, job_id, file_size, downloading) VALUES (10, 2, 90, 5, 1)");
    store().DowloadComplete(entry, 0, status);
    EXPECT_EQ(peer().Int("SELECT downloading + is_downloaded + error FROM download_files WHERE uid = 2"), 1);

    // A job test that fails keeps the file recorded and completes nothing (its failure code is not "done").
    StoreJob(91, {{910, "f.png", 5, "abc", 0}});
    peer().Exec("UPDATE download_files SET downloading = 1 WHERE id = 910");
    peer().Exec("CREATE TRIGGER refuse_done BEFORE UPDATE OF download_status ON download_jobs "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    entry.id = 910;
    entry.jobId = 91;
    EXPECT_EQ(store().DowloadComplete(entry, 0, status), 0);
    EXPECT_EQ(FileInt("is_downloaded", 910), 1);
    EXPECT_EQ(JobInt("download_status", 91), JOB_STATUS_DOWNLOADING);
    EXPECT_EQ(store().CompleteDownloadJob(91), -1);
}

// Files that many workers finish at the same moment share transactions: each is recorded once with its own result
// (a write the store refuses fails alone), an orphan among them is removed, and exactly one completes the job.
TEST_F(StoreDownload, FilesFinishedAtOnceAreEachRecordedWithTheirOwnResult) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 40;
    std::vector<File> files;
    for (int i = 0; i < kThreads * kPerThread; ++i) files.push_back({1000 + i, "f" + std::to_string(i), 3, "d", 0});
    StoreJob(1, files);
    peer().Exec("UPDATE download_files SET downloading = 1");
    // Every tenth file's row is gone (its job was refreshed away meanwhile): its local file is an orphan.
    peer().Exec("DELETE FROM download_files WHERE (id - 1000) % 10 = 9");
    std::vector<std::string> paths;
    std::vector<std::string> names;
    for (int i = 0; i < kThreads * kPerThread; ++i) {
        names.push_back("f" + std::to_string(i));
        paths.push_back(MakeFile("out/" + names.back(), "abc"));
    }
    const std::string out = fs::path(paths[0]).parent_path().string() + "/";
    constexpr int kRefused = 5;
    peer().Exec("CREATE TRIGGER refuse_one BEFORE UPDATE ON download_files WHEN NEW.id = " +
                std::to_string(1000 + kRefused) + " BEGIN SELECT RAISE(ABORT, 'refused'); END");

    std::vector<int> results(files.size(), 99);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < kPerThread; ++k) {
                const int i = k * kThreads + t;
                DownloadFileRow entry;
                entry.id = static_cast<uint64_t>(1000 + i);
                entry.uid = 1;
                entry.jobId = 1;
                entry.digest = "d";
                entry.downloadDir = out;
                int32_t status = 0;
                // Every seventh file failed with a 403: finished all the same.
                results[i] = store().DowloadComplete(entry, i % 7 == 3 ? ERROR_HTTP_403 : 0, status, &names[i]);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(results[kRefused], -1);
    EXPECT_EQ(FileInt("downloading", 1000 + kRefused), 1);
    EXPECT_EQ(JobInt("download_status", 1), JOB_STATUS_DOWNLOADING);
    peer().Exec("DROP TRIGGER refuse_one");
    DownloadFileRow last;
    last.id = 1000 + kRefused;
    last.uid = 1;
    last.jobId = 1;
    last.digest = "d";
    int32_t status = 0;
    results[kRefused] = store().DowloadComplete(last, 0, status);

    int done = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(i);
        if (i % 10 == 9) {
            EXPECT_EQ(results[i], LocalStorage::kRowGone);
            EXPECT_FALSE(fs::exists(paths[i]));
            continue;
        }
        EXPECT_TRUE(results[i] == 0 || results[i] == 1) << results[i];
        done += results[i];
        EXPECT_TRUE(fs::exists(paths[i]));
        EXPECT_EQ(FileInt("is_downloaded", 1000 + i), 1);
        EXPECT_EQ(FileInt("downloading", 1000 + i), 0);
        EXPECT_EQ(FileInt("error", 1000 + i), i % 7 == 3 ? ERROR_HTTP_403 : 0);
    }
    EXPECT_EQ(done, 1);
    EXPECT_EQ(JobInt("download_status", 1), JOB_STATUS_DONE);
    const int64_t stored = peer().Int("SELECT COUNT(*) FROM download_files");
    EXPECT_EQ(JobInt("done_file_count", 1), stored);
    EXPECT_EQ(JobInt("download_bytes", 1), 3 * peer().Int("SELECT COUNT(*) FROM download_files WHERE error = 0"));
}

// Files of several jobs finished at the same moment while SQLite itself fails. Each job has two files of 3 bytes
// (ids job * 10 and job * 10 + 1), handed out.
class StoreSharedFailures : public StoreDownload {
protected:
    static constexpr int32_t kJobs = 8;
    static constexpr int kThrew = 99;  // the result of a call that threw

    std::vector<DownloadFileRow> StoreJobs(int32_t firstJob) {
        std::vector<DownloadFileRow> files;
        for (int32_t job = firstJob; job < firstJob + kJobs; ++job) {
            StoreJob(job, {{job * 10, "a", 3, "d", 0}, {job * 10 + 1, "b", 3, "d", 0}});
            for (int64_t id : {job * 10, job * 10 + 1}) {
                DownloadFileRow entry;
                entry.id = static_cast<uint64_t>(id);
                entry.uid = 1;
                entry.jobId = job;
                entry.digest = "d";
                files.push_back(entry);
            }
        }
        peer().Exec("UPDATE download_files SET downloading = 1");
        return files;
    }

    // Finishes each file on a thread of its own, and runs `extra` (when given) through WriteTogether on one more.
    // With the gate, a write of ours holds the shared transaction until every thread has started, so that they
    // queue up behind it and share the next ones; what is checked holds however they share. Each file's result
    // (kThrew when its call threw); threw counts the calls that threw.
    std::vector<int> FinishAtOnce(const std::vector<DownloadFileRow>& files, int& threw,
                                  const std::function<int()>& extra = nullptr, bool gate = true) {
        std::vector<int> results(files.size(), kThrew);
        std::atomic<int> thrown{0};
        std::atomic<size_t> started{0};
        store_test::HeldWrite held;
        std::thread holder;
        if (gate) {
            holder = std::thread([&] { store().WriteTogether(held.Write()); });
            held.AwaitHolding();
        }
        std::vector<std::thread> threads;
        for (size_t i = 0; i < files.size(); ++i) {
            threads.emplace_back([&, i] {
                ++started;
                int32_t status = 0;
                try {
                    results[i] = store().DowloadComplete(files[i], 0, status);
                } catch (const std::bad_alloc&) {
                    ++thrown;
                }
            });
        }
        if (extra) {
            threads.emplace_back([&] {
                ++started;
                try {
                    store().WriteTogether(extra);
                } catch (const std::bad_alloc&) {
                    ++thrown;
                }
            });
        }
        if (gate) {
            while (started < threads.size()) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // time to reach the queue
            held.Release();
            holder.join();
        }
        for (std::thread& thread : threads) thread.join();
        threw = thrown;
        return results;
    }

    // A file's row holds its result exactly when its call said so: a failed call left nothing of it.
    void ExpectRowsMatchResults(const std::vector<DownloadFileRow>& files, const std::vector<int>& results) {
        for (size_t i = 0; i < files.size(); ++i) {
            SCOPED_TRACE("file " + std::to_string(files[i].id) + ", result " + std::to_string(results[i]));
            const bool stored = results[i] == 0 || results[i] == 1;
            EXPECT_TRUE(stored || results[i] == -1 || results[i] == kThrew);
            EXPECT_EQ(FileInt("is_downloaded", static_cast<int64_t>(files[i].id)), stored ? 1 : 0);
            EXPECT_EQ(FileInt("downloading", static_cast<int64_t>(files[i].id)), stored ? 0 : 1);
        }
    }

    // Finishes again, one by one, the files whose results did not go in (as their kept results are), then tests
    // every job as a poll does: each job ended exactly once over it all, with exact totals.
    void SettleAndCheck(const std::vector<DownloadFileRow>& files, const std::vector<int>& results) {
        std::map<int32_t, int> ends;
        for (size_t i = 0; i < files.size(); ++i) {
            int result = results[i];
            if (result == -1 || result == kThrew) {
                int32_t status = 0;
                result = store().DowloadComplete(files[i], 0, status);
                EXPECT_TRUE(result == 0 || result == 1) << files[i].id << ": " << result;
            }
            ends[files[i].jobId] += result == 1 ? 1 : 0;
        }
        for (auto& job : ends) {
            SCOPED_TRACE("job " + std::to_string(job.first));
            job.second += store().CompleteDownloadJob(job.first) == 1 ? 1 : 0;
            EXPECT_EQ(job.second, 1);
            EXPECT_EQ(JobInt("download_status", job.first), JOB_STATUS_DONE);
            EXPECT_EQ(JobInt("done_file_count", job.first), 2);
            EXPECT_EQ(JobInt("download_bytes", job.first), 6);
            EXPECT_EQ(JobInt("total_bytes", job.first), 6);
        }
    }
};

// A job's completion that SQLite refuses, next to other jobs' last files in the same transaction. RAISE(ROLLBACK)
// ends the whole transaction (as a full disk or an I/O error does): the file whose write completed the job is not
// recorded, and every other file still gets its own result, each job's end once. RAISE(ABORT) undoes the
// completion alone: the file stays recorded and the job ends later.
TEST_F(StoreSharedFailures, ACompletionRefusedNextToOtherJobsEndsEachJobOnce) {
    struct Case {
        const char* raise;
        int lostPerRefusedJob;
    };
    int32_t firstJob = 1;
    for (const Case& c : {Case{"ROLLBACK", 1}, Case{"ABORT", 0}}) {
        SCOPED_TRACE(c.raise);
        const std::vector<DownloadFileRow> files = StoreJobs(firstJob);
        // The odd jobs' completion is refused.
        peer().Exec(std::string("CREATE TRIGGER refuse_done BEFORE UPDATE OF download_status ON download_jobs "
                                "WHEN NEW.download_status = 3 AND NEW.job_id % 2 = 1 BEGIN SELECT RAISE(") +
                    c.raise + ", 'refused'); END");
        int threw = 0;
        const std::vector<int> results = FinishAtOnce(files, threw);
        EXPECT_EQ(threw, 0);
        ExpectRowsMatchResults(files, results);
        std::map<int32_t, int> ends;
        std::map<int32_t, int> lost;
        for (size_t i = 0; i < files.size(); ++i) {
            ends[files[i].jobId] += results[i] == 1 ? 1 : 0;
            lost[files[i].jobId] += results[i] == -1 ? 1 : 0;
        }
        for (int32_t job = firstJob; job < firstJob + kJobs; ++job) {
            SCOPED_TRACE("job " + std::to_string(job));
            const bool refused = job % 2 == 1;
            EXPECT_EQ(ends[job], refused ? 0 : 1);
            EXPECT_EQ(lost[job], refused ? c.lostPerRefusedJob : 0);
            EXPECT_EQ(JobInt("download_status", job), refused ? JOB_STATUS_DOWNLOADING : JOB_STATUS_DONE);
        }
        peer().Exec("DROP TRIGGER refuse_done");
        SettleAndCheck(files, results);
        firstJob += kJobs;
    }
}

// A write that throws (out of memory) among others fails alone: what it had done is rolled back, the writes that
// shared its transaction go in without it, no exception leaves a call, and nothing waits afterwards.
TEST_F(StoreSharedFailures, AWriteThatThrowsFailsAloneAndBlocksNothing) {
    const std::vector<DownloadFileRow> files = StoreJobs(1);
    store_test::LogCapture log;
    int threw = 0;
    const std::vector<int> results = FinishAtOnce(files, threw, [this]() -> int {
        store().SetDownloadJobLastUpdate(1);
        throw std::bad_alloc();
    });
    EXPECT_EQ(threw, 0);
    for (int result : results) EXPECT_GE(result, 0);
    ExpectRowsMatchResults(files, results);
    EXPECT_EQ(JobInt("last_update", 1), 0);
    EXPECT_TRUE(log.Has("a write failed: std::bad_alloc")) << log.Text();
    SettleAndCheck(files, results);
    EXPECT_EQ(store().WriteTogether([this] { return store().SetDownloadJobLastUpdate(1); }), 0);
    EXPECT_NE(JobInt("last_update", 1), 0);
}

// Another connection holds the write lock: the files that wait meanwhile fail together at the one BEGIN that
// waited, instead of each waiting the busy timeout again under the store lock; they all go in once the lock is gone.
TEST_F(StoreSharedFailures, ABusyFileFailsTheWaitingWritesAtOnce) {
    const std::vector<DownloadFileRow> files = StoreJobs(1);
    store_test::LogCapture log;
    std::vector<int> results;
    {
        store_test::Locker locker(store().path());
        int threw = 0;
        results = FinishAtOnce(files, threw, nullptr, false);
        EXPECT_EQ(threw, 0);
    }
    for (int result : results) EXPECT_EQ(result, -1);
    ExpectRowsMatchResults(files, results);
    // Every BEGIN that failed waited the busy timeout: never more of them than writes.
    const std::string text = log.Text();
    size_t begins = 0;
    for (size_t at = text.find("begin transaction failed"); at != std::string::npos;
         at = text.find("begin transaction failed", at + 1)) {
        ++begins;
    }
    EXPECT_GE(begins, 1u);
    EXPECT_LE(begins, files.size());
    SettleAndCheck(files, results);
}

TEST_F(StoreDownload, ProgressFigures) {
    struct Case {
        const char* name;
        std::vector<File> files;
        int renderStatus;
        int dirCount;
        int storedStatus;
        int percent;
        int reported;
        int statusAfter;
    };
    const Case cases[] = {
        {"no files", {}, 2, 0, 1, 0, 1, 1},
        {"no files, done", {}, 2, 0, 3, 100, 3, 3},
        {"half the bytes", {{1, "a", 50, "", 1}, {2, "b", 150, "", 0}}, 2, 0, 1, 25, 1, 1},
        {"every byte, render complete", {{3, "a", 50, "", 1}, {4, "b", 50, "", 1}}, 2, 0, 1, 100, 3, 3},
        // 100 % exactly when every listed file is finished, also before the job can be done.
        {"every byte, render not complete", {{5, "a", 50, "", 1}}, 0, 0, 1, 100, 1, 1},
        {"every byte, a folder left", {{6, "a", 50, "", 1}}, 2, 1, 1, 100, 1, 1},
        {"every byte but an empty file missing", {{7, "a", 50, "", 1}, {8, "b", 0, "", 0}}, 2, 0, 1, 99, 1, 1},
    };
    int32_t jobId = 0;
    for (const Case& c : cases) {
        ++jobId;
        StoreJob(jobId, c.files, c.renderStatus, c.dirCount);
        peer().Exec("UPDATE download_jobs SET download_status = " + std::to_string(c.storedStatus) +
                    " WHERE job_id = " + std::to_string(jobId));
        int32_t percent = -1;
        int32_t status = -1;
        ASSERT_EQ(store().GetDownloadPorogress(jobId, percent, status), 0) << c.name;
        EXPECT_EQ(percent, c.percent) << c.name;
        EXPECT_EQ(status, c.reported) << c.name;
        EXPECT_EQ(JobInt("download_status", jobId), c.statusAfter) << c.name;
    }
    int32_t percent = -1;
    int32_t status = -1;
    EXPECT_EQ(store().GetDownloadPorogress(99, percent, status), -1);
    EXPECT_EQ(percent, -1);

    peer().Exec("UPDATE download_jobs SET total_bytes = 200, download_bytes = 50 WHERE job_id = 3");
    StoredJobState state;
    ASSERT_EQ(store().GetDownloadJobState(3, state), 0);
    EXPECT_EQ(state.jobId, 3);
    EXPECT_EQ(state.uid, 1);
    EXPECT_EQ(state.totalBytes, 200);
    EXPECT_EQ(state.storedBytes, 50);
    EXPECT_EQ(store().GetDownloadJobState(99, state), -1);
}

TEST_F(StoreDownload, JobControlCommands) {
    struct Case {
        const char* name;
        int32_t storedStatus;  // 0: no job stored
        int32_t uid;
        int32_t command;
        int expected;
        int32_t statusAfter;     // -1: job gone
        int32_t downloadedAfter; // files with is_downloaded 1 afterwards (of 1)
    };
    const Case cases[] = {
        {"check", 1, 1, JOB_CONTROL_CHECK_CMD, JOB_CTRL_ERRNO_CMD_DO_NOT_SUPPORT, 1, 1},
        {"unknown job", 0, 1, JOB_CONTROL_STOP_CMD, JOB_CTRL_ERRNO_JOB_IS_NOT_EXIST, -1, 0},
        {"another user's job", 1, 2, JOB_CONTROL_STOP_CMD, JOB_CTRL_ERRNO_JOB_IS_NOT_EXIST, 1, 1},
        {"stop", 1, 1, JOB_CONTROL_STOP_CMD, 0, 2, 1},
        {"start", 2, 1, JOB_CONTROL_START_CMD, 0, 1, 1},
        {"start of a done job", 3, 1, JOB_CONTROL_START_CMD, JOB_CTRL_ERRNO_JOB_IS_ALREADY_DONE, 3, 1},
        {"stop of a done job", 3, 1, JOB_CONTROL_STOP_CMD, JOB_CTRL_ERRNO_JOB_IS_ALREADY_DONE, 3, 1},
        {"restart of a done job makes every file pending", 3, 1, JOB_CONTROL_RESTART_CMD, 0, 1, 0},
        {"command 7", 2, 1, 7, 0, 2, 1},
        {"delete", 1, 1, JOB_CONTROL_DELETE_CMD, 0, -1, 0},
    };
    int32_t jobId = 0;
    for (const Case& c : cases) {
        ++jobId;
        if (c.storedStatus != 0) {
            StoreJob(jobId, {{jobId * 10, "a", 1, "", 1}});
            peer().Exec("INSERT INTO download_dirs (job_id, uid, dir_name) VALUES (" + std::to_string(jobId) +
                        ", 1, 'd')");
            peer().Exec("UPDATE download_jobs SET download_status = " + std::to_string(c.storedStatus) +
                        " WHERE job_id = " + std::to_string(jobId));
        }
        EXPECT_EQ(store().ControlTheDownloadJob(c.uid, jobId, c.command), c.expected) << c.name;
        const std::string where = " WHERE job_id = " + std::to_string(jobId);
        if (c.statusAfter < 0) {
            EXPECT_EQ(peer().Int("SELECT COUNT(*) FROM download_jobs" + where), 0) << c.name;
            EXPECT_EQ(peer().Int("SELECT COUNT(*) FROM download_files" + where), 0) << c.name;
            EXPECT_EQ(peer().Int("SELECT COUNT(*) FROM download_dirs" + where), 0) << c.name;
        } else {
            EXPECT_EQ(JobInt("download_status", jobId), c.statusAfter) << c.name;
            EXPECT_EQ(peer().Int("SELECT COUNT(*) FROM download_files" + where + " AND is_downloaded = 1"),
                      c.downloadedAfter)
                << c.name;
        }
    }
    EXPECT_EQ(store().DeleteDownloadJob(10), 0);
}

// A file left marked taken (its worker gave it up unrecorded, or was stopped) goes out again at a start command.
TEST_F(StoreDownload, StartHandsOutAgainTheUnfinishedFilesLeftMarked) {
    StoreJob(1, {{1, "left.png", 1, "", 0}, {2, "done.png", 1, "", 1}});
    peer().Exec("UPDATE download_files SET downloading = 1 WHERE id = 1");
    peer().Exec("UPDATE download_jobs SET download_status = 2");
    ASSERT_TRUE(Refill(1).empty());
    EXPECT_EQ(store().ControlTheDownloadJob(1, 1, JOB_CONTROL_START_CMD), 0);
    const std::vector<DownloadFileRow> rows = Refill(1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, 1u);
}

// Server paths decide which local files are deleted: one that leaves the job's folder, by its text or through a
// link below the folder, must delete nothing.
TEST_F(StoreDownload, PruneDeletesOnlyUnlistedFilesInsideTheFolder) {
    const std::string victim = MakeFile("victim.txt", "keep me");
    const std::string outside = MakeFile("outside/victim.txt", "keep me too");
    const std::string listed = MakeFile("out/listed.png", "1");
    const std::string unlisted = MakeFile("out/sub/unlisted.png", "2");
    fs::create_directory_symlink(dir_ + "/outside", dir_ + "/out/link_out");
    // A file swapped for a link: the link goes, never what it names.
    fs::create_symlink(outside, dir_ + "/out/sub/linked.png");
    StoreJob(1, {{1, "listed.png", 1, "", 1},
                 {2, "sub/unlisted.png", 1, "", 1},
                 {3, "../victim.txt", 1, "", 1},
                 {4, "sub/../../victim.txt", 1, "", 1},
                 {5, dir_ + "/victim.txt", 1, "", 1},
                 {6, "C:/victim.txt", 1, "", 1},
                 {7, "never/downloaded.png", 1, "", 0},
                 {8, "link_out/victim.txt", 1, "", 1},
                 {9, "sub/linked.png", 1, "", 1}});
    EXPECT_EQ(store().PruneUnlistedFiles(1, {1}), 0);
    EXPECT_TRUE(fs::exists(listed));
    EXPECT_FALSE(fs::exists(unlisted));
    EXPECT_TRUE(fs::exists(victim));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_FALSE(fs::is_symlink(dir_ + "/out/sub/linked.png"));
    EXPECT_EQ(peer().Int("SELECT COUNT(*) FROM download_files"), 1);
    EXPECT_EQ(FileInt("COUNT(*)", 1), 1);

    EXPECT_EQ(store().PruneUnlistedFiles(1, {}), 0);
    EXPECT_FALSE(fs::exists(listed));
    EXPECT_EQ(peer().Int("SELECT COUNT(*) FROM download_files"), 0);
    EXPECT_EQ(store().PruneUnlistedFiles(99, {}), 101);
}

TEST_F(StoreDownload, RefreshMakesEveryFilePendingAndTheListDueAgain) {
    const std::string present = MakeFile("out/present.png", "1");
    const std::string outside = MakeFile("outside.png", "1");
    StoreJob(1, {{1, "present.png", 1, "", 1}, {2, "gone.png", 1, "", 1}, {3, "../outside.png", 1, "", 0}});
    peer().Exec("UPDATE download_files SET error = 9, downloading = 1 WHERE id = 3");
    peer().Exec("UPDATE download_jobs SET download_status = 3");
    bool listAgain = false;
    EXPECT_EQ(store().RefreshDownloadJob(1, listAgain), 0);
    EXPECT_TRUE(listAgain);
    // Files on disk are examined again by the download worker, never deleted here.
    EXPECT_TRUE(fs::exists(present));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_EQ(peer().Int("SELECT COUNT(*) FROM download_files WHERE is_downloaded + downloading + error > 0"), 0);
    EXPECT_EQ(JobInt("render_status", 1), 0);
    EXPECT_EQ(JobInt("download_status", 1), 1);
    EXPECT_EQ(store().RefreshDownloadJob(2, listAgain), ERROR_NO_SUCH_JOB);
}

// The files of a job asked for by path are the user's list, not the farm's: a refresh makes them pending without
// the list being due (the job stays rendered, so it ends once they are examined), and a prune, whatever it is
// given, deletes none of them.
TEST_F(StoreDownload, AJobAddedByPathIsNeverListedAgainNorPruned) {
    const std::string file = MakeFile("out/700/out/a.exr", "alpha");
    const std::vector<TAG_TRANS_DOWNLOAD_ENTRY> items = {DownloadItem("/700/out/a.exr", 5),
                                                         DownloadItem("/700/frames", 0, true)};
    ASSERT_EQ(store().AddDownloadTheFileJob(1, 700, 2, items.data(), (dir_ + "/out").c_str()), 0);
    peer().Exec("UPDATE download_files SET is_downloaded = 1 WHERE job_id = 700");
    ASSERT_EQ(store().ImportWalkResult(700, 1, "/700/frames", R"({"code":0,"files":[{"Id":5,"Uid":1,"JobId":700,)"
                                                              R"("FileSize":3,"Path":"/700/frames/b.png"}]})"), 0);
    const std::string walked = MakeFile("out/700/frames/b.png", "pix");
    peer().Exec("UPDATE download_jobs SET download_status = 3");

    bool listAgain = true;
    EXPECT_EQ(store().RefreshDownloadJob(700, listAgain), 0);
    EXPECT_FALSE(listAgain);
    EXPECT_EQ(JobInt("render_status", 700), 2);
    EXPECT_EQ(JobInt("download_status", 700), 1);
    EXPECT_EQ(peer().Int("SELECT COUNT(*) FROM download_files WHERE job_id = 700 AND is_downloaded = 0"), 2);

    EXPECT_EQ(store().PruneUnlistedFiles(700, {}), 0);
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(fs::exists(walked));
    EXPECT_EQ(peer().Int("SELECT COUNT(*) FROM download_files WHERE job_id = 700"), 2);
    // A job of the farm's list, stored beside it, is still pruned.
    StoreJob(701, {{1, "listed.png", 1, "", 1}});
    EXPECT_EQ(store().PruneUnlistedFiles(701, {}), 0);
    EXPECT_EQ(peer().Int("SELECT COUNT(*) FROM download_files WHERE job_id = 701"), 0);
}

TEST_F(StoreDownload, FileDeletionsAndOrphans) {
    StoreJob(1, {{1, "a.png", 1, "d1", 0}, {2, "b.png", 1, "d2", 0}});
    EXPECT_EQ(store().DeleteDownloadFile(uint64_t{2}), 0);
    EXPECT_EQ(FileInt("COUNT(*)", 2), 0);

    StoreJob(2, {{5, "kept.png", 1, "", 0}});
    const std::string kept = MakeFile("out/kept.png", "x");
    const std::string orphan = MakeFile("out/orphan.png", "x");
    const std::string out = fs::path(kept).parent_path().string() + "/";
    EXPECT_EQ(store().DeleteOrphanFile(5, out, "kept.png"), 0);
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_EQ(store().DeleteOrphanFile(6, out, "orphan.png"), 0);
    EXPECT_FALSE(fs::exists(orphan));
    // An orphan's folder swapped for a link: what the link leads to stays.
    const std::string outside = MakeFile("outside/orphan.png", "x");
    fs::create_directory_symlink(dir_ + "/outside", out + "swapped");
    EXPECT_EQ(store().DeleteOrphanFile(6, out, "swapped/orphan.png"), 0);
    EXPECT_TRUE(fs::exists(outside));
    // A look-up that failed proves nothing: the file stays.
    peer().Exec("ALTER TABLE download_files RENAME TO download_files_away");
    EXPECT_EQ(store().DeleteOrphanFile(6, out, "kept.png"), 0);
    EXPECT_TRUE(fs::exists(kept));
}

TEST_F(StoreDownload, PerJobServers) {
    EXPECT_EQ(store().SetTransferServers(4, "http://dl1", "http://api1"), 0);
    EXPECT_EQ(store().SetTransferServers(4, "http://dl'2", nullptr), 0);
    EXPECT_EQ(peer().Int("SELECT COUNT(*) FROM custom_servers WHERE job_id = 4"), 1);
    EXPECT_EQ(store().GetDlapiPrefix(4), "http://dl'2");
    EXPECT_EQ(store().GetRestapiPrefix(4), "");
    EXPECT_EQ(store().GetDlapiPrefix(5), "");
}

TEST_F(StoreDownload, ListImport) {
    StoreJob(7, {});
    peer().Exec("INSERT INTO download_files (id, uid, job_id, file_size, url, path, digest, is_downloaded, "
                "digest_time) VALUES (100, 1, 7, 5, '/7/old.png', 'old.png', 'same', 1, 9), "
                "(101, 1, 7, 5, '/7/chg.png', 'chg.png', 'before', 1, 9)");
    const std::string reply = R"({"Code":0,"Status":2,"FileCount":4,"HttpUrl":"http://x","IsHeartBeatTick":false,
        "Files":[
         {"Id":100,"Uid":1,"JobId":7,"FileSize":77,"Path":"old.png","ModifyTime":1,"Digest":"same","DigestTime":2,"UpdateTime":50},
         {"Id":101,"Uid":1,"JobId":7,"FileSize":88,"Path":"x.png","ModifyTime":3,"Digest":"after","DigestTime":4,"UpdateTime":70},
         {"Id":102,"Uid":1,"JobId":7,"FileSize":9,"Path":"/a//b.png","ModifyTime":5,"Digest":"d","DigestTime":6,"UpdateTime":60},
         {"Id":103,"Uid":1,"JobId":7,"FileSize":4,"Path":"nodigest.png","ModifyTime":5}]})";
    int32_t count = -1;
    int32_t status = -1;
    int64_t cursor = 10;
    bool stopCheck = false;
    std::set<uint64_t> ids;
    ASSERT_EQ(store().ImportQueryDownloadFiles(reply, count, cursor, status, stopCheck, &ids), 0);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(status, 2);
    EXPECT_TRUE(stopCheck);
    EXPECT_EQ(cursor, 70);
    EXPECT_EQ(ids, (std::set<uint64_t>{100, 101, 102, 103}));
    // Same digest: the row stays as it was, size included.
    EXPECT_EQ(FileInt("file_size", 100), 5);
    EXPECT_EQ(FileInt("is_downloaded", 100), 1);
    // New digest: fetched again with the new size and time; path, url and digest time stay.
    EXPECT_EQ(FileInt("file_size", 101), 88);
    EXPECT_EQ(FileInt("is_downloaded", 101), 0);
    EXPECT_EQ(FileInt("update_time", 101), 70);
    EXPECT_EQ(FileInt("digest_time", 101), 9);
    EXPECT_EQ(peer().Text("SELECT path FROM download_files WHERE id = 101"), "chg.png");
    EXPECT_EQ(peer().Text("SELECT url FROM download_files WHERE id = 102"), "/7/a/b.png");
    EXPECT_EQ(peer().Text("SELECT digest FROM download_files WHERE id = 103"), "");
    EXPECT_EQ(FileInt("update_time", 103), 0);
    EXPECT_EQ(store().GetLatestUpdateTime(7), 70);
    EXPECT_EQ(store().GetLatestUpdateTime(8), 0);
}

TEST_F(StoreDownload, UnreadableListRepliesStoreNothing) {
    StoreJob(7, {});
    const std::string good = R"({"Id":1,"Uid":1,"JobId":7,"FileSize":1,"Path":"a","ModifyTime":1,"Digest":"d","DigestTime":1,"UpdateTime":99})";
    struct Case {
        const char* name;
        std::string reply;
        int expected;
    };
    const Case cases[] = {
        {"not JSON", "{", -1},
        {"no Code", R"({"HttpUrl":"","Files":[)" + good + "]}", -1},
        {"Code not 0", R"({"Code":3,"HttpUrl":"","Files":[)" + good + "]}", -1},
        {"no HttpUrl", R"({"Code":0,"Files":[)" + good + "]}", -1},
        {"Uid -1 after a sound record",
         R"({"Code":0,"HttpUrl":"","Files":[)" + good +
             R"(,{"Id":2,"Uid":-1,"JobId":7,"FileSize":1,"Path":"b","ModifyTime":1}]})",
         -1},
        {"Path a number", R"({"Code":0,"HttpUrl":"","Files":[{"Id":2,"Uid":1,"JobId":7,"FileSize":1,"Path":5}]})", -1},
        {"Status text", R"({"Code":0,"Status":"2","HttpUrl":"","Files":[]})", -1},
        {"IsHeartBeatTick text", R"({"Code":0,"HttpUrl":"","IsHeartBeatTick":"no","Files":[]})", -1},
        {"Files not an array", R"({"Code":0,"Status":2,"HttpUrl":"","Files":{}})", 0},
    };
    for (const Case& c : cases) {
        int32_t count = -1;
        int32_t status = -1;
        int64_t cursor = 0;
        bool stopCheck = true;
        EXPECT_EQ(store().ImportQueryDownloadFiles(c.reply, count, cursor, status, stopCheck, nullptr), c.expected)
            << c.name;
        EXPECT_EQ(cursor, 0) << c.name;
        EXPECT_FALSE(stopCheck) << c.name;
        EXPECT_EQ(count, 0) << c.name;
        EXPECT_EQ(status, c.expected == 0 ? 2 : 0) << c.name;
    }
    EXPECT_EQ(peer().Int("SELECT COUNT(*) FROM download_files"), 0);
}

TEST_F(StoreDownload, FolderWalkImportAndListSyncHelpers) {
    ASSERT_EQ(store().AddDownloadJob(1, 8, "/o"), 0);
    const std::vector<TAG_TRANS_DOWNLOAD_ENTRY> items = {DownloadItem("f1", 0, true), DownloadItem("f2", 0, true)};
    ASSERT_EQ(store().AddDownloadTheFileJob(1, 9, 2, items.data(), "/o"), 0);
    ASSERT_EQ(store().SetPriorDownload(9), 0);
    std::vector<PendingDownloadDir> pending;
    ASSERT_EQ(store().GetPendingDownloadDirs(1, pending), 0);
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].jobId, 9);

    peer().Exec("INSERT INTO download_files (id, uid, job_id) VALUES (500, 1, 9)");
    const std::string reply = R"({"code":0,"files":[
        {"Id":500,"Uid":0,"JobId":0,"FileSize":3,"Path":"f1/a.exr","ModifyTime":4},
        {"Id":501,"Uid":0,"JobId":0,"FileSize":6,"Path":"f1/b.exr","ModifyTime":4}]})";
    ASSERT_EQ(store().ImportWalkResult(9, 1, "f1", reply), 0);
    EXPECT_EQ(peer().Text("SELECT url FROM download_files WHERE id = 501"), "f1/b.exr");
    EXPECT_EQ(FileInt("job_id", 501), 9);
    EXPECT_EQ(FileInt("uid", 501), 1);
    EXPECT_EQ(JobInt("dir_count", 9), 1);
    // Only the walked folder is marked; f2 stays pending.
    EXPECT_EQ(peer().Text("SELECT group_concat(dir_name) FROM download_dirs WHERE job_id = 9 AND status = 1"), "f1");
    ASSERT_EQ(store().DeleteDownloadDir(9, "f1"), 0);
    EXPECT_EQ(peer().Int("SELECT COUNT(*) FROM download_dirs WHERE job_id = 9"), 1);

    EXPECT_EQ(store().ImportWalkResult(9, 1, "f2", R"({"files":[]})"), -1);
    EXPECT_EQ(store().ImportWalkResult(9, 1, "f2", R"({"code":0})"), -1);
    EXPECT_EQ(store().ImportWalkResult(9, 1, "f2", R"({"code":0,"files":5})"), 0);
    EXPECT_EQ(JobInt("dir_count", 9), 1);

    // Stale jobs: periodic ones whose render is not complete and whose list is as old as the age or older.
    std::vector<StaleDownloadJob> stale;
    struct Case {
        int64_t stampedAgo;  // seconds
        int64_t ageMs;
        bool stale;
    };
    const Case cases[] = {{1000, 120000, true}, {121, 120000, true}, {118, 120000, false}, {0, 120000, false},
                          {2, 1200, true}, {0, 5000, false}};
    for (const Case& c : cases) {
        peer().Exec("UPDATE download_jobs SET last_update = " + std::to_string(NowSeconds() - c.stampedAgo));
        ASSERT_EQ(store().GetStaleDownloadJobs(1, c.ageMs, stale), 0);
        ASSERT_EQ(stale.size(), c.stale ? 1u : 0u) << c.stampedAgo << " s ago, age " << c.ageMs << " ms";
        if (c.stale) {
            EXPECT_EQ(stale[0].jobId, 8);
        }
    }
    peer().Exec("UPDATE download_jobs SET last_update = 0");
    ASSERT_EQ(store().SetDownloadJobLastUpdate(8), 0);
    ASSERT_EQ(store().GetStaleDownloadJobs(1, 120000, stale), 0);
    EXPECT_TRUE(stale.empty());
    ASSERT_EQ(store().SetDownloadJobRenderComplete(8), 0);
    EXPECT_EQ(JobInt("render_status", 8), 2);

    std::vector<int32_t> ids;
    store().GetDownloadJobIds(1, ids);
    EXPECT_EQ(ids.size(), 2u);
    store().GetDownloadJobIds(2, ids);
    EXPECT_TRUE(ids.empty());
}

}  // namespace

namespace {

// A list page of job `job` (user 1) with the given (id, size, digest) records.
std::string ListPage(int32_t job, const std::vector<std::tuple<int64_t, int64_t, std::string>>& files) {
    std::string reply = R"({"Code":0,"Status":2,"FileCount":)" + std::to_string(files.size()) +
                        R"(,"HttpUrl":"","Files":[)";
    for (size_t i = 0; i < files.size(); ++i) {
        const auto& f = files[i];
        reply += (i > 0 ? "," : "") + std::string(R"({"Id":)") + std::to_string(std::get<0>(f)) +
                 R"(,"Uid":1,"JobId":)" + std::to_string(job) + R"(,"FileSize":)" + std::to_string(std::get<1>(f)) +
                 R"(,"Path":"f)" + std::to_string(std::get<0>(f)) + R"(","ModifyTime":1,"Digest":")" +
                 std::get<2>(f) + R"(","DigestTime":1,"UpdateTime":1})";
    }
    return reply + "]}";
}

int Import(LocalStorage& store, const std::string& reply) {
    int32_t count = 0;
    int32_t status = 0;
    int64_t cursor = 0;
    bool stopCheck = false;
    return store.ImportQueryDownloadFiles(reply, count, cursor, status, stopCheck, nullptr);
}

}  // namespace

// The running totals of every job equal the sums over its files after each kind of write.
TEST_F(StoreDownload, RunningTotalsEqualTheSumsAfterEveryWrite) {
    const auto finish = [this](int64_t id, int32_t job, const std::string& digest, int32_t error = 0) {
        DownloadFileRow entry;
        entry.id = static_cast<uint64_t>(id);
        entry.uid = 1;
        entry.jobId = job;
        entry.digest = digest;
        int32_t status = 0;
        store().DowloadComplete(entry, error, status);
    };
    struct Step {
        const char* name;
        std::function<void()> run;
    };
    const std::vector<TAG_TRANS_DOWNLOAD_ENTRY> items = {DownloadItem("a.exr", 100), DownloadItem("b.exr", 20),
                                                         DownloadItem("dir", 0, true)};
    const Step steps[] = {
        {"add a job of listed files",
         [&] { ASSERT_EQ(store().AddDownloadTheFileJob(1, 1, 3, items.data(), "/o"), 0); }},
        {"add a job by id", [&] { ASSERT_EQ(store().AddDownloadJob(1, 2, "/o"), 0); }},
        {"list import", [&] { Import(store(), ListPage(2, {{10, 1000, "d0"}, {11, 3000, "d1"}, {12, 0, "d2"}})); }},
        {"files finished, one with an error", [&] {
             finish(10, 2, "d0");
             finish(12, 2, "d2", ERROR_HTTP_403);
             finish(11, 2, "stale digest");
         }},
        {"new digest and size listed", [&] { Import(store(), ListPage(2, {{10, 1500, "d0 new"}})); }},
        {"file finished again", [&] { finish(10, 2, "d0 new"); }},
        {"walk import", [&] {
             store().ImportWalkResult(1, 1, "dir", R"({"code":0,"files":[
                 {"Id":50,"Uid":1,"JobId":1,"FileSize":7,"Path":"dir/w.exr","ModifyTime":1}]})");
         }},
        {"file deleted by id", [&] { store().DeleteDownloadFile(static_cast<uint64_t>(11)); }},
        {"restart", [&] { ASSERT_EQ(store().ControlTheDownloadJob(1, 2, JOB_CONTROL_RESTART_CMD), 0); }},
        {"refresh", [&] {
             finish(10, 2, "d0 new");
             bool listAgain = false;
             ASSERT_EQ(store().RefreshDownloadJob(2, listAgain), 0);
         }},
        {"prune", [&] {
             Import(store(), ListPage(2, {{13, 40, "d3"}, {14, 50, "d4"}}));
             finish(13, 2, "d3");
             ASSERT_EQ(store().PruneUnlistedFiles(2, {13}), 0);
         }},
        {"restart of the engine", [&] { Open(); }},
        {"delete command", [&] { ASSERT_EQ(store().ControlTheDownloadJob(1, 1, JOB_CONTROL_DELETE_CMD), 0); }},
    };
    for (const Step& step : steps) {
        step.run();
        for (int32_t job : {1, 2}) {
            SCOPED_TRACE(std::string(step.name) + ", job " + std::to_string(job));
            const std::string where = " FROM download_files WHERE job_id = " + std::to_string(job);
            EXPECT_EQ(peer().Int("SELECT IFNULL(SUM(total_bytes), 0) FROM download_jobs WHERE job_id = " +
                                 std::to_string(job)),
                      peer().Int("SELECT IFNULL(SUM(file_size), 0)" + where) *
                          peer().Int("SELECT COUNT(*) FROM download_jobs WHERE job_id = " + std::to_string(job)));
            if (peer().Int("SELECT COUNT(*) FROM download_jobs WHERE job_id = " + std::to_string(job)) == 0) {
                EXPECT_EQ(peer().Int("SELECT COUNT(*)" + where), 0);  // no rows left behind
                continue;
            }
            EXPECT_EQ(JobInt("download_bytes", job), peer().Int("SELECT IFNULL(SUM(file_size), 0)" + where +
                                                                " AND is_downloaded = 1"));
            EXPECT_EQ(JobInt("file_count", job), peer().Int("SELECT COUNT(*)" + where));
            EXPECT_EQ(JobInt("done_file_count", job), peer().Int("SELECT COUNT(*)" + where + " AND is_downloaded = 1"));
        }
    }
    // What the steps left: job 2 holds the listed and finished file 13 only.
    EXPECT_EQ(JobInt("total_bytes", 2), 40);
    EXPECT_EQ(JobInt("download_bytes", 2), 40);
}

// Totals of a store written before the running counts existed are made right at open.
TEST_F(StoreDownload, OlderStoreGetsItsCountsAtOpen) {
    store_.reset();
    peer_.reset();
    {
        store_test::Peer old(dir_ + "/storage.dat");
        for (const char* name : {"insert", "delete", "update", "job"}) {
            old.Exec(std::string("DROP TRIGGER download_totals_") + name);
        }
        old.Exec("ALTER TABLE download_jobs DROP COLUMN file_count");
        old.Exec("ALTER TABLE download_jobs DROP COLUMN done_file_count");
        old.Exec("PRAGMA user_version = 0");
        old.Exec("INSERT INTO download_jobs (job_id, uid, render_status) VALUES (3, 1, 2)");
        old.Exec("INSERT INTO download_files (id, uid, job_id, file_size, is_downloaded) VALUES (1, 1, 3, 10, 1), "
                 "(2, 1, 3, 30, 0)");
    }
    Open();
    EXPECT_EQ(JobInt("total_bytes", 3), 40);
    EXPECT_EQ(JobInt("download_bytes", 3), 10);
    EXPECT_EQ(JobInt("file_count", 3), 2);
    EXPECT_EQ(JobInt("done_file_count", 3), 1);
    peer().Exec("UPDATE download_files SET is_downloaded = 1 WHERE id = 2");
    EXPECT_EQ(JobInt("done_file_count", 3), 2);
}

// A job deleted before a list or walk reply is stored keeps no file rows, whichever thread comes first.
TEST_F(StoreDownload, DeleteWinsOverAListImportOrWalk) {
    ASSERT_EQ(Import(store(), ListPage(4, {{1, 5, "a"}})), 0);
    ASSERT_EQ(store().ImportWalkResult(4, 1, "dir", R"({"code":0,"files":[
        {"Id":2,"Uid":1,"JobId":4,"FileSize":5,"Path":"dir/a","ModifyTime":1}]})"), 0);
    EXPECT_EQ(peer().Int("SELECT COUNT(*) FROM download_files"), 0);

    // Racing: one thread imports pages of the job again and again while another deletes it.
    for (int32_t job = 10; job < 40; ++job) {
        ASSERT_EQ(store().AddDownloadJob(1, job, "/o"), 0);
        std::vector<std::tuple<int64_t, int64_t, std::string>> files;
        for (int64_t i = 0; i < 8; ++i) files.emplace_back(job * 100 + i, 1, "d");
        std::atomic<bool> deleted{false};
        std::thread importer([&] {
            for (int i = 0; i < 20 && !deleted; ++i) Import(store(), ListPage(job, files));
            Import(store(), ListPage(job, files));
        });
        std::this_thread::yield();
        ASSERT_EQ(store().ControlTheDownloadJob(1, job, JOB_CONTROL_DELETE_CMD), 0);
        deleted = true;
        importer.join();
        EXPECT_EQ(peer().Int("SELECT COUNT(*) FROM download_files WHERE job_id = " + std::to_string(job)), 0) << job;
    }
}

// Paths that make one local name (empty and "." parts dropped, ".." resolved, "\" taken for "/"), however the files
// were stored: the refill hands out each later one marked, so that the first keeps the name. Case is kept, as the
// file system keeps it; a path that leaves the folder has no name to share.
TEST_F(StoreDownload, AFileWhoseLocalNameAnEarlierFileHasIsHandedOutMarked) {
    // In the order stored, each with whether an earlier one has its local name.
    const std::vector<std::pair<std::string, bool>> files = {
        {"col/x.bin", false},     {"col/./x.bin", true}, {"col//x.bin", true}, {"/col/x.bin", true},
        {"col/a/../x.bin", true}, {"col\\x.bin", true},  {"col/X.bin", false}, {"../x.bin", false},
        {"col/y.bin", false},
    };
    const std::map<std::string, bool> expected(files.begin(), files.end());
    std::vector<std::string> paths;
    for (const auto& file : files) paths.push_back(file.first);
    const auto records = [&](int32_t job) {
        std::string list;
        for (size_t i = 0; i < paths.size(); ++i) {
            std::string path;
            for (char c : paths[i]) path += c == '\\' ? std::string("\\\\") : std::string(1, c);
            list += (i > 0 ? "," : "") + std::string(R"({"Id":)") + std::to_string(job * 100 + i) +
                     R"(,"Uid":1,"JobId":)" + std::to_string(job) + R"(,"FileSize":5,"Path":")" + path +
                     R"(","ModifyTime":1,"Digest":"d"})";
        }
        return list;
    };
    const auto byPath = [&](int32_t job) {
        std::vector<TAG_TRANS_DOWNLOAD_ENTRY> entries(paths.size());
        for (size_t i = 0; i < paths.size(); ++i) {
            std::snprintf(entries[i].remote_path, TRANSFER_TEXT_SIZE, "%s", paths[i].c_str());
        }
        ASSERT_EQ(store().AddDownloadTheFileJob(1, job, static_cast<int32_t>(entries.size()), entries.data(),
                                                (dir_ + "/out").c_str()), 0);
    };
    const std::vector<std::pair<const char*, std::function<void(int32_t)>>> ways = {
        {"added by path", byPath},
        {"listed",
         [&](int32_t job) {
             StoreJob(job, {});
             ASSERT_EQ(Import(store(), R"({"Code":0,"Status":2,"FileCount":9,"HttpUrl":"","Files":[)" + records(job) +
                                           "]}"), 0);
         }},
        {"walked",
         [&](int32_t job) {
             StoreJob(job, {});
             ASSERT_EQ(store().ImportWalkResult(job, 1, "dir", R"({"code":0,"files":[)" + records(job) + "]}"), 0);
         }},
        {"stored by an engine before the names were kept",
         [&](int32_t job) {
             byPath(job);
             store_.reset();
             peer_.reset();
             {
                 store_test::Peer old(dir_ + "/storage.dat");
                 old.Exec("DROP INDEX download_files_local_name");
                 old.Exec("ALTER TABLE download_files DROP COLUMN local_name");
                 old.Exec("PRAGMA user_version = 4");
             }
             Open();
         }},
    };
    int32_t job = 0;
    for (const auto& way : ways) {
        SCOPED_TRACE(way.first);
        way.second(++job);
        // One file of a local name at a time: each refill's files are finished before the next.
        std::map<std::string, bool> handed;
        for (std::vector<DownloadFileRow> rows = Refill(1); !rows.empty(); rows = Refill(1)) {
            for (const DownloadFileRow& row : rows) {
                if (row.jobId == job) handed[row.path] = row.nameTaken;
                peer().Exec("UPDATE download_files SET downloading = 0, is_downloaded = 1 WHERE id = " +
                            std::to_string(row.id));
            }
        }
        EXPECT_EQ(expected, handed);
    }
}

// Files of one job that make one local name are never handed out together, nor while one of them is taken. Of one
// path listed under several ids the one listed last goes first; an earlier one follows once it has ended, marked
// superseded when it arrived, so that it ends without replacing the later bytes.
TEST_F(StoreDownload, FilesOfOneLocalNameAreHandedOutOneAtATimeTheLastListedFirst) {
    const auto list = [&](const std::string& records) {
        ASSERT_EQ(Import(store(), R"({"Code":0,"Status":2,"FileCount":1,"HttpUrl":"","Files":[)" + records + "]}"), 0);
    };
    const auto record = [](int64_t id, int32_t job, const std::string& path, const std::string& digest,
                           int64_t updateTime) {
        return R"({"Id":)" + std::to_string(id) + R"(,"Uid":1,"JobId":)" + std::to_string(job) +
               R"(,"FileSize":5,"Path":")" + path + R"(","ModifyTime":1,"Digest":")" + digest +
               R"(","DigestTime":1,"UpdateTime":)" + std::to_string(updateTime) + "}";
    };
    // The files handed out, each with whether it is superseded.
    const auto handed = [&] {
        std::map<uint64_t, bool> ids;
        for (const DownloadFileRow& row : Refill(1)) ids[row.id] = row.superseded;
        return ids;
    };
    const auto finish = [&](uint64_t id, int error) {
        peer().Exec("UPDATE download_files SET downloading = 0, is_downloaded = 1, error = " + std::to_string(error) +
                    " WHERE id = " + std::to_string(id));
    };
    using Handed = std::map<uint64_t, bool>;

    // Listed in one page: 11 after 10, 12 after both at a later time; 13 another file.
    StoreJob(1, {});
    list(record(10, 1, "f.exr", "a", 5) + "," + record(11, 1, "f.exr", "b", 5) + "," +
                record(12, 1, "./f.exr", "c", 6) + "," + record(13, 1, "g.exr", "d", 5));
    // 12 is another path text of the name, listed after 10 and 11: refused when its turn comes.
    EXPECT_EQ((Handed{{11, false}, {13, false}}), handed());
    EXPECT_EQ(Handed{}, handed());  // 11 is taken
    finish(11, 0);
    EXPECT_EQ((Handed{{10, true}}), handed());
    EXPECT_EQ(Handed{}, handed());
    finish(10, 0);
    EXPECT_EQ((Handed{{12, false}}), handed());
    finish(12, ERROR_OPEN_LOCAL_FILE_FAILED);
    // The earlier entry listed again with new bytes at a later time is now the one listed last.
    list(record(10, 1, "f.exr", "a2", 9));
    EXPECT_EQ((Handed{{10, false}}), handed());

    // The later entry failed: the earlier one is fetched with its own bytes.
    StoreJob(2, {});
    list(record(20, 2, "f.exr", "a", 5) + "," + record(21, 2, "f.exr", "b", 5));
    EXPECT_EQ((Handed{{21, false}}), handed());
    finish(21, ERROR_HTTP_403);
    EXPECT_EQ((Handed{{20, false}}), handed());
}
