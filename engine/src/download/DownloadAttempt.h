// DownloadAttempt: one attempt of the download worker at its file in hand. The file's folders are checked and made,
// the temporary file beside the target is opened (a resumable file continued where its resume state says an earlier
// transfer left it), one GET brings the reply's body into it, and the file, complete with the listed size, is moved
// over the target; one that continued an earlier transfer, or whose reply carried no readable time or another time
// than the listed one, must also have the listed SHA-1 (in either case). The attempt answers how it ended; what
// becomes of the file is the worker's to decide. While the reply comes, the attempt tells the farm's shared view that
// the farm answered, and watches about once a second that its temporary file is still the one at its name, and at
// every piece whether it must stop, from the write path as from the progress hook. The worker owns one and calls it
// from its own thread only.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "download/DownloadPlace.h"
#include "download/DownloadServices.h"
#include "download/ResumeState.h"
#include "platform/File.h"
#include "platform/Pacer.h"
#include "queue/Login.h"
#include "rest/CurlHandle.h"

namespace transfer {

class DownloadAttempt {
public:
    // Files of this size and more are fetched resumably.
    static constexpr int64_t kLargeFileSize = 52428800;
    // The signature character that the download server expects after "sign=".
    static constexpr char kSignature = '1';

    // How an attempt ended.
    enum class Ending {
        kArrived,        // the file is in place
        kStopped,        // a stop or the stop mark ended it
        kChanged,        // the reply's bytes are not the listed SHA-1: the farm serves another version
        kForbidden,      // the farm refused it (403)
        kNotFound,       // the farm does not have it (404)
        kNoAnswer,       // the farm did not answer, or is down or busy
        kCut,            // the reply broke off, or an answer that asking again may mend
        kSizeMismatch,   // the reply cannot have the listed size
        kLinkMet,        // a link below the job's folder: nothing was written through it
        kTemporaryLost,  // the temporary file was removed (alone or with its folder) or replaced meanwhile
        kLocalPasses,    // the disk refused for a cause that can pass: no permission, full, a failed write, no
                         // descriptor left
        kLocalStays,     // the file system refuses the name or path
    };
    struct Result {
        Ending ending = Ending::kArrived;
        int32_t code = 0;  // the transfer code the file is recorded, named or waits with
    };

    // `stopping` tells whether the worker is being stopped (it ends a pause of the receive limit); `stop` whether
    // the transfer must end now (it takes the stop mark).
    DownloadAttempt(const DownloadServices& services, std::function<bool()> stopping, std::function<bool()> stop);

    // One attempt at `entry` in `place`. `probe` is set when this worker's request is the one that may ask a paused
    // farm; it is cleared once the farm's view was told the request's outcome.
    Result Run(const DownloadEntry& entry, DownloadPlace& place, const Login& login, bool& probe);

private:
    Result Small();
    Result Large();
    // One resumable transfer into the temporary file from byte `offset` (0: from the start, truncating it).
    Result FetchLarge(int64_t offset, const ResumeState& state);
    // The GET into the open temporary file, and the move into place.
    Result Transfer();
    // Tells the farm's shared view what the transfer that ended with `code` showed of the farm.
    void TellFarm(CURLcode code);
    Result MoveIntoPlace();
    void CloseTemporary(bool remove);
    bool JobDeleted() const;
    // At the first data of a continued transfer: whether the reply's body is taken, appended where the temporary
    // file ends or, when it is the file from its start, in place of the partial file.
    bool TakeResumedReply();
    // At the first data of a reply: false when the reply is refused already.
    bool TakeReplyStart();

    static size_t WriteCallback(char* data, size_t size, size_t count, void* self);
    static int ProgressCallback(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
    size_t Write(const char* data, size_t size);
    int Progress();
    // A callback's work threw: the transfer ends as a local failure that passes.
    void Threw();
    // Whether the transfer must end for a stop; `paced` is false when the pacer's nap ended for one.
    bool Stopped(bool paced);
    // Whether the temporary file is found lost, looked at about once a second.
    bool TemporaryLostNow();
    // Writes the reply's bytes held back to the temporary file; false, with write_failure_ set, when it refused.
    bool WriteHeldBytes();
    // Logs write_failure_ and gives its result.
    Result LocalWriteFailure();

    const DownloadServices& services_;
    std::function<bool()> stop_;
    CurlHandle curl_;
    Pacer pacer_;  // the receive limit, kept in the write path

    // The attempt in hand, while Run runs.
    const DownloadEntry* entry_ = nullptr;
    DownloadPlace* place_ = nullptr;
    const Login* login_ = nullptr;
    bool* probe_ = nullptr;
    FarmPause::Clock::time_point sent_{};  // of the request, for the farm's pause

    bool resumable_ = false;
    std::string range_;  // "<offset>-" when a resumable transfer continues
    int64_t offset_ = 0;  // where the reply's body goes in the temporary file
    bool resumed_ = false;  // the temporary file holds bytes of an earlier transfer
    File temporary_;
    // Reply bytes not yet in the temporary file: libcurl hands the body over in 16 KiB pieces, which go to the file
    // in larger ones.
    std::string held_bytes_;
    long http_status_ = 0;
    int64_t server_modify_time_ = 0;  // as the reply gave it; 0 or less when it gave none that could be read
    int64_t body_bytes_ = 0;  // of the reply's body so far
    bool start_over_ = false;  // the reply to a range continues elsewhere: ask again from byte 0
    bool size_mismatch_ = false;  // the reply cannot have the listed size
    bool temporary_lost_ = false;  // the temporary file is no longer the one at its name
    bool stopped_ = false;  // a stop ended the transfer
    std::chrono::steady_clock::time_point next_look_;  // at the temporary file's name
    int32_t write_failure_ = 0;  // why the temporary file refused the reply's bytes, a platform/Result.h code
};

}  // namespace transfer
