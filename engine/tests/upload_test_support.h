// Shared fixture of the upload tests: a fresh job store, the queues, the progress bookkeeping and the parameters
// wired to one Uploader, against one fake farm per test program (reset before each test). Records the client
// callbacks the worker fires.
#pragma once

#include <sqlite3.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "platform/Clock.h"
#include "progress/TransferFeedback.h"
#include "queue/DBQueue.h"
#include "platform/UrlEscape.h"
#include "store_test_support.h"
#include "support/FakeFarm.h"
#include "upload/Uploader.h"

namespace upload_test {

using transfer::FakeFarm;

constexpr int32_t kUid = 41;
constexpr const char* kToken = "tok%2Bsecret";
constexpr const char* kDeviceId = "0123456789abcdef0123456789abcdef";

// What the client's callbacks received, by remote path.
struct Callbacks {
    std::mutex lock;
    std::map<std::string, int> failed_list;         // remote path -> times reported
    std::vector<std::vector<int32_t>> job_states;  // (job, kind, status)
    std::function<void()> on_job_state;            // runs inside the job-state callback, outside this lock
};

inline Callbacks& Received() {
    static Callbacks callbacks;
    return callbacks;
}

inline void OnFailedList(int32_t, int32_t, int32_t count, const TAG_TRANS_UPLOAD_ENTRY* entries) {
    std::lock_guard<std::mutex> hold(Received().lock);
    for (int32_t i = 0; i < count; ++i) ++Received().failed_list[entries[i].remote_path];
}

inline void OnJobState(int32_t job, int32_t kind, int32_t status) {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> hold(Received().lock);
        Received().job_states.push_back({job, kind, status});
        hook = Received().on_job_state;
    }
    if (hook) hook();
}

// A byte pattern that differs at every offset of interest, so misplaced blocks change the stored file.
inline std::string Pattern(size_t size, unsigned seed = 1) {
    std::string bytes(size, '\0');
    uint32_t x = 2463534242u ^ seed;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = static_cast<char>(x);
    }
    return bytes;
}

class UploadTest : public store_test::StoreTest {
protected:
    static void SetUpTestSuite() {
        curl_global_init(CURL_GLOBAL_ALL);
        farm_ = new FakeFarm();
    }
    static void TearDownTestSuite() {
        delete farm_;
        farm_ = nullptr;
    }

    void SetUp() override {
        StoreTest::SetUp();
        // The worker writes while the test reads: wait for the store's lock instead of failing.
        sqlite3_busy_timeout(peer().db(), 10000);
        farm().Reset();
        {
            std::lock_guard<std::mutex> hold(Received().lock);
            Received().failed_list.clear();
            Received().job_states.clear();
            Received().on_job_state = nullptr;
        }
        config_ = std::make_unique<transfer::TrsConfig>(dir_ + "/trscfg.json");
        config_->hash_type = 4;
        MakeEngine();
    }
    // The queues, the progress bookkeeping and the store side on the open store.
    void MakeEngine() {
        queue_ = std::make_unique<transfer::DBQueue>(store());
        feedback_ = std::make_unique<transfer::TransferFeedback>(store(), *queue_, transfer::NowMs);
        feedback_->SetTransFailedListCallback(&OnFailedList);
        feedback_->SetJobStateChangedCallback(&OnJobState);
        results_ = std::make_unique<transfer::ResultWriter>(store());
        results_->Start();
    }
    // A clean-up and a new engine on the same work folder: the store opened again, and everything else new.
    void NewEngine() {
        worker_.reset();
        results_.reset();
        feedback_.reset();
        queue_.reset();
        Open();
        sqlite3_busy_timeout(peer().db(), 10000);
        MakeEngine();
    }
    void TearDown() override {
        worker_.reset();
        results_.reset();
        feedback_.reset();
        queue_.reset();
        config_.reset();
        StoreTest::TearDown();
    }

    const FakeFarm& farm() const { return *farm_; }
    transfer::TrsConfig& config() { return *config_; }
    transfer::TransferFeedback& feedback() { return *feedback_; }

    // Adds an upload job of the given files (local name -> remote path) and queues its files.
    void AddJob(int32_t job, const std::vector<std::pair<std::string, std::string>>& files) {
        std::vector<TAG_TRANS_UPLOAD_ENTRY> entries;
        for (const auto& file : files) entries.push_back(store_test::UploadEntry(file.first, file.second));
        ASSERT_EQ(store().AddUploadJobEx(kUid, job, static_cast<int32_t>(entries.size()), entries.data()), 0);
        Requeue();
    }
    void Requeue() { queue_->reload_up_entry(kUid); }
    // Marks every file finished, so that a table's next case queues only its own file.
    void SettleFiles() { peer().Exec("UPDATE upload_files SET status = 2"); }

    // `interval`, when given, replaces the worker's intervals.
    void StartWorker(std::function<std::chrono::milliseconds(int64_t)> interval = nullptr) {
        transfer::UploadServices services{store(), *queue_, *feedback_, *config_, kDeviceId, [this] {
                                              return transfer::Login{kUid, kToken, farm().rest_prefix(), ""};
                                          }};
        services.results = results_.get();
        if (interval) services.interval = std::move(interval);
        worker_ = transfer::Uploader::CreateUploader(std::move(services), 3);
    }
    // Ends the worker and then the store side, once it stored what the worker handed it (as a clean-up does).
    void StopWorker() {
        worker_.reset();
        results_ = std::make_unique<transfer::ResultWriter>(store());
        results_->Start();
    }

    int64_t RowInt(const std::string& column, const std::string& remote) {
        return peer().Int("SELECT " + column + " FROM upload_files WHERE remote_path = '" + remote + "'");
    }
    // Waits until the file's row leaves the handed-out status 1 with the given status.
    bool WaitStatus(const std::string& remote, int64_t status) {
        return FakeFarm::WaitFor([&] { return RowInt("status", remote) == status; });
    }
    int FailedListCount(const std::string& remote) {
        std::lock_guard<std::mutex> hold(Received().lock);
        auto it = Received().failed_list.find(remote);
        return it == Received().failed_list.end() ? 0 : it->second;
    }
    uint32_t Progress(int32_t job) {
        TAG_JOB_TRANS_PROGRESS out{};
        feedback().GetTheUploadTaskProgress(job, out);
        return out.progress;
    }
    // The recorded requests of one kind, with their decoded query values.
    std::vector<Json::Value> Params(const std::string& method) {
        std::vector<Json::Value> list;
        for (const Json::Value& request : farm().Requests(method)) list.push_back(request["params"]);
        return list;
    }
    std::string StoredObject(const std::string& remote) {
        return farm().Control("object", nullptr,
                              "uid=" + std::to_string(kUid) + "&path=" + transfer::UrlEscape(remote));
    }

    static FakeFarm* farm_;
    std::unique_ptr<transfer::DBQueue> queue_;
    std::unique_ptr<transfer::TransferFeedback> feedback_;
    std::unique_ptr<transfer::TrsConfig> config_;
    std::unique_ptr<transfer::ResultWriter> results_;  // the store side of the worker's results
    std::unique_ptr<transfer::Uploader> worker_;
};

inline FakeFarm* UploadTest::farm_ = nullptr;

}  // namespace upload_test
