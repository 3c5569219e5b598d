// The one internal setting that shortens the engine's long intervals (heartbeat and re-check, folder walk, queue
// refill, idle sleeps) for tests: the environment variable TRANSFER_TEST_INTERVAL_SCALE, a factor in (0, 1] read
// once at start-up. Unset, unreadable or out of range, every interval keeps its normal length. A value type;
// any thread may use a copy.
#pragma once

#include <chrono>
#include <cstdint>

namespace transfer {

class IntervalScale {
public:
    static constexpr const char* kVariable = "TRANSFER_TEST_INTERVAL_SCALE";

    explicit IntervalScale(double factor = 1.0);
    static IntervalScale FromEnvironment();

    // The interval `ms` shortened by the factor, never below 1 ms.
    std::chrono::milliseconds operator()(int64_t ms) const;
    double factor() const { return factor_; }

private:
    double factor_;
};

}  // namespace transfer
