#include "platform/Log.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <spdlog/sinks/rotating_file_sink.h>

namespace transfer {
namespace {

std::shared_ptr<spdlog::logger> SilentLog() {
    static auto silent = std::make_shared<spdlog::logger>("transfer");
    return silent;
}

std::mutex g_log_mutex;
std::shared_ptr<spdlog::logger> g_log;
// Every logger ever installed stays alive, so a reference handed out by Log() never dangles.
std::vector<std::shared_ptr<spdlog::logger>> g_installed;
bool g_file_log_open = false;

constexpr size_t kLogFileSize = 52428800;
constexpr size_t kLogFileCount = 3;
constexpr std::chrono::seconds kLogFlushPeriod{1};

// The thread that flushes the file log every period. Not spdlog's timer: its registry joins that thread at the
// process's exit, and a child forked without exec has no such thread, so the child's exit would wait for ever. Made
// once and never destroyed; its thread is started and joined only by the start-up and the clean-up (one at a time),
// in the process that started it.
struct FlushTimer {
    std::mutex mutex;  // guards stop
    std::condition_variable wake;
    bool stop = false;
    std::thread* thread = nullptr;
    pid_t process = 0;  // the one that started the thread
};

FlushTimer& Timer() {
    static FlushTimer* const timer = new FlushTimer;
    return *timer;
}

// The rotating file behind a lock of its own, which a fork holds from a flush until it is over: a child forked
// without exec starts with an empty buffer, as the lines in it are the parent's and the child's exit would write
// them again.
class ForkSafeFileSink final : public spdlog::sinks::sink {
public:
    explicit ForkSafeFileSink(std::unique_ptr<spdlog::sinks::rotating_file_sink_st> file) : file_(std::move(file)) {}

    void log(const spdlog::details::log_msg& message) override {
        std::lock_guard<std::mutex> hold(mutex_);
        file_->log(message);
    }
    void flush() override {
        std::lock_guard<std::mutex> hold(mutex_);
        file_->flush();
    }
    void set_pattern(const std::string& pattern) override {
        std::lock_guard<std::mutex> hold(mutex_);
        file_->set_pattern(pattern);
    }
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
        std::lock_guard<std::mutex> hold(mutex_);
        file_->set_formatter(std::move(formatter));
    }

    void BeforeFork() {
        mutex_.lock();
        file_->flush();
    }
    void AfterFork() { mutex_.unlock(); }

private:
    std::mutex mutex_;
    std::unique_ptr<spdlog::sinks::rotating_file_sink_st> file_;
};

// Set once, when the file log opens; the sink lives as long as the process (its logger is never released).
std::atomic<ForkSafeFileSink*> g_file_sink{nullptr};

void LogBeforeFork() {
    if (ForkSafeFileSink* sink = g_file_sink.load()) sink->BeforeFork();
}

void LogAfterFork() {
    if (ForkSafeFileSink* sink = g_file_sink.load()) sink->AfterFork();
}

}  // namespace

std::shared_ptr<spdlog::logger> LogHandle() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    return g_log ? g_log : SilentLog();
}

spdlog::logger& Log() {
    return *LogHandle();
}

void SetLog(std::shared_ptr<spdlog::logger> logger) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    if (logger) g_installed.push_back(logger);
    g_log = std::move(logger);
}

bool OpenFileLog(const std::string& path) {
    static std::mutex open_mutex;
    std::lock_guard<std::mutex> lock(open_mutex);
    if (g_file_log_open) return true;
    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<ForkSafeFileSink> sink;
    try {
        sink = std::make_shared<ForkSafeFileSink>(
            std::make_unique<spdlog::sinks::rotating_file_sink_st>(path, kLogFileSize, kLogFileCount, false));
        logger = std::make_shared<spdlog::logger>("transfer", sink);
    } catch (const spdlog::spdlog_ex&) {
        return false;
    }
    g_file_sink.store(sink.get());
    ::pthread_atfork(LogBeforeFork, LogAfterFork, LogAfterFork);
    logger->set_level(spdlog::level::info);
    // Lines wait in the file's buffer (a finished file writes several): a warning or an error writes them out at
    // once, the timer (SetLogFlushTimer) within a second, and clean-up and the process's exit (closing the file)
    // the rest.
    logger->flush_on(spdlog::level::warn);
    SetLog(std::move(logger));
    g_file_log_open = true;
    return true;
}

void SetLogFlushTimer(bool running) {
    FlushTimer& timer = Timer();
    if (timer.thread && timer.process != ::getpid()) {
        // A forked child: the thread is its parent's. Nothing waits for it here.
        timer.thread = nullptr;
        return;
    }
    if (running == (timer.thread != nullptr)) return;
    if (running) {
        timer.stop = false;
        timer.process = ::getpid();
        timer.thread = new std::thread([&timer] {
            std::unique_lock<std::mutex> hold(timer.mutex);
            while (!timer.wake.wait_for(hold, kLogFlushPeriod, [&timer] { return timer.stop; })) {
                hold.unlock();
                LogHandle()->flush();
                hold.lock();
            }
        });
        return;
    }
    {
        std::lock_guard<std::mutex> hold(timer.mutex);
        timer.stop = true;
    }
    timer.wake.notify_all();
    timer.thread->join();
    delete timer.thread;
    timer.thread = nullptr;
}

}  // namespace transfer
