// The job store's schema: its version (user_version) and the ladder of steps from the template's tables (version
// 0) to kSchemaVersion, each step in one transaction. Run by InitSorage under the store lock.
#include "store/RunningTotals.h"
#include "store/Statement.h"

#include <new>
#include <string>

#include "platform/FileSystem.h"
#include "platform/Log.h"

namespace transfer {

namespace {

// local_name_of(path): the name below its folder that a download file of that server path gets, made by the function
// that makes it for the transfer (NULL for a path that names no file inside the folder), so that two paths meeting
// at one local file are found by their kept names. Called from inside the library: nothing may throw through it (the
// unwinding would leave the connection's mutex locked), so a failure answers the statement with an error.
void LocalNameOf(sqlite3_context* context, int, sqlite3_value** args) noexcept {
    try {
        const char* text = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
        std::string local;
        if (text == nullptr ||
            !LocalPathInside("", std::string(text, static_cast<size_t>(sqlite3_value_bytes(args[0]))), local)) {
            sqlite3_result_null(context);
            return;
        }
        sqlite3_result_text(context, local.data(), static_cast<int>(local.size()), SQLITE_TRANSIENT);
    } catch (const std::bad_alloc&) {
        sqlite3_result_error_nomem(context);
    } catch (...) {
        sqlite3_result_error(context, "local_name_of failed", -1);
    }
}

// Indexes that statements name (INDEXED BY): such a statement fails without its index, so opening makes them when
// they are missing, whatever the store's version says.
constexpr const char* kFailedFilesIndex =
    "CREATE INDEX IF NOT EXISTS download_files_failed ON download_files(job_id) WHERE is_downloaded = 1 AND error <> 0";
constexpr const char* kLocalNameIndex =
    "CREATE INDEX IF NOT EXISTS download_files_local_name ON download_files(job_id, local_name)";

}  // namespace

std::string JobTotalsOf(const std::string& job) {
    return "(SELECT IFNULL(SUM(file_size), 0), IFNULL(SUM(CASE WHEN is_downloaded = 1 AND error = 0 THEN file_size "
           "ELSE 0 END), 0), COUNT(*), IFNULL(SUM(is_downloaded = 1), 0) FROM download_files WHERE job_id = " + job + ")";
}

std::string CountFileRow(const std::string& row, const char* sign) {
    const std::string s = sign;
    return "UPDATE download_jobs SET total_bytes = total_bytes " + s + " " + row + ".file_size, file_count = " +
           "file_count " + s + " 1, download_bytes = download_bytes " + s + " (CASE WHEN " + row +
           ".is_downloaded = 1 AND " + row + ".error = 0 THEN " + row + ".file_size ELSE 0 END), "
           "done_file_count = done_file_count " + s +
           " (" + row + ".is_downloaded = 1) WHERE job_id = " + row + ".job_id;";
}

int LocalStorage::SchemaVersion() {
    Statement read = getPrepareStatements("PRAGMA user_version");
    return read.Step() == SQLITE_ROW ? read.Int(0) : 0;
}

std::vector<std::string> LocalStorage::SchemaStep(int from) {
    std::vector<std::string> step;
    // A column that a step adds may be there already (a store of an engine before the schema had a version, or
    // one whose version was taken back): it is added only when missing.
    const auto addColumn = [&](const std::string& table, const std::string& column, const std::string& type) {
        Statement probe = getPrepareStatements("SELECT 1 FROM pragma_table_info(?) WHERE name = ?");
        if (probe.Bind(1, table).Bind(2, column).Step() == SQLITE_ROW) return;
        step.push_back("ALTER TABLE " + table + " ADD COLUMN " + column + " " + type);
    };
    switch (from) {
        case 0:
            // Helper indexes: refills and progress figures independent of the number of finished files. The unique
            // pair is what the list import's upsert names. Templates before it lacked the index, and their engines
            // could store a file twice: of each pair's rows the finished one stays (its result is what counts),
            // else the last stored, so that the index can be made.
            return {
                "CREATE INDEX IF NOT EXISTS upload_files_job_status ON upload_files(job_id, status)",
                "CREATE INDEX IF NOT EXISTS download_files_job_state ON download_files(job_id, is_downloaded, "
                "downloading)",
                "DELETE FROM download_files WHERE rowid IN (SELECT rowid FROM (SELECT rowid, ROW_NUMBER() OVER "
                "(PARTITION BY id, uid ORDER BY is_downloaded = 1 DESC, rowid DESC) AS rank FROM download_files) "
                "WHERE rank > 1)",
                "CREATE UNIQUE INDEX IF NOT EXISTS download_files_id_uid ON download_files(id, uid)",
                "CREATE INDEX IF NOT EXISTS download_dirs_job ON download_dirs(job_id)",
                "CREATE INDEX IF NOT EXISTS custom_servers_job ON custom_servers(job_id)",
            };
        case 1: {
            // Running totals of each download job, kept by triggers, so that every statement that adds, finishes,
            // resets or deletes a file keeps its job's totals exact, in the same transaction, whoever runs it. A job
            // row added after its files counts them at once. Stores of engines before the schema had a version may
            // have the columns already, and triggers of an older text.
            for (const char* column : {"file_count", "done_file_count"}) {
                addColumn("download_jobs", column, "INTEGER NOT NULL DEFAULT 0");
            }
            for (const char* name : {"insert", "delete", "update", "job"}) {
                step.push_back(std::string("DROP TRIGGER IF EXISTS download_totals_") + name);
            }
            // The files finished with an error, which the finished bytes of a poll add to download_bytes.
            step.push_back(kFailedFilesIndex);
            step.push_back("CREATE TRIGGER download_totals_insert AFTER INSERT ON download_files BEGIN " +
                           CountFileRow("NEW", "+") + " END");
            step.push_back("CREATE TRIGGER download_totals_delete AFTER DELETE ON download_files BEGIN " +
                           CountFileRow("OLD", "-") + " END");
            step.push_back("CREATE TRIGGER download_totals_update AFTER UPDATE OF job_id, file_size, is_downloaded, "
                           "error ON download_files WHEN OLD.job_id IS NOT NEW.job_id OR OLD.file_size IS NOT "
                           "NEW.file_size OR OLD.is_downloaded IS NOT NEW.is_downloaded OR OLD.error IS NOT "
                           "NEW.error BEGIN " +
                           CountFileRow("OLD", "-") + " " + CountFileRow("NEW", "+") + " END");
            step.push_back("CREATE TRIGGER download_totals_job AFTER INSERT ON download_jobs BEGIN UPDATE "
                           "download_jobs SET (total_bytes, download_bytes, file_count, done_file_count) = " +
                           JobTotalsOf("NEW.job_id") + " WHERE job_id = NEW.job_id; END");
            // A file's size taken again at its digest counts in its job's total from then on, so that a job whose
            // every file arrived is 100 % whatever the files did after the add.
            step.push_back("DROP TRIGGER IF EXISTS upload_files_size");
            step.push_back("CREATE TRIGGER upload_files_size AFTER UPDATE OF file_size ON upload_files WHEN "
                           "OLD.file_size IS NOT NEW.file_size BEGIN UPDATE upload_jobs SET total_bytes = "
                           "total_bytes - MAX(OLD.file_size, 0) + MAX(NEW.file_size, 0) WHERE job_id = NEW.job_id; "
                           "END");
            // The totals themselves are set by the start-up reset that follows every open.
            return step;
        }
        case 2:
            // The refill finds pending files through an index of them alone: a file leaves it when it is handed out
            // and is not in it when it finishes, so a finished file's commit writes its row and its job's row and
            // no index page. The job's files are found through an index of the job alone.
            return {
                "DROP INDEX IF EXISTS download_files_job_state",
                "CREATE INDEX IF NOT EXISTS download_files_job ON download_files(job_id)",
                "CREATE INDEX IF NOT EXISTS download_files_pending ON download_files(job_id) WHERE is_downloaded = 0 "
                "AND downloading = 0",
            };
        case 3:
            // The local name of a file with its separators made one (a refill's hand-out): each file's look-up
            // finds the files of its name, not every file of its job.
            return {
                "CREATE INDEX IF NOT EXISTS download_files_local_name ON download_files(job_id, "
                "replace(path, '\\', '/'))",
            };
        case 4:
            // Each download file keeps its local name, made when it is stored, and a refill finds the files of the
            // job that share it through their index; the stored files get theirs here.
            addColumn("download_files", "local_name", "TEXT");
            step.insert(step.end(), {
                "UPDATE download_files SET local_name = local_name_of(path)",
                "DROP INDEX IF EXISTS download_files_local_name",
                kLocalNameIndex,
            });
            return step;
        case 5:
            // The bytes of a block-wise upload file that the farm confirmed holding, kept while the file is
            // unfinished, so that a later engine's progress counts them before the file is asked for again. Few rows
            // keep any: only those are indexed.
            addColumn("upload_files", "confirmed_bytes", "INTEGER NOT NULL DEFAULT 0");
            step.push_back("CREATE INDEX IF NOT EXISTS upload_files_confirmed ON upload_files(job_id) WHERE "
                           "confirmed_bytes > 0");
            return step;
        case 6:
            // A job of files asked for by path is marked (job_type 1), so that no refresh lists it and no prune
            // deletes its files. Those stored before are found by their rows: only files asked for by path, and
            // those of their folders, keep their server path as their url (a listed file's url has its job in
            // front), and only such jobs have folders. Never listed again, such a job is rendered, also when an
            // earlier engine's refresh had set it back to wait for its list.
            return {
                "UPDATE download_jobs SET job_type = 1, render_status = 2 WHERE job_type = 0 AND (EXISTS (SELECT 1 "
                "FROM download_files f WHERE f.job_id = download_jobs.job_id AND f.url = f.path) OR EXISTS (SELECT 1 "
                "FROM download_dirs d WHERE d.job_id = download_jobs.job_id))",
            };
        default:
            return {};
    }
}

int LocalStorage::UpgradeSchema(int version) {
    // Used by a step and by every statement that stores a download file; the store's other readers never need it.
    if (sqlite3_create_function(db_, "local_name_of", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                nullptr, &LocalNameOf, nullptr, nullptr) != SQLITE_OK) {
        Log().error("local_name_of could not be made: {}", LastError());
        return -1;
    }
    for (int from = version; from < kSchemaVersion; ++from) {
        Transaction transaction(*this);
        if (!transaction) return -1;
        std::vector<std::string> step = SchemaStep(from);
        step.push_back("PRAGMA user_version = " + std::to_string(from + 1));
        for (const std::string& sql : step) {
            std::string error;
            if (ExecuteSql(sql, &error) != 0) {
                Log().error("schema step to version {} failed: {}", from + 1, error);
                transaction.Rollback();
                return -1;
            }
        }
        if (transaction.Commit() != 0) return -1;
        Log().info("job store schema now at version {}", from + 1);
    }
    return 0;
}

void LocalStorage::MakeNamedIndexes() {
    // A store whose index went missing (dropped by a tool, a file put back) runs as before; one that cannot be made
    // leaves its statements failing, as they would have anyway.
    for (const char* sql : {kFailedFilesIndex, kLocalNameIndex}) {
        std::string error;
        if (ExecuteSql(sql, &error) != 0) Log().error("index could not be made: {}", error);
    }
}

}  // namespace transfer
