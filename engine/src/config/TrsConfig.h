// The transfer parameters and their file "trscfg.json". Owned by the context. LoadConfig runs before any worker
// starts; SetConfig runs under the context lock. The four limits and hash_type are atomics that workers read at any
// time; the two prefixes are read only as copies taken under the context lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "transfer.h"

namespace transfer {

class TrsConfig {
public:
    // `path` is the file, normally the work directory plus "/trscfg.json". Fields start at their defaults.
    explicit TrsConfig(std::string path);
    TrsConfig(const TrsConfig&) = delete;
    TrsConfig& operator=(const TrsConfig&) = delete;

    // The prefixes used where none was given: http://<farm host>:5003/api and http://<farm host>:8081/dl.
    static std::string BuiltinRestPrefix();
    static std::string BuiltinDownloadPrefix();

    // Reads the file into the fields. Returns 0, the file error of reading it (kErrorNoSuchFile, logged as the
    // first start, when it is missing), or -1 when it is no JSON object.
    // Whatever the outcome, an empty prefix afterwards is the built-in one.
    int32_t LoadConfig();
    // Writes all eight fields to the file (atomically). Returns 0 or the file error.
    int32_t SaveConfig() const;
    // Takes the record's values (counts clamped to 0..100, hash_type only when 1..4, prefixes only when they start
    // with "http"), stamps `version` with the clock and saves. Returns the save's result; the new values stay in
    // effect either way. Reads only the record's first 1041 bytes.
    int32_t SetConfig(const TAG_TRANS_PARAS* paras);

    const std::string& path() const { return path_; }

    std::atomic<int32_t> max_upload_files{6};
    std::atomic<int32_t> max_download_files{6};
    std::atomic<int32_t> max_upload_speed{0};    // bytes per second per upload; 0 or less: none
    std::atomic<int32_t> max_download_speed{0};  // bytes per second per download; 0 or less: none
    std::atomic<int64_t> version{0};             // ms since 1970 of the last SetConfig
    std::atomic<int32_t> hash_type{0};           // 2 sampled SHA-1, 4 whole-file SHA-1, else a placeholder
    std::string restapi_prefix;
    std::string dlapi_prefix;

private:
    // LoadConfig's reading of the file, without the built-in prefixes.
    int32_t ReadConfigFile();
    void UseBuiltinPrefixesWhereEmpty();
    // Takes a clamped download worker count; logs the change to 0 once.
    void SetDownloadFiles(int32_t count);

    std::string path_;
};

}  // namespace transfer
