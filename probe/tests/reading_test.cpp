// The big-endian reading layer against crafted files: typed values, window edges, short reads, seeks, the sticky
// first error, files beyond 2 GiB, and a model-based run of random seeks and reads.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "BaseFile.h"
#include "TempDir.h"
#include "kit/Memory.h"

using probe::BaseFile;
using probe_test::Bytes;
using probe_test::TempDir;

namespace {

// Keeps the low byte of each draw. The same size and seed give the same bytes again, while another
// seed gives different content of the same length.
std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(size);
    for (uint8_t& byte : bytes) {
        byte = static_cast<uint8_t>(random());
    }
    return bytes;
}

// The count includes "." and ".." and the descriptor that opendir itself holds, so it is higher
// than the real number. That surplus is the same in each call, which makes the difference between
// two calls exact.
int OpenDescriptors() {
    int count = 0;
    DIR* folder = ::opendir("/proc/self/fd");
    while (folder != nullptr && ::readdir(folder) != nullptr) {
        ++count;
    }
    if (folder != nullptr) {
        ::closedir(folder);
    }
    return count;
}

class ReadingTest : public ::testing::Test {
protected:
    // Opens `file` on a file holding `bytes`, big-endian unless told otherwise.
    void OpenOn(const std::vector<uint8_t>& bytes, int32_t order = BaseFile::kOrderBigEndian) {
        // The file is rewritten under the same name on each call, so a test can call this
        // repeatedly. A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(file.Open(kit::Path(dir.Write("data", bytes).c_str()), BaseFile::kModeRead, order));
    }

    // Members are destroyed in reverse order, so `file` goes before the folder that holds its data
    // is removed.
    TempDir dir;
    BaseFile file;
};

// Below 16384 bytes the window is two larger than the file: 16383 gives 16385, which is one more
// than the full size. From 16384 on it stays at 16384. The short-read cases further down depend on
// these numbers.
TEST_F(ReadingTest, WindowIsTheFileLengthPlusTwoBelowTheFullSize) {
    const struct {
        size_t length;
        int64_t window;
    } cases[] = {{0, 2}, {1, 3}, {16383, 16385}, {16384, 16384}, {40000, 16384}};
    // An object that has not been opened yet reports -1 as its window size.
    EXPECT_EQ(file.GetWindowSize(), -1);
    for (const auto& c : cases) {
        OpenOn(std::vector<uint8_t>(c.length, 7));
        EXPECT_EQ(file.GetWindowSize(), c.window) << c.length;
        EXPECT_EQ(file.GetLength(), static_cast<int64_t>(c.length));
        EXPECT_TRUE(file.Close());
    }
}

TEST_F(ReadingTest, IntegersDecodeInTheFileOrder) {
    // The rows with this order expect the bytes reversed, {0x12, 0x34} giving 0x3412, so they hold
    // on a little-endian machine.
    const int32_t kMachine = 0;
    const struct {
        std::vector<uint8_t> bytes;
        int32_t order;
        int64_t asSigned;
        uint64_t asUnsigned;
    } cases[] = {
        {{0x80}, BaseFile::kOrderBigEndian, -128, 0x80},
        {{0x12, 0x34}, BaseFile::kOrderBigEndian, 0x1234, 0x1234},
        {{0x12, 0x34}, kMachine, 0x3412, 0x3412},
        {{0xFF, 0xFE}, BaseFile::kOrderBigEndian, -2, 0xFFFE},
        {{0x58, 0x43, 0x34, 0x44}, BaseFile::kOrderBigEndian, 0x58433444, 0x58433444},
        {{0x58, 0x43, 0x34, 0x44}, kMachine, 0x44344358, 0x44344358},
        {{0xFF, 0xFF, 0xFF, 0xFE}, BaseFile::kOrderBigEndian, -2, 0xFFFFFFFE},
        {{1, 2, 3, 4, 5, 6, 7, 8}, BaseFile::kOrderBigEndian, 0x0102030405060708, 0x0102030405060708},
        {{1, 2, 3, 4, 5, 6, 7, 8}, kMachine, 0x0807060504030201, 0x0807060504030201},
        {{0x80, 0, 0, 0, 0, 0, 0, 1}, BaseFile::kOrderBigEndian, INT64_MIN + 1, 0x8000000000000001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "width " << c.bytes.size() << " order " << c.order);
        // The value is stored twice because the signed and the unsigned reader each consume one
        // copy. The position afterwards is therefore twice the width, 8 for a four-byte row.
        std::vector<uint8_t> twice = c.bytes;
        twice.insert(twice.end(), c.bytes.begin(), c.bytes.end());
        OpenOn(twice, c.order);
        int64_t asSigned = 0;
        uint64_t asUnsigned = 0;
        bool ok = false;
        switch (c.bytes.size()) {
            case 1: {
                int8_t s = 0;
                uint8_t u = 0;
                ok = file.ReadChar(&s) && file.ReadUChar(&u);
                asSigned = s;
                asUnsigned = u;
                break;
            }
            case 2: {
                int16_t s = 0;
                uint16_t u = 0;
                ok = file.ReadInt16(&s) && file.ReadUInt16(&u);
                asSigned = s;
                asUnsigned = u;
                break;
            }
            case 4: {
                int32_t s = 0;
                uint32_t u = 0;
                ok = file.ReadInt32(&s) && file.ReadUInt32(&u);
                asSigned = s;
                asUnsigned = u;
                break;
            }
            default: {
                int64_t s = 0;
                uint64_t u = 0;
                ok = file.ReadInt64(&s) && file.ReadUInt64(&u);
                asSigned = s;
                asUnsigned = u;
            }
        }
        ASSERT_TRUE(ok);
        EXPECT_EQ(asSigned, c.asSigned);
        EXPECT_EQ(asUnsigned, c.asUnsigned);
        EXPECT_EQ(file.GetPosition(), static_cast<int64_t>(twice.size()));
        EXPECT_EQ(file.GetError(), 0);
    }
}

TEST_F(ReadingTest, BoolIsAnyNonZeroByte) {
    OpenOn({0x00, 0x02, 0xFF});
    // Each start value is the opposite of what the byte should give, so a reader that left its
    // destination untouched would be noticed.
    bool values[3] = {true, false, false};
    for (bool& value : values) {
        ASSERT_TRUE(file.ReadBool(&value));
    }
    EXPECT_FALSE(values[0]);
    EXPECT_TRUE(values[1]);
    EXPECT_TRUE(values[2]);
}

// Results are compared as bit patterns, not as numbers: -0.0 equals 0.0 in a numeric comparison,
// and that would hide whether the sign was kept or dropped.
TEST_F(ReadingTest, FloatsWithAllOnesExponentBecomePositiveZero) {
    const struct {
        std::vector<uint8_t> bytes;
        int32_t order;
        uint64_t expectedBits;  // of the float or double delivered
    } cases[] = {
        {{0x3F, 0x80, 0x00, 0x00}, BaseFile::kOrderBigEndian, 0x3F800000},  // 1.0
        {{0x00, 0x00, 0x80, 0x3F}, 0, 0x3F800000},                          // 1.0 in machine order
        {{0x7F, 0x80, 0x00, 0x00}, BaseFile::kOrderBigEndian, 0},           // +infinity
        {{0xFF, 0x80, 0x00, 0x00}, BaseFile::kOrderBigEndian, 0},           // -infinity
        {{0xFF, 0xC0, 0x00, 0x00}, BaseFile::kOrderBigEndian, 0},           // NaN
        {{0x80, 0x00, 0x00, 0x00}, BaseFile::kOrderBigEndian, 0x80000000},  // -0.0 stays
        {{0x7F, 0x7F, 0xFF, 0xFF}, BaseFile::kOrderBigEndian, 0x7F7FFFFF},  // largest finite
        {{0x3F, 0xF0, 0, 0, 0, 0, 0, 0}, BaseFile::kOrderBigEndian, 0x3FF0000000000000},
        {{0x7F, 0xF0, 0, 0, 0, 0, 0, 0}, BaseFile::kOrderBigEndian, 0},
        {{0xFF, 0xF8, 0, 0, 0, 0, 0, 1}, BaseFile::kOrderBigEndian, 0},
        {{0x7F, 0xEF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, BaseFile::kOrderBigEndian, 0x7FEFFFFFFFFFFFFF},
        {{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}, 0, 0x3FF0000000000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.expectedBits);
        OpenOn(c.bytes, c.order);
        uint64_t bits = 0;
        // The row's length picks the reader: four bytes go through ReadFloat32, the others through
        // ReadFloat64.
        if (c.bytes.size() == 4) {
            // Starting from -1 proves that a delivered zero was really written by the reader.
            float value = -1.0f;
            ASSERT_TRUE(file.ReadFloat32(&value));
            uint32_t narrow = 0;
            std::memcpy(&narrow, &value, sizeof(narrow));
            bits = narrow;
        } else {
            double value = -1.0;
            ASSERT_TRUE(file.ReadFloat64(&value));
            std::memcpy(&bits, &value, sizeof(bits));
        }
        EXPECT_EQ(bits, c.expectedBits);
    }
}

// Encodes 1, 2, 3 and so on up to `count`, as doubles when `wide` is set and as floats otherwise.
// The distinct values let a reader's mix-up of two components show.
std::vector<uint8_t> BigEndianFloats(int count, bool wide) {
    std::vector<uint8_t> bytes;
    for (int i = 1; i <= count; ++i) {
        uint64_t bits = 0;
        if (wide) {
            const double value = i;
            std::memcpy(&bits, &value, sizeof(value));
        } else {
            const float value = static_cast<float>(i);
            uint32_t narrow = 0;
            std::memcpy(&narrow, &value, sizeof(value));
            bits = narrow;
        }
        // Shifting takes the highest byte first whatever the machine's own order. For 1.0f the
        // bits are 0x3F800000, and the shifts 24, 16, 8 and 0 append 3F 80 00 00.
        for (int shift = wide ? 56 : 24; shift >= 0; shift -= 8) {
            bytes.push_back(static_cast<uint8_t>(bits >> shift));
        }
    }
    return bytes;
}

TEST_F(ReadingTest, MatricesReadFourVectorsInMemoryOrder) {
    OpenOn(BigEndianFloats(12, false));
    kit::Matrix32 narrow;
    ASSERT_TRUE(file.ReadMatrix32(&narrow));
    OpenOn(BigEndianFloats(12, true));
    kit::Matrix64 wide;
    ASSERT_TRUE(file.ReadMatrix64(&wide));
    for (int i = 0; i < 4; ++i) {
        // Vector i takes the numbers from 3 * i + 1 on, so v[2] must hold 7, 8 and 9. All of these
        // are small integers that a float stores exactly, so plain equality is enough.
        EXPECT_EQ(narrow.v[i].x, 3 * i + 1);
        EXPECT_EQ(narrow.v[i].y, 3 * i + 2);
        EXPECT_EQ(narrow.v[i].z, 3 * i + 3);
        EXPECT_EQ(wide.v[i].x, 3 * i + 1);
        EXPECT_EQ(wide.v[i].y, 3 * i + 2);
        EXPECT_EQ(wide.v[i].z, 3 * i + 3);
    }

    // Two floats are not a vector.
    OpenOn(BigEndianFloats(2, false));
    kit::Vector32 vector;
    EXPECT_FALSE(file.ReadVector32(&vector));
}

// ReadBytes on crafted files: what is delivered and which error is recorded.
TEST_F(ReadingTest, ShortReadsFailOnlyWhenTheRequestFitsTheWindow) {
    // Whether a request fits depends on the window, not on the bytes left. A 2-byte file has a
    // window of 4, so asking for 4 fits and fails; a 1-byte file has a window of 3, so asking for
    // 4 does not fit and is clipped to 1.
    const struct {
        const char* name;
        size_t length;
        int64_t start;
        int64_t count;
        bool allowShort;
        int64_t delivered;
        int32_t error;
        size_t copied;  // bytes that reached the destination even when 0 was delivered
    } cases[] = {
        {"fits the window, passes the end", 2, 0, 4, false, 0, BaseFile::kErrorRead, 2},
        {"fits, passes the end, short allowed", 2, 0, 4, true, 2, 0, 2},
        {"starts at the end", 8, 8, 4, false, 0, 0, 0},
        {"starts beyond the end", 8, 20, 4, false, 0, 0, 0},
        {"larger than the window is clipped", 1, 0, 4, false, 1, 0, 1},
        {"larger than a full window is clipped", 20000, 19990, 17000, false, 10, 0, 10},
        {"middle of a large file, past the end", 20000, 19998, 4, false, 0, BaseFile::kErrorRead, 2},
        {"count 0 delivers 1", 8, 0, 0, false, 1, 0, 0},
        {"count 0, short allowed", 8, 0, 0, true, 0, 0, 0},
        {"negative count", 8, 0, -1, false, 0, BaseFile::kErrorState, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> data = Pattern(c.length, 5);
        OpenOn(data);
        ASSERT_TRUE(file.Seek(c.start, 0));
        // The extra byte keeps destination[c.copied] valid when the count is 0, and max() turns
        // the negative count into a buffer of one byte.
        std::vector<uint8_t> destination(std::max<int64_t>(c.count, 0) + 1, 0xEE);
        EXPECT_EQ(file.ReadBytes(destination.data(), c.count, c.allowShort), c.delivered);
        EXPECT_EQ(file.GetError(), c.error);
        EXPECT_TRUE(std::equal(data.begin() + c.start, data.begin() + c.start + c.copied, destination.begin()));
        // The first byte after the copied ones must still hold the fill value, so nothing was
        // written beyond them. In the failing rows this also pins down that two bytes arrived
        // although 0 was delivered.
        EXPECT_EQ(destination[c.copied], 0xEE);
    }
}

TEST_F(ReadingTest, TypedReadersNeedEveryByteOfTheirValue) {
    // "XC4D" "C4D6": two values, then nothing left; a third read fails without an error.
    OpenOn(Bytes("XC4DC4D6"));
    int32_t magic = 0;
    int32_t ident = 0;
    int32_t third = 0;
    EXPECT_TRUE(file.ReadInt32(&magic));
    EXPECT_TRUE(file.ReadInt32(&ident));
    // The read starts exactly at the end of the file, which counts as delivering nothing and not
    // as a short read.
    EXPECT_FALSE(file.ReadInt32(&third));
    EXPECT_EQ(magic, 0x58433444);
    EXPECT_EQ(ident, 0x43344436);
    EXPECT_EQ(file.GetError(), 0);

    // A 1-byte file has a 3-byte window: a 2-byte value fails as a short read, while a wider request is clipped
    // without an error, and the one byte it delivers is no value either.
    const struct {
        const char* name;
        // Each lambda reads into a local of its own type and drops the value; only the answer and
        // the recorded error matter here.
        std::function<bool(BaseFile&)> read;
        int32_t error;
    } readers[] = {
        {"int16", [](BaseFile& f) { int16_t v; return f.ReadInt16(&v); }, BaseFile::kErrorRead},
        {"int32", [](BaseFile& f) { int32_t v; return f.ReadInt32(&v); }, 0},
        {"uint64", [](BaseFile& f) { uint64_t v; return f.ReadUInt64(&v); }, 0},
        {"float32", [](BaseFile& f) { float v; return f.ReadFloat32(&v); }, 0},
        {"float64", [](BaseFile& f) { double v; return f.ReadFloat64(&v); }, 0},
    };
    for (const auto& reader : readers) {
        SCOPED_TRACE(reader.name);
        // Each reader needs a fresh open, because the one before it has consumed the byte or left
        // an error behind.
        OpenOn({0x2A});
        EXPECT_FALSE(reader.read(file));
        EXPECT_EQ(file.GetError(), reader.error);
    }
}

TEST_F(ReadingTest, FirstErrorStaysAndClosesTheFile) {
    OpenOn(Pattern(100, 1));
    // Two of the 100 bytes remain. The window is 102, so the four-byte request fits and fails as a
    // short read.
    ASSERT_TRUE(file.Seek(98, 0));
    int32_t value = 0;
    EXPECT_FALSE(file.ReadInt32(&value));
    ASSERT_EQ(file.GetError(), BaseFile::kErrorRead);

    uint8_t byte = 0;
    // On a healthy file whence 1 would record kErrorState. Here the earlier kErrorRead has to
    // survive both this call and the read after it.
    EXPECT_FALSE(file.Seek(1, 1));
    EXPECT_EQ(file.ReadBytes(&byte, 1, true), 0);
    // Once an error has closed the stream, position and length both answer 0 instead of their last
    // values.
    EXPECT_EQ(file.GetPosition(), 0);
    EXPECT_EQ(file.GetLength(), 0);
    EXPECT_EQ(file.GetError(), BaseFile::kErrorRead);
    EXPECT_TRUE(file.Close());

    // Opening again starts afresh.
    OpenOn(Pattern(100, 1));
    EXPECT_EQ(file.GetError(), 0);
    EXPECT_EQ(file.GetPosition(), 0);
}

TEST_F(ReadingTest, SeekArgumentsAndStates) {
    // Each case starts at position 10, and the relative offsets are chosen around it: -5 leads to
    // 5, -11 to -1, and INT64_MAX plus 10 no longer fits 64 bits. A refused seek is an error that
    // closes the file, so its expected position is 0 and not 10.
    const struct {
        const char* name;
        int64_t offset;
        int32_t whence;
        bool ok;
        int32_t error;
        int64_t position;
    } cases[] = {
        {"from the start", 30, 0, true, 0, 30},
        {"relative", -5, 2, true, 0, 5},
        {"relative 0 changes nothing", 0, 2, true, 0, 10},
        {"beyond the end is allowed", 500, 0, true, 0, 500},
        {"whence 1", 0, 1, false, BaseFile::kErrorState, 0},
        {"from the end is not a mode", 0, 3, false, BaseFile::kErrorState, 0},
        {"negative target", -11, 2, false, BaseFile::kErrorState, 0},
        {"negative start", -1, 0, false, BaseFile::kErrorState, 0},
        {"overflowing offset", INT64_MAX, 2, false, BaseFile::kErrorState, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenOn(Pattern(100, 2));
        ASSERT_TRUE(file.Seek(10, 0));
        EXPECT_EQ(file.Seek(c.offset, c.whence), c.ok);
        EXPECT_EQ(file.GetError(), c.error);
        EXPECT_EQ(file.GetPosition(), c.position);
    }

    // Seeking on an object that was never opened is a state error too, even for the otherwise
    // valid target 0.
    BaseFile closed;
    EXPECT_FALSE(closed.Seek(0, 0));
    EXPECT_EQ(closed.GetError(), BaseFile::kErrorState);
}

TEST_F(ReadingTest, OpenAcceptsOnlyRegularFiles) {
    const std::string fifo = dir.Path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir.Path("folder");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string unreadable = dir.Write("unreadable", Bytes("XC4DC4D6"));
    ::chmod(unreadable.c_str(), 0);
    // Root may read a file whose permission bits are all cleared, so the expected answer for that
    // row depends on who runs the test.
    const bool root = ::geteuid() == 0;
    const struct {
        std::string path;
        int32_t mode;
        bool ok;
        int32_t error;
    } cases[] = {
        {dir.Path("missing"), BaseFile::kModeRead, false, BaseFile::kErrorOpen},
        {folder, BaseFile::kModeRead, false, BaseFile::kErrorOpen},
        {fifo, BaseFile::kModeRead, false, BaseFile::kErrorOpen},  // must not wait for a writer
        {"/dev/null", BaseFile::kModeRead, false, BaseFile::kErrorOpen},
        {"", BaseFile::kModeRead, false, BaseFile::kErrorOpen},
        {unreadable, BaseFile::kModeRead, root, root ? 0 : BaseFile::kErrorOpen},
        {dir.Write("plain", Bytes("x")), 2, false, BaseFile::kErrorState},
    };
    // One object serves all rows, so each Open must also replace the error that the previous row
    // left.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(file.Open(kit::Path(c.path.c_str()), c.mode, BaseFile::kOrderBigEndian), c.ok);
        EXPECT_EQ(file.GetError(), c.error);
        file.Close();
    }
}

TEST_F(ReadingTest, OpeningAnOpenObjectClosesItsStreamFirst) {
    const std::string path = dir.Write("data", Pattern(64, 3));
    const int before = OpenDescriptors();
    // The loop opens without closing. If an Open leaked the stream before it, the count would grow
    // by 50 instead of by 1.
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(file.Open(kit::Path(path.c_str()), BaseFile::kModeRead, BaseFile::kOrderBigEndian));
    }
    EXPECT_EQ(OpenDescriptors(), before + 1);
    EXPECT_TRUE(file.Close());
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(ReadingTest, LongAndNonAsciiPathsOpen) {
    // Beyond the system's limit for one call (4,096 bytes), each component within the name limit; built folder by
    // folder since mkdir has the same limit.
    std::string longPath = dir.Path("");
    // Joining an empty name leaves a trailing slash on the path, which is why components can be
    // appended directly below. O_PATH is enough here, since the descriptor serves only as the base
    // for the *at calls.
    int folder = ::open(longPath.c_str(), O_PATH | O_DIRECTORY);
    const std::string component(200, 'd');
    // Each level adds 201 bytes, the 200 of the name and a slash, so 25 levels add 5025 and pass
    // the limit.
    for (int depth = 0; depth < 25; ++depth) {
        ASSERT_EQ(::mkdirat(folder, component.c_str(), 0700), 0);
        // The child is opened relative to its parent before the parent is closed, so no call
        // receives more than one component.
        const int next = ::openat(folder, component.c_str(), O_PATH | O_DIRECTORY);
        ::close(folder);
        folder = next;
        longPath += component + "/";
    }
    // The file is created relative to the last folder, because the full path is already too long
    // for a single open call.
    const int scene = ::openat(folder, "scene file.c4d", O_WRONLY | O_CREAT, 0600);
    ::close(folder);
    ASSERT_EQ(::write(scene, "XC4DC4D6", 8), 8);
    ::close(scene);
    longPath += "scene file.c4d";
    ASSERT_GT(longPath.size(), 5000u);

    // The second name is short but holds UTF-8 sequences of two and three bytes, which have to
    // reach the system unchanged.
    const std::string names[] = {longPath, dir.Write("Szene \xC3\xBC\xE5\x9C\xBA\xE6\x99\xAF.c4d", Bytes("XC4DC4D6"))};
    for (const std::string& name : names) {
        SCOPED_TRACE(name.size());
        ASSERT_TRUE(file.Open(kit::Path(name.c_str()), BaseFile::kModeRead, BaseFile::kOrderBigEndian));
        EXPECT_EQ(file.GetLength(), 8);
        EXPECT_TRUE(kit::FileExists(kit::Path(name.c_str())));
    }
}

TEST_F(ReadingTest, SeeksInsideTheWindowAreServedFromIt) {
    // Changing the file under an open object shows which reads the window served and which went to the disk.
    const std::vector<uint8_t> before = Pattern(40000, 4);
    const std::vector<uint8_t> after = Pattern(40000, 9);
    const std::string path = dir.Write("data", before);
    ASSERT_TRUE(file.Open(kit::Path(path.c_str()), BaseFile::kModeRead, BaseFile::kOrderBigEndian));
    uint8_t bytes[8];
    ASSERT_EQ(file.ReadBytes(bytes, 8, false), 8);  // the window now holds [0, 16384)
    // Rewriting truncates the existing file and does not replace it, so the open object sees the
    // new bytes on its next read from the disk.
    dir.Write("data", after);

    // The order matters. The first two reads stay inside [0, 16384), the third crosses the edge
    // and makes the window move on, and so the last one, at 10 again, has to fetch the new bytes.
    const struct {
        int64_t position;
        bool fromWindow;
    } steps[] = {{10, true}, {0, true}, {16380, true}, {16384, false}, {10, false}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.position);
        ASSERT_TRUE(file.Seek(step.position, 0));
        ASSERT_EQ(file.ReadBytes(bytes, 8, false), 8);
        const std::vector<uint8_t>& expected = step.fromWindow ? before : after;
        // The read at 16380 straddles the window's edge: its last 4 bytes come from a refill.
        const int fromOld = step.position == 16380 ? 4 : 8;
        for (int i = 0; i < 8; ++i) {
            // For the read at 16380, i from 0 to 3 is compared with the old content and i from 4
            // to 7 with the new. In the other steps all eight bytes come from `expected`.
            EXPECT_EQ(bytes[i], (i < fromOld ? expected : after)[step.position + i]) << i;
        }
    }
}

TEST_F(ReadingTest, PositionsBeyondTwoGibibytesAreExact) {
    // 2^31 is one more than the largest signed 32-bit value, so a position kept in 32 bits would
    // turn negative here.
    const int64_t gib2 = int64_t{1} << 31;
    const int64_t length = 3 * (int64_t{1} << 30) + 17;
    const std::string path = dir.Path("sparse");
    {
        // Sparse: only the two marked blocks take disk space.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // Extending an empty file with ftruncate leaves a hole that reads as zeros, so the marks
        // are the only non-zero bytes.
        ASSERT_EQ(::ftruncate(fd, length), 0);
        const uint8_t mark[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
        ASSERT_EQ(::pwrite(fd, mark, 8, gib2 + 5), 8);
        ASSERT_EQ(::pwrite(fd, mark, 8, length - 8), 8);
        ::close(fd);
    }
    OpenOn({});  // a window of 2 bytes from a short file must not carry over
    ASSERT_TRUE(file.Open(kit::Path(path.c_str()), BaseFile::kModeRead, BaseFile::kOrderBigEndian));
    EXPECT_EQ(file.GetLength(), length);
    EXPECT_EQ(file.GetWindowSize(), BaseFile::kWindowMax);

    int64_t value = 0;
    ASSERT_TRUE(file.Seek(gib2 + 5, 0));
    ASSERT_TRUE(file.ReadInt64(&value));
    EXPECT_EQ(value, 0x0102030405060708);
    // The seek went to gib2 + 5 and the value took eight bytes, hence gib2 + 13. The next seek
    // goes back by exactly that distance and lands on 0.
    EXPECT_EQ(file.GetPosition(), gib2 + 13);

    // Relative seeks by more than 2 GiB, and a read larger than the window.
    ASSERT_TRUE(file.Seek(-(gib2 + 13), 2));
    ASSERT_TRUE(file.Seek(length - 20000, 2));
    std::vector<uint8_t> tail(30000, 0xEE);
    // 30000 is more than the window of 16384, so the request is clipped to the 20000 bytes left
    // and records no error.
    EXPECT_EQ(file.ReadBytes(tail.data(), 30000, false), 20000);
    // The second mark fills the last eight bytes of the file, which are the indexes 19992 to 19999
    // of this read.
    EXPECT_EQ(tail[19992], 0x01);
    EXPECT_EQ(tail[19999], 0x08);
    EXPECT_EQ(tail[20000], 0xEE);
    EXPECT_EQ(file.GetError(), 0);
}

// The stored count includes the terminator: 4 followed by "abc" and a zero gives a text of three
// bytes. A refused string must leave the caller's text alone, which "kept" shows. A negative count
// is reported as kErrorMemory, while a count that the file cannot hold is kErrorRead.
TEST_F(ReadingTest, StringsAreCountedAndRefuseCountsTheFileCannotHold) {
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        bool ok;
        std::string text;
        int32_t error;
    } cases[] = {
        {"empty", {0, 0, 0, 0}, true, "", 0},
        {"terminator only", {0, 0, 0, 1, 0}, true, "", 0},
        {"abc", {0, 0, 0, 4, 'a', 'b', 'c', 0}, true, "abc", 0},
        {"bytes kept as they are", {0, 0, 0, 4, 0xC3, 0xBC, 0x00, 0}, true, std::string("\xC3\xBC\0", 3), 0},
        {"negative count", {0xFF, 0xFF, 0xFF, 0xFF, 'a'}, false, "kept", BaseFile::kErrorMemory},
        {"count of 2 GiB in 13 bytes", {0x7F, 0xFF, 0xFF, 0xFF, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'}, false,
         "kept", BaseFile::kErrorRead},
        {"count one past the end", {0, 0, 0, 5, 'a', 'b', 'c', 0}, false, "kept", BaseFile::kErrorRead},
        {"count larger than the window", {0, 0, 0x4E, 0x20, 'a', 'b'}, false, "kept", BaseFile::kErrorRead},
        {"no count", {0, 0}, false, "kept", BaseFile::kErrorRead},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenOn(c.bytes);
        std::string text = "kept";
        EXPECT_EQ(file.ReadString(&text), c.ok);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(file.GetError(), c.error);
    }

    // The first name has the count 7, six characters and the terminator. The four bytes after it
    // form a second count of 16 with nothing behind it, so the second read fails and must leave
    // the path as it was.
    OpenOn({0, 0, 0, 7, 'a', '/', 'b', ' ', 'c', 'd', 0, 0, 0, 0, 0x10});
    kit::Path path("old");
    EXPECT_TRUE(file.ReadFilename(&path));
    EXPECT_EQ(path.Text(), "a/b cd");
    EXPECT_FALSE(file.ReadFilename(&path));
    EXPECT_EQ(path.Text(), "a/b cd");
}

// Random seeks and reads against a model of the documented rules, compared with the file's bytes.
class ReadingModelTest : public ReadingTest, public ::testing::WithParamInterface<size_t> {};

// `position` and `length` are the whole model: they predict each answer before it is compared.
// Past the end, `length - position` is negative and is raised to 0 available bytes.
TEST_P(ReadingModelTest, RandomSeeksAndReadsMatchTheFile) {
    const std::vector<uint8_t> data = Pattern(GetParam(), 11);
    const int64_t length = static_cast<int64_t>(data.size());
    const std::string path = dir.Write("data", data);
    // The seed is the file size, so a failing step comes back at the same number when the test is
    // run again.
    std::mt19937 random(GetParam());
    auto pick = [&random](int64_t low, int64_t high) {
        return std::uniform_int_distribution<int64_t>(low, high)(random);
    };
    auto open = [&] {
        ASSERT_TRUE(file.Open(kit::Path(path.c_str()), BaseFile::kModeRead, BaseFile::kOrderBigEndian));
    };
    open();
    const int64_t window = file.GetWindowSize();
    int64_t position = 0;
    std::vector<uint8_t> buffer;
    for (int step = 0; step < 4000; ++step) {
        SCOPED_TRACE(testing::Message() << "step " << step << " at " << position);
        // Of the ten kinds, 0 to 2 seek, 3 to 5 read up to 16 bytes, 6 to 8 read up to a full
        // window and 9 reads more than a window holds.
        const int64_t kind = pick(0, 9);
        if (kind < 3) {
            // Targets reach up to 50 bytes beyond the end, where a seek is allowed and the reads
            // that follow find nothing.
            const int64_t target = pick(0, length + 50);
            const bool relative = kind == 0;
            ASSERT_TRUE(file.Seek(relative ? target - position : target, relative ? 2 : 0));
            position = target;
        } else {
            int64_t count = 0;
            if (kind < 6) {
                count = pick(0, 16);
            } else if (kind < 9) {
                count = pick(17, window);
            } else {
                count = pick(window + 1, 2 * window + 100);
            }
            const bool allowShort = pick(0, 3) != 0;
            const int64_t available = std::max<int64_t>(0, std::min(count, length - position));
            // Only a request that fits the window and starts before the end may fail for being short.
            const bool fails = !allowShort && count <= window && position < length && available < count;
            int64_t expected = available;
            // A count of 0 answers 1 unless short reads are allowed, yet no byte is consumed. The
            // position therefore advances by `available` further down and not by `expected`.
            if (count == 0) {
                expected = allowShort ? 0 : 1;
            } else if (fails) {
                expected = 0;
            }
            // The extra byte gives the buffer a real address even when the count is 0.
            buffer.assign(static_cast<size_t>(count) + 1, 0);
            ASSERT_EQ(file.ReadBytes(buffer.data(), count, allowShort), expected);
            if (fails) {
                ASSERT_EQ(file.GetError(), BaseFile::kErrorRead);
                // The error has closed the file, so the run can go on only after a new open, which
                // starts at position 0. With 1000 bytes, a strict read of 16 at 990 leads here: it
                // fits the window of 1002, but only 10 bytes are left.
                open();
                position = 0;
                continue;
            }
            ASSERT_TRUE(std::equal(data.begin() + position, data.begin() + position + available, buffer.begin()));
            position += available;
        }
        ASSERT_EQ(file.GetPosition(), position);
        ASSERT_EQ(file.GetError(), 0);
    }
}

// The small file fits into one window of 1002 bytes, while the large one needs several of 16384
// and so exercises the refills.
INSTANTIATE_TEST_SUITE_P(FileSizes, ReadingModelTest, ::testing::Values(size_t{1000}, size_t{50000}));

TEST(AllocationHooks, BlocksAreZeroedResizedAndFreed) {
    void* block = AllocZeroed(64);
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(std::all_of(static_cast<uint8_t*>(block), static_cast<uint8_t*>(block) + 64,
                            [](uint8_t byte) { return byte == 0; }));
    std::memset(block, 0x5A, 64);
    // Growing from 64 to 100000 bytes may move the block, so the pointer is replaced by the
    // answer. Byte 63, the last of the old block, shows that the content came along.
    block = ReallocBlock(block, 100000);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(static_cast<uint8_t*>(block)[63], 0x5A);
    FreeAndNull(&block);
    EXPECT_EQ(block, nullptr);
    // A second call on the pointer that is now null must do nothing and leave it null.
    FreeAndNull(&block);
    EXPECT_EQ(block, nullptr);
}

}  // namespace
