#include "rest/RestClient.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include <spdlog/fmt/fmt.h>

#include "platform/FileSystem.h"
#include "platform/Gzip.h"
#include "platform/Log.h"
#include "platform/Result.h"
#include "platform/UrlEscape.h"
#include "rest/JsonFields.h"

namespace transfer {

const char* const kTokenMask = "********";

namespace {

constexpr const char* kVersion = TRANSFER_VERSION_TEXT;
constexpr std::size_t kInitialReplyCapacity = 64 * 1024;
constexpr int kLogAttempts = 5;
constexpr std::chrono::milliseconds kAbortCheck(50);  // how often a wait between log attempts asks the abort check

// Reads a "/hb" or "/init_upload" reply: a JSON object, or null (read as an empty object).
bool ParseReplyObject(const std::string& text, Json::Value& out) {
    return ParseJson(text, out) && (out.isObject() || out.isNull());
}

// Fills `reply` from the "/init_upload" object; false (and `reply` untouched) when a member has the wrong type.
bool ReadInitUploadReply(const Json::Value& object, InitUploadReply& reply) {
    InitUploadReply read = reply;
    if (ReadInt32(object, "code", read.code) == JsonField::kWrong ||
        ReadText(object, "msg", read.msg) == JsonField::kWrong ||
        ReadInt32(object, "block_size", read.block_size) == JsonField::kWrong ||
        ReadInt32(object, "block_count", read.block_count) == JsonField::kWrong ||
        ReadText(object, "id", read.id) == JsonField::kWrong) {
        return false;
    }
    static const std::string kBlocks = "blocks_list";
    const Json::Value* blocks =
        object.isObject() ? object.find(kBlocks.data(), kBlocks.data() + kBlocks.size()) : nullptr;
    if (blocks && blocks->isArray()) {
        for (const Json::Value& element : *blocks) {
            int32_t index = 0;
            if (!AsInt32(element, index)) return false;
            read.blocks_list.push_back(index);
        }
    } else if (blocks && blocks->isObject() && !blocks->empty()) {
        return false;
    }
    reply = std::move(read);
    return true;
}

}  // namespace

std::string MaskTokenInUrl(const std::string& url) {
    std::string out = url;
    std::size_t pos = out.find('?');
    if (pos == std::string::npos) return out;
    static const std::string key = "token=";
    ++pos;
    while (pos < out.size()) {
        std::size_t end = out.find('&', pos);
        if (end == std::string::npos) end = out.size();
        if (out.compare(pos, key.size(), key) == 0) {
            out.replace(pos + key.size(), end - pos - key.size(), kTokenMask);
            end = pos + key.size() + std::strlen(kTokenMask);
        }
        pos = end + 1;
    }
    return out;
}

RestClient::RestClient(std::size_t reply_limit) : reply_limit_(reply_limit) {
    reply_.reserve(kInitialReplyCapacity);
}

std::size_t RestClient::WriteReply(char* data, std::size_t size, std::size_t count, void* self) {
    auto* client = static_cast<RestClient*>(self);
    const std::size_t length = size * count;
    if (length > client->reply_limit_ - client->reply_.size()) {
        client->reply_overflow_ = true;
        return 0;  // libcurl ends the transfer with a write error
    }
    // A reply that could not be kept is a cut one.
    return CallFromCurl<std::size_t>(0, [&] {
        client->reply_.append(data, length);
        return length;
    });
}

int RestClient::OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return CallFromCurl(1, [self] { return static_cast<RestClient*>(self)->Aborted() ? 1 : 0; });
}

void RestClient::WatchForAbort() {
    if (!should_abort_) return;
    CURL* curl = handle_.get();
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &RestClient::OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
}

int RestClient::Perform(const std::string& url) {
    handle_.Reset();
    // One huge reply must not pin its memory for the client's whole life.
    if (reply_.capacity() > 16 * kInitialReplyCapacity) {
        std::string().swap(reply_);
        reply_.reserve(kInitialReplyCapacity);
    }
    reply_.clear();
    reply_overflow_ = false;
    Log().info("RestClient::Perform url {}", MaskTokenInUrl(url));

    CURL* curl = handle_.get();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &RestClient::WriteReply);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_seconds_);
    WatchForAbort();
    const CURLcode code = Aborted() ? CURLE_ABORTED_BY_CALLBACK : curl_easy_perform(curl);
    last_retry_ = RetryOf(code, handle_.ResponseCode(), !reply_.empty());
    if (code != CURLE_OK) {
        if (reply_overflow_) {
            Log().error("curl_easy_perform() failed: reply longer than {} bytes", reply_limit_);
        } else {
            Log().error("curl_easy_perform() failed: {}", curl_easy_strerror(code));
        }
        return 4;
    }
    const long status = handle_.ResponseCode();
    if (status != 200) {
        Log().error("Url {}, status_code = {}", MaskTokenInUrl(url), status);
        return 12;
    }
    return 0;
}

int RestClient::Heartbeat(const RestSession& session, const std::string& log_path) {
    const std::string url = session.prefix + fmt::format("/hb?token={}&uid={}&upspeed={}&dlspeed={}&fp={}&ver={}",
                                                         session.token, session.uid, 0, 0, session.device_id,
                                                         kVersion);
    const int result = Perform(url);
    if (result != 0) return result;
    Log().info("hb: {}", reply_);
    Json::Value reply;
    bool wants_log = false;
    if (!ParseReplyObject(reply_, reply) || ReadFlag(reply, "log", wants_log) == JsonField::kWrong) {
        Log().error("Parse json failed: {}", reply_);
        return -1;
    }
    if (wants_log) {
        Log().info("upload log...");
        UploadLog(session, log_path);
    }
    return 0;
}

bool RestClient::PauseUnlessAborted(std::chrono::milliseconds wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (Aborted()) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, kAbortCheck));
    }
}

int RestClient::UploadLog(const RestSession& session, const std::string& log_path) {
    const std::string url =
        session.prefix + fmt::format("/log?token={}&uid={}&fp={}", session.token, session.uid, session.device_id);
    Log().info("UploadLog url {}", MaskTokenInUrl(url));
    Log().flush();  // the lines still buffered belong to the log sent
    std::string data;
    int32_t result = LoadFile(log_path, data);
    if (result != kSuccess) {
        Log().error("load log file failed: {}", ResultName(result));
        return result;
    }
    if (data.empty()) return 0;
    std::string body;
    result = GzipCompress(data, body);
    if (result != kSuccess) {
        Log().error("compress log failed: {}", ResultName(result));
        return result;
    }

    CURL* curl = handle_.get();
    RetryRound round(kLogAttempts, std::chrono::milliseconds(kFirstFarmPauseMs),
                     std::chrono::milliseconds(kLongestFarmPauseMs));
    std::chrono::milliseconds wait{0};
    for (;;) {
        handle_.Reset();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 20L);
        WatchForAbort();
        // No write callback of our own: the handle drops the reply, which nobody reads.
        const CURLcode code = Aborted() ? CURLE_ABORTED_BY_CALLBACK : curl_easy_perform(curl);
        if (code == CURLE_OK) {
            Log().info("UploadLog code = {}", handle_.ResponseCode());
            break;
        }
        Log().error("curl_easy_perform() failed: {}", curl_easy_strerror(code));
        if (Aborted() || !round.Next(RetryOf(code, 0, false), wait) || !PauseUnlessAborted(wait)) break;
    }
    return 0;
}

int RestClient::InitUpload(const RestSession& session, const std::string& remote_path, uint64_t size,
                           const std::string& digest, int32_t job_id, int32_t file_type, int hash_type,
                           const std::string& modified_time_text, InitUploadReply& reply) {
    const std::string url =
        session.prefix +
        fmt::format("/init_upload?size={}&path={}&digest={}&uid={}&jobid={}&file_type={}&token={}&fp={}&ver={}"
                    "&hash_type={}&last_modified_time={}",
                    size, UrlEscape(remote_path), digest, session.uid, job_id, file_type, session.token,
                    session.device_id, kVersion, hash_type, modified_time_text);
    Log().info("InitUpload...  {}", remote_path);
    const int result = Perform(url);
    if (result != 0) return result;
    Log().info("InitUpload return: {}  {}", remote_path, reply_);
    Json::Value object;
    if (!ParseReplyObject(reply_, object) || !ReadInitUploadReply(object, reply)) {
        Log().error("Parse json failed: {}", reply_);
        return -1;
    }
    return 0;
}

int RestClient::QueryDownloadFiles(const RestSession& session, int32_t job_id, int64_t from, std::string& reply) {
    const std::string url =
        session.prefix + fmt::format("/query_download_files?jobid={}&uid={}&from={}&count={}&token={}&ver={}",
                                     job_id, session.uid, from, 1000, session.token, kVersion);
    const int result = Perform(url);
    if (result == 0) {
        reply = reply_;
        Log().info("QueryDownloadFiles: {}", reply);
    }
    return result;
}

int RestClient::WalkDir(const RestSession& session, const std::string& dir, const std::string& walk_id,
                        std::string& reply) {
    const std::string url = session.prefix + fmt::format("/walk?dir={}&token={}&id={}&uid={}", UrlEscape(dir),
                                                         session.token, walk_id, session.uid);
    const int result = Perform(url);
    if (result == 0) reply = reply_;
    return result;
}

}  // namespace transfer
