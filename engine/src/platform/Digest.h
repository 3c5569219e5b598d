// Digests (SHA-1, SHA-256, MD5 through OpenSSL EVP) as lower-case hexadecimal text, of a buffer or of a file.
// A Digest object belongs to one thread; the free functions are stateless and any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace transfer {

class File;

enum class DigestAlgorithm : int { kSha1 = 0, kSha256 = 1, kMd5 = 2 };

// Incremental digest.
class Digest {
public:
    explicit Digest(DigestAlgorithm algorithm);
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    void Update(const void* data, size_t size);
    // The digest of everything fed so far as lower-case hex (40, 64 or 32 characters). Call once.
    std::string FinishHex();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

std::string DigestHex(DigestAlgorithm algorithm, const void* data, size_t size);
// Whether two hexadecimal digests are the same: the farm may list one in upper case.
bool SameDigest(const std::string& a, const std::string& b);
inline std::string DigestHex(DigestAlgorithm algorithm, const std::string& data) {
    return DigestHex(algorithm, data.data(), data.size());
}

// SHA-1 of the whole file. Returns 0 and sets `hex`, or the open or read failure (kErrorNoSuchFile,
// kErrorPermissionDenied, ...) and leaves `hex` unchanged; a read error midway is a failure, not a digest of part of
// the file.
int32_t FileSha1(const std::string& path, std::string& hex);
// The same of a file opened for reading, from its current position.
int32_t FileSha1(File& file, std::string& hex);
// SHA-1 over samples: up to 16384 bytes at offset 0 and at every whole MiB below the file's size. Results as
// FileSha1.
int32_t SampledFileSha1(const std::string& path, std::string& hex);
// The same samples of bytes held in memory (a whole file).
std::string SampledSha1(const void* data, size_t size);

}  // namespace transfer
