/*
 * Opens a scene in a fixed order: a new translation table, then the file, then the header, so a
 * missing table ends Open before the file is touched. The magic gives the reals flag first; only
 * QC4D goes on to read a file version and a flag byte, which replaces that first value. Other
 * magics leave fileVersion_ as it was. A short or wrong header ends in HeaderFailure, which
 * records the error before it closes the file.
 */
#include "HyperFile.h"

#include "SceneHeader.h"
#include "kit/DebugStop.h"
#include "kit/Memory.h"

namespace probe {

HyperFile::HyperFile(void* document)
    : document_(document), tableHolder_(static_cast<kit::TransArray**>(AllocRaw(sizeof(kit::TransArray*)))) {
    if (tableHolder_ != nullptr) {
        *tableHolder_ = nullptr;
    }
}

HyperFile::~HyperFile() {
    if (tableHolder_ != nullptr) {
        kit::TransArray::Free(tableHolder_);
        // FreeAndNull takes a void**, and the holder's type does not convert to that, so the
        // address of a local copy is passed.
        void* block = tableHolder_;
        FreeAndNull(&block);
    }
    file_.Close();
}

bool HyperFile::Open(int32_t ident, const kit::Path& path, int32_t mode) {
    error_ = 0;
    if (tableHolder_ == nullptr) {
        error_ = kErrorNoTable;
        kit::DebugStop(__LINE__, __FILE__);
        return false;
    }
    // A second open must not lose the table of the first.
    kit::TransArray::Free(tableHolder_);
    if (!kit::TransArray::Create(tableHolder_)) {
        error_ = kErrorNoTable;
        kit::DebugStop(__LINE__, __FILE__);
        return false;
    }
    if (!file_.Open(path, mode, BaseFile::kOrderBigEndian)) {
        error_ = file_.GetError();
        kit::DebugStop(__LINE__, __FILE__);
        return false;
    }
    const int64_t length = file_.GetLength();
    int32_t magic = 0;
    int32_t fileIdent = 0;
    if (length == 0 || !file_.ReadInt32(&magic) || !file_.ReadInt32(&fileIdent) || !IsSceneMagic(magic) ||
        fileIdent != ident) {
        return HeaderFailure();
    }
    realsFlag_ = RealsFlagOfMagic(magic);
    if (magic != kMagicQC4D) {
        return true;
    }
    int8_t flag = 0;
    if (!file_.ReadInt32(&fileVersion_) || !file_.ReadChar(&flag)) {
        return HeaderFailure();
    }
    realsFlag_ = flag != 0 ? 1 : 0;
    return true;
}

bool HyperFile::HeaderFailure() {
    error_ = kErrorHeader;
    kit::DebugStop(__LINE__, __FILE__);
    file_.Close();
    return false;
}

}  // namespace probe
