// How a failed request is tried again, by its cause, and the one view of the farm that every worker shares.
//
// A reply cut mid-body is asked again at once, continuing from the bytes in hand. A request that got no answer
// (refused, unreachable, timed out) or a 5xx answer says that the farm may be down: the farm is paused, once for all
// workers, for a time that doubles from the first pause up to the longest and ends at the first answer to a request
// sent since it began (answers to older requests, such as blocks that were in flight, tell of the farm before). A
// refusal that asking again cannot change (403, 404) is given up.
//
// A thread that asks again by itself (a list page, a folder walk, the log upload, a block of a file) keeps a
// RetryRound for the request: the round answers whether to ask again and after what wait, from the same causes.
//
// FarmPause is owned by the queue, one per direction, and shared by the workers of that direction; any thread may
// call (its mutex is a leaf). Nobody sleeps in it: a worker asks whether it may send a request before it takes a
// file, and when it may not, waits on the work signal given at construction (raised when the pause ends early) for
// the time returned.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <mutex>

#include "platform/Thread.h"

namespace transfer {

enum class Retry {
    kAtOnce,     // a reply cut mid-body, or an answer that another request may not repeat
    kFarmPause,  // no answer, or the farm is down or busy
    kNever,      // a refusal that will not change
};

// The retry of a failed request: `code` is libcurl's result (CURLE_OK when the reply came whole), `status` the HTTP
// status (0 when none came), `body_began` whether any byte of the reply's body arrived. Our own aborts (a callback's
// stop, a refused write) are the caller's to tell apart before.
Retry RetryOf(CURLcode code, long status, bool body_began);

// The name of a transfer code in the C header's table ("ERROR_NOT_ENOUGH_SPACE"), "UNKNOWN" for any other value.
const char* TransferCodeName(int32_t code);

// The farm's pauses before the interval scale: the first, and the longest that doubling reaches.
constexpr int64_t kFirstFarmPauseMs = 1000;
constexpr int64_t kLongestFarmPauseMs = 60000;

// The attempts of one request in a row, at most `attempts`. A cause that may pass is asked again once at once; any
// further failure waits a pause that doubles from `first` up to `longest` (a reply cut mid-body or an answer that
// another request may not repeat, after its one free retry, waits as a farm that does not answer does). A refusal
// that will not change ends the round.
class RetryRound {
public:
    RetryRound(int attempts, std::chrono::milliseconds first, std::chrono::milliseconds longest)
        : left_(attempts - 1), next_(first), longest_(longest) {}

    // After a failed attempt of cause `retry`: whether another attempt may go, and the wait before it.
    bool Next(Retry retry, std::chrono::milliseconds& wait);

private:
    int left_;
    bool free_retry_used_ = false;
    std::chrono::milliseconds next_;
    std::chrono::milliseconds longest_;
};

class FarmPause {
public:
    using Clock = std::chrono::steady_clock;

    explicit FarmPause(WorkSignal& eased) : eased_(eased) {}
    FarmPause(const FarmPause&) = delete;
    FarmPause& operator=(const FarmPause&) = delete;

    // Whether a request may go to the farm at `now`. While the farm is paused, one request (the probe, `probe` set)
    // may go once the pause has ended, and its outcome must be reported; when none may, `wait` is how long to wait at
    // most.
    bool MayAsk(Clock::time_point now, bool& probe, std::chrono::milliseconds& wait);
    // The farm answered (any status but a 5xx) a request `sent` at that time: the pause ends, and waiting workers are
    // woken, unless the request went before the pause began. `probe` is spent either way.
    void Answered(Clock::time_point sent, bool& probe);
    // No answer or a 5xx at `now`: the farm pauses `first`, or twice its last pause after a failed probe, at most
    // `longest`. Failures of requests sent before the pause began add nothing.
    void Failed(Clock::time_point now, bool probe, std::chrono::milliseconds first, std::chrono::milliseconds longest);
    // A probe that never reached the farm (no file to take, a stop): another may go.
    void Released(bool probe);
    // What the outcome at `now` of a request `sent` earlier tells, by its cause: `ours` (a stop of our own, a refused
    // read before any answer) tells nothing; else a farm pause fails and any other outcome is an answer. `probe` is
    // spent either way.
    void Tell(bool ours, Retry retry, Clock::time_point sent, Clock::time_point now, bool& probe,
              std::chrono::milliseconds first, std::chrono::milliseconds longest);

private:
    WorkSignal& eased_;
    std::mutex mutex_;
    std::chrono::milliseconds length_{0};  // of the current pause; 0 while the farm answers
    Clock::time_point began_{};            // the first failure of the current pause
    Clock::time_point end_{};
    bool probing_ = false;
};

}  // namespace transfer
