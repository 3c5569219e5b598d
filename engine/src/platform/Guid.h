// Random (version 4) GUIDs. Any thread may call.
#pragma once

#include <cstdint>

namespace transfer {

struct Guid {
    uint32_t data1 = 0;
    uint16_t data2 = 0;
    uint16_t data3 = 0;
    uint8_t data4[8] = {};
};

// Fills `guid` from the system's random source; false when no random bytes could be had.
bool CreateGuid(Guid& guid);

}  // namespace transfer
