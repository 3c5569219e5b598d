// The device id in "id.dat": kept when valid, derived anew otherwise, from the MAC text or a new GUID.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "config/DeviceId.h"
#include "platform/Digest.h"
#include "platform/FileSystem.h"

namespace transfer {
namespace {

// Checks how a device id is read from a folder, derived when the stored one is unusable, and
// written back. Each test gets its own temporary folder, puts a chosen id.dat there or none, and
// calls LoadOrCreateDeviceId with a callback that supplies the machine text. It then compares the
// returned id with the file. The last test goes through GetDeviceId, whose cached answer outlives
// the folder it came from.
class DeviceIdTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/config_id_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/id.dat";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // A failed load is reported with EXPECT because gtest's ASSERT macros return without a value
    // and so need a void function.
    std::string FileText() {
        std::string text;
        EXPECT_EQ(LoadFile(path_, text), 0);
        return text;
    }
    std::string dir_;
    std::string path_;
};

const std::string kMac = "00-11-22-AA-BB-CC";

TEST_F(DeviceIdTest, ValidFileIsKeptWithoutAskingForTheMachineText) {
    const std::string stored = "0123456789abcdefABCDEF0123456789";
    ASSERT_EQ(SaveFileAtomic(path_, stored), 0);
    bool asked = false;
    // The callback records that it ran, so the test also proves that a valid file spares the
    // machine lookup.
    EXPECT_EQ(LoadOrCreateDeviceId(dir_, [&] {
                  asked = true;
                  return kMac;
              }),
              stored);
    EXPECT_FALSE(asked);
}

TEST_F(DeviceIdTest, MissingOrInvalidFileIsReplacedByTheMd5OfTheMachineText) {
    const std::string expected = DigestHex(DigestAlgorithm::kMd5, kMac);
    const char* const invalid[] = {
        nullptr,                              // no file
        "0123456789abcdef0123456789abcde",    // 31 characters
        "0123456789abcdef0123456789abcdef0",  // 33 characters
        "0123456789abcdef0123456789abcde\n",  // line end in place of a digit
        "0123456789abcdef&uid=1&token=abcd",  // 32 characters that would change a URL
        "0123456789abcdef0123456789abcdeg",
    };
    for (const char* content : invalid) {
        std::filesystem::remove(path_);
        if (content) {
            ASSERT_EQ(SaveFileAtomic(path_, content), 0);
        }
        EXPECT_EQ(LoadOrCreateDeviceId(dir_, [] { return kMac; }), expected) << (content ? content : "no file");
        EXPECT_EQ(FileText(), expected);
    }
}

TEST_F(DeviceIdTest, InvalidFileIsReplacedInsteadOfRewritten) {
    // A second link stands for a reader that opened the old file: it must still see the old content whole.
    const std::string reader = dir_ + "/reader";
    ASSERT_EQ(SaveFileAtomic(path_, "short"), 0);
    ASSERT_EQ(::link(path_.c_str(), reader.c_str()), 0);
    const std::string id = LoadOrCreateDeviceId(dir_, [] { return kMac; });
    EXPECT_EQ(FileText(), id);
    std::string old_text;
    ASSERT_EQ(LoadFile(reader, old_text), 0);
    EXPECT_EQ(old_text, "short");
}

TEST_F(DeviceIdTest, EmptyMachineTextGivesAnIdFromANewGuidThatIsThenKept) {
    const std::string id = LoadOrCreateDeviceId(dir_, [] { return std::string(); });
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
    // The MD5 of an empty text would be one shared id for every machine without adapters.
    EXPECT_NE(id, DigestHex(DigestAlgorithm::kMd5, ""));
    EXPECT_EQ(FileText(), id);
    // Machine text is available this time, yet the stored id wins: an id must not change once it
    // is kept.
    EXPECT_EQ(LoadOrCreateDeviceId(dir_, [] { return kMac; }), id);
    // Another machine without adapters gets another id.
    std::filesystem::remove(path_);
    EXPECT_NE(LoadOrCreateDeviceId(dir_, [] { return std::string(); }), id);
}

TEST_F(DeviceIdTest, UnwritableFolderStillGivesAnId) {
    // The folder does not exist, so nothing can be stored; the id still follows from the machine
    // text alone.
    const std::string id = LoadOrCreateDeviceId(dir_ + "/missing", [] { return kMac; });
    EXPECT_EQ(id, DigestHex(DigestAlgorithm::kMd5, kMac));
}

TEST_F(DeviceIdTest, ProcessCacheAnswersLaterCallsWithoutTheFile) {
    // This must be the first GetDeviceId call in the process: with an id already cached, no file
    // would appear in this folder.
    const std::string first = GetDeviceId(dir_);
    EXPECT_EQ(first.size(), 32u);
    EXPECT_EQ(FileText(), first);
    std::filesystem::remove(path_);
    EXPECT_EQ(GetDeviceId(dir_ + "/elsewhere"), first);
}

}  // namespace
}  // namespace transfer
