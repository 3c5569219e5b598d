#include "platform/Log.h"

#include <mutex>
#include <vector>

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

}  // namespace transfer
