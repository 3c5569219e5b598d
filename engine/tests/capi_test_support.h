// Support of the C-interface scenarios. The engine is one context per process, so each scenario runs in a child
// process (a GoogleTest death test forked from a test process that never starts an engine itself) with APPDATA
// set to a fresh folder; the child checks with CAPI_CHECK and exits 0 when every check held.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "transfer.h"

#define CAPI_CHECK(condition)                                                                       \
    do {                                                                                            \
        if (!(condition)) {                                                                         \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);      \
            std::fflush(stderr);                                                                    \
            std::_Exit(3);                                                                          \
        }                                                                                           \
    } while (0)

namespace capi_test {

namespace fs = std::filesystem;

// A fresh folder, removed with everything in it at the end of the test.
class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/capi_test_XXXXXX";
        if (mkdtemp(pattern)) path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Creates the work directory <appdata>/<folder> with parameters that point the farm's servers at a closed local
// port, so that a scenario that logs in (and so sends a heartbeat) never waits on the network. `members` adds
// parameters (JSON members, each followed by a comma).
inline void PrepareWorkDir(const std::string& appdata, const std::string& folder, const std::string& members = "") {
    const std::string work_dir = appdata + "/" + folder;
    fs::create_directories(work_dir);
    std::ofstream(work_dir + "/trscfg.json")
        << "{" << members << R"("restapi_prefix": "http://127.0.0.1:1/api", "dlapi_prefix": "http://127.0.0.1:1/dl"})";
}

// Runs `scenario` in a child process whose APPDATA is `appdata`; the child must exit with status 0 within the
// death test. Returns the seconds the child took.
inline double RunScenario(const std::string& appdata, const std::function<void()>& scenario) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EXIT(
        {
            setenv("APPDATA", appdata.c_str(), 1);
            scenario();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The first line that the sqlite3 shell prints for a query on a store file (the programs here link only the
// engine's C interface).
inline std::string Query(const std::string& store, const std::string& sql) {
    // The engine's threads write to the store meanwhile: wait for their locks instead of reading nothing.
    const std::string command = "sqlite3 -readonly -cmd '.timeout 10000' '" + store + "' \"" + sql + "\" 2>&1";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        pclose(pipe);
    }
    size_t end = out.find('\n');
    return end == std::string::npos ? out : out.substr(0, end);
}

// An upload entry of the C interface (file type 2).
inline TAG_TRANS_UPLOAD_ENTRY Entry(const std::string& local, const std::string& remote) {
    TAG_TRANS_UPLOAD_ENTRY entry{};
    entry.file_type = 2;
    std::snprintf(entry.local_path, TRANSFER_TEXT_SIZE, "%s", local.c_str());
    std::snprintf(entry.remote_path, TRANSFER_TEXT_SIZE, "%s", remote.c_str());
    return entry;
}

// What the engine's callbacks told, in the order they came, with the thread that called: job-state reports and
// failed-list entries (kind and status -1, with the entry's local path). Register OnJobState and OnFailedList.
struct Callback {
    int32_t job;
    int32_t kind;
    int32_t status;
    std::string path;
    std::thread::id thread;
};

class CallbackLog {
public:
    static void OnJobState(int32_t job, int32_t kind, int32_t status) { Add({job, kind, status, "", {}}); }
    static void OnFailedList(int32_t job, int32_t, int32_t count, const TAG_TRANS_UPLOAD_ENTRY* entries) {
        for (int32_t i = 0; i < count; ++i) {
            if (on_failed_) on_failed_(entries[i].local_path);
            Add({job, -1, -1, entries[i].local_path, {}});
        }
    }
    // Called on the reporting thread before a failed-list entry is logged (a test may hold that thread there).
    static void HoldFailedList(void (*hook)(const std::string& path)) { on_failed_ = hook; }

    static std::vector<Callback> Of(int32_t job) {
        std::lock_guard<std::mutex> hold(lock_);
        std::vector<Callback> events;
        for (const Callback& event : events_) {
            if (event.job == job) events.push_back(event);
        }
        return events;
    }
    // Job-state reports of that job, kind and status.
    static size_t Count(int32_t job, int32_t kind, int32_t status) {
        size_t count = 0;
        for (const Callback& event : Of(job)) count += event.kind == kind && event.status == status;
        return count;
    }

private:
    static void Add(Callback event) {
        event.thread = std::this_thread::get_id();
        std::lock_guard<std::mutex> hold(lock_);
        events_.push_back(std::move(event));
    }

    inline static std::mutex lock_;
    inline static std::vector<Callback> events_;
    inline static void (*on_failed_)(const std::string& path) = nullptr;
};

}  // namespace capi_test
