// Download scenarios through the C interface against the fake farm: where server paths land and which are refused,
// and how a file continued from an earlier run is checked. The engine is one context per process, so each scenario
// runs in a child (capi_test_support.h); the parent holds the farm and checks what the child left behind.
#include <memory>
#include <set>
#include <sstream>
#include <vector>

#include "capi_test_support.h"
#include "support/FarmSuite.h"

namespace {

namespace fs = std::filesystem;
using capi_test::Query;
using capi_test::ReadFile;
using capi_test::RunScenario;
using capi_test::TempFolder;
using transfer::FakeFarm;

constexpr int32_t kUid = 42;
constexpr const char* kToken = "tok";
constexpr int64_t kLarge = 52428800;  // the smallest file fetched the resumable way
constexpr int64_t kPart = 10 * 1048576;
constexpr int64_t kFileId = 900;
constexpr int64_t kListedTime = 1700000000;

class DownloadWorkerCapiTest : public transfer::FarmSuite {
protected:
    void SetUp() override {
        FarmSuite::SetUp();
        work_ = appdata_.path() + "/app";
        folder_ = appdata_.path() + "/out/";
        fs::create_directories(work_);
        std::ofstream(work_ + "/trscfg.json") << R"({"restapi_prefix": ")" << farm_->rest_prefix()
                                              << R"(", "dlapi_prefix": ")" << farm_->download_prefix() << "\"}";
    }

    // Runs the engine in a child with the intervals shortened: `add` adds the job, and the child shuts the engine
    // down once `done` (a query on the store) answers 1.
    void Run(const std::function<void()>& add, const std::string& done) {
        const std::string store = work_ + "/storage.dat";
        RunScenario(appdata_.path(), [&] {
            setenv("TRANSFER_TEST_INTERVAL_SCALE", "0.01", 1);
            CAPI_CHECK(Vostrel_InitTransfer("app") == 0);
            CAPI_CHECK(Vostrel_UserLogin(kToken, kUid) == 0);
            add();
            CAPI_CHECK(FakeFarm::WaitFor([&] { return Query(store, done) == "1"; }));
            Vostrel_CleanupTransfer();
        });
    }

    std::string Store(const std::string& sql) const { return Query(work_ + "/storage.dat", sql); }

    // Every file below `folder`, relative to it.
    static std::set<std::string> FilesIn(const std::string& folder) {
        std::set<std::string> files;
        if (!fs::exists(folder)) return files;
        for (const auto& item : fs::recursive_directory_iterator(folder)) {
            if (item.is_regular_file()) files.insert(fs::relative(item.path(), folder).string());
        }
        return files;
    }

    // Farm job 81: the large file with a fixed id, and beside its target a temporary file holding `kept` with a
    // state file that matches the listed version, as an interrupted run leaves them.
    void PrepareResume(const std::string& kept) {
        Json::Value file;
        file["path"] = "big.bin";
        file["size"] = static_cast<Json::Int64>(kLarge);
        file["id"] = static_cast<Json::Int64>(kFileId);
        Json::Value job;
        job["job_id"] = 81;
        job["uid"] = kUid;
        job["status"] = 2;
        job["files"].append(file);
        farm_->DefineJob(job);
        const std::string digest = ListedDigest();
        fs::create_directories(folder_);
        std::ofstream(folder_ + "big.bin._tmp_", std::ios::binary) << kept;
        std::ofstream(StatePath()) << "{\"digest\":\"" << digest << "\",\"id\":" << kFileId
                                   << ",\"modify_time\":" << kListedTime << ",\"size\":" << kLarge << "}\n";
    }
    std::string StatePath() const { return work_ + "/81_" + std::to_string(kFileId) + ".json"; }
    void DownloadResumedJob() {
        Run([&] { CAPI_CHECK(Vostrel_Download(kToken, kUid, 81, 0, folder_.c_str()) == 0); },
            "SELECT count(*) = 1 FROM download_files WHERE id = " + std::to_string(kFileId) +
                " AND is_downloaded = 1 AND error = 0");
    }

    // The digest that the farm lists for the large file, read as the engine reads it.
    static std::string ListedDigest() {
        const std::string rest = farm_->rest_prefix();
        std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
        const std::string url = rest + "/query_download_files?uid=" + std::to_string(kUid) +
                                "&token=tok&jobid=81&from=0&count=1000";
        std::string reply;
        curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) {
            static_cast<std::string*>(out)->append(data, size * count);
            return size * count;
        });
        curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply);
        if (curl_easy_perform(curl.get()) != CURLE_OK) return "";
        Json::Value root;
        std::istringstream(reply) >> root;
        return root["Files"][0]["Digest"].asString();
    }

    static std::string RangeOf(const Json::Value& request) { return request["headers"].get("Range", "").asString(); }

    TempFolder appdata_;
    std::string work_;
    std::string folder_;
};


TEST_F(DownloadWorkerCapiTest, ServerPathsWithALeadingSeparatorLandInsideTheFolder) {
    Json::Value file;
    file["path"] = "out/a.exr";
    file["content"] = "alpha";
    Json::Value job;
    job["job_id"] = 77;
    job["uid"] = kUid;
    job["status"] = 2;
    job["files"].append(file);
    farm_->DefineJob(job);
    Json::Value walked;
    walked["path"] = "/77/frames/b.png";
    walked["content"] = "pix";
    walked["uid"] = kUid;
    walked["job_id"] = 77;
    Json::Value folder;
    folder["dir"] = "/77/frames";
    folder["files"].append(walked);
    farm_->DefineWalk(folder);

    Run(
        [&] {
            TAG_TRANS_DOWNLOAD_ENTRY entries[2] = {};
            std::snprintf(entries[0].remote_path, TRANSFER_TEXT_SIZE, "/77/out/a.exr");
            entries[0].file_size = 5;
            entries[0].modify_time = kListedTime;
            std::snprintf(entries[1].remote_path, TRANSFER_TEXT_SIZE, "/77/frames");
            entries[1].is_dir = 1;
            CAPI_CHECK(Vostrel_DownloadTheFile(kToken, kUid, 77, 0, 2, entries, folder_.c_str()) == 0);
        },
        "SELECT count(*) = 2 FROM download_files WHERE job_id = 77 AND is_downloaded = 1");

    EXPECT_EQ((std::set<std::string>{"77/out/a.exr", "77/frames/b.png"}), FilesIn(folder_));
    EXPECT_EQ("alpha", ReadFile(folder_ + "77/out/a.exr"));
    EXPECT_EQ("pix", ReadFile(folder_ + "77/frames/b.png"));
    EXPECT_EQ("0", Store("SELECT count(*) FROM download_files WHERE error != 0"));
    // Nothing beside the folder but the engine's work directory.
    std::set<std::string> beside;
    for (const auto& item : fs::directory_iterator(appdata_.path())) beside.insert(item.path().filename().string());
    EXPECT_EQ((std::set<std::string>{"app", "out"}), beside);
}

// Two listed paths that make one local file: the one listed first arrives with its own bytes, the later one ends
// with the local-file code, is never fetched and is named to the client, whether one worker or two take the job.
TEST_F(DownloadWorkerCapiTest, TheLaterOfTwoListedPathsMeetingAtOneLocalFileIsRefused) {
    const struct {
        const char* later;
    } cases[] = {{"col/./x.bin"}, {"col//x.bin"}, {"/col/x.bin"}, {"col/a/../x.bin"}};
    int32_t job = 200;
    for (const auto& c : cases) {
        for (int workers : {1, 2}) {
            SCOPED_TRACE(std::string(c.later) + ", workers " + std::to_string(workers));
            farm_->Reset();
            fs::remove_all(folder_);
            std::ofstream(work_ + "/trscfg.json")
                << "{\"max_download_files\": " << workers << R"(, "restapi_prefix": ")" << farm_->rest_prefix()
                << R"(", "dlapi_prefix": ")" << farm_->download_prefix() << "\"}";
            ++job;
            Json::Value first;
            first["path"] = "col/x.bin";
            first["content"] = "first";
            Json::Value later;
            later["path"] = c.later;
            later["content"] = "later";
            later["stored"] = false;  // the farm keeps both at one place: that place holds the first one's bytes
            Json::Value other;
            other["path"] = "col/y.bin";
            other["content"] = "other";
            Json::Value definition;
            definition["job_id"] = job;
            definition["uid"] = kUid;
            definition["status"] = 2;
            for (const Json::Value& file : {first, later, other}) definition["files"].append(file);
            farm_->DefineJob(definition);

            const std::string later_path = c.later;
            Run(
                [&] {
                    CAPI_CHECK(Vostrel_SetTransFailedListCallback(kToken, kUid,
                                                                  &capi_test::CallbackLog::OnFailedList) == 0);
                    CAPI_CHECK(Vostrel_Download(kToken, kUid, job, 0, folder_.c_str()) == 0);
                    CAPI_CHECK(FakeFarm::WaitFor([&] { return !capi_test::CallbackLog::Of(job).empty(); }));
                    const std::vector<capi_test::Callback> failed = capi_test::CallbackLog::Of(job);
                    CAPI_CHECK(failed.size() == 1 && failed[0].path == later_path);
                },
                "SELECT count(*) = 3 FROM download_files WHERE job_id = " + std::to_string(job) +
                    " AND is_downloaded = 1");
            const std::string files = "FROM download_files WHERE job_id = " + std::to_string(job) + " AND path ";

            EXPECT_EQ("first", ReadFile(folder_ + "col/x.bin"));
            EXPECT_EQ("other", ReadFile(folder_ + "col/y.bin"));
            EXPECT_EQ((std::set<std::string>{"col/x.bin", "col/y.bin"}), FilesIn(folder_));
            EXPECT_EQ(std::to_string(ERROR_OPEN_LOCAL_FILE_FAILED),
                      Store("SELECT error " + files + "= '" + later_path + "'"));
            EXPECT_EQ("0", Store("SELECT SUM(error) " + files + "<> '" + later_path + "'"));
            // Two requests: the first file's and the other's.
            EXPECT_EQ(2u, farm_->Requests("download").size());
        }
    }
}

// One path listed under two ids (a frame rendered again), with two workers and a slow reply: the file travels
// once, with the bytes of the entry listed last, and both entries end so that the job ends.
TEST_F(DownloadWorkerCapiTest, OnePathListedTwiceIsFetchedOnceWithTheLaterEntrysBytes) {
    std::ofstream(work_ + "/trscfg.json") << R"({"max_download_files": 2, "restapi_prefix": ")" << farm_->rest_prefix()
                                          << R"(", "dlapi_prefix": ")" << farm_->download_prefix() << "\"}";
    const std::string earlier_bytes(200000, 'e');
    const std::string later_bytes(250000, 'l');
    Json::Value job;
    job["job_id"] = 31;
    job["uid"] = kUid;
    job["status"] = 2;
    job["is_heartbeat_tick"] = false;
    int64_t id = 300;
    // The farm keeps both at one place: the later one's bytes are served.
    for (const std::string* bytes : {&earlier_bytes, &later_bytes}) {
        Json::Value file;
        file["path"] = "frames/f.exr";
        file["content"] = *bytes;
        file["id"] = static_cast<Json::Int64>(id++);
        job["files"].append(file);
    }
    farm_->DefineJob(job);
    Json::Value slow;
    slow["match"]["path"] = "/31/frames/f.exr";
    slow["times"] = -1;
    slow["throttle"] = 500000;
    farm_->Fault("download", slow);

    Run([&] { CAPI_CHECK(Vostrel_Download(kToken, kUid, 31, 0, folder_.c_str()) == 0); },
        "SELECT download_status = 3 FROM download_jobs WHERE job_id = 31");

    EXPECT_EQ(later_bytes, ReadFile(folder_ + "frames/f.exr"));
    EXPECT_EQ((std::set<std::string>{"frames/f.exr"}), FilesIn(folder_));
    EXPECT_EQ(1u, farm_->Requests("download").size());
    EXPECT_EQ("2", Store("SELECT count(*) FROM download_files WHERE job_id = 31 AND is_downloaded = 1 AND error = 0"));
}

// A job of a file asked for by path, done, then refreshed: the file in place with its listed size stays without a
// request, a missing one is fetched again, and the farm's list of the job is never asked for, so nothing of the
// user's is deleted and nothing else of the farm's job lands.
TEST_F(DownloadWorkerCapiTest, ARefreshOfAJobAddedByPathExaminesItsFileAndListsNothing) {
    Json::Value job;
    job["job_id"] = 700;
    job["uid"] = kUid;
    job["status"] = 2;
    job["is_heartbeat_tick"] = false;
    for (const char* path : {"out/a.exr", "out/b.exr"}) {
        Json::Value file;
        file["path"] = path;
        file["content"] = "alpha";
        job["files"].append(file);
    }
    farm_->DefineJob(job);
    const std::string store = work_ + "/storage.dat";
    const std::string done = "SELECT download_status = 3 FROM download_jobs WHERE job_id = 700";
    // Refreshes the job in an engine of its own (after adding it first when `add`), and waits for its end each time.
    const auto run = [&](bool add) {
        RunScenario(appdata_.path(), [&] {
            setenv("TRANSFER_TEST_INTERVAL_SCALE", "0.01", 1);
            CAPI_CHECK(Vostrel_InitTransfer("app") == 0);
            CAPI_CHECK(Vostrel_UserLogin(kToken, kUid) == 0);
            if (add) {
                TAG_TRANS_DOWNLOAD_ENTRY entry = {};
                std::snprintf(entry.remote_path, TRANSFER_TEXT_SIZE, "/700/out/a.exr");
                entry.file_size = 5;
                entry.modify_time = kListedTime;
                CAPI_CHECK(Vostrel_DownloadTheFile(kToken, kUid, 700, 0, 1, &entry, folder_.c_str()) == 0);
                CAPI_CHECK(FakeFarm::WaitFor([&] { return Query(store, done) == "1"; }));
            }
            CAPI_CHECK(Vostrel_RefreshTheJob(kToken, kUid, 700) == 0);
            CAPI_CHECK(FakeFarm::WaitFor([&] { return Query(store, done) == "1"; }));
            Vostrel_CleanupTransfer();
        });
    };
    struct Phase {
        const char* name;
        bool add;
        bool removed;  // the file is removed before the refresh
        size_t requests;  // of the file, from the start
    };
    for (const Phase& phase : {Phase{"in place", true, false, 1}, Phase{"removed", false, true, 2}}) {
        SCOPED_TRACE(phase.name);
        if (phase.removed) fs::remove(folder_ + "700/out/a.exr");
        run(phase.add);
        EXPECT_EQ((std::set<std::string>{"700/out/a.exr"}), FilesIn(folder_));
        EXPECT_EQ("alpha", ReadFile(folder_ + "700/out/a.exr"));
        EXPECT_EQ(phase.requests, farm_->Requests("download").size());
        EXPECT_EQ(0u, farm_->Requests("query_download_files").size());
        EXPECT_EQ("1", Store("SELECT count(*) FROM download_files WHERE job_id = 700 AND is_downloaded = 1 AND "
                             "error = 0"));
    }
}

TEST_F(DownloadWorkerCapiTest, ControlCharactersInServerPathsAreRefusedWithNothingWritten) {
    const std::vector<std::string> hostile = {
        std::string("a\0b.exr", 7), "c\nd.exr", "e\rf.exr", "g\x01h.exr", "i\x1fj.exr", "k\x7fl.exr", "sub/\tm.exr",
    };
    Json::Value job;
    job["job_id"] = 78;
    job["uid"] = kUid;
    job["status"] = 2;
    for (const std::string& path : hostile) {
        Json::Value file;
        file["path"] = path;
        file["content"] = "hostile";
        job["files"].append(file);
    }
    Json::Value fine;
    fine["path"] = "fine.exr";
    fine["content"] = "fine";
    job["files"].append(fine);
    farm_->DefineJob(job);

    Run([&] { CAPI_CHECK(Vostrel_Download(kToken, kUid, 78, 0, folder_.c_str()) == 0); },
        "SELECT count(*) = " + std::to_string(hostile.size() + 1) +
            " FROM download_files WHERE job_id = 78 AND is_downloaded = 1");

    // Recorded finished with an error, never requested, nothing written under any name.
    EXPECT_EQ(std::to_string(hostile.size()), Store("SELECT count(*) FROM download_files WHERE error = 5"));
    EXPECT_EQ(std::set<std::string>{"fine.exr"}, FilesIn(folder_));
    EXPECT_EQ("fine", ReadFile(folder_ + "fine.exr"));
    const Json::Value requests = farm_->Requests("download");
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("/78/fine.exr", requests[0]["params"]["path"].asString());
}

TEST_F(DownloadWorkerCapiTest, ACorruptPartialFileWithAMatchingStateIsFetchedAgainFromTheStart) {
    const std::string data = FakeFarm::SizedContent(kLarge);
    std::string kept = data.substr(0, static_cast<size_t>(kPart));
    kept[kPart / 2] ^= 0x5a;
    PrepareResume(kept);

    DownloadResumedJob();

    EXPECT_TRUE(ReadFile(folder_ + "big.bin") == data);
    const Json::Value requests = farm_->Requests("download");
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ("bytes=10485760-", RangeOf(requests[0]));
    EXPECT_EQ("", RangeOf(requests[1]));
    EXPECT_EQ(std::set<std::string>{"big.bin"}, FilesIn(folder_));
    EXPECT_FALSE(fs::exists(StatePath()));
}

TEST_F(DownloadWorkerCapiTest, AWholeFileAnsweredToARangeTravelsOnce) {
    const std::string data = FakeFarm::SizedContent(kLarge);
    PrepareResume(data.substr(0, static_cast<size_t>(kPart)));
    Json::Value ignore;
    ignore["ignore_range"] = true;
    farm_->Fault("download", ignore);

    DownloadResumedJob();

    EXPECT_TRUE(ReadFile(folder_ + "big.bin") == data);
    const Json::Value requests = farm_->Requests("download");
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("bytes=10485760-", RangeOf(requests[0]));
    EXPECT_TRUE(FakeFarm::WaitFor([&] { return farm_->Requests("download")[0]["body_sent"].asInt64() == kLarge; }))
        << farm_->Requests("download")[0]["body_sent"];
    EXPECT_EQ(std::set<std::string>{"big.bin"}, FilesIn(folder_));
    EXPECT_FALSE(fs::exists(StatePath()));
}

// A reply's time that disagrees with the list, or a digest listed in upper case, is no fault of the file: bytes that
// are the listed ones are taken with one request (a file in place with them is kept without one). Bytes that are not
// the listed SHA-1 ask for the job's list again once; the farm lists the same entry, so the file waits its pause, is
// fetched once more and given up with 19, named once, and its job ends.
TEST_F(DownloadWorkerCapiTest, AFileFoundChangedCostsOneRoundAndOneListRequestAndItsJobEnds) {
    const Json::Value none;
    const Json::Value other_time = static_cast<Json::Int64>(kListedTime + 3600);
    const std::string upper = "A9993E364706816ABA3E25717850C26C9CD0D89D";  // SHA-1 of "abc", the standard's example
    const std::string wrong(40, '0');
    struct Case {
        const char* name;
        Json::Value served_time;  // null: none
        std::string digest;       // empty: the bytes' own; "-": none listed
        bool in_place;            // the target holds the listed bytes already
        bool arrives;
    };
    const Case cases[] = {
        {"other_time.txt", other_time, "", false, true},
        {"other_time_no_digest.txt", other_time, "-", false, true},
        {"upper_digest_no_time.txt", none, upper, false, true},
        {"upper_digest_in_place.txt", static_cast<Json::Int64>(kListedTime), upper, true, true},
        {"no_time_other_bytes.txt", none, wrong, false, false},
        {"other_time_other_bytes.txt", other_time, wrong, false, false},
    };
    Json::Value job;
    job["job_id"] = 82;
    job["uid"] = kUid;
    job["status"] = 2;
    job["is_heartbeat_tick"] = false;
    for (const Case& c : cases) {
        Json::Value file;
        file["path"] = c.name;
        file["content"] = "abc";
        file["modify_time"] = static_cast<Json::Int64>(kListedTime);
        file["served_modify_time"] = c.served_time;
        if (!c.digest.empty()) file["digest"] = c.digest == "-" ? "" : c.digest;
        job["files"].append(file);
        if (c.in_place) {
            fs::create_directories(folder_);
            std::ofstream(folder_ + c.name, std::ios::binary) << "abc";
        }
    }
    farm_->DefineJob(job);

    const double seconds = RunScenario(appdata_.path(), [&] {
        setenv("TRANSFER_TEST_INTERVAL_SCALE", "0.01", 1);
        CAPI_CHECK(Vostrel_InitTransfer("app") == 0);
        CAPI_CHECK(Vostrel_UserLogin(kToken, kUid) == 0);
        CAPI_CHECK(Vostrel_SetJobStateChangedCallback(kToken, kUid, &capi_test::CallbackLog::OnJobState) == 0);
        CAPI_CHECK(Vostrel_SetTransFailedListCallback(kToken, kUid, &capi_test::CallbackLog::OnFailedList) == 0);
        CAPI_CHECK(Vostrel_Download(kToken, kUid, 82, 0, folder_.c_str()) == 0);
        CAPI_CHECK(FakeFarm::WaitFor(
            [] { return capi_test::CallbackLog::Count(82, JOB_KIND_DOWNLOAD, JOB_STATUS_DONE) == 1; }));
        std::multiset<std::string> failed;
        for (const capi_test::Callback& event : capi_test::CallbackLog::Of(82)) {
            if (event.kind == -1) failed.insert(event.path);
        }
        CAPI_CHECK((failed == std::multiset<std::string>{"no_time_other_bytes.txt", "other_time_other_bytes.txt"}));
        CAPI_CHECK(capi_test::CallbackLog::Count(82, JOB_KIND_DOWNLOAD, ERROR_FILE_CHANGED) == 2);
        Vostrel_CleanupTransfer();
    });

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t downloads = 0;
        for (const Json::Value& request : farm_->Requests("download")) {
            downloads += request["params"]["path"].asString() == std::string("/82/") + c.name;
        }
        const std::string row = "FROM download_files WHERE path = '" + std::string(c.name) + "'";
        EXPECT_EQ("1", Store("SELECT is_downloaded " + row));
        if (c.arrives) {
            EXPECT_EQ(c.in_place ? 0u : 1u, downloads);
            EXPECT_EQ("0", Store("SELECT error " + row));
            EXPECT_EQ("abc", ReadFile(folder_ + c.name));
        } else {
            EXPECT_LE(downloads, 2u);
            EXPECT_EQ(std::to_string(ERROR_FILE_CHANGED), Store("SELECT error " + row));
            EXPECT_FALSE(fs::exists(folder_ + c.name));
        }
    }
    EXPECT_EQ((std::set<std::string>{"other_time.txt", "other_time_no_digest.txt", "upper_digest_no_time.txt",
                                     "upper_digest_in_place.txt"}),
              FilesIn(folder_));
    // The first page, one list for each file found changed, and the re-checks of an unfinished job (every 1.2 s
    // with the intervals shortened) while it ran.
    EXPECT_LE(farm_->Requests("query_download_files").size(), 3u + static_cast<size_t>(seconds / 1.2));
}

}  // namespace
