/*
 * Builds a Guid from sixteen OpenSSL random bytes with the version and variant bits fixed; a
 * failed draw leaves it untouched.
 */
#include "platform/Guid.h"

#include <openssl/rand.h>

namespace transfer {

bool CreateGuid(Guid& guid) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4: random
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // variant 1
    // The numbers are put together high byte first: bytes 12 34 56 78 (hex) give data1 0x12345678.
    guid.data1 = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
    guid.data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
    guid.data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
    for (int i = 0; i < 8; ++i) guid.data4[i] = bytes[8 + i];
    return true;
}

}  // namespace transfer
