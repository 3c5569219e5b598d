#include "rest/DownloadListReply.h"

#include <memory>
#include <utility>

#include <json/json.h>

namespace transfer {

namespace {

// Reads the members in their fixed order; reading stops at the first missing one, and the record keeps what was
// read before it. False when a member is present with the wrong type: the record, and so its reply, is unreadable.
bool ParseDownloadFileRecord(const Json::Value& record, ListedFile& file) {
    if (!record.isObject()) return false;
    enum class Kind { kInt64, kUInt32, kText };
    struct Member {
        const char* name;
        Kind kind;
        void* target;
    };
    const Member members[] = {
        {"Id", Kind::kInt64, &file.id},
        {"Uid", Kind::kUInt32, &file.uid},
        {"JobId", Kind::kUInt32, &file.jobId},
        {"FileSize", Kind::kInt64, &file.fileSize},
        {"Path", Kind::kText, &file.path},
        {"ModifyTime", Kind::kInt64, &file.modifyTime},
        {"Digest", Kind::kText, &file.digest},
        {"DigestTime", Kind::kInt64, &file.digestTime},
        {"UpdateTime", Kind::kInt64, &file.updateTime},
    };
    for (const Member& member : members) {
        if (!record.isMember(member.name)) return true;
        const Json::Value& value = record[member.name];
        switch (member.kind) {
            case Kind::kInt64:
                if (!value.isInt64()) return false;
                *static_cast<int64_t*>(member.target) = value.asInt64();
                break;
            case Kind::kUInt32:
                if (!value.isUInt()) return false;
                *static_cast<int32_t*>(member.target) = static_cast<int32_t>(value.asUInt());
                break;
            case Kind::kText:
                if (!value.isString()) return false;
                *static_cast<std::string*>(member.target) = value.asString();
                break;
        }
    }
    return true;
}

bool ParseJson(const std::string& text, Json::Value& root) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
}

// Every record of a "Files"/"files" array, or false when one is unreadable.
bool ParseFileArray(const Json::Value& files, std::vector<ListedFile>& out) {
    for (const Json::Value& record : files) {
        ListedFile file;
        if (!ParseDownloadFileRecord(record, file)) return false;
        out.push_back(std::move(file));
    }
    return true;
}

// An integer member that is 0 when missing; false when present with another type.
bool OptionalInt(const Json::Value& root, const char* name, int32_t& out) {
    if (!root.isMember(name)) {
        out = 0;
        return true;
    }
    if (!root[name].isInt()) return false;
    out = root[name].asInt();
    return true;
}

}  // namespace

bool ReadDownloadListPage(const std::string& reply, DownloadListPage& page) {
    Json::Value root;
    if (!ParseJson(reply, root) || !root.isObject()) return false;
    if (!root["Code"].isInt() || root["Code"].asInt() != 0) return false;
    int32_t replyStatus = 0;
    int32_t replyCount = 0;
    if (!OptionalInt(root, "Status", replyStatus) || !OptionalInt(root, "FileCount", replyCount)) return false;
    if (!root["HttpUrl"].isString()) return false;
    bool replyStopCheck = false;
    if (root.isMember("IsHeartBeatTick")) {
        const Json::Value& tick = root["IsHeartBeatTick"];
        if (!tick.isBool() && !tick.isNumeric()) return false;
        replyStopCheck = !tick.asBool();
    }
    std::vector<ListedFile> files;
    const bool hasFiles = root["Files"].isArray();
    if (hasFiles && !ParseFileArray(root["Files"], files)) return false;
    page.status = replyStatus;
    page.fileCount = replyCount;
    page.stopCheck = replyStopCheck;
    page.hasFiles = hasFiles;
    page.files = std::move(files);
    return true;
}

bool ReadWalkReply(const std::string& reply, WalkReply& walk) {
    Json::Value root;
    if (!ParseJson(reply, root) || !root.isObject()) return false;
    if (!root["code"].isInt() || root["code"].asInt() != 0) return false;
    if (!root.isMember("files")) return false;
    if (!root["files"].isArray()) return true;
    std::vector<ListedFile> files;
    if (!ParseFileArray(root["files"], files)) return false;
    walk.hasFiles = true;
    walk.files = std::move(files);
    return true;
}

}  // namespace transfer
