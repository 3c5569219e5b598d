// Start-up and shut-down of the process's engine: the HTTP library, the work directory, the log, the template job
// store, the context and its threads. Called by the export layer, one call at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "context/TransferContext.h"

namespace transfer {

// Starts the engine for the application `app_name` (null: the default name). Returns 0 with `out` holding the
// running context, or the failure code (a negative file code, a system error number, or the store's code) with
// `out` empty and the HTTP library released.
int32_t StartEngine(const char* app_name, std::unique_ptr<TransferContext>& out);
// Logs the shut-down, stops and waits for every engine thread, writes the store's file whole, flushes the log and
// releases the HTTP library. Called from a callback, it leaves the calling thread running and the rest to
// FinishStopEngine.
void StopEngine(TransferContext& context);
// After a shut-down that a callback started: waits for the thread that called it, writes the store's file whole and
// releases the HTTP library; then, and when nothing waits, it only flushes the log. Not on an engine thread.
void FinishStopEngine(TransferContext& context);

}  // namespace transfer
