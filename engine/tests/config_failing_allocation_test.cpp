// Loading the transfer parameters when an allocation fails (the program's operator new throws at the Nth allocation
// of the test's thread): the load throws, or leaves usable prefixes; it never ends the process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <new>
#include <string>

#include "config/TrsConfig.h"
#include "platform/FileSystem.h"
#include "support/FailingAllocation.h"

namespace transfer {
namespace {

TEST(TrsConfigFailingAllocation, ALoadThrowsOrLeavesTheBuiltinPrefixesWhereverItsAllocationFails) {
    char pattern[] = "/tmp/config_alloc_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string path = dir + "/trscfg.json";
    // A missing file, then one without prefixes.
    for (const bool present : {false, true}) {
        if (present) {
            ASSERT_EQ(SaveFileAtomic(path, R"({"max_upload_files": 3})"), 0);
        }
        for (long n = 1;; ++n) {
            ASSERT_LT(n, 100000);
            TrsConfig config(path);
            bool returned = false;
            failing_allocation::Arm(n);
            try {
                config.LoadConfig();
                returned = true;
            } catch (const std::bad_alloc&) {
            }
            const bool failed = failing_allocation::Disarm();
            if (returned) {
                EXPECT_EQ(config.restapi_prefix, TrsConfig::BuiltinRestPrefix()) << present << " " << n;
                EXPECT_EQ(config.dlapi_prefix, TrsConfig::BuiltinDownloadPrefix()) << present << " " << n;
            }
            if (!failed) {
                EXPECT_TRUE(returned);
                break;
            }
        }
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace transfer
