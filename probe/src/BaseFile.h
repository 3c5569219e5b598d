// One disk file read as a sequence of typed values, big-endian by default, through a read-ahead window of at most
// 16,384 bytes. The object owns its stream and its window (both from Open until Close or the first error). The first
// error is kept and closes the file at once, so callers may issue several reads and judge them by one look at
// GetError. One caller at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "kit/Geometry.h"
#include "kit/Path.h"

namespace probe {

class BaseFile {
public:
    // Values of the file are big-endian; any other order value reads them in machine order.
    static constexpr int32_t kOrderBigEndian = 1;
    static constexpr int32_t kModeRead = 1;
    static constexpr int64_t kWindowMax = 16384;

    // Error codes, negative; only the first one is recorded.
    static constexpr int32_t kErrorOpen = -1;
    static constexpr int32_t kErrorClose = -2;
    static constexpr int32_t kErrorRead = -3;
    static constexpr int32_t kErrorWrite = -4;  // reserved: there is no writing side
    static constexpr int32_t kErrorSeek = -5;
    static constexpr int32_t kErrorState = -6;  // wrong state or bad argument
    static constexpr int32_t kErrorMemory = -7;

    BaseFile() = default;
    ~BaseFile();
    BaseFile(const BaseFile&) = delete;
    BaseFile& operator=(const BaseFile&) = delete;

    // Opens the regular file at `path` for reading (kModeRead, the only mode; any other records kErrorState); an
    // open object is closed first. True when a stream is open afterwards.
    bool Open(const kit::Path& path, int32_t mode, int32_t order);
    // True when no error is recorded; a closed file answers true.
    bool Close();

    // Delivers up to `count` bytes into `destination`. Without `allowShort`, a request that fits the window and
    // reaches past the end records kErrorRead and delivers 0; a larger request is clipped at the recorded length
    // without an error. Count 0 delivers 1 when short reads are not allowed and no error is recorded.
    int64_t ReadBytes(void* destination, int64_t count, bool allowShort);
    // whence 0: from the start; whence 2: relative to the current position (not from the end). True when no error
    // is recorded afterwards.
    bool Seek(int64_t offset, int32_t whence);
    int64_t GetPosition();
    int64_t GetLength();
    int32_t GetError() const { return error_; }
    // Records a negative code unless one is recorded already, and closes the file.
    void SetError(int32_t code);
    void SetOrder(int32_t order) { order_ = order; }

    // Typed readers: true only when every byte of the value arrived; on false the destination is undefined.
    // Floats whose exponent bits are all ones (infinities, NaNs) are delivered as +0.0.
    bool ReadChar(int8_t* value);
    bool ReadUChar(uint8_t* value);
    bool ReadBool(bool* value);
    bool ReadInt16(int16_t* value);
    bool ReadUInt16(uint16_t* value);
    bool ReadInt32(int32_t* value);
    bool ReadUInt32(uint32_t* value);
    bool ReadInt64(int64_t* value);
    bool ReadUInt64(uint64_t* value);
    bool ReadFloat32(float* value);
    bool ReadFloat64(double* value);
    bool ReadVector32(kit::Vector32* value);
    bool ReadVector64(kit::Vector64* value);
    bool ReadMatrix32(kit::Matrix32* value);
    bool ReadMatrix64(kit::Matrix64* value);
    // An int32 byte count N, then N bytes whose last stands for the terminator: the text is the first N - 1 bytes.
    // A negative N records kErrorMemory; an N beyond what the file still holds records kErrorRead before anything
    // is allocated. On false the string keeps its value.
    bool ReadString(std::string* value);
    // A string as ReadString, made the path's value; on false the path keeps its value.
    bool ReadFilename(kit::Path* value);

    // The window's size: -1 before the first open, else 16,384 or the file's length + 2 for shorter files.
    int64_t GetWindowSize() const { return windowSize_; }

private:
    bool OpenStream(const kit::Path& path);
    int64_t FillBuffer(int64_t count);
    void DropWindow();
    unsigned char* Window() const { return static_cast<unsigned char*>(window_); }
    // Reads one integer of sizeof(T) bytes and decodes it in the file's order.
    template <typename T>
    bool ReadInteger(T* value);

    FILE* stream_ = nullptr;
    int32_t error_ = 0;
    int32_t order_ = kOrderBigEndian;
    int64_t length_ = -1;
    int64_t position_ = 0;
    void* window_ = nullptr;
    int64_t windowSize_ = -1;
    int64_t windowStart_ = -1;
    int64_t readIndex_ = -1;
    int64_t fill_ = -1;
};

}  // namespace probe
