/*
 * Sorts a failed request by its cause and decides when it may be sent again, for one request and
 * for the farm as a whole. RetryOf turns a libcurl result and an HTTP status into a Retry, which
 * RetryRound::Next turns into a wait for one caller, while FarmPause::Tell feeds it into the state
 * shared under the mutex. There a length_ of zero means no pause, and probing_ lets a single
 * request through once end_ has passed. Whoever gets the probe from MayAsk must hand its outcome
 * back, or the others stay held.
 */
#include "rest/RetryPolicy.h"

#include <algorithm>

#include "transfer.h"

namespace transfer {
namespace {

// HTTP answers by their status ranges; any other answer is asked again at once.
struct StatusCause {
    // Both bounds are inclusive.
    long first;
    long last;
    Retry retry;
};
constexpr StatusCause kStatusCauses[] = {
    {403, 404, Retry::kNever},      // refused, or not there
    {429, 429, Retry::kFarmPause},  // too many requests
    {500, 599, Retry::kFarmPause},  // down or busy
};

struct CodeName {
    int32_t code;
    const char* name;
};
constexpr CodeName kCodeNames[] = {
    {ERROR_NETWORK_ERROR, "ERROR_NETWORK_ERROR"},
    {ERROR_PERMISSION_DENIED, "ERROR_PERMISSION_DENIED"},
    {ERROR_NOT_ENOUGH_SPACE, "ERROR_NOT_ENOUGH_SPACE"},
    {ERROR_HTTP_403, "ERROR_HTTP_403"},
    {ERROR_HTTP_404, "ERROR_HTTP_404"},
    {ERROR_NO_SUCH_FILE, "ERROR_NO_SUCH_FILE"},
    {ERROR_BAD_REQUEST, "ERROR_BAD_REQUEST"},
    {ERROR_SERVER_INTERNAL_ERROR, "ERROR_SERVER_INTERNAL_ERROR"},
    {ERROR_OPEN_LOCAL_FILE_FAILED, "ERROR_OPEN_LOCAL_FILE_FAILED"},
    {ERROR_WRITE_LOCAL_FILE_FAILED, "ERROR_WRITE_LOCAL_FILE_FAILED"},
    {ERROR_RENAME_FILE_FAILED, "ERROR_RENAME_FILE_FAILED"},
    {ERROR_NO_SUCH_JOB, "ERROR_NO_SUCH_JOB"},
    {ERROR_ABORTED_BY_CALLBACK, "ERROR_ABORTED_BY_CALLBACK"},
    {ERROR_INVALID_PARAMETERS, "ERROR_INVALID_PARAMETERS"},
    {ERROR_FILE_CHANGED, "ERROR_FILE_CHANGED"},
};

}  // namespace

// The status counts only when the transfer itself succeeded: a 503 whose body broke off midway
// gives kAtOnce, not kFarmPause.
Retry RetryOf(CURLcode code, long status, bool body_began) {
    if (code != CURLE_OK) {
        // The line failed: after part of the body, the farm was there; before it, maybe not.
        return body_began ? Retry::kAtOnce : Retry::kFarmPause;
    }
    for (const StatusCause& cause : kStatusCauses) {
        if (status >= cause.first && status <= cause.last) return cause.retry;
    }
    return Retry::kAtOnce;
}

const char* TransferCodeName(int32_t code) {
    for (const CodeName& entry : kCodeNames) {
        if (entry.code == code) return entry.name;
    }
    return "UNKNOWN";
}

// With 5 attempts, a first wait of 1000 ms and kAtOnce each time, the waits are 0, 1000, 2000 and
// 4000 ms, then the answer is false. On false, `wait` is left untouched.
bool RetryRound::Next(Retry retry, std::chrono::milliseconds& wait) {
    if (retry == Retry::kNever || left_ <= 0) return false;
    --left_;
    if (!free_retry_used_ && retry == Retry::kAtOnce) {
        free_retry_used_ = true;
        wait = std::chrono::milliseconds(0);
        return true;
    }
    wait = next_;
    next_ = std::min(next_ * 2, longest_);
    return true;
}

bool FarmPause::MayAsk(Clock::time_point now, bool& probe, std::chrono::milliseconds& wait) {
    std::lock_guard<std::mutex> hold(mutex_);
    probe = false;
    if (length_.count() == 0) return true;
    if (probing_ || now < end_) {
        // A probe's outcome raises the signal; otherwise the pause's end is the time to look again.
        wait = probing_ ? length_
                        : std::max(std::chrono::ceil<std::chrono::milliseconds>(end_ - now),
                                   std::chrono::milliseconds(1));
        return false;
    }
    // Set under the same lock as the test above, so two workers arriving together cannot both
    // become the probe.
    probing_ = true;
    probe = true;
    return true;
}

void FarmPause::Answered(Clock::time_point sent, bool& probe) {
    const bool probed = probe;
    probe = false;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (length_.count() == 0) return;
        if (sent >= began_) {
            length_ = std::chrono::milliseconds(0);
        } else if (!probed) {
            return;  // asked before the farm failed: it tells nothing of the farm since
        }
        probing_ = false;
    }
    // Raised after the lock is released, so a woken worker can enter MayAsk at once.
    eased_.Raise();
}

void FarmPause::Failed(Clock::time_point now, bool probe, std::chrono::milliseconds first,
                       std::chrono::milliseconds longest) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (probe) probing_ = false;
    if (length_.count() == 0) {
        length_ = std::min(first, longest);
        began_ = now;
    } else if (probe) {
        // began_ stays at the first failure, so an answer to any request sent since then still
        // ends the pause. A 1000 ms pause whose probe fails becomes 2000 ms, counted from that
        // failure.
        length_ = std::min(length_ * 2, longest);
    } else {
        return;
    }
    end_ = now + length_;
}

void FarmPause::Released(bool probe) {
    if (!probe) return;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        probing_ = false;
    }
    // The pause's end has already passed, so the next worker to ask becomes the probe.
    eased_.Raise();
}

void FarmPause::Tell(bool ours, Retry retry, Clock::time_point sent, Clock::time_point now, bool& probe,
                     std::chrono::milliseconds first, std::chrono::milliseconds longest) {
    if (ours) {
        Released(probe);
    } else if (retry == Retry::kFarmPause) {
        Failed(now, probe, first, longest);
    } else {
        Answered(sent, probe);
    }
    // Released and Failed take the flag by value, so it is cleared here for the caller.
    probe = false;
}

}  // namespace transfer
