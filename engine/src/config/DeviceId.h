// The device id: 32 lower-case hex digits (MD5 of the machine text) kept in "id.dat" of the work directory.
// GetDeviceId is called once at start-up, before the threads that read the id start; any thread may call
// LoadOrCreateDeviceId.
#pragma once

#include <functional>
#include <string>

namespace transfer {

// The id of this machine, cached for the process after the first call (which reads or writes
// <work_dir>/id.dat, deriving a new id from the MAC addresses or, without any, from a new GUID).
std::string GetDeviceId(const std::string& work_dir);

// Uncached: returns the id held by <work_dir>/id.dat when that file holds exactly 32 hexadecimal digits; otherwise
// derives one from `machine_text()` (a new GUID's text when that is empty), writes it to id.dat atomically (a
// failed write is ignored) and returns it.
std::string LoadOrCreateDeviceId(const std::string& work_dir, const std::function<std::string()>& machine_text);

}  // namespace transfer
