// Shared fixture of the download tests: one fake farm per test program, and per test a fresh job store in a
// temporary work directory with the queue, parameters and progress bookkeeping that the download layer is given,
// a peer connection on the store to arrange and inspect rows, and a record of the client callbacks.
#pragma once

#include <curl/curl.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "download/DownloadServices.h"
#include "platform/Clock.h"
#include "queue/QueueFetchThread.h"
#include "rest/RestClient.h"
#include "store_test_support.h"
#include "support/FakeFarm.h"

namespace download_test {

namespace fs = std::filesystem;
using namespace transfer;

constexpr int32_t kUid = 7;

inline std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(const std::string& path, const std::string& data) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

// The client callbacks are plain function pointers, so what they receive is kept here.
struct Callbacks {
    static std::mutex& Lock() {
        static std::mutex lock;
        return lock;
    }
    static std::vector<std::tuple<int32_t, int32_t, int32_t>>& JobStates() {
        static std::vector<std::tuple<int32_t, int32_t, int32_t>> states;
        return states;
    }
    static std::vector<std::string>& FailedPaths() {
        static std::vector<std::string> paths;
        return paths;
    }
    static void JobState(int32_t job, int32_t kind, int32_t status) {
        std::lock_guard<std::mutex> hold(Lock());
        JobStates().emplace_back(job, kind, status);
    }
    static void FailedList(int32_t, int32_t, int32_t count, const TAG_TRANS_UPLOAD_ENTRY* entries) {
        std::lock_guard<std::mutex> hold(Lock());
        for (int32_t i = 0; i < count; ++i) FailedPaths().push_back(entries[i].remote_path);
    }
    static void Clear() {
        std::lock_guard<std::mutex> hold(Lock());
        JobStates().clear();
        FailedPaths().clear();
    }
    static std::vector<std::tuple<int32_t, int32_t, int32_t>> States() {
        std::lock_guard<std::mutex> hold(Lock());
        return JobStates();
    }
    static std::vector<std::string> Failed() {
        std::lock_guard<std::mutex> hold(Lock());
        return FailedPaths();
    }
};

class DownloadTest : public ::testing::Test {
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
        farm_->Reset();
        Callbacks::Clear();
        char pattern[] = "/tmp/download_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        work_ = pattern;
        folder_ = work_ + "/out/";
        ASSERT_TRUE(fs::copy_file("storage.dat", work_ + "/storage.dat"));
        store_ = std::make_unique<LocalStorage>(work_);
        ASSERT_EQ(0, store_->InitSorage());
        queue_ = std::make_unique<DBQueue>(*store_);
        config_ = std::make_unique<TrsConfig>(work_ + "/trscfg.json");
        feedback_ = std::make_unique<TransferFeedback>(*store_, *queue_, NowMs);
        feedback_->SetJobStateChangedCallback(&Callbacks::JobState);
        feedback_->SetTransFailedListCallback(&Callbacks::FailedList);
        results_ = std::make_unique<ResultWriter>(*store_);
        results_->Start();
        peer_ = std::make_unique<store_test::Peer>(work_ + "/storage.dat");
        // The engine's threads write while the test reads.
        sqlite3_busy_timeout(peer_->db(), 10000);
    }

    void TearDown() override {
        threads_.clear();
        refill_.reset();
        results_.reset();
        peer_.reset();
        feedback_.reset();
        config_.reset();
        queue_.reset();
        store_.reset();
        fs::remove_all(work_);
    }

    transfer::Login Login() const {
        transfer::Login login;
        login.uid = kUid;
        login.token = "tok%2Fen";
        login.restapi_prefix = farm_->rest_prefix();
        login.dlapi_prefix = farm_->download_prefix();
        return login;
    }

    // The download layer's view of this test's engine; intervals a hundred times shorter.
    DownloadServices Services() {
        DownloadServices services;
        services.store = store_.get();
        services.queue = queue_.get();
        services.feedback = feedback_.get();
        services.config = config_.get();
        services.results = results_.get();
        services.work_dir = work_;
        const transfer::Login login = Login();
        services.login = [login] { return login; };
        services.requery = [this](int32_t job) {
            std::lock_guard<std::mutex> hold(requery_lock_);
            requeried_.push_back(job);
        };
        services.interval = [](int64_t ms) { return std::chrono::milliseconds(ms / 100 + 1); };
        return services;
    }

    // The REST client of the thread that calls the list synchronisation.
    transfer::RestClient& Rest() { return rest_; }

    // The running flag of the thread that calls the list synchronisation: always set.
    static std::function<bool()> Running() {
        return [] { return true; };
    }

    std::vector<int32_t> Requeried() {
        std::lock_guard<std::mutex> hold(requery_lock_);
        return requeried_;
    }

    // Starts the download refill, as the context does, with a short period.
    void StartRefill() {
        refill_ = std::make_unique<DLQueueFetchThread>(*queue_, [] { return kUid; }, std::chrono::milliseconds(20));
        refill_->Start();
    }

    static Json::Value File(const std::string& path, const std::string& content) {
        Json::Value file;
        file["path"] = path;
        file["content"] = content;
        return file;
    }
    // A file the farm defines by its size (its bytes are FakeFarm::SizedContent).
    static Json::Value SizedFile(const std::string& path, int64_t size) {
        Json::Value file;
        file["path"] = path;
        file["size"] = static_cast<Json::Int64>(size);
        return file;
    }

    // Defines farm job `job` of kUid with `files` and the farm's status.
    static void DefineJob(int32_t job, const Json::Value& files, int32_t status = 2) {
        Json::Value definition;
        definition["job_id"] = job;
        definition["uid"] = kUid;
        definition["status"] = status;
        definition["files"] = files;
        farm_->DefineJob(definition);
    }

    int64_t Int(const std::string& sql) { return peer_->Int(sql); }

    static bool WaitFor(const std::function<bool()>& condition) { return FakeFarm::WaitFor(condition); }

    static FakeFarm* farm_;
    std::string work_;
    std::string folder_;
    std::unique_ptr<LocalStorage> store_;
    std::unique_ptr<DBQueue> queue_;
    std::unique_ptr<TrsConfig> config_;
    std::unique_ptr<TransferFeedback> feedback_;
    std::unique_ptr<ResultWriter> results_;  // the store side of the workers' results
    std::unique_ptr<store_test::Peer> peer_;
    transfer::RestClient rest_;
    std::unique_ptr<DLQueueFetchThread> refill_;
    std::vector<std::unique_ptr<Thread>> threads_;  // workers and services of the test, stopped first
    std::mutex requery_lock_;
    std::vector<int32_t> requeried_;
};

inline FakeFarm* DownloadTest::farm_ = nullptr;

}  // namespace download_test
