// The job store's schema versions: a store at any earlier version (the template's tables are version 0) climbs the
// ladder at open and keeps its rows with right totals; a store of a newer engine is refused and left as it was.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "store_test_support.h"

namespace transfer {
namespace {

namespace fs = std::filesystem;

std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class StoreSchema : public store_test::StoreTest {
protected:
    // A fresh copy of the template in place of the opened store, shaped by `sql`.
    void FreshTemplate(const std::vector<std::string>& sql) {
        peer_.reset();
        store_.reset();
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(dir_ + "/storage.dat" + suffix);
        ASSERT_TRUE(fs::copy_file("storage.dat", dir_ + "/storage.dat"));
        Shape(sql);
    }
    // The store closed, then shaped by `sql` on a connection of our own.
    void Shape(const std::vector<std::string>& sql) {
        peer_.reset();
        store_.reset();
        store_test::Peer shaper(dir_ + "/storage.dat");
        for (const std::string& statement : sql) shaper.Exec(statement);
    }
    int64_t JobInt(const char* column, int32_t job) {
        return peer().Int(std::string("SELECT ") + column + " FROM download_jobs WHERE job_id = " +
                          std::to_string(job));
    }
};

// Rows of two download jobs whose stored totals are wrong: job 3 has 10 of 40 bytes finished, job 4 all of 5.
const std::vector<std::string> kRows = {
    "INSERT INTO download_jobs (job_id, uid, render_status, total_bytes, download_bytes) VALUES (3, 1, 2, 999, 999), "
    "(4, 1, 2, 0, 0)",
    "INSERT INTO download_files (id, uid, job_id, file_size, is_downloaded) VALUES (1, 1, 3, 10, 1), (2, 1, 3, 30, 0), "
    "(3, 1, 4, 5, 1)",
};

// What the engine before schema versions left in a store: its tables, indexes, running-total columns and triggers,
// at user_version 0. The insert trigger here is of another text (it counts nothing): the ladder replaces it.
const std::vector<std::string> kBeforeVersions = {
    "CREATE TABLE custom_servers (dlapi_prefix TEXT NOT NULL, restapi_prefix TEXT NOT NULL, job_id INTEGER NOT NULL)",
    "CREATE INDEX upload_files_job_status ON upload_files(job_id, status)",
    "CREATE INDEX download_files_job_state ON download_files(job_id, is_downloaded, downloading)",
    "CREATE INDEX download_dirs_job ON download_dirs(job_id)",
    "CREATE INDEX custom_servers_job ON custom_servers(job_id)",
    "ALTER TABLE download_jobs ADD COLUMN file_count INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE download_jobs ADD COLUMN done_file_count INTEGER NOT NULL DEFAULT 0",
    "CREATE TRIGGER download_totals_insert AFTER INSERT ON download_files BEGIN SELECT 1; END",
};

// Version 1: the helper indexes, not yet the running totals.
const std::vector<std::string> kVersion1 = {
    "CREATE TABLE custom_servers (dlapi_prefix TEXT NOT NULL, restapi_prefix TEXT NOT NULL, job_id INTEGER NOT NULL)",
    "CREATE INDEX upload_files_job_status ON upload_files(job_id, status)",
    "CREATE INDEX download_files_job_state ON download_files(job_id, is_downloaded, downloading)",
    "CREATE INDEX download_dirs_job ON download_dirs(job_id)",
    "CREATE INDEX custom_servers_job ON custom_servers(job_id)",
    "PRAGMA user_version = 1",
};

// Version 2, made from today's store: the running totals, and the file-state index in place of the job's and the
// pending files' indexes.
const std::vector<std::string> kVersion2FromToday = {
    "DROP INDEX download_files_job",
    "DROP INDEX download_files_pending",
    "CREATE INDEX download_files_job_state ON download_files(job_id, is_downloaded, downloading)",
    "PRAGMA user_version = 2",
};

// Version 5, made from today's store: upload files keep no confirmed bytes.
const std::vector<std::string> kVersion5FromToday = {
    "DROP INDEX upload_files_confirmed",
    "ALTER TABLE upload_files DROP COLUMN confirmed_bytes",
    "PRAGMA user_version = 5",
};

TEST_F(StoreSchema, AStoreAtAnEarlierVersionClimbsToTodaysWithRightTotals) {
    struct Case {
        const char* name;
        std::vector<std::string> shape;
        bool openedToday;  // the template is opened by today's engine before the shape is applied
    };
    const Case cases[] = {
        {"the template's tables (version 0)", {}, false},
        {"a store of the engine before versions (version 0)", kBeforeVersions, false},
        {"version 1", kVersion1, false},
        {"version 2", kVersion2FromToday, true},
        {"version 5", kVersion5FromToday, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> sql = c.shape;
        sql.insert(sql.end(), kRows.begin(), kRows.end());
        if (c.openedToday) {
            FreshTemplate({});
            Open();
            Shape(sql);
        } else {
            FreshTemplate(sql);
        }
        Open();
        EXPECT_EQ(peer().Int("PRAGMA user_version"), LocalStorage::kSchemaVersion);
        for (const char* index : {"download_files_id_uid", "upload_files_job_status", "download_files_job",
                                  "download_files_pending", "download_dirs_job", "custom_servers_job",
                                  "download_files_failed", "download_files_local_name", "upload_files_confirmed"}) {
            EXPECT_EQ(peer().Int(std::string("SELECT COUNT(*) FROM sqlite_master WHERE name = '") + index + "'"), 1)
                << index;
        }
        EXPECT_EQ(peer().Int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'download_files_job_state'"), 0);
        // The local names are the kept ones, not the separators' replacement that an earlier version indexed.
        EXPECT_EQ(peer().Text("SELECT group_concat(name) FROM pragma_index_info('download_files_local_name')"),
                  "job_id,local_name");
        EXPECT_EQ(peer().Text("SELECT dflt_value FROM pragma_table_info('upload_files') WHERE name = "
                              "'confirmed_bytes'"),
                  "0");
        EXPECT_EQ(JobInt("total_bytes", 3), 40);
        EXPECT_EQ(JobInt("download_bytes", 3), 10);
        EXPECT_EQ(JobInt("file_count", 3), 2);
        EXPECT_EQ(JobInt("done_file_count", 3), 1);
        EXPECT_EQ(JobInt("total_bytes", 4), 5);
        EXPECT_EQ(JobInt("done_file_count", 4), 1);
        int32_t percent = 0;
        int32_t status = 0;
        ASSERT_EQ(store().GetDownloadPorogress(3, percent, status), 0);
        EXPECT_EQ(percent, 25);
        // The triggers of today's version keep the totals from here on.
        peer().Exec("INSERT INTO download_files (id, uid, job_id, file_size) VALUES (9, 1, 3, 60)");
        peer().Exec("UPDATE download_files SET is_downloaded = 1 WHERE id = 2");
        EXPECT_EQ(JobInt("total_bytes", 3), 100);
        EXPECT_EQ(JobInt("file_count", 3), 3);
        EXPECT_EQ(JobInt("download_bytes", 3), 40);
        EXPECT_EQ(JobInt("done_file_count", 3), 2);
        // A second open finds nothing to climb and keeps it all.
        Open();
        EXPECT_EQ(peer().Int("PRAGMA user_version"), LocalStorage::kSchemaVersion);
        EXPECT_EQ(JobInt("total_bytes", 3), 100);
    }
}

// Engines before the unique pair could store a file twice. Of each pair's rows the finished one stays, else the
// last stored; another user's file of the same id is another file. The store then climbs like any other.
TEST_F(StoreSchema, AStoreWithAFileStoredTwiceKeepsOneRowOfItAndClimbs) {
    FreshTemplate({
        "DROP INDEX download_files_id_uid",
        "INSERT INTO download_jobs (job_id, uid, render_status) VALUES (3, 1, 2)",
        "INSERT INTO download_files (id, uid, job_id, file_size, path, is_downloaded) VALUES "
        "(1, 1, 3, 10, 'finished', 1), (1, 1, 3, 10, 'later', 0), (2, 1, 3, 20, 'first', 0), "
        "(2, 1, 3, 30, 'last', 0), (2, 2, 3, 5, 'other user', 0), (4, 1, 3, 7, 'alone', 1)",
    });
    Open();
    EXPECT_EQ(peer().Int("PRAGMA user_version"), LocalStorage::kSchemaVersion);
    EXPECT_EQ(peer().Int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'download_files_id_uid'"), 1);
    EXPECT_EQ(peer().Text("SELECT group_concat(path, ',') FROM (SELECT path FROM download_files ORDER BY id, uid)"),
              "finished,last,other user,alone");
    EXPECT_EQ(JobInt("file_count", 3), 4);
    EXPECT_EQ(JobInt("total_bytes", 3), 52);
    EXPECT_EQ(JobInt("download_bytes", 3), 17);
    EXPECT_EQ(JobInt("done_file_count", 3), 2);
}

// A store of an engine before jobs added by path were marked: such a job is found by its rows (files whose url is
// their server path, or folders to walk) and marked, and rendered since it is never listed; a job of the farm's list
// is left as it was.
TEST_F(StoreSchema, AnEarlierStoresJobsAddedByPathAreMarked) {
    FreshTemplate({});
    Open();
    Shape({
        // Job 6 was refreshed by an earlier engine killed before the list it waited for.
        "INSERT INTO download_jobs (job_id, uid, render_status) VALUES (5, 1, 2), (6, 1, 0), (7, 1, 2), (8, 1, 0)",
        "INSERT INTO download_files (id, uid, job_id, url, path) VALUES (1, 1, 5, '/5/a.exr', 'a.exr'), "
        "(2, 1, 6, '/6/a.exr', '/6/a.exr'), (3, 1, 8, '/8/8/a.exr', '/8/a.exr')",
        "INSERT INTO download_dirs (job_id, uid, dir_name) VALUES (7, 1, '/7/frames')",
        "PRAGMA user_version = 6",
    });
    Open();
    EXPECT_EQ(peer().Int("PRAGMA user_version"), LocalStorage::kSchemaVersion);
    EXPECT_EQ(peer().Text("SELECT group_concat(job_id || ':' || job_type) FROM (SELECT job_id, job_type FROM "
                          "download_jobs ORDER BY job_id)"),
              "5:0,6:1,7:1,8:0");
    EXPECT_EQ(peer().Text("SELECT group_concat(render_status) FROM (SELECT render_status FROM download_jobs ORDER BY "
                          "job_id)"),
              "2,2,2,0");
}

// A step that fails leaves the store at its version, whole: nothing of the step stays, and the open fails.
TEST_F(StoreSchema, AFailedStepLeavesTheStoreAtItsVersion) {
    // A table in the place of an index of the first step makes the step fail after its first statements ran.
    FreshTemplate({"CREATE TABLE download_dirs_job (x)"});
    store_test::LogCapture log;
    LocalStorage store(dir_);
    EXPECT_EQ(store.InitSorage(), -1);
    EXPECT_TRUE(log.Has("schema step to version 1 failed")) << log.Text();
    store_test::Peer check(dir_ + "/storage.dat");
    EXPECT_EQ(check.Int("PRAGMA user_version"), 0);
    EXPECT_EQ(check.Int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'upload_files_job_status'"), 0);
}

// The refill and a progress poll name their indexes: a store at today's version that lacks them (dropped by a tool,
// a file put back) gets them again at open instead of failing every such statement.
TEST_F(StoreSchema, AStoreWithoutTheIndexesItsStatementsNameGetsThemAtOpen) {
    Shape({"INSERT INTO download_jobs (job_id, uid, download_dir, render_status) VALUES (3, 1, '/d/', 2)",
           "INSERT INTO download_files (id, uid, job_id, file_size, path, local_name, is_downloaded, error) VALUES "
           "(1, 1, 3, 10, 'a', 'a', 0, 0), (2, 1, 3, 30, 'b', 'b', 1, 5)",
           "DROP INDEX download_files_local_name", "DROP INDEX download_files_failed"});
    Open();
    std::vector<DownloadFileRow> list;
    store().GetEntriesToDownload(list, 1, 10);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, 1u);
    int32_t percent = -1;
    int32_t status = -1;
    EXPECT_EQ(store().GetDownloadPorogress(3, percent, status), 0);
    EXPECT_EQ(percent, 75);
    EXPECT_EQ(peer().Int("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('download_files_local_name', "
                         "'download_files_failed')"),
              2);
}

TEST_F(StoreSchema, AStoreOfANewerEngineIsRefusedAndLeftUntouched) {
    FreshTemplate(
        {kRows[0], kRows[1], "PRAGMA user_version = " + std::to_string(LocalStorage::kSchemaVersion + 1)});
    const std::string before = ReadBytes(dir_ + "/storage.dat");
    {
        store_test::LogCapture log;
        LocalStorage newer(dir_);
        EXPECT_EQ(newer.InitSorage(), -1);
        EXPECT_TRUE(log.Has("error Can't open database: its schema version " +
                            std::to_string(LocalStorage::kSchemaVersion + 1) + " is newer than this engine's"))
            << log.Text();
        EXPECT_FALSE(log.Has("Init localstorage finished.")) << log.Text();
        // No connection is kept: every operation fails instead of writing.
        EXPECT_EQ(newer.AddDownloadJob(1, 8, "/d"), JOB_CTRL_ERRNO_CMD_DB_ERROR);
    }
    EXPECT_EQ(ReadBytes(dir_ + "/storage.dat"), before);
}

}  // namespace
}  // namespace transfer
