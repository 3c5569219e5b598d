// The file log: line layout, level, immediate flush, and one log per process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "platform/FileSystem.h"
#include "platform/Log.h"

namespace transfer {
namespace {

TEST(LogTest, FileLogWritesInfoLinesAtOnceAndStaysOpenForTheProcess) {
    char pattern[] = "/tmp/platform_log_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;

    ASSERT_EQ(SaveFileAtomic(dir + "/plain", "x"), 0);
    EXPECT_FALSE(OpenFileLog(dir + "/plain/transfer.log"));
    ASSERT_TRUE(OpenFileLog(dir + "/transfer.log"));
    Log().info("init...");
    Log().debug("database path: {}", "dropped");
    Log().error("Load config file {} failed: {}", "x", "ERROR_NO_SUCH_FILE");
    // A second start-up in the same process keeps the open log.
    EXPECT_TRUE(OpenFileLog(dir + "/second.log"));
    Log().info("again");
    EXPECT_FALSE(FileExists(dir + "/second.log"));

    std::string text;
    ASSERT_EQ(LoadFile(dir + "/transfer.log", text), 0);  // no flush call: every line is already on disk
    const std::regex layout(
        R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[transfer\] \[info\] init\.\.\.\n)"
        R"(\[[^\]]+\] \[transfer\] \[error\] Load config file x failed: ERROR_NO_SUCH_FILE\n)"
        R"(\[[^\]]+\] \[transfer\] \[info\] again\n)");
    EXPECT_TRUE(std::regex_match(text, layout)) << text;
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace transfer
