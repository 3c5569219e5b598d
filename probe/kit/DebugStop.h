// The kit's debug stop: it would break into an attached debugger behind a switch this program never turns on, so it
// does nothing. Called with the source position of a misuse. Any thread may call.
#pragma once

namespace kit {

inline void DebugStop(int /*line*/, const char* /*file*/) {}

}  // namespace kit
