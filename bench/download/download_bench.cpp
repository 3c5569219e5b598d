// Download benchmark. The download workers must fetch files about as fast as curl fetches the same files from the
// same fake farm on loopback: one large file (resumable way, one worker, against one curl transfer) and many small
// files (six workers against curl with six parallel transfers). Prints its figures, the summary on the last line.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "download/DownloadListSync.h"
#include "download/Downloader.h"
#include "platform/Clock.h"
#include "platform/UrlEscape.h"
#include "queue/DLQueueFetchThread.h"
#include "support/FakeFarm.h"

using namespace transfer;
namespace fs = std::filesystem;

namespace {

constexpr int32_t kUid = 1;
constexpr int kWorkers = 6;

// Reads the steady clock, so a change of the system time during a run cannot stretch or shrink a
// figure.
double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Defines farm job `job` with `count` files of `size` bytes; returns their server paths.
std::vector<std::string> DefineJob(const FakeFarm& farm, int32_t job, size_t count, size_t size) {
    Json::Value definition;
    definition["job_id"] = job;
    definition["uid"] = kUid;
    definition["status"] = 2;
    std::vector<std::string> urls;
    for (size_t i = 0; i < count; ++i) {
        Json::Value file;
        // The definition names a file relative to its job, while the returned path starts with the
        // job's number: file 0 of job 2 is "f0.bin" in the definition and "/2/f0.bin" for curl.
        file["path"] = "f" + std::to_string(i) + ".bin";
        file["size"] = static_cast<Json::UInt64>(size);
        file["update_time"] = static_cast<Json::UInt64>(i + 1);
        definition["files"].append(file);
        urls.push_back("/" + std::to_string(job) + "/f" + std::to_string(i) + ".bin");
    }
    farm.DefineJob(definition);
    return urls;
}

// Seconds the engine's workers need from their start until the store counts the job done.
double EngineDownload(const FakeFarm& farm, const std::string& root, int32_t job, int workers) {
    // The folder carries the job's number, and copy_file without an overwrite option throws when
    // storage.dat is already there. So each job can run once below a root.
    const std::string dir = root + "/engine" + std::to_string(job);
    fs::create_directories(dir);
    fs::copy_file(STORE_TEMPLATE, dir + "/storage.dat");
    LocalStorage store(dir);
    store.InitSorage();
    DBQueue queue(store);
    TransferFeedback feedback(store, queue, NowMs);
    TrsConfig config(dir + "/trscfg.json");
    DownloadServices services;
    services.store = &store;
    services.queue = &queue;
    services.feedback = &feedback;
    services.config = &config;
    services.work_dir = dir;
    Login login{kUid, "token", farm.rest_prefix(), farm.download_prefix()};
    services.login = [login] { return login; };
    // The list is queried by hand just below, so a request to query it again is dropped.
    services.requery = [](int32_t) {};
    store.AddDownloadJob(kUid, job, (dir + "/out").c_str());
    // The job's row, its file list and the queue are filled in this order before the clock starts,
    // so the figure holds the transfers and not the listing.
    DownloadListSync(services, [] { return true; }).QueryDownloadFiles(login, job);
    queue.reload_dl_entry(kUid);

    // Starting the clock before the refill thread and the workers exist makes their start-up part
    // of the engine's time, as process start is part of curl's.
    const auto start = std::chrono::steady_clock::now();
    DLQueueFetchThread refill(queue, [] { return kUid; }, std::chrono::milliseconds(50));
    refill.Start();
    std::vector<std::unique_ptr<Downloader>> downloaders;
    for (int i = 0; i < workers; ++i) downloaders.push_back(std::make_unique<Downloader>(services, i));
    int32_t percent = 0;
    int32_t status = 0;
    // A non-zero return counts as "not done yet". The 5 ms sleep is also the resolution: the
    // figure can come out about that much too long, which weighs more the shorter the run is.
    while (store.GetDownloadPorogress(job, percent, status) != 0 || status != JOB_STATUS_DONE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double took = Seconds(start);
    // The time is already taken, so the teardown is not measured. Workers go first, then the
    // refill thread, while the store, queue, feedback and config they were given still exist.
    downloaders.clear();
    refill.Stop();
    refill.Join();
    return took;
}

// Seconds curl needs to GET the files, `parallel` at a time.
double CurlDownload(const FakeFarm& farm, const std::string& root, const std::vector<std::string>& urls,
                    int parallel) {
    const std::string config_path = root + "/curl.cfg";
    const std::string out = root + "/curl";
    fs::create_directories(out);
    {
        // The inner block closes the stream, which flushes the file before curl reads it.
        std::ofstream config(config_path);
        for (size_t i = 0; i < urls.size(); ++i) {
            config << "url = \"" << farm.download_prefix() << "?token=token&path=" << UrlEscape(urls[i])
                   << "&ts=" << NowSeconds() << "&sign=1\"\noutput = \"" << out << "/" << i << ".bin\"\n";
        }
    }
    const std::string command = "curl -s -f --no-progress-meter --parallel --parallel-max " +
                                std::to_string(parallel) + " -K " + config_path;
    const auto start = std::chrono::steady_clock::now();
    const int rc = std::system(command.c_str());
    const double took = Seconds(start);
    // With -f curl also fails on HTTP errors, so an error page does not pass for a file. A failure
    // is only printed and the time is still returned, so check standard error before using the
    // ratios.
    if (rc != 0) std::fprintf(stderr, "curl failed: %d\n", rc);
    fs::remove_all(out);
    return took;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t large_mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    const size_t small_count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 200;
    const size_t small_size = 64 * 1024;

    char pattern[] = "/tmp/download_bench_XXXXXX";
    // mkdtemp writes the final name into the array, so the pattern must be a writable buffer and
    // not a pointer to a literal.
    if (!mkdtemp(pattern)) return 1;
    const std::string root = pattern;
    // The process-wide libcurl set-up is done while no other thread of this benchmark runs.
    curl_global_init(CURL_GLOBAL_ALL);
    FakeFarm farm;

    // The shift turns MiB into bytes: 256 << 20 is 268435456.
    const auto large = DefineJob(farm, 1, 1, large_mib << 20);
    const auto small = DefineJob(farm, 2, small_count, small_size);
    const double engine_large = EngineDownload(farm, root, 1, 1);
    const double curl_large = CurlDownload(farm, root, large, 1);
    const double engine_small = EngineDownload(farm, root, 2, kWorkers);
    const double curl_small = CurlDownload(farm, root, small, kWorkers);
    fs::remove_all(root);

    const double mib = static_cast<double>(large_mib);
    std::printf("one file of %zu MiB: engine %.1f MiB/s, curl %.1f MiB/s\n", large_mib, mib / engine_large,
                mib / curl_large);
    std::printf("%zu files of 64 KiB: engine %.1f files/s, curl %.1f files/s\n", small_count,
                small_count / engine_small, small_count / curl_small);
    // Both sides move the same bytes, so curl's time over the engine's time is the engine's
    // throughput over curl's. With 0.5 s for curl and 0.4 s for the engine it prints 1.25; above 1
    // the engine is faster.
    std::printf("download throughput engine/curl: large %.2f, small %.2f\n", curl_large / engine_large,
                curl_small / engine_small);
    return 0;
}
