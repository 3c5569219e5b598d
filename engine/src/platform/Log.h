// The engine's one logger, named "transfer". Until start-up installs the rotating file logger, messages go to a
// logger without sinks, so code and unit tests can log before (or without) start-up. Any thread may call.
#pragma once

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace transfer {

spdlog::logger& Log();
std::shared_ptr<spdlog::logger> LogHandle();
// Replaces the logger used by Log(); null restores the silent one.
void SetLog(std::shared_ptr<spdlog::logger> logger);
// Installs the file log "transfer" on `path`: a rotating file of at most 50 MiB with 3 older files, no rotation at
// opening, level info. Lines are buffered: a warning or an error flushes them at once, the timer within a second,
// and the process's exit writes out the rest; a fork writes them out first, so that a child forked without exec does
// not write them again. Opened once per process: a later call keeps the open log and returns true. False when the
// file cannot be opened (Log() then stays as it was).
bool OpenFileLog(const std::string& path);
// Starts or ends the thread that flushes the file log every second: the engine's start starts it and its clean-up
// (or the process's exit) ends it, so that no thread of the engine outlives clean-up. A forked child leaves its
// parent's alone.
void SetLogFlushTimer(bool running);

}  // namespace transfer
