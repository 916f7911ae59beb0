// Tests of the array module: references kept and dropped, edits at the ends
// and in the middle, splitting, views, growth and pool accounting.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <atomic>

#include "vx/vxarray.h"
#include "vx/vxstring.h"
#include "vxtest.h"

namespace {

using vxtest::Probe;

// Drives the array module through its function table and watches the reference counts from
// outside. Each test loads fresh vxarray and vxstring instances, builds arrays in the fixture's
// pool and fills them with probes that share one counter, so destroyed shows when an item was
// really let go. The helpers turn an array into a plain vector for comparison: tags for arrays of
// probes, texts for arrays of 8-bit strings. The split table runs on a subclass with the same
// setup. At the end the base TearDown runs first, while both module instances are still loaded.
class ArrayTest : public vxtest::PoolTest {
protected:
    ArrayTest() : PoolTest("vxarray test pool") {}
    void SetUp() override {
        PoolTest::SetUp();
        a = static_cast<vxarrayInstance *>(vxtest::loadModule("vxarray"));
        ASSERT_NE(a, nullptr);
        s = static_cast<vxstringInstance *>(vxtest::loadModule("vxstring"));
        ASSERT_NE(s, nullptr);
    }
    // gtest calls TearDown even when an ASSERT stopped SetUp half way, so either instance pointer
    // may still be null here.
    void TearDown() override {
        PoolTest::TearDown();
        if (s) s->header.release(s);
        if (a) a->header.release(a);
    }

    Probe *probe(int tag) { return vxtest::newProbe(pool, &destroyed, tag); }
    // EXPECT is used because gtest's ASSERT macros return without a value, which does not compile
    // in a function that returns one.
    vxArrayObject *create() {
        vxArrayObject *out = nullptr;
        EXPECT_EQ(a->vxArrayCreate(a, pool, &out), VX_OK);
        return out;
    }
    // An empty slot reads as 0, the same as a probe made with tag 0, so a test that needs to tell
    // them apart must look at the destroyed count as well. The cast is unchecked: the array may
    // hold only probes and nulls.
    static std::vector<int> tags(const vxArrayObject *arr) {
        std::vector<int> out;
        for (uint64_t i = 0; i < arr->count; ++i)
            out.push_back(arr->items[i] ? static_cast<Probe *>(arr->items[i])->tag : 0);
        return out;
    }
    // Takes chars together with length, so zero bytes inside a part survive into the comparison.
    // Unlike tags, it has no case for an empty slot.
    static std::vector<std::string> texts(const vxArrayObject *arr) {
        std::vector<std::string> out;
        for (uint64_t i = 0; i < arr->count; ++i) {
            auto *v = static_cast<VXU8String *>(arr->items[i]);
            out.emplace_back(v->chars, v->length);
        }
        return out;
    }
    // Appends probes with the given tags, dropping the local references.
    void fill(vxArrayObject *arr, std::initializer_list<int> values) {
        // A new probe carries one reference, held here. Append adds the array's, and the release
        // drops ours, so the array is left as sole owner and a later removal shows in destroyed at
        // once.
        for (int t : values) {
            Probe *p = probe(t);
            ASSERT_EQ(a->vxArrayAppend(a, arr, p), VX_OK);
            vxObjectRelease(p);
        }
    }

    vxarrayInstance *a = nullptr;
    vxstringInstance *s = nullptr;
    // Probes are given the address of this counter and report to it when they go, so it has to
    // outlive every probe of the test.
    std::atomic<int> destroyed{0};
};

TEST_F(ArrayTest, AnswersItsVersionsAndInterface) {
    uint64_t major = 0, minor = 0, patch = 0;
    EXPECT_EQ(a->header.frameworkVersion(a, &major, &minor, &patch), VX_OK);
    // Packs the three numbers into one for a single comparison: 70101 means 7, 1, 1, and the 10000
    // below means 1, 0, 0.
    EXPECT_EQ(major * 10000 + minor * 100 + patch, 70101u);
    EXPECT_EQ(a->header.interfaceVersion(a, &major, &minor, &patch), VX_OK);
    EXPECT_EQ(major * 10000 + minor * 100 + patch, 10000u);
    EXPECT_EQ(a->instanceInterface, s->instanceInterface);
}

TEST_F(ArrayTest, CreateGivesAnEmptyArray) {
    vxArrayObject *arr = create();
    ASSERT_NE(arr, nullptr);
    EXPECT_EQ(arr->count, 0u);
    EXPECT_TRUE(vxObjectIsA(arr, "VXArray"));
    EXPECT_EQ(arr->header.objectTag, VX_OBJECT_TAG);
    EXPECT_EQ(arr->header.pool, pool);
    vxObjectRelease(arr);

    vxArrayObject *roomy = nullptr;
    ASSERT_EQ(a->vxArrayCreateWithRoom(a, pool, 5, &roomy), VX_OK);
    EXPECT_EQ(roomy->count, 0u);
    // The room asked for is a lower bound; the module may reserve more. Room alone does not make
    // slots, so count is still 0.
    EXPECT_GE(roomy->capacity, 5u);
    vxObjectRelease(roomy);

    // Starts from a non-null marker, so the null check below proves that a refused create clears
    // the output rather than leaving it untouched.
    vxArrayObject *none = reinterpret_cast<vxArrayObject *>(1);
    EXPECT_EQ(a->vxArrayCreate(a, nullptr, &none), VX_E_INVALID);
    EXPECT_EQ(none, nullptr);
}

TEST_F(ArrayTest, AppendKeepsAReferenceUntilTheArrayGoes) {
    vxArrayObject *arr = create();
    Probe *p = probe(1);
    ASSERT_EQ(a->vxArrayAppend(a, arr, p), VX_OK);
    // One reference is the test's, the other the array's.
    EXPECT_EQ(p->header.refCount, 2u);
    vxObjectRelease(p);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(arr->items[0], p);
    vxObjectRelease(arr);
    EXPECT_EQ(destroyed, 1);
}

TEST_F(ArrayTest, EmptySlotsAndSetAtAsForAnEtagList) {
    vxArrayObject *arr = nullptr;
    ASSERT_EQ(a->vxArrayCreateWithRoom(a, pool, 3, &arr), VX_OK);
    // A null item is accepted and counts as a slot. These appends are needed because vxArraySetAt
    // works only below count, and reserved room does not raise count.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(a->vxArrayAppend(a, arr, nullptr), VX_OK);
    EXPECT_EQ(arr->count, 3u);
    // Filled out of order, as slots can be once they exist. Slot i gets tag i + 1, so the finished
    // list reads 1, 2, 3.
    for (int i : {2, 0, 1}) {
        Probe *p = probe(i + 1);
        ASSERT_EQ(a->vxArraySetAt(a, arr, p, uint64_t(i)), VX_OK);
        vxObjectRelease(p);
    }
    EXPECT_EQ(tags(arr), (std::vector<int>{1, 2, 3}));
    // Replacing releases the old item, keeps the new one.
    Probe *q = probe(9);
    ASSERT_EQ(a->vxArraySetAt(a, arr, q, 1), VX_OK);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(q->header.refCount, 2u);
    vxObjectRelease(q);
    // Setting the same item again keeps it alive.
    ASSERT_EQ(a->vxArraySetAt(a, arr, arr->items[1], 1), VX_OK);
    EXPECT_EQ(destroyed, 1);
    // Index 3 equals count, so there is no such slot: setting never extends the array.
    EXPECT_EQ(a->vxArraySetAt(a, arr, nullptr, 3), VX_E_INVALID);
    ASSERT_EQ(a->vxArraySetAt(a, arr, nullptr, 0), VX_OK);
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(tags(arr), (std::vector<int>{0, 9, 3}));
    vxObjectRelease(arr);
    // Tags 2 and 1 went earlier, by replacement and by setting null; 9 and 3 go with the array.
    EXPECT_EQ(destroyed, 4);
}

TEST_F(ArrayTest, InsertAtTheEndsAndInTheMiddle) {
    vxArrayObject *arr = create();
    fill(arr, {2, 4});
    struct Step {
        uint64_t index;
        // Each index refers to the list as the step before left it: 2 4 becomes 1 2 4, then 1 2 3
        // 4, and index 4, equal to count, appends the 5.
        int tag;
    } steps[] = {{0, 1}, {2, 3}, {4, 5}};
    for (const Step &st : steps) {
        Probe *p = probe(st.tag);
        ASSERT_EQ(a->vxArrayInsertAt(a, arr, st.index, p), VX_OK);
        vxObjectRelease(p);
    }
    EXPECT_EQ(tags(arr), (std::vector<int>{1, 2, 3, 4, 5}));
    Probe *p = probe(7);
    // The list now has five items, so 5 would still be accepted as an append and 6 is the first
    // index refused.
    EXPECT_EQ(a->vxArrayInsertAt(a, arr, 6, p), VX_E_INVALID);
    EXPECT_EQ(p->header.refCount, 1u);  // a refused insert takes no reference
    vxObjectRelease(p);
    EXPECT_EQ(destroyed, 1);
    vxObjectRelease(arr);
    EXPECT_EQ(destroyed, 6);
}

TEST_F(ArrayTest, RemoveAtTheEndsAndInTheMiddle) {
    vxArrayObject *arr = create();
    fill(arr, {1, 2, 3, 4, 5});
    ASSERT_EQ(a->vxArrayRemoveAt(a, arr, 0), VX_OK);
    EXPECT_EQ(destroyed, 1);
    // Removing the ends of 1 2 3 4 5 leaves 2 3 4, so index 1 below takes out the 3.
    ASSERT_EQ(a->vxArrayRemoveAt(a, arr, arr->count - 1), VX_OK);
    ASSERT_EQ(a->vxArrayRemoveAt(a, arr, 1), VX_OK);
    EXPECT_EQ(tags(arr), (std::vector<int>{2, 4}));
    EXPECT_EQ(destroyed, 3);
    EXPECT_EQ(a->vxArrayRemoveAt(a, arr, 2), VX_E_INVALID);
    ASSERT_EQ(a->vxArrayRemoveAt(a, arr, 1), VX_OK);
    ASSERT_EQ(a->vxArrayRemoveAt(a, arr, 0), VX_OK);
    EXPECT_EQ(arr->count, 0u);
    // On an empty array even index 0 is past the end.
    EXPECT_EQ(a->vxArrayRemoveAt(a, arr, 0), VX_E_INVALID);
    EXPECT_EQ(destroyed, 5);
    vxObjectRelease(arr);
}

TEST_F(ArrayTest, AppendAllTakesItsOwnReferences) {
    vxArrayObject *page = create();
    fill(page, {1, 2, 3});
    vxArrayObject *all = create();
    fill(all, {0});
    ASSERT_EQ(a->vxArrayAppendAll(a, all, page), VX_OK);
    EXPECT_EQ(tags(all), (std::vector<int>{0, 1, 2, 3}));
    vxObjectRelease(page);  // as the listing loop does
    EXPECT_EQ(destroyed, 0);
    // With source and target the same, the call has to stop at the four items present at the
    // start, although count rises and the storage may move while it appends.
    ASSERT_EQ(a->vxArrayAppendAll(a, all, all), VX_OK);  // onto itself
    EXPECT_EQ(tags(all), (std::vector<int>{0, 1, 2, 3, 0, 1, 2, 3}));
    // A null source and an empty one both succeed and add nothing, which the count of 8 below
    // confirms.
    ASSERT_EQ(a->vxArrayAppendAll(a, all, nullptr), VX_OK);
    vxArrayObject *empty = create();
    ASSERT_EQ(a->vxArrayAppendAll(a, all, empty), VX_OK);
    EXPECT_EQ(all->count, 8u);
    vxObjectRelease(empty);
    vxObjectRelease(all);
    // Eight slots but only four probes: each was held twice by the array, and it is destroyed
    // once, when the second of those references goes.
    EXPECT_EQ(destroyed, 4);
}

TEST_F(ArrayTest, ManyItemsAcrossGrowth) {
    vxArrayObject *arr = create();
    for (int i = 1; i <= 1000; ++i) {
        Probe *p = probe(i);
        ASSERT_EQ(a->vxArrayAppend(a, arr, p), VX_OK);
        vxObjectRelease(p);
        ASSERT_GE(arr->capacity, arr->count);
    }
    ASSERT_EQ(arr->count, 1000u);
    // Checks order as well as survival: item i must still carry tag i + 1 after every
    // reallocation.
    for (uint64_t i = 0; i < arr->count; ++i)
        ASSERT_EQ(static_cast<Probe *>(arr->items[i])->tag, int(i + 1));
    vxObjectRelease(arr);
    EXPECT_EQ(destroyed, 1000);
}

// ---- split ----------------------------------------------------------------------

struct SplitCase {
    const char *name;
    std::string text;
    // Matched as a whole string and not as a set of characters.
    std::string separator;
    std::vector<std::string> parts;
};

// gtest finds this overload by argument type. Without it, a failing case would be printed as a
// dump of the struct's bytes.
void PrintTo(const SplitCase &c, std::ostream *os) { *os << c.name; }

class Split : public ArrayTest, public ::testing::WithParamInterface<SplitCase> {};

// A text with n separators gives n + 1 parts, empty ones included, except that an empty text gives
// none at all. Matching goes on after the end of the last match, so "aaa" split by "aa" gives an
// empty part and "a". The binary case passes lengths to std::string because a plain literal would
// end at its zero byte.
const SplitCase kSplitCases[] = {
    {"empty", "", "/", {}},
    {"one", "a", "/", {"a"}},
    {"trailing", "a/", "/", {"a", ""}},
    {"leading", "/a", "/", {"", "a"}},
    {"inner_empty", "a//b", "/", {"a", "", "b"}},
    {"only_separator", "/", "/", {"", ""}},
    {"path", "/photos/2019/x.jpg", "/", {"", "photos", "2019", "x.jpg"}},
    {"bucket_name", "my.bucket.name", ".", {"my", "bucket", "name"}},
    {"http_date", "Sun, 06 Nov 1994 08:49:37 GMT", " ",
     {"Sun,", "06", "Nov", "1994", "08:49:37", "GMT"}},
    {"asctime_double_blank", "Sun Nov  6 08:49:37 1994", " ",
     {"Sun", "Nov", "", "6", "08:49:37", "1994"}},
    {"grants", "id1,id2,id3", ",", {"id1", "id2", "id3"}},
    {"long_separator", "a, b, , c", ", ", {"a", "b", "", "c"}},
    {"separator_longer_than_text", "ab", "abc", {"ab"}},
    {"no_overlap", "aaa", "aa", {"", "a"}},
    {"backslash", "C:\\data\\photos", "\\", {"C:", "data", "photos"}},
    {"binary", std::string("a\0b", 3), std::string("\0", 1), {"a", "b"}},
};

TEST_P(Split, Parts) {
    const SplitCase &c = GetParam();
    VXU8String *src = nullptr;
    ASSERT_EQ(s->vxU8StringNew(s, &src, pool, c.text.data(), int64_t(c.text.size())), VX_OK);
    vxArrayObject *parts = nullptr;
    ASSERT_EQ(a->vxArraySplit(a, pool, src, c.separator.data(), c.separator.size(), &parts), VX_OK);
    ASSERT_NE(parts, nullptr);
    EXPECT_EQ(texts(parts), c.parts);
    for (uint64_t i = 0; i < parts->count; ++i) {
        auto *part = static_cast<VXU8String *>(parts->items[i]);
        EXPECT_TRUE(vxObjectIsA(part, "VXU8String"));
        EXPECT_FALSE(part->flags & VX_STRING_VIEW);
        // The array is the sole owner, so releasing it frees the parts.
        EXPECT_EQ(part->header.refCount, 1u);
        // A terminator follows each part although the source had a separator or more text there.
        EXPECT_EQ(part->chars[part->length], 0);
    }
    vxObjectRelease(parts);
    vxObjectRelease(src);
}

INSTANTIATE_TEST_SUITE_P(Table, Split, ::testing::ValuesIn(kSplitCases),
                         [](const ::testing::TestParamInfo<SplitCase> &i) {
                             // gtest needs unique names made of letters, digits and underscores,
                             // so a new case must follow that in its name field.
                             return std::string(i.param.name);
                         });

TEST_F(ArrayTest, SplitOfAViewCopiesTheParts) {
    char path[] = "/bucket/dir/file";
    VXU8String view;
    ASSERT_EQ(s->vxU8StringInitView(s, &view, path, VX_TEXT_TERMINATED), VX_OK);
    vxArrayObject *parts = nullptr;
    ASSERT_EQ(a->vxArraySplit(a, pool, &view, "/", 1, &parts), VX_OK);
    // The last part, kept past the array (as the last-component helper does).
    auto *last = static_cast<VXU8String *>(vxObjectRetain(parts->items[parts->count - 1]));
    vxObjectRelease(parts);
    // Overwrites the borrowed text but keeps its terminator. A part that still pointed into path
    // would now read "xxxx".
    std::memset(path, 'x', sizeof path - 1);
    EXPECT_EQ(std::string(last->chars, last->length), "file");
    vxObjectRelease(last);
}

TEST_F(ArrayTest, SplitRefusesBadArguments) {
    VXU8String *src = nullptr;
    ASSERT_EQ(s->vxU8StringNew(s, &src, pool, "a/b", 3), VX_OK);
    vxArrayObject *parts = reinterpret_cast<vxArrayObject *>(1);
    // An empty separator is refused, since it would match at every position without moving
    // forward.
    EXPECT_EQ(a->vxArraySplit(a, pool, src, "/", 0, &parts), VX_E_INVALID);
    EXPECT_EQ(parts, nullptr);
    EXPECT_EQ(a->vxArraySplit(a, pool, src, nullptr, 1, &parts), VX_E_INVALID);
    EXPECT_EQ(a->vxArraySplit(a, nullptr, src, "/", 1, &parts), VX_E_INVALID);
    EXPECT_EQ(a->vxArraySplit(a, pool, nullptr, "/", 1, &parts), VX_E_INVALID);
    // A real string object of the wrong class: a null check lets it through, so the split has to
    // test the type.
    VXString *wide = s->vxStringNew(s, pool, u"a/b", 3);
    EXPECT_EQ(a->vxArraySplit(a, pool, reinterpret_cast<VXU8String *>(wide), "/", 1, &parts),
              VX_E_INVALID);
    vxObjectRelease(wide);
    vxObjectRelease(src);
}

// ---- views are stored as copies ------------------------------------------------------

TEST_F(ArrayTest, AViewIsStoredAsACopy) {
    char storage[] = "grantee";
    VXU8String view;
    ASSERT_EQ(s->vxU8StringInitView(s, &view, storage, VX_TEXT_TERMINATED), VX_OK);
    char16_t wideStorage[] = u"wide";
    VXString wideView;
    ASSERT_EQ(s->vxStringInitView(s, &wideView, wideStorage, VX_TEXT_TERMINATED), VX_OK);

    vxArrayObject *arr = create();
    ASSERT_EQ(a->vxArrayAppend(a, arr, &view), VX_OK);
    // The list goes from grantee to wide, grantee; the set at 0 then replaces the wide copy, and
    // the last append gives grantee, grantee, wide.
    ASSERT_EQ(a->vxArrayInsertAt(a, arr, 0, &wideView), VX_OK);
    ASSERT_EQ(a->vxArraySetAt(a, arr, &view, 0), VX_OK);
    ASSERT_EQ(a->vxArrayAppend(a, arr, &wideView), VX_OK);
    std::memset(storage, '-', sizeof storage - 1);
    wideStorage[0] = u'-';

    ASSERT_EQ(arr->count, 3u);
    for (uint64_t i = 0; i < 2; ++i) {
        auto *copy = static_cast<VXU8String *>(arr->items[i]);
        EXPECT_NE(copy, &view);
        EXPECT_FALSE(copy->flags & VX_STRING_VIEW);
        EXPECT_EQ(std::string(copy->chars, copy->length), "grantee");
        EXPECT_EQ(copy->header.pool, pool);
    }
    auto *wideCopy = static_cast<VXString *>(arr->items[2]);
    EXPECT_TRUE(vxObjectIsA(wideCopy, "VXString"));
    EXPECT_EQ(std::u16string(wideCopy->chars, wideCopy->length), u"wide");
    // Storing made copies and took no reference on the view, which lives on the stack and must not
    // be owned by the array.
    EXPECT_EQ(view.header.refCount, 1u);
    vxObjectRelease(arr);
}

TEST_F(ArrayTest, ReleasingTheModuleInstanceKeepsOtherInstancesWorking) {
    // A second load is an instance of its own; dropping it leaves ours intact.
    auto *other = static_cast<vxarrayInstance *>(vxtest::loadModule("vxarray"));
    ASSERT_NE(other, nullptr);
    other->header.release(other);
    vxArrayObject *arr = create();
    // Creating, appending and releasing all run after the other instance is gone, so state wrongly
    // shared between the two would show here.
    fill(arr, {1});
    vxObjectRelease(arr);
    EXPECT_EQ(destroyed, 1);
}

}  // namespace
