// Work directory rule, program and library folders, MAC addresses from an adapter folder, URL escaping, GUIDs.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/Environment.h"
#include "platform/Guid.h"
#include "platform/MacAddress.h"
#include "platform/UrlEscape.h"

namespace transfer {
namespace {

// Sets or unsets a variable for one scope and restores it afterwards.
class ScopedEnv {
public:
    // Only the pointer to the name is kept, so the name must outlive this object; the callers pass
    // literals. A null value unsets the variable, which differs from setting it to "".
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = ::getenv(name);
        had_ = old != nullptr;
        // The old text is copied before the change below, since setenv or unsetenv may invalidate
        // the pointer from getenv. The flag keeps "was unset" apart from "was empty", so the
        // destructor restores the right one.
        if (had_) old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (had_) {
            ::setenv(name_, old_.c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

TEST(EnvironmentTest, WorkDirectoryBaseFallsBackFromAppDataToXdgToHome) {
    struct Case {
        const char* appdata;
        const char* xdg;
        std::string expected;
    };
    // An empty variable counts as unset: with APPDATA "" and XDG_DATA_HOME "/x" the result is
    // /x/app, the same as with APPDATA missing. Only when both are empty or missing is the path
    // built from HOME, with .local/share added.
    const Case cases[] = {
        {"/a", "/x", "/a/app"},
        {"", "/x", "/x/app"},
        {nullptr, "/x", "/x/app"},
        {nullptr, "", "/home/u/.local/share/app"},
        {nullptr, nullptr, "/home/u/.local/share/app"},
    };
    ScopedEnv home("HOME", "/home/u");
    for (const Case& c : cases) {
        // Both guards end with each iteration, so no case inherits values from the one before.
        ScopedEnv appdata("APPDATA", c.appdata);
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
        EXPECT_EQ(WorkDirectory("app"), c.expected);
    }
}

TEST(EnvironmentTest, ProgramAndLibraryFolders) {
    // Symbolic links are resolved first, because the results are compared as plain text. Both
    // functions are expected to return the folder, without a file name.
    const std::string bin = std::filesystem::canonical(TEST_BIN_DIR).string();
    EXPECT_EQ(GetModuleFileUtf8(), bin);
    // The engine is linked into this program, so its code lies in the program's folder.
    EXPECT_EQ(GetLibraryFolder(), bin);
    ScopedEnv unset("TRANSFER_NO_SUCH_VARIABLE", nullptr);
    EXPECT_EQ(GetEnv("TRANSFER_NO_SUCH_VARIABLE"), "");
}

class MacAddressTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/platform_net_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Builds one adapter folder in the layout of Linux's /sys/class/net. A "device" entry marks
    // hardware, and the optional extra entry can mark the adapter as wireless.
    void Adapter(const std::string& name, int type, int index, const std::string& address, bool physical,
                 const char* extra_entry = nullptr) {
        const std::filesystem::path folder = std::filesystem::path(dir_) / name;
        std::filesystem::create_directories(folder);
        // Each temporary stream closes at the end of its statement, so the files are complete
        // before the folder is read.
        std::ofstream(folder / "type") << type << "\n";
        std::ofstream(folder / "ifindex") << index << "\n";
        std::ofstream(folder / "address") << address << "\n";
        if (physical) std::filesystem::create_directories(folder / "device");
        if (extra_entry) std::filesystem::create_directories(folder / extra_entry);
    }
    std::string dir_;
};

TEST_F(MacAddressTest, PhysicalEthernetAdaptersInIndexOrder) {
    // eth9 is created first but has the higher index, so it must come second. The others must be
    // left out: lo has another type and no device, docker0 has no device, wlan0 has a "wireless"
    // entry, and the last has an address that can't be parsed.
    Adapter("eth9", 1, 3, "0a:1b:2c:3d:4e:5f", true);
    Adapter("eth0", 1, 2, "00:11:22:aa:bb:cc", true);
    Adapter("lo", 772, 1, "00:00:00:00:00:00", false);
    Adapter("docker0", 1, 4, "02:42:00:00:00:01", false);
    Adapter("wlan0", 1, 5, "66:77:88:99:aa:bb", true, "wireless");
    Adapter("broken", 1, 6, "not-an-address", true);
    // Addresses come out in upper case with dashes and are joined with no separator between them.
    EXPECT_EQ(GetMacAddress(dir_), "00-11-22-AA-BB-CC0A-1B-2C-3D-4E-5F");
}

TEST_F(MacAddressTest, NoEthernetAdapterGivesEmptyText) {
    Adapter("lo", 772, 1, "00:00:00:00:00:00", false);
    EXPECT_EQ(GetMacAddress(dir_), "");
    // A folder that doesn't exist gives the same empty text as one without a usable adapter.
    EXPECT_EQ(GetMacAddress(dir_ + "/missing"), "");
}

TEST(UrlEscapeTest, OnlyUnreservedBytesStayPlain) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Escaping works byte by byte with upper-case hex, so one three-byte UTF-8 character becomes
    // three escapes, and a space becomes %20 rather than a plus. The last input needs its explicit
    // length, or the string would end at the zero byte.
    const Case cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b/c\\d", "a%20b%2Fc%5Cd"},
        {"t=1&u=+%", "t%3D1%26u%3D%2B%25"},
        {"\xe4\xb8\xad", "%E4%B8%AD"},
        {std::string("\0\x7f", 2), "%00%7F"},
    };
    for (const Case& c : cases) EXPECT_EQ(UrlEscape(c.in), c.out);
}

TEST(GuidTest, RandomVersionFourGuids) {
    Guid a, b;
    ASSERT_TRUE(CreateGuid(a));
    ASSERT_TRUE(CreateGuid(b));
    // The version is the top four bits of data3, so 0x4abc >> 12 gives 4.
    EXPECT_EQ(a.data3 >> 12, 4);
    // The variant is the top two bits, which must be binary 10, so this byte lies between 0x80 and
    // 0xbf.
    EXPECT_EQ(a.data4[0] & 0xc0, 0x80);
    // Fails only if all three fields match at once; a match in one field alone can happen by
    // chance.
    EXPECT_FALSE(a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3);
}

}  // namespace
}  // namespace transfer
