// Result codes of the engine's platform layer: 0 success, -1 generic failure, and the negative file codes that the
// engine's callers and logs know, with their names. Pure functions; any thread may call.
#pragma once

#include <cstdint>

namespace transfer {

constexpr int32_t kSuccess = 0;
constexpr int32_t kFailure = -1;

// File and system codes (negative, as callers of the C interface receive them).
constexpr int32_t kErrorInvalidParameters = -20000;
constexpr int32_t kErrorPermissionDenied = -20001;
constexpr int32_t kErrorOutOfMemory = -20002;
constexpr int32_t kErrorInternal = -20008;
constexpr int32_t kErrorOutOfRange = -20017;
constexpr int32_t kErrorOutOfResources = -20018;
constexpr int32_t kErrorNoSuchFile = -20200;
constexpr int32_t kErrorFileBusy = -20202;
constexpr int32_t kErrorFileNotEnoughSpace = -20208;
constexpr int32_t kErrorDirectoryNotEmpty = -20209;
// A link met below a held folder, or a path part that would leave it (platform/Folder.h). The engine's own: no system
// error maps to it, and the download worker turns it into its permission code.
constexpr int32_t kErrorLeavesFolder = -20210;
// Something other than a plain file of one link (a folder, a named pipe, a link, a second name of a file) stands
// where one is opened (File::Mode::kReadPlain, kAppendPlain). The engine's own, as kErrorLeavesFolder.
constexpr int32_t kErrorNotPlainFile = -20211;

// Maps a POSIX errno value to the codes above; 0 maps to kSuccess, anything unknown to kFailure.
int32_t ResultFromErrno(int err);

// The name logged for a result: "SUCCESS" for 0, "FAILURE" for -1, "UNKNOWN" for every positive code (the transfer
// codes), an upper-case name for each file code above, and "UNKNOWN" for any other negative value.
const char* ResultName(int32_t result);

}  // namespace transfer
