/*
 * Runs a subclass's Run on its own thread and ends it with a flag and a wake-up. Stop lowers the
 * flag, then wakes the thread from either wait: SleepFor's on the object's own condition variable,
 * or WaitFor's on a signal found through waiting_on_. The sleep mutex and a signal's mutex are
 * taken one after the other, not nested.
 */
#include "platform/Thread.h"

#include <exception>

#include "platform/Log.h"

namespace transfer {
namespace {

thread_local Thread* t_current = nullptr;

}  // namespace

Thread* Thread::Current() { return t_current; }

const char* HandledExceptionText() noexcept {
    try {
        // Rethrows the exception in hand to learn its type; with none in hand this ends the
        // process.
        throw;
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "an exception of an unknown type";
    }
}

// Saves the previous owner, so nested marks unwind correctly when destroyed in reverse order.
Thread::ActingFor::ActingFor(Thread* owner) : previous_(t_current) { t_current = owner; }

Thread::ActingFor::~ActingFor() { t_current = previous_; }

Thread::~Thread() {
    Stop();
    std::lock_guard<std::mutex> lock(start_mutex_);
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

void Thread::Start() {
    std::lock_guard<std::mutex> lock(start_mutex_);
    // After a Join thread_ is no longer joinable, so ended_ is what refuses a second run.
    if (thread_.joinable() || ended_.load()) return;
    // Raised before the thread exists, so Run's first test sees it and a Stop right after Start is
    // not overwritten.
    running_.store(true, std::memory_order_release);
    thread_ = std::thread([this] {
        t_current = this;
        try {
            Run();
        } catch (...) {
            // The flag goes down before the logging, which may itself throw.
            Stop();
            try {
                Log().error("an engine thread ended on {}", HandledExceptionText());
            } catch (...) {
            }
        }
        ended_.store(true, std::memory_order_release);
    });
}

void WorkSignal::Raise() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++generation_;
    }
    raised_.notify_all();
}

void Thread::Stop() {
    WorkSignal* signal = nullptr;
    {
        // Taking the sleep mutex orders the flag change before a sleeper's predicate check, so no wake-up is lost.
        std::lock_guard<std::mutex> lock(sleep_mutex_);
        running_.store(false, std::memory_order_release);
        signal = waiting_on_;
    }
    wake_.notify_all();
    if (signal != nullptr) {
        // The waiter checks the flag under the signal's mutex: once this lock is ours, it either saw the flag or
        // already waits for this notification.
        { std::lock_guard<std::mutex> lock(signal->mutex_); }
        signal->raised_.notify_all();
    }
}

void Thread::Join() {
    std::thread to_join;
    {
        std::lock_guard<std::mutex> lock(start_mutex_);
        if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
        // Moved out so that the join happens without start_mutex_; a second Join meanwhile finds
        // nothing joinable and returns at once.
        to_join = std::move(thread_);
    }
    to_join.join();
}

bool Thread::SleepFor(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(sleep_mutex_);
    wake_.wait_for(lock, duration, [this] { return !IsRunning(); });
    return IsRunning();
}

bool Thread::WaitFor(WorkSignal& signal, std::chrono::milliseconds fallback) {
    {
        std::lock_guard<std::mutex> lock(sleep_mutex_);
        // Flag test and registration share one lock with Stop: either this sees the stop, or Stop
        // sees the signal to wake.
        if (!IsRunning()) return false;
        waiting_on_ = &signal;
    }
    {
        std::unique_lock<std::mutex> lock(signal.mutex_);
        signal.raised_.wait_for(lock, fallback,
                                [&] { return !IsRunning() || signal.generation_ != seen_generation_; });
        // Takes the latest count, so several raises cost one wake: seen 4, now 7, and the next
        // wait needs an 8th.
        seen_generation_ = signal.generation_;
    }
    std::lock_guard<std::mutex> lock(sleep_mutex_);
    waiting_on_ = nullptr;
    return IsRunning();
}

}  // namespace transfer
