/*
 * Moves file entries between the store and the workers by way of two queues, with one mutex
 * guarding both directions. A refill reads rows the store has just marked taken, wraps them as
 * entries and queues them in bulk; when the queue refuses them or something throws, the ids go
 * back to the store. Takes, drains and put-backs lower the count or return ids, and the dry mark
 * decides whether a take asks for more. Downloads add two records that refills consult: the
 * handed-out set and the pauses, the latter ended at the start of each download refill.
 */
#include "queue/DBQueue.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "platform/Log.h"

namespace transfer {

void DownloadEntryRelease::operator()(DownloadEntry* entry) const {
    // The id is read before the delete. ReleaseDownloadId locks the queue mutex, which is not
    // recursive, so a lease must not end on a thread that holds it.
    if (entry && queue) queue->ReleaseDownloadId(entry->id);
    delete entry;
}

DBQueue::DBQueue(LocalStorage& store) : store_(store) {}

void DBQueue::reload_up_entry(int32_t uid) {
    std::lock_guard<std::mutex> lock(lock_);
    int32_t room = kMaxWaiting - up_.count;
    if (room <= 0) return;
    // Room for every id the store may mark taken, made before it marks any: a throw after the marks then still
    // knows which files to give back.
    std::vector<uint64_t> ids;
    ids.reserve(static_cast<size_t>(room));
    std::vector<UploadFileRow> rows;
    store_.GetEntriesToUpload(rows, uid, room);
    for (const auto& row : rows) ids.push_back(row.id);
    // With 200 entries waiting the room is 56: reading all 56 rows leaves the mark clear, since
    // more may be pending, while reading 40 sets it.
    up_.store_dry = static_cast<int32_t>(rows.size()) < room;
    if (rows.empty()) return;

    bool accepted = false;
    int32_t n = 0;
    try {
        std::vector<std::unique_ptr<UploadEntry>> entries;
        entries.reserve(rows.size());
        for (auto& row : rows) entries.push_back(std::make_unique<UploadEntry>(std::move(row)));
        n = static_cast<int32_t>(entries.size());
        accepted = Enqueue(up_, entries);
    } catch (...) {
        store_.ResetUploadFiles(ids);
        throw;
    }
    Log().info("DBQueue::reload_up_entry result {} {} ", accepted ? "true" : "false", up_.count);
    if (accepted) {
        up_.ready.Raise();
    } else {
        store_.ResetUploadFiles(ids);
        // Enqueue adds to the count even when the queue refuses the entries, so the refusal is
        // undone here. A throw needs no such step, because the count is raised only after the bulk
        // call returns.
        up_.count -= n;
    }
}

void DBQueue::reload_dl_entry(int32_t uid) {
    std::lock_guard<std::mutex> lock(lock_);
    // Done before the room check, so that a full queue does not hold up pauses that are over, and
    // before the read below, which can then pick those files up.
    EndDownloadPauses();
    int32_t room = kMaxWaiting - down_.count;
    if (room <= 0) return;
    // As for uploads: room for every id marked, made before the marks.
    std::vector<uint64_t> marked;
    marked.reserve(static_cast<size_t>(room));
    std::vector<DownloadFileRow> rows;
    store_.GetEntriesToDownload(rows, uid, room);
    for (const auto& row : rows) marked.push_back(row.id);

    // A file still handed out stays with its holder. The store has just marked it taken, but it was pending and must
    // stay so: its holder's release does not touch the store, and a taken mark left behind would strand the file
    // until the next start.
    std::vector<std::unique_ptr<DownloadEntry>> entries;
    std::vector<uint64_t> ids;
    bool accepted = false;
    int32_t n = 0;
    try {
        std::vector<uint64_t> held;
        for (auto& row : rows) {
            if (handed_out_downloads_.count(row.id)) {
                held.push_back(row.id);
                continue;
            }
            ids.push_back(row.id);
            entries.push_back(std::make_unique<DownloadEntry>(std::move(row)));
        }
        if (!held.empty()) store_.ResetDownloadFiles(held);
        // Skipped files come back when their holders release them.
        down_.store_dry = static_cast<int32_t>(rows.size()) < room && held.empty();
        if (entries.empty()) return;
        n = static_cast<int32_t>(entries.size());
        accepted = Enqueue(down_, entries);
    } catch (...) {
        // None was queued: every mark goes, those of files still held included (their holders keep them).
        store_.ResetDownloadFiles(marked);
        throw;
    }
    Log().info("DBQueue::reload_dl_entry result {} {} {}", accepted ? "true" : "false", down_.count, n);
    if (accepted) {
        // The ids join the set after their entries are queued, but no worker can slip in between:
        // a take needs the lock held here.
        handed_out_downloads_.insert(ids.begin(), ids.end());
        down_.ready.Raise();
    } else {
        // Only the ids offered to the queue; the held ones were given back above.
        store_.ResetDownloadFiles(ids);
        down_.count -= n;
    }
}

void DBQueue::drain_up_entry() {
    std::lock_guard<std::mutex> lock(lock_);
    DrainUploads();
}

void DBQueue::drain_dl_entry() {
    std::lock_guard<std::mutex> lock(lock_);
    DrainDownloads();
}

void DBQueue::DrainUploads() {
    std::vector<uint64_t> ids = Drain(up_);
    if (!ids.empty()) store_.ResetUploadFiles(ids);
}

void DBQueue::DrainDownloads() {
    std::vector<uint64_t> ids = Drain(down_);
    // A waiting entry is a plain pointer and not yet a lease, so no deleter takes its id out of
    // the set. Left there, the id would make every later refill skip the file.
    for (uint64_t id : ids) handed_out_downloads_.erase(id);
    if (!ids.empty()) store_.ResetDownloadFiles(ids);
}

int32_t DBQueue::ControlUploadJob(int32_t uid, int32_t jobId, int32_t command, bool drain) {
    // Without a drain the queue lock is not taken, so a refill or a take may run alongside the
    // store's decision.
    if (!drain) return store_.ControlTheUploadJob(uid, jobId, command);
    std::lock_guard<std::mutex> lock(lock_);
    DrainUploads();
    return store_.ControlTheUploadJob(uid, jobId, command);
}

int32_t DBQueue::ControlDownloadJob(int32_t uid, int32_t jobId, int32_t command, bool drain) {
    if (!drain) return store_.ControlTheDownloadJob(uid, jobId, command);
    std::lock_guard<std::mutex> lock(lock_);
    DrainDownloads();
    return store_.ControlTheDownloadJob(uid, jobId, command);
}

std::unique_ptr<UploadEntry> DBQueue::TakeUploadEntry(int32_t uid, TransferWorker* taker) {
    std::lock_guard<std::mutex> lock(lock_);
    return TakeOf(up_, uid, taker, [this](uint64_t id) { store_.ResetUploadFiles({id}); });
}

DownloadLease DBQueue::TakeDownloadEntry(int32_t uid, TransferWorker* taker) {
    std::lock_guard<std::mutex> lock(lock_);
    std::unique_ptr<DownloadEntry> entry = TakeOf(down_, uid, taker, [this](uint64_t id) {
        // The entry becomes a lease only on return, so an entry of another user has its id erased
        // by hand here, under the lock already held.
        handed_out_downloads_.erase(id);
        store_.ResetDownloadFiles({id});
    });
    return DownloadLease(entry.release(), DownloadEntryRelease{this});
}

void DBQueue::PutBackUploadEntry(std::unique_ptr<UploadEntry> entry) {
    if (!entry) return;
    {
        std::lock_guard<std::mutex> lock(lock_);
        store_.ResetUploadFiles({entry->id});
    }
    // Outside the block above, because WakeRefill takes the queue lock itself.
    WakeUploadRefill();
}

void DBQueue::PutBackDownloadEntry(DownloadLease entry) {
    if (!entry) return;
    // Taken out of the lease so that its deleter does not run when this method ends. By then the
    // woken refill may have handed the file out again, and a late release would erase the new
    // holder's id.
    std::unique_ptr<DownloadEntry> held(entry.release());
    {
        std::lock_guard<std::mutex> lock(lock_);
        store_.ResetDownloadFiles({held->id});
        handed_out_downloads_.erase(held->id);
    }
    WakeDownloadRefill();
}

int32_t DBQueue::UploadCount() { return CountOf(up_); }

int32_t DBQueue::DownloadCount() { return CountOf(down_); }

// The number is a snapshot: it may be out of date as soon as the lock is released.
int32_t DBQueue::CountOf(const DirectionState& direction) {
    std::lock_guard<std::mutex> lock(lock_);
    return direction.count;
}

bool DBQueue::IsHandedOut(uint64_t fileId) {
    std::lock_guard<std::mutex> lock(lock_);
    return handed_out_downloads_.count(fileId) != 0;
}

void DBQueue::WakeUploadRefill() { WakeRefill(up_); }

void DBQueue::WakeDownloadRefill() { WakeRefill(down_); }

void DBQueue::WakeRefill(DirectionState& direction) {
    {
        std::lock_guard<std::mutex> lock(lock_);
        // Cleared before the signal, so that it cannot overwrite the mark set by the refill it
        // wakes.
        direction.store_dry = false;
    }
    direction.refill.Raise();
}

template <typename Entry>
bool DBQueue::Enqueue(Direction<Entry>& direction, std::vector<std::unique_ptr<Entry>>& entries) {
    bool accepted = direction.queue.enqueue_bulk(std::make_move_iterator(entries.begin()), entries.size());
    direction.count += static_cast<int32_t>(entries.size());
    return accepted;
}

template <typename Entry>
std::vector<uint64_t> DBQueue::Drain(Direction<Entry>& direction) {
    std::vector<uint64_t> ids;
    std::unique_ptr<Entry> entry;
    while (direction.queue.try_dequeue(entry)) {
        --direction.count;
        ids.push_back(entry->id);
    }
    direction.store_dry = true;
    return ids;
}

template <typename Entry, typename HandBack>
std::unique_ptr<Entry> DBQueue::TakeOf(Direction<Entry>& direction, int32_t uid, TransferWorker* taker,
                                       HandBack hand_back) {
    std::unique_ptr<Entry> entry;
    while (direction.queue.try_dequeue(entry)) {
        --direction.count;
        if (entry->uid == uid) break;
        hand_back(entry->id);
        // Needed for the null result: if the queue runs empty after this entry, the loop ends with
        // whatever the pointer still holds, which would be another user's entry.
        entry.reset();
    }
    if (entry && taker) taker->SetCurrentJobId(entry->jobId);
    WantRefillWhenLow(direction);
    return entry;
}

void DBQueue::WantRefillWhenLow(DirectionState& direction) {
    // The low mark is 128 of 256, so the take that brings the count from 129 to 128 raises the
    // signal, as do later ones until the count is above it again or the store is marked dry.
    if (direction.count <= kLowWater && !direction.store_dry) direction.refill.Raise();
}

void DBQueue::ReleaseDownloadId(uint64_t fileId) {
    std::lock_guard<std::mutex> lock(lock_);
    handed_out_downloads_.erase(fileId);
}

// The length is worked out afresh from the number of earlier rounds. With a first pause of 1000 ms
// and a longest of 10000, successive rounds give 1000, 2000, 4000, 8000 and then 10000, where the
// doubling stops.
std::chrono::milliseconds DBQueue::PauseDownload(uint64_t fileId, int32_t uid, std::chrono::milliseconds first,
                                                 std::chrono::milliseconds longest, int32_t cause) {
    std::lock_guard<std::mutex> lock(lock_);
    DownloadPause& pause = download_pauses_[fileId];
    // The set is keyed by end and id, so the old key must go before Wait changes the end;
    // otherwise it could no longer be found and would end the new pause early.
    if (pause.waiting) pause_ends_.erase({pause.end, fileId});
    std::chrono::milliseconds length = std::min(first, longest);
    for (int32_t round = 0; round < pause.rounds && length < longest; ++round) length = std::min(length * 2, longest);
    pause.uid = uid;
    pause.cause = cause;
    // The cap bounds both the counter and the doubling loop above.
    pause.rounds = std::min(pause.rounds + 1, 64);
    pause.length = length;
    Wait(fileId, pause);
    return length;
}

// The caller must already have removed the file's former key from pause_ends_. Rounds and length
// stay untouched, so a wait repeated after a store failure is no longer than the last.
void DBQueue::Wait(uint64_t fileId, DownloadPause& pause) {
    pause.end = Clock::now() + pause.length;
    pause.waiting = true;
    pause_ends_.emplace(pause.end, fileId);
    // The refill thread sleeps until its period or an earlier pause's end: one that ends sooner wakes it to plan anew.
    if (pause.end < planned_wake_) {
        planned_wake_ = pause.end;
        down_.refill.Raise();
    }
}

void DBQueue::ForgetDownloadPause(uint64_t fileId) {
    std::lock_guard<std::mutex> lock(lock_);
    const auto found = download_pauses_.find(fileId);
    if (found == download_pauses_.end()) return;
    // The planned wake-up is left alone: at worst the refill thread wakes sooner than needed and
    // plans anew.
    if (found->second.waiting) pause_ends_.erase({found->second.end, fileId});
    download_pauses_.erase(found);
}

// Not a mere query: it records the planned wake-up that Wait compares against, so it belongs to
// the refill thread, just before it sleeps.
std::chrono::milliseconds DBQueue::UntilDownloadPauseEnds() {
    std::lock_guard<std::mutex> lock(lock_);
    if (pause_ends_.empty()) {
        planned_wake_ = Clock::time_point::max();
        return std::chrono::milliseconds::max();
    }
    planned_wake_ = pause_ends_.begin()->first;
    // Rounded up, so the sleep does not fall short of the end: 2.3 ms left gives 3. An end already
    // past gives 1 instead of zero or a negative wait.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(planned_wake_ - Clock::now());
    return std::max(left, std::chrono::milliseconds(1));
}

bool DBQueue::DownloadWaited(uint64_t fileId) {
    std::lock_guard<std::mutex> lock(lock_);
    // The record outlives the pause itself, so this holds during the wait and in the rounds after
    // it, until the record is dropped.
    return download_pauses_.count(fileId) != 0;
}

int32_t DBQueue::DownloadWaitCause(uint64_t fileId) {
    std::lock_guard<std::mutex> lock(lock_);
    const auto found = download_pauses_.find(fileId);
    // Zero is also the answer for a pause recorded with the default cause.
    return found == download_pauses_.end() ? 0 : found->second.cause;
}

// Every ended pause leaves pause_ends_ here, but its record stays with its rounds, so that a
// further failure waits longer.
void DBQueue::EndDownloadPauses() {
    const Clock::time_point now = Clock::now();
    std::vector<std::pair<uint64_t, int32_t>> ended;
    while (!pause_ends_.empty() && pause_ends_.begin()->first <= now) {
        const uint64_t id = pause_ends_.begin()->second;
        pause_ends_.erase(pause_ends_.begin());
        DownloadPause& pause = download_pauses_[id];
        pause.waiting = false;
        // Handed out meanwhile (a start of its job): its holder decides what follows.
        if (handed_out_downloads_.count(id) == 0) ended.emplace_back(id, pause.uid);
    }
    if (ended.empty()) return;
    std::vector<uint64_t> pending;
    if (store_.EndDownloadWaits(ended, pending) != 0) {
        // Still taken in the store: they wait once more rather than stay taken until the next start.
        for (const auto& file : ended) Wait(file.first, download_pauses_[file.first]);
        return;
    }
    // A file whose row is gone or finished meanwhile (a deleted job) waits no more: its rounds go with it.
    const std::unordered_set<uint64_t> still(pending.begin(), pending.end());
    for (const auto& file : ended) {
        if (still.count(file.first) == 0) download_pauses_.erase(file.first);
    }
    // Matters when the queue is full and the calling refill returns without reading: the next take
    // at or below the low mark can then ask for these files.
    if (!pending.empty()) down_.store_dry = false;
}

}  // namespace transfer
