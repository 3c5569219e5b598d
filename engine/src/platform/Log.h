// The engine's one logger, named "transfer". Until start-up installs the rotating file logger, messages go to a
// logger without sinks, so code and unit tests can log before (or without) start-up. Any thread may call.
#pragma once

#include <memory>

#include <spdlog/spdlog.h>

namespace transfer {

spdlog::logger& Log();
std::shared_ptr<spdlog::logger> LogHandle();
// Replaces the logger used by Log(); null restores the silent one.
void SetLog(std::shared_ptr<spdlog::logger> logger);

}  // namespace transfer
