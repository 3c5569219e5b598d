// The thread base: start, a sleep that Stop() cuts short, join, and a thread that ends itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <spdlog/sinks/ostream_sink.h>

#include "platform/Log.h"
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

// An exception that escapes a thread's loop ends that thread only: it is logged with its cause, the running flag
// goes down for whoever waits on the thread's work, and the owner reaps and joins it as any ended thread.
TEST(ThreadTest, AnExceptionOutOfRunEndsThatThreadOnlyAndIsLogged) {
    struct Case {
        std::function<void()> thrower;
        const char* logged;
    };
    const Case cases[] = {
        {[] { throw std::runtime_error("disk on fire"); }, "an engine thread ended on disk on fire"},
        {[] { throw 42; }, "an engine thread ended on an exception of an unknown type"},
    };
    class Thrower : public Thread {
    public:
        explicit Thrower(std::function<void()> thrower) : thrower_(std::move(thrower)) {}
        ~Thrower() override {
            Stop();
            Join();
        }

    protected:
        void Run() override { thrower_(); }

    private:
        std::function<void()> thrower_;
    };
    for (const Case& c : cases) {
        std::ostringstream lines;
        SetLog(std::make_shared<spdlog::logger>("transfer", std::make_shared<spdlog::sinks::ostream_sink_mt>(lines)));
        Thrower thread(c.thrower);
        thread.Start();
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!thread.HasEnded() && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(milliseconds(1));
        }
        thread.Join();
        EXPECT_TRUE(thread.HasEnded()) << c.logged;
        EXPECT_FALSE(thread.IsRunning()) << c.logged;
        SetLog(nullptr);
        EXPECT_NE(lines.str().find(c.logged), std::string::npos) << lines.str();
    }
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

// Counts the raises it woke for; every wait has an hour's fallback, so only a raise or Stop() ends one.
class SignalWaiter : public Thread {
public:
    explicit SignalWaiter(WorkSignal& signal) : signal_(signal) {}
    ~SignalWaiter() override {
        Stop();
        Join();
    }
    std::atomic<int> wakes{0};

protected:
    void Run() override {
        while (WaitFor(signal_, hours(1))) ++wakes;
    }

private:
    WorkSignal& signal_;
};

bool WaitUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

TEST(ThreadTest, ARaiseWakesEveryWaiterAndStopEndsAWait) {
    WorkSignal signal;
    SignalWaiter first(signal), second(signal);
    first.Start();
    second.Start();
    // No raise yet: both wait. Each raise wakes both at least once; raises are never lost, only merged.
    for (int raises = 1; raises <= 3; ++raises) {
        const int before = first.wakes.load() + second.wakes.load();
        signal.Raise();
        ASSERT_TRUE(WaitUntil([&] { return first.wakes.load() >= raises && second.wakes.load() >= raises; }));
        EXPECT_GT(first.wakes.load() + second.wakes.load(), before);
    }
    first.Stop();
    first.Join();  // returns only because the hour-long wait was cut short
    EXPECT_TRUE(first.HasEnded());
    EXPECT_FALSE(second.HasEnded());
}

TEST(ThreadTest, ARaiseBeforeTheWaitEndsItAtOnceAndAStoppedThreadDoesNotWait) {
    class Racer : public Thread {
    public:
        explicit Racer(WorkSignal& signal) : signal_(signal) {}
        ~Racer() override { Join(); }
        bool woke_running = false;
        bool waited_stopped = true;

    protected:
        void Run() override {
            signal_.Raise();  // lands before the first wait
            woke_running = WaitFor(signal_, hours(1));
            Stop();
            waited_stopped = WaitFor(signal_, hours(1));
        }

    private:
        WorkSignal& signal_;
    };
    WorkSignal signal;
    Racer racer(signal);
    racer.Start();
    racer.Join();
    EXPECT_TRUE(racer.woke_running);
    EXPECT_FALSE(racer.waited_stopped);
}

}  // namespace
}  // namespace transfer
