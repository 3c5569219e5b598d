// One file handed to the upload side: the stored row as the refill read it, plus the reply of its upload initiation,
// which the worker fills for a block-wise upload. Owned by the upload queue while it waits, then by the worker (or
// the assembly task it hands the entry to) or the drain that took it out; never shared between threads.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "store/LocalStorage.h"

namespace transfer {

struct UploadEntry : UploadFileRow {
    UploadEntry() = default;
    explicit UploadEntry(UploadFileRow row) : UploadFileRow(std::move(row)) {}

    int32_t initCode = -1;  // "code" of the initiation reply; -1 until a reply
    std::string initMsg;
    int32_t blockSize = 0;
    int32_t blockCount = 0;
    std::string uploadId;
    std::vector<int32_t> missingBlocks;  // blocks the server lacks, in reply order
};

}  // namespace transfer
