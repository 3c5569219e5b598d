// What a client is told about upload jobs, through the C interface against the fake farm: the answer for a job
// nobody knows, the figures of a done job (0-byte files, given-up files, files whose size changed after the add),
// a small file's result recorded before the worker turns to the next file, and a job's end reported after every
// failure of its files. The engine is one context per process, so each scenario runs in a child
// (capi_test_support.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "capi_test_support.h"
#include "support/FarmSuite.h"

namespace {

namespace fs = std::filesystem;
using capi_test::Query;
using capi_test::RunScenario;
using capi_test::TempFolder;
using transfer::FakeFarm;

constexpr int32_t kUid = 42;
constexpr const char* kToken = "tok";

using capi_test::Callback;
using capi_test::CallbackLog;
using capi_test::Entry;

bool Reported(int32_t job, int32_t status) { return CallbackLog::Count(job, JOB_KIND_UPLOAD, status) > 0; }

// A failed-list entry that names the path.
bool Names(const Callback& event, const std::string& path) { return event.kind == -1 && event.path == path; }

void WriteFile(const std::string& path, size_t size) { std::ofstream(path, std::ios::binary) << std::string(size, 'u'); }

class UploadReportsCapiTest : public transfer::FarmSuite {
protected:
    void SetUp() override {
        FarmSuite::SetUp();
        work_ = appdata_.path() + "/app";
        fs::create_directories(work_);
        NoWorkers();
    }

    // No upload worker until the scenario asks for them (SetWorkers): files can change between the add and their
    // turn.
    void NoWorkers() const {
        std::ofstream(work_ + "/trscfg.json") << R"({"max_upload_files": 0, "max_download_files": 0, )"
                                              << R"("restapi_prefix": ")" << farm_->rest_prefix()
                                              << R"(", "dlapi_prefix": ")" << farm_->download_prefix() << "\"}";
    }

    // An engine in a child with both callbacks registered; `scenario` runs in it and the engine is cleaned up
    // afterwards.
    void Run(const std::function<void()>& scenario) {
        RunScenario(appdata_.path(), [&] {
            setenv("TRANSFER_TEST_INTERVAL_SCALE", "0.1", 1);
            CAPI_CHECK(Vostrel_InitTransfer("app") == 0);
            CAPI_CHECK(Vostrel_SetJobStateChangedCallback(kToken, kUid, &CallbackLog::OnJobState) == 0);
            CAPI_CHECK(Vostrel_SetTransFailedListCallback(kToken, kUid, &CallbackLog::OnFailedList) == 0);
            CAPI_CHECK(Vostrel_UserLogin(kToken, kUid) == 0);
            scenario();
            Vostrel_CleanupTransfer();
        });
    }

    static void SetWorkers(uint32_t count) {
        TAG_TRANS_PARAS paras{};
        CAPI_CHECK(Vostrel_GetTransParas(&paras) == 0);
        paras.max_upload_files = count;
        std::snprintf(paras.restapi_prefix, sizeof paras.restapi_prefix, "%s", farm_->rest_prefix().c_str());
        std::snprintf(paras.dlapi_prefix, sizeof paras.dlapi_prefix, "%s", farm_->download_prefix().c_str());
        CAPI_CHECK(Vostrel_SetTransParas(&paras) == 0);
    }

    std::string Store(const std::string& sql) const { return Query(work_ + "/storage.dat", sql); }
    bool JobDone(int32_t job) const {
        return Store("SELECT status FROM upload_jobs WHERE job_id = " + std::to_string(job)) == "3";
    }
    std::string File(const std::string& name) const { return appdata_.path() + "/" + name; }

    TempFolder appdata_;
    std::string work_;
};

// A job id nobody knows answers 0 with its id, zero figures and status 0, and gets no progress record.
TEST_F(UploadReportsCapiTest, AJobNobodyKnowsAnswersZerosAndNoState) {
    Run([&] {
        const TAG_TRANS_UPLOAD_ENTRY missing = Entry(File("never-there.bin"), "never-there.bin");
        CAPI_CHECK(Vostrel_Upload(kToken, kUid, 2, 0, 1, &missing) == 0);
        CAPI_CHECK(Vostrel_ControlTheJob(kToken, kUid, 2, JOB_KIND_UPLOAD, JOB_CONTROL_DELETE_CMD) == 0);
        const struct {
            const char* name;
            int32_t job;
        } cases[] = {{"never added", 7}, {"deleted", 2}};
        for (const auto& c : cases) {
            TAG_JOB_TRANS_PROGRESS out;
            std::memset(&out, 0x5a, sizeof out);
            const int32_t result = Vostrel_GetTheUploadTaskProgress(kToken, kUid, c.job, &out);
            std::fprintf(stderr, "%s: result %d, job %d, speed %llu, %u %%, status %d, files %d/%d\n", c.name, result,
                         out.job_id, static_cast<unsigned long long>(out.speed), out.progress, out.status,
                         out.file_done_count, out.file_total_count);
            CAPI_CHECK(result == 0 && out.job_id == c.job);
            CAPI_CHECK(out.speed == 0 && out.progress == 0 && out.status == JOB_STATUS_INVALID);
            CAPI_CHECK(out.file_total_count == 0 && out.file_done_count == 0);
            uint64_t speed = 0;
            uint32_t total = 0;
            uint32_t count = 0;
            TAG_JOB_TRANS_PROGRESS* list = nullptr;
            CAPI_CHECK(Vostrel_GetAllUploadTaskProgress(kToken, kUid, &speed, &total, &count, &list) == 0);
            for (uint32_t i = 0; i < count; ++i) CAPI_CHECK(list[i].job_id != c.job);
            Vostrel_FreeProgressList(list);
        }
    });
}

// A done job counts the files that arrived and the percentage of their bytes in a total that follows the sizes
// the files had when they were sent: a job of only 0-byte files is 100 %, a given-up file counts nothing.
TEST_F(UploadReportsCapiTest, ADoneJobsFiguresFollowTheFilesThatArrived) {
    const struct {
        const char* name;
        std::vector<size_t> added;  // sizes at the add
        std::vector<size_t> sent;   // sizes after it; 0 with `gone` set for the file removed (given up, 10)
        int gone;                   // index of the file removed after the add, -1 none
        uint32_t progress;
        int32_t done_files;
    } cases[] = {
        {"only 0-byte files", {0, 0}, {0, 0}, -1, 100, 2},
        {"one of two given up", {1000, 3000}, {1000, 3000}, 1, 25, 1},
        {"a file shrank", {3000, 1000}, {1000, 1000}, -1, 100, 2},
        {"a file grew beside one given up", {1000, 1000}, {3000, 1000}, 1, 75, 1},
    };
    Run([&] {
        int32_t job = 10;
        for (const auto& c : cases) {
            std::vector<TAG_TRANS_UPLOAD_ENTRY> entries;
            for (size_t i = 0; i < c.added.size(); ++i) {
                const std::string name = "f" + std::to_string(job) + "_" + std::to_string(i) + ".bin";
                WriteFile(File(name), c.added[i]);
                entries.push_back(Entry(File(name), name));
            }
            CAPI_CHECK(Vostrel_Upload(kToken, kUid, job, 0, static_cast<int32_t>(entries.size()), entries.data()) == 0);
            for (size_t i = 0; i < c.sent.size(); ++i) {
                const std::string local = entries[i].local_path;
                if (static_cast<int>(i) == c.gone) {
                    fs::remove(local);
                } else {
                    WriteFile(local, c.sent[i]);
                }
            }
            ++job;
        }
        SetWorkers(2);
        job = 10;
        for (const auto& c : cases) {
            CAPI_CHECK(FakeFarm::WaitFor([&] { return JobDone(job) && Reported(job, JOB_STATUS_DONE); }));
            // The record, then the store, answer alike (the first answer may be the 7 of a file that sent no byte).
            for (int poll = 0; poll < 3; ++poll) {
                TAG_JOB_TRANS_PROGRESS out{};
                CAPI_CHECK(Vostrel_GetTheUploadTaskProgress(kToken, kUid, job, &out) == 0);
                std::fprintf(stderr, "%s: %u %%, files %d/%d, status %d\n", c.name, out.progress, out.file_done_count,
                             out.file_total_count, out.status);
                CAPI_CHECK(out.status == JOB_STATUS_DONE || (poll == 0 && out.status == JOB_STATUS_SUPER_SPEED));
                CAPI_CHECK(out.progress == c.progress);
                CAPI_CHECK(out.file_done_count == c.done_files);
                CAPI_CHECK(out.file_total_count == static_cast<int32_t>(c.added.size()));
            }
            // The given-up file was named: its row changed, then its error.
            if (c.gone >= 0) {
                const std::string gone = File("f" + std::to_string(job) + "_" + std::to_string(c.gone) + ".bin");
                int named = 0;
                for (const Callback& event : CallbackLog::Of(job)) named += Names(event, gone);
                CAPI_CHECK(named == 2);
            }
            ++job;
        }
    });
}

// One worker: a small file of one job, then a file of another job that the worker cannot finish before the test
// lets it: a FIFO (its digest waits for a writer; its size bounds nothing, so it is not read as a small body), or a
// small file whose answer the farm holds (its request may go out before the first result is recorded, its answer
// may not). The first file's result is recorded, and its job reported done, before that.
TEST_F(UploadReportsCapiTest, ASmallFilesResultIsRecordedBeforeTheNextFilesDigestBegins) {
    const struct {
        const char* name;
        bool fifo;
    } cases[] = {{"next a FIFO", true}, {"next a small file, its answer held", false}};
    int32_t job = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        farm_->Reset();
        NoWorkers();
        const std::string id = std::to_string(job);
        const std::string small = File("small" + id + ".bin");
        const std::string next = File("next" + id + (c.fifo ? ".fifo" : ".bin"));
        WriteFile(small, 1000);
        if (c.fifo) {
            ASSERT_EQ(mkfifo(next.c_str(), 0600), 0);
        } else {
            WriteFile(next, 2000);
            Json::Value hold;
            hold["stall"] = 120;  // until the reset below
            hold["match"]["path"] = "next" + id + ".bin";
            farm_->Fault("simple_upload", hold);
        }
        Run([&] {
            const TAG_TRANS_UPLOAD_ENTRY first = Entry(small, "small" + id + ".bin");
            const TAG_TRANS_UPLOAD_ENTRY second = Entry(next, "next" + id + ".bin");
            CAPI_CHECK(Vostrel_Upload(kToken, kUid, job, 0, 1, &first) == 0);
            CAPI_CHECK(Vostrel_Upload(kToken, kUid, job + 1, 0, 1, &second) == 0);
            // Both queued in order before the one worker starts.
            CAPI_CHECK(FakeFarm::WaitFor([&] {
                return Store("SELECT COUNT(*) FROM upload_files WHERE status = 1 AND job_id IN (" + id + ", " +
                             std::to_string(job + 1) + ")") == "2";
            }));
            SetWorkers(1);
            // The worker cannot finish the second file before the test lets it, which it does only after the first
            // file's result was recorded and its job reported done while the second is still in hand, unanswered
            // (or after a long wait, shorter than the 20 s after which the engine gives up a silent transfer).
            const bool recorded = FakeFarm::WaitFor(
                [&] {
                    return Reported(job, JOB_STATUS_DONE) &&
                           Store("SELECT status FROM upload_files WHERE job_id = " + id) == "2" &&
                           Store("SELECT status || ' ' || error FROM upload_files WHERE job_id = " +
                                 std::to_string(job + 1)) == "1 0";
                },
                std::chrono::seconds(15));
            if (c.fifo) {
                // A writer can open the FIFO once the worker opened it to read: the digest has begun. Then it goes on.
                int writer = -1;
                CAPI_CHECK(FakeFarm::WaitFor([&] {
                    writer = open(next.c_str(), O_WRONLY | O_NONBLOCK);
                    return writer >= 0;
                }));
                close(writer);
            } else {
                farm_->Reset();  // ends the hold: the farm answers
            }
            if (!recorded) std::fprintf(stderr, "the first file's result waited for the next file\n");
            CAPI_CHECK(recorded);
            CAPI_CHECK(FakeFarm::WaitFor([&] { return JobDone(job + 1); }));
        });
        job += 2;
    }
}

// A given-up file's worker is held in the failed-list callback until the job's other file is recorded on the
// other worker; the job's end still comes after every report of the given-up file.
TEST_F(UploadReportsCapiTest, AJobEndsAfterEveryFailureOfItsFiles) {
    const struct {
        const char* name;
        bool refused;  // the farm answers 403; else the file is removed after the add (given up, 10)
        int32_t code;  // job state that names the failure, 0 none
    } cases[] = {{"refused (403)", true, ERROR_HTTP_403}, {"removed after the add", false, 0}};
    static std::string s_other_row;  // the query that tells when the other file is recorded
    static std::string s_other_name;  // its name on the farm
    static std::string s_failing;
    static std::string s_store;
    s_store = work_ + "/storage.dat";
    int32_t job = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        farm_->Reset();
        const std::string id = std::to_string(job);
        const std::string failing = File("x" + id + ".bin");
        const std::string other = File("y" + id + ".bin");
        WriteFile(failing, 2000);
        WriteFile(other, 3000);
        Json::Value stall;  // the other file tends to end after the failing one
        stall["stall"] = 1;
        stall["match"]["path"] = "y" + id + ".bin";
        farm_->Fault("simple_upload", stall);
        if (c.refused) {
            Json::Value refuse;
            refuse["status"] = 403;
            refuse["match"]["path"] = "x" + id + ".bin";
            farm_->Fault("simple_upload", refuse);
        }
        NoWorkers();
        s_failing = failing;
        s_other_row = "SELECT status FROM upload_files WHERE local_path = '" + other + "'";
        s_other_name = "y" + id + ".bin";
        Run([&] {
            CallbackLog::HoldFailedList([](const std::string& path) {
                static bool held = false;
                if (path != s_failing || held) return;
                held = true;
                // Until the other file is recorded, or at least taken by the farm: its result may be stored behind
                // this very report.
                FakeFarm::WaitFor([] {
                    if (Query(s_store, s_other_row) == "2") return true;
                    for (const Json::Value& object : farm_->Objects()) {
                        if (object["path"].asString() == s_other_name) return true;
                    }
                    return false;
                });
            });
            const TAG_TRANS_UPLOAD_ENTRY entries[] = {Entry(failing, "x" + id + ".bin"), Entry(other, "y" + id + ".bin")};
            CAPI_CHECK(Vostrel_Upload(kToken, kUid, job, 0, 2, entries) == 0);
            if (!c.refused) fs::remove(failing);
            SetWorkers(2);
            CAPI_CHECK(FakeFarm::WaitFor([&] { return Reported(job, JOB_STATUS_DONE); }));
            const std::vector<Callback> events = CallbackLog::Of(job);
            size_t last_failure = 0;
            size_t failures = 0;
            size_t end = events.size();
            for (size_t i = 0; i < events.size(); ++i) {
                std::fprintf(stderr, "%s: %d %d %s\n", c.name, events[i].kind, events[i].status,
                             events[i].path.c_str());
                const bool failure = Names(events[i], failing) || (c.code != 0 && events[i].status == c.code);
                if (failure) {
                    last_failure = i;
                    ++failures;
                }
                if (events[i].kind == JOB_KIND_UPLOAD && events[i].status == JOB_STATUS_DONE && end == events.size()) {
                    end = i;
                }
            }
            CAPI_CHECK(failures == (c.code != 0 ? 3u : 2u));
            CAPI_CHECK(end < events.size() && end > last_failure);
            CAPI_CHECK(CallbackLog::Count(job, JOB_KIND_UPLOAD, JOB_STATUS_DONE) == 1);
        });
        ++job;
    }
}

}  // namespace
