// The engine's REST requests through the C interface against the fake farm: a login's heartbeats and the file
// lists of download jobs added one after the other share one connection instead of opening one per request.
// The engine is one context per process, so the scenario runs in a child (capi_test_support.h).
#include <string>

#include "capi_test_support.h"
#include "support/FarmSuite.h"

namespace {

using capi_test::Query;
using capi_test::RunScenario;
using capi_test::TempFolder;
using transfer::FakeFarm;

constexpr int32_t kUid = 42;
constexpr const char* kToken = "tok";

class RestConnectionCapiTest : public transfer::FarmSuite {
protected:
    void SetUp() override {
        FarmSuite::SetUp();
        work_ = appdata_.path() + "/app";
        capi_test::fs::create_directories(work_);
        std::ofstream(work_ + "/trscfg.json") << R"({"max_upload_files": 0, "restapi_prefix": ")"
                                              << farm_->rest_prefix() << R"(", "dlapi_prefix": ")"
                                              << farm_->download_prefix() << "\"}";
    }

    TempFolder appdata_;
    std::string work_;
};

TEST_F(RestConnectionCapiTest, HeartbeatsAndTheListsOfJobsAddedOneAfterTheOtherKeepTheirConnections) {
    const int32_t jobs[] = {101, 102};
    for (int32_t job : jobs) {
        Json::Value definition;
        definition["job_id"] = job;
        definition["uid"] = kUid;
        definition["status"] = 2;
        definition["is_heartbeat_tick"] = false;
        for (int i = 0; i < 3; ++i) {
            Json::Value file;
            file["path"] = std::to_string(job) + "/frame" + std::to_string(i) + ".exr";
            file["content"] = "pixels";
            definition["files"].append(file);
        }
        farm_->DefineJob(definition);
    }
    const std::string store = work_ + "/storage.dat";
    const std::string folder = appdata_.path() + "/out/";
    RunScenario(appdata_.path(), [&] {
        setenv("TRANSFER_TEST_INTERVAL_SCALE", "0.01", 1);
        CAPI_CHECK(Vostrel_InitTransfer("app") == 0);
        CAPI_CHECK(Vostrel_UserLogin(kToken, kUid) == 0);
        CAPI_CHECK(FakeFarm::WaitFor([&] { return farm_->Requests("hb").size() > 0; }));
        for (int32_t job : jobs) {
            CAPI_CHECK(Vostrel_Download(kToken, kUid, job, 0, folder.c_str()) == 0);
            CAPI_CHECK(FakeFarm::WaitFor([&] {
                return Query(store, "SELECT download_status FROM download_jobs WHERE job_id = " +
                                        std::to_string(job)) == std::to_string(JOB_STATUS_DONE);
            }));
        }
        Vostrel_CleanupTransfer();
    });
    for (int32_t job : jobs) EXPECT_EQ("pixels", capi_test::ReadFile(folder + std::to_string(job) + "/frame2.exr"));
    // Every heartbeat (one per shortened period) and every list request (the new jobs' and the re-checks') go from
    // the context thread's one client: one connection, whatever their number.
    EXPECT_FALSE(farm_->Requests("hb").empty());
    EXPECT_GE(farm_->Requests("query_download_files").size(), 2u);
    EXPECT_EQ(farm_->Connections({"hb", "query_download_files"}).size(), 1u);
}

}  // namespace
