// Job-store benchmark. Adding an upload job of N files must cost about what SQLite itself needs to insert N rows
// (the sqlite3 shell running the same inserts in one transaction is the peer) and grow linearly with N; the
// refills must not slow down as finished files pile up; under a stream of small commits from several threads the
// write-ahead log must stay within its bound (16 MiB) while the commits keep their pace. Prints its figures, the
// summary on the last line.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "platform/Digest.h"
#include "store/LocalStorage.h"

using namespace transfer;
namespace fs = std::filesystem;

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

std::string FreshStore(const std::string& root, const std::string& name) {
    const std::string dir = root + "/" + name;
    fs::create_directories(dir);
    fs::copy_file(STORE_TEMPLATE, dir + "/storage.dat", fs::copy_options::overwrite_existing);
    return dir;
}

// The zero-padded number keeps the names equally long and in the order of i: Remote(42) is
// "scene/assets/file_0000042.png", 29 characters. The engine and the shell both take their names
// from here, so they store the same paths.
std::string Remote(int i) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "scene/assets/file_%07d.png", i);
    return buffer;
}

// Seconds the engine needs to add one upload job of n files (all naming one existing local file).
double EngineAdd(const std::string& root, const std::string& local, int n) {
    LocalStorage store(FreshStore(root, "engine" + std::to_string(n)));
    store.InitSorage();
    std::vector<TAG_TRANS_UPLOAD_ENTRY> entries(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        // Zeroing first matters: strncpy copies at most 511 of the 512 bytes, so the last byte
        // stays 0 and even a cut path is terminated.
        std::memset(&entries[i], 0, sizeof entries[i]);
        entries[i].file_type = 2;
        std::strncpy(entries[i].local_path, local.c_str(), sizeof entries[i].local_path - 1);
        std::strncpy(entries[i].remote_path, Remote(i).c_str(), sizeof entries[i].remote_path - 1);
    }
    // The entries are complete by now, so the clock covers the store call alone.
    const auto start = std::chrono::steady_clock::now();
    const int rc = store.AddUploadJobEx(1, 1, n, entries.data());
    const double took = Seconds(start);
    if (rc != 0) std::fprintf(stderr, "AddUploadJobEx failed: %d\n", rc);
    return took;
}

// Seconds the sqlite3 shell needs for the same rows in one transaction.
double ShellAdd(const std::string& root, const std::string& local, int n) {
    const std::string dir = FreshStore(root, "shell" + std::to_string(n));
    const std::string script = dir + "/rows.sql";
    {
        std::ofstream out(script);
        // Without the explicit transaction SQLite would commit after each INSERT, and the shell's
        // time would measure commits instead of inserts.
        out << "BEGIN;\n";
        for (int i = 0; i < n; ++i) {
            const std::string remote = Remote(i);
            // The digest is worked out while the script is written, ahead of the clock, so the
            // shell's time holds no hashing. A file_size of 1 matches the one-byte local file,
            // which is why total_bytes below equals n.
            out << "INSERT INTO upload_files (path_hash, job_id, uid, local_path, remote_path, create_time, "
                   "file_type, status, error, file_size) VALUES ('"
                << DigestHex(DigestAlgorithm::kMd5, remote + "|1") << "', 1, 1, '" << local << "', '" << remote
                << "', 1700000000000, 2, 0, 0, 1);\n";
        }
        out << "INSERT INTO upload_jobs (job_id, uid, create_time, file_count, total_bytes) "
               "VALUES (1, 1, 1700000000000, " << n << ", " << n << ");\nCOMMIT;\n";
    }
    const std::string command = std::string(SQLITE3_SHELL) + " '" + dir + "/storage.dat' < '" + script + "'";
    // The shell's time includes starting the process and parsing the script, not writing it.
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "sqlite3 shell failed\n");
    return Seconds(start);
}

// Takes a copy, so the caller's order is kept. It needs at least one value: nine values give index
// 4, the fifth smallest, and an even count gives the upper of the two middle ones.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Median seconds of a 256-file refill of each kind and of the progress figures of the job that holds those files,
// with `finished` finished files of other jobs in the store.
void Refills(const std::string& root, int finished, double& upload, double& download, double& progress) {
    const std::string dir = FreshStore(root, "refill" + std::to_string(finished));
    {
        // The rows are written straight through SQLite in a block of their own, so this connection
        // is closed before LocalStorage opens the same file. One transaction keeps the filling
        // quick.
        sqlite3* db = nullptr;
        sqlite3_open((dir + "/storage.dat").c_str(), &db);
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_exec(db, "INSERT INTO upload_jobs (job_id, uid) VALUES (1, 1), (2, 1);"
                         "INSERT INTO download_jobs (job_id, uid) VALUES (1, 1), (2, 1)", nullptr, nullptr, nullptr);
        sqlite3_stmt* up = nullptr;
        sqlite3_stmt* down = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO upload_files (job_id, uid, status) VALUES (?, 1, ?)", -1, &up, nullptr);
        sqlite3_prepare_v2(db, "INSERT INTO download_files (id, uid, job_id, is_downloaded) VALUES (?, 1, ?, ?)", -1,
                           &down, nullptr);
        // The first `finished` rows belong to job 1 and are done, the last 256 to job 2 and are
        // waiting. With 100000 finished files, i from 0 to 99999 goes to job 1 and 100000 to
        // 100255 to job 2, so the refills must find the same amount of work however many finished
        // rows there are.
        for (int i = 0; i < finished + 256; ++i) {
            const bool done = i < finished;
            sqlite3_bind_int(up, 1, done ? 1 : 2);
            sqlite3_bind_int(up, 2, done ? 2 : 0);
            sqlite3_step(up);
            // A stepped statement must be reset before it can be bound and run again.
            sqlite3_reset(up);
            sqlite3_bind_int64(down, 1, i);
            sqlite3_bind_int(down, 2, done ? 1 : 2);
            sqlite3_bind_int(down, 3, done ? 1 : 0);
            sqlite3_step(down);
            sqlite3_reset(down);
        }
        // sqlite3_close refuses to close a connection that still has unfinalized statements, so
        // both go first.
        sqlite3_finalize(up);
        sqlite3_finalize(down);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    LocalStorage store(dir);
    store.InitSorage();
    std::vector<double> ups;
    std::vector<double> downs;
    std::vector<double> polls;
    // Each round takes the 256 waiting files and then hands them back with the reset calls,
    // outside the timed part. Without handing back, later rounds would not find the same work and
    // the nine times could not be compared.
    for (int round = 0; round < 9; ++round) {
        std::vector<UploadFileRow> upRows;
        auto start = std::chrono::steady_clock::now();
        store.GetEntriesToUpload(upRows, 1, 256);
        ups.push_back(Seconds(start));
        std::vector<uint64_t> ids;
        for (const UploadFileRow& row : upRows) ids.push_back(row.id);
        store.ResetUploadFiles(ids);

        std::vector<DownloadFileRow> downRows;
        start = std::chrono::steady_clock::now();
        store.GetEntriesToDownload(downRows, 1, 256);
        downs.push_back(Seconds(start));
        // Upload and download ids come from different tables, so the upload ids must be gone
        // before the download rows are collected.
        ids.clear();
        for (const DownloadFileRow& row : downRows) ids.push_back(row.id);
        store.ResetDownloadFiles(ids);
        // Exactly 256 files of each kind wait, so another count means that the times of this round
        // stand for less work than intended.
        if (upRows.size() != 256 || downRows.size() != 256) std::fprintf(stderr, "refill returned too few rows\n");

        StoredJobState state;
        int32_t percent = 0;
        int32_t status = 0;
        // One figure covers both progress questions, upload and download, about job 2, the job
        // with the waiting files.
        start = std::chrono::steady_clock::now();
        store.GetUploadJobState(2, state);
        store.GetDownloadPorogress(2, percent, status);
        polls.push_back(Seconds(start));
    }
    upload = Median(ups);
    download = Median(downs);
    progress = Median(polls);
}

struct StreamFigures {
    double perSecond = 0;
    double p50Us = 0;
    double p99Us = 0;
    double peakMiB = 0;
};

// Four threads make one small commit a call each for three seconds: the calls a second, the median and 99th
// percentile of a call's time (back-pressure included), and the log's peak size, sampled every 0.2 ms.
// One commit of the thread's n-th call; each thread has a file of the job (rows[thread]) of its own.
using Commit = std::function<void(LocalStorage& store, const std::vector<UploadFileRow>& rows, int thread, int n)>;

StreamFigures CommitStream(const std::string& root, const char* name, const Commit& commit) {
    constexpr int kThreads = 4;
    const std::string dir = FreshStore(root, name);
    const std::string local = dir + "/file";
    // The temporary stream closes at the end of the statement, so the file already holds its byte
    // when the job naming it is added.
    std::ofstream(local) << "x";
    LocalStorage store(dir);
    store.InitSorage();
    std::vector<TAG_TRANS_UPLOAD_ENTRY> entries(kThreads);
    for (int i = 0; i < kThreads; ++i) {
        std::memset(&entries[i], 0, sizeof entries[i]);
        entries[i].file_type = 2;
        std::strncpy(entries[i].local_path, local.c_str(), sizeof entries[i].local_path - 1);
        std::strncpy(entries[i].remote_path, Remote(i).c_str(), sizeof entries[i].remote_path - 1);
    }
    store.AddUploadJobEx(1, 1, kThreads, entries.data());
    std::vector<UploadFileRow> rows;
    store.GetEntriesToUpload(rows, 1, kThreads);
    // Writers index rows by their thread number, so a full set of kThreads rows is a precondition
    // for the stream.
    if (rows.size() != kThreads) std::fprintf(stderr, "refill returned too few rows\n");

    // The flag is atomic because this thread clears it while the sampler reads it. `peak` needs no
    // such care: only the sampler writes it, and it is read after the join.
    std::atomic<bool> streaming{true};
    uintmax_t peak = 0;
    std::thread sampler([&] {
        std::error_code ignored;
        while (streaming) {
            peak = std::max(peak, fs::file_size(dir + "/storage.dat-wal", ignored));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // The outer vector gets its full size before the threads start and each writer appends only to
    // times[t], so no lock is needed that would disturb the measured calls.
    std::vector<std::vector<double>> times(kThreads);
    std::vector<std::thread> writers;
    // All writers share one deadline, fixed before the first of them starts. A call begun before
    // it runs to its end and is counted, while the rate below divides by the nominal 3 seconds.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value, since the loop goes on changing t while the
        // writers run.
        writers.emplace_back([&, t] {
            for (int n = 0; std::chrono::steady_clock::now() < end; ++n) {
                const auto start = std::chrono::steady_clock::now();
                commit(store, rows, t, n);
                times[t].push_back(Seconds(start));
            }
        });
    }
    // Writers are joined before the sampler is told to stop, so the log is watched until the last
    // commit has returned.
    for (std::thread& writer : writers) writer.join();
    streaming = false;
    sampler.join();
    std::vector<double> all;
    for (const std::vector<double>& mine : times) all.insert(all.end(), mine.begin(), mine.end());
    std::sort(all.begin(), all.end());
    StreamFigures figures;
    figures.perSecond = all.size() / 3.0;
    // The sorted times are picked by index: of 1000 calls, p50 is element 500 and p99 element 990.
    // Multiplying by 99 before dividing by 100 keeps the integer division from giving 0.
    figures.p50Us = all[all.size() / 2] * 1e6;
    figures.p99Us = all[all.size() * 99 / 100] * 1e6;
    figures.peakMiB = peak / 1048576.0;
    std::printf("%s from %d threads: %.0f commits/s, a commit %.0f us (p50) %.0f us (p99), log peak %.1f MiB\n",
                name, kThreads, figures.perSecond, figures.p50Us, figures.p99Us, figures.peakMiB);
    return figures;
}

}  // namespace

int main() {
    char pattern[] = "/tmp/store_bench_XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const std::string root = pattern;
    const std::string local = root + "/asset.png";
    std::ofstream(local) << "x";

    // The sizes span a factor of four, so a cost per file that stays level between the first and
    // the last shows linear growth.
    const int sizes[] = {25000, 50000, 100000};
    double perRow[3] = {0, 0, 0};
    double ratio = 0;
    for (int k = 0; k < 3; ++k) {
        const int n = sizes[k];
        const double engine = EngineAdd(root, local, n);
        const double shell = ShellAdd(root, local, n);
        perRow[k] = engine / n * 1e6;
        // Overwritten in each pass, so after the loop it belongs to the 100000-file run, the one
        // the summary names.
        ratio = engine / shell;
        std::printf("add %6d files: engine %.3f s (%.2f us/file), sqlite3 shell %.3f s, engine/shell %.2f\n", n,
                    engine, perRow[k], shell, ratio);
    }
    double upFew = 0, downFew = 0, pollFew = 0, upMany = 0, downMany = 0, pollMany = 0;
    Refills(root, 0, upFew, downFew, pollFew);
    Refills(root, 100000, upMany, downMany, pollMany);
    std::printf("refill of 256: upload %.2f ms -> %.2f ms, download %.2f ms -> %.2f ms; progress of a job "
                "%.3f ms -> %.3f ms with 100000 finished files\n",
                upFew * 1e3, upMany * 1e3, downFew * 1e3, downMany * 1e3, pollFew * 1e3, pollMany * 1e3);
    // Calls alternate by their number, cancelling at n = 0 and setting at n = 1, and all four
    // threads work on the same job.
    const StreamFigures control = CommitStream(root, "priority calls",
        [](LocalStorage& store, const std::vector<UploadFileRow>&, int, int n) {
            if (n % 2) {
                store.SetPriorUpload(1);
            } else {
                store.CancelPriorUpload(1);
            }
        });
    const StreamFigures results = CommitStream(root, "results",
        [](LocalStorage& store, const std::vector<UploadFileRow>& rows, int thread, int n) {
            // The rows are shared and const, so each call changes a copy. The call number as
            // modifyTime makes a thread's successive results for its file differ.
            UploadFileRow row = rows[thread];
            row.modifyTime = n;
            // Waiting for log room is part of the timed call, so it shows in the percentiles. The
            // priority calls above do without it.
            store.AwaitLogRoom();
            store.EndUploadFile(row, 1, 0, true, 0, nullptr);
        });
    fs::remove_all(root);
    // The slowdowns are times with many finished files over times with none: 1.2 ms after 1.0 ms
    // prints 1.20, and 1 means no slowdown.
    std::printf("store: add 100000 files engine/sqlite3-shell %.2f, per-file cost 100k/25k %.2f, "
                "slowdown with 100000 finished files: refill upload %.2f download %.2f, progress %.2f; "
                "log peak under priority calls %.1f MiB, under results %.1f MiB\n",
                ratio, perRow[2] / perRow[0], upMany / upFew, downMany / downFew, pollMany / pollFew, control.peakMiB,
                results.peakMiB);
    return 0;
}
