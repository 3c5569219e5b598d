// DBQueue: the two work queues between the job store and the workers. The refill threads top them up from the store
// (at most kMaxWaiting entries wait per queue), workers take one entry at a time, and drains hand everything waiting
// back to the store as pending when the order of work must change. Owned by the context, which outlives every
// thread that uses it; any thread may call. Every operation runs under the queue lock, which is taken before the
// store lock and never while it is held.
//
// The download side also keeps the ids of every file handed out and not yet released (waiting, or in a worker's
// hands): a refill skips them, leaving them pending in the store, so a restart or refresh that makes such a file
// pending cannot hand it to a second worker, and its release lets the next refill take it. A worker holds its
// download entry as a DownloadLease, whose end releases the id.
//
// Nobody waits on a clock for work. A refill that queues entries, or a put-back, raises the direction's ready signal
// that idle workers wait on. A take that leaves kLowWater entries or fewer (an idle worker finds none) raises the
// refill signal that the refill thread waits on, unless the last refill found the store without more pending files:
// then only an outside event may have made files pending (an add, a reset, a change of order or user), and whoever
// caused it calls Wake*Refill. A drain holds these take-time wake-ups back until that call, so that a refill cannot
// slip in between a drain and the store change it prepares. The refill threads' period stays as the fallback.
#pragma once

#include <concurrentqueue/concurrentqueue.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "platform/Thread.h"
#include "queue/DownloadEntry.h"
#include "queue/UploadEntry.h"
#include "store/LocalStorage.h"

namespace transfer {

class DBQueue;

// Ends a worker's hold on a download entry: the entry is released and its file id leaves the handed-out set.
struct DownloadEntryRelease {
    DBQueue* queue = nullptr;
    void operator()(DownloadEntry* entry) const;
};
using DownloadLease = std::unique_ptr<DownloadEntry, DownloadEntryRelease>;

class DBQueue {
public:
    static constexpr int32_t kMaxWaiting = 256;
    static constexpr int32_t kLowWater = kMaxWaiting / 2;

    explicit DBQueue(LocalStorage& store);
    DBQueue(const DBQueue&) = delete;
    DBQueue& operator=(const DBQueue&) = delete;

    // Refills from the store's pending files of the user, best priority first, up to kMaxWaiting waiting.
    void reload_up_entry(int32_t uid);
    void reload_dl_entry(int32_t uid);
    // Hands every waiting entry back to the store as pending.
    void drain_up_entry();
    void drain_dl_entry();

    // A worker takes the next entry of the user `uid`; null when none waits. An entry of another user (queued
    // before a change of login) is handed back to the store as pending, never to the worker.
    std::unique_ptr<UploadEntry> TakeUploadEntry(int32_t uid);
    DownloadLease TakeDownloadEntry(int32_t uid);
    // A worker whose job was stopped between taking an entry and starting it puts the entry back.
    void PutBackUploadEntry(std::unique_ptr<UploadEntry> entry);
    void PutBackDownloadEntry(DownloadLease entry);

    int32_t UploadCount();
    int32_t DownloadCount();
    // Whether the download file is handed out (waiting or held by a worker).
    bool IsHandedOut(uint64_t fileId);

    // Files may have become pending in the store: the next take-time wake-ups are allowed again, and the refill
    // thread runs now. Call without the queue lock.
    void WakeUploadRefill();
    void WakeDownloadRefill();
    // Raised when entries were queued; idle workers wait on these.
    WorkSignal& UploadReady() { return upload_ready_; }
    WorkSignal& DownloadReady() { return download_ready_; }
    // Raised when a refill is wanted; the refill threads wait on these.
    WorkSignal& UploadRefillWanted() { return upload_refill_; }
    WorkSignal& DownloadRefillWanted() { return download_refill_; }

private:
    friend struct DownloadEntryRelease;
    void ReleaseDownloadId(uint64_t fileId);
    // Under the queue lock, after a take left `count` waiting.
    static void WantRefillWhenLow(int32_t count, bool store_dry, WorkSignal& refill);

    LocalStorage& store_;
    std::mutex lock_;  // the queue lock: both queues, both counts, the handed-out set
    moodycamel::ConcurrentQueue<std::unique_ptr<UploadEntry>> upload_queue_;
    moodycamel::ConcurrentQueue<std::unique_ptr<DownloadEntry>> download_queue_;
    int32_t upload_count_ = 0;
    int32_t download_count_ = 0;
    std::unordered_set<uint64_t> handed_out_downloads_;
    // The last refill left no pending file in the store, or a drain waits for its caller's wake-up.
    bool upload_store_dry_ = false;
    bool download_store_dry_ = false;
    WorkSignal upload_ready_;
    WorkSignal download_ready_;
    WorkSignal upload_refill_;
    WorkSignal download_refill_;
};

}  // namespace transfer
