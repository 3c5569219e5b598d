#include "config/TrsConfig.h"

#include <json/json.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/Log.h"
#include "platform/Result.h"

namespace transfer {
namespace {

constexpr size_t kTransParasSize = sizeof(TAG_TRANS_PARAS);

int32_t ClampCount(int64_t value) {
    return static_cast<int32_t>(std::min<int64_t>(100, std::max<int64_t>(0, value)));
}

bool ValidHashType(int64_t value) {
    return value >= 1 && value <= 4;
}

// Reads a member as an integer field: any JSON number inside the field's range, a fraction cut toward zero (as the
// JSON library converts it); false for a missing member, a non-number or a number out of range.
template <typename T>
bool ReadInteger(const Json::Value* value, T& out) {
    if (!value || !value->isNumeric()) return false;
    if (value->isInt64()) {
        const int64_t whole = value->asInt64();
        if (whole < std::numeric_limits<T>::min() || whole > std::numeric_limits<T>::max()) return false;
        out = static_cast<T>(whole);
        return true;
    }
    // A decimal, or an unsigned integer beyond the signed 64-bit range. The upper bound is 2^N exactly, since the
    // largest value of T is not representable as a double.
    const double real = value->asDouble();
    const double bound = -static_cast<double>(std::numeric_limits<T>::min());
    if (!(real >= -bound && real < bound)) return false;
    out = static_cast<T>(real);
    return true;
}

// A char[512] field of the caller's record, read up to its NUL; false when it holds none.
bool BoundedText(const char (&field)[TRANSFER_TEXT_SIZE], std::string& text) {
    const void* nul = std::memchr(field, '\0', sizeof field);
    if (!nul) return false;
    text.assign(field, static_cast<const char*>(nul));
    return true;
}

}  // namespace

TrsConfig::TrsConfig(std::string path) : path_(std::move(path)) {}

std::string TrsConfig::BuiltinRestPrefix() {
    return std::string("http://") + TRANSFER_FARM_HOST + ":5003/api";
}

std::string TrsConfig::BuiltinDownloadPrefix() {
    return std::string("http://") + TRANSFER_FARM_HOST + ":8081/dl";
}

void TrsConfig::UseBuiltinPrefixesWhereEmpty() {
    if (restapi_prefix.empty()) restapi_prefix = BuiltinRestPrefix();
    if (dlapi_prefix.empty()) dlapi_prefix = BuiltinDownloadPrefix();
}

void TrsConfig::SetDownloadFiles(int32_t count) {
    // Without a download worker every download job waits, and nothing else would say why.
    if (max_download_files.exchange(count) != 0 && count == 0) {
        Log().warn("max_download_files is 0: no download worker runs, download jobs wait until it is raised");
    }
}

int32_t TrsConfig::LoadConfig() {
    // Every way out leaves usable prefixes, also when the file is missing or broken. Not from a destructor: the
    // prefixes' copies allocate.
    const int32_t result = ReadConfigFile();
    UseBuiltinPrefixesWhereEmpty();
    return result;
}

int32_t TrsConfig::ReadConfigFile() {
    std::string text;
    int32_t result = LoadFile(path_, text);
    if (result == kErrorNoSuchFile) {
        // A work folder's first start: the file is written at the first SetConfig.
        Log().info("No config file {}: the default parameters apply", path_);
        return result;
    }
    if (result != kSuccess) {
        Log().error("Load config file {} failed: {}", path_, ResultName(result));
        return result;
    }

    Json::Value root;
    std::string errors;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) || !root.isObject()) {
        Log().error("Parse config file {} failed: {}", path_, errors.empty() ? "not a JSON object" : errors);
        return kFailure;
    }

    // A member of the wrong type, or a number outside its field's range, is skipped and the field keeps its value.
    auto member = [&root](const char* key) { return root.find(key, key + std::strlen(key)); };
    int32_t number = 0;
    if (ReadInteger(member("max_upload_files"), number)) max_upload_files = ClampCount(number);
    if (ReadInteger(member("max_download_files"), number)) SetDownloadFiles(ClampCount(number));
    if (ReadInteger(member("max_upload_speed"), number)) max_upload_speed = number;
    if (ReadInteger(member("max_download_speed"), number)) max_download_speed = number;
    if (ReadInteger(member("hash_type"), number)) hash_type = ValidHashType(number) ? number : 1;
    int64_t stamp = 0;
    if (ReadInteger(member("version"), stamp)) version = stamp;
    if (auto v = member("restapi_prefix"); v && v->isString()) restapi_prefix = v->asString();
    if (auto v = member("dlapi_prefix"); v && v->isString()) dlapi_prefix = v->asString();
    return kSuccess;
}

int32_t TrsConfig::SaveConfig() const {
    Json::Value root(Json::objectValue);
    root["max_upload_files"] = max_upload_files.load();
    root["max_download_files"] = max_download_files.load();
    root["max_upload_speed"] = max_upload_speed.load();
    root["max_download_speed"] = max_download_speed.load();
    root["hash_type"] = hash_type.load();
    root["version"] = Json::Int64(version.load());
    root["restapi_prefix"] = restapi_prefix;
    root["dlapi_prefix"] = dlapi_prefix;
    Json::StyledWriter writer;
    return SaveFileAtomic(path_, writer.write(root));
}

int32_t TrsConfig::SetConfig(const TAG_TRANS_PARAS* paras) {
    if (!paras) return kErrorInvalidParameters;
    std::string rest, download;
    bool rest_ok = BoundedText(paras->restapi_prefix, rest);
    bool download_ok = BoundedText(paras->dlapi_prefix, download);
    Log().info("TrsConfig::SetConfig restapi |{}| download api |{}|, size {}", rest, download, kTransParasSize);

    max_upload_files = ClampCount(static_cast<int32_t>(paras->max_upload_files));
    SetDownloadFiles(ClampCount(static_cast<int32_t>(paras->max_download_files)));
    max_upload_speed = static_cast<int32_t>(paras->file_max_upload_speed);
    max_download_speed = static_cast<int32_t>(paras->file_max_download_speed);
    if (ValidHashType(paras->hash_type)) hash_type = paras->hash_type;
    // A prefix is replaced only by one that starts with "http" (case-sensitive).
    if (rest_ok && rest.compare(0, 4, "http") == 0) restapi_prefix = rest;
    if (download_ok && download.compare(0, 4, "http") == 0) dlapi_prefix = download;
    UseBuiltinPrefixesWhereEmpty();
    version = NowMs();

    Log().info("TrsConfig::SetConfig restapi |{}| download api |{}|", restapi_prefix, dlapi_prefix);
    int32_t result = SaveConfig();
    if (result != kSuccess) Log().error("Save config file {} failed: {}", path_, ResultName(result));
    return result;
}

}  // namespace transfer
