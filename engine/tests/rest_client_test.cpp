// RestClient against the fake farm: exact request URLs, status mapping, reply reading, connection reuse, the log
// upload and token hygiene in the log.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/basic_file_sink.h>

#include "platform/Log.h"
#include "platform/Result.h"
#include "rest/RestClient.h"
#include "support/FailingAllocation.h"
#include "support/FarmSuite.h"

namespace transfer {
namespace {

namespace fs = std::filesystem;

// The expected heartbeat, log and init_upload queries carry this value verbatim as "fp", so a
// change here means changing those literals too.
const char* const kDeviceId = "0123456789abcdef0123456789abcdef";

// Gives each test a work folder of its own and a session that points at the farm. The log file is
// not created here: a test that needs one writes it with WriteFile or opens it with OpenLog, and
// the others pass a path to nothing.
class RestClientTest : public FarmSuite {
protected:
    void SetUp() override {
        // Runs first because farm_ is used further down.
        FarmSuite::SetUp();
        // The process id and the test's name keep test processes running side by side out of each
        // other's folders. A process id can come round again, so whatever an earlier run left
        // under the same name is removed before the folder is made.
        dir_ = fs::temp_directory_path() /
               ("rest_client_test_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        log_path_ = (dir_ / "transfer.log").string();
        session_.prefix = farm_->rest_prefix();
        // Already percent-encoded: "%2B" stands for "+". The expected queries hold it exactly as
        // written here, so a client that escaped it again would send "tok%252Bone" and fail them.
        session_.token = "tok%2Bone";
        session_.uid = 42;
        session_.device_id = kDeviceId;
    }

    void TearDown() override {
        // Takes out the logger that OpenLog may have installed before its file is deleted, so that
        // the next test does not log into this one's folder.
        SetLog(nullptr);
        fs::remove_all(dir_);
    }

    // Routes the engine's log into the work folder's "transfer.log", as start-up does.
    void OpenLog() {
        auto logger = std::make_shared<spdlog::logger>(
            "transfer", std::make_shared<spdlog::sinks::basic_file_sink_mt>(log_path_));
        // Each record the logger accepts is flushed at once. Without this, a log upload or
        // ReadFile could miss lines still sitting in the stream's buffer.
        logger->flush_on(spdlog::level::trace);
        SetLog(logger);
    }

    // Replaces the file's content. The stream is a temporary, closed at the end of the statement,
    // so the file is complete on disk for whoever opens it after the call.
    void WriteFile(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }

    // A file that cannot be opened reads as an empty string and fails nothing by itself, so a test
    // that checks for absent text should also check for text that must be there.
    static std::string ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The raw query string of the only request of that name.
    static std::string OnlyQuery(const std::string& method) {
        const Json::Value requests = farm_->Requests(method);
        // EXPECT, because the ASSERT macros need a function returning void. A wrong count
        // therefore carries on, and the next line returns an empty string instead of indexing a
        // request that may not exist.
        EXPECT_EQ(requests.size(), 1u) << method;
        return requests.size() == 1 ? requests[0]["query"].asString() : "";
    }

    // Queues a reply body for the method. The tests count on a rule without "times" serving a
    // single request, and on several rules for one method being used in the order they were added.
    static void ReplyWith(const std::string& method, const std::string& body) {
        Json::Value rule;
        rule["body"] = body;
        farm_->Fault(method, rule);
    }

    fs::path dir_;
    std::string log_path_;
    // Filled afresh by SetUp, so a test may change the prefix or the token before its calls
    // without touching other tests.
    RestSession session_;
};


// A loopback port that refuses connections for the object's life: bound, never listening, and held so that no
// other process can take it meanwhile.
class RefusingPort {
public:
    // The address is zeroed, so bind gets port 0 and the kernel picks a free port; getsockname
    // then reads back which one. With no call to listen, connecting to that port is refused.
    RefusingPort() : socket_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // An in-out argument: getsockname needs the buffer's size on entry and overwrites it with
        // the address's length.
        socklen_t length = sizeof address;
        bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    // Frees the port for other processes, so the object must outlive the requests aimed at it.
    ~RefusingPort() { close(socket_); }
    // A copy would close the same descriptor a second time, by when the number might belong to
    // another socket.
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int socket_;
    int port_ = 0;
};

// Success is status 200 alone: 201 and 204 give 12 just as 403 and 500 do. The body stays readable
// through Reply whatever the status was.
TEST_F(RestClientTest, PerformMapsOnlyStatus200ToSuccess) {
    const struct {
        int status;
        const char* body;
        int result;
    } cases[] = {{200, "{}", 0}, {201, "{}", 12}, {204, "", 12}, {403, "denied", 12}, {404, "", 12},
                 {500, "oops", 12}};
    RestClient client;
    for (const auto& c : cases) {
        Json::Value rule;
        rule["status"] = c.status;
        rule["body"] = c.body;
        farm_->Fault("hb", rule);
        EXPECT_EQ(client.Perform(session_.prefix + "/hb?token=x&uid=1"), c.result) << c.status;
        EXPECT_EQ(client.Reply(), c.body) << c.status;
    }
}

// Three ways for a transfer to break share the result 4: no connection, a connection dropped
// before a reply, and a body cut short. The status does not come into it, unlike the 12 for a
// complete reply other than 200.
TEST_F(RestClientTest, PerformGivesNetworkErrorForTransferFailures) {
    RestClient client;
    const RefusingPort refusing;
    EXPECT_EQ(client.Perform(refusing.base() + "/api/hb"), 4);

    Json::Value drop;
    drop["drop_now"] = true;
    farm_->Fault("hb", drop);
    EXPECT_EQ(client.Perform(session_.prefix + "/hb"), 4);

    // Content-Length promises more than arrives before the connection closes.
    Json::Value cut;
    cut["body"] = "{\"log\": false, \"padding\": \"xxxxxxxxxxxxxxxx\"}";
    cut["drop_after"] = 5;
    farm_->Fault("hb", cut);
    EXPECT_EQ(client.Perform(session_.prefix + "/hb"), 4);
}

TEST_F(RestClientTest, AnAbortCheckEndsAStalledRequestAndFurtherLogAttempts) {
    // The server would hold each reply for ten minutes: only the abort check can end these requests.
    Json::Value stall;
    stall["stall"] = 600;
    // A count of -1 keeps the rule in force for each further request, so a retry would stall as
    // well.
    stall["times"] = -1;
    farm_->Fault("hb", stall);
    farm_->Fault("log", stall);
    WriteFile(log_path_, "abort me\n");

    // Atomic because the trigger thread writes it while the abort check reads it. It is declared
    // before the client, which keeps a reference to it inside the check, and so outlives it.
    std::atomic<bool> abort{false};
    RestClient client;
    client.SetAbortCheck([&abort] { return abort.load(); });
    // Perform blocks until the abort, so the flag has to be raised from a second thread.
    std::thread trigger([&] {
        // Abort only once the request is on the server, so the abort ends a transfer in progress.
        while (farm_->Requests("hb").size() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        abort = true;
    });
    // EXPECT rather than ASSERT: returning here would destroy a thread that is still joinable,
    // which terminates the process.
    EXPECT_EQ(client.Perform(session_.prefix + "/hb"), 4);
    trigger.join();

    // Once aborted, nothing more is sent: not another request, not another log attempt.
    EXPECT_EQ(client.UploadLog(session_, log_path_), 0);
    EXPECT_EQ(farm_->Requests("log").size(), 0u);
    EXPECT_EQ(client.Perform(session_.prefix + "/hb"), 4);
    // Still the one request from before the abort: the second Perform failed without reaching the
    // server.
    EXPECT_EQ(farm_->Requests("hb").size(), 1u);
    farm_->Reset();
}

// A client's requests in a row reuse its connection, whatever their replies said.
TEST_F(RestClientTest, RequestsInARowShareTheClientsConnection) {
    RestClient client;
    std::string reply;
    EXPECT_EQ(client.Heartbeat(session_, log_path_), 0);
    EXPECT_EQ(client.QueryDownloadFiles(session_, 7, 0, reply), 0);
    Json::Value refused;
    // An error status in the middle of the row: the heartbeat after it must still arrive on the
    // connection that the first request opened.
    refused["status"] = 500;
    farm_->Fault("walk", refused);
    EXPECT_EQ(client.WalkDir(session_, "renders", "1", reply), 12);
    EXPECT_EQ(client.Heartbeat(session_, log_path_), 0);
    EXPECT_EQ(farm_->Connections({"hb", "query_download_files", "walk"}).size(), 1u);
}

// The bound is inclusive: with 64, a reply of 64 bytes succeeds and one of 65 gives 4, the result
// of a broken transfer. What Reply holds after that failure may be partial, but stays within the
// bound.
TEST_F(RestClientTest, ReplyLongerThanTheBoundIsATransferFailure) {
    RestClient client(64);
    ReplyWith("hb", std::string(64, 'a'));
    EXPECT_EQ(client.Perform(session_.prefix + "/hb"), 0);
    EXPECT_EQ(client.Reply().size(), 64u);

    ReplyWith("hb", std::string(65, 'a'));
    EXPECT_EQ(client.Perform(session_.prefix + "/hb"), 4);
    EXPECT_LE(client.Reply().size(), 64u);

    // The next request starts from an empty reply.
    ReplyWith("hb", "{}");
    EXPECT_EQ(client.Perform(session_.prefix + "/hb"), 0);
    EXPECT_EQ(client.Reply(), "{}");
}

// Wherever keeping a reply fails for want of memory, the request fails (or throws before libcurl runs) and the
// client's next request reads its whole reply: nothing thrown unwinds through libcurl's frames.
TEST_F(RestClientTest, AReplyThatCannotBeKeptFailsItsRequestAndTheClientGoesOn) {
    // Larger than the room a client keeps between requests, so that keeping it allocates while libcurl hands it over,
    // every time.
    const std::string body(1536 * 1024, 'a');
    Json::Value rule;
    rule["body"] = body;
    // One rule has to serve both the failing request and the recovery request of each pass,
    // however many passes there are.
    rule["times"] = -1;
    farm_->Fault("hb", rule);
    const std::string url = session_.prefix + "/hb";
    RestClient client;
    int failed_in_transfer = 0;
    // Each pass makes a later allocation fail: the first in pass 1, the second in pass 2, and so
    // on, until a request finishes before its turn comes. This walks through the allocations
    // without the test knowing their number.
    for (long n = 1;; ++n) {
        SCOPED_TRACE(n);
        failing_allocation::Arm(n);
        int result = -1;
        bool threw = false;
        try {
            result = client.Perform(url);
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        // False means that the armed failure was never reached, so the request ran undisturbed and
        // must have succeeded. The loop ends there.
        if (!failing_allocation::Disarm()) {
            EXPECT_EQ(result, 0);
            break;
        }
        // Both outcomes are accepted, but an exception leaves no result to check. When Perform
        // returned instead, it must have turned the failure into 4.
        if (!threw) {
            EXPECT_EQ(result, 4);
            ++failed_in_transfer;
        }
        // Runs disarmed on the same client, so it shows that the failure left nothing behind that
        // spoils the next transfer. ASSERT stops the loop at the first broken pass.
        ASSERT_EQ(client.Perform(url), 0);
        ASSERT_EQ(client.Reply(), body);
    }
    // Keeps the test from passing emptily: if each failure had surfaced as an exception, the path
    // through libcurl's callback would not have been tried at all.
    EXPECT_GT(failed_in_transfer, 0);
}

TEST_F(RestClientTest, HeartbeatSendsTheExactQueryWithZeroSpeeds) {
    RestClient client;
    EXPECT_EQ(client.Heartbeat(session_, log_path_), 0);
    // Compared as raw text, so the order of the parameters and their escaping count as much as
    // their values.
    EXPECT_EQ(OnlyQuery("hb"),
              "token=tok%2Bone&uid=42&upspeed=0&dlspeed=0&fp=0123456789abcdef0123456789abcdef&ver=1.3.42.2008");
    EXPECT_EQ(farm_->Requests("hb")[0]["path"].asString(), "/api/hb");
}

TEST_F(RestClientTest, HeartbeatUploadsTheLogOnlyWhenAsked) {
    // A missing or null "log", or a reply that is null as a whole, means no upload, and a number
    // counts as true unless it is 0. A string or an array in "log", a top level that is neither an
    // object nor null, and text after the JSON give -1 without an upload.
    const struct {
        const char* reply;
        int result;
        bool uploads;
    } cases[] = {
        {"{\"code\": 0, \"log\": true}", 0, true},
        {"{\"log\": 2}", 0, true},
        {"{\"log\": false}", 0, false},
        {"{\"log\": 0}", 0, false},
        {"{\"log\": null}", 0, false},
        {"{}", 0, false},
        {"null", 0, false},
        {"not json", -1, false},
        {"{\"log\": true} trailing", -1, false},
        {"[true]", -1, false},
        {"\"log\"", -1, false},
        {"{\"log\": \"true\"}", -1, false},
        {"{\"log\": [1]}", -1, false},
    };
    // Must not be empty: an empty log is never posted, and the rows that expect an upload would
    // fail.
    WriteFile(log_path_, "a line of the engine's log\n");
    RestClient client;
    for (const auto& c : cases) {
        // Starts the request count from zero for each row, so that uploads of earlier rows are not
        // counted again.
        farm_->Reset();
        ReplyWith("hb", c.reply);
        EXPECT_EQ(client.Heartbeat(session_, log_path_), c.result) << c.reply;
        EXPECT_EQ(farm_->Requests("log").size(), c.uploads ? 1u : 0u) << c.reply;
    }
}

TEST_F(RestClientTest, LogUploadPostsTheGzipOfTheLogFile) {
    std::string text;
    // Many similar lines compress well, which the size comparison further down depends on; gzip
    // can make a very short text longer.
    for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + " of transfer.log\n";
    WriteFile(log_path_, text);
    // Makes the farm's own heartbeat reply ask for the log, so the upload is driven through
    // Heartbeat rather than called directly.
    farm_->Configure([] {
        Json::Value config;
        config["hb_log"] = true;
        return config;
    }());
    RestClient client;
    EXPECT_EQ(client.Heartbeat(session_, log_path_), 0);

    const Json::Value logs = farm_->Logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(logs[0]["gzip"].asBool());
    EXPECT_EQ(logs[0]["text"].asString(), text);
    EXPECT_LT(logs[0]["size"].asUInt64(), text.size());
    const Json::Value requests = farm_->Requests("log");
    EXPECT_EQ(requests[0]["command"].asString(), "POST");
    EXPECT_EQ(requests[0]["path"].asString(), "/api/log");
    EXPECT_EQ(requests[0]["query"].asString(), "token=tok%2Bone&uid=42&fp=0123456789abcdef0123456789abcdef");
}

// The two cases differ in their result: an empty log is a success with nothing to do, while a
// missing one is reported as kErrorNoSuchFile.
TEST_F(RestClientTest, LogUploadSendsNothingForAnEmptyOrMissingLog) {
    RestClient client;
    WriteFile(log_path_, "");
    EXPECT_EQ(client.UploadLog(session_, log_path_), 0);
    EXPECT_EQ(client.UploadLog(session_, (dir_ / "absent.log").string()), kErrorNoSuchFile);
    EXPECT_EQ(farm_->Requests("log").size(), 0u);
}

TEST_F(RestClientTest, LogUploadRetriesDroppedConnections) {
    WriteFile(log_path_, "retry me\n");
    Json::Value drop;
    drop["drop_now"] = true;
    // Two dropped attempts and then one that gets through make the 3 requests expected below,
    // while the farm stores a single copy of the log.
    drop["times"] = 2;
    farm_->Fault("log", drop);
    RestClient client;
    EXPECT_EQ(client.UploadLog(session_, log_path_), 0);
    EXPECT_EQ(farm_->Requests("log").size(), 3u);
    const Json::Value logs = farm_->Logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0]["text"].asString(), "retry me\n");
}

// Losing the log is no error for the caller: after the fifth dropped attempt UploadLog returns 0,
// just as if the log had arrived.
TEST_F(RestClientTest, LogUploadGivesUpAfterFiveAttemptsAndStillSucceeds) {
    WriteFile(log_path_, "lost\n");
    Json::Value drop;
    drop["drop_now"] = true;
    drop["times"] = -1;
    farm_->Fault("log", drop);
    RestClient client;
    EXPECT_EQ(client.UploadLog(session_, log_path_), 0);
    EXPECT_EQ(farm_->Requests("log").size(), 5u);
    EXPECT_EQ(farm_->Logs().size(), 0u);
}

// Without a write callback libcurl prints a reply's body to standard output, so the upload has to
// deal with the reply even though it has no use for it.
TEST_F(RestClientTest, LogUploadKeepsTheServersReplyOffStandardOutput) {
    WriteFile(log_path_, "x\n");
    ReplyWith("log", "REPLY-OF-THE-LOG-UPLOAD");
    RestClient client;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(client.UploadLog(session_, log_path_), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout().find("REPLY-OF-THE-LOG-UPLOAD"), std::string::npos);
}

TEST_F(RestClientTest, HandlesDropRepliesThatNobodyReads) {
    // As "/mkfile" uses them: a handle, a URL, no write callback of the request's own.
    CurlHandle handle;
    // Two different bodies, one for each transfer, so captured output would show whether the fresh
    // handle or the reset one let its reply through. The search below uses their common start and
    // covers both.
    ReplyWith("mkfile", "REPLY-AFTER-CONSTRUCTION");
    ReplyWith("mkfile", "REPLY-AFTER-RESET");
    ::testing::internal::CaptureStdout();
    const std::string url = session_.prefix + "/mkfile?id=x";
    curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
    EXPECT_EQ(curl_easy_perform(handle.get()), CURLE_OK);
    // Going back to libcurl's defaults would also bring back printing to standard output, so the
    // handle must still discard replies after this call. The URL is set again for the second
    // transfer.
    handle.Reset();
    curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
    EXPECT_EQ(curl_easy_perform(handle.get()), CURLE_OK);
    EXPECT_EQ(handle.ResponseCode(), 200);
    EXPECT_EQ(::testing::internal::GetCapturedStdout().find("REPLY-AFTER"), std::string::npos);
    EXPECT_EQ(farm_->Requests("mkfile").size(), 2u);
}

TEST_F(RestClientTest, InitUploadSendsTheExactQueryWithTheRemotePathEscaped) {
    RestClient client;
    InitUploadReply reply;
    // "%25s" and "{}" would be altered if the prefix were passed as a printf or fmt format string;
    // the path check at the end expects both unchanged.
    session_.prefix = farm_->base() + "/custom%25s{}";  // the prefix is plain text, never a format
    EXPECT_EQ(client.InitUpload(session_, "max_d\\proj dir/a+b.png", 10485760, "da39a3ee", 7, 2, 4,
                                "2024-1-2_3-4-5", reply),
              0);
    // In the remote path the backslash becomes %5C, the space %20, the slash %2F and the plus %2B.
    // The token keeps its single level of escaping.
    EXPECT_EQ(OnlyQuery("init_upload"),
              "size=10485760&path=max_d%5Cproj%20dir%2Fa%2Bb.png&digest=da39a3ee&uid=42&jobid=7&file_type=2"
              "&token=tok%2Bone&fp=0123456789abcdef0123456789abcdef&ver=1.3.42.2008&hash_type=4"
              "&last_modified_time=2024-1-2_3-4-5");
    EXPECT_EQ(farm_->Requests("init_upload")[0]["path"].asString(), "/custom%25s{}/init_upload");
}

TEST_F(RestClientTest, InitUploadReadsTheFarmsLayoutAndItsFileAlreadyHeld) {
    RestClient client;
    InitUploadReply layout;
    ASSERT_EQ(client.InitUpload(session_, "max_d\\big.bin", 10485760, "abc", 7, 2, 4, "t", layout), 0);
    EXPECT_EQ(layout.code, 0);
    EXPECT_FALSE(layout.id.empty());
    // 10485760 bytes in blocks of 4194304 make two full blocks and a rest of 2097152, hence 3
    // blocks with the indexes 0 to 2.
    EXPECT_EQ(layout.block_size, 4194304);
    EXPECT_EQ(layout.block_count, 3);
    EXPECT_EQ(layout.blocks_list, (std::vector<int32_t>{0, 1, 2}));

    Json::Value object;
    // The object matches the second request in user, path, size and digest. The farm then answers
    // with code 1 and no blocks to send.
    object["uid"] = "42";
    object["path"] = "max_d\\held.bin";
    object["size"] = 300;
    object["digest"] = "d1";
    farm_->Control("put_object", &object);
    InitUploadReply held;
    ASSERT_EQ(client.InitUpload(session_, "max_d\\held.bin", 300, "d1", 7, 2, 4, "t", held), 0);
    EXPECT_EQ(held.code, 1);
    EXPECT_EQ(held.blocks_list.size(), 0u);
}

TEST_F(RestClientTest, InitUploadFillsTheRecordFromTheReply) {
    RestClient client;
    ReplyWith("init_upload",
              "{\"code\": 0, \"msg\": \"ok\", \"id\": \"x\", \"block_size\": 4194304, \"block_count\": 3, "
              "\"blocks_list\": [0, 2]}");
    InitUploadReply reply;
    ASSERT_EQ(client.InitUpload(session_, "p", 10485760, "d", 1, 2, 4, "t", reply), 0);
    EXPECT_EQ(reply.code, 0);
    EXPECT_EQ(reply.msg, "ok");
    EXPECT_EQ(reply.id, "x");
    EXPECT_EQ(reply.block_size, 4194304);
    EXPECT_EQ(reply.block_count, 3);
    // The list is taken as the reply gives it: block 1 stays absent although block_count is 3.
    EXPECT_EQ(reply.blocks_list, (std::vector<int32_t>{0, 2}));

    // Absent and null fields leave the record's defaults alone, and a plain number in place of the
    // list is ignored. The call still gives 0, so a caller has to look at "code", which stays -1,
    // before relying on the rest.
    for (const char* keeps : {"{}", "null", "{\"code\": null, \"id\": null, \"blocks_list\": 5}"}) {
        ReplyWith("init_upload", keeps);
        // A new record for each reply, so the checks see defaults and not values left by an
        // earlier pass.
        InitUploadReply untouched;
        EXPECT_EQ(client.InitUpload(session_, "p", 1, "d", 1, 2, 4, "t", untouched), 0) << keeps;
        EXPECT_EQ(untouched.code, -1) << keeps;
        EXPECT_TRUE(untouched.id.empty()) << keeps;
    }
}

// A reply is taken whole or not at all. Several rows put a valid code and id before the bad field,
// and the record must still show code -1, an empty id and no blocks. The large numbers lie outside
// 32 bits: 4294967296 is 2^32, and -2147483649 is one below the smallest int32_t.
TEST_F(RestClientTest, InitUploadRejectsWronglyTypedOrUnreadableRepliesWhole) {
    const char* const replies[] = {
        "not json",
        "",
        "[0]",
        "{\"code\": \"0\", \"id\": \"x\"}",
        "{\"code\": 0, \"id\": 5}",
        "{\"code\": 0, \"msg\": [\"ok\"]}",
        "{\"code\": 0, \"block_size\": 4294967296}",
        "{\"code\": 0, \"block_count\": true}",
        "{\"code\": 0, \"id\": \"x\", \"blocks_list\": [0, \"1\"]}",
        "{\"code\": 0, \"id\": \"x\", \"blocks_list\": [0, -2147483649]}",
        "{\"code\": 0, \"id\": \"x\", \"blocks_list\": {\"a\": 1}}",
    };
    RestClient client;
    for (const char* text : replies) {
        ReplyWith("init_upload", text);
        InitUploadReply reply;
        EXPECT_EQ(client.InitUpload(session_, "p", 1, "d", 1, 2, 4, "t", reply), -1) << text;
        EXPECT_EQ(reply.code, -1) << text;
        EXPECT_TRUE(reply.id.empty()) << text;
        EXPECT_TRUE(reply.blocks_list.empty()) << text;
    }

    Json::Value failure;
    failure["status"] = 500;
    farm_->Fault("init_upload", failure);
    InitUploadReply reply;
    // A refused request gives 12, not the -1 of an unreadable reply, so callers can tell the two
    // apart.
    EXPECT_EQ(client.InitUpload(session_, "p", 1, "d", 1, 2, 4, "t", reply), 12);
}

TEST_F(RestClientTest, QueryDownloadFilesAsksForPagesOf1000AndHandsBackTheReply) {
    Json::Value job;
    job["job_id"] = 9;
    job["uid"] = 42;
    job["status"] = 2;
    Json::Value file;
    file["path"] = "out/a.exr";
    file["content"] = "abc";
    job["files"].append(file);
    farm_->DefineJob(job);

    RestClient client;
    std::string reply = "old";
    // The start offset is beyond 32 bits, so the query would show a different number if it were
    // narrowed on the way.
    ASSERT_EQ(client.QueryDownloadFiles(session_, 9, 1234567890123LL, reply), 0);
    // Has to come before the second query below, because OnlyQuery expects exactly one request of
    // that name.
    EXPECT_EQ(OnlyQuery("query_download_files"),
              "jobid=9&uid=42&from=1234567890123&count=1000&token=tok%2Bone&ver=1.3.42.2008");
    EXPECT_EQ(reply, client.Reply());

    ASSERT_EQ(client.QueryDownloadFiles(session_, 9, 0, reply), 0);
    Json::Value page;
    // newCharReader hands over ownership of the reader, so the unique_ptr is what deletes it.
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    ASSERT_TRUE(reader->parse(reply.data(), reply.data() + reply.size(), &page, nullptr));
    EXPECT_EQ(page["Files"][0]["Path"].asString(), "out/a.exr");

    Json::Value failure;
    failure["status"] = 403;
    farm_->Fault("query_download_files", failure);
    // The caller's string is replaced on success only: "old" above gave way to the reply, while
    // "kept" must survive the 403.
    reply = "kept";
    EXPECT_EQ(client.QueryDownloadFiles(session_, 9, 0, reply), 12);
    EXPECT_EQ(reply, "kept");
}

TEST_F(RestClientTest, WalkDirEscapesTheFolderAndHandsBackTheReply) {
    Json::Value folder;
    folder["dir"] = "/9/out dir";
    farm_->DefineWalk(folder);
    RestClient client;
    std::string reply;
    ASSERT_EQ(client.WalkDir(session_, "/9/out dir", "1700000000123", reply), 0);
    // The slashes in the folder are escaped too, so the whole path travels as one query value.
    EXPECT_EQ(OnlyQuery("walk"), "dir=%2F9%2Fout%20dir&token=tok%2Bone&id=1700000000123&uid=42");
    EXPECT_EQ(reply, "{\"code\": 0, \"files\": []}");

    farm_->Reset();
    reply = "kept";
    const RefusingPort refusing;
    // The session is filled by position: prefix, token, uid, device id. Nothing answers at this
    // address, and the caller's string must stay as it was.
    EXPECT_EQ(RestClient().WalkDir({refusing.base(), "t", 1, ""}, "/d", "1", reply), 4);
    EXPECT_EQ(reply, "kept");
}

TEST_F(RestClientTest, TheTokenNeverReachesTheLogNorTheUploadedLog) {
    // The token is looked for in both forms, since a log line could leak it either as sent in the
    // URL or decoded.
    const std::string raw = "s3cr+t/tok";
    const std::string escaped = "s3cr%2Bt%2Ftok";
    session_.token = escaped;
    OpenLog();
    Log().info("engine started");
    RestClient client;

    Json::Value failure;
    // A failed request gets its URL logged, and that URL contains the token, so this puts the
    // masking to work.
    failure["status"] = 500;
    farm_->Fault("init_upload", failure);
    InitUploadReply reply;
    EXPECT_EQ(client.InitUpload(session_, "p", 1, "d", 1, 2, 4, "t", reply), 12);
    std::string text;
    // The results of these two calls do not matter here; they are made so that whatever they log
    // falls under the checks below.
    client.QueryDownloadFiles(session_, 1, 0, text);
    client.WalkDir(session_, "/1/x", "1", text);
    farm_->Configure([] {
        Json::Value config;
        config["hb_log"] = true;
        return config;
    }());
    EXPECT_EQ(client.Heartbeat(session_, log_path_), 0);

    const std::string log = ReadFile(log_path_);
    EXPECT_NE(log.find("Url "), std::string::npos);  // the failed request's URL was logged
    // Finding the mask shows that a URL with a token was really logged. Without that, the two
    // absence checks would also pass on an empty log.
    EXPECT_NE(log.find(std::string("token=") + kTokenMask), std::string::npos);
    EXPECT_EQ(log.find(raw), std::string::npos);
    EXPECT_EQ(log.find(escaped), std::string::npos);

    const Json::Value logs = farm_->Logs();
    ASSERT_EQ(logs.size(), 1u);
    const std::string uploaded = logs[0]["text"].asString();
    // Shows that the farm received this test's log, so that the absence checks after it mean
    // something.
    EXPECT_NE(uploaded.find("engine started"), std::string::npos);
    EXPECT_EQ(uploaded.find(raw), std::string::npos);
    EXPECT_EQ(uploaded.find(escaped), std::string::npos);
}

// The key must be exactly "token" and stand in the query: "mytoken" and a "token=" in the path are
// left alone. An empty value is masked as well, and so is each repeat of the key; the parameters
// around it stay unchanged.
TEST(MaskTokenInUrl, MasksOnlyTheTokenKeysValue) {
    const std::string mask = kTokenMask;
    const struct {
        const char* url;
        std::string masked;
    } cases[] = {
        {"http://h/api/hb?token=abc&uid=1", "http://h/api/hb?token=" + mask + "&uid=1"},
        {"http://h/api/x?uid=1&token=a%2Bb", "http://h/api/x?uid=1&token=" + mask},
        {"http://h/api/x?a=1&token=&b=2", "http://h/api/x?a=1&token=" + mask + "&b=2"},
        {"http://h/api/x?mytoken=abc&token=t&token=u", "http://h/api/x?mytoken=abc&token=" + mask + "&token=" + mask},
        {"http://h/token=abc", "http://h/token=abc"},
        {"http://h/api/x?uid=1", "http://h/api/x?uid=1"},
    };
    for (const auto& c : cases) EXPECT_EQ(MaskTokenInUrl(c.url), c.masked) << c.url;
}

}  // namespace
}  // namespace transfer
