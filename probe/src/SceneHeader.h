// The magic values that begin a Cinema 4D scene file, and the ident of a scene document. Pure functions.
#pragma once

#include <cstdint>

namespace probe {

constexpr int32_t kSceneIdent = 0x43344436;  // "C4D6"
constexpr int32_t kMagicQC4D = 0x51433444;   // "QC4D": carries a file version and a reals flag

// True for the six magic values "XC4D", "6C4D", "AC4D", "8C4D", "QC4D" and "YC4D".
bool IsSceneMagic(int32_t magic);

// 1 when a file with this magic stores reals as 32-bit floats: 0 for QC4D (its flag byte decides) and YC4D.
uint8_t RealsFlagOfMagic(int32_t magic);

}  // namespace probe
