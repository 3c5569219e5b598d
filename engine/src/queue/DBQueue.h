// DBQueue: the two work queues between the job store and the workers. The refill threads top them up from the store
// (at most kMaxWaiting entries wait per queue), workers take one entry at a time, and drains hand everything waiting
// back to the store as pending when the order of work must change. Owned by the context, which outlives every
// thread that uses it; any thread may call. Every operation runs under the queue lock, which is taken before the
// store lock and never while it is held.
//
// Job control runs its drain and the store's decision under the queue lock (Control*Job), so that no refill falls
// between the two: once a stop or a delete has returned, nothing of the job waits in a queue. A worker's take
// records the entry's job as the worker's current job under the same lock, so that the stop marks set after the
// decision reach every worker that took a file of the job before it, and an entry put back goes to the store as
// pending, never into the queue, where it would be handed out again.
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
// caused it calls Wake*Refill. A drain holds these take-time wake-ups back until that call. The refill threads' period
// stays as the fallback, so a refill may run at any moment between two operations: what must hold together runs
// under one hold of the queue lock.
//
// A download file whose cause can pass (a full or refusing disk, replies cut again and again) waits out a pause that
// grows per file: its row stays marked taken, and the first refill after the pause makes it pending again (unless it
// is handed out by then: a start of its job hands it out at once). The pauses live here only: a new engine's start-up
// reset hands every file out anyway.
//
// Each direction also holds its workers' shared view of the farm (rest/RetryPolicy.h): a farm that stops answering
// pauses every worker of the direction before its next take, and the pause's early end raises the ready signal.
#pragma once

#include <concurrentqueue/concurrentqueue.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/Thread.h"
#include "queue/DownloadEntry.h"
#include "rest/RetryPolicy.h"
#include "queue/TransferWorker.h"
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
    // The store's job control of a command, after a drain of the direction's queue when `drain` is set, both under
    // the queue lock. The store's result.
    int32_t ControlUploadJob(int32_t uid, int32_t jobId, int32_t command, bool drain);
    int32_t ControlDownloadJob(int32_t uid, int32_t jobId, int32_t command, bool drain);

    // A worker takes the next entry of the user `uid`; null when none waits. An entry of another user (queued
    // before a change of login) is handed back to the store as pending, never to the worker. The entry's job
    // becomes `taker`'s current job before the queue lock is released.
    std::unique_ptr<UploadEntry> TakeUploadEntry(int32_t uid, TransferWorker* taker = nullptr);
    DownloadLease TakeDownloadEntry(int32_t uid, TransferWorker* taker = nullptr);
    // A worker whose job was stopped between taking an entry and starting it puts the entry back: pending in the
    // store again, and the refill is woken (a start may have come since).
    void PutBackUploadEntry(std::unique_ptr<UploadEntry> entry);
    void PutBackDownloadEntry(DownloadLease entry);

    int32_t UploadCount();
    int32_t DownloadCount();
    // Whether the download file is handed out (waiting or held by a worker).
    bool IsHandedOut(uint64_t fileId);

    // The user's download file, left marked taken by its worker, waits: `first` after its first round, twice as long
    // after each further one, at most `longest`. `cause` is the code it waits with. Returns the pause. Call once the
    // worker released the file.
    std::chrono::milliseconds PauseDownload(uint64_t fileId, int32_t uid, std::chrono::milliseconds first,
                                            std::chrono::milliseconds longest, int32_t cause = 0);
    // The file ended otherwise (arrived, given up, pending again): its next pause starts again from the first.
    void ForgetDownloadPause(uint64_t fileId);
    // How long the download refill may wait before a pause ends; milliseconds::max() when no file waits.
    std::chrono::milliseconds UntilDownloadPauseEnds();
    // Whether the file waited out a pause since it last ended otherwise: its rounds are waiting rounds.
    bool DownloadWaited(uint64_t fileId);
    // The code the file waited its last pause with, 0 when it did not wait since it last ended otherwise.
    int32_t DownloadWaitCause(uint64_t fileId);
    // The workers' views of the farm, one per direction.
    FarmPause& DownloadFarm() { return download_farm_; }
    FarmPause& UploadFarm() { return upload_farm_; }

    // Files may have become pending in the store: the next take-time wake-ups are allowed again, and the refill
    // thread runs now. Call without the queue lock.
    void WakeUploadRefill();
    void WakeDownloadRefill();
    // Raised when entries were queued; idle workers wait on these.
    WorkSignal& UploadReady() { return up_.ready; }
    WorkSignal& DownloadReady() { return down_.ready; }
    // Raised when a refill is wanted; the refill threads wait on these.
    WorkSignal& UploadRefillWanted() { return up_.refill; }
    WorkSignal& DownloadRefillWanted() { return down_.refill; }

private:
    friend struct DownloadEntryRelease;

    // What each direction has. The count and the dry mark are under the queue lock.
    struct DirectionState {
        int32_t count = 0;  // entries waiting in the queue
        // The last refill left no pending file in the store, or a drain waits for its caller's wake-up.
        bool store_dry = false;
        WorkSignal ready;
        WorkSignal refill;
    };
    template <typename Entry>
    struct Direction : DirectionState {
        moodycamel::ConcurrentQueue<std::unique_ptr<Entry>> queue;
    };

    // A download file that waited out a pause: its user and rounds, and while it waits the end of its pause (also in
    // pause_ends_, in the order they end).
    using Clock = std::chrono::steady_clock;
    struct DownloadPause {
        int32_t uid = 0;
        int32_t rounds = 0;
        int32_t cause = 0;  // of the last pause
        std::chrono::milliseconds length{0};  // of the last pause
        Clock::time_point end{};
        bool waiting = false;
    };

    void ReleaseDownloadId(uint64_t fileId);
    // Under the queue lock: the files whose pause has ended are pending again, unless they are handed out already.
    void EndDownloadPauses();
    // Under the queue lock: the file waits its pause's length from now.
    void Wait(uint64_t fileId, DownloadPause& pause);
    // Under the queue lock: queues the entries in one bulk and counts them; whether the queue took them.
    template <typename Entry>
    static bool Enqueue(Direction<Entry>& direction, std::vector<std::unique_ptr<Entry>>& entries);
    // Under the queue lock: takes every waiting entry out and holds the take-time wake-ups back; their ids.
    template <typename Entry>
    static std::vector<uint64_t> Drain(Direction<Entry>& direction);
    // Under the queue lock: the drains' work.
    void DrainUploads();
    void DrainDownloads();
    // Under the queue lock: the next waiting entry of the user, or null; an entry of another user goes to
    // `hand_back` (its id) and is released. The entry's job becomes the taker's current job.
    template <typename Entry, typename HandBack>
    static std::unique_ptr<Entry> TakeOf(Direction<Entry>& direction, int32_t uid, TransferWorker* taker,
                                         HandBack hand_back);
    int32_t CountOf(const DirectionState& direction);
    void WakeRefill(DirectionState& direction);
    // Under the queue lock, after a take.
    static void WantRefillWhenLow(DirectionState& direction);

    LocalStorage& store_;
    std::mutex lock_;  // the queue lock: both directions' queues, counts and dry marks, the handed-out set
    Direction<UploadEntry> up_;
    Direction<DownloadEntry> down_;
    FarmPause download_farm_{down_.ready};
    FarmPause upload_farm_{up_.ready};
    std::unordered_set<uint64_t> handed_out_downloads_;

    // Under the queue lock: the files that waited, by id.
    std::unordered_map<uint64_t, DownloadPause> download_pauses_;
    std::set<std::pair<Clock::time_point, uint64_t>> pause_ends_;
    // The end the refill thread last planned to wake for; a pause that ends sooner wakes it.
    Clock::time_point planned_wake_ = Clock::time_point::max();
};

}  // namespace transfer
