// The thread base: start, a sleep that Stop() cuts short, join, and a thread that ends itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "platform/Thread.h"

namespace transfer {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

// Loops on one long sleep per pass; a Stop() must end it long before the sleep would.
class Sleeper : public Thread {
public:
    ~Sleeper() override {
        Stop();
        Join();
    }
    std::promise<void> entered;
    std::atomic<int> passes{0};

protected:
    void Run() override {
        while (IsRunning()) {
            if (++passes == 1) entered.set_value();
            SleepFor(hours(1));
        }
    }
};

TEST(ThreadTest, StopWakesASleepingThreadAndJoinWaitsForIt) {
    Sleeper sleeper;
    sleeper.Start();
    ASSERT_EQ(sleeper.entered.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(sleeper.IsRunning());
    sleeper.Stop();
    sleeper.Join();  // returns only because the hour-long sleep was cut short
    EXPECT_TRUE(sleeper.HasEnded());
    EXPECT_FALSE(sleeper.IsRunning());
    EXPECT_EQ(sleeper.passes.load(), 1);
}

TEST(ThreadTest, StopBeforeTheFirstSleepIsNotLost) {
    // Stop lands between the flag test and the sleep: the sleep must still return at once.
    class Racer : public Thread {
    public:
        ~Racer() override { Join(); }
        bool slept_running = true;

    protected:
        void Run() override {
            Stop();
            slept_running = SleepFor(hours(1));
        }
    } racer;
    racer.Start();
    racer.Join();
    EXPECT_FALSE(racer.slept_running);
}

TEST(ThreadTest, JoinFromTheThreadItselfAndRepeatedCallsAreHarmless) {
    class SelfJoiner : public Thread {
    public:
        ~SelfJoiner() override { Join(); }

    protected:
        void Run() override { Join(); }
    } joiner;
    joiner.Join();  // never started
    joiner.Start();
    joiner.Start();
    joiner.Join();
    joiner.Join();
    joiner.Stop();
    EXPECT_TRUE(joiner.HasEnded());
}

TEST(ThreadTest, SleepReturnsTrueWhileRunning) {
    class Napper : public Thread {
    public:
        ~Napper() override { Join(); }
        bool result = false;

    protected:
        void Run() override { result = SleepFor(milliseconds(1)); }
    } napper;
    napper.Start();
    napper.Join();
    EXPECT_TRUE(napper.result);
}

}  // namespace
}  // namespace transfer
