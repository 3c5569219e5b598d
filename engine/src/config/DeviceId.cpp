/*
 * Keeps one id per work folder stable across starts: a valid stored id is read back, otherwise a
 * machine text is hashed and the digest stored. GetDeviceId puts a mutex-guarded cache in front of
 * LoadOrCreateDeviceId.
 */
#include "config/DeviceId.h"

#include <cctype>
#include <cstdio>
#include <mutex>

#include "platform/Digest.h"
#include "platform/FileSystem.h"
#include "platform/Guid.h"
#include "platform/MacAddress.h"
#include "platform/Result.h"

namespace transfer {
namespace {

constexpr size_t kIdLength = 32;

// The id goes into URLs unescaped, so only hex digits are accepted from the file.
bool ValidId(const std::string& id) {
    if (id.size() != kIdLength) return false;
    for (unsigned char c : id) {
        if (!std::isxdigit(c)) return false;
    }
    return true;
}

std::string NewGuidText() {
    Guid guid;
    if (!CreateGuid(guid)) {
        std::fputs("create guid error\n", stderr);
        return std::string();
    }
    // The text takes 36 characters, 32 digits and 4 hyphens, so 37 bytes with the NUL.
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04x-%02X%02X-%02X%02X%02X%02X%02X%02X", guid.data1, guid.data2,
                  guid.data3, guid.data4[0], guid.data4[1], guid.data4[2], guid.data4[3], guid.data4[4],
                  guid.data4[5], guid.data4[6], guid.data4[7]);
    return text;
}

}  // namespace

std::string LoadOrCreateDeviceId(const std::string& work_dir, const std::function<std::string()>& machine_text) {
    const std::string path = work_dir + "/id.dat";
    std::string id;
    if (LoadFile(path, id) == kSuccess && ValidId(id)) return id;

    std::string text = machine_text();
    if (text.empty()) text = NewGuidText();
    id = DigestHex(DigestAlgorithm::kMd5, text);
    // After a failed write, the next start derives the same id from an unchanged machine text, but
    // a different one from a new GUID.
    SaveFileAtomic(path, id);
    return id;
}

std::string GetDeviceId(const std::string& work_dir) {
    static std::mutex mutex;
    static std::string cached;
    std::lock_guard<std::mutex> lock(mutex);
    // Once the cache is filled, work_dir has no effect: another folder still gets the first id.
    if (cached.empty()) cached = LoadOrCreateDeviceId(work_dir, [] { return GetMacAddress(); });
    return cached;
}

}  // namespace transfer
