// A Cinema 4D scene file opened for reading: checks the header and keeps the embedded BaseFile open behind it for
// the reading of values. Owns its BaseFile and its translation-table holder (a hook block). One caller at a time.
#pragma once

#include <cstdint>

#include "BaseFile.h"
#include "kit/Path.h"
#include "kit/TransArray.h"

namespace probe {

class HyperFile {
public:
    static constexpr int32_t kDefaultFileVersion = 6000;
    // No translation table could be created.
    static constexpr int32_t kErrorNoTable = -7;
    // The file has no valid scene header.
    static constexpr int32_t kErrorHeader = -100;

    // `document` is the kit scene document that values are read into; the probe passes null.
    explicit HyperFile(void* document);
    ~HyperFile();
    HyperFile(const HyperFile&) = delete;
    HyperFile& operator=(const HyperFile&) = delete;

    // Opens the file for reading (mode 1) and checks that its header has one of the scene magic values and the
    // given ident. On failure GetError tells why and the file is closed.
    bool Open(int32_t ident, const kit::Path& path, int32_t mode);
    bool Close() { return file_.Close(); }

    int32_t GetFileVersion() const { return fileVersion_; }
    int32_t GetError() const { return error_; }
    // 1 when the file stores real numbers as 32-bit floats, 0 when as 64-bit ones.
    uint8_t GetRealsFlag() const { return realsFlag_; }

private:
    bool HeaderFailure();

    BaseFile file_;
    int32_t error_ = 0;
    uint8_t realsFlag_ = 1;
    void* document_;
    int32_t fileVersion_ = kDefaultFileVersion;
    // A hook block holding one TransArray pointer; null when it could not be allocated.
    kit::TransArray** tableHolder_ = nullptr;
};

}  // namespace probe
