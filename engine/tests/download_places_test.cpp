// What may stand at each name the download worker opens: the job's folder, a folder below it, the temporary file,
// the target and the resume state. Whatever was planted there, before the job or while a reply stalls, nothing
// outside the job's folder changes, no call blocks, the file ends (it arrives, or it is given up with its code) and
// the worker stops when told.
#include <dirent.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>

#include <functional>
#include <map>
#include <set>
#include <thread>

#include "download/DownloadListSync.h"
#include "download/DownloadPlace.h"
#include "download/Downloader.h"
#include "download/ResumeState.h"
#include "download_test_support.h"
#include "platform/Digest.h"
#include "platform/Result.h"

namespace download_test {
namespace {

constexpr int64_t kLarge = Downloader::kLargeFileSize;
constexpr int64_t kSmall = 300000;
constexpr int32_t kArrives = -1;

// Runs `work` on a thread of its own on which naming a file by its descriptor (linkat) is refused with EPERM, as on a
// file system that makes files without a name but will not name them; threads started there are refused as well.
void WithLinksRefused(const std::function<void()>& work) {
    std::thread([&] {
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_linkat, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
        ASSERT_EQ(0, ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0));
        ASSERT_EQ(0, ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program));
        work();
    }).join();
}

class DownloadPlacesTest : public DownloadTest {
protected:
    void SetUp() override {
        DownloadTest::SetUp();
        outside_ = work_ + "/outside/";
        WriteFile(outside_ + "kept.txt", "outside bytes");
        WriteFile(outside_ + "big.part", FakeFarm::SizedContent(1050000));
    }

    // Every file below `folder` with the SHA-1 of its bytes; the folder may be missing.
    static std::map<std::string, std::string> Snapshot(const std::string& folder) {
        std::map<std::string, std::string> files;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->is_regular_file()) {
                files[fs::relative(it->path(), folder).string()] =
                    DigestHex(DigestAlgorithm::kSha1, Read(it->path().string()));
            }
        }
        return files;
    }

    // The job of one file `path` of `size` bytes (file id job * 10), added and listed.
    void ListJob(int32_t job, const std::string& path, int64_t size) {
        Json::Value file = SizedFile(path, size);
        file["id"] = static_cast<Json::Int64>(job) * 10;
        Json::Value files(Json::arrayValue);
        files.append(file);
        DefineJob(job, files);
        ASSERT_EQ(0, store_->AddDownloadJob(kUid, job, folder_.c_str()));
        ASSERT_EQ(0, DownloadListSync(Services(), Rest(), Running()).QueryDownloadFiles(Login(), job));
    }

    // The listed file as the worker gets it, for its resume state.
    DownloadEntry Entry(int32_t job) {
        DownloadEntry entry;
        entry.id = static_cast<uint64_t>(job) * 10;
        entry.jobId = job;
        entry.fileSize = Int("SELECT file_size FROM download_files WHERE id = " + std::to_string(entry.id));
        entry.modifyTime = Int("SELECT modify_time FROM download_files WHERE id = " + std::to_string(entry.id));
        entry.digest = peer_->Text("SELECT digest FROM download_files WHERE id = " + std::to_string(entry.id));
        return entry;
    }
    std::string StatePath(int32_t job) { return ResumeState(work_, Entry(job)).path(); }

    bool Ended(int32_t job) {
        return Int("SELECT download_status FROM download_jobs WHERE job_id = " + std::to_string(job)) ==
               JOB_STATUS_DONE;
    }
    int64_t Error(int32_t job) {
        return Int("SELECT error FROM download_files WHERE job_id = " + std::to_string(job));
    }

    static void Fifo(const std::string& path) {
        fs::create_directories(fs::path(path).parent_path());
        ASSERT_EQ(0, ::mkfifo(path.c_str(), 0644));
    }
    static void HardLink(const std::string& from, const std::string& to) {
        fs::create_directories(fs::path(to).parent_path());
        fs::create_hard_link(from, to);
    }

    std::string outside_;
};

// The place of one file alone, in a folder of its own.
class PlaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/download_place_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        folder_ = root_ + "/job/";
    }
    void TearDown() override { fs::remove_all(root_); }

    // A place for `relative` with its folders made and its temporary file open in `file`.
    std::unique_ptr<DownloadPlace> Writing(const std::string& relative, File& file, bool resumable = true) {
        auto place = std::make_unique<DownloadPlace>(folder_, relative, resumable);
        int64_t size = 0;
        place->Look(size);
        EXPECT_EQ(0, place->Open());
        EXPECT_EQ(0, place->MakeTemporary(file));
        return place;
    }

    // The descriptors this process holds.
    static int Descriptors() {
        int count = 0;
        DIR* dir = ::opendir("/proc/self/fd");
        while (dir != nullptr && ::readdir(dir) != nullptr) ++count;
        if (dir != nullptr) ::closedir(dir);
        return count;
    }

    // The names in `folder`, sorted.
    static std::vector<std::string> Entries(const std::string& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    // "l1/l2/.../lN/" below `top`.
    static std::string Deep(const std::string& top, int depth) {
        std::string path = top + "/";
        for (int level = 1; level < depth; ++level) path += "l" + std::to_string(level) + "/";
        return path;
    }

    std::string root_;
    std::string folder_;
};

TEST_F(PlaceTest, TheTemporaryIsLostWhenItOrItsFolderIsRemovedNotWhenMoved) {
    struct Case {
        const char* name;
        std::function<void(const std::string& folder)> change;
        bool lost;  // the named temporary; one without a name has no name to lose
        bool lost_unnamed;
    };
    const Case cases[] = {
        {"nothing changed", [](const std::string&) {}, false, false},
        {"temporary removed", [](const std::string& f) { fs::remove(f + "sub/deep/a.bin._tmp_"); }, true, false},
        {"target folder removed", [](const std::string& f) { fs::remove_all(f + "sub/deep"); }, true, true},
        {"job folder removed", [](const std::string& f) { fs::remove_all(f); }, true, true},
        // Carried along to the folder now at its path by the next Open: still the file being written.
        {"folder above moved", [&](const std::string& f) { fs::rename(f + "sub", root_ + "/moved"); }, false, false},
        {"target folder moved", [&](const std::string& f) { fs::rename(f + "sub/deep", root_ + "/moved"); }, false,
         false},
    };
    for (const bool resumable : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (resumable ? ", named" : ", without a name"));
            fs::remove_all(folder_);
            fs::remove_all(root_ + "/moved");
            File file;
            const auto place = Writing("sub/deep/a.bin", file, resumable);
            EXPECT_FALSE(place->TemporaryLost(file));
            c.change(folder_);
            EXPECT_EQ(resumable ? c.lost : c.lost_unnamed, place->TemporaryLost(file));
        }
    }
}

// A file deep down holds the job's folder and its own, not every folder between; what stands between is still
// checked by each Open.
TEST_F(PlaceTest, DescriptorsHeldDoNotGrowWithTheDepth) {
    int held[2] = {0, 0};
    const int depths[2] = {2, 12};
    for (int i = 0; i < 2; ++i) {
        const int before = Descriptors();
        File file;
        const auto place = Writing(Deep("d" + std::to_string(depths[i]), depths[i]) + "a.bin", file, false);
        ASSERT_EQ(0, place->Open());
        held[i] = Descriptors() - before;
    }
    EXPECT_EQ(held[0], held[1]);
    EXPECT_LE(held[1], 6);

    // A folder between swapped for a link is still found, by the walk from the job's folder.
    File file;
    const auto place = Writing(Deep("s", 12) + "a.bin", file);
    fs::create_directories(root_ + "/outside");
    fs::rename(folder_ + "s/l1/l2", root_ + "/outside/l2");
    fs::create_directory_symlink(root_ + "/outside/l2", folder_ + "s/l1/l2");
    EXPECT_EQ(kErrorLeavesFolder, place->Open());
}

// As many workers as the engine runs at most, each on a file 12 folders deep, under the usual soft limit of
// descriptors: every file arrives.
TEST_F(PlaceTest, AHundredDeepFilesArriveUnderTheUsualDescriptorLimit) {
    constexpr int kFiles = 100;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const struct rlimit limit = {1024, 1024};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
        std::vector<std::unique_ptr<DownloadPlace>> places;
        std::vector<File> files(kFiles);
        for (int i = 0; i < kFiles; ++i) {
            auto place = std::make_unique<DownloadPlace>(folder_, Deep("f" + std::to_string(i), 12) + "a.bin", false);
            int64_t size = 0;
            place->Look(size);
            if (place->Open() != 0 || place->MakeTemporary(files[i]) != 0) ::_exit(3);
            places.push_back(std::move(place));
        }
        // Every file open at once, as the workers hold them, then written and moved.
        for (int i = 0; i < kFiles; ++i) {
            const std::string bytes = std::to_string(i);
            if (files[i].Write(bytes.data(), bytes.size()) != 0 || files[i].Close() != 0) ::_exit(4);
            if (places[i]->Open() != 0 || places[i]->MoveIntoPlace() != 0) ::_exit(5);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(0, WEXITSTATUS(status));
    for (int i = 0; i < kFiles; ++i) {
        EXPECT_EQ(std::to_string(i), Read(folder_ + Deep("f" + std::to_string(i), 12) + "a.bin"));
    }
}

// A file that is not resumable is written without a name and appears whole at the target's; where that cannot be
// (a file system without such files) or for a resumable file, the named temporary serves.
TEST_F(PlaceTest, TheTemporaryWithoutANameLandsWholeAndTheNamedOneServesWhereItCannot) {
    struct Case {
        const char* name;
        bool resumable;
        bool refused;  // the file system makes no file without a name
        std::function<void()> plant;
        bool named;  // the temporary has its name while it is written
    };
    const auto none = [] {};
    const Case cases[] = {
        {"no target", false, false, none, false},
        {"a target that exists", false, false, [&] { WriteFile(folder_ + "sub/a.bin", "old bytes"); }, false},
        {"a link at the target's name", false, false,
         [&] { fs::create_symlink(root_ + "/outside/kept", folder_ + "sub/a.bin"); }, false},
        {"something an earlier run left at the temporary's name", false, false,
         [&] { WriteFile(folder_ + "sub/a.bin._tmp_", "left"); }, false},
        {"refused", false, true, none, true},
        {"refused, a target that exists", false, true, [&] { WriteFile(folder_ + "sub/a.bin", "old"); }, true},
        {"resumable", true, false, none, true},
    };
    const std::string bytes = "the downloaded bytes";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_);
        WriteFile(root_ + "/outside/kept", "outside");
        fs::create_directories(folder_ + "sub");
        c.plant();
        DownloadPlace place(folder_, "sub/a.bin", c.resumable);
        if (c.refused) place.RefuseUnnamed();
        int64_t size = 0;
        place.Look(size);
        ASSERT_EQ(0, place.Open());
        File file;
        ASSERT_EQ(0, place.MakeTemporary(file));
        ASSERT_EQ(0, file.Write(bytes.data(), bytes.size()));
        EXPECT_EQ(c.named, fs::exists(folder_ + "sub/a.bin._tmp_"));
        // The worker lets go of its descriptor before the move.
        ASSERT_EQ(0, file.Close());
        ASSERT_EQ(0, place.Open());
        EXPECT_EQ(static_cast<int64_t>(bytes.size()), place.TemporarySize());
        std::string sha1;
        ASSERT_EQ(0, place.TemporarySha1(sha1));
        EXPECT_EQ(DigestHex(DigestAlgorithm::kSha1, bytes), sha1);
        ASSERT_EQ(0, place.MoveIntoPlace());
        EXPECT_FALSE(fs::is_symlink(folder_ + "sub/a.bin"));
        EXPECT_TRUE(Read(folder_ + "sub/a.bin") == bytes);
        EXPECT_FALSE(fs::exists(folder_ + "sub/a.bin._tmp_"));
        EXPECT_TRUE(Read(root_ + "/outside/kept") == "outside");
    }
}

// Where the file system refuses to name a file without a name, the bytes in hand land through the named temporary,
// and the later files of the same file system go to the named temporary at once.
TEST_F(PlaceTest, AFileWithoutANameThatCannotBeNamedLandsThroughTheNamedTemporary) {
    WithLinksRefused([&] {
        const std::string bytes = "the downloaded bytes";
        File file;
        const auto first = Writing("sub/a.bin", file, false);
        EXPECT_FALSE(fs::exists(folder_ + "sub/a.bin._tmp_"));
        ASSERT_EQ(0, file.Write(bytes.data(), bytes.size()));
        ASSERT_EQ(0, file.Close());
        ASSERT_EQ(0, first->Open());
        ASSERT_EQ(0, first->MoveIntoPlace());
        EXPECT_TRUE(Read(folder_ + "sub/a.bin") == bytes);
        EXPECT_EQ(std::vector<std::string>{"a.bin"}, Entries(folder_ + "sub"));

        const auto second = Writing("sub/b.bin", file, false);
        EXPECT_TRUE(fs::exists(folder_ + "sub/b.bin._tmp_"));
        ASSERT_EQ(0, file.Close());
        ASSERT_EQ(0, second->Open());
        ASSERT_EQ(0, second->MoveIntoPlace());
        EXPECT_EQ((std::vector<std::string>{"a.bin", "b.bin"}), Entries(folder_ + "sub"));
    });
}

// A file lands with what the umask leaves of 0666, as any tool's, whichever temporary it was written to.
TEST_F(PlaceTest, AFileLandsWithTheModeTheUmaskLeaves) {
    for (const mode_t mask : {mode_t{002}, mode_t{022}}) {
        for (const bool resumable : {false, true}) {
            SCOPED_TRACE(std::to_string(mask) + (resumable ? ", named" : ", without a name"));
            fs::remove_all(folder_);
            struct Umask {
                mode_t before;
                ~Umask() { ::umask(before); }
            } restore{::umask(mask)};
            File file;
            const auto place = Writing("a.bin", file, resumable);
            ASSERT_EQ(0, file.Close());
            ASSERT_EQ(0, place->Open());
            ASSERT_EQ(0, place->MoveIntoPlace());
            struct stat st;
            ASSERT_EQ(0, ::stat((folder_ + "a.bin").c_str(), &st));
            EXPECT_EQ(0666 & ~mask, st.st_mode & 0777);
        }
    }
}

// A process killed while it writes leaves nothing of a file that is not resumable; a resumable one keeps its bytes for
// the next transfer to continue.
TEST_F(PlaceTest, AKillMidFileLeavesNothingOfAFileThatIsNotResumable) {
    for (const bool resumable : {false, true}) {
        SCOPED_TRACE(resumable ? "resumable" : "not resumable");
        fs::remove_all(folder_);
        int ready[2];
        ASSERT_EQ(0, ::pipe(ready));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            File file;
            DownloadPlace place(folder_, "sub/a.bin", resumable);
            int64_t size = 0;
            place.Look(size);
            if (place.Open() != 0 || place.MakeTemporary(file) != 0 || file.Write("part", 4) != 0) ::_exit(3);
            if (::write(ready[1], "r", 1) != 1) ::_exit(4);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char got = 0;
        ASSERT_EQ(1, ::read(ready[0], &got, 1));
        ::close(ready[0]);
        ::kill(child, SIGKILL);
        ASSERT_EQ(child, ::waitpid(child, nullptr, 0));
        EXPECT_EQ(resumable ? std::vector<std::string>{"a.bin._tmp_"} : std::vector<std::string>{},
                  Entries(folder_ + "sub"));
    }
}

TEST_F(DownloadPlacesTest, WhateverStandsAtANameTheFileEndsAndNothingOutsideChanges) {
    using Act = std::function<void(int32_t job)>;
    struct Case {
        const char* name;
        const char* path;
        int64_t size;
        Act plant;   // before the job starts
        Act during;  // while the reply stalls, its temporary file open; none: no stall
        int32_t error;  // the code the file ends with, or kArrives
    };
    const Act none;
    const auto temporary = [&](const char* path) { return folder_ + path + "._tmp_"; };
    const Case cases[] = {
        {"job folder removed", "a.bin", kSmall, none, [&](int32_t) { fs::remove_all(folder_); },
         kArrives},
        {"job folder replaced", "a.bin", kSmall, none,
         [&](int32_t) {
             fs::rename(folder_, work_ + "/old/");
             fs::create_directory(folder_);
         },
         kArrives},
        {"job folder a named pipe", "a.bin", kSmall,
         [&](int32_t) { Fifo(work_ + "/out"); }, none, ERROR_OPEN_LOCAL_FILE_FAILED},
        {"sub-folder removed", "sub/a.bin", kSmall, none,
         [&](int32_t) { fs::remove_all(folder_ + "sub"); }, kArrives},
        {"sub-folder moved out of the job folder", "sub/a.bin", kSmall, none,
         [&](int32_t) { fs::rename(folder_ + "sub", work_ + "/moved"); }, kArrives},
        {"sub-folder a symbolic link", "sub/a.bin", kSmall,
         [&](int32_t) {
             fs::create_directories(folder_);
             fs::create_directory_symlink(outside_, folder_ + "sub");
         },
         none, ERROR_PERMISSION_DENIED},
        {"sub-folder a named pipe", "sub/a.bin", kSmall,
         [&](int32_t) { Fifo(folder_ + "sub"); }, none, ERROR_OPEN_LOCAL_FILE_FAILED},
        {"temporary a hard link", "t.bin", kSmall,
         [&](int32_t) { HardLink(outside_ + "kept.txt", temporary("t.bin")); }, none,
         kArrives},
        {"temporary a named pipe", "t.bin", kSmall,
         [&](int32_t) { Fifo(temporary("t.bin")); }, none, kArrives},
        {"temporary a symbolic link", "t.bin", kSmall,
         [&](int32_t) {
             fs::create_directories(folder_);
             fs::create_symlink(outside_ + "kept.txt", temporary("t.bin"));
         },
         none, ERROR_PERMISSION_DENIED},
        {"temporary a folder that holds a file", "t.bin", kSmall,
         [&](int32_t) { WriteFile(temporary("t.bin") + "/user.txt", "user"); }, none,
         ERROR_OPEN_LOCAL_FILE_FAILED},
        {"temporary swapped for a hard link while the reply stalls", "t.bin", kLarge, none,
         [&](int32_t) {
             fs::remove(temporary("t.bin"));
             HardLink(outside_ + "kept.txt", temporary("t.bin"));
         },
         kArrives},
        {"continued temporary a hard link", "big.bin", kLarge,
         [&](int32_t job) {
             HardLink(outside_ + "big.part", temporary("big.bin"));
             ASSERT_EQ(0, ResumeState(work_, Entry(job)).Write(Entry(job)));
         },
         none, kArrives},
        {"continued temporary a symbolic link", "big.bin", kLarge,
         [&](int32_t job) {
             fs::create_directories(folder_);
             fs::create_symlink(outside_ + "big.part", temporary("big.bin"));
             ASSERT_EQ(0, ResumeState(work_, Entry(job)).Write(Entry(job)));
         },
         none, ERROR_PERMISSION_DENIED},
        {"continued temporary a named pipe", "big.bin", kLarge,
         [&](int32_t job) {
             Fifo(temporary("big.bin"));
             ASSERT_EQ(0, ResumeState(work_, Entry(job)).Write(Entry(job)));
         },
         none, kArrives},
        {"target a hard link with the listed size", "k.bin", 13,
         [&](int32_t) { HardLink(outside_ + "kept.txt", folder_ + "k.bin"); }, none,
         kArrives},
        {"empty target a named pipe", "e.bin", 0, [&](int32_t) { Fifo(folder_ + "e.bin"); },
         none, kArrives},
        {"target a symbolic link", "k.bin", 13,
         [&](int32_t) {
             fs::create_directories(folder_);
             fs::create_symlink(outside_ + "kept.txt", folder_ + "k.bin");
         },
         none, ERROR_PERMISSION_DENIED},
        {"target a folder that holds a file", "k.bin", 13,
         [&](int32_t) { WriteFile(folder_ + "k.bin/user.txt", "user"); }, none,
         ERROR_RENAME_FILE_FAILED},
        {"state a named pipe", "big.bin", kLarge, [&](int32_t job) { Fifo(StatePath(job)); },
         none, kArrives},
        {"state a symbolic link", "big.bin", kLarge,
         [&](int32_t job) { fs::create_symlink(outside_ + "kept.txt", StatePath(job)); },
         none, kArrives},
        {"state a hard link", "big.bin", kLarge,
         [&](int32_t job) { HardLink(outside_ + "kept.txt", StatePath(job)); }, none,
         kArrives},
        {"state a folder", "big.bin", kLarge,
         [&](int32_t job) { fs::create_directories(StatePath(job)); }, none, kArrives},
    };
    int32_t job = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++job;
        farm_->Reset();
        fs::remove_all(work_ + "/out");
        fs::remove_all(work_ + "/old");
        fs::remove_all(work_ + "/moved");
        const std::map<std::string, std::string> before = Snapshot(outside_);
        ListJob(job, c.path, c.size);
        if (c.plant) c.plant(job);
        if (c.during) {
            Json::Value stall;
            stall["match"]["path"] = "/" + std::to_string(job) + "/" + c.path;
            stall["stall_after"] = 1000;
            stall["stall"] = 1;
            farm_->Fault("download", stall);
        }
        StartRefill();
        threads_.push_back(std::make_unique<Downloader>(Services(), 0));
        if (c.during) {
            // The temporary is made before the request goes (a file that is not resumable may have no name).
            ASSERT_TRUE(WaitFor([&] { return !farm_->Requests("download").empty(); }));
            c.during(job);
        }

        ASSERT_TRUE(WaitFor([&] { return Ended(job); }));
        // The worker and the refill stop and are joined: nothing blocks them.
        threads_.clear();
        refill_.reset();
        EXPECT_EQ(before, Snapshot(outside_));
        const int64_t size = c.size;
        if (c.error == kArrives) {
            EXPECT_EQ(0, Error(job));
            EXPECT_TRUE(Read(folder_ + c.path) == FakeFarm::SizedContent(size));
            EXPECT_FALSE(fs::exists(temporary(c.path)));
        } else {
            EXPECT_EQ(c.error, Error(job));
        }
        // A folder that went away takes no fetched bytes with it, and what was fetched travels once.
        EXPECT_EQ((std::map<std::string, std::string>{}), Snapshot(work_ + "/old/"));
        EXPECT_EQ((std::map<std::string, std::string>{}), Snapshot(work_ + "/moved/"));
        if (std::string(c.name) == "sub-folder moved out of the job folder") {
            EXPECT_EQ(1u, farm_->Requests("download").size());
        }
        for (const Json::Value& request : farm_->Requests("download")) {
            // A planted file is never continued.
            EXPECT_EQ("", request["headers"].get("Range", "").asString());
        }
    }
}

// Two farm paths that differ only in their separators name one local file: the one listed first keeps it, the other
// ends with its local code, never fetched over it.
TEST_F(DownloadPlacesTest, TwoFarmPathsMeetingAtOneLocalNameKeepTheFirst) {
    constexpr int32_t kJob = 95;
    Json::Value files(Json::arrayValue);
    files.append(SizedFile("col/x.txt", 5));
    files.append(SizedFile("col\\x.txt", 5));
    files.append(SizedFile("other/y.txt", 7));
    DefineJob(kJob, files);
    ASSERT_EQ(0, store_->AddDownloadJob(kUid, kJob, folder_.c_str()));
    ASSERT_EQ(0, DownloadListSync(Services(), Rest(), Running()).QueryDownloadFiles(Login(), kJob));
    StartRefill();
    threads_.push_back(std::make_unique<Downloader>(Services(), 0));

    ASSERT_TRUE(WaitFor([&] { return Ended(kJob) && !Callbacks::Failed().empty(); }));
    EXPECT_TRUE(Read(folder_ + "col/x.txt") == FakeFarm::SizedContent(5));
    EXPECT_TRUE(Read(folder_ + "other/y.txt") == FakeFarm::SizedContent(7));
    EXPECT_EQ(ERROR_OPEN_LOCAL_FILE_FAILED, Int("SELECT error FROM download_files WHERE path = 'col\\x.txt'"));
    EXPECT_EQ(0, Int("SELECT SUM(error) FROM download_files WHERE path <> 'col\\x.txt'"));
    EXPECT_EQ(std::vector<std::string>{"col\\x.txt"}, Callbacks::Failed());
    std::set<std::string> fetched;
    for (const Json::Value& request : farm_->Requests("download")) fetched.insert(request["params"]["path"].asString());
    EXPECT_EQ((std::set<std::string>{"/95/col/x.txt", "/95/other/y.txt"}), fetched);
}

// Where the file system will not name a file without a name, each small file lands with its one request instead of
// waiting with 5 and being fetched whole at every attempt.
TEST_F(DownloadPlacesTest, SmallFilesLandWithOneRequestWhereFilesWithoutANameCannotBeNamed) {
    constexpr int32_t kJob = 96;
    constexpr int kFiles = 3;
    Json::Value files(Json::arrayValue);
    for (int n = 0; n < kFiles; ++n) files.append(SizedFile("f" + std::to_string(n) + ".bin", kSmall + n));
    DefineJob(kJob, files);
    ASSERT_EQ(0, store_->AddDownloadJob(kUid, kJob, folder_.c_str()));
    ASSERT_EQ(0, DownloadListSync(Services(), Rest(), Running()).QueryDownloadFiles(Login(), kJob));
    StartRefill();
    WithLinksRefused([&] { threads_.push_back(std::make_unique<Downloader>(Services(), 0)); });

    ASSERT_TRUE(WaitFor([&] { return Ended(kJob); }));
    EXPECT_EQ(0, Int("SELECT SUM(error) FROM download_files WHERE job_id = 96"));
    for (int n = 0; n < kFiles; ++n) {
        EXPECT_TRUE(Read(folder_ + "f" + std::to_string(n) + ".bin") == FakeFarm::SizedContent(kSmall + n));
    }
    EXPECT_EQ(static_cast<Json::ArrayIndex>(kFiles), farm_->Requests("download").size());
    EXPECT_TRUE(Callbacks::Failed().empty());
}

// A name as long as the file system takes downloads, small and resumable: the temporary gets a shorter name, the same
// at every attempt, so that a resumable reply cut midway continues from its temporary.
TEST_F(DownloadPlacesTest, ANameOfTheLongestLengthDownloads) {
    constexpr int32_t kJob = 97;
    // 255 bytes each; the second cut short by its temporary inside a character of two bytes.
    std::string accented = "x";
    while (accented.size() < 251) accented += "\xc3\xa9";
    const std::string names[] = {std::string(251, 'n') + ".bin", accented + ".bin", std::string(251, 'r') + ".bin"};
    const int64_t sizes[] = {kSmall, kSmall, kLarge};
    Json::Value files(Json::arrayValue);
    for (int n = 0; n < 3; ++n) {
        ASSERT_EQ(255u, names[n].size());
        files.append(SizedFile(names[n], sizes[n]));
        // Cut once midway.
        Json::Value drop;
        drop["match"]["path"] = "/97/" + names[n];
        drop["drop_after"] = static_cast<Json::Int64>(sizes[n] / 2);
        farm_->Fault("download", drop);
    }
    DefineJob(kJob, files);
    ASSERT_EQ(0, store_->AddDownloadJob(kUid, kJob, folder_.c_str()));
    ASSERT_EQ(0, DownloadListSync(Services(), Rest(), Running()).QueryDownloadFiles(Login(), kJob));
    StartRefill();
    threads_.push_back(std::make_unique<Downloader>(Services(), 0));

    ASSERT_TRUE(WaitFor([&] { return Ended(kJob); }));
    EXPECT_EQ(0, Int("SELECT SUM(error) FROM download_files WHERE job_id = 97"));
    std::map<std::string, std::vector<std::string>> ranges;
    for (const Json::Value& request : farm_->Requests("download")) {
        ranges[request["params"]["path"].asString()].push_back(request["headers"].get("Range", "").asString());
    }
    // The files, and no temporary left beside them.
    std::map<std::string, std::string> landed;
    for (int n = 0; n < 3; ++n) landed[names[n]] = DigestHex(DigestAlgorithm::kSha1, FakeFarm::SizedContent(sizes[n]));
    EXPECT_EQ(landed, Snapshot(folder_));
    for (int n = 0; n < 3; ++n) {
        SCOPED_TRACE(n);
        const std::vector<std::string>& asked = ranges["/97/" + names[n]];
        ASSERT_EQ(2u, asked.size());
        EXPECT_EQ("", asked[0]);
        // The resumable one continues from what its temporary holds.
        EXPECT_EQ(sizes[n] >= kLarge, !asked[1].empty());
    }
}

// A download job deleted while its resumable file is fetched takes that file's temporary and resume state along: no
// row would ever continue or remove them.
TEST_F(DownloadPlacesTest, ADeletedJobTakesTheTemporaryAndStateOfItsRunningFile) {
    constexpr int32_t kJob = 90;
    ListJob(kJob, "big.bin", kLarge);
    Json::Value stall;
    stall["match"]["path"] = "/90/big.bin";
    stall["stall_after"] = 2 * 1048576;
    stall["stall"] = 30;
    farm_->Fault("download", stall);
    StartRefill();
    auto worker = std::make_unique<Downloader>(Services(), 0);
    Downloader& running = *worker;
    threads_.push_back(std::move(worker));
    const std::string temporary = folder_ + "big.bin._tmp_";
    const std::string state = StatePath(kJob);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(temporary) && fs::exists(state) && fs::file_size(temporary) > 0; }));

    // As the context deletes a job: the store's decision, then the stop mark of the worker on it.
    ASSERT_EQ(0, queue_->ControlDownloadJob(kUid, kJob, JOB_CONTROL_DELETE_CMD, true));
    running.SetStopMark();
    EXPECT_TRUE(WaitFor([&] { return !fs::exists(temporary) && !fs::exists(state); }));
    farm_->Reset();  // ends the stall
}

}  // namespace
}  // namespace download_test
