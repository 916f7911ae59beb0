// Pools: zero fill, alignment, outstanding bytes, parallel use.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "vxtest.h"

namespace {

// Exercises the kernel's pool calls: allocate, zero fill, free, count and destroy. The outstanding
// count ties the tests together: it rises by the size asked for and falls on free, so a return to
// zero shows that nothing was lost. One test runs the same calls from eight threads on a single
// pool, another checks that two pools do not affect each other.
TEST(VxmkPool, ZeroFillAndAlignment) {
    vxmkKernel *k = vxtest::kernel();
    vxmkPool *pool = vxtest::newPool();
    ASSERT_NE(pool, nullptr);
    for (uint64_t size : {1u, 7u, 16u, 33u, 4096u}) {
        // Dirty a block and free it so the zero-filled one may reuse it.
        auto *dirty = static_cast<unsigned char *>(k->poolAlloc(pool, size, 0));
        ASSERT_NE(dirty, nullptr);
        // Without old non-zero contents, a reused block that was never cleared could pass the zero
        // check by luck.
        std::memset(dirty, 0xab, size);
        k->poolFree(pool, dirty);
        auto *p = static_cast<unsigned char *>(k->poolAlloc(pool, size, VX_ALLOC_ZERO));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << size;
        for (uint64_t i = 0; i < size; ++i) ASSERT_EQ(p[i], 0) << size;
        k->poolFree(pool, p);
    }
    k->poolDestroy(pool);
}

TEST(VxmkPool, OutstandingBytes) {
    vxmkKernel *k = vxtest::kernel();
    vxmkPool *pool = vxtest::newPool();
    EXPECT_EQ(k->poolOutstanding(pool), 0u);
    void *a = k->poolAlloc(pool, 100, 0);
    void *b = k->poolAlloc(pool, 28, VX_ALLOC_ZERO);
    // The count is of bytes requested: 100 + 28 = 128. Rounding each to 16 would give 112 + 32 =
    // 144.
    EXPECT_EQ(k->poolOutstanding(pool), 128u);
    k->poolFree(pool, a);
    EXPECT_EQ(k->poolOutstanding(pool), 28u);
    k->poolFree(pool, nullptr);  // no-op
    EXPECT_EQ(k->poolOutstanding(pool), 28u);
    k->poolFree(pool, b);
    EXPECT_EQ(k->poolOutstanding(pool), 0u);
    // Destroy frees whatever is still held.
    for (int i = 0; i < 10; ++i) k->poolAlloc(pool, 64, 0);
    EXPECT_EQ(k->poolOutstanding(pool), 640u);
    k->poolDestroy(pool);
}

TEST(VxmkPool, ManyThreadsShareOnePool) {
    vxmkKernel *k = vxtest::kernel();
    vxmkPool *pool = vxtest::newPool("shared");
    constexpr int kThreads = 8, kRounds = 2000;
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<unsigned char *> held;
            for (int i = 0; i < kRounds; ++i) {
                // Sizes run from 1 to 200, never 0, so writing p[0] is always in range. For i = 6,
                // t = 0: 222 % 200 = 22, so 23 bytes.
                uint64_t size = 1 + uint64_t((i * 37 + t) % 200);
                auto *p = static_cast<unsigned char *>(k->poolAlloc(pool, size, VX_ALLOC_ZERO));
                if (!p) {
                    // Each thread writes only its own slot, so plain ints need no lock; they are
                    // read after the joins.
                    ++failures[t];
                    continue;
                }
                p[0] = static_cast<unsigned char>(t);
                held.push_back(p);
                // Up to 16 blocks stay held between rounds. The 17th pushes out the oldest, whose
                // first byte must still carry this thread's number; another value means the block
                // was shared or overwritten while held.
                if (held.size() > 16) {
                    if (held.front()[0] != t) ++failures[t];
                    k->poolFree(pool, held.front());
                    held.erase(held.begin());
                }
            }
            for (auto *p : held) k->poolFree(pool, p);
        });
    }
    for (auto &th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << t;
    EXPECT_EQ(k->poolOutstanding(pool), 0u);
    k->poolDestroy(pool);
}

TEST(VxmkPool, NamedPoolsAreIndependent) {
    vxmkKernel *k = vxtest::kernel();
    vxmkPool *a = vxtest::newPool("a");
    vxmkPool *b = vxtest::newPool("b");
    k->poolAlloc(a, 10, 0);
    void *inB = k->poolAlloc(b, 20, 0);
    EXPECT_EQ(k->poolOutstanding(a), 10u);
    EXPECT_EQ(k->poolOutstanding(b), 20u);
    k->poolDestroy(a);
    // Pool a was destroyed with 10 bytes still held; b's count and its block must survive that.
    EXPECT_EQ(k->poolOutstanding(b), 20u);
    k->poolFree(b, inB);
    EXPECT_EQ(k->poolOutstanding(b), 0u);
    k->poolDestroy(b);
}

}  // namespace
