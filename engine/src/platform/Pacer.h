// Pacer: holds a transfer's bytes to a speed limit that may change while it runs. Its owner gives it the limit to
// read (bytes per second, 0 or less for none), which it reads again at every piece and between naps, and the stop
// test that ends a wait. The owner makes one pacer per transfer (a download, or a block-wise upload whose blocks in
// flight share one limit) and outlives it; any number of threads may call Piece and Pace at the same time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace transfer {

class Pacer {
public:
    using Clock = std::chrono::steady_clock;
    // How far a transfer that fell behind (a slow farm, a pause) may catch up, and the longest nap between the
    // looks at the stop test and the limit.
    static constexpr std::chrono::seconds kCredit{1};
    static constexpr std::chrono::milliseconds kNap{50};

    // What the pacer reads the time from and naps with: the steady clock and a sleep, a stand-in in tests.
    class Time {
    public:
        virtual ~Time() = default;
        virtual Clock::time_point Now() = 0;
        virtual void Nap(Clock::duration length) = 0;
    };
    static Time& RealTime();

    Pacer(std::function<int64_t()> limit, std::function<bool()> stop, Time& time = RealTime());

    // The pace begins again now: a new transfer gets no credit for the time since the one before.
    void Restart();
    // How much of `wanted` bytes to move next: all of it without a limit, else at most a twentieth of a second's
    // worth (at least 1 KiB, so that a very low limit keeps moving), so that the pace stays even.
    int64_t Piece(int64_t wanted);
    // Holds the caller until `bytes` more fit within the limit since the pace began. A change of the limit
    // restarts the pace, also during the wait, which then lasts as the new limit wants. False when the stop test
    // answered true (the wait ends at once).
    bool Pace(int64_t bytes);

private:
    // Under lock_: reads the limit and restarts the pace when it changed.
    void ReadLimit(Clock::time_point now);
    // Under lock_: adds `bytes` to the pace and gives the time they are due.
    Clock::time_point Book(int64_t bytes, Clock::time_point now);

    const std::function<int64_t()> limit_source_;
    const std::function<bool()> stop_;
    Time& time_;
    std::mutex lock_;
    int64_t limit_ = 0;  // the limit the pace runs under; 0 none
    uint64_t pace_number_ = 0;  // counts the restarts, so that a waiter sees one made by another thread
    Clock::time_point start_{};
    int64_t paced_bytes_ = 0;  // since start_
};

}  // namespace transfer
