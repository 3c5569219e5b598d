// An exclusive advisory lock on a file that keeps a second process off what the file guards. It is held from
// Acquire until Release, destruction or the end of the process that took it: the kernel drops it however the
// process ends, so a lock left by a killed process is no lock. A child made by fork() never holds it: the lock
// belongs to the open file, which fork() shares, so the child's copy of the descriptor is closed in the child at the
// fork and the child's lock counts as not held (the child never empties the file nor lets the parent's lock go).
// While held, the file holds the holder's process id. The file is only used when it is a regular file with one
// link: a link or anything else planted at its name is refused, never followed, opened in a way that blocks, or
// emptied. One owner thread; fork() may come from any thread.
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
    // another process holds it, with `holder` the process id the holder wrote (0 when unknown); kErrorLeavesFolder
    // when anything but a regular file with one link stands at the name (a symbolic or hard link, a pipe, a
    // folder); otherwise the failure of opening or locking the file, mapped from errno.
    int32_t Acquire(const std::string& path, long& holder);
    // Empties the file and lets the lock go; nothing when not held (in a forked child, ever).
    void Release();

private:
    // The child's side of fork(): closes the child's copies of the held locks' descriptors.
    static void LetGoInChild();

    int fd_ = -1;
    ProcessLock* next_ = nullptr;  // the list of held locks that a forked child lets go of
};

}  // namespace transfer
