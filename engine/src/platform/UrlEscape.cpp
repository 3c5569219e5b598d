/*
 * Escapes text byte by byte, so a multi-byte UTF-8 character becomes several escapes.
 */
#include "platform/UrlEscape.h"

namespace transfer {

std::string UrlEscape(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string escaped;
    escaped.reserve(text.size() * 3);
    // Unsigned, so that bytes above 127 give a valid index into kHex.
    for (unsigned char c : text) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~';
        if (plain) {
            escaped.push_back(static_cast<char>(c));
        } else {
            escaped.push_back('%');
            // High four bits first: a space, 0x20, becomes "%20".
            escaped.push_back(kHex[c >> 4]);
            escaped.push_back(kHex[c & 0x0f]);
        }
    }
    return escaped;
}

}  // namespace transfer
