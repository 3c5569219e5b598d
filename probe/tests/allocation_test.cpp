// The probe and the reading layer when memory runs short. This program defines the allocation hooks itself, in place
// of the program's own, and refuses the block sizes a test names: that is the only way to reach the reading without
// a window, the scene-file object without a translation table, and the probe without its objects.
#include <algorithm>
#include <cstdlib>
#include <set>

#include <gtest/gtest.h>

#include "BaseFile.h"
#include "HyperFile.h"
#include "TempDir.h"
#include "VersionProbe.h"
#include "kit/Memory.h"
#include "kit/TransArray.h"

using probe::BaseFile;
using probe::HyperFile;
using probe_test::TempDir;

namespace {

// Block sizes that the hooks refuse, per hook; set by a test, cleared by the fixture.
std::set<size_t> refusedRaw;
std::set<size_t> refusedZeroed;

}  // namespace

void* AllocZeroed(size_t size) {
    return refusedZeroed.count(size) != 0 ? nullptr : std::calloc(size == 0 ? 1 : size, 1);
}

void* AllocRaw(size_t size) {
    return refusedRaw.count(size) != 0 ? nullptr : std::malloc(size == 0 ? 1 : size);
}

void FreeAndNull(void** block) {
    std::free(*block);
    *block = nullptr;
}

void* ReallocBlock(void* block, size_t size) {
    return std::realloc(block, size == 0 ? 1 : size);
}

namespace {

class ShortMemory : public ::testing::Test {
protected:
    void TearDown() override {
        refusedRaw.clear();
        refusedZeroed.clear();
    }

    TempDir dir;
};

TEST_F(ShortMemory, ProbeAnswersZeroWhenItsObjectsCannotBeAllocated) {
    // A QC4D scene of 13 bytes: its window is 15 bytes.
    const std::vector<uint8_t> scene = {'Q', 'C', '4', 'D', 'C', '4', 'D', '6', 0x00, 0x00, 0x4E, 0x20, 0x01};
    const std::string path = dir.Write("scene.c4d", scene);
    const std::string noTable = "\n   Read scene: FAILED (Error:-7)- Could not open file \"" + path + "\"\n";
    const struct {
        const char* name;
        std::set<size_t> raw;
        std::set<size_t> zeroed;
        int answer;
        int32_t version;
        std::string output;
    } cases[] = {
        {"scene-file object", {sizeof(HyperFile)}, {}, 0, -5, ""},
        {"identification's file", {sizeof(BaseFile)}, {}, 0, -5,
         "\n   + identified : unknown file type\n   aborting..."},
        {"translation table holder", {sizeof(kit::TransArray*)}, {}, 0, -5, noTable},
        {"translation table", {}, {sizeof(kit::TransArray)}, 0, -5, noTable},
        {"window: read straight from the file", {}, {scene.size() + 2}, 1, 20000, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        refusedRaw = c.raw;
        refusedZeroed = c.zeroed;
        int32_t version = -5;
        testing::internal::CaptureStdout();
        const int answer = probe::ProbeFileVersion(path.c_str(), &version);
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(version, c.version);
    }
}

TEST_F(ShortMemory, WithoutAWindowReadsAreClippedAtTheEndWithoutAnError) {
    std::vector<uint8_t> data(50000);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 7 + i / 251);
    }
    const int64_t length = static_cast<int64_t>(data.size());
    refusedZeroed = {static_cast<size_t>(BaseFile::kWindowMax)};
    BaseFile file;
    ASSERT_TRUE(file.Open(kit::Path(dir.Write("data", data).c_str()), BaseFile::kModeRead, BaseFile::kOrderBigEndian));

    const struct {
        int64_t offset;
        int32_t whence;
        int64_t position;  // where the read starts
        int64_t count;
        int64_t delivered;
    } steps[] = {
        {0, 2, 0, 8, 8},                   // from the start
        {0, 2, 8, 16, 16},                 // on from where the last read ended
        {-10, 2, 14, 4, 4},                // relative, backwards
        {30000, 0, 30000, 20000, 20000},   // larger than a window would be
        {-40000, 2, 10000, 3, 3},          // relative by more than the data read
        {49998, 0, 49998, 4, 2},           // past the end: clipped, no error
        {0, 2, 50000, 4, 0},               // at the end
        {60000, 0, 60000, 4, 0},           // beyond the end
    };
    std::vector<uint8_t> buffer;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.position);
        ASSERT_TRUE(file.Seek(step.offset, step.whence));
        ASSERT_EQ(file.GetPosition(), step.position);
        buffer.assign(static_cast<size_t>(step.count), 0xEE);
        EXPECT_EQ(file.ReadBytes(buffer.data(), step.count, false), step.delivered);
        EXPECT_EQ(file.GetError(), 0);
        EXPECT_TRUE(std::equal(data.begin() + step.position, data.begin() + step.position + step.delivered,
                               buffer.begin()));
        EXPECT_EQ(file.GetPosition(), step.position + step.delivered);
    }

    // Two bytes left are no int32, although the clipped read records no error.
    int32_t value = 0;
    ASSERT_TRUE(file.Seek(length - 2, 0));
    EXPECT_FALSE(file.ReadInt32(&value));
    EXPECT_EQ(file.GetError(), 0);
    EXPECT_EQ(file.GetPosition(), length);
}

TEST_F(ShortMemory, StringWhoseBlockCannotBeAllocatedFails) {
    BaseFile file;
    const std::string path = dir.Write("data", {0, 0, 0, 4, 'a', 'b', 'c', 0});
    refusedZeroed = {4};
    ASSERT_TRUE(file.Open(kit::Path(path.c_str()), BaseFile::kModeRead, BaseFile::kOrderBigEndian));
    std::string text = "kept";
    EXPECT_FALSE(file.ReadString(&text));
    EXPECT_EQ(text, "kept");
    EXPECT_EQ(file.GetError(), BaseFile::kErrorMemory);
}

}  // namespace
