// Upload job control through the C interface against the fake farm: a stop of a block-wise upload, and several
// threads firing random job commands, adds and polls for a bounded time, after which every job is started and left
// to finish. Once things settle, the store, the progress figures and what the callbacks told agree for every job.
#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "capi_test_support.h"
#include "support/FakeFarm.h"

namespace {

using capi_test::Query;
using capi_test::RunScenario;
using capi_test::TempFolder;

constexpr int32_t kUid = 42;
constexpr const char* kToken = "tok";
constexpr int32_t kJobs = 8;

// Adds and job-state callbacks in the order they happened. An add is logged before the call, so that a callback
// of the new job can never come before its add; a refused add is struck out afterwards.
struct Event {
    enum Kind { kAdd, kRefusedAdd, kState } kind;
    int32_t job;
    int32_t status;
};

std::mutex g_lock;
std::vector<Event> g_events;

void OnJobState(int32_t job, int32_t kind, int32_t status) {
    if (kind != JOB_KIND_UPLOAD) return;
    std::lock_guard<std::mutex> hold(g_lock);
    g_events.push_back({Event::kState, job, status});
}

struct Jobs {
    std::vector<std::vector<TAG_TRANS_UPLOAD_ENTRY>> entries;  // by job id

    int32_t Add(int32_t job) {
        size_t at = 0;
        {
            std::lock_guard<std::mutex> hold(g_lock);
            at = g_events.size();
            g_events.push_back({Event::kAdd, job, 0});
        }
        auto& list = entries[static_cast<size_t>(job)];
        const int32_t result = Vostrel_Upload(kToken, kUid, job, 0, static_cast<int32_t>(list.size()), list.data());
        if (result != 0) {
            std::lock_guard<std::mutex> hold(g_lock);
            g_events[at].kind = Event::kRefusedAdd;
        }
        return result;
    }
};

// Figures no client may ever see, whatever happens. A job not stored (deleted, or not added yet) answers zeros
// and no state.
void CheckFigures(const TAG_JOB_TRANS_PROGRESS& out) {
    CAPI_CHECK(out.job_id >= 1 && out.job_id <= kJobs);
    if (out.status == JOB_STATUS_INVALID) {
        CAPI_CHECK(out.file_total_count == 0 && out.file_done_count == 0 && out.progress == 0 && out.speed == 0);
        return;
    }
    CAPI_CHECK(out.file_total_count > 0);
    CAPI_CHECK(out.file_done_count >= 0 && out.file_done_count <= out.file_total_count);
    CAPI_CHECK(out.progress <= 100);
}

void Poll(int32_t job) {
    TAG_JOB_TRANS_PROGRESS out{};
    if (Vostrel_GetTheUploadTaskProgress(kToken, kUid, job, &out) == 0) CheckFigures(out);
}

void PollAll() {
    uint64_t speed = 0;
    uint32_t progress = 0;
    uint32_t count = 0;
    TAG_JOB_TRANS_PROGRESS* list = nullptr;
    CAPI_CHECK(Vostrel_GetAllUploadTaskProgress(kToken, kUid, &speed, &progress, &count, &list) == 0);
    for (uint32_t i = 0; i < count; ++i) CheckFigures(list[i]);
    Vostrel_FreeProgressList(list);
}

void Fire(Jobs& jobs, unsigned seed, std::chrono::steady_clock::time_point end) {
    std::mt19937 random(seed);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    static const int32_t kCommands[] = {JOB_CONTROL_START_CMD, JOB_CONTROL_STOP_CMD, JOB_CONTROL_RESTART_CMD,
                                        JOB_CONTROL_DELETE_CMD};
    while (std::chrono::steady_clock::now() < end) {
        const int32_t job = 1 + pick(kJobs);
        const int what = pick(100);
        if (what < 35) {
            Vostrel_ControlTheJob(kToken, kUid, job, JOB_KIND_UPLOAD, kCommands[pick(4)]);
        } else if (what < 50) {
            jobs.Add(job);
        } else if (what < 55) {
            const int32_t command = pick(2) ? JOB_CONTROL_START_CMD : JOB_CONTROL_STOP_CMD;
            Vostrel_ControlAllJob(kToken, kUid, JOB_KIND_UPLOAD, command);
        } else if (what < 56) {
            Vostrel_ControlAllJob(kToken, kUid, JOB_KIND_UPLOAD, JOB_CONTROL_DELETE_CMD);
        } else if (what < 85) {
            Poll(job);
        } else {
            PollAll();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1 + pick(10)));
    }
}

void Connect(const transfer::FakeFarm& farm) {
    CAPI_CHECK(Vostrel_InitTransfer("app") == 0);
    TAG_TRANS_PARAS paras{};
    CAPI_CHECK(Vostrel_GetTransParas(&paras) == 0);
    std::snprintf(paras.restapi_prefix, sizeof paras.restapi_prefix, "%s", farm.rest_prefix().c_str());
    std::snprintf(paras.dlapi_prefix, sizeof paras.dlapi_prefix, "%s", farm.download_prefix().c_str());
    CAPI_CHECK(Vostrel_SetTransParas(&paras) == 0);
    CAPI_CHECK(Vostrel_SetJobStateChangedCallback(kToken, kUid, &OnJobState) == 0);
    CAPI_CHECK(Vostrel_UserLogin(kToken, kUid) == 0);
}

// Job 1 of the one file, sent as "big.bin".
void AddBigFileJob(const std::string& file) {
    Jobs jobs;
    jobs.entries.resize(2);
    TAG_TRANS_UPLOAD_ENTRY entry{};
    entry.file_type = 2;
    std::snprintf(entry.local_path, TRANSFER_TEXT_SIZE, "%s", file.c_str());
    std::snprintf(entry.remote_path, TRANSFER_TEXT_SIZE, "big.bin");
    jobs.entries[1].push_back(entry);
    CAPI_CHECK(jobs.Add(1) == 0);
}

double Now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(UploadControlCapiTest, AStoppedBlockUploadStopsAtOnceAndAStartSendsOnlyTheMissingBlocks) {
    TempFolder appdata;
    // 512 KiB/s shared by five blocks of 1 MiB: each wave of five takes about ten seconds.
    capi_test::PrepareWorkDir(appdata.path(), "app",
                              R"("max_upload_files": 1, "max_download_files": 0, "max_upload_speed": 524288, )");
    const std::string store = appdata.path() + "/app/storage.dat";
    const std::string file = appdata.path() + "/big.bin";
    {
        std::string bytes(12 * 1048576, '\0');
        for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>((k * 131 + k / 4099) % 251);
        std::ofstream(file, std::ios::binary) << bytes;
    }
    RunScenario(appdata.path(), [&] {
        transfer::FakeFarm farm;
        Json::Value layout;
        layout["block_size"] = 1048576;
        farm.Configure(layout);
        auto held = [&] {
            std::set<int> indices;
            for (const Json::Value& session : farm.ControlJson("sessions")) {
                for (const Json::Value& index : session["received"]) indices.insert(index.asInt());
            }
            return indices;
        };
        Connect(farm);
        AddBigFileJob(file);

        CAPI_CHECK(transfer::FakeFarm::WaitFor([&] { return held().size() >= 5; }));
        const double stopped_at = Now();
        CAPI_CHECK(Vostrel_ControlTheJob(kToken, kUid, 1, JOB_KIND_UPLOAD, JOB_CONTROL_STOP_CMD) == 0);
        CAPI_CHECK(transfer::FakeFarm::WaitFor([&] { return Query(store, "SELECT status FROM upload_files") == "0"; }));
        // The blocks in flight were cut where they stood; none began, and no body went on, after the stop (the
        // wave would have gone on for seconds).
        const std::set<int> kept = held();
        const Json::Value first = farm.Requests("upload_block");
        std::set<int> cut;  // requested before the stop and not held when it was read
        for (const Json::Value& request : first) {
            const int index = std::stoi(request["params"]["idx"].asString());
            if (!kept.count(index)) cut.insert(index);
            CAPI_CHECK(index < 10);
            CAPI_CHECK(request["body_end"].asDouble() < stopped_at + 4);
            CAPI_CHECK(kept.count(index) || request["body_size"].asInt() < 1048576);
        }
        CAPI_CHECK(farm.Requests("mkfile").empty());
        TAG_JOB_TRANS_PROGRESS out{};
        CAPI_CHECK(Vostrel_GetTheUploadTaskProgress(kToken, kUid, 1, &out) == 0);
        // The blocks the farm confirmed stay counted; the done count holds whole files only.
        CAPI_CHECK(out.status == JOB_STATUS_STOPED && out.progress <= kept.size() * 100 / 12 &&
                   out.file_done_count == 0);

        // Started again without a limit: exactly the blocks the farm lacks travel.
        TAG_TRANS_PARAS paras{};
        CAPI_CHECK(Vostrel_GetTransParas(&paras) == 0);
        paras.file_max_upload_speed = 0;
        CAPI_CHECK(Vostrel_SetTransParas(&paras) == 0);
        CAPI_CHECK(Vostrel_ControlTheJob(kToken, kUid, 1, JOB_KIND_UPLOAD, JOB_CONTROL_START_CMD) == 0);
        CAPI_CHECK(transfer::FakeFarm::WaitFor(
            [&] { return Query(store, "SELECT status FROM upload_jobs WHERE job_id = 1") == "3"; }));
        std::set<int> later;
        const Json::Value all = farm.Requests("upload_block");
        for (Json::ArrayIndex i = first.size(); i < all.size(); ++i) {
            later.insert(std::stoi(all[i]["params"]["idx"].asString()));
        }
        // No block the farm held at the stop travels again, and every other one does, except a block cut at the
        // stop whose body the farm had whole (it may store it after the stop was read).
        bool exact = true;
        for (int index = 0; index < 12; ++index) {
            if (kept.count(index) ? later.count(index) != 0 : later.count(index) == 0 && cut.count(index) == 0) {
                exact = false;
            }
        }
        if (!exact) {
            auto text = [](const std::set<int>& indices) {
                std::string list;
                for (int index : indices) list += " " + std::to_string(index);
                return list;
            };
            std::fprintf(stderr, "held at the stop:%s\ncut at the stop:%s\nsent after the start:%s\n",
                         text(kept).c_str(), text(cut).c_str(), text(later).c_str());
        }
        CAPI_CHECK(exact);
        CAPI_CHECK(Vostrel_GetTheUploadTaskProgress(kToken, kUid, 1, &out) == 0);
        CAPI_CHECK(out.status == JOB_STATUS_DONE && out.progress == 100 && out.file_done_count == 1);
        Vostrel_CleanupTransfer();
        std::lock_guard<std::mutex> hold(g_lock);
        int ends = 0;
        for (const Event& event : g_events) ends += event.kind == Event::kState && event.status == JOB_STATUS_DONE;
        CAPI_CHECK(ends == 1);
    });
}

// The blocks the farm confirmed of a stopped upload count in the next engine on the same work folder from its first
// poll on, and the figure never falls from there to 100.
TEST(UploadControlCapiTest, ANewEngineCountsTheBlocksAStoppedOneKept) {
    TempFolder appdata;
    capi_test::PrepareWorkDir(appdata.path(), "app", R"("max_upload_files": 1, "max_download_files": 0, )");
    const std::string store = appdata.path() + "/app/storage.dat";
    const std::string file = appdata.path() + "/big.bin";
    const std::string shown_file = appdata.path() + "/shown";
    std::ofstream(file, std::ios::binary) << std::string(12 * 1048576, 'b');  // 12 blocks
    transfer::FakeFarm farm;
    Json::Value layout;
    layout["block_size"] = 1048576;
    farm.Configure(layout);
    // The farm takes blocks 5 to 9 but holds their answers back: blocks 0 to 4 were confirmed once 9 is in.
    for (int index = 5; index < 10; ++index) {
        Json::Value stall;
        stall["stall"] = 30;
        stall["match"]["idx"] = std::to_string(index);
        farm.Fault("upload_block", stall);
    }
    auto poll = [] {
        TAG_JOB_TRANS_PROGRESS out{};
        CAPI_CHECK(Vostrel_GetTheUploadTaskProgress(kToken, kUid, 1, &out) == 0);
        return out;
    };
    RunScenario(appdata.path(), [&] {
        Connect(farm);
        AddBigFileJob(file);
        CAPI_CHECK(transfer::FakeFarm::WaitFor([&] { return farm.Requests("upload_block").size() >= 10; }));
        CAPI_CHECK(Vostrel_ControlTheJob(kToken, kUid, 1, JOB_KIND_UPLOAD, JOB_CONTROL_STOP_CMD) == 0);
        CAPI_CHECK(transfer::FakeFarm::WaitFor([&] { return Query(store, "SELECT status FROM upload_files") == "0"; }));
        const TAG_JOB_TRANS_PROGRESS stopped = poll();
        CAPI_CHECK(stopped.status == JOB_STATUS_STOPED && stopped.progress >= 5 * 100 / 12);
        std::ofstream(shown_file) << stopped.progress;
        Vostrel_CleanupTransfer();
    });
    uint32_t shown = 0;
    std::ifstream(shown_file) >> shown;
    ASSERT_GE(shown, 5u * 100 / 12);

    RunScenario(appdata.path(), [&] {
        Connect(farm);
        TAG_JOB_TRANS_PROGRESS out = poll();
        CAPI_CHECK(out.status == JOB_STATUS_STOPED && out.progress >= shown && out.progress < 100 &&
                   out.file_done_count == 0);
        CAPI_CHECK(Vostrel_ControlTheJob(kToken, kUid, 1, JOB_KIND_UPLOAD, JOB_CONTROL_START_CMD) == 0);
        for (uint32_t last = out.progress; out.status != JOB_STATUS_DONE; last = out.progress) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            out = poll();
            CAPI_CHECK(out.progress >= last);
        }
        CAPI_CHECK(out.progress == 100 && out.file_done_count == 1);
        CAPI_CHECK(Query(store, "SELECT confirmed_bytes FROM upload_files") == "0");
        Vostrel_CleanupTransfer();
    });
}

// Polls job 1 every 10 ms on a thread of its own, as a client's progress display would, and keeps the first figure
// no client may see: one below `floor` (the blocks the farm confirmed), or 100 before the job is done.
class Watcher {
public:
    explicit Watcher(uint32_t floor) : floor_(floor), thread_([this] { Run(); }) {}
    ~Watcher() { Stop(); }
    // Ends the polls; true when every figure was one a client may see (else the first other is on stderr).
    bool Stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
        if (wrong_) std::fprintf(stderr, "polled %u %% with status %d\n", wrong_progress_, wrong_status_);
        return !wrong_;
    }

private:
    void Run() {
        while (running_) {
            TAG_JOB_TRANS_PROGRESS out{};
            CAPI_CHECK(Vostrel_GetTheUploadTaskProgress(kToken, kUid, 1, &out) == 0);
            if (!wrong_ && (out.progress < floor_ || (out.progress == 100 && out.status != JOB_STATUS_DONE))) {
                wrong_progress_ = out.progress;
                wrong_status_ = out.status;
                wrong_ = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    const uint32_t floor_;
    std::atomic<bool> running_{true};
    bool wrong_ = false;  // the fields below are the polling thread's until Stop joined it
    uint32_t wrong_progress_ = 0;
    int32_t wrong_status_ = 0;
    std::thread thread_;
};

// The percentage of a block-wise upload counts the blocks the farm confirmed: from the moment the farm answered for
// them it never reads below them, through a stop and its teardown, a farm that fails the blocks in flight, and a
// killed engine followed by a new one on the same work folder. Bytes of blocks in flight may show while they go. The
// figure reads 100 only with the job done, not while the farm assembles the file.
TEST(UploadControlCapiTest, TheFigureNeverFallsBelowTheConfirmedBlocksAndReads100OnlyWhenDone) {
    enum class Ending { kStop, kFarmFailure, kKill };
    const struct {
        const char* name;
        Ending ending;
    } cases[] = {{"stop", Ending::kStop}, {"farm failure", Ending::kFarmFailure}, {"kill", Ending::kKill}};
    constexpr uint32_t kConfirmed = 5 * 100 / 12;  // blocks 0 to 4 of 12
    TempFolder appdata;
    const std::string file = appdata.path() + "/big.bin";
    std::ofstream(file, std::ios::binary) << std::string(12 * 1048576, 'c');
    transfer::FakeFarm farm;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string work = appdata.path() + "/" + std::to_string(static_cast<int>(c.ending));
        capi_test::PrepareWorkDir(work, "app", R"("max_upload_files": 1, "max_download_files": 0, )");
        const std::string store = work + "/app/storage.dat";
        farm.Reset();
        Json::Value layout;
        layout["block_size"] = 1048576;
        farm.Configure(layout);
        // The farm takes blocks 5 to 9 and holds their answers back (or fails them): blocks 0 to 4 were confirmed
        // once 9 is asked for, no more than five travel at once. Its assembly takes a while.
        for (int index = 5; index < 10; ++index) {
            Json::Value held;
            held["stall"] = c.ending == Ending::kFarmFailure ? 0.5 : 30;
            if (c.ending == Ending::kFarmFailure) held["status"] = 503;
            held["match"]["idx"] = std::to_string(index);
            farm.Fault("upload_block", held);
        }
        Json::Value assembly;
        assembly["stall"] = 0.5;
        farm.Fault("mkfile", assembly);
        auto done = [&] { return Query(store, "SELECT status FROM upload_jobs WHERE job_id = 1") == "3"; };

        RunScenario(work, [&] {
            setenv("TRANSFER_TEST_INTERVAL_SCALE", "0.1", 1);  // the farm's pause
            Connect(farm);
            AddBigFileJob(file);
            CAPI_CHECK(transfer::FakeFarm::WaitFor([&] { return farm.Requests("upload_block").size() >= 10; }));
            if (c.ending == Ending::kKill) std::_Exit(0);  // no clean-up: the store holds what was committed
            Watcher watcher(kConfirmed);
            if (c.ending == Ending::kStop) {
                CAPI_CHECK(Vostrel_ControlTheJob(kToken, kUid, 1, JOB_KIND_UPLOAD, JOB_CONTROL_STOP_CMD) == 0);
                CAPI_CHECK(transfer::FakeFarm::WaitFor(
                    [&] { return Query(store, "SELECT status FROM upload_files") == "0"; }));
                std::this_thread::sleep_for(std::chrono::milliseconds(300));  // watched a while stopped
                CAPI_CHECK(Vostrel_ControlTheJob(kToken, kUid, 1, JOB_KIND_UPLOAD, JOB_CONTROL_START_CMD) == 0);
            }
            CAPI_CHECK(transfer::FakeFarm::WaitFor(done));
            CAPI_CHECK(transfer::FakeFarm::WaitFor([] {
                TAG_JOB_TRANS_PROGRESS out{};
                return Vostrel_GetTheUploadTaskProgress(kToken, kUid, 1, &out) == 0 && out.status == JOB_STATUS_DONE &&
                       out.progress == 100;
            }));
            CAPI_CHECK(watcher.Stop());
            Vostrel_CleanupTransfer();
        });
        if (c.ending != Ending::kKill) continue;
        RunScenario(work, [&] {
            Connect(farm);
            Watcher watcher(kConfirmed);  // from the new engine's first poll on
            CAPI_CHECK(transfer::FakeFarm::WaitFor(done));
            CAPI_CHECK(watcher.Stop());
            Vostrel_CleanupTransfer();
        });
    }
}

TEST(UploadControlCapiTest, AfterRandomCommandsUnderLoadStoreProgressAndCallbacksAgree) {
    TempFolder appdata;
    capi_test::PrepareWorkDir(appdata.path(), "app",
                              R"("max_upload_files": 4, "max_download_files": 0, "max_upload_speed": 2097152, )");
    const std::string store = appdata.path() + "/app/storage.dat";
    // Small files in every job, a block-wise one in two of them, so that stops meet transfers of both kinds.
    Jobs jobs;
    jobs.entries.resize(kJobs + 1);
    for (int32_t job = 1; job <= kJobs; ++job) {
        std::vector<size_t> sizes = {3000, 70000};
        if (job <= 2) sizes.push_back(6 * 1048576 + 5);
        for (size_t i = 0; i < sizes.size(); ++i) {
            const std::string name = "j" + std::to_string(job) + "_" + std::to_string(i) + ".bin";
            std::string bytes(sizes[i], '\0');
            for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>((k * 131 + job * 7 + i) % 251);
            std::ofstream(appdata.path() + "/" + name, std::ios::binary) << bytes;
            TAG_TRANS_UPLOAD_ENTRY entry{};
            entry.file_type = 2;
            std::snprintf(entry.local_path, TRANSFER_TEXT_SIZE, "%s/%s", appdata.path().c_str(), name.c_str());
            std::snprintf(entry.remote_path, TRANSFER_TEXT_SIZE, "stress/%s", name.c_str());
            jobs.entries[static_cast<size_t>(job)].push_back(entry);
        }
    }

    RunScenario(appdata.path(), [&] {
        transfer::FakeFarm farm;
        setenv("TRANSFER_TEST_INTERVAL_SCALE", "0.1", 1);  // refills and idle workers come round sooner
        Connect(farm);
        for (int32_t job = 1; job <= kJobs; ++job) CAPI_CHECK(jobs.Add(job) == 0);

        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::vector<std::thread> threads;
        for (unsigned seed = 1; seed <= 5; ++seed) threads.emplace_back(Fire, std::ref(jobs), seed, end);
        for (auto& thread : threads) thread.join();

        // Settle: every job there and started, then left to finish (a client polls meanwhile).
        for (int32_t job = 1; job <= kJobs; ++job) {
            const int32_t added = jobs.Add(job);
            CAPI_CHECK(added == 0 || added == JOB_CTRL_ERRNO_JOB_IS_ALREADY_EXIST);
            const int32_t started = Vostrel_ControlTheJob(kToken, kUid, job, JOB_KIND_UPLOAD, JOB_CONTROL_START_CMD);
            CAPI_CHECK(started == 0 || started == JOB_CTRL_ERRNO_JOB_IS_ALREADY_DONE);
        }
        CAPI_CHECK(transfer::FakeFarm::WaitFor(
            [&] {
                for (int32_t job = 1; job <= kJobs; ++job) Poll(job);
                return Query(store, "SELECT COUNT(*) FROM upload_jobs WHERE status = 3") == std::to_string(kJobs);
            },
            std::chrono::seconds(150)));

        for (int32_t job = 1; job <= kJobs; ++job) {
            const std::string id = std::to_string(job);
            // Every file arrived, and the job counts exactly its bytes.
            CAPI_CHECK(Query(store, "SELECT COUNT(*) FROM upload_files WHERE job_id = " + id +
                                        " AND (status != 2 OR error != 0)") == "0");
            CAPI_CHECK(Query(store, "SELECT upload_bytes = total_bytes FROM upload_jobs WHERE job_id = " + id) == "1");
            // The record (when one is left) and then the store answer the same.
            for (int i = 0; i < 2; ++i) {
                TAG_JOB_TRANS_PROGRESS out{};
                CAPI_CHECK(Vostrel_GetTheUploadTaskProgress(kToken, kUid, job, &out) == 0);
                CAPI_CHECK(out.status == JOB_STATUS_DONE && out.progress == 100);
                CAPI_CHECK(out.file_done_count == out.file_total_count);
                CAPI_CHECK(out.file_total_count == static_cast<int32_t>(jobs.entries[static_cast<size_t>(job)].size()));
            }
        }
        PollAll();

        // The client was told of each job's end once since its last add. A deleted job that finished just
        // before its delete may still report that end after the add that follows, so at most one more.
        std::lock_guard<std::mutex> hold(g_lock);
        for (int32_t job = 1; job <= kJobs; ++job) {
            size_t last_add = 0;
            for (size_t i = 0; i < g_events.size(); ++i) {
                if (g_events[i].job == job && g_events[i].kind == Event::kAdd) last_add = i;
            }
            int ends = 0;
            for (size_t i = last_add + 1; i < g_events.size(); ++i) {
                if (g_events[i].job != job || g_events[i].kind != Event::kState) continue;
                CAPI_CHECK(g_events[i].status == JOB_STATUS_DONE);  // no file was refused
                ++ends;
            }
            if (ends < 1 || ends > 2) std::fprintf(stderr, "job %d: %d ends reported\n", job, ends);
            CAPI_CHECK(ends >= 1 && ends <= 2);
        }
        Vostrel_CleanupTransfer();
    });
}

}  // namespace
