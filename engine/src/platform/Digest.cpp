/*
 * Feeds bytes through an OpenSSL digest context and renders the result as hexadecimal text. The
 * buffer and file functions share one incremental class: construct, update as often as needed,
 * finish once. Files are read in pieces of 16384 bytes, so memory use does not grow with their
 * size. The sampled forms hash just the start of each MiB, which for a file of up to 16384 bytes
 * is the whole content.
 */
#include "platform/Digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <new>
#include <vector>

#include "platform/File.h"
#include "platform/Result.h"

namespace transfer {
namespace {

constexpr size_t kPieceSize = 16384;
constexpr int64_t kSampleStride = 1048576;

const EVP_MD* Algorithm(DigestAlgorithm algorithm) {
    switch (algorithm) {
        case DigestAlgorithm::kSha256: return EVP_sha256();
        case DigestAlgorithm::kMd5: return EVP_md5();
        // SHA-1 leaves the switch and shares the final return, which also gives a value outside
        // the enumeration a valid algorithm.
        case DigestAlgorithm::kSha1: break;
    }
    return EVP_sha1();
}

}  // namespace

struct Digest::Context {
    EVP_MD_CTX* md = nullptr;
    ~Context() { EVP_MD_CTX_free(md); }
};

Digest::Digest(DigestAlgorithm algorithm) : context_(new Context) {
    context_->md = EVP_MD_CTX_new();
    // When this throws, the already built member still frees the context, and freeing a null one
    // does nothing.
    if (!context_->md || EVP_DigestInit_ex(context_->md, Algorithm(algorithm), nullptr) != 1) throw std::bad_alloc();
}

// Defined here because the owning pointer needs the complete Context type to delete it.
Digest::~Digest() = default;

void Digest::Update(const void* data, size_t size) {
    if (size > 0) EVP_DigestUpdate(context_->md, data, size);
}

std::string Digest::FinishHex() {
    unsigned char raw[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_->md, raw, &length);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0xA7 gives "a", then "7".
        hex.push_back(kHex[raw[i] >> 4]);
        hex.push_back(kHex[raw[i] & 0x0f]);
    }
    return hex;
}

std::string DigestHex(DigestAlgorithm algorithm, const void* data, size_t size) {
    Digest digest(algorithm);
    digest.Update(data, size);
    return digest.FinishHex();
}

bool SameDigest(const std::string& a, const std::string& b) {
    // The size test comes first, since std::equal would otherwise read past a shorter second text.
    // The casts matter because tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

int32_t FileSha1(const std::string& path, std::string& hex) {
    File file;
    const int32_t result = file.Open(path, File::Mode::kRead);
    return result != kSuccess ? result : FileSha1(file, hex);
}

int32_t FileSha1(File& file, std::string& hex) {
    int32_t result = kSuccess;
    Digest digest(DigestAlgorithm::kSha1);
    std::vector<char> buffer(kPieceSize);
    for (;;) {
        size_t read = 0;
        result = file.Read(buffer.data(), buffer.size(), read);
        if (result != kSuccess) return result;
        if (read == 0) break;
        digest.Update(buffer.data(), read);
    }
    // Set only after the end of the file was reached, so every failure above leaves the caller's
    // text alone.
    hex = digest.FinishHex();
    return kSuccess;
}

std::string SampledSha1(const void* data, size_t size) {
    const char* bytes = static_cast<const char*>(data);
    Digest digest(DigestAlgorithm::kSha1);
    // The first pass runs even for size 0 and yields the digest of no bytes. With 1048577 bytes
    // the offsets are 0 and 1048576, and the second sample is a single byte.
    for (size_t offset = 0; offset == 0 || offset < size; offset += kSampleStride) {
        digest.Update(bytes + offset, std::min(kPieceSize, size - offset));
    }
    return digest.FinishHex();
}

int32_t SampledFileSha1(const std::string& path, std::string& hex) {
    File file;
    int32_t result = file.Open(path, File::Mode::kRead);
    if (result != kSuccess) return result;
    int64_t size = 0;
    result = file.GetSize(size);
    if (result != kSuccess) return result;
    Digest digest(DigestAlgorithm::kSha1);
    std::vector<char> buffer(kPieceSize);
    // Uses the same offsets as the in-memory form, so that both can be compared for the same
    // content.
    for (int64_t offset = 0; offset == 0 || offset < size; offset += kSampleStride) {
        size_t read = 0;
        result = file.ReadAt(offset, buffer.data(), buffer.size(), read);
        if (result != kSuccess) return result;
        // The file shrank since its size was taken: what remains of it is all there is to sample.
        if (read == 0) break;
        digest.Update(buffer.data(), read);
    }
    hex = digest.FinishHex();
    return kSuccess;
}

}  // namespace transfer
