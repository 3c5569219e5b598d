// The store side of the workers' results, end to end: an upload worker against the fake farm whose result's write
// throws (as one out of memory would) goes on, and the file still ends.
#include <new>
#include <string>

#include "upload_test_support.h"

namespace transfer {
namespace {

class UploadResults : public upload_test::UploadTest {};

TEST_F(UploadResults, AResultWhoseWriteThrowsIsKeptForLaterAndTheFileStillEnds) {
    store_test::LogCapture log;
    AddJob(4, {{MakeFile("a.bin", "first"), "r/a.bin"}});
    results_->InjectWriteFault([] { throw std::bad_alloc(); });
    StartWorker();
    // The refused result waits in the worker's keeping; the context's loop would try it again at its next pass.
    ASSERT_TRUE(FakeFarm::WaitFor([&] { return log.Has("not stored, kept for later"); })) << log.Text();
    EXPECT_EQ(RowInt("status", "r/a.bin"), 1);
    // The log line comes before the result is in the keeping: try again as that loop does, until it is stored.
    EXPECT_TRUE(FakeFarm::WaitFor([&] {
        feedback().RetryDeferredResults();
        return RowInt("status", "r/a.bin") == 2;
    }));
    EXPECT_TRUE(log.Has("a write failed: std::bad_alloc")) << log.Text();

    // The worker and the store side go on with the next file.
    AddJob(5, {{MakeFile("b.bin", "second"), "r/b.bin"}});
    EXPECT_TRUE(WaitStatus("r/b.bin", 2));
}

}  // namespace
}  // namespace transfer
