/*
 * Places the table in a hook block, so Free must run the destructor itself.
 */
#include "TransArray.h"

#include <new>

#include "Memory.h"

namespace kit {

bool TransArray::Create(TransArray** holder) {
    void* block = AllocZeroed(sizeof(TransArray));
    if (block == nullptr) {
        return false;
    }
    *holder = new (block) TransArray();
    return true;
}

void TransArray::Free(TransArray** holder) {
    if (*holder == nullptr) {
        return;
    }
    (*holder)->~TransArray();
    // The hook nulls only this copy, so the holder is cleared separately.
    void* block = *holder;
    FreeAndNull(&block);
    *holder = nullptr;
}

}  // namespace kit
