// gzip compression (deflate at the default level with the gzip wrapper, through zlib). Any thread may call.
#pragma once

#include <cstdint>
#include <string>

namespace transfer {

// Returns 0 and the compressed bytes in `out`, or kFailure / kErrorOutOfMemory with `out` unchanged.
int32_t GzipCompress(const std::string& in, std::string& out);

}  // namespace transfer
