// WalkDirThread: the service thread that lists each pending server folder of the user's download jobs once
// ("/walk") and stores the folder's files, every 20 s. The context makes it, starts it and stops it; the thread
// alone uses its login copy and its REST client, kept for the thread's life so that its walks share a connection.
#pragma once

#include <cstdint>
#include <string>

#include "download/DownloadServices.h"
#include "platform/Thread.h"
#include "rest/RestClient.h"

namespace transfer {

class WalkDirThread : public Thread {
public:
    explicit WalkDirThread(DownloadServices services);
    ~WalkDirThread() override;

protected:
    void Run() override;

private:
    void walkDownloadDir(const std::string& dir, int32_t jobId);

    DownloadServices services_;
    Login login_;
    RestClient rest_;
};

}  // namespace transfer
