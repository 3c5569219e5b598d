// The C interface: thin functions that validate what crosses the boundary and delegate to the context.
#include "transfer.h"

extern "C" {

const char* Vostrel_LibVersion(void) {
    static const char kVersion[] = TRANSFER_VERSION_TEXT;
    return kVersion;
}

}  // extern "C"
