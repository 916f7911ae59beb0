// Atomic word operations and the lock-free list, including a node at an
// address whose low 32 bits are zero and a bounded multi-threaded stress.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

#include "vxsupport.h"

namespace {

struct Node {
    uint64_t payload;
    uint64_t next;  // at offset 8
    std::atomic<int> holders{0};
};
constexpr uint64_t kNext = offsetof(Node, next);

TEST(SupportAtomics, AddReturnsTheNewValue) {
    alignas(8) volatile uint64_t counter = 1;
    EXPECT_EQ(atomicAdd(&counter, 1), 2u);
    EXPECT_EQ(counter, 2u);
    EXPECT_EQ(atomicAdd(&counter, ~uint64_t{0}), 1u);  // adding -1 wraps
    EXPECT_EQ(atomicAdd(&counter, 0), 1u);
}

TEST(SupportAtomics, CompareSwap) {
    alignas(8) volatile uint64_t word = 5;
    EXPECT_EQ(atomicCompareSwap(&word, 4, 9), 0);
    EXPECT_EQ(word, 5u);
    EXPECT_EQ(atomicCompareSwap(&word, 5, 9), 1);
    EXPECT_EQ(word, 9u);
    EXPECT_EQ(atomicCompareSwap(&word, 0x100000009, 1), 0);  // all 64 bits compared
    EXPECT_EQ(word, 9u);
}

TEST(SupportAtomics, AndOr) {
    alignas(8) volatile uint64_t word = 0xF0F0;
    atomicAnd(&word, 0xFF00);
    EXPECT_EQ(word, 0xF000u);
    atomicOr(&word, 0x8000000000000001);
    EXPECT_EQ(word, 0x800000000000F001u);
}

TEST(SupportAtomics, ConcurrentAddsAllCount) {
    alignas(8) volatile uint64_t counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) atomicAdd(&counter, 1);
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(counter, 160000u);
}

TEST(SupportLockFreeList, EmptyPopLeavesTheHeadZero) {
    alignas(8) volatile uint64_t head = 0;
    EXPECT_EQ(lockFreePop(&head, kNext), nullptr);
    EXPECT_EQ(head, 0u);
}

TEST(SupportLockFreeList, LastInFirstOut) {
    alignas(8) volatile uint64_t head = 0;
    Node a{}, b{};
    lockFreePush(&head, &a, kNext);
    lockFreePush(&head, &b, kNext);
    EXPECT_EQ(head, reinterpret_cast<uint64_t>(&b));
    EXPECT_EQ(b.next, reinterpret_cast<uint64_t>(&a));
    EXPECT_EQ(lockFreePop(&head, kNext), &b);
    EXPECT_EQ(lockFreePop(&head, kNext), &a);
    EXPECT_EQ(lockFreePop(&head, kNext), nullptr);
    EXPECT_EQ(head, 0u);
}

TEST(SupportLockFreeList, NextPointerAtOffsetZero) {
    alignas(8) volatile uint64_t head = 0;
    uint64_t a[2] = {7, 7}, b[2] = {7, 7};
    lockFreePush(&head, a, 0);
    lockFreePush(&head, b, 0);
    EXPECT_EQ(b[0], reinterpret_cast<uint64_t>(a));
    EXPECT_EQ(b[1], 7u);
    EXPECT_EQ(lockFreePop(&head, 0), b);
    EXPECT_EQ(lockFreePop(&head, 0), a);
}

// Memory at an address whose low 32 bits are zero, or none when no such
// address could be mapped.
void *mapAtFourGigabyteMultiple() {
    for (uint64_t gb4 = 0x10; gb4 < 0x7000; gb4 += 0x101) {
        void *want = reinterpret_cast<void *>(gb4 << 32);
        void *got = mmap(want, 4096, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (got == want) return got;
        if (got != MAP_FAILED) munmap(got, 4096);
    }
    return nullptr;
}

TEST(SupportLockFreeList, NodeWithZeroLowWordIsNotEmpty) {
    void *memory = mapAtFourGigabyteMultiple();
    ASSERT_NE(memory, nullptr);
    ASSERT_EQ(reinterpret_cast<uint64_t>(memory) & 0xFFFFFFFF, 0u);
    auto *node = new (memory) Node{};
    alignas(8) volatile uint64_t head = 0;
    lockFreePush(&head, node, kNext);
    EXPECT_EQ(head, reinterpret_cast<uint64_t>(node));
    EXPECT_EQ(lockFreePop(&head, kNext), node);
    EXPECT_EQ(lockFreePop(&head, kNext), nullptr);
    munmap(memory, 4096);
}

TEST(SupportLockFreeList, PushWaitsWhileAPopHoldsTheBusyFlag) {
    alignas(8) volatile uint64_t head = 0;
    Node a{}, b{};
    lockFreePush(&head, &a, kNext);
    head = reinterpret_cast<uint64_t>(&a) | 1;  // a pop is taking a
    std::atomic<bool> pushed{false};
    std::thread pusher([&] {
        lockFreePush(&head, &b, kNext);
        pushed = true;
    });
    // The pusher cannot finish until the flag is cleared; clearing it the way
    // a pop does (a plain store of a's next) lets it through.
    std::this_thread::yield();
    EXPECT_FALSE(pushed.load());
    atomicAnd(&head, ~uint64_t{1});
    pusher.join();
    EXPECT_TRUE(pushed.load());
    EXPECT_EQ(lockFreePop(&head, kNext), &b);
    EXPECT_EQ(lockFreePop(&head, kNext), &a);
}

// Threads pop nodes, mark them held (a node held twice would be a node
// taken twice), and push them back, a bounded number of times each; at the
// end every node is in the list exactly once.
TEST(SupportLockFreeList, ConcurrentPushAndPop) {
    constexpr int kNodes = 64, kThreads = 8, kRounds = 20000;
    std::vector<Node> nodes(kNodes);
    alignas(8) volatile uint64_t head = 0;
    for (Node &n : nodes) lockFreePush(&head, &n, kNext);
    std::atomic<int> doubleTakes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                auto *n = static_cast<Node *>(lockFreePop(&head, kNext));
                if (!n) continue;
                if (n->holders.fetch_add(1) != 0) ++doubleTakes;
                ++n->payload;
                n->holders.fetch_sub(1);
                lockFreePush(&head, n, kNext);
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(doubleTakes.load(), 0);
    std::vector<int> seen(kNodes, 0);
    uint64_t total = 0;
    while (auto *n = static_cast<Node *>(lockFreePop(&head, kNext))) {
        ptrdiff_t index = n - nodes.data();
        ASSERT_GE(index, 0);
        ASSERT_LT(index, kNodes);
        ++seen[index];
        total += n->payload;
    }
    for (int i = 0; i < kNodes; ++i) EXPECT_EQ(seen[i], 1) << i;
    EXPECT_LE(total, uint64_t{kThreads} * kRounds);
    EXPECT_GT(total, 0u);
}

}  // namespace
