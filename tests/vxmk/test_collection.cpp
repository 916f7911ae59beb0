// Collections: keyed and list kinds, remove, free function, release.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vxtest.h"

namespace {

struct Item {
    int id;
};

// Nothing is really freed here: the items live on the test's stack. The function logs each id in
// the vector passed as context, so a test can check which items were freed and in what order.
void freeItem(void *item, void *context) {
    static_cast<std::vector<int> *>(context)->push_back(static_cast<Item *>(item)->id);
}

TEST(VxmkCollections, KeyedFindRemoveAndRelease) {
    vxmkKernel *k = vxtest::kernel();
    vxmkCollectionAttributes attr{0, 0, 0, 1, 0x20000001};
    vxmkCollection *c = k->createCollection(k, nullptr, &attr, nullptr, "VXIOE Info");
    ASSERT_NE(c, nullptr);
    std::vector<int> freed;
    k->collectionSetItemFree(c, freeItem, &freed);
    Item items[4] = {{1}, {2}, {3}, {4}};
    std::u16string keys[4] = {u"FILESIZE", u"MODTIME", u"CREATETIME", u"ISDIR"};
    for (int i = 0; i < 4; ++i) {
        // The key is copied: the caller's text may change afterwards.
        std::u16string key = keys[i];
        ASSERT_EQ(k->collectionInsert(c, &items[i], key.data(), key.size()), VX_OK);
        key.assign(key.size(), u'x');
    }
    EXPECT_EQ(k->collectionCount(c), 4u);
    EXPECT_EQ(k->collectionFind(c, 0, 0, u"ISDIR", 5), &items[3]);
    EXPECT_EQ(k->collectionFind(c, 0, 0, u"FILESIZEX", 8), &items[0]);  // counted key
    EXPECT_EQ(k->collectionFind(c, 0, 0, u"NOPE", 4), nullptr);
    EXPECT_EQ(k->collectionFirst(c, 0x1000000, 0, 0), &items[0]);
    // Removal runs the free function on the item, so id 1 is logged at once and not at release.
    EXPECT_EQ(k->collectionRemove(c, 0, &items[0]), VX_OK);
    EXPECT_EQ(freed, std::vector<int>{1});
    // The same pointer is no longer in the collection. The failed removal must not call the free
    // function again, or the final list would hold 1 twice.
    EXPECT_EQ(k->collectionRemove(c, 0, &items[0]), VX_E_NOTFOUND);
    EXPECT_EQ(k->collectionFirst(c, 0x1000000, 0, 0), &items[1]);
    // Positions close up after a removal. With id 1 gone, positions 0 to 2 hold ids 2, 3 and 4, so
    // 2 is the last and 3 is past the end.
    EXPECT_EQ(k->collectionAt(c, 2), &items[3]);
    EXPECT_EQ(k->collectionAt(c, 3), nullptr);
    // Release frees the three items still held, in insertion order, so both items and freed must
    // still be alive here.
    k->release(c);
    EXPECT_EQ(freed, (std::vector<int>{1, 2, 3, 4}));
}

TEST(VxmkCollections, ListKeepsInsertionOrder) {
    vxmkKernel *k = vxtest::kernel();
    vxmkCollectionAttributes attr{2, 0, 0, 1, 0};
    vxmkCollection *c = k->createCollection(k, nullptr, &attr, nullptr, "VXIOE DirectoryList");
    std::vector<Item> items;
    // Fill the vector before any insert. The collection hands back the same addresses it was
    // given, and a later push_back could move the items and leave it with dangling pointers.
    for (int i = 0; i < 50; ++i) items.push_back(Item{i});
    for (Item &i : items) ASSERT_EQ(k->collectionInsert(c, &i, nullptr, 0), VX_OK);
    ASSERT_EQ(k->collectionCount(c), 50u);
    for (uint64_t i = 0; i < 50; ++i) EXPECT_EQ(k->collectionAt(c, i), &items[i]);
    // Drain through first/remove, as list walkers do; no free function set.
    int expected = 0;
    while (void *first = k->collectionFirst(c, 0x1000000, 0, 0)) {
        EXPECT_EQ(static_cast<Item *>(first)->id, expected++);
        EXPECT_EQ(k->collectionRemove(c, 0, first), VX_OK);
    }
    EXPECT_EQ(expected, 50);
    // A null item could not be told apart from the null that collectionFirst and collectionAt
    // return when there is no item.
    EXPECT_EQ(k->collectionInsert(c, nullptr, nullptr, 0), VX_E_INVALID);
    k->release(c);
}

}  // namespace
