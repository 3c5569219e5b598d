// URL escaping of query values: every byte other than ASCII letters, digits and "-", ".", "_", "~" becomes "%" and
// two upper-case hexadecimal digits (the HTTP library's rule). Any thread may call.
#pragma once

#include <string>

namespace transfer {

std::string UrlEscape(const std::string& text);

}  // namespace transfer
