// Replaces the program's global operator new with one that a test arms to throw std::bad_alloc once, at the Nth
// allocation of the arming thread (the engine's own threads allocate as usual). Included by the one source file of
// a test program: the replacement is the program's.
#pragma once

#include <cstdlib>
#include <new>

namespace failing_allocation {

// Positive while armed: the allocation that brings it to 0 throws.
inline thread_local long t_left = 0;

// The calling thread's nth allocation from now throws.
inline void Arm(long n) { t_left = n; }
// Disarms the thread; true when the armed allocation came (and threw).
inline bool Disarm() {
    const bool came = t_left == 0;
    t_left = 0;
    return came;
}

inline void* Allocate(std::size_t size) {
    if (t_left > 0 && --t_left == 0) throw std::bad_alloc();
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}

inline void* AllocateOrNull(std::size_t size) noexcept {
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace failing_allocation

// Every form that pairs with another, so that a sanitizer's own never frees what these made.
void* operator new(std::size_t size) { return failing_allocation::Allocate(size); }
void* operator new[](std::size_t size) { return failing_allocation::Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return failing_allocation::AllocateOrNull(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return failing_allocation::AllocateOrNull(size);
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
