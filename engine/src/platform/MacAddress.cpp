/*
 * Walks the adapter folders, drops those that fail the type and marker checks, and collects pairs
 * of interface index and formatted address, which are then sorted and joined into one text. An
 * adapter whose files cannot be read or parsed is skipped without failing the call. Nothing is
 * kept between calls, so each one reads the folder anew.
 */
#include "platform/MacAddress.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <exception>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace transfer {
namespace {

constexpr long kArpHardwareEther = 1;

bool ReadFirstLine(const std::filesystem::path& path, std::string& line) {
    std::ifstream in(path);
    return static_cast<bool>(std::getline(in, line));
}

// std::stol throws on text without a leading number and on one too large for a long; the catch
// turns both into false. Text after the number is ignored.
bool ReadLong(const std::filesystem::path& path, long& value) {
    std::string line;
    if (!ReadFirstLine(path, line)) return false;
    try {
        size_t used = 0;
        value = std::stol(line, &used);
        return used > 0;
    } catch (const std::exception&) {
        return false;
    }
}

// "aa:bb:cc:dd:ee:ff" -> "AA-BB-CC-DD-EE-FF"; empty for anything else.
std::string FormatAddress(const std::string& text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        // The length test comes first, so a lone last digit is refused before text[i + 1] is read.
        if (i + 2 > text.size() || !std::isxdigit(static_cast<unsigned char>(text[i])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 1]))) {
            return std::string();
        }
        if (!out.empty()) out.push_back('-');
        out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(text[i]))));
        out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(text[i + 1]))));
        i += 2;
        if (i < text.size()) {
            if (text[i] != ':') return std::string();
            ++i;
        }
    }
    return out;
}

}  // namespace

std::string GetMacAddress(const std::string& net_class_dir) {
    namespace fs = std::filesystem;
    std::vector<std::pair<long, std::string>> adapters;
    std::error_code ec;
    // The error_code forms keep the walk from throwing: a folder that cannot be opened yields no
    // adapters, and a failed step keeps those found so far.
    for (fs::directory_iterator it(net_class_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path dir = it->path();
        long type = 0, index = 0;
        if (!ReadLong(dir / "type", type) || type != kArpHardwareEther) continue;
        // Only physical wired adapters: virtual ones (bridges, veth, tunnels) have no device link, wireless ones
        // have a "wireless" or "phy80211" entry.
        std::error_code probe;
        if (!fs::exists(dir / "device", probe) || fs::exists(dir / "wireless", probe) ||
            fs::exists(dir / "phy80211", probe)) {
            continue;
        }
        std::string address;
        if (!ReadLong(dir / "ifindex", index) || !ReadFirstLine(dir / "address", address)) continue;
        std::string formatted = FormatAddress(address);
        if (!formatted.empty()) adapters.emplace_back(index, std::move(formatted));
    }
    // Directory order is unspecified; sorting makes the text repeatable. The index compares as a
    // number, so 9 comes before 10.
    std::sort(adapters.begin(), adapters.end());
    std::string text;
    for (const auto& adapter : adapters) text += adapter.second;
    return text;
}

}  // namespace transfer
