// The engine's clock: the system's wall clock since 1 January 1970 UTC. Any thread may call.
#pragma once

#include <cstdint>

namespace transfer {

int64_t NowMs();
// NowMs() / 1000.
int64_t NowSeconds();

}  // namespace transfer
