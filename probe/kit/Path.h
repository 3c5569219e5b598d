// The kit's path object: a file path held as UTF-8 text, the form in which the platform opens files. A value
// type; one thread at a time.
#pragma once

#include <string>

namespace kit {

class Path {
public:
    Path() = default;
    // Takes the 8-bit text as UTF-8, byte for byte.
    explicit Path(const char* utf8) : text_(utf8 == nullptr ? "" : utf8) {}

    const std::string& Text() const { return text_; }
    void SetText(std::string text) { text_ = std::move(text); }

private:
    std::string text_;
};

// A descriptor for the path opened with open(2) `flags`, also when the path is longer than the system's limit of
// one call (the caller closes it); -1 on failure.
int OpenPath(const Path& path, int flags);

// True when the path names an existing entry that is not a folder. A failed query answers false.
bool FileExists(const Path& path);

}  // namespace kit
