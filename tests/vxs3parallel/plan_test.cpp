// The parallel engine's arithmetic by boundary tables: upload sizing, the
// download split, the part size within the service's limits, the part plan,
// S3_MAX_CHUNK_SIZE texts, the completion document, copy sources and the
// block checks of a merge.
#include <gtest/gtest.h>

#include <numeric>

#include "vxs3parallel.h"

namespace {

using vxs3plan::kMaxPartSize;
using vxs3plan::kMinPartSize;
// The 64-bit type carries into the products below; 100 GiB would not fit in 32 bits.
constexpr uint64_t MiB = 1024 * 1024;

struct SizingRow {
    int32_t threads;
    uint64_t minPart;
    uint64_t total;
    // 0 means less than one minimum part, 1 a single stream. The transfer tests take a value above
    // 1 as parallel.
    int32_t wantThreads;
    uint64_t wantBlock;
};

TEST(UploadSizing, Table) {
    // The thread count is the number of whole minimum parts, up to the given threads: 52428799
    // bytes give 9, one byte more gives 10. From there the block is the total divided by the
    // threads. Once that share passes 200,000,000 the threads double: 2000000009 / 10 is
    // 200,000,000 and stays at 10, while 2000000010 / 10 is 200,000,001 and goes to 20 threads of
    // 100,000,000.
    const SizingRow rows[] = {
        {10, 5 * MiB, 0, 0, 5 * MiB},
        {10, 5 * MiB, 1, 0, 5 * MiB},
        {10, 5 * MiB, 5 * MiB - 1, 0, 5 * MiB},
        {10, 5 * MiB, 7 * MiB, 1, 5 * MiB},
        {10, 5 * MiB, 10 * MiB, 2, 5 * MiB},
        {10, 5 * MiB, 12582912, 2, 5 * MiB},
        {10, 5 * MiB, 52428799, 9, 5 * MiB},
        {10, 5 * MiB, 52428800, 10, 5 * MiB},
        {10, 5 * MiB, 100000007, 10, 10000000},
        {10, 5 * MiB, 2000000009, 10, 200000000},
        {10, 5 * MiB, 2000000010, 20, 100000000},
        {10, 5 * MiB, 3000000000, 20, 150000000},
        {0, 5 * MiB, 100 * MiB, 1, 100 * MiB},   // a clone: never parallel
        {-3, 5 * MiB, 100 * MiB, 1, 100 * MiB},
        {10, 0, 100 * MiB, 1, 100 * MiB},        // no division by zero
    };
    for (const auto &r : rows) {
        const auto s = vxs3plan::uploadSizing(r.threads, r.minPart, r.total);
        EXPECT_EQ(s.threads, r.wantThreads) << r.total;
        EXPECT_EQ(s.block, r.wantBlock) << r.total;
    }
}

struct SplitRow {
    bool parallel;
    int32_t threads;
    uint64_t length;
    int32_t wantThreads;
    uint64_t wantBlock;
    // Bytes left after the equal blocks; 0 when one stream takes the whole length.
    uint64_t wantRemainder;
};

TEST(DownloadSplit, Table) {
    // Below ten threads the block stays at 5 MiB, so 12582912 bytes give two blocks and 2097152
    // bytes over. An empty download still gets one thread, unlike an empty upload, which gets 0. A
    // false flag or a single thread leaves the whole length in one block.
    const SplitRow rows[] = {
        {true, 10, 0, 1, 0, 0},
        {true, 10, 5 * MiB - 1, 1, 5 * MiB - 1, 0},
        {true, 10, 5 * MiB, 1, 5 * MiB, 0},
        {true, 10, 10 * MiB - 1, 1, 10 * MiB - 1, 0},
        {true, 10, 10 * MiB, 2, 5 * MiB, 0},
        {true, 10, 12582912, 2, 5 * MiB, 2097152},
        {true, 10, 100000007, 10, 10000000, 7},
        {false, 10, 100000007, 1, 100000007, 0},
        {true, 1, 100000007, 1, 100000007, 0},
    };
    for (const auto &r : rows) {
        const auto s = vxs3plan::downloadSplit(r.parallel, r.threads, 5 * MiB, r.length);
        EXPECT_EQ(s.threads, r.wantThreads) << r.length;
        EXPECT_EQ(s.block, r.wantBlock) << r.length;
        EXPECT_EQ(s.remainder, r.wantRemainder) << r.length;
        // The blocks and the remainder must add up to the length, for example 10 x 10000000 + 7 =
        // 100000007.
        if (s.threads > 1) {
            EXPECT_EQ(s.block * uint64_t(s.threads) + s.remainder, r.length);
        }
    }
}

// Ranges cover the download in order, shrink towards one step, and leave
// no range below a step but one short download's.
TEST(RangePlan, CoversTheDownloadInShrinkingSteps) {
    using vxs3plan::kRangeStep;
    // One byte more than a step stays a single range, because a second one would be shorter than a
    // step. Two full steps are the smallest length here that is split.
    const struct Row {
        uint64_t length;
        int32_t threads;
        size_t wantCount;  // 0: not checked
    } rows[] = {
        {1, 2, 1},
        {kRangeStep - 1, 2, 1},
        {kRangeStep + 1, 2, 1},
        {2 * kRangeStep, 2, 2},
        {12 * MiB, 2, 3},
        {100000007, 10, 0},
        {1024 * MiB, 10, 0},
        {4096 * MiB, 10, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.length);
        // The bound on the plan's size at the end of the loop comes to 36 ranges for 2 threads and
        // 180 for 10.
        const auto plan = vxs3plan::planRanges(r.length, r.threads);
        ASSERT_FALSE(plan.empty());
        if (r.wantCount) {
            EXPECT_EQ(plan.size(), r.wantCount);
        }
        // Running end of the ranges so far. Each offset must equal it, which rules out gaps and
        // overlaps.
        uint64_t at = 0;
        for (size_t k = 0; k < plan.size(); ++k) {
            EXPECT_EQ(plan[k].offset, at);
            EXPECT_GT(plan[k].length, 0u);
            // The last range is exempt: it takes the odd bytes, so it need not be a multiple of
            // the step and may be longer than the one before it.
            if (k + 1 < plan.size()) {
                EXPECT_EQ(plan[k].length % kRangeStep, 0u);
                if (k > 0) {
                    EXPECT_LE(plan[k].length, plan[k - 1].length);
                }
            }
            if (plan.size() > 1) {
                EXPECT_GE(plan[k].length, kRangeStep);
            }
            at += plan[k].length;
        }
        EXPECT_EQ(at, r.length);
        // The last ranges are short: the tail a worker may wait for is small.
        EXPECT_LT(plan.back().length, 2 * kRangeStep);
        // Requests stay few: about 2 x threads x ln(share) plus the steps.
        EXPECT_LE(plan.size(), size_t(2 * r.threads * 8 + 2 * r.threads));
    }
}

TEST(MaxChunk, Texts) {
    // Spaces around the number are accepted, but text after the digits is not, so "12MB" is
    // refused rather than read as 12. A number too large for 64 bits gives the default instead of
    // wrapping. "0" is valid here; partSize raises it to the minimum later.
    struct Row {
        std::u16string text;
        bool ok;
        uint64_t value;
    } rows[] = {
        {u"100000000", true, 100000000},
        {u"  42 ", true, 42},
        {u"0", true, 0},
        {u"", false, vxs3plan::kDefaultMaxChunk},
        {u"abc", false, vxs3plan::kDefaultMaxChunk},
        {u"-5", false, vxs3plan::kDefaultMaxChunk},
        {u"12MB", false, vxs3plan::kDefaultMaxChunk},
        {u"99999999999999999999999", false, vxs3plan::kDefaultMaxChunk},
    };
    for (const auto &r : rows) {
        // Starts as the opposite of the expected flag, so a call that fails to write it is
        // noticed.
        bool ok = !r.ok;
        EXPECT_EQ(vxs3plan::parseMaxChunk(r.text, &ok), r.value);
        EXPECT_EQ(ok, r.ok);
    }
}

struct PartRow {
    uint64_t total;
    int32_t threads;
    uint64_t maxChunk;
    uint64_t wantSize;
};

TEST(PartSize, ClampedToTheServiceLimits) {
    // The size starts as total / threads and is then limited: 3000000000 / 20 is 150,000,000, cut
    // to the 100,000,000 asked for. The 10,000-part rule goes above the requested maximum: 100 GiB
    // is 107374182400 bytes, which rounds up to parts of 10737419. Rounding down to 10737418 would
    // leave 2400 bytes for part 10,001.
    const PartRow rows[] = {
        {12582912, 2, vxs3plan::kDefaultMaxChunk, 6291456},
        {100000007, 10, vxs3plan::kDefaultMaxChunk, 10000000},
        {60000000000ull, 20, vxs3plan::kDefaultMaxChunk, 2500000000ull},
        {3000000000ull, 20, 100000000, 100000000},
        // S3_MAX_CHUNK_SIZE "0" or tiny: the 5 MiB minimum, never 0 (no endless loop)
        {3000000000ull, 20, 0, kMinPartSize},
        {3000000000ull, 20, 1, kMinPartSize},
        // above 5 GiB: cut to 5 GiB
        {200ull * 1024 * MiB, 20, 100ull * 1024 * MiB, kMaxPartSize},
        // at most 10,000 parts: 100 GiB with 5 MiB parts would be 20,480
        {100ull * 1024 * MiB, 20, kMinPartSize, (100ull * 1024 * MiB + 9999) / 10000},
        // below the minimum: one part of everything
        {3 * MiB, 2, vxs3plan::kDefaultMaxChunk, 3 * MiB},
    };
    for (const auto &r : rows)
        EXPECT_EQ(vxs3plan::partSize(r.total, r.threads, r.maxChunk), r.wantSize) << r.total;
}

TEST(PartPlan, DealsPartsInTurnWithTheShortPartOnWorkerOne) {
    // Part numbers start at 1 and workers at 0. The eleventh part has index 10, and 10 % 10 gives
    // it to worker 0, the first one.
    auto plan = vxs3plan::planParts(100000007, 10, vxs3plan::kDefaultMaxChunk);
    ASSERT_EQ(plan.size(), 11u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(plan[size_t(i)].size, 10000000u);
        EXPECT_EQ(plan[size_t(i)].worker, i);
        EXPECT_EQ(plan[size_t(i)].number, i + 1);
        EXPECT_EQ(plan[size_t(i)].offset, uint64_t(i) * 10000000u);
    }
    EXPECT_EQ(plan[10].size, 7u);
    EXPECT_EQ(plan[10].worker, 0);
    EXPECT_EQ(plan[10].number, 11);

    // The share of 3,000,000,000 is cut to 2,500,000,000, which makes 24 parts for 20 workers.
    // Parts 21 to 24 start a second round on workers 0 to 3.
    plan = vxs3plan::planParts(60000000000ull, 20, vxs3plan::kDefaultMaxChunk);
    ASSERT_EQ(plan.size(), 24u);
    EXPECT_EQ(plan[20].worker, 0);
    EXPECT_EQ(plan[23].worker, 3);

    // No data means no parts, so a caller cannot count on a first entry.
    EXPECT_TRUE(vxs3plan::planParts(0, 10, vxs3plan::kDefaultMaxChunk).empty());
}

TEST(PartPlan, EveryPlanCoversTheDataWithinTheLimits) {
    // The largest total, 6 TiB, needs parts of about 660 million bytes to stay within 10,000, so
    // both limits can be met. With the chunks and thread counts below this makes 180 plans.
    const uint64_t totals[] = {1, 5 * MiB - 1, 5 * MiB, 10 * MiB, 12 * MiB, 100000007,
                               3000000000ull, 100ull * 1024 * MiB, 6ull * 1024 * 1024 * MiB};
    // 0 and 1 press against the minimum size; UINT64_MAX would reveal arithmetic that overflows on
    // the limit.
    const uint64_t chunks[] = {0, 1, 100000000, vxs3plan::kDefaultMaxChunk, UINT64_MAX};
    for (uint64_t total : totals) {
        for (uint64_t chunk : chunks) {
            for (int32_t threads : {1, 2, 10, 20}) {
                const auto plan = vxs3plan::planParts(total, threads, chunk);
                ASSERT_FALSE(plan.empty());
                EXPECT_LE(plan.size(), vxs3plan::kMaxParts) << total << " " << chunk;
                uint64_t next = 0;
                for (size_t i = 0; i < plan.size(); ++i) {
                    EXPECT_EQ(plan[i].offset, next);
                    EXPECT_GE(plan[i].size, 1u);
                    EXPECT_LE(plan[i].size, kMaxPartSize);
                    // Just the last part may be below the minimum, as the service demands of a
                    // multipart upload.
                    if (i + 1 < plan.size()) {
                        EXPECT_GE(plan[i].size, kMinPartSize);
                    }
                    EXPECT_EQ(plan[i].worker, int32_t(i % size_t(threads)));
                    next += plan[i].size;
                }
                EXPECT_EQ(next, total);
            }
        }
    }
}

TEST(CompletionBody, PartsInOrderWithoutATrailingLineFeed) {
    // The part number is the position in the list plus one, so the caller must pass the ETags in
    // part order. Their quotes are sent unchanged.
    const std::string body = vxs3plan::completionBody({"\"a\"", "\"b\"", "\"c\""});
    EXPECT_EQ(body,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CompleteMultipartUpload>\n"
              "  <Part>\n    <PartNumber>1</PartNumber>\n    <ETag>\"a\"</ETag>\n  </Part>\n"
              "  <Part>\n    <PartNumber>2</PartNumber>\n    <ETag>\"b\"</ETag>\n  </Part>\n"
              "  <Part>\n    <PartNumber>3</PartNumber>\n    <ETag>\"c\"</ETag>\n  </Part>\n"
              "</CompleteMultipartUpload>");
}

TEST(CopySource, Encoding) {
    // Slashes stay, while a space becomes %20 and a plus %2B, as a bare plus could be read back as
    // a space. Bytes outside ASCII are encoded one by one: the two bytes C3 A9 become %C3%A9.
    EXPECT_EQ(vxs3plan::copySourceText("bkt", "/a b+c"), "/bkt/a%20b%2Bc");
    EXPECT_EQ(vxs3plan::copySourceText("bkt", "/d/x.1~"), "/bkt/d/x.1~");
    EXPECT_EQ(vxs3plan::copySourceText("b", "/\xc3\xa9&?"), "/b/%C3%A9%26%3F");
}

TEST(BlockChecks, Table) {
    using E = std::vector<vxs3plan::BlockEntry>;
    // One size above the 5 MiB minimum and one below it, so where the small block stands decides
    // the result.
    const uint64_t big = 6 * MiB, small = 1024;
    struct Row {
        const char *what;
        E entries;
        vxStatus want;
    } rows[] = {
        {"empty directory", E{}, VXS3_E_NO_BLOCKS},
        {"three blocks", E{{"f.1", big}, {"f.2", big}, {"f.3", small}}, VX_OK},
        {"sub-directory", E{{"f.1", big}, {"sub/", 0}}, VXS3_E_BLOCK_IS_DIRECTORY},
        {"other name", E{{"g.1", big}}, VXS3_E_BAD_BLOCK_NAME},
        {"base only", E{{"f", big}}, VXS3_E_BAD_BLOCK_NAME},
        {"no dot", E{{"fx1", big}}, VXS3_E_NAME_NOT_BLOCK},
        {"dot last", E{{"f.", big}}, VXS3_E_NAME_NO_BLOCK_NUMBER},
        {"not a number", E{{"f.x", big}}, VXS3_E_NAME_NO_BLOCK_NUMBER},
        {"number 0", E{{"f.0", big}}, VXS3_E_BAD_BLOCK_NAME},
        {"two of one number", E{{"f.01", big}, {"f.1", big}}, VXS3_E_BAD_BLOCK_NAME},
        // listing order f.1, f.10, f.2 ... f.9: only the highest number (10) is exempt
        {"short f.10 is the highest",
         E{{"f.1", big}, {"f.10", small}, {"f.2", big}, {"f.3", big}, {"f.4", big},
           {"f.5", big}, {"f.6", big}, {"f.7", big}, {"f.8", big}, {"f.9", big}},
         VX_OK},
        {"short f.9 listed last is not the highest",
         E{{"f.1", big}, {"f.10", big}, {"f.2", big}, {"f.3", big}, {"f.4", big},
           {"f.5", big}, {"f.6", big}, {"f.7", big}, {"f.8", big}, {"f.9", small}},
         VXS3_E_BLOCK_TOO_SMALL},
        {"gap passes the checks", E{{"f.1", big}, {"f.3", small}}, VX_OK},
    };
    for (const auto &r : rows) {
        // A fresh map for each row, so no number is carried over. It is keyed by block number,
        // which is why f.01 and f.1 collide and f.10 counts as higher than f.9. A gap passes here;
        // the merge reports it later as VXS3_E_BLOCK_MISSING.
        std::map<uint64_t, vxs3plan::BlockEntry> blocks;
        EXPECT_EQ(vxs3plan::checkBlocks("f", r.entries, blocks), r.want) << r.what;
    }
}

}  // namespace
