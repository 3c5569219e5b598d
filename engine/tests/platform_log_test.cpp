// The file log: line layout, level, when lines reach the file, and one log per process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "platform/FileSystem.h"
#include "platform/Log.h"
#include "support/Deadline.h"

namespace transfer {
namespace {

std::string MakeFolder() {
    char pattern[] = "/tmp/platform_log_XXXXXX";
    return ::mkdtemp(pattern) != nullptr ? std::string(pattern) : std::string();
}

std::string Read(const std::string& path) {
    std::string text;
    LoadFile(path, text);
    return text;
}

// Lines are buffered, but none waits long: an error writes out everything before it at once, and with the timer
// running a plain line reaches the file within a few seconds without any flush call.
TEST(LogTest, FileLogLinesReachTheFileOnAnErrorOrSoonAfter) {
    const std::string dir = MakeFolder();
    ASSERT_FALSE(dir.empty());

    ASSERT_EQ(SaveFileAtomic(dir + "/plain", "x"), 0);
    EXPECT_FALSE(OpenFileLog(dir + "/plain/transfer.log"));
    ASSERT_TRUE(OpenFileLog(dir + "/transfer.log"));
    Log().info("init...");
    Log().debug("database path: {}", "dropped");
    Log().error("Load config file {} failed: {}", "x", "ERROR_NO_SUCH_FILE");
    const std::regex first(
        R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[transfer\] \[info\] init\.\.\.\n)"
        R"(\[[^\]]+\] \[transfer\] \[error\] Load config file x failed: ERROR_NO_SUCH_FILE\n)");
    EXPECT_TRUE(std::regex_match(Read(dir + "/transfer.log"), first)) << Read(dir + "/transfer.log");

    // A second start-up in the same process keeps the open log.
    EXPECT_TRUE(OpenFileLog(dir + "/second.log"));
    SetLogFlushTimer(true);
    Log().info("again");
    EXPECT_FALSE(FileExists(dir + "/second.log"));
    const auto deadline = std::chrono::steady_clock::now() + TestDeadline();
    while (Read(dir + "/transfer.log").find("again") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::regex both(R"([\s\S]*\] Load config file x failed: ERROR_NO_SUCH_FILE\n)"
                          R"(\[[^\]]+\] \[transfer\] \[info\] again\n)");
    EXPECT_TRUE(std::regex_match(Read(dir + "/transfer.log"), both)) << Read(dir + "/transfer.log");
    SetLogFlushTimer(false);
    std::filesystem::remove_all(dir);
}

// A process that ends without a clean-up call (a normal exit) leaves every line in the file.
TEST(LogTest, FileLogIsCompleteAfterTheProcessExits) {
    // A fresh process (this one's log is open already), which runs this test again up to the exit: the folder
    // made here reaches it through the environment.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* given = std::getenv("PLATFORM_LOG_TEST_DIR");
    const std::string dir = given != nullptr ? std::string(given) : MakeFolder();
    ASSERT_FALSE(dir.empty());
    ::setenv("PLATFORM_LOG_TEST_DIR", dir.c_str(), 1);
    EXPECT_EXIT(
        {
            OpenFileLog(dir + "/transfer.log");
            for (int i = 0; i < 100; ++i) Log().info("line {}", i);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    const std::string text = Read(dir + "/transfer.log");
    EXPECT_NE(text.find("[info] line 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[info] line 99\n"), std::string::npos) << text;
    ::unsetenv("PLATFORM_LOG_TEST_DIR");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace transfer
