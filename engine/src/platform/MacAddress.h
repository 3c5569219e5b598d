// The machine text built from the hardware addresses of the physical Ethernet adapters. Any thread may call.
#pragma once

#include <string>

namespace transfer {

// For every physical Ethernet adapter below `net_class_dir` (the layout of /sys/class/net: one folder per adapter
// with "type", "ifindex", "address" and a "device" link for physical ones), in index order, the address bytes as
// "%02X" joined by "-"; several adapters follow each other with nothing between. Empty when there is none.
// Tests pass a folder of their own.
std::string GetMacAddress(const std::string& net_class_dir = "/sys/class/net");

}  // namespace transfer
