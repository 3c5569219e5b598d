// Reading the farm's file-list replies (a "/query_download_files" page, a "/walk" result) into plain records, before
// the job store stores them. Pure functions of the reply text: any thread may call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace transfer {

// One file record of a list or walk reply.
struct ListedFile {
    int64_t id = 0;
    int32_t uid = 0;
    int32_t jobId = 0;
    int64_t fileSize = 0;
    std::string path;
    int64_t modifyTime = 0;
    std::string digest;
    int64_t digestTime = 0;
    int64_t updateTime = 0;
};

// One "/query_download_files" page.
struct DownloadListPage {
    int32_t status = 0;      // "Status" (0 when missing)
    int32_t fileCount = 0;   // "FileCount" (0 when missing)
    bool stopCheck = false;  // "IsHeartBeatTick" given and false
    bool hasFiles = false;   // a "Files" array was given
    std::vector<ListedFile> files;
};

// Reads a whole page: false when the reply is not a JSON object, its "Code" is not 0, its "HttpUrl" is not text,
// or any member is present with the wrong type (a record included).
bool ReadDownloadListPage(const std::string& reply, DownloadListPage& page);

// One "/walk" reply.
struct WalkReply {
    bool hasFiles = false;  // "files" is an array
    std::vector<ListedFile> files;
};

// Reads a whole walk result: false when the reply is not a JSON object, its "code" is not 0, it has no "files", or
// a record is unreadable. A "files" that is not an array reads as no files (hasFiles false).
bool ReadWalkReply(const std::string& reply, WalkReply& walk);

}  // namespace transfer
