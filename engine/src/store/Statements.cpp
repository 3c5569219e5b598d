// The store's statement cache and transaction helpers, and the one-statement helpers the job tables share. Each
// runs under the store lock: the operation that calls it holds it, and the cache and the priority statements take
// it themselves (it is recursive).
#include "store/Statement.h"

#include "platform/Log.h"
#include "platform/Thread.h"

namespace transfer {

void LocalStorage::FinalizeStatements() {
    for (auto& idle : idle_statements_) {
        for (sqlite3_stmt* stmt : idle.second) sqlite3_finalize(stmt);
    }
    idle_statements_.clear();
}

std::string LocalStorage::LastError() const {
    return db_ != nullptr ? std::string(sqlite3_errmsg(db_)) : std::string("no open job store");
}

LocalStorage::Statement LocalStorage::getPrepareStatements(const std::string& sql) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (db_ == nullptr) {
        Log().error("getPrepareStatements faild: {}, sql: {}", LastError(), sql);
        return Statement();
    }
    auto found = idle_statements_.find(sql);
    if (found != idle_statements_.end() && !found->second.empty()) {
        sqlite3_stmt* stmt = found->second.back();
        found->second.pop_back();
        return Statement(stmt, &found->second, &lock_, &checkpointer_);
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        Log().error("getPrepareStatements faild: {}, sql: {}", LastError(), sql);
        sqlite3_finalize(stmt);
        return Statement();
    }
    // Every statement text is fixed (values are bound, never written in), so the idle lists stay few. Each copy
    // prepared adds one to its list's room, so the room is never less than the copies there are: a statement goes
    // back without allocating, in a destructor, whatever throws.
    try {
        if (found == idle_statements_.end()) {
            found = idle_statements_.emplace(sql, std::vector<sqlite3_stmt*>()).first;
        }
        found->second.reserve(found->second.capacity() + 1);
    } catch (...) {
        sqlite3_finalize(stmt);
        throw;
    }
    return Statement(stmt, &found->second, &lock_, &checkpointer_);
}

int LocalStorage::ExecuteSql(const std::string& sql, std::string* errorText) {
    if (db_ == nullptr) {
        if (errorText != nullptr) *errorText = LastError();
        Log().error("error: {}", LastError());
        return SQLITE_MISUSE;
    }
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        if (errorText != nullptr) *errorText = message != nullptr ? message : "";
        Log().error("error: {}", LastError());
        sqlite3_free(message);
        return rc;
    }
    return 0;
}

// Every transaction here writes: taking the write lock at the start makes a busy file fail the BEGIN (after the
// busy timeout), before anything is written, instead of failing single rows of an operation that goes on. In the
// write-ahead log a deferred transaction could also fail at its first write, without waiting, when another
// connection committed since it began reading.
int LocalStorage::BeginTransaction() {
    // The operations that did not wait for the log's room before they took the store lock wait here, later: the
    // log stays bounded whatever commits.
    checkpointer_.AwaitRoom(WalCheckpointer::kPagesCeiling);
    return RunTransactionStatement("begin immediate transaction", "begin");
}

int LocalStorage::CommitTransaction() {
    return RunTransactionStatement("commit transaction", "commit");
}

int LocalStorage::RollbackTransaction() {
    return RunTransactionStatement("rollback transaction", "rollback");
}

// Prepared once like every other statement: two of them run for every finished file.
int LocalStorage::RunTransactionStatement(const char* sql, const char* what) {
    Statement stmt = getPrepareStatements(sql);
    if (stmt.Step() == SQLITE_DONE) return 0;
    Log().error("error: {}", LastError());
    Log().error("{} transaction failed: {}", what, LastError());
    return -1;
}

// A COMMIT that fails (another connection still reads the file) leaves the transaction open: end it, so that the
// operation reports the failure and the next BEGIN works.
int LocalStorage::CommitOrRollback() {
    if (CommitTransaction() == 0) return 0;
    RollbackTransaction();
    return -1;
}

void LocalStorage::AbandonTransaction() noexcept {
    if (db_ != nullptr && sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

struct LocalStorage::SharedWrite {
    const std::function<int()>* write = nullptr;
    int result = -1;
    bool settled = false;  // result is final: the write committed, or failed with nothing of it left
    bool done = false;
};

int LocalStorage::WriteTogether(const std::function<int()>& write) {
    std::vector<int> results;
    WriteAllTogether({&write}, results);
    return results.front();
}

void LocalStorage::WriteAllTogether(const std::vector<const std::function<int()>*>& writes, std::vector<int>& results) {
    std::vector<SharedWrite> mine(writes.size());
    std::unique_lock<std::mutex> waiting(shared_lock_);
    for (size_t i = 0; i < writes.size(); ++i) {
        mine[i].write = writes[i];
        shared_waiting_.push_back(&mine[i]);
    }
    // Each batch takes every write waiting when it begins, so the last of this call's writes is done last.
    while (!mine.empty() && !mine.back().done) {
        if (shared_running_) {
            shared_done_.wait(waiting);
            continue;
        }
        // Every write waiting now, these among them, goes into the next transaction.
        shared_running_ = true;
        std::vector<SharedWrite*> batch;
        batch.swap(shared_waiting_);
        waiting.unlock();
        // A write that throws fails alone (RunInTransaction); what throws around the writes (out of memory) must
        // not leave the transaction open nor the waiters waiting, nor end the thread: the batch fails.
        try {
            RunSharedWrites(batch);
        } catch (...) {
            AbandonSharedWrites(batch);
        }
        waiting.lock();
        for (SharedWrite* done : batch) done->done = true;
        shared_running_ = false;
        shared_done_.notify_all();
    }
    results.clear();
    for (const SharedWrite& write : mine) results.push_back(write.result);
}

void LocalStorage::RunSharedWrites(const std::vector<SharedWrite*>& writes) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // A BEGIN that fails finds the file busy (it waited the busy timeout already) or unwritable: every write would
    // fail alike, each after the same wait under the store lock. The batch fails at once.
    if (BeginTransaction() != 0) {
        for (SharedWrite* write : writes) write->result = -1;
        return;
    }
    bool failed = false;
    for (SharedWrite* write : writes) {
        if (!RunInTransaction(*write)) {
            failed = true;
            break;
        }
    }
    if (!failed && CommitOrRollback() == 0) return;
    if (writes.size() == 1) {
        writes.front()->result = -1;
        return;
    }
    // After a shared transaction that failed, nothing of it stays: each write runs again in its own, from the
    // state before the batch, so that one write's failure is not reported as another's.
    for (SharedWrite* write : writes) write->result = -1;
    for (SharedWrite* write : writes) {
        if (BeginTransaction() != 0) return;
        if (RunInTransaction(*write) && CommitOrRollback() != 0) write->result = -1;
        write->settled = true;
    }
}

bool LocalStorage::RunInTransaction(SharedWrite& write) {
    // A write that throws is a write that failed: what it wrote is rolled back with the transaction, and the
    // others of the batch run again without it.
    try {
        write.result = (*write.write)();
    } catch (...) {
        Log().error("a write failed: {}", HandledExceptionText());
        write.result = -1;
    }
    // Some errors (a full disk, an I/O error, a trigger's RAISE(ROLLBACK)) roll the whole transaction back: the
    // write is lost whatever it answered, and what would run after it would commit statement by statement.
    if (sqlite3_get_autocommit(db_) != 0) {
        Log().error("transaction rolled back by a failed write: {}", LastError());
        write.result = -1;
        return false;
    }
    if (write.result >= 0) return true;
    RollbackTransaction();
    return false;
}

void LocalStorage::AbandonSharedWrites(const std::vector<SharedWrite*>& writes) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // Nothing here may throw again: the log line's failure is dropped, the rollback goes straight to SQLite.
    try {
        Log().error("a shared transaction failed: {}", HandledExceptionText());
    } catch (...) {
    }
    AbandonTransaction();
    for (SharedWrite* write : writes) {
        if (!write->settled) write->result = -1;
    }
}

void LocalStorage::RunForEachId(const char* sql, const std::vector<uint64_t>& ids, const char* what) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    Transaction transaction(*this);
    if (!transaction) return;
    {
        Statement stmt = getPrepareStatements(sql);
        for (uint64_t id : ids) {
            if (stmt.Bind(1, static_cast<int64_t>(id)).Step() != SQLITE_DONE) {
                Log().error("{} error: {}", what, LastError());
            }
            stmt.Reset();
        }
    }
    transaction.Commit();
}

int LocalStorage::FindJob(const char* table, int32_t jobId) {
    Statement stmt = getPrepareStatements(std::string("SELECT 1 FROM ") + table + " WHERE job_id = ? LIMIT 1");
    return stmt.Bind(1, jobId).Step();
}

int LocalStorage::RunPriorityStatement(const char* sql, int32_t jobId) {
    AwaitLogRoom();
    std::lock_guard<std::recursive_mutex> hold(lock_);
    Statement stmt = getPrepareStatements(sql);
    if (stmt.Bind(1, jobId).Step() != SQLITE_DONE) {
        Log().error("error: {}", LastError());
        return -1;
    }
    return 0;
}

}  // namespace transfer
