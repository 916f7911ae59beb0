// The file services the file I/O engine asks for on every disk open: the
// tracker always answers with an object (none would fail the open), counts
// and closes; no file hook; byte counting off.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "vxtest.h"

namespace {

vxmkTrackRecord recordFor(const std::u16string &path) {
    vxmkTrackRecord r{};
    r.name = path.data();
    r.nameLength = path.size();
    r.desiredAccess = 0x80000000u;  // read
    r.creationDisposition = 3;      // open existing
    return r;
}

TEST(VxmkFileServices, TrackerAnswersEveryOpenCountsAndCloses) {
    vxmkKernel *k = vxtest::kernel();
    ASSERT_NE(k->kernelFileTracker, nullptr);
    EXPECT_EQ(k->kernelFileHook, nullptr);
    EXPECT_EQ(k->kernelByteCountMode, 0);
    // Without a hook every path passes.
    EXPECT_EQ(vxmkKernelFileHook(k, u"/tmp/x", 6), VX_OK);

    const std::u16string paths[] = {u"/tmp/data.bin", u"", u"/\u00e9t\u00e9/file"};
    for (const auto &path : paths) {
        vxmkTrackRecord r = recordFor(path);
        vxStatus status = VX_E_FAIL;
        vxmkStatus *sink = vxtest::newSink();
        vxmkTrackedFile *file = vxmkFileTrackerTrackOpen(k->kernelFileTracker, &r, 1, sink, &status);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(status, VX_OK);
        EXPECT_EQ(vxmkFileTrackerCounts(file, 4096, 0), VX_OK);
        EXPECT_EQ(vxmkFileTrackerCounts(file, 0, 1u << 20), VX_OK);
        EXPECT_EQ(vxmkFileTrackerClose(file), VX_OK);
        EXPECT_EQ(sink->count(sink), 0u);  // nothing to report
        k->release(sink);
    }
    // The status out may be none.
    vxmkTrackRecord r = recordFor(u"/tmp/y");
    vxmkTrackedFile *file = vxmkFileTrackerTrackOpen(k->kernelFileTracker, &r, 1, nullptr, nullptr);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(vxmkFileTrackerClose(file), VX_OK);
}

TEST(VxmkFileServices, TrackerServesParallelOpens) {
    vxmkKernel *k = vxtest::kernel();
    std::vector<std::thread> workers;
    std::vector<int> failures(8, 0);
    for (int w = 0; w < 8; ++w) {
        workers.emplace_back([&, w] {
            const std::u16string path = u"/tmp/part";
            for (int i = 0; i < 500; ++i) {
                vxmkTrackRecord r = recordFor(path);
                vxStatus status = VX_E_FAIL;
                vxmkTrackedFile *file =
                    vxmkFileTrackerTrackOpen(k->kernelFileTracker, &r, 1, nullptr, &status);
                if (!file || status != VX_OK || vxmkFileTrackerCounts(file, 1, 1) != VX_OK ||
                    vxmkFileTrackerClose(file) != VX_OK)
                    ++failures[w];
            }
        });
    }
    for (auto &t : workers) t.join();
    for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
