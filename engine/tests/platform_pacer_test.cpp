// The pacer on a stand-in clock whose naps only move its time: how long a piece waits under a limit, a limit
// lowered, lifted or changed during a wait, the catch-up credit after a stall and between transfers, and a stop that
// ends a wait.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/Pacer.h"

namespace transfer {
namespace {

using std::chrono::milliseconds;
using Clock = Pacer::Clock;

class FakeTime : public Pacer::Time {
public:
    Clock::time_point Now() override { return now; }
    void Nap(Clock::duration length) override {
        naps.push_back(length);
        now += length;
        if (after_nap) after_nap();
    }
    // The time the naps took since the last call.
    milliseconds TakeWaited() {
        Clock::duration total{0};
        for (const Clock::duration nap : naps) {
            EXPECT_LE(nap, Pacer::kNap);  // short naps, so that a stop or a new limit is seen soon
            total += nap;
        }
        naps.clear();
        return std::chrono::round<milliseconds>(total);
    }

    Clock::time_point now{std::chrono::hours(1)};
    std::vector<Clock::duration> naps;
    std::function<void()> after_nap;
};

class PacerTest : public ::testing::Test {
protected:
    FakeTime time_;
    int64_t limit_ = 0;
    bool stop_ = false;
    Pacer pacer_{[this] { return limit_; }, [this] { return stop_; }, time_};
};

TEST_F(PacerTest, PiecesWaitAsTheCurrentLimitWants) {
    // No limit: nothing waits.
    EXPECT_TRUE(pacer_.Pace(100000000));
    EXPECT_EQ(time_.TakeWaited(), milliseconds(0));

    limit_ = 1000;
    EXPECT_TRUE(pacer_.Pace(500));
    EXPECT_EQ(time_.TakeWaited(), milliseconds(500));
    EXPECT_TRUE(pacer_.Pace(500));
    EXPECT_EQ(time_.TakeWaited(), milliseconds(500));

    // Lowered: the next piece waits under the new limit, from now on.
    limit_ = 100;
    EXPECT_TRUE(pacer_.Pace(100));
    EXPECT_EQ(time_.TakeWaited(), milliseconds(1000));

    // Lifted: the next piece goes at once; raised: it waits as little as the new limit wants.
    limit_ = 0;
    EXPECT_TRUE(pacer_.Pace(1000000));
    EXPECT_EQ(time_.TakeWaited(), milliseconds(0));
    limit_ = 1000000;
    EXPECT_TRUE(pacer_.Pace(100000));
    EXPECT_EQ(time_.TakeWaited(), milliseconds(100));
}

TEST_F(PacerTest, ALimitChangedDuringAWaitActsAtTheNextNap) {
    const struct {
        const char* name;
        int64_t changed_to;
        milliseconds waited;  // for 1000 bytes at 100 bytes a second, changed after the second nap
    } cases[] = {
        {"lifted", 0, milliseconds(100)},
        {"raised", 100000, milliseconds(110)},
        {"lowered", 10, milliseconds(100100)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        limit_ = 100;
        pacer_.Restart();
        int naps = 0;
        time_.after_nap = [&] {
            if (++naps == 2) limit_ = c.changed_to;
        };
        EXPECT_TRUE(pacer_.Pace(1000));
        EXPECT_EQ(time_.TakeWaited(), c.waited);
    }
}

TEST_F(PacerTest, AStopEndsAWaitAtTheNextNap) {
    limit_ = 10;  // the piece alone is worth 100 seconds
    int naps = 0;
    time_.after_nap = [&] {
        if (++naps == 3) stop_ = true;
    };
    EXPECT_FALSE(pacer_.Pace(1000));
    EXPECT_EQ(time_.TakeWaited(), 3 * Pacer::kNap);
}

TEST_F(PacerTest, ATransferThatFellBehindCatchesUpByTheCreditOnly) {
    limit_ = 1000;
    EXPECT_TRUE(pacer_.Pace(1000));
    EXPECT_EQ(time_.TakeWaited(), milliseconds(1000));
    time_.now += std::chrono::seconds(10);  // a stalled farm
    // The next piece and a second's worth after it go at once; beyond them the limit holds again.
    EXPECT_TRUE(pacer_.Pace(500));
    EXPECT_EQ(time_.TakeWaited(), milliseconds(0));
    EXPECT_TRUE(pacer_.Pace(1000));
    EXPECT_EQ(time_.TakeWaited(), milliseconds(0));
    EXPECT_TRUE(pacer_.Pace(1000));
    EXPECT_EQ(time_.TakeWaited(), milliseconds(1000));
}

TEST_F(PacerTest, ANewTransferGetsNoCreditForTheTimeBeforeIt) {
    limit_ = 1000;
    EXPECT_TRUE(pacer_.Pace(500));
    EXPECT_EQ(time_.TakeWaited(), milliseconds(500));
    time_.now += std::chrono::seconds(5);  // idle between two files
    pacer_.Restart();
    EXPECT_TRUE(pacer_.Pace(500));
    EXPECT_EQ(time_.TakeWaited(), milliseconds(500));
}

TEST_F(PacerTest, PiecesAreATwentiethOfASecondUnderALimit) {
    const struct {
        int64_t limit;
        int64_t wanted;
        int64_t piece;
    } cases[] = {
        {0, 524288, 524288},
        {200000, 524288, 10000},
        {200000, 4000, 4000},
        {100, 524288, 1024},  // a very low limit still moves
    };
    for (const auto& c : cases) {
        limit_ = c.limit;
        EXPECT_EQ(pacer_.Piece(c.wanted), c.piece) << c.limit << " " << c.wanted;
    }
}

}  // namespace
}  // namespace transfer
