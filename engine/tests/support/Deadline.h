// How long a test waits for an event before it calls the event lost. A wait ends as soon as its event comes, so only
// a failing test pays the deadline: it stands many times above what the slowest build (Debug with the sanitizers)
// needs while a dozen suites and another build share the machine. TRANSFER_TEST_DEADLINE_SCALE, a factor of 1 or
// more, lengthens every deadline on a slower machine still.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <utility>

namespace transfer {

// The deadline of any event that a quiet machine sees within a minute (the longest: hundreds of MB through the fake
// farm under the sanitizers).
constexpr std::chrono::minutes kTestDeadline{5};

// `base` lengthened by TRANSFER_TEST_DEADLINE_SCALE.
inline std::chrono::milliseconds TestDeadline(std::chrono::milliseconds base = kTestDeadline) {
    double factor = 1.0;
    if (const char* text = std::getenv("TRANSFER_TEST_DEADLINE_SCALE")) {
        char* end = nullptr;
        const double read = std::strtod(text, &end);
        if (end != text && *end == '\0' && read > 1.0) factor = read;
    }
    return std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(base.count()) * factor));
}

// Polls `done` every `period` until it holds or TestDeadline(`limit`) has passed; returns whether it held.
template <typename Condition>
bool WaitUntil(Condition done, std::chrono::milliseconds limit = kTestDeadline,
               std::chrono::milliseconds period = std::chrono::milliseconds(20)) {
    const auto end = std::chrono::steady_clock::now() + TestDeadline(limit);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(period);
    }
    return true;
}

}  // namespace transfer
