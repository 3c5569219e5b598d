// One file handed to the download side, exactly the stored row that the refill read. Owned by the download queue
// while it waits, then by the worker or the drain that took it out; never shared between threads.
#pragma once

#include "store/LocalStorage.h"

namespace transfer {

using DownloadEntry = DownloadFileRow;

}  // namespace transfer
