// Upload benchmark. The upload workers must move files about as fast as curl moves the same bytes to the same
// fake farm on loopback: one large file (block-wise for the engine, one PUT for curl) and many small files (six
// workers against curl with six parallel transfers). Prints its figures, the summary on the last line.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/UrlEscape.h"
#include "progress/TransferFeedback.h"
#include "queue/DBQueue.h"
#include "store/LocalStorage.h"
#include "support/FakeFarm.h"
#include "upload/Uploader.h"

using namespace transfer;
namespace fs = std::filesystem;

namespace {

constexpr int32_t kUid = 1;
constexpr int kWorkers = 6;

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Fills the file from a xorshift generator: the same seed gives the same bytes in each run, and
// different seeds keep the files from being copies of each other. The starting state must not be
// 0, since shifts and XORs of 0 stay 0; the small seeds used here cannot cause that.
void WriteFile(const std::string& path, size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    uint32_t x = 2463534242u ^ seed;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = static_cast<char>(x);
    }
    std::ofstream(path, std::ios::binary) << bytes;
}

// Seconds the engine's workers need to upload the files as one job.
double EngineUpload(const FakeFarm& farm, const std::string& root, const std::vector<std::string>& files,
                    int workers) {
    const std::string dir = root + "/engine";
    // Every call reuses the one folder, so the store of the run before is removed first. That lets
    // both runs add their files as job 1.
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::copy_file(STORE_TEMPLATE, dir + "/storage.dat");
    LocalStorage store(dir);
    store.InitSorage();
    DBQueue queue(store);
    TransferFeedback feedback(store, queue, NowMs);
    TrsConfig config(dir + "/trscfg.json");
    config.hash_type = 1;

    std::vector<TAG_TRANS_UPLOAD_ENTRY> entries(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        // The zeroed record leaves the last byte of both paths 0, whatever strncpy copies.
        std::memset(&entries[i], 0, sizeof entries[i]);
        entries[i].file_type = 2;
        std::strncpy(entries[i].local_path, files[i].c_str(), sizeof entries[i].local_path - 1);
        std::strncpy(entries[i].remote_path, ("engine/" + std::to_string(i)).c_str(),
                     sizeof entries[i].remote_path - 1);
    }
    // The job is stored and then loaded into the queue before the clock starts, so the workers
    // find work at once and the figure leaves out adding the job.
    store.AddUploadJobEx(kUid, 1, static_cast<int32_t>(entries.size()), entries.data());
    queue.reload_up_entry(kUid);

    const auto start = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<Uploader>> uploaders;
    for (int i = 0; i < workers; ++i) {
        // Each worker gets a services record of its own, because the record is moved into it. The
        // login function refers to the farm, which must therefore outlive the workers.
        UploadServices services{store, queue, feedback, config, "0123456789abcdef0123456789abcdef",
                                [&farm] { return Login{kUid, "token", farm.rest_prefix(), ""}; }};
        uploaders.push_back(Uploader::CreateUploader(std::move(services), i));
    }
    StoredJobState state;
    // The run ends when the count of done files reaches the number handed in; a failed query
    // counts as not finished. Polling every 5 ms can add about that much to the time.
    while (store.GetUploadJobState(1, state) != 0 || state.doneFileCount < static_cast<int32_t>(files.size())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double took = Seconds(start);
    // The workers are destroyed after the time is taken, and while the store, queue, feedback and
    // config still exist.
    uploaders.clear();
    return took;
}

// Seconds curl needs to PUT the files to "/simple_upload", `parallel` at a time.
double CurlUpload(const FakeFarm& farm, const std::string& root, const std::vector<std::string>& files, int parallel) {
    const std::string config_path = root + "/curl.cfg";
    {
        std::ofstream config(config_path);
        for (size_t i = 0; i < files.size(); ++i) {
            // Job 2 and the "curl/" names keep these uploads apart from the engine's job 1 and
            // "engine/" names. The size is read from the file itself, while the digest is a
            // constant, so curl's side spends no time hashing.
            const std::string url = farm.rest_prefix() + "/simple_upload?path=" +
                                    UrlEscape("curl/" + std::to_string(i)) +
                                    "&size=" + std::to_string(fs::file_size(files[i])) +
                                    "&digest=11111111&jobid=2&uid=1&file_type=2&token=token&hash_type=1";
            // Each transfer gets its own output entry; without it curl would write the farm's
            // answers to standard output, among the printed figures.
            config << "upload-file = \"" << files[i] << "\"\nurl = \"" << url << "\"\noutput = \"/dev/null\"\n";
        }
    }
    const std::string command = "curl -s -f --parallel --parallel-max " + std::to_string(parallel) + " -K " +
                                config_path;
    const auto start = std::chrono::steady_clock::now();
    const int rc = std::system(command.c_str());
    const double took = Seconds(start);
    if (rc != 0) std::fprintf(stderr, "curl failed: %d\n", rc);
    return took;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t large_mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    const size_t small_count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 200;
    const size_t small_size = 64 * 1024;

    char pattern[] = "/tmp/upload_bench_XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::string root = pattern;
    FakeFarm farm;

    const std::vector<std::string> large{root + "/large.bin"};
    WriteFile(large[0], large_mib << 20, 1);
    std::vector<std::string> small;
    for (size_t i = 0; i < small_count; ++i) {
        small.push_back(root + "/small_" + std::to_string(i) + ".bin");
        // Seeds start at 2 because the large file uses 1, so no two files share a seed.
        WriteFile(small.back(), small_size, static_cast<unsigned>(i + 2));
    }

    const double engine_large = EngineUpload(farm, root, large, 1);
    const double curl_large = CurlUpload(farm, root, large, 1);
    // The small files use the same job numbers and farm names as the large one, such as "engine/0"
    // and "curl/0", so the farm is reset between the two pairs of runs.
    farm.Reset();
    const double engine_small = EngineUpload(farm, root, small, kWorkers);
    const double curl_small = CurlUpload(farm, root, small, kWorkers);
    fs::remove_all(root);

    const double mib = static_cast<double>(large_mib);
    std::printf("one file of %zu MiB: engine %.1f MiB/s, curl %.1f MiB/s\n", large_mib, mib / engine_large,
                mib / curl_large);
    std::printf("%zu files of 64 KiB: engine %.1f files/s, curl %.1f files/s\n", small_count,
                small_count / engine_small, small_count / curl_small);
    // Times are divided the other way round to give a ratio of throughputs: curl 0.6 s and engine
    // 0.8 s print 0.75, the engine reaching three quarters of curl's pace.
    std::printf("upload throughput engine/curl: large %.2f, small %.2f\n", curl_large / engine_large,
                curl_small / engine_small);
    return 0;
}
