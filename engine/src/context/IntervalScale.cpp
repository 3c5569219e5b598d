/*
 * Reads the factor from the environment, lets the constructor replace a bad one with 1, and
 * multiplies intervals by it.
 */
#include "context/IntervalScale.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "platform/Environment.h"

namespace transfer {

// NaN, which strtod accepts as text, fails both comparisons and so becomes 1.
IntervalScale::IntervalScale(double factor) : factor_(factor > 0.0 && factor <= 1.0 ? factor : 1.0) {}

IntervalScale IntervalScale::FromEnvironment() {
    std::string text = GetEnv(kVariable);
    if (text.empty()) return IntervalScale();
    char* end = nullptr;
    double factor = std::strtod(text.c_str(), &end);
    // Trailing text rejects the whole value: "0.5x" gives 1, not 0.5.
    if (end == text.c_str() || *end != '\0') return IntervalScale();
    return IntervalScale(factor);
}

std::chrono::milliseconds IntervalScale::operator()(int64_t ms) const {
    // The cast drops fractions: 100 ms at 0.001 becomes 0, then 1.
    return std::chrono::milliseconds(std::max<int64_t>(1, static_cast<int64_t>(ms * factor_)));
}

}  // namespace transfer
