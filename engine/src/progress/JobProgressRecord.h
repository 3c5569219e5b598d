// The progress record of one job and direction, owned by TransferFeedback's maps and touched only under its
// progress lock.
#pragma once

#include <cstdint>

namespace transfer {

struct JobProgressRecord {
    int32_t jobId = 0;  // as the store gave it (0 when the store has no row for the job)
    int32_t uid = 0;
    int64_t lastBytes = 0;    // doneBytes at the last speed reading
    int64_t lastTime = 0;     // clock in ms of the last speed reading
    int64_t doneBytes = 0;    // bytes counted live
    int64_t storedBytes = 0;  // the job's upload_bytes or download_bytes as the store holds it
    int64_t totalBytes = 0;
    int32_t status = 0;  // 1 transferring, 2 stopped, 3 done, as last known here
    int32_t fileCount = 0;
    int32_t doneFileCount = 0;
    uint8_t instantMark = 0;  // 7 after a file the server already held, until a query reports it
};

}  // namespace transfer
