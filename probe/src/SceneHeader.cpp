#include "SceneHeader.h"

namespace probe {

bool IsSceneMagic(int32_t magic) {
    // The scene forms in the order in which the header check tests them.
    static constexpr uint32_t kMagics[] = {0x58433444, 0x36433444, 0x41433444, 0x38433444, 0x51433444, 0x59433444};
    for (uint32_t known : kMagics) {
        if (static_cast<uint32_t>(magic) == known) {
            return true;
        }
    }
    return false;
}

uint8_t RealsFlagOfMagic(int32_t magic) {
    // QC4D and YC4D differ only in bit 27.
    return ((static_cast<uint32_t>(magic) - static_cast<uint32_t>(kMagicQC4D)) & 0xF7FFFFFFu) != 0 ? 1 : 0;
}

}  // namespace probe
