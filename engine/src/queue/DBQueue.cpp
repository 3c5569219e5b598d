#include "queue/DBQueue.h"

#include <iterator>
#include <utility>

#include "platform/Log.h"

namespace transfer {

void DownloadEntryRelease::operator()(DownloadEntry* entry) const {
    if (entry && queue) queue->ReleaseDownloadId(entry->id);
    delete entry;
}

DBQueue::DBQueue(LocalStorage& store) : store_(store) {}

void DBQueue::reload_up_entry(int32_t uid) {
    std::lock_guard<std::mutex> lock(lock_);
    int32_t room = kMaxWaiting - upload_count_;
    if (room <= 0) return;
    std::vector<UploadFileRow> rows;
    store_.GetEntriesToUpload(rows, uid, room);
    upload_store_dry_ = static_cast<int32_t>(rows.size()) < room;
    if (rows.empty()) return;

    std::vector<std::unique_ptr<UploadEntry>> entries;
    entries.reserve(rows.size());
    for (auto& row : rows) entries.push_back(std::make_unique<UploadEntry>(std::move(row)));
    const int32_t n = static_cast<int32_t>(entries.size());
    bool accepted = upload_queue_.enqueue_bulk(std::make_move_iterator(entries.begin()), entries.size());
    upload_count_ += n;
    Log().info("DBQueue::reload_up_entry result {} {} ", accepted ? "true" : "false", upload_count_);
    if (accepted) {
        upload_ready_.Raise();
    } else {
        std::vector<uint64_t> ids;
        for (const auto& row : rows) ids.push_back(row.id);
        store_.ResetUploadFiles(ids);
        upload_count_ -= n;
    }
}

void DBQueue::reload_dl_entry(int32_t uid) {
    std::lock_guard<std::mutex> lock(lock_);
    int32_t room = kMaxWaiting - download_count_;
    if (room <= 0) return;
    std::vector<DownloadFileRow> rows;
    store_.GetEntriesToDownload(rows, uid, room);

    // A file still handed out stays with its holder. The store has just marked it taken, but it was pending and must
    // stay so: its holder's release does not touch the store, and a taken mark left behind would strand the file
    // until the next start.
    std::vector<std::unique_ptr<DownloadEntry>> entries;
    std::vector<uint64_t> ids;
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
    download_store_dry_ = static_cast<int32_t>(rows.size()) < room && held.empty();
    if (entries.empty()) return;

    const int32_t n = static_cast<int32_t>(entries.size());
    bool accepted = download_queue_.enqueue_bulk(std::make_move_iterator(entries.begin()), entries.size());
    download_count_ += n;
    Log().info("DBQueue::reload_dl_entry result {} {} {}", accepted ? "true" : "false", download_count_, n);
    if (accepted) {
        handed_out_downloads_.insert(ids.begin(), ids.end());
        download_ready_.Raise();
    } else {
        store_.ResetDownloadFiles(ids);
        download_count_ -= n;
    }
}

void DBQueue::drain_up_entry() {
    std::lock_guard<std::mutex> lock(lock_);
    std::vector<uint64_t> ids;
    std::unique_ptr<UploadEntry> entry;
    while (upload_queue_.try_dequeue(entry)) {
        --upload_count_;
        ids.push_back(entry->id);
    }
    if (!ids.empty()) store_.ResetUploadFiles(ids);
    upload_store_dry_ = true;
}

void DBQueue::drain_dl_entry() {
    std::lock_guard<std::mutex> lock(lock_);
    std::vector<uint64_t> ids;
    std::unique_ptr<DownloadEntry> entry;
    while (download_queue_.try_dequeue(entry)) {
        --download_count_;
        ids.push_back(entry->id);
        handed_out_downloads_.erase(entry->id);
    }
    if (!ids.empty()) store_.ResetDownloadFiles(ids);
    download_store_dry_ = true;
}

std::unique_ptr<UploadEntry> DBQueue::TakeUploadEntry(int32_t uid) {
    std::lock_guard<std::mutex> lock(lock_);
    std::unique_ptr<UploadEntry> entry;
    while (upload_queue_.try_dequeue(entry)) {
        --upload_count_;
        if (entry->uid == uid) break;
        store_.ResetUploadFiles({entry->id});
        entry.reset();
    }
    WantRefillWhenLow(upload_count_, upload_store_dry_, upload_refill_);
    return entry;
}

DownloadLease DBQueue::TakeDownloadEntry(int32_t uid) {
    std::lock_guard<std::mutex> lock(lock_);
    std::unique_ptr<DownloadEntry> entry;
    while (download_queue_.try_dequeue(entry)) {
        --download_count_;
        if (entry->uid == uid) break;
        handed_out_downloads_.erase(entry->id);
        store_.ResetDownloadFiles({entry->id});
        entry.reset();
    }
    WantRefillWhenLow(download_count_, download_store_dry_, download_refill_);
    return DownloadLease(entry.release(), DownloadEntryRelease{this});
}

void DBQueue::PutBackUploadEntry(std::unique_ptr<UploadEntry> entry) {
    if (!entry) return;
    const uint64_t id = entry->id;
    std::lock_guard<std::mutex> lock(lock_);
    if (upload_queue_.enqueue(std::move(entry))) {
        ++upload_count_;
        upload_ready_.Raise();
    } else {
        store_.ResetUploadFiles({id});
    }
}

void DBQueue::PutBackDownloadEntry(DownloadLease entry) {
    if (!entry) return;
    const uint64_t id = entry->id;
    std::lock_guard<std::mutex> lock(lock_);
    // The id stays handed out: the entry moves from the worker back into the queue.
    if (download_queue_.enqueue(std::unique_ptr<DownloadEntry>(entry.release()))) {
        ++download_count_;
        download_ready_.Raise();
    } else {
        handed_out_downloads_.erase(id);
        store_.ResetDownloadFiles({id});
    }
}

int32_t DBQueue::UploadCount() {
    std::lock_guard<std::mutex> lock(lock_);
    return upload_count_;
}

int32_t DBQueue::DownloadCount() {
    std::lock_guard<std::mutex> lock(lock_);
    return download_count_;
}

bool DBQueue::IsHandedOut(uint64_t fileId) {
    std::lock_guard<std::mutex> lock(lock_);
    return handed_out_downloads_.count(fileId) != 0;
}

void DBQueue::WakeUploadRefill() {
    {
        std::lock_guard<std::mutex> lock(lock_);
        upload_store_dry_ = false;
    }
    upload_refill_.Raise();
}

void DBQueue::WakeDownloadRefill() {
    {
        std::lock_guard<std::mutex> lock(lock_);
        download_store_dry_ = false;
    }
    download_refill_.Raise();
}

void DBQueue::WantRefillWhenLow(int32_t count, bool store_dry, WorkSignal& refill) {
    if (count <= kLowWater && !store_dry) refill.Raise();
}

void DBQueue::ReleaseDownloadId(uint64_t fileId) {
    std::lock_guard<std::mutex> lock(lock_);
    handed_out_downloads_.erase(fileId);
}

}  // namespace transfer
