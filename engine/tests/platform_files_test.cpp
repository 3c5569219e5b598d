// Files, folders and the mapping of system errors to the engine's result codes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/File.h"
#include "platform/FileSystem.h"
#include "platform/Result.h"

namespace transfer {
namespace {

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/platform_files_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
        std::filesystem::remove_all(dir_);
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    std::string dir_;
};

TEST(ResultTest, ErrnoMapsToFileCodes) {
    struct Case {
        int err;
        int32_t code;
    };
    const Case cases[] = {
        {0, 0},           {ENOENT, -20200}, {ENOTDIR, -20200}, {EACCES, -20001}, {EPERM, -20001},
        {EROFS, -20001},  {EISDIR, -20001}, {EBUSY, -20202},  {ENOSPC, -20208},  {ENOTEMPTY, -20209},
        {EINVAL, -20000}, {ENOMEM, -20002}, {EMFILE, -20018}, {EIO, -1},         {EEXIST, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(ResultFromErrno(c.err), c.code) << "errno " << c.err;
}

TEST(ResultTest, Names) {
    EXPECT_STREQ(ResultName(0), "SUCCESS");
    EXPECT_STREQ(ResultName(-1), "FAILURE");
    for (int32_t transfer_code : {4, 5, 12, 17, 19}) EXPECT_STREQ(ResultName(transfer_code), "UNKNOWN");
    EXPECT_STREQ(ResultName(-20200), "ERROR_NO_SUCH_FILE");
    EXPECT_STREQ(ResultName(-20001), "ERROR_PERMISSION_DENIED");
    EXPECT_STREQ(ResultName(-12345), "UNKNOWN");
}

TEST_F(FilesTest, SaveAtomicReplacesContentAndLeavesNoTemporaryFile) {
    const std::string path = Path("a.json");
    ASSERT_EQ(SaveFileAtomic(path, "first, and longer"), 0);
    ASSERT_EQ(SaveFileAtomic(path, std::string("sec\0nd", 6)), 0);
    std::string content;
    ASSERT_EQ(LoadFile(path, content), 0);
    EXPECT_EQ(content, std::string("sec\0nd", 6));
    int entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

TEST_F(FilesTest, FailuresCarryTheMappedCode) {
    std::string content = "kept";
    EXPECT_EQ(LoadFile(Path("missing"), content), kErrorNoSuchFile);
    EXPECT_EQ(content, "kept");
    EXPECT_EQ(SaveFileAtomic(Path("no/such/folder/file"), "x"), kErrorNoSuchFile);
    FileInfo info;
    EXPECT_EQ(GetFileInfo(Path("missing"), info), kErrorNoSuchFile);
    EXPECT_EQ(RemovePath(Path("missing")), kErrorNoSuchFile);
    EXPECT_EQ(RenamePath(Path("missing"), Path("other")), kErrorNoSuchFile);

    ASSERT_EQ(CreateFolders(Path("full/inner")), 0);
    EXPECT_EQ(RemovePath(Path("full")), kErrorDirectoryNotEmpty);

    // A folder is no file to read.
    File file;
    EXPECT_EQ(file.Open(dir_, File::Mode::kRead), kErrorPermissionDenied);
    EXPECT_FALSE(file.IsOpen());
}

// Root reads and writes everything: run as root, the test runs again in a child as an unprivileged user, from a
// copy of this program that the user can reach wherever the build lies.
TEST_F(FilesTest, PermissionDenied) {
    if (::geteuid() == 0) {
        const std::string copy = Path("files_test");
        std::filesystem::copy_file("/proc/self/exe", copy);
        ASSERT_EQ(::chmod(copy.c_str(), 0755), 0);
        ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
        const std::string command = "cd / && setpriv --reuid=nobody --regid=nogroup --clear-groups '" + copy +
                                    "' --gtest_filter=FilesTest.PermissionDenied 2>&1";
        std::string output;
        FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
        const int status = ::pclose(pipe);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
        EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
        EXPECT_EQ(output.find("SKIPPED"), std::string::npos) << output;
        return;
    }
    ASSERT_EQ(SaveFileAtomic(Path("secret"), "x"), 0);
    ASSERT_EQ(::chmod(Path("secret").c_str(), 0), 0);
    std::string content;
    EXPECT_EQ(LoadFile(Path("secret"), content), kErrorPermissionDenied);
    ASSERT_EQ(::chmod(dir_.c_str(), 0500), 0);
    EXPECT_EQ(SaveFileAtomic(Path("new"), "x"), kErrorPermissionDenied);
    EXPECT_EQ(CreateFolders(Path("sub/deeper")), kErrorPermissionDenied);
}

TEST_F(FilesTest, CreateFoldersMakesEveryLevelAndAcceptsExistingOnes) {
    const std::string deep = Path("a/b/c");
    ASSERT_EQ(CreateFolders(deep), 0);
    EXPECT_TRUE(std::filesystem::is_directory(deep));
    EXPECT_EQ(CreateFolders(deep), 0);
    ASSERT_EQ(SaveFileAtomic(Path("plain"), "x"), 0);
    EXPECT_NE(CreateFolders(Path("plain")), 0);
    EXPECT_EQ(CreateFolders(Path("plain/below")), kErrorNoSuchFile);
}

TEST_F(FilesTest, InfoGivesSizeAndWholeSecondModificationTime) {
    const std::string path = Path("f");
    ASSERT_EQ(SaveFileAtomic(path, std::string(1234, 'x')), 0);
    struct timeval times[2] = {{1600000000, 0}, {1600000123, 999999}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
    FileInfo info;
    ASSERT_EQ(GetFileInfo(path, info), 0);
    EXPECT_EQ(info.size, 1234);
    EXPECT_EQ(info.mtime_seconds, 1600000123);
    EXPECT_FALSE(info.is_directory);
    ASSERT_EQ(GetFileInfo(dir_, info), 0);
    EXPECT_TRUE(info.is_directory);
}

TEST_F(FilesTest, RemoveTakesFilesAndEmptyFoldersAndRenameReplaces) {
    ASSERT_EQ(SaveFileAtomic(Path("f"), "new"), 0);
    ASSERT_EQ(SaveFileAtomic(Path("g"), "old"), 0);
    ASSERT_EQ(RenamePath(Path("f"), Path("g")), 0);
    std::string content;
    ASSERT_EQ(LoadFile(Path("g"), content), 0);
    EXPECT_EQ(content, "new");
    EXPECT_FALSE(FileExists(Path("f")));

    ASSERT_EQ(CreateFolders(Path("empty")), 0);
    EXPECT_EQ(RemovePath(Path("empty")), 0);
    EXPECT_EQ(RemovePath(Path("g")), 0);
    EXPECT_FALSE(FileExists(Path("g")));
}

TEST_F(FilesTest, CopyNeverOverwritesAndReturnsTheSystemErrorNumber) {
    const std::string content(200000, 'z');
    ASSERT_EQ(SaveFileAtomic(Path("src"), content), 0);
    ASSERT_EQ(CopyFileExclusive(Path("src"), Path("dst")), 0);
    std::string copied;
    ASSERT_EQ(LoadFile(Path("dst"), copied), 0);
    EXPECT_EQ(copied, content);

    ASSERT_EQ(SaveFileAtomic(Path("dst"), "mine"), 0);
    EXPECT_EQ(CopyFileExclusive(Path("src"), Path("dst")), EEXIST);
    ASSERT_EQ(LoadFile(Path("dst"), copied), 0);
    EXPECT_EQ(copied, "mine");

    EXPECT_EQ(CopyFileExclusive(Path("missing"), Path("dst2")), ENOENT);
    EXPECT_FALSE(FileExists(Path("dst2")));
}

TEST_F(FilesTest, StreamReadsWritesAppendsAndReportsEndOfFile) {
    File out;
    ASSERT_EQ(out.Open(Path("s"), File::Mode::kWriteTruncate), 0);
    ASSERT_EQ(out.Write("hello ", 6), 0);
    ASSERT_EQ(out.Close(), 0);
    ASSERT_EQ(out.Open(Path("s"), File::Mode::kWriteAppend), 0);
    ASSERT_EQ(out.Write("world", 5), 0);
    out = File();  // moving in a closed file closes the open one

    File existing;
    EXPECT_EQ(existing.Open(Path("s"), File::Mode::kWriteNew), -1);  // EEXIST has no code of its own

    File in;
    ASSERT_EQ(in.Open(Path("s"), File::Mode::kRead), 0);
    int64_t size = 0;
    ASSERT_EQ(in.GetSize(size), 0);
    EXPECT_EQ(size, 11);
    char buffer[16];
    size_t read = 0;
    ASSERT_EQ(in.ReadAt(6, buffer, sizeof buffer, read), 0);
    EXPECT_EQ(std::string(buffer, read), "world");
    ASSERT_EQ(in.Read(buffer, sizeof buffer, read), 0);
    EXPECT_EQ(std::string(buffer, read), "hello world");
    ASSERT_EQ(in.Read(buffer, sizeof buffer, read), 0);
    EXPECT_EQ(read, 0u);
}

TEST(ParentFolderTest, CutsBeforeTheLastSlash) {
    EXPECT_EQ(ParentFolder("/usr/lib/libx.so"), "/usr/lib");
    EXPECT_EQ(ParentFolder("/x"), "");
    EXPECT_EQ(ParentFolder("name"), "");
}

TEST(LocalPathInsideTest, KeepsServerPathsInsideTheFolderAsTheTextThatWasChecked) {
    struct Case {
        std::string path;
        const char* local;  // nullptr: refused
    };
    const Case cases[] = {
        {"a/b.exr", "/dl/a/b.exr"},
        {"a\\b.exr", "/dl/a/b.exr"},
        {"./a//b.exr", "/dl/a/b.exr"},
        {"a/../b.exr", "/dl/b.exr"},
        // A leading separator is below the folder.
        {"/77/out/a.exr", "/dl/77/out/a.exr"},
        {"\\77\\out\\a.exr", "/dl/77/out/a.exr"},
        {"/etc/passwd", "/dl/etc/passwd"},
        {"", nullptr},
        {".", nullptr},
        {"/", nullptr},
        {"a/..", nullptr},
        {"../b.exr", nullptr},
        {"/../b.exr", nullptr},
        {"a/../../b.exr", nullptr},
        {"a\\..\\..\\b", nullptr},
        {"C:x.exr", nullptr},
        {"a/C:/x.exr", nullptr},
        {"//host/share/x.exr", nullptr},
        {"\\\\host\\share\\x.exr", nullptr},
        {std::string("a\0b", 3), nullptr},
        {std::string("a.exr\0", 6), nullptr},
        {"a\nb", nullptr},
        {"a\rb", nullptr},
        {"a\tb", nullptr},
        {"sub/\x01.exr", nullptr},
        {"a\x1f", nullptr},
        {"a\x7f", nullptr},
    };
    for (const Case& c : cases) {
        std::string local = "untouched";
        EXPECT_EQ(LocalPathInside("/dl/", c.path, local), c.local != nullptr) << c.path;
        EXPECT_EQ(local, c.local ? c.local : "untouched") << c.path;
    }
    // Bytes above 0x7f are names (UTF-8), not control characters.
    std::string local;
    EXPECT_TRUE(LocalPathInside("/dl/", "\xe5\x9b\xbe/\xc3\xa9.exr", local));
    EXPECT_EQ("/dl/\xe5\x9b\xbe/\xc3\xa9.exr", local);
}

// Below the job's folder no link is followed; the folder itself may be one.
TEST_F(FilesTest, LinkBelowFindsEveryLinkUnderTheFolderButNotTheFolder) {
    std::filesystem::create_directories(Path("real/sub"));
    std::filesystem::create_directories(Path("outside"));
    std::filesystem::create_directory_symlink(Path("real"), Path("job"));
    std::filesystem::create_directory_symlink(Path("outside"), Path("real/link_out"));
    std::filesystem::create_symlink(Path("outside/f"), Path("real/sub/linked.txt"));
    struct Case {
        const char* name;
        std::string folder;
        std::string path;
        bool link;
    };
    const Case cases[] = {
        {"plain parts", Path("real/"), Path("real/sub/new/file.txt"), false},
        {"the folder a link", Path("job/"), Path("job/sub/file.txt"), false},
        {"a folder part a link", Path("job/"), Path("job/link_out/esc.txt"), true},
        {"a link below a missing part", Path("real/"), Path("real/none/link_out"), false},
        {"the last part a link", Path("real/"), Path("real/sub/linked.txt"), true},
        {"a folder named without its separator", Path("job"), Path("job/link_out/x"), true},
    };
    for (const Case& c : cases) EXPECT_EQ(LinkBelow(c.folder, c.path), c.link) << c.name;
}

}  // namespace
}  // namespace transfer
