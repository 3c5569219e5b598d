/*
 * Resolves environment variables and the folders of the running program and of the engine's
 * binary. The folder lookups follow links to the real file and return its parent.
 */
#include "platform/Environment.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/FileSystem.h"

namespace transfer {

std::string GetEnv(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::string WorkDirectory(const std::string& name) {
    std::string base = GetEnv("APPDATA");
    // An unset variable and an empty one look the same here, so both fall through to the next
    // choice.
    if (base.empty()) base = GetEnv("XDG_DATA_HOME");
    if (base.empty()) base = GetEnv("HOME") + "/.local/share";
    return base + "/" + name;
}

std::string GetModuleFileUtf8() {
    std::vector<char> buffer(4096);
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return std::string();
        // readlink cuts a long path silently, so a completely filled buffer may hold only part of
        // it and is doubled, from 4096 to 8192 and so on.
        if (static_cast<size_t>(n) < buffer.size()) return ParentFolder(std::string(buffer.data(), n));
        buffer.resize(buffer.size() * 2);
    }
}

std::string GetLibraryFolder() {
    Dl_info info{};
    // The function's own address identifies the binary that contains it.
    if (::dladdr(reinterpret_cast<void*>(&GetLibraryFolder), &info) == 0 || !info.dli_fname) return std::string();
    std::string path = info.dli_fname;
    // A program linked statically reports its own name, possibly without a folder.
    if (path.find('/') == std::string::npos) return GetModuleFileUtf8();
    char* resolved = ::realpath(path.c_str(), nullptr);
    // If the path can't be resolved, the reported one is used as it stands.
    if (resolved) {
        path = resolved;
        std::free(resolved);
    }
    return ParentFolder(path);
}

}  // namespace transfer
