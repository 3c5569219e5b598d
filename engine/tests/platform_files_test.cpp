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
#include <fstream>
#include <string>

#include "platform/File.h"
#include "platform/FileSystem.h"
#include "platform/Folder.h"
#include "platform/Result.h"

namespace transfer {
namespace {

// Runs the engine's file layer against a real file system and compares results with codes, file
// contents and folder states that are read back. The tests on this fixture each get a fresh folder
// under /tmp, named by dir_, which SetUp makes and TearDown deletes, so they share no files. Error
// mapping, code names and path text are checked without a folder. The earlier tests use functions
// that take whole paths; the later ones hold a Folder open and place links, pipes or swapped
// folders in its way, then check that "outside/f" still reads "outside".
class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the six X's, so this must be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/platform_files_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // A test may leave the folder without write permission (PermissionDenied sets 0500), and
        // an ordinary user could then not delete what is in it. The owner's rights come back
        // first.
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
        std::filesystem::remove_all(dir_);
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    // The folders "real/sub" and "outside", which holds the file "f" that nothing below "real" may change.
    void MakeRealAndOutside() const {
        std::filesystem::create_directories(Path("real/sub"));
        std::filesystem::create_directories(Path("outside"));
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // it, so the text is on disk before the next step.
        std::ofstream(Path("outside/f")) << "outside";
    }
    std::string dir_;
};

TEST(ResultTest, ErrnoMapsToFileCodes) {
    struct Case {
        int err;
        int32_t code;
    };
    // Several errors share one code: ENOENT and ENOTDIR both give -20200, so a file standing where
    // a folder is needed reads as "no such file". EIO and EEXIST have no entry of their own and
    // give the general -1. Tests further down rely on both.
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
    // Small positive numbers get no name here, and neither does an unlisted negative one such as
    // -12345: both give "UNKNOWN", not a null pointer.
    for (int32_t transfer_code : {4, 5, 12, 17, 19}) EXPECT_STREQ(ResultName(transfer_code), "UNKNOWN");
    EXPECT_STREQ(ResultName(-20200), "ERROR_NO_SUCH_FILE");
    EXPECT_STREQ(ResultName(-20001), "ERROR_PERMISSION_DENIED");
    EXPECT_STREQ(ResultName(-12345), "UNKNOWN");
}

TEST_F(FilesTest, SaveAtomicReplacesContentAndLeavesNoTemporaryFile) {
    const std::string path = Path("a.json");
    ASSERT_EQ(SaveFileAtomic(path, "first, and longer"), 0);
    // Six bytes replace seventeen, so a leftover tail of the first content would show. The
    // explicit length keeps the zero byte and the "nd" after it in the string.
    ASSERT_EQ(SaveFileAtomic(path, std::string("sec\0nd", 6)), 0);
    std::string content;
    ASSERT_EQ(LoadFile(path, content), 0);
    EXPECT_EQ(content, std::string("sec\0nd", 6));
    int entries = 0;
    // The iterator leaves out "." and "..", so a.json alone counts 1; a temporary file left beside
    // it would make 2.
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

TEST_F(FilesTest, FailuresCarryTheMappedCode) {
    std::string content = "kept";
    EXPECT_EQ(LoadFile(Path("missing"), content), kErrorNoSuchFile);
    // A failed load leaves the caller's string as it was.
    EXPECT_EQ(content, "kept");
    // Saving does not make missing parent folders; the caller has to create them first.
    EXPECT_EQ(SaveFileAtomic(Path("no/such/folder/file"), "x"), kErrorNoSuchFile);
    FileInfo info;
    EXPECT_EQ(GetFileInfo(Path("missing"), info), kErrorNoSuchFile);
    EXPECT_EQ(RemovePath(Path("missing")), kErrorNoSuchFile);
    EXPECT_EQ(RenamePath(Path("missing"), Path("other")), kErrorNoSuchFile);

    ASSERT_EQ(CreateFolders(Path("full/inner")), 0);
    // RemovePath is not recursive: "full" still holds "inner", so it is refused.
    EXPECT_EQ(RemovePath(Path("full")), kErrorDirectoryNotEmpty);

    // A folder is no file to read.
    File file;
    // The expected result is the one the errno table gives for EISDIR, and the File stays closed
    // after the refusal.
    EXPECT_EQ(file.Open(dir_, File::Mode::kRead), kErrorPermissionDenied);
    EXPECT_FALSE(file.IsOpen());
}

// Root reads and writes everything: run as root, the test runs again in a child as an unprivileged user, from a
// copy of this program that the user can reach wherever the build lies.
TEST_F(FilesTest, PermissionDenied) {
    if (::geteuid() == 0) {
        const std::string copy = Path("files_test");
        // /proc/self/exe leads to the running program, so the copy is this same test binary,
        // placed in the temporary folder.
        std::filesystem::copy_file("/proc/self/exe", copy);
        ASSERT_EQ(::chmod(copy.c_str(), 0755), 0);
        // mkdtemp makes the folder with mode 0700. The added search bits let the other user reach
        // the copy by its name, without being able to list the folder.
        ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
        // The shell moves to / because the other user may have no access to the current folder.
        // The filter picks this one test, and in the child geteuid() is no longer 0, so it takes
        // the part below and does not start another child.
        const std::string command = "cd / && setpriv --reuid=nobody --regid=nogroup --clear-groups '" + copy +
                                    "' --gtest_filter=FilesTest.PermissionDenied 2>&1";
        std::string output;
        FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
        // The output is read to its end before pclose, which waits for the child and returns its
        // wait status; the exit code has to be taken out with the macros.
        const int status = ::pclose(pipe);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
        // Exit code 0 alone proves little: a filter that matches no test can also end with 0. The
        // summary line shows that one test really ran and passed.
        EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
        EXPECT_EQ(output.find("SKIPPED"), std::string::npos) << output;
        return;
    }
    ASSERT_EQ(SaveFileAtomic(Path("secret"), "x"), 0);
    // With mode 0 even the owner may not open the file, unless the owner is root.
    ASSERT_EQ(::chmod(Path("secret").c_str(), 0), 0);
    std::string content;
    EXPECT_EQ(LoadFile(Path("secret"), content), kErrorPermissionDenied);
    // Mode 0500 still allows listing and entering the folder but not adding entries, so a new file
    // and a new subfolder both fail.
    ASSERT_EQ(::chmod(dir_.c_str(), 0500), 0);
    EXPECT_EQ(SaveFileAtomic(Path("new"), "x"), kErrorPermissionDenied);
    EXPECT_EQ(CreateFolders(Path("sub/deeper")), kErrorPermissionDenied);
}

TEST_F(FilesTest, CreateFoldersMakesEveryLevelAndAcceptsExistingOnes) {
    const std::string deep = Path("a/b/c");
    ASSERT_EQ(CreateFolders(deep), 0);
    EXPECT_TRUE(std::filesystem::is_directory(deep));
    // Folders that exist already count as success, so a repeated call is harmless.
    EXPECT_EQ(CreateFolders(deep), 0);
    ASSERT_EQ(SaveFileAtomic(Path("plain"), "x"), 0);
    // An existing name is accepted only if it is a folder; a plain file at the last part is an
    // error.
    EXPECT_NE(CreateFolders(Path("plain")), 0);
    // Here the file stands in the middle of the path. That is ENOTDIR, which maps to the same code
    // as a missing file.
    EXPECT_EQ(CreateFolders(Path("plain/below")), kErrorNoSuchFile);
}

TEST_F(FilesTest, InfoGivesSizeAndWholeSecondModificationTime) {
    const std::string path = Path("f");
    ASSERT_EQ(SaveFileAtomic(path, std::string(1234, 'x')), 0);
    // The first entry is the access time, the second the modification time. With 999999
    // microseconds, cutting off gives 1600000123 while rounding would give 1600000124.
    struct timeval times[2] = {{1600000000, 0}, {1600000123, 999999}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
    FileInfo info;
    ASSERT_EQ(GetFileInfo(path, info), 0);
    EXPECT_EQ(info.size, 1234);
    EXPECT_EQ(info.mtime_seconds, 1600000123);
    EXPECT_FALSE(info.is_directory);
    // The same FileInfo is used again, so the call must overwrite the is_directory value left by
    // the file.
    ASSERT_EQ(GetFileInfo(dir_, info), 0);
    EXPECT_TRUE(info.is_directory);
}

TEST_F(FilesTest, RemoveTakesFilesAndEmptyFoldersAndRenameReplaces) {
    ASSERT_EQ(SaveFileAtomic(Path("f"), "new"), 0);
    ASSERT_EQ(SaveFileAtomic(Path("g"), "old"), 0);
    // The target exists already: the rename replaces it and reports no error.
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
    // The result is the raw errno, not an engine code. Through the mapping EEXIST would become -1,
    // the same as EIO, and a caller could not tell "already there" from a real failure.
    EXPECT_EQ(CopyFileExclusive(Path("src"), Path("dst")), EEXIST);
    ASSERT_EQ(LoadFile(Path("dst"), copied), 0);
    EXPECT_EQ(copied, "mine");

    EXPECT_EQ(CopyFileExclusive(Path("missing"), Path("dst2")), ENOENT);
    // A missing source must not leave an empty destination behind.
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
    // Sixteen bytes are asked for at offset 6 of 11, so five arrive. A short read is a success,
    // and the count tells how much of the buffer is valid.
    ASSERT_EQ(in.ReadAt(6, buffer, sizeof buffer, read), 0);
    EXPECT_EQ(std::string(buffer, read), "world");
    // Starts at byte 0: ReadAt did not move the position that Read uses.
    ASSERT_EQ(in.Read(buffer, sizeof buffer, read), 0);
    EXPECT_EQ(std::string(buffer, read), "hello world");
    // The end of the file is result 0 with a count of 0, not an error code, so a read loop has to
    // test the count.
    ASSERT_EQ(in.Read(buffer, sizeof buffer, read), 0);
    EXPECT_EQ(read, 0u);
}

TEST(ParentFolderTest, CutsBeforeTheLastSlash) {
    EXPECT_EQ(ParentFolder("/usr/lib/libx.so"), "/usr/lib");
    // The last slash is at index 0, so nothing is left before it. The root folder therefore gives
    // the same empty string as a name without a slash.
    EXPECT_EQ(ParentFolder("/x"), "");
    EXPECT_EQ(ParentFolder("name"), "");
}

TEST(LocalPathInsideTest, KeepsServerPathsInsideTheFolderAsTheTextThatWasChecked) {
    struct Case {
        std::string path;
        const char* local;  // nullptr: refused
    };
    // Backslashes count as separators and "." and ".." are resolved before the check: "a/../b.exr"
    // stays inside as "/dl/b.exr", while "a/../../b.exr" climbs out and is refused. Paths that end
    // at the folder itself, such as "a/..", are refused too, as are drive letters in any part,
    // double leading separators and control characters.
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
        // A preset value shows that a refused path leaves the output string alone.
        std::string local = "untouched";
        EXPECT_EQ(LocalPathInside("/dl/", c.path, local), c.local != nullptr) << c.path;
        EXPECT_EQ(local, c.local ? c.local : "untouched") << c.path;
    }
    // Bytes above 0x7f are names (UTF-8), not control characters.
    std::string local;
    // Where char is signed these bytes are negative, so a plain "less than 0x20" comparison would
    // wrongly refuse them.
    EXPECT_TRUE(LocalPathInside("/dl/", "\xe5\x9b\xbe/\xc3\xa9.exr", local));
    EXPECT_EQ("/dl/\xe5\x9b\xbe/\xc3\xa9.exr", local);
}

// Below a held folder every step opens one part from the folder above and never follows a link; the held folder
// itself may have been reached through one.
TEST_F(FilesTest, FolderStepsBelowNeverFollowALink) {
    namespace fs = std::filesystem;
    MakeRealAndOutside();
    std::ofstream(Path("real/file.txt")) << "x";
    fs::create_directory_symlink(Path("real"), Path("job"));
    fs::create_directory_symlink(Path("outside"), Path("real/link_out"));
    // The target does not exist, so creating through this link would make "outside/new", which is
    // checked at the end.
    fs::create_directory_symlink(Path("outside/new"), Path("real/dangling"));
    Folder job;
    ASSERT_EQ(job.Open(Path("job")), 0);
    struct Case {
        const char* relative;
        bool create;
        int32_t result;
    };
    // The order matters: the first row creates "sub/new", so "sub//new" further down is refused
    // for its empty part and not because the folder is missing. An empty path opens the held
    // folder itself. A file in the middle gives "no such file" even when creation is allowed.
    const Case cases[] = {
        {"sub/new/deeper", true, 0},
        {"", false, 0},
        {"sub", false, 0},
        {"missing/x", false, kErrorNoSuchFile},
        {"link_out/x", true, kErrorLeavesFolder},  // a link as a middle part
        {"link_out", false, kErrorLeavesFolder},   // as the last part
        {"dangling", true, kErrorLeavesFolder},    // one that leads nowhere yet is not made there
        {"dangling/x", true, kErrorLeavesFolder},
        {"..", false, kErrorLeavesFolder},
        {"../outside", false, kErrorLeavesFolder},
        {"sub/../sub", false, kErrorLeavesFolder},
        {"./sub", false, kErrorLeavesFolder},
        {"sub//new", false, kErrorLeavesFolder},
        {"sub/", false, kErrorLeavesFolder},
        {"/tmp", true, kErrorLeavesFolder},  // absolute: openat would ignore the folder
        {"file.txt/x", true, kErrorNoSuchFile},
    };
    for (const Case& c : cases) {
        Folder below;
        EXPECT_EQ(below.OpenBelow(job, c.relative, c.create), c.result) << c.relative;
        // After a failed walk the target holds no folder, not the last one reached on the way.
        EXPECT_EQ(below.IsOpen(), c.result == 0) << c.relative;
    }
    EXPECT_TRUE(fs::is_directory(Path("real/sub/new/deeper")));
    EXPECT_FALSE(fs::exists(Path("outside/new")));
    EXPECT_FALSE(fs::exists(Path("outside/x")));
}

TEST_F(FilesTest, FileStepsInAHeldFolderWorkOnALinkItselfOrRefuseIt) {
    namespace fs = std::filesystem;
    MakeRealAndOutside();
    std::ofstream(Path("real/sub/plain")) << "plain";
    fs::create_symlink(Path("outside/f"), Path("real/sub/linked"));
    fs::create_symlink(Path("outside/g"), Path("real/sub/dangling"));
    Folder job;
    Folder sub;
    ASSERT_EQ(job.Open(Path("real")), 0);
    ASSERT_EQ(sub.OpenBelow(job, "sub", false), 0);

    File file;
    for (const char* name : {"linked", "dangling"}) {
        // Following a link here would do damage: truncating through "linked" would empty
        // "outside/f", and writing through "dangling" would create "outside/g". Both are checked
        // at the end.
        for (File::Mode mode : {File::Mode::kRead, File::Mode::kWriteTruncate, File::Mode::kWriteAppend}) {
            EXPECT_EQ(sub.OpenFile(name, mode, file), kErrorLeavesFolder) << name;
        }
    }
    // The path leads to a file that exists in this very folder, but OpenFile takes a single name
    // and refuses one with separators.
    EXPECT_EQ(sub.OpenFile("../sub/plain", File::Mode::kRead, file), kErrorLeavesFolder);
    FileInfo info;
    // Starts as true so that Look has to clear it. A missing name is a success with found set to
    // false, so callers must test both the result and the flag.
    bool found = true;
    EXPECT_EQ(sub.Look("linked", info, found), kErrorLeavesFolder);
    EXPECT_EQ(sub.Look("missing", info, found), 0);
    EXPECT_FALSE(found);
    EXPECT_EQ(sub.Look("plain", info, found), 0);
    EXPECT_TRUE(found && info.is_regular && info.size == 5);
    // Removing or moving onto a link changes the link, never what it names.
    EXPECT_EQ(sub.RemoveFile("linked"), 0);
    EXPECT_EQ(sub.Move("plain", sub, "dangling"), 0);
    EXPECT_FALSE(fs::is_symlink(Path("real/sub/linked")));
    // symlink_status does not follow links, so this proves that the name itself is now the moved
    // file and no longer a link.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Path("real/sub/dangling"))));
    EXPECT_FALSE(fs::exists(Path("outside/g")));
    std::string content;
    EXPECT_EQ(LoadFile(Path("outside/f"), content), 0);
    EXPECT_EQ("outside", content);
}

// A folder swapped for a link after it was opened: the held descriptor still leads to the folder it opened, and
// every new walk from the top refuses the link.
TEST_F(FilesTest, AFolderSwappedForALinkRedirectsNothing) {
    namespace fs = std::filesystem;
    MakeRealAndOutside();
    Folder job;
    Folder sub;
    ASSERT_EQ(job.Open(Path("real")), 0);
    ASSERT_EQ(sub.OpenBelow(job, "sub", false), 0);
    fs::rename(Path("real/sub"), Path("real/sub.old"));
    fs::create_directory_symlink(Path("outside"), Path("real/sub"));

    File file;
    // "sub" was empty, so this creates "f" in the renamed folder. Since "outside" has an "f" as
    // well, going by the path again would have emptied that one.
    ASSERT_EQ(sub.OpenFile("f", File::Mode::kWriteTruncate, file), 0);
    ASSERT_EQ(file.Write("held", 4), 0);
    file.Close();
    Folder again;
    // Permission to create does not allow the walk to replace the link or pass through it.
    EXPECT_EQ(again.OpenBelow(job, "sub", true), kErrorLeavesFolder);
    EXPECT_EQ(RemoveFileBelow(Path("real/"), "sub/f"), kErrorLeavesFolder);
    std::string content;
    EXPECT_EQ(LoadFile(Path("outside/f"), content), 0);
    EXPECT_EQ("outside", content);
    EXPECT_EQ(LoadFile(Path("real/sub.old/f"), content), 0);
    EXPECT_EQ("held", content);
    EXPECT_EQ(RemoveFileBelow(Path("real/"), "sub.old/f"), 0);
    EXPECT_FALSE(fs::exists(Path("real/sub.old/f")));
}

// The plain modes open only a plain file of one link, whatever else stands at the name, and never wait for a pipe's
// other end; Clear removes anything but a folder that holds something.
TEST_F(FilesTest, PlainModesAndClearTakeOnlyWhatTheyMayWhateverStandsAtTheName) {
    namespace fs = std::filesystem;
    MakeRealAndOutside();
    std::ofstream(Path("real/plain")) << "plain";
    // A hard link is the same file under a second name: appending through it would change
    // "outside/f", though no symbolic link is involved. Its link count of 2 is what gives it away.
    fs::create_hard_link(Path("outside/f"), Path("real/second_link"));
    ASSERT_EQ(::mkfifo(Path("real/pipe").c_str(), 0644), 0);
    fs::create_symlink(Path("outside/f"), Path("real/link"));
    fs::create_directories(Path("real/empty"));
    fs::create_directories(Path("real/full"));
    std::ofstream(Path("real/full/inner")) << "inner";
    Folder real;
    ASSERT_EQ(real.Open(Path("real")), 0);
    struct Case {
        const char* name;
        int32_t opened;  // by both plain modes
        int32_t cleared;
    };
    // The opens come before Clear in each round, so they see the entry as it was set up. "missing"
    // fails in both modes, so appending in the plain mode does not create a file, while Clear
    // counts an absent name as done.
    const Case cases[] = {
        {"plain", kSuccess, kSuccess},
        {"second_link", kErrorNotPlainFile, kSuccess},
        {"pipe", kErrorNotPlainFile, kSuccess},
        {"link", kErrorLeavesFolder, kSuccess},
        {"empty", kErrorNotPlainFile, kSuccess},
        {"full", kErrorNotPlainFile, kErrorDirectoryNotEmpty},
        {"missing", kErrorNoSuchFile, kSuccess},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (File::Mode mode : {File::Mode::kReadPlain, File::Mode::kAppendPlain}) {
            File file;
            EXPECT_EQ(real.OpenFile(c.name, mode, file), c.opened);
        }
        EXPECT_EQ(real.Clear(c.name), c.cleared);
        // Looks at the entry itself, so a link would count even if its target were gone. Only
        // "full" may still be there.
        EXPECT_EQ(fs::exists(fs::symlink_status(Path("real/") + c.name)), c.cleared != kSuccess);
    }
    std::string content;
    EXPECT_EQ(LoadFile(Path("outside/f"), content), 0);
    EXPECT_EQ("outside", content);
}

// A held folder tells whether it is still the one at its name: not once removed, replaced or moved away.
TEST_F(FilesTest, AHeldFolderKnowsWhetherItIsStillAtItsName) {
    namespace fs = std::filesystem;
    MakeRealAndOutside();
    Folder real;
    Folder sub;
    ASSERT_EQ(real.Open(Path("real")), 0);
    ASSERT_EQ(sub.OpenBelow(real, "sub", false), 0);
    EXPECT_TRUE(real.IsAt(Path("real")));
    EXPECT_TRUE(sub.IsAt(real, "sub"));
    EXPECT_FALSE(sub.IsAt(real, "other"));

    fs::rename(Path("real/sub"), Path("outside/sub"));
    EXPECT_FALSE(sub.IsAt(real, "sub"));
    // The link leads to the very folder that is held, yet it does not count: the name itself must
    // be the folder.
    fs::create_directory_symlink(Path("outside/sub"), Path("real/sub"));
    EXPECT_FALSE(sub.IsAt(real, "sub"));
    // fs::remove deletes the link and not its target; the next line deletes the held folder, which
    // is empty.
    fs::remove(Path("real/sub"));
    fs::remove(Path("outside/sub"));
    // The open descriptor keeps the deleted folder's inode in use, so the new folder of the same
    // name cannot be mistaken for it.
    fs::create_directories(Path("real/sub"));
    EXPECT_FALSE(sub.IsAt(real, "sub"));

    fs::rename(Path("real"), Path("moved"));
    fs::create_directories(Path("real"));
    EXPECT_FALSE(real.IsAt(Path("real")));
    // The folder is compared with what stands at the given path now, not with the path it was
    // opened by, so it is found under its new name.
    EXPECT_TRUE(real.IsAt(Path("moved")));
    fs::remove_all(Path("moved"));
    EXPECT_FALSE(real.IsAt(Path("moved")));
}

}  // namespace
}  // namespace transfer
