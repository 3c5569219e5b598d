// When the user's own machine fails, through the C interface against the fake farm: a folder that refuses writes or
// fills up, a file served short, a name the file system refuses, links in the job's folder, a file missing at the
// add, a work folder that fills up under the store, a process out of descriptors for a moment, a clean-up called from
// inside a callback, and what start-up finds left by a killed run.
// Each scenario runs in a child (capi_test_support.h); the parent holds the farm and the mounts, and checks what the
// child left behind. Scenarios with a mount need root and skip without it.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "capi_test_support.h"
#include "support/FakeFarm.h"

namespace {

namespace fs = std::filesystem;
using capi_test::Query;
using capi_test::ReadFile;
using capi_test::RunScenario;
using capi_test::TempFolder;
using transfer::FakeFarm;

constexpr int32_t kUid = 42;
constexpr const char* kToken = "tok";

// What the callbacks saw in the child, in order: "fail <job> <path>" and "state <job> <kind> <status>".
std::mutex g_events_lock;
std::vector<std::string> g_events;

void Record(const std::string& event) {
    std::lock_guard<std::mutex> lock(g_events_lock);
    g_events.push_back(event);
}

void OnState(int32_t job, int32_t kind, int32_t status) {
    Record("state " + std::to_string(job) + " " + std::to_string(kind) + " " + std::to_string(status));
}

void OnFailed(int32_t job, int32_t, int32_t count, const TAG_TRANS_UPLOAD_ENTRY* entries) {
    for (int32_t i = 0; i < count; ++i) Record("fail " + std::to_string(job) + " " + entries[i].remote_path);
}

std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(g_events_lock);
    return g_events;
}

// In the child: how often `event` was seen, and whether every one came before `later` (which was seen).
size_t Count(const std::vector<std::string>& events, const std::string& event) {
    return static_cast<size_t>(std::count(events.begin(), events.end(), event));
}
bool AllBefore(const std::vector<std::string>& events, const std::string& event, const std::string& later) {
    const auto end = std::find(events.begin(), events.end(), later);
    return end != events.end() && std::find(end, events.end(), event) == events.end();
}

// The engine of a child, with the intervals shortened by `scale` and both callbacks recording.
void StartEngine(const char* scale = "0.01") {
    setenv("TRANSFER_TEST_INTERVAL_SCALE", scale, 1);
    CAPI_CHECK(Vostrel_InitTransfer("app") == 0);
    CAPI_CHECK(Vostrel_UserLogin(kToken, kUid) == 0);
    CAPI_CHECK(Vostrel_SetJobStateChangedCallback(kToken, kUid, &OnState) == 0);
    CAPI_CHECK(Vostrel_SetTransFailedListCallback(kToken, kUid, &OnFailed) == 0);
}

// A mount for one test, undone (lazily: a file still open cannot keep it) at its end whatever happened.
class Mount {
public:
    // Runs `command` with "%s" replaced by the mount point.
    Mount(const std::string& point, const std::string& command) : point_(point) {
        fs::create_directories(point);
        std::string text = command;
        for (size_t at = text.find("%s"); at != std::string::npos; at = text.find("%s")) text.replace(at, 2, point);
        mounted_ = std::system(text.c_str()) == 0;
    }
    ~Mount() {
        if (mounted_) std::system(("umount -l '" + point_ + "'").c_str());
    }
    bool mounted() const { return mounted_; }

private:
    std::string point_;
    bool mounted_ = false;
};

class LocalFailureCapiTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { farm_ = new FakeFarm(); }
    static void TearDownTestSuite() {
        delete farm_;
        farm_ = nullptr;
    }

    void SetUp() override {
        farm_->Reset();
        work_ = appdata_.path() + "/app";
        folder_ = appdata_.path() + "/out/";
    }

    // The work directory's parameters point at the farm.
    // `members` adds parameters (JSON members, each followed by a comma).
    void WriteParameters(const std::string& members = "") const {
        fs::create_directories(work_);
        std::ofstream(work_ + "/trscfg.json") << "{" << members << R"("restapi_prefix": ")" << farm_->rest_prefix()
                                              << R"(", "dlapi_prefix": ")" << farm_->download_prefix() << "\"}";
    }

    static bool IsRoot() { return geteuid() == 0; }

    // Farm job `id`, rendered and listed whole, with files of the given paths and sizes. The file ids stay the same
    // when the job is defined again.
    static void DefineJob(int32_t id, const std::vector<std::pair<std::string, int64_t>>& files) {
        Json::Value job = FinishedJob(id);
        for (const auto& item : files) {
            Json::Value file;
            file["id"] = static_cast<Json::Int64>(id) * 100 + job["files"].size();
            file["path"] = item.first;
            file["size"] = static_cast<Json::Int64>(item.second);
            job["files"].append(file);
        }
        farm_->DefineJob(job);
    }

    static Json::Value FinishedJob(int32_t id) {
        Json::Value job;
        job["job_id"] = id;
        job["uid"] = kUid;
        job["status"] = 2;
        job["is_heartbeat_tick"] = false;
        return job;
    }

    std::string Store(const std::string& sql) const { return Query(work_ + "/storage.dat", sql); }
    bool StoreSays(const std::string& sql) const {
        return FakeFarm::WaitFor([&] { return Store(sql) == "1"; });
    }
    static std::string JobDone(int32_t job) {
        return "SELECT download_status = 3 FROM download_jobs WHERE job_id = " + std::to_string(job);
    }
    static std::string UploadJobDone(int32_t job) {
        return "SELECT status = 3 FROM upload_jobs WHERE job_id = " + std::to_string(job);
    }

    // Every file below `folder` (which ends with "/"), relative to it; the engine may be writing there meanwhile.
    static std::set<std::string> FilesIn(const std::string& folder) {
        std::set<std::string> files;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code type_ec;
            if (it->is_regular_file(type_ec)) files.insert(it->path().string().substr(folder.size()));
        }
        return files;
    }

    static std::string MakeFile(const std::string& path, const std::string& content) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    static TAG_TRANS_UPLOAD_ENTRY UploadEntry(const std::string& local, const std::string& remote) {
        TAG_TRANS_UPLOAD_ENTRY entry{};
        entry.file_type = 2;
        std::snprintf(entry.local_path, TRANSFER_TEXT_SIZE, "%s", local.c_str());
        std::snprintf(entry.remote_path, TRANSFER_TEXT_SIZE, "%s", remote.c_str());
        return entry;
    }

    static FakeFarm* farm_;
    TempFolder appdata_;
    std::string work_;
    std::string folder_;
};

FakeFarm* LocalFailureCapiTest::farm_ = nullptr;

// The job seen through the C interface as a client without a failed-list callback sees it: its status and percent.
TAG_JOB_TRANS_PROGRESS DownloadProgress(int32_t job) {
    TAG_JOB_TRANS_PROGRESS progress{};
    CAPI_CHECK(Vostrel_GetTheDownloadTaskProgress(kToken, kUid, job, &progress) == 0);
    return progress;
}

// A folder that refuses the files (read-only, or too small) keeps them waiting with their cause, named round after
// round, and their job open below 100 %; once the user mended the folder they arrive and the job ends by itself, with
// no command. No cut-off file stands under its final name.
TEST_F(LocalFailureCapiTest, FilesAFolderRefusesWaitAndArriveOnceItIsMended) {
    if (!IsRoot()) GTEST_SKIP() << "mounts a read-only folder and a small tmpfs: needs root";
    struct Case {
        const char* name;
        const char* mount;  // %s: the download folder
        const char* mend;
        const char* big_error;
        bool small_arrives;  // while the folder refuses the big file
        int64_t big;         // the size of frames/big.bin
    };
    // The bytes of a file go to disk in pieces of 512 KiB, the last when the transfer has ended: a full folder may
    // refuse a piece while the file comes, or only its last.
    const Case cases[] = {
        {"read-only folder", "mount --bind %s %s && mount -o remount,bind,ro %s", "mount -o remount,bind,rw %s", "5",
         false, 3 * 1048576},
        {"full folder", "mount -t tmpfs -o size=1m tmpfs %s", "mount -o remount,size=16m %s", "6", true, 3 * 1048576},
        {"full at the last piece", "mount -t tmpfs -o size=256k tmpfs %s", "mount -o remount,size=16m %s", "6", true,
         400 * 1024},
    };
    constexpr int64_t kSmall = 4096;
    int32_t job = 60;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++job;
        const std::string folder = appdata_.path() + "/out" + std::to_string(job) + "/";
        fs::remove_all(work_);
        WriteParameters();
        DefineJob(job, {{"frames/big.bin", c.big}, {"small.bin", kSmall}});
        Mount mount(folder, c.mount);
        ASSERT_TRUE(mount.mounted()) << c.mount;
        std::string mend = c.mend;
        mend.replace(mend.find("%s"), 2, folder);

        RunScenario(appdata_.path(), [&] {
            StartEngine();
            CAPI_CHECK(Vostrel_Download(kToken, kUid, job, 0, folder.c_str()) == 0);
            const std::string rows = "SELECT count(*) FROM download_files WHERE job_id = " + std::to_string(job);
            const std::string big = rows + " AND path = 'frames/big.bin'";
            const std::string small = rows + " AND path = 'small.bin'";
            // Named again after its first round of five attempts: it was tried again without a command.
            const std::string failed = "fail " + std::to_string(job) + " frames/big.bin";
            CAPI_CHECK(FakeFarm::WaitFor([&] { return Count(Events(), failed) > 5; }));
            CAPI_CHECK(StoreSays(big + " AND is_downloaded = 0 AND error = " + c.big_error));
            if (c.small_arrives) {
                CAPI_CHECK(StoreSays(small + " AND is_downloaded = 1 AND error = 0"));
                CAPI_CHECK(Store("SELECT download_bytes FROM download_jobs") == std::to_string(kSmall));
            } else {
                CAPI_CHECK(StoreSays(small + " AND is_downloaded = 0 AND error = 5"));
                CAPI_CHECK(Store("SELECT download_bytes FROM download_jobs") == "0");
            }
            const TAG_JOB_TRANS_PROGRESS waiting = DownloadProgress(job);
            CAPI_CHECK(waiting.status == JOB_STATUS_TRANSFERING && waiting.progress < 100);
            CAPI_CHECK(Count(Events(), "state " + std::to_string(job) + " 2 3") == 0);
            CAPI_CHECK(!fs::exists(folder + "frames/big.bin"));

            CAPI_CHECK(std::system(mend.c_str()) == 0);
            CAPI_CHECK(StoreSays(JobDone(job)));
            CAPI_CHECK(Store(rows + " AND is_downloaded = 1 AND error = 0") == "2");
            CAPI_CHECK(Store("SELECT download_bytes FROM download_jobs") == std::to_string(c.big + kSmall));
            const TAG_JOB_TRANS_PROGRESS done = DownloadProgress(job);
            CAPI_CHECK(done.status == JOB_STATUS_DONE && done.progress == 100);
            Vostrel_CleanupTransfer();
        });

        EXPECT_EQ((std::set<std::string>{"frames/big.bin", "small.bin"}), FilesIn(folder));
        EXPECT_TRUE(ReadFile(folder + "frames/big.bin") == FakeFarm::SizedContent(c.big));
        EXPECT_TRUE(ReadFile(folder + "small.bin") == FakeFarm::SizedContent(kSmall));
    }
}

// A file the farm serves with another size than it lists is given up with 12 after one round, named before its job
// ends; a restart brings it once the farm serves the listed size.
TEST_F(LocalFailureCapiTest, AFileServedWithAnotherSizeIsGivenUpAndARestartBringsIt) {
    WriteParameters();
    DefineJob(65, {{"short.bin", 1000}, {"fine.bin", 10}});
    Json::Value rule;
    rule["match"]["path"] = "/65/short.bin";
    rule["times"] = 5;
    rule["short"] = 100;
    farm_->Fault("download", rule);

    RunScenario(appdata_.path(), [&] {
        StartEngine("0.1");
        CAPI_CHECK(Vostrel_Download(kToken, kUid, 65, 0, folder_.c_str()) == 0);
        CAPI_CHECK(StoreSays(JobDone(65)));
        CAPI_CHECK(Count(Events(), "fail 65 short.bin") == 1);
        CAPI_CHECK(AllBefore(Events(), "fail 65 short.bin", "state 65 2 3"));
        CAPI_CHECK(Store("SELECT error FROM download_files WHERE path = 'short.bin'") == "12");
        CAPI_CHECK(Vostrel_ControlTheJob(kToken, kUid, 65, JOB_KIND_DOWNLOAD, JOB_CONTROL_RESTART_CMD) == 0);
        CAPI_CHECK(StoreSays("SELECT is_downloaded = 1 AND error = 0 FROM download_files WHERE path = 'short.bin'"));
        CAPI_CHECK(StoreSays(JobDone(65)));
        Vostrel_CleanupTransfer();
    });

    EXPECT_TRUE(ReadFile(folder_ + "short.bin") == FakeFarm::SizedContent(1000));
    size_t requests = 0;
    for (const Json::Value& request : farm_->Requests("download")) {
        requests += request["params"]["path"].asString() == "/65/short.bin";
    }
    EXPECT_EQ(6u, requests);
}

// A name or path the file system refuses is a local failure with five attempts, never retried for ever.
TEST_F(LocalFailureCapiTest, ANameTheFileSystemRefusesIsGivenUp) {
    const std::string long_name = "d/" + std::string(300, 'n') + ".bin";
    std::string long_path;
    for (int i = 0; i < 20; ++i) long_path += std::string(250, static_cast<char>('a' + i)) + "/";
    long_path += "deep.bin";
    WriteParameters();
    // The farm could not keep such names either; they are refused before any request.
    Json::Value job = FinishedJob(51);
    for (const std::string& path : {long_name, long_path, std::string("fine.bin")}) {
        Json::Value file;
        file["path"] = path;
        file["size"] = 10;
        if (path != "fine.bin") file["stored"] = false;
        job["files"].append(file);
    }
    farm_->DefineJob(job);

    RunScenario(appdata_.path(), [&] {
        StartEngine();
        CAPI_CHECK(Vostrel_Download(kToken, kUid, 51, 0, folder_.c_str()) == 0);
        CAPI_CHECK(StoreSays(JobDone(51)));
        const std::vector<std::string> events = Events();
        for (const std::string& path : {long_name, long_path}) {
            CAPI_CHECK(Store("SELECT error FROM download_files WHERE path = '" + path + "'") == "13");
            CAPI_CHECK(Count(events, "fail 51 " + path.substr(0, TRANSFER_TEXT_SIZE - 1)) <= 5);
        }
        Vostrel_CleanupTransfer();
    });

    EXPECT_EQ(std::set<std::string>{"fine.bin"}, FilesIn(folder_));
    EXPECT_EQ("0", Store("SELECT error FROM download_files WHERE path = 'fine.bin'"));
}

// Below the job's folder no link is followed: a listed file under a link out of the folder, or a link in the file's
// own place or in its temporary file's, is refused like a ".." path. The folder the client names may itself be a
// link.
TEST_F(LocalFailureCapiTest, LinksBelowTheJobFolderAreNotFollowed) {
    const std::string real = appdata_.path() + "/real/";
    const std::string outside = appdata_.path() + "/outside/";
    const std::string escaped = MakeFile(outside + "esc.txt", "original");
    const std::string linked = MakeFile(outside + "other.txt", "original too");
    const std::string beside = MakeFile(outside + "beside.txt", "original three");
    fs::create_directories(real);
    fs::create_directory_symlink(outside, real + "link_out");
    fs::create_symlink(linked, real + "linked.txt");
    fs::create_symlink(beside, real + "temp.txt._tmp_");
    const std::string folder = appdata_.path() + "/job_link/";
    fs::create_directory_symlink(real, appdata_.path() + "/job_link");
    WriteParameters();
    DefineJob(52, {{"link_out/esc.txt", 5}, {"linked.txt", 5}, {"temp.txt", 5}, {"plain/ok.txt", 5}});

    RunScenario(appdata_.path(), [&] {
        StartEngine();
        CAPI_CHECK(Vostrel_Download(kToken, kUid, 52, 0, folder.c_str()) == 0);
        CAPI_CHECK(StoreSays(JobDone(52)));
        const std::vector<std::string> events = Events();
        CAPI_CHECK(Count(events, "fail 52 link_out/esc.txt") == 1);
        CAPI_CHECK(Count(events, "fail 52 linked.txt") == 1);
        CAPI_CHECK(Count(events, "fail 52 temp.txt") == 1);
        Vostrel_CleanupTransfer();
    });

    EXPECT_EQ("original", ReadFile(escaped));
    EXPECT_EQ("original too", ReadFile(linked));
    EXPECT_EQ("original three", ReadFile(beside));
    EXPECT_EQ((std::set<std::string>{"esc.txt", "other.txt", "beside.txt"}), FilesIn(outside));
    EXPECT_FALSE(fs::exists(real + "temp.txt"));
    EXPECT_TRUE(ReadFile(real + "plain/ok.txt") == FakeFarm::SizedContent(5));
    EXPECT_EQ("5", Store("SELECT error FROM download_files WHERE path = 'link_out/esc.txt'"));
    EXPECT_EQ("5", Store("SELECT error FROM download_files WHERE path = 'linked.txt'"));
    EXPECT_EQ("5", Store("SELECT error FROM download_files WHERE path = 'temp.txt'"));
    for (const Json::Value& request : farm_->Requests("download")) {
        EXPECT_EQ("/52/plain/ok.txt", request["params"]["path"].asString());
    }
}

// Folders swapped for links to an outside folder while their files are in flight: one while the reply stalls (the
// move into place finds it), one during a first attempt cut short (the quick second attempt's open finds it). Nothing
// outside changes, and both files are refused with 5 while the others arrive.
TEST_F(LocalFailureCapiTest, AFolderSwappedForALinkMidTransferRedirectsNothing) {
    const std::string outside = appdata_.path() + "/outside/";
    MakeFile(outside + "a.bin", "original a");
    MakeFile(outside + "b.bin", "original b");
    MakeFile(outside + "b.bin._tmp_", "original b temporary");
    const auto snapshot = [&] {
        std::map<std::string, std::string> files;
        for (const std::string& name : FilesIn(outside)) files[name] = ReadFile(outside + name);
        return files;
    };
    const std::map<std::string, std::string> before = snapshot();
    WriteParameters();
    DefineJob(56, {{"stalled/a.bin", 4000}, {"short/b.bin", 4000}, {"plain/ok.bin", 5}});
    Json::Value stall;
    stall["match"]["path"] = "/56/stalled/a.bin";
    stall["stall"] = 5;
    farm_->Fault("download", stall);
    Json::Value cut;
    cut["match"]["path"] = "/56/short/b.bin";
    cut["drop_after"] = 3000;
    cut["stall_after"] = 1000;
    cut["stall"] = 5;
    farm_->Fault("download", cut);

    RunScenario(appdata_.path(), [&] {
        StartEngine();
        CAPI_CHECK(Vostrel_Download(kToken, kUid, 56, 0, folder_.c_str()) == 0);
        CAPI_CHECK(FakeFarm::WaitFor([&] { return farm_->Requests("download").size() >= 2; }));
        // Both folders exist (the temporaries are open in them) and both replies are held back.
        for (const char* name : {"stalled", "short"}) {
            fs::rename(folder_ + name, folder_ + name + ".old");
            fs::create_directory_symlink(outside, folder_ + name);
        }
        CAPI_CHECK(StoreSays(JobDone(56)));
        const std::vector<std::string> events = Events();
        CAPI_CHECK(Count(events, "fail 56 stalled/a.bin") == 1);
        CAPI_CHECK(Count(events, "fail 56 short/b.bin") == 1);
        Vostrel_CleanupTransfer();
    });

    EXPECT_EQ(before, snapshot());
    EXPECT_EQ("5", Store("SELECT error FROM download_files WHERE path = 'stalled/a.bin'"));
    EXPECT_EQ("5", Store("SELECT error FROM download_files WHERE path = 'short/b.bin'"));
    EXPECT_EQ("0", Store("SELECT error FROM download_files WHERE path = 'plain/ok.bin'"));
    EXPECT_TRUE(ReadFile(folder_ + "plain/ok.bin") == FakeFarm::SizedContent(5));
    // What was written went to the folders as they were opened, and was removed there.
    EXPECT_EQ(std::set<std::string>{}, FilesIn(folder_ + "stalled.old/"));
    EXPECT_EQ(std::set<std::string>{}, FilesIn(folder_ + "short.old/"));
}

// A process out of descriptors for a moment (a host with many files open, a low limit) loses no file: those that
// could not open anything wait with their cause, named, and every file arrives once descriptors come back.
TEST_F(LocalFailureCapiTest, ADescriptorShortageMidJobLosesNoFile) {
    WriteParameters();
    std::vector<std::pair<std::string, int64_t>> files;
    for (int i = 0; i < 60; ++i) files.emplace_back("d" + std::to_string(i % 4) + "/f" + std::to_string(i), 20000);
    DefineJob(61, files);
    // Slow enough that the job is under way when the descriptors run out.
    Json::Value throttle;
    throttle["times"] = -1;
    throttle["throttle"] = 100000;
    farm_->Fault("download", throttle);

    RunScenario(appdata_.path(), [&] {
        StartEngine();
        CAPI_CHECK(Vostrel_Download(kToken, kUid, 61, 0, folder_.c_str()) == 0);
        CAPI_CHECK(FakeFarm::WaitFor([&] { return FilesIn(folder_).size() >= 5; }));
        rlimit normal{};
        CAPI_CHECK(::getrlimit(RLIMIT_NOFILE, &normal) == 0);
        // Nothing new opens; what is open stays usable.
        rlimit low = normal;
        low.rlim_cur = 3;
        CAPI_CHECK(::setrlimit(RLIMIT_NOFILE, &low) == 0);
        const bool named = FakeFarm::WaitFor([] {
            for (const std::string& event : Events()) {
                if (event.rfind("fail 61 ", 0) == 0) return true;
            }
            return false;
        });
        CAPI_CHECK(::setrlimit(RLIMIT_NOFILE, &normal) == 0);
        CAPI_CHECK(named);
        CAPI_CHECK(StoreSays(JobDone(61)));
        Vostrel_CleanupTransfer();
    });

    EXPECT_EQ("60", Store("SELECT COUNT(*) FROM download_files WHERE job_id = 61 AND is_downloaded = 1 AND error = 0"));
    std::set<std::string> expected;
    for (const auto& file : files) expected.insert(file.first);
    EXPECT_EQ(expected, FilesIn(folder_));
    for (const auto& file : files) EXPECT_TRUE(ReadFile(folder_ + file.first) == FakeFarm::SizedContent(20000));
}

// The same for uploads: a file that cannot be opened while the process is out of descriptors is sent again later
// (it waits with 13 in its row), never given up as a missing file, and every file reaches the farm.
TEST_F(LocalFailureCapiTest, ADescriptorShortageAtAnUploadLosesNoFile) {
    WriteParameters();
    std::vector<TAG_TRANS_UPLOAD_ENTRY> entries;
    for (int i = 0; i < 40; ++i) {
        const std::string name = "f" + std::to_string(i) + ".bin";
        entries.push_back(UploadEntry(MakeFile(appdata_.path() + "/src/" + name, std::string(20000, 'a' + i % 26)),
                                      "up/" + name));
    }
    // One file sent block by block, which opens its local file for each block.
    const std::string big = MakeFile(appdata_.path() + "/src/big.bin", std::string(6 << 20, 'b'));
    entries.push_back(UploadEntry(big, "up/big.bin"));
    // A job sent first, with descriptors to spare: the sanitizers check some objects through descriptors of their
    // own the first time they meet them.
    const TAG_TRANS_UPLOAD_ENTRY first[2] = {UploadEntry(big, "first/big.bin"),
                                             UploadEntry(appdata_.path() + "/src/f0.bin", "first/f0.bin")};

    RunScenario(appdata_.path(), [&] {
        StartEngine();
        CAPI_CHECK(Vostrel_Upload(kToken, kUid, 61, 0, 2, first) == 0);
        CAPI_CHECK(StoreSays(UploadJobDone(61)));
        rlimit normal{};
        CAPI_CHECK(::getrlimit(RLIMIT_NOFILE, &normal) == 0);
        // Nothing new opens while the workers take the files; what is open stays usable.
        rlimit low = normal;
        low.rlim_cur = 3;
        CAPI_CHECK(::setrlimit(RLIMIT_NOFILE, &low) == 0);
        const int32_t added = Vostrel_Upload(kToken, kUid, 62, 0, static_cast<int32_t>(entries.size()),
                                             entries.data());
        std::this_thread::sleep_for(std::chrono::seconds(2));
        CAPI_CHECK(::setrlimit(RLIMIT_NOFILE, &normal) == 0);
        CAPI_CHECK(added == 0);
        CAPI_CHECK(StoreSays(UploadJobDone(62)));
        Vostrel_CleanupTransfer();
    });

    EXPECT_EQ(std::to_string(entries.size()),
              Store("SELECT COUNT(*) FROM upload_files WHERE job_id = 62 AND error = 0 AND status = 2"));
    EXPECT_EQ(entries.size() + 2, farm_->Objects().size());
}

// A local file missing at the add is given up with 10 and named in the failed-list callback before its job ends; a
// job of only such files ends below 100 %.
TEST_F(LocalFailureCapiTest, AFileMissingAtTheAddIsGivenUpAndNamed) {
    const std::string present = MakeFile(appdata_.path() + "/src/present.bin", "present");
    const std::string missing = appdata_.path() + "/src/missing.bin";
    WriteParameters();

    RunScenario(appdata_.path(), [&] {
        StartEngine();
        const TAG_TRANS_UPLOAD_ENTRY mixed[2] = {UploadEntry(present, "up/present.bin"),
                                                 UploadEntry(missing, "up/missing.bin")};
        CAPI_CHECK(Vostrel_Upload(kToken, kUid, 41, 0, 2, mixed) == 0);
        const TAG_TRANS_UPLOAD_ENTRY only[1] = {UploadEntry(missing, "up/only.bin")};
        CAPI_CHECK(Vostrel_Upload(kToken, kUid, 42, 0, 1, only) == 0);
        CAPI_CHECK(StoreSays(UploadJobDone(41)));
        CAPI_CHECK(StoreSays(UploadJobDone(42)));
        CAPI_CHECK(FakeFarm::WaitFor([] {
            const std::vector<std::string> events = Events();
            return Count(events, "state 41 1 3") == 1 && Count(events, "state 42 1 3") == 1;
        }));
        const std::vector<std::string> events = Events();
        CAPI_CHECK(Count(events, "fail 41 up/missing.bin") >= 1);
        CAPI_CHECK(AllBefore(events, "fail 41 up/missing.bin", "state 41 1 3"));
        CAPI_CHECK(AllBefore(events, "fail 42 up/only.bin", "state 42 1 3"));
        TAG_JOB_TRANS_PROGRESS progress{};
        CAPI_CHECK(Vostrel_GetTheUploadTaskProgress(kToken, kUid, 42, &progress) == 0);
        CAPI_CHECK(progress.status == JOB_STATUS_DONE && progress.progress < 100);
        Vostrel_CleanupTransfer();
    });

    EXPECT_EQ("10", Store("SELECT error FROM upload_files WHERE remote_path = 'up/missing.bin'"));
    EXPECT_EQ("10", Store("SELECT error FROM upload_files WHERE remote_path = 'up/only.bin'"));
    EXPECT_EQ("0", Store("SELECT error FROM upload_files WHERE remote_path = 'up/present.bin'"));
    const Json::Value objects = farm_->Objects();
    ASSERT_EQ(1u, objects.size()) << objects;
}

// The work folder fills up while files arrive: the results the store cannot write are kept, and stored once space
// comes back, without a restart or a command; nothing is fetched or sent again.
TEST_F(LocalFailureCapiTest, ResultsTheStoreRefusedAreStoredOnceItTakesWritesAgain) {
    if (!IsRoot()) GTEST_SKIP() << "puts the work folder on a small tmpfs: needs root";
    Mount mount(work_, "mount -t tmpfs -o size=8m tmpfs %s");
    ASSERT_TRUE(mount.mounted());
    // No worker yet: the files wait in the queues, handed out, while the work folder fills up.
    WriteParameters(R"("max_upload_files": 0, "max_download_files": 0,)");
    constexpr int64_t kSize = 65536;
    DefineJob(71, {{"a.bin", kSize}, {"b.bin", kSize}, {"c.bin", kSize}});
    std::vector<TAG_TRANS_UPLOAD_ENTRY> uploads;
    for (const char* name : {"u1.bin", "u2.bin", "u3.bin"}) {
        uploads.push_back(UploadEntry(MakeFile(appdata_.path() + "/src/" + name, FakeFarm::SizedContent(kSize)),
                                      std::string("up/") + name));
    }
    const std::string filler = work_ + "/filler";

    RunScenario(appdata_.path(), [&] {
        StartEngine();
        CAPI_CHECK(Vostrel_Upload(kToken, kUid, 72, 0, 3, uploads.data()) == 0);
        CAPI_CHECK(Vostrel_Download(kToken, kUid, 71, 0, folder_.c_str()) == 0);
        CAPI_CHECK(StoreSays("SELECT count(*) = 3 FROM upload_files WHERE status = 1"));
        CAPI_CHECK(StoreSays("SELECT count(*) = 3 FROM download_files WHERE downloading = 1"));
        {
            std::ofstream fill(filler, std::ios::binary);
            const std::string block(65536, 'f');
            while (fill.write(block.data(), block.size()) && fill.flush()) {
            }
        }
        TAG_TRANS_PARAS paras{};
        CAPI_CHECK(Vostrel_GetTransParas(&paras) == 0);
        paras.max_upload_files = 3;
        paras.max_download_files = 3;
        CAPI_CHECK(Vostrel_SetTransParas(&paras) == 0);
        CAPI_CHECK(FakeFarm::WaitFor([&] {
            return FilesIn(folder_) == std::set<std::string>{"a.bin", "b.bin", "c.bin"} &&
                   farm_->Objects().size() == 3;
        }));
        fs::remove(filler);
        CAPI_CHECK(StoreSays(JobDone(71)));
        CAPI_CHECK(StoreSays(UploadJobDone(72)));
        CAPI_CHECK(StoreSays("SELECT count(*) = 3 FROM download_files WHERE is_downloaded = 1 AND error = 0"));
        CAPI_CHECK(StoreSays("SELECT count(*) = 3 FROM upload_files WHERE status = 2 AND error = 0"));
        CAPI_CHECK(farm_->Requests("download").size() == 3);
        CAPI_CHECK(farm_->Requests("simple_upload").size() == 3);
        Vostrel_CleanupTransfer();
    });
}

// Ending the engine from a callback is natural (the "job done" report above all): the calling thread is stopped and
// ends once its callback returns, whichever thread it is; the next clean-up, or the process's exit, waits for it, and
// then the store's file holds what that thread wrote after its callback (its log is empty).
TEST_F(LocalFailureCapiTest, CleanUpFromInsideEachCallbackKind) {
    struct Case {
        const char* name;
        int32_t job;
        const char* event;  // the callback that cleans up
        std::function<void(const std::string& folder)> add;
        const char* parameters = "";
        bool cleans_up_again = true;  // else the process's exit ends what the clean-up from the callback left
    };
    static std::string g_trigger;
    static std::atomic<long> g_caller{0};
    const std::string src = appdata_.path() + "/src/";
    // The uploaded file is reported as the worker ends the next one, whose result it stores after the call.
    auto uploaded_then_missing = [src](int32_t job) {
        return [src, job](const std::string&) {
            const TAG_TRANS_UPLOAD_ENTRY entries[2] = {
                UploadEntry(MakeFile(src + "present.bin", "present"), "up/present.bin"),
                UploadEntry(src + "missing.bin", "up/missing.bin")};
            CAPI_CHECK(Vostrel_Upload(kToken, kUid, job, 0, 2, entries) == 0);
        };
    };
    auto store_file_whole = [this] {
        std::error_code none;
        return fs::file_size(work_ + "/storage.dat-wal", none) == 0 || none;
    };
    const Case cases[] = {
        {"download job done, on a download worker", 31, "state 31 2 3",
         [](const std::string& folder) {
             CAPI_CHECK(Vostrel_Download(kToken, kUid, 31, 0, folder.c_str()) == 0);
         }},
        {"download failed, on a download worker", 32, "fail 32 gone.bin",
         [](const std::string& folder) {
             CAPI_CHECK(Vostrel_Download(kToken, kUid, 32, 0, folder.c_str()) == 0);
         }},
        {"upload job done, on an upload worker", 33, "state 33 1 3",
         [src](const std::string&) {
             const TAG_TRANS_UPLOAD_ENTRY entry = UploadEntry(MakeFile(src + "small.bin", "small"), "up/small.bin");
             CAPI_CHECK(Vostrel_Upload(kToken, kUid, 33, 0, 1, &entry) == 0);
         }},
        {"uploaded file reported, on an upload worker", 36, "fail 36 up/present.bin", uploaded_then_missing(36),
         R"("max_upload_files": 1,)"},
        {"uploaded file reported, then the process exits", 37, "fail 37 up/present.bin", uploaded_then_missing(37),
         R"("max_upload_files": 1,)", false},
        {"upload job done, on the assembly task of a large file", 34, "state 34 1 3",
         [src](const std::string&) {
             const TAG_TRANS_UPLOAD_ENTRY entry =
                 UploadEntry(MakeFile(src + "large.bin", FakeFarm::SizedContent(6 * 1048576)), "up/large.bin");
             CAPI_CHECK(Vostrel_Upload(kToken, kUid, 34, 0, 1, &entry) == 0);
         }},
        {"empty upload job done, on the context thread", 35, "state 35 1 3",
         [](const std::string&) { CAPI_CHECK(Vostrel_Upload(kToken, kUid, 35, 0, 0, nullptr) == 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        farm_->Reset();
        WriteParameters(c.parameters);
        DefineJob(31, {{"a.bin", 10}});
        Json::Value job = FinishedJob(32);
        job["files"][0]["path"] = "gone.bin";
        job["files"][0]["size"] = 10;
        job["files"][0]["stored"] = false;
        farm_->DefineJob(job);
        g_trigger = c.event;

        RunScenario(appdata_.path(), [&] {
            StartEngine();
            CAPI_CHECK(Vostrel_SetJobStateChangedCallback(kToken, kUid, [](int32_t job, int32_t kind, int32_t status) {
                           OnState(job, kind, status);
                           if (Events().back() != g_trigger || g_caller.load() != 0) return;
                           Vostrel_CleanupTransfer();
                           g_caller = syscall(SYS_gettid);
                       }) == 0);
            CAPI_CHECK(Vostrel_SetTransFailedListCallback(
                           kToken, kUid,
                           [](int32_t job, int32_t value, int32_t count, const TAG_TRANS_UPLOAD_ENTRY* entries) {
                               OnFailed(job, value, count, entries);
                               if (Events().back() != g_trigger || g_caller.load() != 0) return;
                               Vostrel_CleanupTransfer();
                               g_caller = syscall(SYS_gettid);
                           }) == 0);
            c.add(folder_);
            CAPI_CHECK(FakeFarm::WaitFor([] { return g_caller.load() != 0; }));
            // The calling thread goes on after its callback and ends by itself.
            const std::string task = "/proc/self/task/" + std::to_string(g_caller.load());
            CAPI_CHECK(FakeFarm::WaitFor([&] { return !fs::exists(task); }));
            if (!c.cleans_up_again) return;
            Vostrel_CleanupTransfer();
            CAPI_CHECK(Vostrel_UserLogin(kToken, kUid) == -1);
            CAPI_CHECK(store_file_whole());
        });
        EXPECT_TRUE(store_file_whole());
    }
}

// A clean-up from another thread waits for a callback in flight: once it returned, no callback runs.
TEST_F(LocalFailureCapiTest, CleanUpWaitsForTheCallbacksInFlight) {
    WriteParameters();
    Json::Value job = FinishedJob(36);
    job["files"][0]["path"] = "gone.bin";
    job["files"][0]["size"] = 10;
    job["files"][0]["stored"] = false;
    farm_->DefineJob(job);

    RunScenario(appdata_.path(), [&] {
        static std::mutex lock;
        static std::condition_variable changed;
        static bool entered = false;
        static bool released = false;
        static bool returned = false;
        static bool ended_before_return = false;
        static int after_return = 0;
        StartEngine();
        CAPI_CHECK(Vostrel_SetTransFailedListCallback(
                       kToken, kUid, [](int32_t, int32_t, int32_t, const TAG_TRANS_UPLOAD_ENTRY*) {
                           std::unique_lock<std::mutex> hold(lock);
                           if (returned) ++after_return;
                           if (entered) return;
                           entered = true;
                           changed.notify_all();
                           changed.wait_for(hold, transfer::TestDeadline(), [] { return released; });
                           ended_before_return = !returned;
                       }) == 0);
        CAPI_CHECK(Vostrel_Download(kToken, kUid, 36, 0, folder_.c_str()) == 0);
        std::unique_lock<std::mutex> hold(lock);
        CAPI_CHECK(changed.wait_for(hold, transfer::TestDeadline(), [] { return entered; }));
        hold.unlock();
        std::thread cleanup([] {
            Vostrel_CleanupTransfer();
            std::lock_guard<std::mutex> done(lock);
            returned = true;
            changed.notify_all();
        });
        hold.lock();
        // A clean-up that did not wait returns meanwhile; one that waits is released after a while.
        changed.wait_for(hold, std::chrono::seconds(2), [] { return returned; });
        released = true;
        changed.notify_all();
        hold.unlock();
        cleanup.join();
        CAPI_CHECK(ended_before_return);
        CAPI_CHECK(after_return == 0);
    });
}

// A client in C++ whose callbacks throw, at every file given up and every job's state: each throw stays in its
// callback, logged, and the report counts as delivered. With one worker each way, the jobs added after them land and
// end, and the clean-up returns.
TEST_F(LocalFailureCapiTest, CallbacksThatThrowCostNoWorkerAndTheCleanUpReturns) {
    WriteParameters(R"("max_download_files": 1, "max_upload_files": 1,)");
    Json::Value gone = FinishedJob(51);
    gone["files"][0]["path"] = "gone.bin";
    gone["files"][0]["content"] = "gone";
    gone["files"][0]["stored"] = false;
    farm_->DefineJob(gone);
    Json::Value later = FinishedJob(52);
    later["files"][0]["path"] = "later.bin";
    later["files"][0]["content"] = "later";
    farm_->DefineJob(later);
    const std::string src = appdata_.path() + "/src/";

    RunScenario(appdata_.path(), [&] {
        StartEngine();
        CAPI_CHECK(Vostrel_SetJobStateChangedCallback(kToken, kUid, [](int32_t job, int32_t kind, int32_t status) {
                       OnState(job, kind, status);
                       throw std::runtime_error("the client's state report failed");
                   }) == 0);
        CAPI_CHECK(Vostrel_SetTransFailedListCallback(kToken, kUid,
                                                      [](int32_t job, int32_t kind, int32_t count,
                                                         const TAG_TRANS_UPLOAD_ENTRY* entries) {
                                                          OnFailed(job, kind, count, entries);
                                                          throw std::runtime_error("the client's failed list failed");
                                                      }) == 0);
        CAPI_CHECK(Vostrel_Download(kToken, kUid, 51, 0, folder_.c_str()) == 0);
        const TAG_TRANS_UPLOAD_ENTRY missing = UploadEntry(src + "missing.bin", "up/missing.bin");
        CAPI_CHECK(Vostrel_Upload(kToken, kUid, 53, 0, 1, &missing) == 0);
        CAPI_CHECK(StoreSays(JobDone(51)));
        CAPI_CHECK(StoreSays(UploadJobDone(53)));

        CAPI_CHECK(Vostrel_Download(kToken, kUid, 52, 0, folder_.c_str()) == 0);
        const TAG_TRANS_UPLOAD_ENTRY present = UploadEntry(MakeFile(src + "present.bin", "present"), "up/present.bin");
        CAPI_CHECK(Vostrel_Upload(kToken, kUid, 54, 0, 1, &present) == 0);
        CAPI_CHECK(FakeFarm::WaitFor([] {
            const std::vector<std::string> events = Events();
            return Count(events, "state 52 2 3") == 1 && Count(events, "state 54 1 3") == 1;
        }));
        const std::vector<std::string> events = Events();
        CAPI_CHECK(Count(events, "fail 51 gone.bin") >= 1);
        CAPI_CHECK(Count(events, "fail 53 up/missing.bin") >= 1);
        CAPI_CHECK(Count(events, "state 51 2 3") == 1 && Count(events, "state 53 1 3") == 1);

        static std::atomic<bool> returned{false};
        std::thread cleanup([] {
            Vostrel_CleanupTransfer();
            returned = true;
        });
        CAPI_CHECK(FakeFarm::WaitFor([] { return returned.load(); }));
        cleanup.join();
    });

    EXPECT_EQ("later", ReadFile(folder_ + "later.bin"));
    EXPECT_EQ("1", Store("SELECT status = 2 AND error = 0 FROM upload_files WHERE remote_path = 'up/present.bin'"));
    const std::string log = ReadFile(work_ + "/transfer.log");
    EXPECT_NE(std::string::npos, log.find("the client's job-state callback threw: the client's state report failed"));
    EXPECT_NE(std::string::npos, log.find("the client's failed-list callback threw: the client's failed list failed"));
}

// Start-up removes what a killed run left of the engine's atomic writes (a temporary file before its rename), and
// leaves those of a live process and every other file alone. A resume state is written only for a temporary file
// that opened.
TEST_F(LocalFailureCapiTest, StartUpRemovesStaleTemporariesAndNoStateOutlivesAFailedOpen) {
    const pid_t dead = fork();
    if (dead == 0) _exit(0);
    ASSERT_GT(dead, 0);
    waitpid(dead, nullptr, 0);
    const std::string gone = std::to_string(dead);
    const std::string live = std::to_string(getpid());
    WriteParameters();
    const std::vector<std::string> stale = {"trscfg.json.tmp" + gone + "_0", "id.dat.tmp" + gone + "_3",
                                            "81_900.json.tmp" + gone + "_12"};
    const std::vector<std::string> kept = {"trscfg.json.tmp" + live + "_0", "notes.txt.tmp" + gone + "_0",
                                           "trscfg.json.tmp" + gone};
    for (const std::string& name : stale) MakeFile(work_ + "/" + name, "{}");
    for (const std::string& name : kept) MakeFile(work_ + "/" + name, "{}");
    // A folder that holds a file in the place of the large file's temporary file: it can be neither opened nor
    // removed.
    constexpr int64_t kLarge = 52428800;
    DefineJob(81, {{"big.bin", kLarge}});
    MakeFile(folder_ + "big.bin._tmp_/user.txt", "user's");

    RunScenario(appdata_.path(), [&] {
        StartEngine();
        for (const std::string& name : stale) CAPI_CHECK(!fs::exists(work_ + "/" + name));
        for (const std::string& name : kept) CAPI_CHECK(fs::exists(work_ + "/" + name));
        CAPI_CHECK(Vostrel_Download(kToken, kUid, 81, 0, folder_.c_str()) == 0);
        // A name the folder cannot hold: the file ends with its code.
        CAPI_CHECK(StoreSays(JobDone(81)));
        Vostrel_CleanupTransfer();
    });

    EXPECT_EQ("13", Store("SELECT error FROM download_files WHERE path = 'big.bin'"));
    EXPECT_EQ("user's", ReadFile(folder_ + "big.bin._tmp_/user.txt"));
    for (const auto& item : fs::directory_iterator(work_)) {
        const std::string name = item.path().filename().string();
        EXPECT_TRUE(name.find(".json") == std::string::npos || name.rfind("trscfg.json", 0) == 0) << name;
    }
}

}  // namespace
