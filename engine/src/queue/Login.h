// The login a thread copies under the context lock at the start of a pass: a plain value, owned by whoever holds
// the copy, safe to read on that thread only.
#pragma once

#include <cstdint>
#include <string>

namespace transfer {

struct Login {
    int32_t uid = 0;
    std::string token;           // URL-escaped, as the context keeps it
    std::string restapi_prefix;  // the parameter; a job's own prefix takes precedence
    std::string dlapi_prefix;
};

}  // namespace transfer
