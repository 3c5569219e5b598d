// The job store when an allocation fails (the program's operator new throws at the Nth allocation of the test's
// thread). Each operation runs once for each of its allocations, on a store opened again (its statements prepared
// afresh, as after a start), and after each the store must be whole: the operation's effect all or nothing, no
// write lock left held, the next write taken and committed.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "store_test_support.h"
#include "support/FailingAllocation.h"

namespace transfer {
namespace {

class StoreFailingAllocation : public store_test::StoreTest {
protected:
    // One operation and what it must leave: `done` tells, from the store's rows, whether its whole effect is there,
    // `none` whether nothing of it is.
    struct Case {
        const char* name;
        std::function<void()> arrange;    // the rows it starts from (unarmed)
        std::function<bool()> operation;  // true when it reports success
        std::function<bool()> done;
        std::function<bool()> none;
    };

    // Runs the operation with its 1st, 2nd, ... allocation failing until one run makes fewer allocations than that.
    void RunFailingEachAllocation(const Case& c) {
        for (long n = 1;; ++n) {
            ASSERT_LT(n, 100000) << c.name << ": the operation never ran without a failure";
            Reopen();
            peer().Exec("DELETE FROM download_files; DELETE FROM download_jobs; DELETE FROM download_dirs; "
                        "DELETE FROM upload_files; DELETE FROM upload_jobs;");
            c.arrange();
            bool succeeded = false;
            bool threw = false;
            failing_allocation::Arm(n);
            try {
                succeeded = c.operation();
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            const bool failed = failing_allocation::Disarm();
            SCOPED_TRACE(std::string(c.name) + ", allocation " + std::to_string(n) + " failing");
            // A throw after the commit (while the results are handed over) leaves the whole effect.
            if (succeeded) {
                EXPECT_TRUE(c.done());
            } else if (threw) {
                EXPECT_TRUE(c.done() || c.none());
            } else {
                EXPECT_TRUE(c.none()) << "reported a failure";
            }
            ExpectWritable();
            if (HasFailure() || !failed) {
                EXPECT_TRUE(succeeded) << "without a failing allocation";
                return;
            }
        }
    }

    // The store opened again on the same file, with no prepared statement.
    void Reopen() {
        store_.reset();
        store_ = std::make_unique<LocalStorage>(dir_, 200);
        ASSERT_EQ(store_->InitSorage(), 0);
    }

    // No connection holds the write lock (the store's would, inside a transaction left open), and the store's next
    // write, from another thread, commits: a throw through the library's frames would have left the connection's
    // mutex held by this one, and that write would wait for ever.
    void ExpectWritable() {
        EXPECT_EQ(sqlite3_exec(peer().db(), "BEGIN IMMEDIATE; ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(peer().db());
        std::future<int> write =
            std::async(std::launch::async, [this] { return store().AddDownloadJob(1, 99, dir_.c_str()); });
        if (write.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "the store's next write never returned";
            std::abort();  // its thread cannot be ended
        }
        EXPECT_EQ(write.get(), 0);
        EXPECT_EQ(Count("download_jobs WHERE job_id = 99"), 1);
    }

    int64_t Count(const std::string& from) { return peer().Int("SELECT COUNT(*) FROM " + from); }

    // Job 1 of user 1 with three pending download files, job 2 with two; upload job 3 with three pending files.
    void ArrangeJobs() {
        peer().Exec("INSERT INTO download_jobs (job_id, uid, download_dir, render_status) VALUES (1, 1, '/d/', 2), "
                    "(2, 1, '/d/', 2)");
        peer().Exec("INSERT INTO download_files (id, uid, job_id, file_size, url, path, local_name, digest) VALUES "
                    "(11, 1, 1, 5, 'a', 'a', 'a', 'x'), (12, 1, 1, 5, 'b', 'b', 'b', 'x'), "
                    "(13, 1, 1, 5, 'c', 'c', 'c', 'x'), (21, 1, 2, 5, 'a', 'a', 'a', 'x'), "
                    "(22, 1, 2, 5, 'b', 'b', 'b', 'x')");
        peer().Exec("INSERT INTO upload_jobs (job_id, uid, create_time, file_count, total_bytes, status) VALUES "
                    "(3, 1, 1, 3, 15, 1)");
        peer().Exec("INSERT INTO upload_files (path_hash, job_id, uid, local_path, remote_path, create_time, "
                    "file_type, status, error, file_size) VALUES ('h1', 3, 1, '/l/a', 'a', 1, 2, 0, 0, 5), "
                    "('h2', 3, 1, '/l/b', 'b', 1, 2, 0, 0, 5), ('h3', 3, 1, '/l/c', 'c', 1, 2, 0, 0, 5)");
    }
};

TEST_F(StoreFailingAllocation, EachOperationIsWholeOrNothingAndLeavesTheStoreWritable) {
    std::vector<DownloadFileRow> downloads;
    std::vector<UploadFileRow> uploads;
    const std::string local = MakeFile("up/a.bin", "12345");
    const TAG_TRANS_UPLOAD_ENTRY uploadEntries[] = {store_test::UploadEntry(local, "/r/a.bin"),
                                                    store_test::UploadEntry(local, "/r/b.bin")};
    const TAG_TRANS_DOWNLOAD_ENTRY byPath[] = {store_test::DownloadItem("/700/out/a.exr", 5),
                                               store_test::DownloadItem("/700/out\\b.exr", 5),
                                               store_test::DownloadItem("/700/more", 0, true)};
    const std::string listPage = R"({"Code":0,"Status":2,"FileCount":3,"HttpUrl":"http://x","Files":[
        {"Id":31,"Uid":1,"JobId":1,"FileSize":7,"Path":"p/x.png","ModifyTime":1,"Digest":"d","UpdateTime":5},
        {"Id":32,"Uid":1,"JobId":1,"FileSize":7,"Path":"p\\y.png","ModifyTime":1,"Digest":"d","UpdateTime":6},
        {"Id":12,"Uid":1,"JobId":1,"FileSize":9,"Path":"b","ModifyTime":1,"Digest":"new","UpdateTime":7}]})";
    const std::string walkReply = R"({"code":0,"files":[
        {"Id":41,"Uid":0,"JobId":0,"FileSize":3,"Path":"f1/a.exr","ModifyTime":4},
        {"Id":42,"Uid":0,"JobId":0,"FileSize":6,"Path":"f1\\b.exr","ModifyTime":4},
        {"Id":11,"Uid":0,"JobId":0,"FileSize":5,"Path":"a","ModifyTime":4}]})";
    const auto marked = [this](const char* table, const char* mark) {
        return Count(std::string(table) + " WHERE " + mark);
    };
    const Case cases[] = {
        {"download refill", [this] { ArrangeJobs(); },
         [&] {
             store().GetEntriesToDownload(downloads, 1, 10);
             return !downloads.empty();
         },
         [&] { return downloads.size() == 5 && marked("download_files", "downloading = 1") == 5; },
         [&] { return marked("download_files", "downloading = 1") == 0; }},
        {"upload refill", [this] { ArrangeJobs(); },
         [&] {
             store().GetEntriesToUpload(uploads, 1, 10);
             return !uploads.empty();
         },
         [&] { return uploads.size() == 3 && marked("upload_files", "status = 1") == 3; },
         [&] { return marked("upload_files", "status = 1") == 0; }},
        {"download add by path", [] {},
         [&] { return store().AddDownloadTheFileJob(1, 7, 3, byPath, "/d") == 0; },
         [&] {
             return Count("download_jobs WHERE job_id = 7") == 1 &&
                    Count("download_files WHERE job_id = 7 AND local_name IS NOT NULL") == 2 &&
                    Count("download_dirs WHERE job_id = 7") == 1;
         },
         [&] { return Count("download_jobs") + Count("download_files") + Count("download_dirs") == 0; }},
        {"upload add", [] {},
         [&] { return store().AddUploadJobEx(1, 8, 2, uploadEntries) == 0; },
         [&] { return Count("upload_jobs WHERE job_id = 8") == 1 && Count("upload_files WHERE job_id = 8") == 2; },
         [&] { return Count("upload_jobs") + Count("upload_files") == 0; }},
        {"list import", [this] { ArrangeJobs(); },
         [&] {
             int32_t count = 0;
             int32_t status = 0;
             int64_t cursor = 0;
             bool stopCheck = false;
             std::set<uint64_t> listed;
             return store().ImportQueryDownloadFiles(listPage, count, cursor, status, stopCheck, &listed) == 0;
         },
         [&] {
             return Count("download_files WHERE job_id = 1 AND local_name IS NOT NULL") == 5 &&
                    Count("download_files WHERE id = 12 AND digest = 'new'") == 1;
         },
         [&] {
             return Count("download_files WHERE job_id = 1") == 3 && Count("download_files WHERE digest = 'new'") == 0;
         }},
        {"folder walk import",
         [this] {
             ArrangeJobs();
             peer().Exec("INSERT INTO download_dirs (job_id, dir_name, uid) VALUES (1, 'f1', 1); "
                         "UPDATE download_jobs SET dir_count = 1 WHERE job_id = 1");
         },
         [&] { return store().ImportWalkResult(1, 1, "f1", walkReply) == 0; },
         [&] {
             return Count("download_files WHERE job_id = 1 AND local_name IS NOT NULL") == 5 &&
                    Count("download_dirs WHERE status = 1") == 1 && Count("download_jobs WHERE dir_count = 0") == 2;
         },
         [&] {
             return Count("download_files WHERE job_id = 1") == 3 && Count("download_dirs WHERE status = 1") == 0 &&
                    Count("download_jobs WHERE dir_count = 1") == 1;
         }},
        {"download job delete", [this] { ArrangeJobs(); },
         [&] { return store().ControlTheDownloadJob(1, 1, JOB_CONTROL_DELETE_CMD) == 0; },
         [&] { return Count("download_jobs WHERE job_id = 1") + Count("download_files WHERE job_id = 1") == 0; },
         [&] { return Count("download_jobs WHERE job_id = 1") == 1 && Count("download_files WHERE job_id = 1") == 3; }},
        {"upload job delete", [this] { ArrangeJobs(); },
         [&] { return store().ControlTheUploadJob(1, 3, JOB_CONTROL_DELETE_CMD) == 0; },
         [&] { return Count("upload_jobs") + Count("upload_files") == 0; },
         [&] { return Count("upload_jobs") == 1 && Count("upload_files") == 3; }},
    };
    for (const Case& c : cases) {
        downloads.clear();
        uploads.clear();
        RunFailingEachAllocation(c);
        if (HasFailure()) return;
    }
}

}  // namespace
}  // namespace transfer
