// The four allocation hooks through which the kit and the reading layer take all their memory. The program defines
// them (src/Memory.cpp); blocks from any hook may be handed to any other. Any thread may call.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

// A block of `size` bytes, all 0; null when it cannot be allocated.
void* AllocZeroed(size_t size);
// A block of `size` bytes with undefined contents; null when it cannot be allocated.
void* AllocRaw(size_t size);
// Frees the block that `*block` points to and sets `*block` to null; a null pointer is left alone.
void FreeAndNull(void** block);
// The block resized (moved if need be, contents kept up to the smaller size); null on failure, the old block then
// still valid. A null block is allocated afresh.
void* ReallocBlock(void* block, size_t size);

namespace kit {

// Hands a hook block back.
struct HookBlockDelete {
    void operator()(void* block) const { FreeAndNull(&block); }
};

using HookBlock = std::unique_ptr<void, HookBlockDelete>;

// Destroys an object that lives in a hook block and hands the block back.
template <typename T>
struct HookDelete {
    void operator()(T* object) const {
        object->~T();
        HookBlockDelete()(object);
    }
};

template <typename T>
using HookPtr = std::unique_ptr<T, HookDelete<T>>;

// Builds a T in a block from AllocRaw; null when the block cannot be allocated.
template <typename T, typename... Args>
HookPtr<T> NewInHookBlock(Args&&... args) {
    void* block = AllocRaw(sizeof(T));
    if (block == nullptr) {
        return nullptr;
    }
    return HookPtr<T>(new (block) T(std::forward<Args>(args)...));
}

}  // namespace kit
