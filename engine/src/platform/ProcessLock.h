// An exclusive advisory lock on a file that keeps a second process off what the file guards. It is held from
// Acquire until Release, destruction or the process's end: the kernel drops it however the process ends, so a lock
// left by a killed process is no lock. While held, the file holds the holder's process id. One owner thread.
#pragma once

#include <cstdint>
#include <string>

namespace transfer {

class ProcessLock {
public:
    ProcessLock() = default;
    ~ProcessLock();
    ProcessLock(const ProcessLock&) = delete;
    ProcessLock& operator=(const ProcessLock&) = delete;

    // Takes the lock without waiting, creating the file when missing. Returns 0 once held; kErrorFileBusy when
    // another open of the file holds it, with `holder` the process id the holder wrote (0 when unknown);
    // otherwise the failure of opening or locking the file, mapped from errno.
    int32_t Acquire(const std::string& path, long& holder);
    // Empties the file and lets the lock go; nothing when not held.
    void Release();

private:
    int fd_ = -1;
};

}  // namespace transfer
