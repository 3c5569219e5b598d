// The exports with an engine running, each scenario in a process of its own: inputs that must be refused without
// effect, the parameter record read within its 1041 bytes, the progress arrays handed out, and jobs added,
// ranked, controlled and polled through the C interface.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "capi_test_support.h"
#include "support/Deadline.h"

namespace {

using capi_test::Entry;
using capi_test::Query;
using capi_test::ReadFile;
using capi_test::RunScenario;
using capi_test::TempFolder;

// The refused upload and download calls run under user 6, apart from the empty remote path, which
// runs under user 5. User 6 never makes an accepted call here, so finding its login in the log at
// the end could only mean that a refused call got as far as logging in. A new accepted call must
// therefore keep away from user 6.
TEST(ExportsCapiTest, BadInputsAreRefusedWithoutEffect) {
    TempFolder appdata;
    capi_test::PrepareWorkDir(appdata.path(), "app");
    const std::string store = appdata.path() + "/app/storage.dat";
    RunScenario(appdata.path(), [&] {
        CAPI_CHECK(Vostrel_InitTransfer("app") == 0);
        CAPI_CHECK(Vostrel_UserLogin(nullptr, 5) == 0);  // null text is empty text

        TAG_TRANS_UPLOAD_ENTRY good = Entry("/tmp/x", "r/x");
        TAG_TRANS_UPLOAD_ENTRY unterminated = good;
        // Fills the whole field, so no NUL is left inside it. The rest of the entry is a copy of
        // the good one, which leaves the missing terminator as the only reason for a refusal.
        std::memset(unterminated.local_path, 'a', TRANSFER_TEXT_SIZE);
        TAG_TRANS_UPLOAD_ENTRY unterminated_remote = good;
        std::memset(unterminated_remote.remote_path, 'b', TRANSFER_TEXT_SIZE);
        TAG_TRANS_UPLOAD_ENTRY pair[] = {good, unterminated_remote};  // one bad entry refuses the whole job
        TAG_TRANS_UPLOAD_ENTRY no_remote = Entry("/tmp/x", "");
        struct UploadCase {
            int32_t count;
            const TAG_TRANS_UPLOAD_ENTRY* entries;
        };
        // Each case breaks one rule: a negative count, a count of one without an array, a local
        // path without a NUL, and a pair whose second entry is bad. The pair shows that entries
        // after the first are checked too.
        for (const UploadCase& c : {UploadCase{-1, &good}, UploadCase{1, nullptr}, UploadCase{1, &unterminated},
                                    UploadCase{2, pair}}) {
            CAPI_CHECK(Vostrel_Upload("t", 6, 50, 0, c.count, c.entries) == ERROR_INVALID_PARAMETERS);
        }
        // An empty remote path is properly terminated text, yet it is refused with the same code
        // as a malformed entry.
        CAPI_CHECK(Vostrel_Upload("t", 5, 50, 0, 1, &no_remote) == ERROR_INVALID_PARAMETERS);
        TAG_TRANS_DOWNLOAD_ENTRY item{};
        // The folder in the three calls below is absolute, so the refusals come from the count,
        // the missing array or this unterminated path.
        std::memset(item.remote_path, 'p', TRANSFER_TEXT_SIZE);
        CAPI_CHECK(Vostrel_DownloadTheFile("t", 6, 51, 0, -1, &item, "/tmp") == ERROR_INVALID_PARAMETERS);
        CAPI_CHECK(Vostrel_DownloadTheFile("t", 6, 51, 0, 1, nullptr, "/tmp") == ERROR_INVALID_PARAMETERS);
        CAPI_CHECK(Vostrel_DownloadTheFile("t", 6, 51, 0, 1, &item, "/tmp") == ERROR_INVALID_PARAMETERS);
        // A download folder that is empty or relative: the files would land at the root or anywhere.
        TAG_TRANS_DOWNLOAD_ENTRY listed{};
        // A well-formed entry, so that in the loop below only the folder can cause the refusal.
        std::snprintf(listed.remote_path, TRANSFER_TEXT_SIZE, "%s", "frames/a.exr");
        // The cast gives the list one element type; a bare nullptr beside string literals would
        // not deduce. The drive-letter path counts as relative because it does not begin with a
        // slash.
        for (const char* folder : {static_cast<const char*>(nullptr), "", "out/frames", "D:\\out\\"}) {
            CAPI_CHECK(Vostrel_Download("t", 6, 53, 2, folder) == ERROR_INVALID_PARAMETERS);
            CAPI_CHECK(Vostrel_DownloadTheFile("t", 6, 54, 0, 1, &listed, folder) == ERROR_INVALID_PARAMETERS);
        }
        CAPI_CHECK(Query(store, "SELECT count(*) FROM upload_jobs") == "0");
        // The pair above held one good entry. No row for it here means that the entries are
        // checked before any of them is stored.
        CAPI_CHECK(Query(store, "SELECT count(*) FROM upload_files") == "0");
        CAPI_CHECK(Query(store, "SELECT count(*) FROM download_jobs") == "0");

        TAG_JOB_TRANS_PROGRESS progress{};
        uint64_t speed = 0;
        uint32_t percent = 0, count = 0;
        TAG_JOB_TRANS_PROGRESS* list = nullptr;
        // The progress and parameter calls answer a null output pointer with -1, not with
        // ERROR_INVALID_PARAMETERS as the job calls do.
        CAPI_CHECK(Vostrel_GetTheUploadTaskProgress("t", 5, 1, nullptr) == -1);
        CAPI_CHECK(Vostrel_GetTheDownloadTaskProgress("t", 5, 1, nullptr) == -1);
        using GetAll = int32_t (*)(const char*, int32_t, uint64_t*, uint32_t*, uint32_t*, TAG_JOB_TRANS_PROGRESS**);
        // Both exports share one signature, so one loop covers them. Each call leaves out a
        // different one of the four outputs, which shows that none of them is optional.
        for (GetAll get_all : {&Vostrel_GetAllUploadTaskProgress, &Vostrel_GetAllDownloadTaskProgress}) {
            CAPI_CHECK(get_all("t", 5, nullptr, &percent, &count, &list) == -1);
            CAPI_CHECK(get_all("t", 5, &speed, nullptr, &count, &list) == -1);
            CAPI_CHECK(get_all("t", 5, &speed, &percent, nullptr, &list) == -1);
            CAPI_CHECK(get_all("t", 5, &speed, &percent, &count, nullptr) == -1);
        }
        CAPI_CHECK(Vostrel_GetTransParas(nullptr) == -1);
        CAPI_CHECK(Vostrel_SetTransParas(nullptr) == -1);
        CAPI_CHECK(progress.job_id == 0);

        // Null texts where texts are optional.
        CAPI_CHECK(Vostrel_Download(nullptr, 5, 52, 0, "/tmp/out/") == 0);
        CAPI_CHECK(Vostrel_SetTransferServers(nullptr, 5, 52, nullptr, nullptr) == 0);
        // Job 52 was added with a null token, and its server record was made with both prefixes
        // null. Each call must still leave exactly one row.
        CAPI_CHECK(Query(store, "SELECT count(*) FROM download_jobs WHERE job_id = 52") == "1");
        CAPI_CHECK(Query(store, "SELECT count(*) FROM custom_servers WHERE job_id = 52") == "1");
    });
    // The refused calls did not even log in.
    EXPECT_EQ(ReadFile(appdata.path() + "/app/transfer.log").find("SetUid, uid : 6"), std::string::npos);
}

// The record is packed: four 32-bit limits in bytes 0 to 15, the hash type in byte 16, then two
// texts of 512 bytes at 17 and 529, which end at 529 + 512 = 1041. The checks cover what is read
// from it, what is written back to a caller's record and what reaches the configuration file.
TEST(ExportsCapiTest, TheParameterRecordIsReadWithinItsFirst1041Bytes) {
    TempFolder appdata;
    capi_test::PrepareWorkDir(appdata.path(), "app");
    const std::string config = appdata.path() + "/app/trscfg.json";
    RunScenario(appdata.path(), [&] {
        CAPI_CHECK(Vostrel_InitTransfer("app") == 0);
        // A packed record that ends where readable memory ends.
        const long page = sysconf(_SC_PAGESIZE);
        auto* pages = static_cast<uint8_t*>(
            mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        CAPI_CHECK(pages != MAP_FAILED);
        // Reading even one byte past the record now faults and ends the scenario's process, so an
        // overrun cannot go unnoticed.
        CAPI_CHECK(mprotect(pages + page, page, PROT_NONE) == 0);
        // With pages of 4096 bytes the record starts at offset 4096 - 1041 = 3055. That address is
        // odd, so the limits are not aligned, and they are copied in with memcpy instead of being
        // stored through a uint32_t pointer.
        uint8_t* record = pages + page - TRANS_PARAS_READ_SIZE;
        // The order is upload files, download files, upload speed, download speed, as the checks
        // on the returned record show.
        const uint32_t limits[4] = {3, 0xFFFFFFFFu, 1000, 2000};  // -1 workers is clamped to 0
        std::memcpy(record, limits, sizeof limits);
        record[16] = 4;
        std::memset(record + 17, 'h', TRANSFER_TEXT_SIZE);  // a REST prefix without its NUL: not taken
        // Copies four characters and no NUL. The text now begins like a valid prefix, so only the
        // missing terminator can be the reason for leaving it out.
        std::memcpy(record + 17, "http", 4);
        // Unlike the text before it, this one is terminated. It must be saved although its
        // neighbour is dropped: one bad text does not refuse the record.
        std::snprintf(reinterpret_cast<char*>(record) + 529, TRANSFER_TEXT_SIZE, "http://dl.test/dl");
        CAPI_CHECK(Vostrel_SetTransParas(reinterpret_cast<const TAG_TRANS_PARAS*>(record)) == 0);

        TAG_TRANS_PARAS out;
        // A fill pattern that makes untouched bytes recognisable after the call.
        std::memset(&out, 0xAB, sizeof out);
        CAPI_CHECK(Vostrel_GetTransParas(&out) == 0);
        CAPI_CHECK(out.max_upload_files == 3);
        CAPI_CHECK(out.max_download_files == 0);
        CAPI_CHECK(out.file_max_upload_speed == 1000);
        CAPI_CHECK(out.file_max_download_speed == 2000);
        // Only the four limits are written.
        const auto* bytes = reinterpret_cast<const uint8_t*>(&out);
        for (size_t i = 16; i < sizeof out; ++i) CAPI_CHECK(bytes[i] == 0xAB);
    });
    const std::string saved = ReadFile(config);
    EXPECT_NE(saved.find("\"dlapi_prefix\" : \"http://dl.test/dl\""), std::string::npos) << saved;
    // A run of four h's can only come from the filler of the unterminated prefix, since "http"
    // holds a single h.
    EXPECT_EQ(saved.find("hhhh"), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"hash_type\" : 4"), std::string::npos) << saved;
}

TEST(ExportsCapiTest, ProgressArraysAreHandedOutZeroed) {
    TempFolder appdata;
    capi_test::PrepareWorkDir(appdata.path(), "app");
    RunScenario(appdata.path(), [&] {
        CAPI_CHECK(Vostrel_InitTransfer("app") == 0);
        // The outputs start at 9, so the zeros checked below must have been written by the call.
        uint64_t speed = 9;
        uint32_t percent = 9, count = 9;
        TAG_JOB_TRANS_PROGRESS* list = nullptr;
        // No upload record yet: an empty array that the caller still frees.
        CAPI_CHECK(Vostrel_GetAllUploadTaskProgress("t", 5, &speed, &percent, &count, &list) == 0);
        CAPI_CHECK(count == 0 && speed == 0 && percent == 0 && list != nullptr);
        Vostrel_FreeProgressList(list);
        // No download job: no array at all.
        list = reinterpret_cast<TAG_JOB_TRANS_PROGRESS*>(&speed);
        // Before this call the list pointer holds a non-null address that was never allocated as a
        // list. The null checked afterwards must come from the export, and a stale value would be
        // passed on to the free call.
        CAPI_CHECK(Vostrel_GetAllDownloadTaskProgress("t", 5, &speed, &percent, &count, &list) == 0);
        CAPI_CHECK(count == 0 && list == nullptr);
        // The list is null here, so the free call must accept null; callers can free after every
        // successful call without testing the pointer.
        Vostrel_FreeProgressList(list);

        CAPI_CHECK(Vostrel_Download("t", 5, 61, 2, "/tmp/out") == 0);
        CAPI_CHECK(Vostrel_Download("t", 5, 62, 2, "/tmp/out") == 0);
        CAPI_CHECK(Vostrel_Download("t", 8, 63, 2, "/tmp/out") == 0);  // another user's
        CAPI_CHECK(Vostrel_GetAllDownloadTaskProgress("t", 5, &speed, &percent, &count, &list) == 0);
        CAPI_CHECK(count == 2 && list != nullptr);
        for (uint32_t i = 0; i < count; ++i) {
            // Pins the order as well as the content: entry 0 is job 61 and entry 1 is job 62. Job
            // 63 belongs to user 8 and is left out of the count.
            CAPI_CHECK(list[i].job_id == 61 + static_cast<int32_t>(i));
            CAPI_CHECK(list[i].status == JOB_STATUS_DOWNLOADING);
            // Download progress fills four fields; the rest must not be left as garbage.
            CAPI_CHECK(list[i].file_total_count == 0 && list[i].file_done_count == 0);
        }
        Vostrel_FreeProgressList(list);
    });
}

// Atomic because the engine's threads write these flags while the test thread reads them.
std::atomic<int> g_done_reports{0};
std::atomic<bool> g_reported_on_caller{false};
// A plain variable, so it must be set before the engine starts and stay unchanged while callbacks
// can run.
std::thread::id g_caller;

// Counts only the done report of upload job 60, but the thread check applies to every report,
// whatever its job or status.
void CountDoneReport(int32_t job_id, int32_t kind, int32_t status) {
    if (job_id == 60 && kind == JOB_KIND_UPLOAD && status == JOB_STATUS_DONE) ++g_done_reports;
    if (std::this_thread::get_id() == g_caller) g_reported_on_caller = true;
}

TEST(ExportsCapiTest, AnUploadJobOfNoFilesIsDoneAtOnceAndReportedOnce) {
    TempFolder appdata;
    capi_test::PrepareWorkDir(appdata.path(), "app");
    const std::string store = appdata.path() + "/app/storage.dat";
    RunScenario(appdata.path(), [&] {
        g_caller = std::this_thread::get_id();
        CAPI_CHECK(Vostrel_InitTransfer("app") == 0);
        // Registered before the job is added: the job is done at once, and its single report could
        // otherwise be missed.
        CAPI_CHECK(Vostrel_SetJobStateChangedCallback("t", 5, CountDoneReport) == 0);
        // A null array is accepted here because the count is zero; with a count of one it is
        // refused.
        CAPI_CHECK(Vostrel_Upload("t", 5, 60, 0, 0, nullptr) == 0);
        // The id stays taken although the job is already done, and the second call must not cause
        // a second report.
        CAPI_CHECK(Vostrel_Upload("t", 5, 60, 0, 0, nullptr) == JOB_CTRL_ERRNO_JOB_IS_ALREADY_EXIST);
        TAG_JOB_TRANS_PROGRESS progress{};
        // A null token and user 0 still find the job, so the lookup goes by job id and not by its
        // owner.
        CAPI_CHECK(Vostrel_GetTheUploadTaskProgress(nullptr, 0, 60, &progress) == 0);
        // None of zero files counts as 100 percent, so an empty job does not stay at 0.
        CAPI_CHECK(progress.status == JOB_STATUS_DONE && progress.progress == 100);
        CAPI_CHECK(progress.file_total_count == 0 && progress.file_done_count == 0);
        // The report comes from another thread. Waiting for it before the clean-up keeps the test
        // from depending on whether pending reports are still delivered during shutdown.
        transfer::WaitUntil([] { return g_done_reports.load() != 0; });
        Vostrel_CleanupTransfer();
        // Clean-up has joined every engine thread: no report can still be on its way.
        CAPI_CHECK(g_done_reports.load() == 1);
        CAPI_CHECK(!g_reported_on_caller.load());
        CAPI_CHECK(Query(store, "SELECT status FROM upload_jobs WHERE job_id = 60") == "3");
    });
}

// The steps build on each other: job 1 is stopped so that the calls for all jobs pass it by, and
// the row counts after the deletions rely on that. Inserting or reordering steps changes the
// expected counts.
TEST(ExportsCapiTest, JobsAreAddedRankedControlledAndPolled) {
    TempFolder appdata;
    // No workers: the jobs' rows must stay as the exports leave them.
    capi_test::PrepareWorkDir(appdata.path(), "app", R"("max_upload_files": 0, "max_download_files": 0, )");
    const std::string store = appdata.path() + "/app/storage.dat";
    std::vector<std::string> files = {appdata.path() + "/a.bin", appdata.path() + "/b.bin"};
    for (const auto& file : files) std::ofstream(file) << std::string(100, 'x');
    RunScenario(appdata.path(), [&] {
        CAPI_CHECK(Vostrel_InitTransfer("app") == 0);
        // The mixed-case token is easy to search for, so the log check at the end can tell whether
        // any of it was written.
        CAPI_CHECK(Vostrel_UserLogin("SeCrEt-ToKeN", 42) == 0);
        TAG_TRANS_UPLOAD_ENTRY entries[] = {Entry(files[0], "r/a.bin"), Entry(files[1], "r/b.bin")};
        for (int32_t job : {1, 2, 3}) CAPI_CHECK(Vostrel_Upload("SeCrEt-ToKeN", 42, job, 0, 2, entries) == 0);
        CAPI_CHECK(Vostrel_Upload("SeCrEt-ToKeN", 42, 1, 0, 2, entries) == JOB_CTRL_ERRNO_JOB_IS_ALREADY_EXIST);

        TAG_JOB_TRANS_PROGRESS progress{};
        CAPI_CHECK(Vostrel_GetTheUploadTaskProgress(nullptr, 0, 1, &progress) == 0);
        CAPI_CHECK(progress.job_id == 1 && progress.status == JOB_STATUS_TRANSFERING);
        CAPI_CHECK(progress.file_total_count == 2 && progress.file_done_count == 0 && progress.progress == 0);

        // Each job made first goes ahead of the one made first before it; a cancel puts it last again.
        CAPI_CHECK(Vostrel_SetPriorUpload("t", 42, 2) == 0);
        CAPI_CHECK(Vostrel_SetPriorUpload("t", 42, 3) == 0);
        // A lower number goes first, and 2147483647 is the rank of a job that was not made first.
        // Job 2 gets one less, 2147483646. Job 3 then gets one less than job 2, 2147483645, and so
        // overtakes it. Cancelling returns job 3 to 2147483647.
        CAPI_CHECK(Query(store, "SELECT priority FROM upload_jobs WHERE job_id = 2") == "2147483646");
        CAPI_CHECK(Query(store, "SELECT priority FROM upload_jobs WHERE job_id = 3") == "2147483645");
        CAPI_CHECK(Vostrel_CancelPriorUpload("t", 42, 3) == 0);
        CAPI_CHECK(Query(store, "SELECT priority FROM upload_jobs WHERE job_id = 3") == "2147483647");

        CAPI_CHECK(Vostrel_ControlTheJob("t", 42, 1, JOB_KIND_UPLOAD, JOB_CONTROL_STOP_CMD) == 0);
        // Checking a stopped job gives -3, while an unknown job gives -1 below. The log check at
        // the end looks for this -3.
        CAPI_CHECK(Vostrel_ControlTheJob("t", 42, 1, JOB_KIND_UPLOAD, JOB_CONTROL_CHECK_CMD) == -3);
        CAPI_CHECK(Vostrel_ControlTheJob("t", 42, 99, JOB_KIND_UPLOAD, JOB_CONTROL_STOP_CMD) == -1);
        // "All jobs" reaches only transferring jobs: the stopped one stays stopped.
        CAPI_CHECK(Vostrel_ControlAllJob("t", 42, JOB_KIND_UPLOAD, JOB_CONTROL_START_CMD) == 0);
        CAPI_CHECK(Vostrel_GetTheUploadTaskProgress(nullptr, 0, 1, &progress) == 0);
        CAPI_CHECK(progress.status == JOB_STATUS_STOPED);
        CAPI_CHECK(Vostrel_ControlAllJob("t", 42, JOB_KIND_UPLOAD, JOB_CONTROL_DELETE_CMD) == 0);
        // Jobs 2 and 3 were still transferring and are gone; the remaining row is job 1, which was
        // stopped.
        CAPI_CHECK(Query(store, "SELECT count(*) FROM upload_jobs") == "1");
        CAPI_CHECK(Vostrel_ControlTheJob("t", 42, 1, JOB_KIND_UPLOAD, JOB_CONTROL_DELETE_CMD) == 0);
        // Deleting job 1 by its id works while it is stopped. No file rows may remain from any of
        // the three jobs, so both ways of deleting must remove the files along with the job.
        CAPI_CHECK(Query(store, "SELECT count(*) FROM upload_files") == "0");

        CAPI_CHECK(Vostrel_Download("t", 42, 7, 2, "/tmp/out") == 0);
        CAPI_CHECK(Vostrel_Download("t", 42, 7, 2, "/tmp/out") == JOB_CTRL_ERRNO_JOB_IS_ALREADY_EXIST);
        CAPI_CHECK(Vostrel_GetTheDownloadTaskProgress(nullptr, 0, 7, &progress) == 0);
        CAPI_CHECK(progress.job_id == 7 && progress.status == JOB_STATUS_DOWNLOADING);
        CAPI_CHECK(Vostrel_GetTheDownloadTaskProgress(nullptr, 0, 8, &progress) == -1);
        CAPI_CHECK(Vostrel_RefreshTheJob("t", 42, 7) == 0);
        CAPI_CHECK(Vostrel_SetPriorDownload("t", 42, 7) == 0);
        CAPI_CHECK(Vostrel_ControlTheJob("t", 42, 7, JOB_KIND_DOWNLOAD, JOB_CONTROL_STOP_CMD) == 0);
        CAPI_CHECK(Vostrel_GetTheDownloadTaskProgress(nullptr, 0, 7, &progress) == 0);
        CAPI_CHECK(progress.status == JOB_STATUS_STOPED);
        // The download prefix comes first.
        CAPI_CHECK(Vostrel_SetTransferServers("t", 42, 7, "http://dl.test", "http://api.test") == 0);
        // Reads both columns in one string, so swapped prefixes would fail. There is no job
        // filter, which works because job 7 has the only server record.
        CAPI_CHECK(Query(store, "SELECT dlapi_prefix || ' ' || restapi_prefix FROM custom_servers") ==
                   "http://dl.test http://api.test");

        // A null callback is accepted by each of the three setters.
        CAPI_CHECK(Vostrel_SetJobStateChangedCallback("t", 42, nullptr) == 0);
        CAPI_CHECK(Vostrel_SetTransFailedListCallback("t", 42, nullptr) == 0);
        CAPI_CHECK(Vostrel_SetFileTransferSucceedCallback("t", 42, nullptr) == 0);
        TestFuncs();
        Vostrel_CleanupTransfer();
    });
    const std::string log = ReadFile(appdata.path() + "/app/transfer.log");
    // The login line must be there with its token label. Without this check, the search for the
    // token below would also pass on an empty or missing log.
    EXPECT_NE(log.find("SetUid, uid : 42, token : "), std::string::npos);
    EXPECT_EQ(log.find("SeCrEt"), std::string::npos);
    EXPECT_NE(log.find("Vostrel_ControlTheJob: return -3"), std::string::npos);
}

}  // namespace
