// LocalStorage::Statement: a prepared statement of the store's one connection, and LocalStorage::Transaction, a write
// transaction of one operation, for the store's own sources (nothing outside store/ includes this). The operation
// that took a statement uses it under the store lock; handing it back to the statement cache takes the store lock
// itself, so it may end on any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "store/LocalStorage.h"

namespace transfer {

// A prepared statement for one operation. When it goes out of scope it is reset and goes back to the idle list of
// its text, for the next operation that runs that text; the list has room for every copy of its text made (the
// cache reserves it when it prepares one), so that going back never allocates. An empty one (failed preparation, or
// no connection) steps as SQLITE_MISUSE, so every operation takes its failure path without touching a null handle.
class LocalStorage::Statement {
public:
    Statement() = default;
    Statement(sqlite3_stmt* stmt, std::vector<sqlite3_stmt*>* idle, std::recursive_mutex* lock,
              WalCheckpointer* checkpointer)
        : stmt_(stmt), idle_(idle), lock_(lock), checkpointer_(checkpointer) {}
    Statement(Statement&& other) noexcept
        : stmt_(std::exchange(other.stmt_, nullptr)), idle_(other.idle_), lock_(other.lock_),
          checkpointer_(other.checkpointer_) {}
    Statement& operator=(Statement&&) = delete;
    ~Statement() {
        if (stmt_ == nullptr) return;
        std::lock_guard<std::recursive_mutex> hold(*lock_);
        Reset();
        if (idle_->size() < idle_->capacity()) {
            idle_->push_back(stmt_);
        } else {
            sqlite3_finalize(stmt_);
        }
    }

    explicit operator bool() const { return stmt_ != nullptr; }

    Statement& Bind(int index, int64_t value) {
        if (stmt_ != nullptr) sqlite3_bind_int64(stmt_, index, value);
        return *this;
    }
    Statement& Bind(int index, const std::string& value) {
        if (stmt_ != nullptr) sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()),
                                                SQLITE_TRANSIENT);
        return *this;
    }
    // 100 (row) and 101 (done) succeed. Failures are reported as the library's legacy statement interface does
    // (busy, misuse, else the generic error), since callers pass these codes on.
    int Step() {
        if (stmt_ == nullptr) return SQLITE_MISUSE;
        // A write outside a transaction commits on its own: past the log's ceiling it waits for room first, as a
        // transaction's BEGIN does.
        if (sqlite3_get_autocommit(sqlite3_db_handle(stmt_)) != 0 && sqlite3_stmt_readonly(stmt_) == 0) {
            checkpointer_->AwaitRoom(WalCheckpointer::kPagesCeiling);
        }
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW || rc == SQLITE_DONE || rc == SQLITE_BUSY || rc == SQLITE_MISUSE) return rc;
        return SQLITE_ERROR;
    }
    // Ready for the next row of the same operation. The library's clear-bindings call does not accept a missing
    // statement.
    void Reset() {
        if (stmt_ == nullptr) return;
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    int64_t Int64(int column) const { return sqlite3_column_int64(stmt_, column); }
    int32_t Int(int column) const { return sqlite3_column_int(stmt_, column); }
    bool IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
    std::string Text(int column) const {
        const unsigned char* text = sqlite3_column_text(stmt_, column);
        if (text == nullptr) return std::string();
        return std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(stmt_, column));
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
    std::vector<sqlite3_stmt*>* idle_ = nullptr;  // the list of idle copies of this text
    std::recursive_mutex* lock_ = nullptr;        // the store lock, which guards the idle lists
    WalCheckpointer* checkpointer_ = nullptr;     // the store's, for the writes that commit on their own
};

// The write transaction of one operation, begun when it is made, under the store lock that the operation holds for
// as long as it lives. The operation ends it with Commit (a COMMIT refused is rolled back and reported) or Rollback;
// one that a throw leaves open is rolled back when it goes out of scope, so that the connection is never left
// inside a transaction that holds the write lock.
class LocalStorage::Transaction {
public:
    explicit Transaction(LocalStorage& store) : store_(store), open_(store.BeginTransaction() == 0) {}
    ~Transaction() {
        if (open_) store_.AbandonTransaction();
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    // The BEGIN succeeded: the operation may write.
    explicit operator bool() const { return open_; }
    // 0, or -1 after a COMMIT that failed (and was rolled back).
    int Commit() {
        const int rc = store_.CommitOrRollback();
        open_ = false;
        return rc;
    }
    void Rollback() {
        store_.RollbackTransaction();
        open_ = false;
    }

private:
    LocalStorage& store_;
    bool open_;
};

}  // namespace transfer
