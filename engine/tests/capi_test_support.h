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
#include <sstream>
#include <string>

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

}  // namespace capi_test
