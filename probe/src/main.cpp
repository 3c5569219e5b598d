// tools: prints the file version of the Cinema 4D scene named by the first argument as "version:%d", 0 when it
// cannot be read. The exit status is always 0; the client reads only the output.
#include <cstdint>
#include <cstdio>

#include "VersionProbe.h"

int main(int argc, char** argv) {
    int32_t version = 0;
    probe::ProbeFileVersion(argc > 1 ? argv[1] : nullptr, &version);
    std::printf("version:%d", version);
    return 0;
}
