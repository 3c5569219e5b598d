/*
 * Folds errno values into the engine's smaller set of codes and gives codes a fixed text for logs.
 * Both functions are stateless switches: an errno without a case becomes kFailure, and a new code
 * needs its own case in ResultName or it is logged as UNKNOWN.
 */
#include "platform/Result.h"

#include <cerrno>

namespace transfer {

// Takes the value as an argument, so a caller can save errno before a cleanup call such as close()
// changes it.
int32_t ResultFromErrno(int err) {
    switch (err) {
        case 0: return kSuccess;
        // A folder where a file is expected is access denied, as File::Open answers for a folder opened to read.
        case EACCES: case EPERM: case EROFS: case EISDIR: return kErrorPermissionDenied;
        // ProcessLock::Acquire tests ELOOP and EISDIR from its open before calling here, because
        // it reports them as kErrorLeavesFolder.
        case ENOENT: case ENOTDIR: case ENAMETOOLONG: case ENODEV: case ENXIO: case ELOOP: return kErrorNoSuchFile;
        case EBUSY: case ETXTBSY: return kErrorFileBusy;
        case ENOSPC: case EDQUOT: return kErrorFileNotEnoughSpace;
        case ENOTEMPTY: return kErrorDirectoryNotEmpty;
        case EINVAL: case EBADF: return kErrorInvalidParameters;
        case ENOMEM: return kErrorOutOfMemory;
        case EMFILE: case ENFILE: return kErrorOutOfResources;
        case EOVERFLOW: case EFBIG: case ERANGE: return kErrorOutOfRange;
        case ENOSYS: case EOPNOTSUPP: return kErrorInternal;
        default: return kFailure;
    }
}

// Returns string literals, which live as long as the program and must not be freed.
const char* ResultName(int32_t result) {
    switch (result) {
        case kSuccess: return "SUCCESS";
        case kFailure: return "FAILURE";
        case kErrorInvalidParameters: return "ERROR_INVALID_PARAMETERS";
        case kErrorPermissionDenied: return "ERROR_PERMISSION_DENIED";
        case kErrorOutOfMemory: return "ERROR_OUT_OF_MEMORY";
        case kErrorInternal: return "ERROR_INTERNAL";
        case kErrorOutOfRange: return "ERROR_OUT_OF_RANGE";
        case kErrorOutOfResources: return "ERROR_OUT_OF_RESOURCES";
        case kErrorNoSuchFile: return "ERROR_NO_SUCH_FILE";
        case kErrorFileBusy: return "ERROR_FILE_BUSY";
        case kErrorFileNotEnoughSpace: return "ERROR_FILE_NOT_ENOUGH_SPACE";
        case kErrorDirectoryNotEmpty: return "ERROR_DIRECTORY_NOT_EMPTY";
        case kErrorLeavesFolder: return "ERROR_LEAVES_FOLDER";
        case kErrorNotPlainFile: return "ERROR_NOT_PLAIN_FILE";
        default: return "UNKNOWN";
    }
}

}  // namespace transfer
