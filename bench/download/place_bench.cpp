// The folder's share of a small download's cost: six threads put COUNT files of 4 KiB into one folder, as the workers
// do with the engine's download place (a look at the target's name, the temporary made, written, closed, the folders
// checked again, its size looked at, the move), and as a client writing each file in place does (create, write,
// close). Each way runs ROUNDS times in turn, in a fresh folder below FOLDER (default: the current folder); the
// figures are files a second and the process's CPU time a file.
//
//     build/bench/download/place_bench [COUNT [ROUNDS [FOLDER]]]      (10000, 3)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "download/DownloadPlace.h"

namespace {

using transfer::DownloadPlace;
using transfer::File;

constexpr int kThreads = 6;
constexpr size_t kFileSize = 4096;

double CpuSeconds() {
    struct rusage usage;
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One file the engine's way; false when a step fails.
bool ByPlace(const std::string& folder, const std::string& name, bool resumable, const std::string& bytes) {
    DownloadPlace place(folder, name, resumable);
    int64_t size = 0;
    place.Look(size);
    File file;
    if (place.Open() != 0 || place.MakeTemporary(file) != 0) return false;
    if (file.Write(bytes.data(), bytes.size()) != 0 || file.Close() != 0) return false;
    return place.Open() == 0 && place.TemporarySize() == static_cast<int64_t>(bytes.size()) &&
           place.MoveIntoPlace() == 0;
}

bool InPlace(const std::string& folder, const std::string& name, const std::string& bytes) {
    const int fd = ::open((folder + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    return ::close(fd) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::string base = argc > 3 ? argv[3] : ".";
    const std::string bytes(kFileSize, 'x');
    using Way = std::function<bool(const std::string& folder, const std::string& name)>;
    const auto named = [&](const std::string& f, const std::string& n) { return ByPlace(f, n, true, bytes); };
    const auto unnamed = [&](const std::string& f, const std::string& n) { return ByPlace(f, n, false, bytes); };
    const auto in_place = [&](const std::string& f, const std::string& n) { return InPlace(f, n, bytes); };
    const struct {
        const char* name;
        Way way;
    } ways[] = {
        {"in place (create, write, close)", in_place},
        {"place, named temporary", named},
        {"place, temporary without a name", unnamed},
    };
    for (int round = 1; round <= rounds; ++round) {
        for (const auto& way : ways) {
            const std::string folder = base + "/place_bench_" + std::to_string(::getpid()) + "/";
            std::filesystem::remove_all(folder);
            std::filesystem::create_directories(folder);
            std::atomic<int> next{0};
            std::atomic<bool> failed{false};
            const double cpu = CpuSeconds();
            const auto start = std::chrono::steady_clock::now();
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&] {
                    for (int i = next++; i < count; i = next++) {
                        if (!way.way(folder, "f" + std::to_string(i) + ".bin")) failed = true;
                    }
                });
            }
            for (std::thread& thread : threads) thread.join();
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const double used = CpuSeconds() - cpu;
            std::filesystem::remove_all(folder);
            if (failed) {
                std::fprintf(stderr, "%s: a file failed\n", way.name);
                return 1;
            }
            std::printf("round %d, %-34s %8.0f files/s, %6.1f us CPU a file\n", round, way.name, count / seconds,
                        used * 1e6 / count);
        }
    }
    return 0;
}
