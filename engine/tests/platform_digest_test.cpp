// Digests of buffers and files, the sampled file digest, and gzip.
#include <gtest/gtest.h>

#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/Digest.h"
#include "platform/FileSystem.h"
#include "platform/Gzip.h"
#include "platform/Result.h"

namespace transfer {
namespace {

constexpr int64_t kMiB = 1048576;

// Deterministic bytes whose value depends on their offset, so a sample taken at the wrong place changes the digest.
std::string Pattern(int64_t size) {
    std::string data(static_cast<size_t>(size), '\0');
    // The product alone repeats every 256 bytes, so the quotient adds one more every 4093 bytes:
    // offsets 0 and 256 both give 0, but offset 4096 gives 1. The whole sequence repeats after 256
    // * 4093 = 1047808 bytes, which is not a MiB, so pieces taken at different MiB boundaries
    // differ.
    for (int64_t i = 0; i < size; ++i) data[static_cast<size_t>(i)] = static_cast<char>((i * 131 + i / 4093) & 0xff);
    return data;
}

TEST(DigestTest, KnownVectors) {
    struct Case {
        DigestAlgorithm algorithm;
        std::string input;
        std::string hex;
    };
    const Case cases[] = {
        {DigestAlgorithm::kSha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {DigestAlgorithm::kSha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {DigestAlgorithm::kSha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {DigestAlgorithm::kSha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {DigestAlgorithm::kMd5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {DigestAlgorithm::kMd5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DigestHex(c.algorithm, c.input), c.hex) << c.input;
        // Feeding one byte per call checks that state carries over between updates. For the empty
        // input no update happens at all, so finishing an untouched digest must give the digest of
        // no bytes.
        Digest split(c.algorithm);
        for (char ch : c.input) split.Update(&ch, 1);
        EXPECT_EQ(split.FinishHex(), c.hex);
    }
}

class FileDigestTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/platform_digest_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // Each call takes a new file name from the counter, so cases in one test never overwrite each
    // other. The check is EXPECT because ASSERT can't be used in a function that returns a value.
    std::string Write(const std::string& data) {
        const std::string path = dir_ + "/f" + std::to_string(count_++);
        EXPECT_EQ(SaveFileAtomic(path, data), 0);
        return path;
    }
    std::string dir_;
    int count_ = 0;
};

TEST_F(FileDigestTest, WholeFileSha1SpansManyPieces) {
    // The sizes cover an empty file, exactly 16384 bytes, one byte more, and 100000 = 6 * 16384 +
    // 1696, which ends in a partial piece.
    for (int64_t size : {int64_t(0), int64_t(16384), int64_t(16385), int64_t(100000)}) {
        const std::string data = Pattern(size);
        std::string hex;
        ASSERT_EQ(FileSha1(Write(data), hex), 0);
        EXPECT_EQ(hex, DigestHex(DigestAlgorithm::kSha1, data)) << size;
    }
}

TEST_F(FileDigestTest, SampledSha1TakesTheFirstPieceOfEveryMiB) {
    struct Case {
        int64_t size;
        std::string expected_input;  // the bytes the samples must cover, in order
    };
    // As long as the largest case, so every smaller file is a prefix of it and the same offsets
    // hold for all cases.
    const std::string big = Pattern(3 * kMiB + 20000);
    auto at = [&big](int64_t offset, int64_t length) {
        return big.substr(static_cast<size_t>(offset), static_cast<size_t>(length));
    };
    // A sample is up to 16384 bytes from each MiB boundary that lies inside the file. At exactly 1
    // MiB nothing starts at the second boundary; one byte more adds a one-byte sample. In the last
    // case the final MiB holds 20000 bytes, of which the last 3616 are left out.
    const Case cases[] = {
        {0, ""},
        {100, at(0, 100)},
        {kMiB, at(0, 16384)},
        {kMiB + 1, at(0, 16384) + at(kMiB, 1)},
        {2 * kMiB + 5, at(0, 16384) + at(kMiB, 16384) + at(2 * kMiB, 5)},
        {3 * kMiB + 20000, at(0, 16384) + at(kMiB, 16384) + at(2 * kMiB, 16384) + at(3 * kMiB, 16384)},
    };
    for (const Case& c : cases) {
        std::string hex;
        ASSERT_EQ(SampledFileSha1(Write(big.substr(0, static_cast<size_t>(c.size))), hex), 0);
        EXPECT_EQ(hex, DigestHex(DigestAlgorithm::kSha1, c.expected_input)) << c.size;
    }
}

TEST_F(FileDigestTest, OpenAndReadFailuresLeaveTheTextUnchanged) {
    std::string hex = "unchanged";
    EXPECT_EQ(FileSha1(dir_ + "/missing", hex), kErrorNoSuchFile);
    EXPECT_EQ(SampledFileSha1(dir_ + "/missing", hex), kErrorNoSuchFile);
    EXPECT_EQ(hex, "unchanged");

    // This file opens but its first read fails (nothing is mapped at address 0): an I/O error, not an end of file,
    // so no digest of "no bytes" may come back as success.
    EXPECT_NE(FileSha1("/proc/self/mem", hex), 0);
    EXPECT_NE(SampledFileSha1("/proc/self/mem", hex), 0);
    EXPECT_EQ(hex, "unchanged");
}

TEST(GzipTest, CompressedDataInflatesBackThroughTheGzipWrapper) {
    for (const std::string& input : {std::string(), std::string("log line\n"), Pattern(300000)}) {
        std::string compressed;
        ASSERT_EQ(GzipCompress(input, compressed), 0);
        // A gzip member has at least a 10-byte header and an 8-byte trailer, even for empty input.
        // Stopping here also keeps the two index reads below in range.
        ASSERT_GE(compressed.size(), 18u);
        EXPECT_EQ(static_cast<unsigned char>(compressed[0]), 0x1f);
        EXPECT_EQ(static_cast<unsigned char>(compressed[1]), 0x8b);

        // Zeroing leaves the allocator hooks null, which makes zlib use its default ones.
        z_stream stream{};
        // 15 selects the largest window, and adding 16 makes zlib accept only the gzip wrapper, so
        // a bare zlib or raw deflate stream would fail.
        ASSERT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
        // The spare byte keeps the buffer non-empty for empty input and lets output that is one
        // byte too long show up in the comparison.
        std::string inflated(input.size() + 1, '\0');
        stream.next_in = reinterpret_cast<Bytef*>(&compressed[0]);
        stream.avail_in = static_cast<uInt>(compressed.size());
        stream.next_out = reinterpret_cast<Bytef*>(&inflated[0]);
        stream.avail_out = static_cast<uInt>(inflated.size());
        // All input and output space is supplied at once, so a single call must reach the end,
        // which includes zlib's check of the trailer's checksum and length.
        EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
        inflated.resize(stream.total_out);
        inflateEnd(&stream);
        EXPECT_EQ(inflated, input);
    }
}

}  // namespace
}  // namespace transfer
