/*
 * Reads the adjustable system clock, so a later call can return a smaller value.
 */
#include "platform/Clock.h"

#include <chrono>

namespace transfer {

int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t NowSeconds() {
    return NowMs() / 1000;
}

}  // namespace transfer
