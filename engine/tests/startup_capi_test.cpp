// Start-up, shut-down and restart through the C interface, each scenario in a process of its own: the exported
// names, the work directory, the template store and the log, failed starts, calls without an engine, a second
// start, shut-down with work queued, files in flight at exit made pending at the next start, and one engine
// process per work folder.
#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "capi_test_support.h"
#include "support/FakeFarm.h"

extern char** environ;

namespace {

using capi_test::Query;
using capi_test::ReadFile;
using capi_test::RunScenario;
using capi_test::TempFolder;
using transfer::FakeFarm;
namespace fs = std::filesystem;

const char* const kExports[] = {
    "Vostrel_InitTransfer", "Vostrel_CleanupTransfer", "Vostrel_UserLogin", "Vostrel_Upload", "Vostrel_Download",
    "Vostrel_DownloadTheFile", "Vostrel_RefreshTheJob", "Vostrel_SetPriorUpload", "Vostrel_CancelPriorUpload",
    "Vostrel_SetPriorDownload", "Vostrel_CancelPriorDownload", "Vostrel_ControlTheJob", "Vostrel_ControlAllJob",
    "Vostrel_GetTheUploadTaskProgress", "Vostrel_GetTheDownloadTaskProgress", "Vostrel_GetAllUploadTaskProgress",
    "Vostrel_GetAllDownloadTaskProgress", "Vostrel_FreeProgressList", "Vostrel_SetJobStateChangedCallback",
    "Vostrel_SetTransFailedListCallback", "Vostrel_SetFileTransferSucceedCallback", "Vostrel_GetTransParas",
    "Vostrel_SetTransParas", "Vostrel_SetTransferServers", "Vostrel_LibVersion", "TestFuncs",
};

TEST(StartupCapiTest, TheLibraryShowsItsExportsAndHidesTheRest) {
    void* library = dlopen("libtransfer.so", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr);
    for (const char* name : kExports) EXPECT_NE(dlsym(library, name), nullptr) << name;
    // Engine internals (here transfer::Log()) are not in the symbol table.
    EXPECT_EQ(dlsym(library, "_ZN8transfer3LogEv"), nullptr);
    dlclose(library);

    // Nothing else is defined in the dynamic symbol table either, not even a library template instantiation.
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&Vostrel_LibVersion), &info), 0);
    const std::string command = std::string("nm -D --defined-only '") + info.dli_fname + "' 2>&1";
    std::set<std::string> defined;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char line[4096];
        while (std::fgets(line, sizeof line, pipe)) {
            std::istringstream fields(line);
            std::string address, type, name;
            if (fields >> address >> type >> name) defined.insert(name);
        }
        pclose(pipe);
    }
    EXPECT_EQ(defined, std::set<std::string>(std::begin(kExports), std::end(kExports)));
}

// A host may unload the library while engine threads still run: the library must stay mapped. A copy under
// another path is a library of its own, loaded and unloaded here without starting an engine.
TEST(StartupCapiTest, UnloadingTheLibraryLeavesItMapped) {
    TempFolder folder;
    const std::string copy = folder.path() + "/libtransfer.so";
    fs::copy_file("libtransfer.so", copy);
    void* library = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    ASSERT_NE(dlsym(library, "Vostrel_InitTransfer"), nullptr);
    EXPECT_EQ(dlclose(library), 0);
    void* still = dlopen(copy.c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(still, nullptr);
    if (still) dlclose(still);
}

// Every export that works on the context, called with null arguments where it takes pointers: without an engine
// each must return -1.
void CallEveryExport() {
    const int32_t expected = -1;
    TAG_JOB_TRANS_PROGRESS progress{};
    uint64_t speed = 0;
    uint32_t percent = 0, count = 0;
    TAG_JOB_TRANS_PROGRESS* list = nullptr;
    TAG_TRANS_PARAS paras{};
    CAPI_CHECK(Vostrel_UserLogin(nullptr, 1) == expected);
    CAPI_CHECK(Vostrel_Download(nullptr, 1, 1, 0, nullptr) == expected);
    CAPI_CHECK(Vostrel_RefreshTheJob(nullptr, 1, 1) == expected);
    CAPI_CHECK(Vostrel_SetPriorUpload(nullptr, 1, 1) == expected);
    CAPI_CHECK(Vostrel_CancelPriorUpload(nullptr, 1, 1) == expected);
    CAPI_CHECK(Vostrel_SetPriorDownload(nullptr, 1, 1) == expected);
    CAPI_CHECK(Vostrel_CancelPriorDownload(nullptr, 1, 1) == expected);
    CAPI_CHECK(Vostrel_ControlTheJob(nullptr, 1, 1, 1, JOB_CONTROL_STOP_CMD) == expected);
    CAPI_CHECK(Vostrel_ControlAllJob(nullptr, 1, 1, JOB_CONTROL_STOP_CMD) == expected);
    CAPI_CHECK(Vostrel_GetTheUploadTaskProgress(nullptr, 1, 1, &progress) == expected);
    CAPI_CHECK(Vostrel_GetTheDownloadTaskProgress(nullptr, 1, 1, &progress) == expected);
    CAPI_CHECK(Vostrel_GetAllUploadTaskProgress(nullptr, 1, &speed, &percent, &count, &list) == expected);
    CAPI_CHECK(Vostrel_GetAllDownloadTaskProgress(nullptr, 1, &speed, &percent, &count, &list) == expected);
    CAPI_CHECK(Vostrel_SetJobStateChangedCallback(nullptr, 1, nullptr) == expected);
    CAPI_CHECK(Vostrel_SetTransFailedListCallback(nullptr, 1, nullptr) == expected);
    CAPI_CHECK(Vostrel_SetFileTransferSucceedCallback(nullptr, 1, nullptr) == expected);
    CAPI_CHECK(Vostrel_GetTransParas(&paras) == expected);
    CAPI_CHECK(Vostrel_SetTransParas(&paras) == expected);
    CAPI_CHECK(Vostrel_SetTransferServers(nullptr, 1, 1, nullptr, nullptr) == expected);
    CAPI_CHECK(Vostrel_Upload(nullptr, 1, 1, 0, 0, nullptr) == expected);
    CAPI_CHECK(Vostrel_DownloadTheFile(nullptr, 1, 1, 0, 0, nullptr, nullptr) == expected);
    TestFuncs();
    Vostrel_FreeProgressList(nullptr);
}

TEST(StartupCapiTest, WithoutAnEngineEveryExportReturnsMinusOneAndDoesNothing) {
    TempFolder appdata;
    const std::string blocker = appdata.path() + "/file";
    std::ofstream(blocker) << "not a folder";
    RunScenario(appdata.path(), [&] {
        CallEveryExport();
        Vostrel_CleanupTransfer();
        CAPI_CHECK(std::strcmp(Vostrel_LibVersion(), "1.3.42.2008") == 0);
        // A failed start leaves no engine either. A file where a folder of the path should be: "no such folder".
        setenv("APPDATA", blocker.c_str(), 1);
        CAPI_CHECK(Vostrel_InitTransfer("app") == -20200);
        CallEveryExport();
    });
    EXPECT_FALSE(fs::exists(appdata.path() + "/app"));
}

// An application name is one folder name: anything else would put the work directory beside the base or below
// another folder. Nothing is made for a refused name.
TEST(StartupCapiTest, AnApplicationNameThatIsNoSingleFolderNameIsRefused) {
    TempFolder appdata;
    fs::create_directories(appdata.path() + "/base");
    RunScenario(appdata.path() + "/base", [] {
        for (const char* name : {"../escape", "a/b", "a\\b", ".", "..", "/abs"}) {
            CAPI_CHECK(Vostrel_InitTransfer(name) == -1);
        }
        CallEveryExport();
    });
    EXPECT_EQ(std::distance(fs::directory_iterator(appdata.path()), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::is_empty(appdata.path() + "/base"));
}

// Where the log cannot be kept, standard error is the only place to say what went wrong: the work folder that could
// not be made, by its name; a log that cannot be opened, once, while the engine runs without it.
TEST(StartupCapiTest, UnusableWorkFolderAndLogAreNamedOnStandardError) {
    TempFolder appdata;
    const std::string blocker = appdata.path() + "/file";
    std::ofstream(blocker) << "not a folder";
    EXPECT_EXIT(
        {
            setenv("APPDATA", blocker.c_str(), 1);
            CAPI_CHECK(Vostrel_InitTransfer("app") == -20200);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "^transfer: cannot make the work folder " + blocker + "/app \\(" + blocker + " is not a folder\\)\n$");

    // First start: the log cannot open and the store cannot either; the second start tries both again.
    TempFolder broken;
    capi_test::PrepareWorkDir(broken.path(), "app");
    fs::create_directories(broken.path() + "/app/transfer.log");
    fs::create_directories(broken.path() + "/app/storage.dat");
    EXPECT_EXIT(
        {
            setenv("APPDATA", broken.path().c_str(), 1);
            CAPI_CHECK(Vostrel_InitTransfer("app") != 0);
            fs::remove(broken.path() + "/app/storage.dat");
            CAPI_CHECK(Vostrel_InitTransfer("app") == 0);
            CAPI_CHECK(Vostrel_UserLogin("token", 1) == 0);
            Vostrel_CleanupTransfer();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "^transfer: cannot open the log " + broken.path() + "/app/transfer.log: the engine runs without it\n$");
    EXPECT_TRUE(fs::is_regular_file(broken.path() + "/app/storage.dat"));
}

TEST(StartupCapiTest, StartUpMakesTheWorkDirectoryCopiesTheTemplateAndLogs) {
    struct Case {
        const char* name;
        const char* folder;
    };
    const Case cases[] = {{"renderclient", "renderclient"}, {nullptr, "vostrelTranfer"}};
    for (const Case& c : cases) {
        TempFolder appdata;
        capi_test::PrepareWorkDir(appdata.path(), c.folder);
        RunScenario(appdata.path(), [&] {
            CAPI_CHECK(Vostrel_InitTransfer(c.name) == 0);
            // A second start changes nothing.
            CAPI_CHECK(Vostrel_InitTransfer("other") == 0);
            CAPI_CHECK(Vostrel_UserLogin("token", 1) == 0);
            Vostrel_CleanupTransfer();
        });
        const std::string work_dir = appdata.path() + "/" + c.folder;
        EXPECT_TRUE(fs::is_regular_file(work_dir + "/storage.dat")) << c.folder;
        // The user's jobs are the user's alone.
        struct stat st {};
        ASSERT_EQ(stat((work_dir + "/storage.dat").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << c.folder;
        EXPECT_FALSE(fs::exists(appdata.path() + "/other"));
        const std::string log = ReadFile(work_dir + "/transfer.log");
        EXPECT_NE(log.find(work_dir + "/storage.dat do not exist, copy..."), std::string::npos) << log;
        EXPECT_NE(log.find("Copy storage file success."), std::string::npos);
        EXPECT_NE(log.find("Vostrel_CleanupTransfer"), std::string::npos);
        EXPECT_EQ(log.find("database path"), std::string::npos);  // a debug line: dropped at level info
        EXPECT_TRUE(std::regex_search(
            log, std::regex(R"(\n?\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[transfer\] \[info\] init\.\.\.\n)")))
            << log;
        EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[info\] DeviceId: [0-9a-f]{32}\n)"))) << log;
    }
}

TEST(StartupCapiTest, AnExistingStoreIsKeptAndAStoreThatCannotOpenFailsTheStart) {
    TempFolder appdata;
    const std::string work_dir = appdata.path() + "/app";
    capi_test::PrepareWorkDir(appdata.path(), "app");
    fs::copy_file("storage.dat", work_dir + "/storage.dat");
    RunScenario(appdata.path(), [] { CAPI_CHECK(Vostrel_InitTransfer("app") == 0); });
    EXPECT_EQ(ReadFile(work_dir + "/transfer.log").find("copy..."), std::string::npos);

    TempFolder broken;
    fs::create_directories(broken.path() + "/app/storage.dat");
    RunScenario(broken.path(), [] {
        CAPI_CHECK(Vostrel_InitTransfer("app") != 0);
        CallEveryExport();
    });
    EXPECT_NE(ReadFile(broken.path() + "/app/transfer.log").find("InitSorage failed."), std::string::npos);
}

// A store removed by hand may leave its write-ahead log behind; the store copied from the template in its place must
// not take the old store's rows from it.
TEST(StartupCapiTest, ALogLeftByARemovedStoreIsNotReplayedIntoItsSuccessor) {
    TempFolder appdata;
    const std::string work_dir = appdata.path() + "/app";
    capi_test::PrepareWorkDir(appdata.path(), "app");
    TAG_TRANS_UPLOAD_ENTRY entry{};
    entry.file_type = 2;
    std::snprintf(entry.local_path, TRANSFER_TEXT_SIZE, "%s", (work_dir + "/trscfg.json").c_str());
    std::snprintf(entry.remote_path, TRANSFER_TEXT_SIZE, "r/a");
    RunScenario(appdata.path(), [&] {
        CAPI_CHECK(Vostrel_InitTransfer("app") == 0);
        CAPI_CHECK(Vostrel_Upload("t", 0, 5, 0, 1, &entry) == 0);
    });
    ASSERT_TRUE(fs::exists(work_dir + "/storage.dat-wal"));
    fs::remove(work_dir + "/storage.dat");
    RunScenario(appdata.path(), [&] {
        CAPI_CHECK(Vostrel_InitTransfer("app") == 0);
        // Job 5 was never stored here: the add succeeds.
        CAPI_CHECK(Vostrel_Upload("t", 0, 5, 0, 1, &entry) == 0);
    });
    EXPECT_EQ(Query(work_dir + "/storage.dat", "SELECT count(*) FROM upload_jobs"), "1");
}

size_t ThreadCount() {
    std::error_code ignored;
    return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/task", ignored),
                                             fs::directory_iterator()));
}

// After clean-up "storage.dat" alone holds every row (a copy of it without its log, as a backup or a support bundle
// takes it) and the process has no engine thread left, the store's checkpoint thread included.
TEST(StartupCapiTest, CleanUpLeavesTheStoreFileWholeAndNoEngineThread) {
    TempFolder appdata;
    const std::string work_dir = appdata.path() + "/app";
    capi_test::PrepareWorkDir(appdata.path(), "app");
    std::vector<TAG_TRANS_UPLOAD_ENTRY> entries(300);
    for (size_t i = 0; i < entries.size(); ++i) {
        entries[i].file_type = 2;
        std::snprintf(entries[i].local_path, TRANSFER_TEXT_SIZE, "%s/missing%zu", work_dir.c_str(), i);
        std::snprintf(entries[i].remote_path, TRANSFER_TEXT_SIZE, "r/%zu", i);
    }
    RunScenario(appdata.path(), [&] {
        // A sanitizer's runtime may start a thread of its own along with the process's first one: let it, so that
        // the counts differ by the engine's threads alone.
        std::thread([] {}).join();
        const size_t before = ThreadCount();
        CAPI_CHECK(Vostrel_InitTransfer("app") == 0);
        CAPI_CHECK(ThreadCount() > before);
        for (int32_t job = 1; job <= 20; ++job) {
            CAPI_CHECK(Vostrel_Upload("t", 0, job, 0, static_cast<int32_t>(entries.size()), entries.data()) == 0);
        }
        Vostrel_CleanupTransfer();
        fs::copy_file(work_dir + "/storage.dat", work_dir + "/alone.dat");
        CAPI_CHECK(ThreadCount() == before);
    });
    EXPECT_EQ(Query(work_dir + "/alone.dat", "SELECT count(*) FROM upload_jobs"), "20");
    EXPECT_EQ(Query(work_dir + "/alone.dat", "SELECT count(*) FROM upload_files"), "6000");
}

// Not run by itself: the copy of this program in a folder without a template runs it (below).
TEST(StartupCapiTest, DISABLED_StartWithoutATemplate) {
    std::exit(Vostrel_InitTransfer("app") == 2 && Vostrel_UserLogin("t", 1) == -1 ? 0 : 1);
}

TEST(StartupCapiTest, StartWithoutATemplateReturnsTheCopyErrorAndLeavesNoStore) {
    // The host program and the library in a folder that holds no "storage.dat".
    TempFolder host;
    TempFolder appdata;
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    fs::copy_file(self, host.path() + "/program");
    fs::copy_file("libtransfer.so", host.path() + "/libtransfer.so");

    std::vector<std::string> env = {"APPDATA=" + appdata.path(), "LD_LIBRARY_PATH=" + host.path()};
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "APPDATA=", 8) != 0 && std::strncmp(*e, "LD_LIBRARY_PATH=", 16) != 0) env.push_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = host.path() + "/program";
    std::string filter = "--gtest_filter=StartupCapiTest.DISABLED_StartWithoutATemplate";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {program.data(), filter.data(), disabled.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    EXPECT_FALSE(fs::exists(appdata.path() + "/app/storage.dat"));
    EXPECT_NE(ReadFile(appdata.path() + "/app/transfer.log").find("Copy storage file failed..."), std::string::npos);
}

TEST(StartupCapiTest, ShutDownWithWorkQueuedEndsPromptlyAndFilesInFlightArePendingAfterRestart) {
    TempFolder appdata;
    const std::string store = appdata.path() + "/app/storage.dat";
    std::vector<std::string> files;
    for (int i = 0; i < 3; ++i) {
        files.push_back(appdata.path() + "/f" + std::to_string(i));
        std::ofstream(files.back()) << "content " << i;
    }
    const std::string in_flight = "SELECT count(*) FROM upload_files WHERE status = 1";
    // No workers: the rows that the refill hands out stay in flight until the process ends, whatever a worker
    // would make of them.
    capi_test::PrepareWorkDir(appdata.path(), "app", R"("max_upload_files": 0, "max_download_files": 0, )");

    RunScenario(appdata.path(), [&] {
        setenv("TRANSFER_TEST_INTERVAL_SCALE", "0.01", 1);  // a refill every 30 ms
        CAPI_CHECK(Vostrel_InitTransfer("app") == 0);
        std::vector<TAG_TRANS_UPLOAD_ENTRY> entries(files.size());
        for (size_t i = 0; i < files.size(); ++i) {
            std::snprintf(entries[i].local_path, TRANSFER_TEXT_SIZE, "%s", files[i].c_str());
            std::snprintf(entries[i].remote_path, TRANSFER_TEXT_SIZE, "r/f%zu", i);
        }
        CAPI_CHECK(Vostrel_Upload("token", 5, 77, 0, 3, entries.data()) == 0);
        // The refill takes the files as soon as a user is logged in.
        CAPI_CHECK(FakeFarm::WaitFor([&] { return Query(store, in_flight) == "3"; }));
        // Promptly: the clean-up waits neither for the queued files nor for the engine's pauses.
        const auto cleaning = std::chrono::steady_clock::now();
        Vostrel_CleanupTransfer();
        CAPI_CHECK(std::chrono::steady_clock::now() - cleaning < transfer::TestDeadline(std::chrono::seconds(30)));
        CAPI_CHECK(Vostrel_UserLogin("token", 5) == -1);
        // The engine does not come back in this process, and a new start says so.
        CAPI_CHECK(Vostrel_InitTransfer("app") == -1);
        CAPI_CHECK(Vostrel_UserLogin("token", 5) == -1);
    });
    EXPECT_EQ(Query(store, in_flight), "3");

    // Process exit without the shut-down export ends the engine's threads as well.
    RunScenario(appdata.path(), [&] {
        CAPI_CHECK(Vostrel_InitTransfer("app") == 0);
        CAPI_CHECK(Query(store, in_flight) == "0");
        CAPI_CHECK(Vostrel_UserLogin("token", 5) == 0);
    });
}

// A process of its own that runs `body` with APPDATA set and its standard error in `stderr_path`; it exits 0 when
// every CAPI_CHECK held. Unlike RunScenario it runs beside the test, so that two engines can meet.
pid_t StartProcess(const std::string& appdata, const std::string& stderr_path, const std::function<void()>& body) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("APPDATA", appdata.c_str(), 1);
        if (!std::freopen(stderr_path.c_str(), "w", stderr)) std::_Exit(4);
        body();
        std::exit(0);
    }
    return pid;
}

int ExitCode(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A second engine on the same work folder would reset the first one's files in flight and fetch them again. It is
// refused with "file busy" before it changes anything and names the folder and the holder, on standard error and
// in the log; the folder is free again once the holder has cleaned up, or was killed.
TEST(StartupCapiTest, OneEngineProcessPerWorkFolder) {
    FakeFarm farm;
    TempFolder appdata;
    const std::string work_dir = appdata.path() + "/app";
    const std::string out = appdata.path() + "/out/";
    const std::string store = work_dir + "/storage.dat";
    fs::create_directories(work_dir);
    std::ofstream(work_dir + "/trscfg.json") << R"({"restapi_prefix": ")" << farm.rest_prefix()
                                             << R"(", "dlapi_prefix": ")" << farm.download_prefix() << "\"}";
    Json::Value job;
    job["job_id"] = 7;
    job["uid"] = 5;
    job["status"] = 2;
    job["is_heartbeat_tick"] = false;
    constexpr int kFiles = 4;
    for (int i = 0; i < kFiles; ++i) {
        Json::Value file;
        file["path"] = "f" + std::to_string(i) + ".bin";
        file["size"] = 1048576;
        job["files"].append(file);
    }
    farm.DefineJob(job);
    // Slow enough that the second start meets files in flight.
    Json::Value slow;
    slow["throttle"] = 400000;
    slow["times"] = -1;
    farm.Fault("download", slow);

    const std::string cleaned = appdata.path() + "/cleaned";
    const std::string finish = appdata.path() + "/finish";
    const pid_t holder = StartProcess(appdata.path(), appdata.path() + "/holder.err", [&] {
        setenv("TRANSFER_TEST_INTERVAL_SCALE", "0.01", 1);
        CAPI_CHECK(Vostrel_InitTransfer("app") == 0);
        CAPI_CHECK(Vostrel_Download("tok", 5, 7, 0, out.c_str()) == 0);
        CAPI_CHECK(FakeFarm::WaitFor([&] { return Query(store, "SELECT download_status FROM download_jobs") == "3"; }));
        Vostrel_CleanupTransfer();
        std::ofstream(cleaned) << "";
        // Alive after its clean-up, until the test has started another engine.
        CAPI_CHECK(FakeFarm::WaitFor([&] { return fs::exists(finish); }));
    });
    ASSERT_GT(holder, 0);
    ASSERT_TRUE(FakeFarm::WaitFor([&] { return !farm.Requests("download").empty(); }));

    const auto refused_start = [&](const std::string& name) {
        return StartProcess(appdata.path(), appdata.path() + "/" + name, [] {
            CAPI_CHECK(Vostrel_InitTransfer("app") == -20202);
            CAPI_CHECK(Vostrel_UserLogin("tok", 5) == -1);
        });
    };
    EXPECT_EQ(ExitCode(refused_start("second.err")), 0);
    const std::string refusal = "the work folder " + work_dir + " is in use by the engine of process " +
                                std::to_string(holder) + "\n";
    EXPECT_EQ(ReadFile(appdata.path() + "/second.err"), "transfer: " + refusal);

    ASSERT_TRUE(FakeFarm::WaitFor([&] { return fs::exists(cleaned); }));
    const auto normal_start = [&](const std::string& name) {
        return StartProcess(appdata.path(), appdata.path() + "/" + name, [] {
            CAPI_CHECK(Vostrel_InitTransfer("app") == 0);
            Vostrel_CleanupTransfer();
        });
    };
    EXPECT_EQ(ExitCode(normal_start("after_clean_up.err")), 0);
    std::ofstream(finish) << "";
    EXPECT_EQ(ExitCode(holder), 0) << ReadFile(appdata.path() + "/holder.err");

    // The holder's job ended with each file fetched once: nothing of it was handed out twice.
    std::map<std::string, int> fetched;
    for (const Json::Value& request : farm.Requests("download")) ++fetched[request["params"]["path"].asString()];
    EXPECT_EQ(fetched.size(), static_cast<size_t>(kFiles));
    for (const auto& [path, count] : fetched) EXPECT_EQ(count, 1) << path;
    for (int i = 0; i < kFiles; ++i) {
        EXPECT_EQ(fs::file_size(out + "f" + std::to_string(i) + ".bin"), 1048576u);
    }
    // The refused start wrote its refusal in the log, and started nothing.
    const std::string log = ReadFile(work_dir + "/transfer.log");
    EXPECT_NE(log.find("] [transfer] [error] " + refusal), std::string::npos) << log;
    size_t starts = 0;
    for (size_t at = log.find("] init...\n"); at != std::string::npos; at = log.find("] init...\n", at + 1)) ++starts;
    EXPECT_EQ(starts, 2u) << log;

    // A holder killed outright leaves no lock behind.
    const std::string started = appdata.path() + "/started";
    const pid_t killed = StartProcess(appdata.path(), appdata.path() + "/killed.err", [&] {
        CAPI_CHECK(Vostrel_InitTransfer("app") == 0);
        std::ofstream(started) << "";
        pause();
    });
    ASSERT_TRUE(FakeFarm::WaitFor([&] { return fs::exists(started); }));
    EXPECT_EQ(ExitCode(refused_start("while_alive.err")), 0);
    kill(killed, SIGKILL);
    EXPECT_EQ(ExitCode(killed), 128 + SIGKILL);
    EXPECT_EQ(ExitCode(normal_start("after_kill.err")), 0);
}

// fork() shares the open file that holds the lock: a child that a host forks without exec (a worker pool, say) must
// not keep the folder once the engine that took it has gone, by clean-up or by kill -9, while the child lives on.
TEST(StartupCapiTest, AForkedChildDoesNotKeepTheWorkFolder) {
    for (const bool killed : {false, true}) {
        TempFolder appdata;
        capi_test::PrepareWorkDir(appdata.path(), "app");
        const std::string child_pid = appdata.path() + "/child";
        const std::string cleaned = appdata.path() + "/cleaned";
        const std::string finish = appdata.path() + "/finish";
        const pid_t parent = StartProcess(appdata.path(), appdata.path() + "/parent.err", [&] {
            CAPI_CHECK(Vostrel_InitTransfer("app") == 0);
            const pid_t child = fork();
            if (child == 0) {
                for (;;) pause();
            }
            CAPI_CHECK(child > 0);
            std::ofstream(child_pid + ".part") << child;
            fs::rename(child_pid + ".part", child_pid);
            if (!killed) Vostrel_CleanupTransfer();
            std::ofstream(cleaned) << "";
            CAPI_CHECK(FakeFarm::WaitFor([&] { return fs::exists(finish); }));
        });
        ASSERT_GT(parent, 0);
        ASSERT_TRUE(FakeFarm::WaitFor([&] { return fs::exists(cleaned); }));
        const pid_t child = static_cast<pid_t>(std::stol(ReadFile(child_pid)));
        if (killed) {
            kill(parent, SIGKILL);
            EXPECT_EQ(ExitCode(parent), 128 + SIGKILL);
        }
        const pid_t next = StartProcess(appdata.path(), appdata.path() + "/next.err", [] {
            CAPI_CHECK(Vostrel_InitTransfer("app") == 0);
            Vostrel_CleanupTransfer();
        });
        EXPECT_EQ(ExitCode(next), 0) << killed << ReadFile(appdata.path() + "/next.err");
        EXPECT_EQ(kill(child, 0), 0) << "the child lives on";
        if (!killed) {
            std::ofstream(finish) << "";
            EXPECT_EQ(ExitCode(parent), 0) << ReadFile(appdata.path() + "/parent.err");
        }
        kill(child, SIGKILL);
    }
}

// A child that a host forks without exec and that ends with exit() runs the exit handlers it inherited: the engine
// in it is the parent's (its threads are not in the child, its store and log are the parent's), so the child finds
// no engine, leaves it alone and ends at once, and the parent's engine goes on with its store whole and its log
// written once.
TEST(StartupCapiTest, AForkedChildThatExitsLeavesTheParentsEngineAlone) {
#ifdef __SANITIZE_ADDRESS__
    // The leak check at the child's exit waits for the sanitizer's allocator lock, which another thread of the parent
    // may hold at the fork.
    GTEST_SKIP() << "the address sanitizer's leak check cannot end a child forked from threads";
#endif
    TempFolder appdata;
    capi_test::PrepareWorkDir(appdata.path(), "app");
    const std::string work_dir = appdata.path() + "/app";
    const pid_t parent = StartProcess(appdata.path(), appdata.path() + "/parent.err", [&] {
        CAPI_CHECK(Vostrel_InitTransfer("app") == 0);
        CAPI_CHECK(Vostrel_UserLogin("token", 5) == 0);
        // The host does not flush the engine's log for it: the lines still in its buffer are the parent's.
        const pid_t child = fork();
        if (child == 0) {
            // No engine here: the exports do nothing, a clean-up included.
            const bool none = Vostrel_UserLogin("token", 5) == -1 && Vostrel_InitTransfer("app") == -1;
            Vostrel_CleanupTransfer();
            std::exit(none ? 0 : 5);
        }
        CAPI_CHECK(child > 0);
        int status = -1;
        const bool ended = FakeFarm::WaitFor([&] { return waitpid(child, &status, WNOHANG) == child; });
        if (!ended) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        CAPI_CHECK(ended);
        CAPI_CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        CAPI_CHECK(Vostrel_UserLogin("token", 5) == 0);
        Vostrel_CleanupTransfer();
    });
    ASSERT_GT(parent, 0);
    EXPECT_EQ(ExitCode(parent), 0) << ReadFile(appdata.path() + "/parent.err");
    EXPECT_EQ(Query(work_dir + "/storage.dat", "PRAGMA integrity_check"), "ok");
    // Each line of the start once: none of the parent's buffered lines written again by the child.
    const std::string log = ReadFile(work_dir + "/transfer.log");
    for (const char* line : {"] init...\n", "] Init localstorage finished.\n", "] Downloader thread 0 start...\n"}) {
        size_t seen = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++seen;
        EXPECT_EQ(seen, 1u) << line << log;
    }
}

// What stands at the lock's name is never followed, blocked on, or emptied: anything but a regular file of one
// link refuses the start, with the name on standard error, and leaves everything outside as it was.
TEST(StartupCapiTest, AnythingButAPlainFileAtTheLocksNameRefusesTheStartAndChangesNothing) {
    struct Case {
        const char* what;
        std::function<void(const std::string& lock, const std::string& outside)> plant;
    };
    const Case cases[] = {
        {"symbolic link", [](const std::string& lock, const std::string& outside) { fs::create_symlink(outside, lock); }},
        {"dangling link",
         [](const std::string& lock, const std::string& outside) { fs::create_symlink(outside + ".new", lock); }},
        {"hard link", [](const std::string& lock, const std::string& outside) { fs::create_hard_link(outside, lock); }},
        {"named pipe", [](const std::string& lock, const std::string&) { ASSERT_EQ(mkfifo(lock.c_str(), 0644), 0); }},
        {"folder", [](const std::string& lock, const std::string&) { fs::create_directory(lock); }},
    };
    for (const Case& c : cases) {
        TempFolder appdata;
        capi_test::PrepareWorkDir(appdata.path(), "app");
        const std::string work_dir = appdata.path() + "/app";
        const std::string outside = appdata.path() + "/outside";
        std::ofstream(outside) << "12345\n";
        c.plant(work_dir + "/transfer.lock", outside);
        EXPECT_EXIT(
            {
                setenv("APPDATA", appdata.path().c_str(), 1);
                CAPI_CHECK(Vostrel_InitTransfer("app") == -20210);
                CAPI_CHECK(Vostrel_UserLogin("tok", 5) == -1);
                std::exit(0);
            },
            ::testing::ExitedWithCode(0),
            "^transfer: cannot lock the work folder " + work_dir + ": " + work_dir +
                "/transfer.lock is not a regular file of one link\n$")
            << c.what;
        EXPECT_EQ(ReadFile(outside), "12345\n") << c.what;
        EXPECT_FALSE(fs::exists(outside + ".new")) << c.what;
        EXPECT_FALSE(fs::exists(work_dir + "/storage.dat")) << c.what;
    }
}

}  // namespace
