#include "BaseFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "kit/DebugStop.h"
#include "kit/Memory.h"

static_assert(sizeof(off_t) == 8, "offsets must be 64-bit");

namespace probe {

BaseFile::~BaseFile() {
    Close();
}

bool BaseFile::Open(const kit::Path& path, int32_t mode, int32_t order) {
    // An open object would otherwise lose its stream.
    Close();
    order_ = order;
    error_ = 0;
    position_ = 0;
    length_ = -1;
    windowSize_ = -1;
    DropWindow();
    if (mode != kModeRead) {
        kit::DebugStop(__LINE__, __FILE__);
        SetError(kErrorState);
        return false;
    }
    if (!OpenStream(path)) {
        SetError(kErrorOpen);
        return false;
    }
    const int64_t length = GetLength();
    if (error_ != 0) {
        return false;
    }
    windowSize_ = length < kWindowMax ? length + 2 : kWindowMax;
    // Without a window every read goes straight to the stream; that is slower, not wrong.
    window_ = AllocZeroed(static_cast<size_t>(windowSize_));
    return true;
}

bool BaseFile::OpenStream(const kit::Path& path) {
    // Non-blocking so that a FIFO or a device cannot hold the open; only regular files are kept. Other processes
    // may still write the file: there is no deny-write sharing here, and advisory locks bind only writers that take
    // them.
    const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    const int fd = kit::OpenPath(path, flags);
    if (fd < 0) {
        return false;
    }
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return false;
    }
    stream_ = ::fdopen(fd, "rb");
    if (stream_ == nullptr) {
        ::close(fd);
        return false;
    }
    // The window does the buffering.
    std::setvbuf(stream_, nullptr, _IONBF, 0);
    return true;
}

bool BaseFile::Close() {
    if (stream_ == nullptr) {
        return true;
    }
    FreeAndNull(&window_);
    DropWindow();
    const int closed = std::fclose(stream_);
    stream_ = nullptr;
    if (closed != 0) {
        SetError(kErrorClose);
    }
    return error_ == 0;
}

void BaseFile::SetError(int32_t code) {
    if (error_ != 0 || code >= 0) {
        return;
    }
    error_ = code;
    // A failure of this close must not replace the code, and cannot: one is recorded now.
    Close();
}

void BaseFile::DropWindow() {
    windowStart_ = -1;
    readIndex_ = -1;
    fill_ = -1;
}

int64_t BaseFile::ReadBytes(void* destination, int64_t count, bool allowShort) {
    if (stream_ == nullptr || count < 0) {
        kit::DebugStop(__LINE__, __FILE__);
        SetError(kErrorState);
        return 0;
    }
    if (count == 0) {
        return !allowShort && error_ == 0 ? 1 : 0;
    }
    int64_t expected = count;
    int64_t delivered = FillBuffer(count);
    if (delivered > 0) {
        std::memcpy(destination, Window() + readIndex_, static_cast<size_t>(delivered));
        readIndex_ += delivered;
    } else {
        if (error_ != 0) {
            return 0;
        }
        // Larger than the window, or no window: straight from the stream, clipped at the recorded length.
        if (count > length_ - position_) {
            expected = std::max<int64_t>(0, length_ - position_);
        }
        delivered = static_cast<int64_t>(std::fread(destination, 1, static_cast<size_t>(expected), stream_));
    }
    position_ += delivered;
    if (!allowShort && delivered != expected) {
        SetError(kErrorRead);
    }
    return error_ != 0 ? 0 : delivered;
}

int64_t BaseFile::FillBuffer(int64_t count) {
    if (window_ == nullptr) {
        return 0;
    }
    if (count > windowSize_) {
        DropWindow();
        if (::ftello(stream_) != position_ && ::fseeko(stream_, position_, SEEK_SET) != 0) {
            SetError(kErrorSeek);
        }
        return 0;
    }
    int64_t tail = 0;
    if (windowStart_ >= 0 && position_ >= windowStart_ + readIndex_ && position_ < windowStart_ + fill_) {
        tail = fill_ - readIndex_;
    }
    if (tail >= count) {
        return count;
    }
    // Keep the unread tail and read only the rest, so a run of small reads costs one stream read per window.
    if (tail > 0) {
        std::memmove(Window(), Window() + readIndex_, static_cast<size_t>(tail));
    }
    // The stream is moved lazily: seeks inside the window leave it where the last refill left it.
    if (::ftello(stream_) != position_ + tail && ::fseeko(stream_, position_ + tail, SEEK_SET) != 0) {
        SetError(kErrorSeek);
        return 0;
    }
    windowStart_ = position_;
    readIndex_ = 0;
    fill_ = tail;
    const size_t wanted = static_cast<size_t>(windowSize_ - tail);
    const size_t arrived = std::fread(Window() + tail, 1, wanted, stream_);
    if (arrived != wanted && !std::feof(stream_)) {
        SetError(kErrorRead);
        return 0;
    }
    fill_ += static_cast<int64_t>(arrived);
    return std::min(fill_, count);
}

bool BaseFile::Seek(int64_t offset, int32_t whence) {
    if (stream_ == nullptr) {
        SetError(kErrorState);
        return false;
    }
    if (whence == 2 && offset == 0) {
        return true;
    }
    int64_t target = 0;
    if (whence == 0) {
        target = offset;
    } else if (whence != 2 || __builtin_add_overflow(position_, offset, &target)) {
        kit::DebugStop(__LINE__, __FILE__);
        SetError(kErrorState);
        return false;
    }
    if (target < 0) {
        kit::DebugStop(__LINE__, __FILE__);
        SetError(kErrorState);
        return false;
    }
    position_ = target;
    if (window_ != nullptr) {
        // The end of the window's data counts as inside; the next refill moves the stream when it must.
        if (windowStart_ >= 0 && windowStart_ <= position_ && position_ <= windowStart_ + fill_) {
            readIndex_ = position_ - windowStart_;
        } else {
            DropWindow();
        }
    } else if (::fseeko(stream_, position_, SEEK_SET) != 0) {
        SetError(kErrorSeek);
    }
    return error_ == 0;
}

int64_t BaseFile::GetPosition() {
    if (stream_ == nullptr) {
        SetError(kErrorState);
        return 0;
    }
    return position_;
}

int64_t BaseFile::GetLength() {
    if (stream_ == nullptr) {
        kit::DebugStop(__LINE__, __FILE__);
        SetError(kErrorState);
        return 0;
    }
    if (length_ >= 0) {
        return length_;
    }
    if (::fseeko(stream_, 0, SEEK_END) != 0) {
        SetError(kErrorSeek);
        return 0;
    }
    const int64_t length = ::ftello(stream_);
    if (length < 0 || ::fseeko(stream_, position_, SEEK_SET) != 0) {
        SetError(kErrorSeek);
        return 0;
    }
    length_ = length;
    return length_;
}

template <typename T>
bool BaseFile::ReadInteger(T* value) {
    using Unsigned = std::make_unsigned_t<T>;
    unsigned char bytes[sizeof(T)];
    // A value counts only when all of its bytes arrived: a request larger than a small file's window is clipped
    // without an error, and must not pass for a value.
    if (ReadBytes(bytes, sizeof(T), false) != static_cast<int64_t>(sizeof(T))) {
        return false;
    }
    if (order_ != kOrderBigEndian) {
        std::memcpy(value, bytes, sizeof(T));
        return true;
    }
    Unsigned decoded = 0;
    for (unsigned char byte : bytes) {
        decoded = static_cast<Unsigned>((decoded << 8) | byte);
    }
    std::memcpy(value, &decoded, sizeof(T));
    return true;
}

bool BaseFile::ReadChar(int8_t* value) {
    return ReadInteger(value);
}

bool BaseFile::ReadUChar(uint8_t* value) {
    return ReadInteger(value);
}

bool BaseFile::ReadInt16(int16_t* value) {
    return ReadInteger(value);
}

bool BaseFile::ReadUInt16(uint16_t* value) {
    return ReadInteger(value);
}

bool BaseFile::ReadInt32(int32_t* value) {
    return ReadInteger(value);
}

bool BaseFile::ReadUInt32(uint32_t* value) {
    return ReadInteger(value);
}

bool BaseFile::ReadInt64(int64_t* value) {
    return ReadInteger(value);
}

bool BaseFile::ReadUInt64(uint64_t* value) {
    return ReadInteger(value);
}

bool BaseFile::ReadBool(bool* value) {
    uint8_t byte = 0;
    if (!ReadInteger(&byte)) {
        return false;
    }
    *value = byte != 0;
    return true;
}

bool BaseFile::ReadFloat32(float* value) {
    uint32_t bits = 0;
    if (!ReadInteger(&bits)) {
        return false;
    }
    if ((bits & 0x7F800000u) == 0x7F800000u) {
        bits = 0;
    }
    std::memcpy(value, &bits, sizeof(bits));
    return true;
}

bool BaseFile::ReadFloat64(double* value) {
    uint64_t bits = 0;
    if (!ReadInteger(&bits)) {
        return false;
    }
    if ((bits & 0x7FF0000000000000u) == 0x7FF0000000000000u) {
        bits = 0;
    }
    std::memcpy(value, &bits, sizeof(bits));
    return true;
}

bool BaseFile::ReadVector32(kit::Vector32* value) {
    return ReadFloat32(&value->x) && ReadFloat32(&value->y) && ReadFloat32(&value->z);
}

bool BaseFile::ReadVector64(kit::Vector64* value) {
    return ReadFloat64(&value->x) && ReadFloat64(&value->y) && ReadFloat64(&value->z);
}

bool BaseFile::ReadMatrix32(kit::Matrix32* value) {
    for (kit::Vector32& vector : value->v) {
        if (!ReadVector32(&vector)) {
            return false;
        }
    }
    return true;
}

bool BaseFile::ReadMatrix64(kit::Matrix64* value) {
    for (kit::Vector64& vector : value->v) {
        if (!ReadVector64(&vector)) {
            return false;
        }
    }
    return true;
}

bool BaseFile::ReadString(std::string* value) {
    int32_t count = 0;
    if (!ReadInt32(&count)) {
        return false;
    }
    if (count == 0) {
        value->clear();
        return true;
    }
    if (count < 0) {
        SetError(kErrorMemory);
        return false;
    }
    // A damaged count must not size an allocation beyond what the file can still deliver.
    if (count > length_ - position_) {
        SetError(kErrorRead);
        return false;
    }
    kit::HookBlock block(AllocZeroed(static_cast<size_t>(count)));
    if (block == nullptr) {
        SetError(kErrorMemory);
        return false;
    }
    if (ReadBytes(block.get(), count, false) != count) {
        return false;
    }
    value->assign(static_cast<const char*>(block.get()), static_cast<size_t>(count) - 1);
    return true;
}

bool BaseFile::ReadFilename(kit::Path* value) {
    std::string text;
    if (!ReadString(&text)) {
        return false;
    }
    value->SetText(std::move(text));
    return true;
}

}  // namespace probe
