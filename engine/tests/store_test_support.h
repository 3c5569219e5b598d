// Shared fixture of the job-store tests: a fresh copy of the built template "storage.dat" in a temporary work
// directory, the store opened on it, and a second connection of our own to arrange and inspect rows.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "platform/Log.h"
#include "store/LocalStorage.h"

namespace store_test {

namespace fs = std::filesystem;

// A second connection on the store file, as another process reading "storage.dat" would hold one.
class Peer {
public:
    explicit Peer(const std::string& path) { sqlite3_open(path.c_str(), &db_); }
    ~Peer() { sqlite3_close_v2(db_); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    void Exec(const std::string& sql) {
        char* error = nullptr;
        const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
        if (rc != SQLITE_OK) ADD_FAILURE() << "exec failed: " << sql << ": " << (error != nullptr ? error : "");
        sqlite3_free(error);
    }
    // First column of the first row as integer (0 without a row).
    int64_t Int(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        int64_t value = 0;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
            value = sqlite3_column_int64(stmt, 0);
        } else {
            ADD_FAILURE() << "query failed: " << sql << ": " << sqlite3_errmsg(db_);
        }
        sqlite3_finalize(stmt);
        return value;
    }
    std::string Text(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        std::string value;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(stmt, 0);
            if (text != nullptr) value = reinterpret_cast<const char*>(text);
        } else {
            ADD_FAILURE() << "query failed: " << sql << ": " << sqlite3_errmsg(db_);
        }
        sqlite3_finalize(stmt);
        return value;
    }
    sqlite3* db() { return db_; }

private:
    sqlite3* db_ = nullptr;
};

// Another connection inside a write transaction: while it lives, no other connection can write (readers still
// read, the store being in write-ahead-log mode).
class Locker {
public:
    explicit Locker(const std::string& path) : peer_(path) { peer_.Exec("BEGIN IMMEDIATE"); }
    ~Locker() { peer_.Exec("COMMIT"); }
    Locker(const Locker&) = delete;
    Locker& operator=(const Locker&) = delete;

private:
    Peer peer_;
};

// A latch in a write of the test's own: the write waits until Release, so that the writes that come meanwhile queue
// up behind it (through WriteTogether, or handed to the store side).
class HeldWrite {
public:
    // The write to run: it waits until Release.
    std::function<int()> Write() {
        return [this] {
            std::unique_lock<std::mutex> hold(lock_);
            holding_ = true;
            changed_.notify_all();
            changed_.wait(hold, [this] { return released_; });
            return 0;
        };
    }
    void AwaitHolding() {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [this] { return holding_; });
    }
    void Release() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            released_ = true;
        }
        changed_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool holding_ = false;
    bool released_ = false;
};

// The engine's log lines, "<level> <text>" each, collected while it lives.
class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<Sink>()) {
        sink_->set_pattern("%l %v");
        auto logger = std::make_shared<spdlog::logger>("transfer", sink_);
        logger->set_level(spdlog::level::trace);
        transfer::SetLog(logger);
    }
    ~LogCapture() { transfer::SetLog(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    // True when some line holds `fragment` (which may span the line end, "\n").
    bool Has(const std::string& fragment) const { return Text().find(fragment) != std::string::npos; }
    // The lines so far; engine threads may still be writing more.
    std::string Text() const { return sink_->Text(); }

private:
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::string Text() {
            std::lock_guard<std::mutex> hold(mutex_);
            return lines_;
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& message) override {
            spdlog::memory_buf_t line;
            formatter_->format(message, line);
            lines_.append(line.data(), line.size());
        }
        void flush_() override {}

    private:
        std::string lines_;
    };
    std::shared_ptr<Sink> sink_;
};

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/store_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // The tests run in the build's lib/ folder, where the build puts the template store.
        ASSERT_TRUE(fs::copy_file("storage.dat", dir_ + "/storage.dat"));
        Open();
    }
    void TearDown() override {
        peer_.reset();
        store_.reset();
        fs::remove_all(dir_);
    }
    // (Re)opens the store, as an engine start would; the short busy timeout keeps the locked-file cases quick.
    void Open(int busyTimeoutMs = 200) {
        peer_.reset();
        store_.reset();
        store_ = std::make_unique<transfer::LocalStorage>(dir_, busyTimeoutMs);
        ASSERT_EQ(store_->InitSorage(), 0);
        peer_ = std::make_unique<Peer>(store_->path());
    }
    // A file under the work directory with the given content.
    std::string MakeFile(const std::string& name, const std::string& content) {
        const std::string path = dir_ + "/" + name;
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    transfer::LocalStorage& store() { return *store_; }
    Peer& peer() { return *peer_; }

    std::string dir_;
    std::unique_ptr<transfer::LocalStorage> store_;
    std::unique_ptr<Peer> peer_;
};

inline TAG_TRANS_UPLOAD_ENTRY UploadEntry(const std::string& local, const std::string& remote, int32_t type = 2) {
    TAG_TRANS_UPLOAD_ENTRY entry;
    std::memset(&entry, 0, sizeof entry);
    entry.file_type = type;
    std::strncpy(entry.local_path, local.c_str(), sizeof entry.local_path - 1);
    std::strncpy(entry.remote_path, remote.c_str(), sizeof entry.remote_path - 1);
    return entry;
}

inline TAG_TRANS_DOWNLOAD_ENTRY DownloadItem(const std::string& remote, uint64_t size, bool isDir = false) {
    TAG_TRANS_DOWNLOAD_ENTRY item;
    std::memset(&item, 0, sizeof item);
    std::strncpy(item.remote_path, remote.c_str(), sizeof item.remote_path - 1);
    item.file_size = size;
    item.modify_time = 1700000000;
    item.is_dir = isDir ? 1 : 0;
    return item;
}

}  // namespace store_test
