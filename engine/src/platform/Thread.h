// Base of every long-lived engine thread: an atomic running flag that Run's loop tests before each pass, and a
// sleep that Stop() cuts short, so a stopped thread leaves its loop at once instead of at the end of its nap.
// The owner creates the object, calls Start() once, may call Stop() from any thread, and calls Join() (from any
// thread but the object's own) before destroying it. A subclass whose Run uses its own members must Stop() and
// Join() in its own destructor, because the base destructor runs after those members are gone. Run must not destroy
// its own object: the thread still marks its end after Run returns; owners reap ended threads with HasEnded().
// Re-entrant locks of the engine are plain std::recursive_mutex.
//
// An exception that escapes Run ends that thread only: it is logged and the running flag goes down, so that whoever
// waits on the thread's work (by its running flag or HasEnded) stops waiting; the process goes on.
//
// A WorkSignal lets producers wake the threads that wait for their work: a thread waits with WaitFor, which ends at
// the first Raise() since the thread's previous wait on that signal, at Stop(), or after its fallback period.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace transfer {

// The text of the exception being handled: its what(), or a fixed text for one of another type. Only inside a
// catch block; the text lives as long as the exception.
const char* HandledExceptionText() noexcept;

// Raised whenever work may be waiting; it counts raises, so a raise between a waiter's look at the work and its wait
// is never lost. Outlives every thread that waits on it. Any thread may raise, at any lock (its mutex is a leaf).
class WorkSignal {
public:
    void Raise();

private:
    friend class Thread;
    std::mutex mutex_;
    std::condition_variable raised_;
    uint64_t generation_ = 0;
};

class Thread {
public:
    Thread() = default;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    // Stops and joins when still joinable (detaches instead when called on the thread itself).
    virtual ~Thread();

    // Sets the running flag and starts Run() on a new thread. A second call does nothing.
    void Start();
    // Clears the running flag and wakes a sleeping Run(). Any thread, any number of times.
    void Stop();
    // Waits for Run() to return. Does nothing when never started or already joined, or when called on the thread
    // itself (no thread waits for its own end).
    void Join();
    bool IsRunning() const { return running_.load(std::memory_order_acquire); }
    // True once Run() has returned (the thread may still be finishing); lets an owner reap stopped workers.
    bool HasEnded() const { return ended_.load(std::memory_order_acquire); }

    // The Thread whose work the calling thread does: the one whose Run it runs, or the one a task acts for
    // (ActingFor); null on any other thread. An owner called from there must neither join nor destroy that Thread.
    static Thread* Current();
    // Marks the calling thread, a task that a Thread started, as doing that Thread's work while the object lives.
    class ActingFor {
    public:
        explicit ActingFor(Thread* owner);
        ~ActingFor();
        ActingFor(const ActingFor&) = delete;
        ActingFor& operator=(const ActingFor&) = delete;

    private:
        Thread* previous_;
    };

protected:
    virtual void Run() = 0;
    // Sleeps up to `duration` or until Stop(); returns IsRunning() afterwards.
    bool SleepFor(std::chrono::milliseconds duration);
    // Sleeps up to `fallback`, until Stop(), or until `signal` is raised after this thread's previous WaitFor
    // returned (the first wait returns at once when the signal was ever raised); returns IsRunning() afterwards.
    // A thread waits on one signal only.
    bool WaitFor(WorkSignal& signal, std::chrono::milliseconds fallback);

private:
    std::atomic<bool> running_{false};
    std::atomic<bool> ended_{false};
    std::mutex sleep_mutex_;  // also guards waiting_on_
    std::condition_variable wake_;
    WorkSignal* waiting_on_ = nullptr;  // the signal of a WaitFor in progress, for Stop() to wake
    uint64_t seen_generation_ = 0;      // the signal's count when this thread's last WaitFor returned
    std::mutex start_mutex_;  // guards thread_ between Start, Join and the destructor
    std::thread thread_;
};

}  // namespace transfer
