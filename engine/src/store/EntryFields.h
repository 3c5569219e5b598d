// Reading the text fields of the C interface's records (upload and download entries) for the store's adds; plain
// functions of their arguments, callable from any thread.
#pragma once

#include <cstring>
#include <string>

#include "transfer.h"

namespace transfer {

// Texts of the C records end within their 512 bytes; a field without its NUL is refused rather than over-read.
inline bool ReadField(const char (&field)[TRANSFER_TEXT_SIZE], std::string& out) {
    const void* end = std::memchr(field, '\0', TRANSFER_TEXT_SIZE);
    if (end == nullptr) return false;
    out.assign(field, static_cast<const char*>(end));
    return true;
}

}  // namespace transfer
