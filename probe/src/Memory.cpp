// The allocation hooks the program supplies to the kit: plain functions over the process heap.
#include "kit/Memory.h"

#include <cstdlib>

void* AllocZeroed(size_t size) {
    return std::calloc(size == 0 ? 1 : size, 1);
}

void* AllocRaw(size_t size) {
    return std::malloc(size == 0 ? 1 : size);
}

void FreeAndNull(void** block) {
    if (*block != nullptr) {
        std::free(*block);
        *block = nullptr;
    }
}

void* ReallocBlock(void* block, size_t size) {
    return std::realloc(block, size == 0 ? 1 : size);
}
