// The probe's steps: is the path a scene file, and which file version does it have. Messages go to standard output.
// One thread.
#pragma once

#include <cstdint>

#include "kit/Path.h"

namespace probe {

// 1 when the file at `path` begins with a scene header; `flags` bit 0 asks for the scene-file test.
int IdentifyC4dFile(const kit::Path& path, int32_t flags);

// Stores the scene file's version into `*version` and answers 1; else answers 0 after printing why (nothing for a
// null path).
int ProbeFileVersion(const char* path, int32_t* version);

// The message for a scene file that failed to open with `error` (the scene-file object's code).
void PrintOpenFailure(int32_t error, const char* path);

}  // namespace probe
