// One block of a block-wise upload. Created, read and released by its LargeFileUpload call on the worker's thread;
// while its block task runs, the task alone touches it, and `result` is the task's last write, after which the task
// wakes the worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace transfer {

struct FileBlock {
    std::string upload_id;
    int32_t index = 0;
    int32_t job_id = 0;
    std::vector<char> data;  // emptied as soon as the block's outcome is known
    std::string digest;      // SHA-1 of data, hexadecimal
    int64_t size = 0;
    int64_t sent = 0;     // handed to libcurl in the current attempt
    int64_t counted = 0;  // reported to the progress bookkeeping in the current attempt
    // 0 in work, 200 taken by the server, else the code of the last attempt (17 when aborted).
    std::atomic<int32_t> result{0};
};

}  // namespace transfer
