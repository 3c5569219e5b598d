#include "platform/Log.h"

#include <chrono>
#include <mutex>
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
    try {
        auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, kLogFileSize, kLogFileCount, false);
        logger = std::make_shared<spdlog::logger>("transfer", std::move(sink));
        // Registered for the timer's flush.
        spdlog::register_logger(logger);
    } catch (const spdlog::spdlog_ex&) {
        return false;
    }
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
    // A zero period ends the flushing thread.
    spdlog::flush_every(running ? kLogFlushPeriod : std::chrono::seconds(0));
}

}  // namespace transfer
