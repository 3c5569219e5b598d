// Transfer parameters: loading "trscfg.json", taking a caller's record, and the file's exact text.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>

#include "config/TrsConfig.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/Log.h"
#include "platform/Result.h"

namespace transfer {
namespace {

// Checks how TrsConfig takes its values from a JSON file or a caller's record, and what it writes
// and logs. Most tests build a config on a path in a temporary folder, feed it through LoadConfig
// or SetConfig, and compare a plain snapshot of its fields with an expected one. SetConfig also
// saves, so its return value reports the write, while the new values stay in effect even if that
// fails. Log tests swap the engine's global logger for a capturing one, which has to be removed
// again before its buffer goes away.
struct Values {
    int32_t upload_files, download_files, upload_speed, download_speed, hash_type;
    int64_t version;
    std::string rest, download;
};

// The braces fill Values by position, so this order must match the declaration above; two swapped
// int32_t fields would still compile and compare wrongly.
Values Read(const TrsConfig& c) {
    return {c.max_upload_files, c.max_download_files, c.max_upload_speed, c.max_download_speed,
            c.hash_type,        c.version,            c.restapi_prefix,   c.dlapi_prefix};
}

// Uses EXPECT throughout so that one run shows every differing field; the context names the case
// in a table-driven test.
void ExpectValues(const TrsConfig& config, const Values& want, const std::string& context) {
    const Values got = Read(config);
    EXPECT_EQ(got.upload_files, want.upload_files) << context;
    EXPECT_EQ(got.download_files, want.download_files) << context;
    EXPECT_EQ(got.upload_speed, want.upload_speed) << context;
    EXPECT_EQ(got.download_speed, want.download_speed) << context;
    EXPECT_EQ(got.hash_type, want.hash_type) << context;
    EXPECT_EQ(got.version, want.version) << context;
    EXPECT_EQ(got.rest, want.rest) << context;
    EXPECT_EQ(got.download, want.download) << context;
}

// Captures the engine log as "<level> <message>" lines while it lives.
class LogCapture {
public:
    LogCapture() {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_);
        // Level and message alone, without a time stamp, let tests compare the whole log text
        // exactly.
        sink->set_pattern("%l %v");
        auto logger = std::make_shared<spdlog::logger>("transfer", sink);
        logger->set_level(spdlog::level::trace);
        SetLog(logger);
    }
    // The sink refers to lines_, and a destructor's body runs before members are destroyed, so the
    // logger is taken out while the buffer still exists.
    ~LogCapture() { SetLog(nullptr); }
    std::string Text() const { return lines_.str(); }

private:
    std::ostringstream lines_;
};

class TrsConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the unique name over the X's, hence a writable array instead of a string
        // literal.
        char pattern[] = "/tmp/config_trs_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/trscfg.json";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Builds a caller's record with fixed speeds of 1000 and 2000, which the expected rows repeat.
    // The prefixes are copied with strcpy, so each must fit its field together with its NUL.
    TAG_TRANS_PARAS Record(uint32_t up, uint32_t down, uint8_t hash, const char* rest, const char* dl) {
        TAG_TRANS_PARAS paras;
        std::memset(&paras, 0, sizeof paras);
        paras.max_upload_files = up;
        paras.max_download_files = down;
        paras.file_max_upload_speed = 1000;
        paras.file_max_download_speed = 2000;
        paras.hash_type = hash;
        std::strcpy(paras.restapi_prefix, rest);
        std::strcpy(paras.dlapi_prefix, dl);
        return paras;
    }

    std::string dir_;
    std::string path_;
};

const std::string kRest = TrsConfig::BuiltinRestPrefix();
const std::string kDl = TrsConfig::BuiltinDownloadPrefix();
// Built from kRest and kDl, so it has to stay below them: objects in one file are initialized in
// order of definition. Six workers each way, no speed values, digest kind 0 and version 0 are what
// an untouched config shows.
const Values kDefaults = {6, 6, 0, 0, 0, 0, kRest, kDl};

TEST(TrsConfigPrefixTest, BuiltinPrefixesUseTheFixedSchemePortsAndPaths) {
    EXPECT_EQ(kRest, std::string("http://") + TRANSFER_FARM_HOST + ":5003/api");
    EXPECT_EQ(kDl, std::string("http://") + TRANSFER_FARM_HOST + ":8081/dl");
}

TEST_F(TrsConfigTest, LoadTakesTypedMembersClampsAndIgnoresWhatCannotBeRead) {
    struct Case {
        std::string json;
        Values want;
    };
    // An absent hash_type stays 0, while a 0 written in the file becomes 1. The value -254 would
    // be 2 in its low byte, so it too shows that the range check comes before any narrowing.
    // Clamping works on the number read: 250.5 is cut to 250 and then limited to 100.
    const Case cases[] = {
        {R"({"max_upload_files": 8, "max_download_files": 3, "max_upload_speed": 500, "max_download_speed": -7,
             "hash_type": 3, "version": 1700000000123, "restapi_prefix": "http://r:1/api",
             "dlapi_prefix": "https://d/dl"})",
         {8, 3, 500, -7, 3, 1700000000123, "http://r:1/api", "https://d/dl"}},
        {"{}", kDefaults},
        // Clamps of the worker counts.
        {R"({"max_upload_files": 250, "max_download_files": -3})", {100, 0, 0, 0, 0, 0, kRest, kDl}},
        // Digest kinds outside 1..4 become 1, judged on the whole number (260 is 4 in its low byte).
        {R"({"hash_type": 0})", {6, 6, 0, 0, 1, 0, kRest, kDl}},
        {R"({"hash_type": 9})", {6, 6, 0, 0, 1, 0, kRest, kDl}},
        {R"({"hash_type": 260})", {6, 6, 0, 0, 1, 0, kRest, kDl}},
        {R"({"hash_type": -254})", {6, 6, 0, 0, 1, 0, kRest, kDl}},
        {R"({"hash_type": 4})", {6, 6, 0, 0, 4, 0, kRest, kDl}},
        // An empty prefix becomes the built-in one.
        {R"({"restapi_prefix": "", "dlapi_prefix": ""})", kDefaults},
        // Wrong types and numbers out of range leave the field as it was.
        {R"({"max_upload_files": "8", "max_download_files": true, "max_upload_speed": 3000000000,
             "max_download_speed": -2147483649, "hash_type": null, "version": "5", "restapi_prefix": 5,
             "dlapi_prefix": ["http://x"]})",
         kDefaults},
        {R"({"max_upload_files": 3e9, "max_upload_speed": 2147483648.0, "version": 1e19})", kDefaults},
        {R"({"version": 9223372036854775807})", {6, 6, 0, 0, 0, INT64_MAX, kRest, kDl}},
        {R"({"version": 9223372036854775808})", kDefaults},
        // Any number in range is read, a fraction cut toward zero; the range limits themselves are taken.
        {R"({"max_upload_files": 7.9, "max_download_files": 250.5, "max_upload_speed": 1.5,
             "max_download_speed": -2.5, "hash_type": 2.7, "version": 1.5e12})",
         {7, 100, 1, -2, 2, 1500000000000, kRest, kDl}},
        {R"({"max_upload_speed": 2147483647, "max_download_speed": -2147483648, "version": -1})",
         {6, 6, INT32_MAX, INT32_MIN, 0, -1, kRest, kDl}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(SaveFileAtomic(path_, c.json), 0);
        // A fresh config for each case, so a member that is refused shows the default and not a
        // value left by the case before.
        TrsConfig config(path_);
        // Unusable members do not fail the load; the result is 0 as long as the text is a JSON
        // object.
        EXPECT_EQ(config.LoadConfig(), 0) << c.json;
        ExpectValues(config, c.want, c.json);
    }
}

TEST_F(TrsConfigTest, FailedLoadKeepsFieldsButStillGivesBuiltinPrefixes) {
    TrsConfig missing(path_);
    EXPECT_EQ(missing.LoadConfig(), kErrorNoSuchFile);
    ExpectValues(missing, kDefaults, "missing file");

    // Text that does not parse and valid JSON whose root is not an object give the same result,
    // -1, distinct from the code for a missing file.
    for (const std::string text : {"{not json", "[1, 2]", "", "\"text\""}) {
        ASSERT_EQ(SaveFileAtomic(path_, text), 0);
        TrsConfig broken(path_);
        EXPECT_EQ(broken.LoadConfig(), -1) << text;
        ExpectValues(broken, kDefaults, text);
    }
}

TEST_F(TrsConfigTest, SetConfigTakesOnlyValidValues) {
    struct Case {
        TAG_TRANS_PARAS record;
        Values want;  // version is checked apart
    };
    const Case cases[] = {
        {Record(8, 2, 2, "http://rest", "https://dl"), {8, 2, 1000, 2000, 2, 0, "http://rest", "https://dl"}},
        // Counts are signed values clamped to 0..100; hash 0 keeps the current kind; non-http prefixes are refused.
        {Record(0xffffffffu, 101, 0, "ftp://rest", "file:///dl"), {0, 100, 1000, 2000, 3, 0, "http://old", kDl}},
        {Record(5, 5, 5, "", "HTTP://upper"), {5, 5, 1000, 2000, 3, 0, "http://old", kDl}},
        {Record(5, 5, 4, "httpx", ""), {5, 5, 1000, 2000, 4, 0, "httpx", kDl}},
    };
    for (const Case& c : cases) {
        TrsConfig config(path_);
        // Values that differ from the defaults, so that keeping the current value can be told
        // apart from resetting it. The download prefix is left unset, so a refused one ends as the
        // built-in prefix.
        config.hash_type = 3;
        config.restapi_prefix = "http://old";
        const int64_t before = NowMs();
        EXPECT_EQ(config.SetConfig(&c.record), 0);
        Values want = c.want;
        // SetConfig stamps the version from the clock, so the exact value is unknown; it is copied
        // here to pass the comparison and then bounded by the times before and after the call.
        want.version = config.version;
        ExpectValues(config, want, c.record.restapi_prefix);
        EXPECT_GE(config.version.load(), before);
        EXPECT_LE(config.version.load(), NowMs());
    }
}

TEST_F(TrsConfigTest, SetConfigRefusesAPrefixFieldWithoutNul) {
    TAG_TRANS_PARAS paras = Record(1, 1, 2, "", "");
    // Fills the whole field so that no NUL ends it, then puts "http" in front without one. The
    // start is therefore acceptable, and only the missing end can cause the refusal.
    std::memset(paras.restapi_prefix, 'h', sizeof paras.restapi_prefix);
    std::memcpy(paras.restapi_prefix, "http", 4);
    TrsConfig config(path_);
    EXPECT_EQ(config.SetConfig(&paras), 0);
    EXPECT_EQ(config.restapi_prefix, kRest);
}

TEST_F(TrsConfigTest, SetConfigWritesTheStyledFileThatLoadsBackTheSameValues) {
    TrsConfig config(path_);
    TAG_TRANS_PARAS paras = Record(7, 9, 4, "http://r/api", "http://d/\"dl\"");
    ASSERT_EQ(config.SetConfig(&paras), 0);
    // SetConfig has already saved the file with a clock-based version; a fixed version and a
    // second save make the text below predictable.
    config.version = 1700000000123;
    ASSERT_EQ(config.SaveConfig(), 0);

    std::string text;
    ASSERT_EQ(LoadFile(path_, text), 0);
    // Pins the layout byte by byte: members in alphabetical order, three spaces of indent, a space
    // on both sides of the colon, escaped quotes and a final line end.
    EXPECT_EQ(text,
              "{\n"
              "   \"dlapi_prefix\" : \"http://d/\\\"dl\\\"\",\n"
              "   \"hash_type\" : 4,\n"
              "   \"max_download_files\" : 9,\n"
              "   \"max_download_speed\" : 2000,\n"
              "   \"max_upload_files\" : 7,\n"
              "   \"max_upload_speed\" : 1000,\n"
              "   \"restapi_prefix\" : \"http://r/api\",\n"
              "   \"version\" : 1700000000123\n"
              "}\n");

    TrsConfig loaded(path_);
    ASSERT_EQ(loaded.LoadConfig(), 0);
    // The expected side is read from the saved config itself, so the quotes in the download prefix
    // must survive both escaping and parsing.
    ExpectValues(loaded, Read(config), "round trip");
}

TEST_F(TrsConfigTest, SaveReplacesTheFileInsteadOfRewritingIt) {
    // A second link stands for a reader that opened the old file: it must still see the old content whole.
    const std::string reader = dir_ + "/reader";
    ASSERT_EQ(SaveFileAtomic(path_, "{}"), 0);
    // A hard link names the same file data, so writing into the old file in place would show
    // through the reader's name as well.
    ASSERT_EQ(::link(path_.c_str(), reader.c_str()), 0);
    TrsConfig config(path_);
    config.max_upload_files = 9;
    ASSERT_EQ(config.SaveConfig(), 0);

    std::string old_text;
    ASSERT_EQ(LoadFile(reader, old_text), 0);
    EXPECT_EQ(old_text, "{}");
    TrsConfig loaded(path_);
    ASSERT_EQ(loaded.LoadConfig(), 0);
    EXPECT_EQ(loaded.max_upload_files.load(), 9);
}

TEST_F(TrsConfigTest, LogLinesShowTheRecordTheResultAndTheFailures) {
    // The parent folders do not exist, so the load finds no file and the later save fails, giving
    // both log lines in one test.
    TrsConfig config(dir_ + "/no/such/folder/trscfg.json");
    const std::string path = config.path();
    LogCapture log;
    EXPECT_EQ(config.LoadConfig(), kErrorNoSuchFile);
    TAG_TRANS_PARAS paras = Record(1, 1, 2, "ftp://r", "http://d");
    EXPECT_EQ(config.SetConfig(&paras), kErrorNoSuchFile);
    // A missing file is a first start, not a failure.
    EXPECT_EQ(log.Text(), "info No config file " + path + ": the default parameters apply\n"
                          "info TrsConfig::SetConfig restapi |ftp://r| download api |http://d|, size 1044\n"
                          "info TrsConfig::SetConfig restapi |" + kRest + "| download api |http://d|\n"
                          "error Save config file " + path + " failed: ERROR_NO_SUCH_FILE\n");
}

// Download jobs wait while no download worker runs: the change to 0 says so once, from a record or from the file.
TEST_F(TrsConfigTest, NoDownloadWorkerIsLoggedOnceAtTheChange) {
    const std::string warning =
        "warning max_download_files is 0: no download worker runs, download jobs wait until it is raised\n";
    TrsConfig config(path_);
    LogCapture log;
    // Starting from 6, the counts go to 0 (warning), stay at 0 (silent), rise to 2 (silent) and
    // fall to 0 (warning), which makes two.
    for (uint32_t down : {0u, 0u, 2u, 0u}) {
        TAG_TRANS_PARAS paras = Record(1, down, 2, "http://r", "http://d");
        ASSERT_EQ(config.SetConfig(&paras), 0);
    }
    // The last record was saved with a count of 0, so a new config changes from its default 6 to 0
    // while loading and gives the third warning.
    TrsConfig loaded(path_);
    ASSERT_EQ(loaded.LoadConfig(), 0);
    std::string text = log.Text();
    size_t warnings = 0;
    for (size_t at = text.find(warning); at != std::string::npos; at = text.find(warning, at + 1)) ++warnings;
    EXPECT_EQ(warnings, 3u) << text;
}

TEST_F(TrsConfigTest, FailedSaveKeepsTheNewValuesInEffect) {
    TrsConfig config(dir_ + "/no/such/folder/trscfg.json");
    TAG_TRANS_PARAS paras = Record(3, 4, 2, "http://r", "http://d");
    // The error is that of the save alone; the values were already taken over, so the running
    // program uses them although the file could not be written.
    EXPECT_EQ(config.SetConfig(&paras), kErrorNoSuchFile);
    EXPECT_EQ(config.max_upload_files.load(), 3);
    EXPECT_EQ(config.restapi_prefix, "http://r");
}

}  // namespace
}  // namespace transfer
