// Environment and well-known folders. Any thread may call; results are computed on each call.
#pragma once

#include <string>

namespace transfer {

// The variable's value, empty when unset.
std::string GetEnv(const char* name);
// The work directory of an application: <base>/<name>, base = $APPDATA when set and non-empty, else $XDG_DATA_HOME
// when set and non-empty, else $HOME/.local/share. The same rule is used by the binding and the launcher.
std::string WorkDirectory(const std::string& name);
// The folder of the host program's executable file (UTF-8, no trailing "/"); empty when unknown.
std::string GetModuleFileUtf8();
// The folder of the binary that holds the engine's code (libtransfer.so, or the test program that links the
// engine statically); empty when unknown.
std::string GetLibraryFolder();

}  // namespace transfer
