/*
 * Turns a byte count into a due time, the pace's start plus bytes divided by limit, and naps in
 * short slices until then. Concurrent callers add to one running total, and each waits for its own
 * due time. A restart or a changed limit zeroes that total and raises the pace number, which tells
 * waiters to book again.
 */
#include "platform/Pacer.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace transfer {
namespace {

constexpr int64_t kLeastPiece = 1024;

class SteadyTime : public Pacer::Time {
public:
    Pacer::Clock::time_point Now() override { return Pacer::Clock::now(); }
    void Nap(Pacer::Clock::duration length) override { std::this_thread::sleep_for(length); }
};

}  // namespace

Pacer::Time& Pacer::RealTime() {
    static SteadyTime time;
    return time;
}

Pacer::Pacer(std::function<int64_t()> limit, std::function<bool()> stop, Time& time)
    : limit_source_(std::move(limit)), stop_(std::move(stop)), time_(time) {}

void Pacer::Restart() {
    std::lock_guard<std::mutex> hold(lock_);
    start_ = time_.Now();
    paced_bytes_ = 0;
    ++pace_number_;
}

int64_t Pacer::Piece(int64_t wanted) {
    const int64_t limit = limit_source_();
    if (limit <= 0) return wanted;
    // A limit of 100000 gives pieces of up to 5000 bytes; at 10000 a twentieth is only 500, so
    // 1024 applies.
    return std::min(wanted, std::max(kLeastPiece, limit / 20));
}

bool Pacer::Pace(int64_t bytes) {
    std::unique_lock<std::mutex> hold(lock_);
    Clock::time_point now = time_.Now();
    ReadLimit(now);
    if (limit_ == 0) return true;
    Clock::time_point due = Book(bytes, now);
    uint64_t booked_in = pace_number_;
    while (now < due) {
        // Unlocked for the stop test and the nap, so that other threads can book meanwhile.
        hold.unlock();
        if (stop_()) return false;
        time_.Nap(std::min<Clock::duration>(due - now, kNap));
        hold.lock();
        now = time_.Now();
        ReadLimit(now);
        if (pace_number_ == booked_in) continue;
        // The pace began again meanwhile: the piece in hand waits as the new pace wants.
        if (limit_ == 0) return true;
        due = Book(bytes, now);
        booked_in = pace_number_;
    }
    return true;
}

void Pacer::ReadLimit(Clock::time_point now) {
    // Called with lock_ held, so the limit source must not call Pace or Restart on this pacer.
    const int64_t limit = std::max<int64_t>(0, limit_source_());
    if (limit == limit_) return;
    limit_ = limit;
    start_ = now;
    paced_bytes_ = 0;
    ++pace_number_;
}

Pacer::Clock::time_point Pacer::Book(int64_t bytes, Clock::time_point now) {
    paced_bytes_ += bytes;
    const std::chrono::duration<double> length(static_cast<double>(paced_bytes_) / static_cast<double>(limit_));
    const Clock::time_point due = start_ + std::chrono::duration_cast<Clock::duration>(length);
    if (now - due <= kCredit) return due;
    // Behind by more than the credit: it catches up by the credit only, not in one long burst.
    start_ += (now - due) - kCredit;
    return now - kCredit;
}

}  // namespace transfer
