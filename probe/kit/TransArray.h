// The kit's link translation table, which the reading of a scene's values fills (this program reads none, so it
// stays empty). It lives in a hook block that the holder filled by Create owns until Free. One thread at a time.
#pragma once

namespace kit {

class TransArray {
public:
    // Creates an empty table in `*holder`; false (holder unchanged) when memory is short.
    static bool Create(TransArray** holder);
    // Releases the table in `*holder`, if any, and clears the holder.
    static void Free(TransArray** holder);

private:
    TransArray() = default;
};

}  // namespace kit
