/*
 * Compresses a string in memory with a single zlib deflate call, and swaps the result into the
 * caller's string only on success.
 */
#include "platform/Gzip.h"

#include <zlib.h>

#include "platform/Result.h"

namespace transfer {

int32_t GzipCompress(const std::string& in, std::string& out) {
    z_stream stream{};
    // 15 window bits plus 16 selects the gzip wrapper.
    int status = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    if (status != Z_OK) return status == Z_MEM_ERROR ? kErrorOutOfMemory : kFailure;
    std::string compressed;
    // Z_FINISH has to end the stream in one call, so the buffer is sized beforehand from zlib's
    // upper bound and cut to the produced length afterwards.
    compressed.resize(deflateBound(&stream, static_cast<uLong>(in.size())) + 32);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    stream.avail_in = static_cast<uInt>(in.size());
    stream.next_out = reinterpret_cast<Bytef*>(&compressed[0]);
    stream.avail_out = static_cast<uInt>(compressed.size());
    status = deflate(&stream, Z_FINISH);
    size_t produced = stream.total_out;
    deflateEnd(&stream);
    if (status != Z_STREAM_END) return kFailure;
    compressed.resize(produced);
    out.swap(compressed);
    return kSuccess;
}

}  // namespace transfer
