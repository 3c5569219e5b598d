// Large downloads: the resume-state file, resuming from the temporary file with a byte range, and the 50 MiB
// threshold between the one-request and the resumable way.
#include "download/DownloadListSync.h"
#include "download/Downloader.h"
#include "download/ResumeState.h"
#include "download_test_support.h"
#include "platform/Digest.h"

namespace download_test {
namespace {

constexpr int64_t kLarge = Downloader::kLargeFileSize;
constexpr int64_t kListedTime = 1700000000;

class ResumeStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/resume_state_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        entry_.id = 4294967297ull;  // named by its low 32 bits
        entry_.jobId = 31;
        entry_.fileSize = 60000000;
        entry_.modifyTime = kListedTime;
        entry_.digest = "ab12";
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string dir_;
    DownloadEntry entry_;
};

TEST_F(ResumeStateTest, WritesOneCompactLineNamedAfterJobAndFile) {
    const ResumeState state(dir_, entry_);
    EXPECT_EQ(dir_ + "/31_1.json", state.path());
    ASSERT_EQ(0, state.Write(entry_));
    EXPECT_EQ("{\"digest\":\"ab12\",\"id\":4294967297,\"modify_time\":1700000000,\"size\":60000000}\n",
              Read(state.path()));
    std::string text;
    EXPECT_EQ(ResumeState::Match::kSame, state.Compare(entry_, text));
}

TEST_F(ResumeStateTest, AnyMissingOrOtherMemberIsAnotherVersion) {
    const ResumeState state(dir_, entry_);
    struct Case {
        const char* text;
        ResumeState::Match match;
    };
    const Case cases[] = {
        {"{\"digest\":\"ab12\",\"id\":4294967297,\"modify_time\":1700000000,\"size\":60000000}",
         ResumeState::Match::kSame},
        {"{\"digest\":\"ab13\",\"id\":4294967297,\"modify_time\":1700000000,\"size\":60000000}",
         ResumeState::Match::kDifferent},
        {"{\"digest\":\"ab12\",\"id\":1,\"modify_time\":1700000000,\"size\":60000000}", ResumeState::Match::kDifferent},
        {"{\"digest\":\"ab12\",\"id\":4294967297,\"modify_time\":1700000001,\"size\":60000000}",
         ResumeState::Match::kDifferent},
        {"{\"digest\":\"ab12\",\"id\":4294967297,\"modify_time\":1700000000}", ResumeState::Match::kDifferent},
        {"{\"digest\":\"ab12\",\"id\":\"4294967297\",\"modify_time\":1700000000,\"size\":60000000}",
         ResumeState::Match::kDifferent},
        {"{\"digest\":", ResumeState::Match::kUnreadable},
        {"[]", ResumeState::Match::kUnreadable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        WriteFile(state.path(), c.text);
        std::string text;
        EXPECT_EQ(c.match, state.Compare(entry_, text));
        EXPECT_EQ(c.text, text);
    }
}

class DownloadResumeTest : public DownloadTest {
protected:
    static constexpr int32_t kJob = 41;
    static constexpr int64_t kFileId = 900;

    // The farm's job: one file "big.bin" of `size` bytes with a fixed id.
    static void DefineBigFile(int64_t size) {
        Json::Value file = SizedFile("big.bin", size);
        file["id"] = static_cast<Json::Int64>(kFileId);
        Json::Value files(Json::arrayValue);
        files.append(file);
        DefineJob(kJob, files);
    }
    // The farm's job listed into the store.
    void ListBigFile(int64_t size) {
        DefineBigFile(size);
        ASSERT_EQ(0, store_->AddDownloadJob(kUid, kJob, folder_.c_str()));
        ASSERT_EQ(0, DownloadListSync(Services(), Rest(), Running()).QueryDownloadFiles(Login(), kJob));
    }
    void StartWorker() {
        StartRefill();
        threads_.push_back(std::make_unique<Downloader>(Services(), 0));
    }
    std::string StatePath() const {
        return work_ + "/" + std::to_string(kJob) + "_" + std::to_string(kFileId) + ".json";
    }
    std::string StateText(const std::string& digest, int64_t size) const {
        return "{\"digest\":\"" + digest + "\",\"id\":" + std::to_string(kFileId) +
               ",\"modify_time\":" + std::to_string(kListedTime) + ",\"size\":" + std::to_string(size) + "}\n";
    }
    bool Done() {
        return Int("SELECT is_downloaded FROM download_files WHERE id = " + std::to_string(kFileId)) == 1;
    }
    static std::vector<Json::Value> Downloads() {
        std::vector<Json::Value> found;
        for (const Json::Value& request : farm_->Requests("download")) found.push_back(request);
        return found;
    }
    static std::string RangeOf(const Json::Value& request) {
        return request["headers"].get("Range", "").asString();
    }
    std::string Temporary() const { return folder_ + "big.bin._tmp_"; }
    // Makes the listed file pending again and lets the worker fetch it: whether it was done in time, and the Range
    // header of every request made, in order.
    bool FetchAgain(std::vector<std::string>& ranges) {
        peer_->Exec("UPDATE download_files SET is_downloaded = 0, downloading = 0");
        peer_->Exec("UPDATE download_jobs SET download_status = 1");
        if (threads_.empty()) StartWorker();
        if (!WaitFor([&] { return Done(); })) return false;
        ranges.clear();
        for (const Json::Value& request : Downloads()) ranges.push_back(RangeOf(request));
        return true;
    }
};

TEST_F(DownloadResumeTest, StateAndTemporaryFileDecideWhereTheTransferStarts) {
    const std::string data = FakeFarm::SizedContent(kLarge);
    const std::string digest = DigestHex(DigestAlgorithm::kSha1, data);
    const int64_t part = 10 * 1048576;
    struct Case {
        const char* name;
        std::string state;
        int64_t temporary;  // bytes already in the temporary file
        bool corrupt;       // those bytes are not the file's (what a crash can leave)
        std::vector<std::string> ranges;  // of the requests made
        bool stateStays;
    };
    const Case cases[] = {
        {"same version resumes", StateText(digest, kLarge), part, false, {"bytes=10485760-"}, false},
        {"other digest starts over", StateText("0000", kLarge), part, false, {""}, false},
        {"complete temporary file needs no request", StateText(digest, kLarge), kLarge, false, {}, true},
        // A continued file is checked against the listed digest; a mismatch starts over at once, once.
        {"corrupt part resumed, then fetched whole", StateText(digest, kLarge), part, true, {"bytes=10485760-", ""},
         false},
        {"corrupt complete temporary file is fetched", StateText(digest, kLarge), kLarge, true, {""}, false},
    };
    ListBigFile(kLarge);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        farm_->Reset();
        DefineBigFile(kLarge);
        fs::remove(folder_ + "big.bin");
        WriteFile(StatePath(), c.state);
        std::string kept = data.substr(0, static_cast<size_t>(c.temporary));
        if (c.corrupt) kept[kept.size() / 2] ^= 0x5a;
        WriteFile(Temporary(), kept);

        std::vector<std::string> ranges;
        ASSERT_TRUE(FetchAgain(ranges));
        EXPECT_EQ(c.ranges, ranges);
        EXPECT_EQ(static_cast<uintmax_t>(kLarge), fs::file_size(folder_ + "big.bin"));
        EXPECT_EQ(digest, [&] {
            std::string hex;
            FileSha1(folder_ + "big.bin", hex);
            return hex;
        }());
        EXPECT_FALSE(fs::exists(Temporary()));
        EXPECT_EQ(c.stateStays, fs::exists(StatePath()));
        EXPECT_TRUE(Callbacks::Failed().empty());
    }
}

// A large file that ends without arriving (refused, given up or deleted) leaves neither its kept part nor its state:
// no later transfer would continue or remove them.
TEST_F(DownloadResumeTest, AFileThatEndsWithoutArrivingLeavesNoPartAndNoState) {
    const std::string data = FakeFarm::SizedContent(kLarge);
    const std::string outside = work_ + "/outside.bin";
    WriteFile(outside, "not ours");
    struct Case {
        const char* name;
        const char* knob;  // of a download fault for ever; nullptr for none
        int64_t value;
        bool changed;  // served with another time and other bytes than listed
        bool link_at_target;
    };
    const Case cases[] = {
        {"refused by the farm", "status", 403, false, false},
        {"gone from the farm", "status", 404, false, false},
        {"served with another size", "wrong_size", kLarge + 8192, false, false},
        {"changed on the farm", nullptr, 0, true, false},
        {"a link at the target's name", nullptr, 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        farm_->Reset();
        peer_->Exec("DELETE FROM download_files; DELETE FROM download_jobs");
        fs::remove_all(folder_);
        // What an earlier run left: a part of the file and its state.
        WriteFile(StatePath(), StateText(DigestHex(DigestAlgorithm::kSha1, data), kLarge));
        WriteFile(Temporary(), data.substr(0, 8 * 1048576));
        if (c.link_at_target) fs::create_symlink(outside, folder_ + "big.bin");
        Json::Value file = SizedFile("big.bin", kLarge);
        file["id"] = static_cast<Json::Int64>(kFileId);
        if (c.changed) {
            file["served_modify_time"] = static_cast<Json::Int64>(kListedTime + 500);
            file["digest"] = std::string(40, '0');
        }
        Json::Value files(Json::arrayValue);
        files.append(file);
        DefineJob(kJob, files);
        if (c.knob != nullptr) {
            Json::Value fault;
            fault[c.knob] = static_cast<Json::Int64>(c.value);
            fault["times"] = -1;
            farm_->Fault("download", fault);
        }
        ASSERT_EQ(0, store_->AddDownloadJob(kUid, kJob, folder_.c_str()));
        ASSERT_EQ(0, DownloadListSync(Services(), Rest(), Running()).QueryDownloadFiles(Login(), kJob));
        if (threads_.empty()) StartWorker();

        ASSERT_TRUE(WaitFor([&] {
            return Int("SELECT IFNULL(MAX(is_downloaded), 1) FROM download_files WHERE id = " +
                       std::to_string(kFileId)) == 1;
        }));
        EXPECT_FALSE(fs::exists(StatePath()));
        EXPECT_FALSE(fs::exists(fs::symlink_status(Temporary())));
        EXPECT_EQ("not ours", Read(outside));
        // The next case's list is stored whole before a worker may take its file: a worker that met the 404 while
        // the list was still being stored would leave the list short of a row, and the list step would fail.
        threads_.clear();
    }
}

TEST_F(DownloadResumeTest, DroppedConnectionResumesOnlyFromTheThreshold) {
    struct Case {
        int64_t size;
        const char* secondRange;
    };
    for (const Case& c : {Case{kLarge - 1, ""}, Case{kLarge, "bytes=20971520-"}}) {
        SCOPED_TRACE(c.size);
        farm_->Reset();
        peer_->Exec("DELETE FROM download_files; DELETE FROM download_jobs");
        fs::remove_all(folder_);
        // Armed before the file is listed: from the second case on, the worker is already running and fetches
        // the file as soon as the refill hands it out.
        Json::Value drop;
        drop["drop_after"] = 20971520;
        farm_->Fault("download", drop);
        ListBigFile(c.size);
        if (threads_.empty()) StartWorker();

        ASSERT_TRUE(WaitFor([&] { return Done(); }));
        const auto requests = Downloads();
        ASSERT_EQ(2u, requests.size());
        EXPECT_EQ("", RangeOf(requests[0]));
        EXPECT_EQ(c.secondRange, RangeOf(requests[1]));
        EXPECT_EQ(static_cast<uintmax_t>(c.size), fs::file_size(folder_ + "big.bin"));
        EXPECT_EQ(FakeFarm::SizedContent(c.size), Read(folder_ + "big.bin"));
        EXPECT_FALSE(fs::exists(StatePath()));
    }
}

TEST_F(DownloadResumeTest, AReplyThatDoesNotContinueWhereAskedStartsOverWithinTheAttempt) {
    const std::string data = FakeFarm::SizedContent(kLarge);
    const int64_t part = 10 * 1048576;
    struct Case {
        const char* name;
        const char* knob;
        int64_t value;
        std::vector<std::string> ranges;  // of the requests made
    };
    const Case cases[] = {
        // The whole file replaces the partial one on the same reply: it travels once.
        {"200 with the whole file", "ignore_range", 1, {"bytes=10485760-"}},
        {"206 from byte 0", "range_from", 0, {"bytes=10485760-"}},
        // Bytes from elsewhere cannot be appended: asked again from byte 0.
        {"206 from another byte", "range_from", 4 * 1048576, {"bytes=10485760-", ""}},
    };
    ListBigFile(kLarge);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        farm_->Reset();
        DefineBigFile(kLarge);
        fs::remove(folder_ + "big.bin");
        WriteFile(StatePath(), StateText(DigestHex(DigestAlgorithm::kSha1, data), kLarge));
        WriteFile(Temporary(), data.substr(0, static_cast<size_t>(part)));
        Json::Value fault;
        fault[c.knob] = static_cast<Json::Int64>(c.value);
        farm_->Fault("download", fault);

        std::vector<std::string> ranges;
        ASSERT_TRUE(FetchAgain(ranges));
        EXPECT_EQ(c.ranges, ranges);
        // The last request brought the whole file, once.
        EXPECT_TRUE(WaitFor([&] { return Downloads().back()["body_sent"].asInt64() == kLarge; }));
        EXPECT_EQ(data, Read(folder_ + "big.bin"));
        EXPECT_FALSE(fs::exists(StatePath()));
        EXPECT_TRUE(Callbacks::Failed().empty());
    }
}

}  // namespace
}  // namespace download_test
