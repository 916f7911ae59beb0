// Tests of the dictionary module: byte order and folded-name order, exact and
// case-insensitive lookup, references kept and dropped, clones, 16-bit names,
// key lists, views, threads and pool accounting.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vx/vxarray.h"
#include "vx/vxdictionary.h"
#include "vx/vxstring.h"
#include "vxtest.h"

namespace {

using vxtest::Probe;

// Exercises the dictionary module through its function table, with a fresh module instance and
// pool for each test. Text values go in through setText and come back through get, while probes
// sharing one atomic counter show when a value is really released. The helper keys reads the
// module's key list into a vector, which is how the tests see sort order as well as content.
// Lookups hand out borrowed pointers, so tests release only what they created or received as a new
// object. The base TearDown runs before the module instances are released.
class DictionaryTest : public vxtest::PoolTest {
protected:
    DictionaryTest() : PoolTest("vxdictionary test pool") {}
    void SetUp() override {
        PoolTest::SetUp();
        d = static_cast<vxdictionaryInstance *>(vxtest::loadModule("vxdictionary"));
        ASSERT_NE(d, nullptr);
        s = static_cast<vxstringInstance *>(vxtest::loadModule("vxstring"));
        ASSERT_NE(s, nullptr);
    }
    // An ASSERT that stops SetUp leaves the later pointers null, and gtest still calls TearDown,
    // hence the two checks.
    void TearDown() override {
        PoolTest::TearDown();
        if (s) s->header.release(s);
        if (d) d->header.release(d);
    }

    Probe *probe(int tag) { return vxtest::newProbe(pool, &destroyed, tag); }
    // VXDICTIONARY_EXACT compares keys byte for byte and shows as exactKeys 1; VXDICTIONARY_NAMES
    // ignores ASCII case and shows as 0.
    vxDictionaryObject *create(int32_t flag) {
        vxDictionaryObject *out = nullptr;
        EXPECT_EQ(d->vxDictionaryCreate(d, pool, flag, &out), VX_OK);
        return out;
    }
    // The caller owns the returned string and must release it before the pool goes.
    VXU8String *u8(const std::string &text) {
        VXU8String *out = nullptr;
        EXPECT_EQ(s->vxU8StringNew(s, &out, pool, text.data(), int64_t(text.size())), VX_OK);
        return out;
    }
    // The dictionary makes its own value object from the text, so there is no reference to drop
    // afterwards. An ASSERT here ends only this helper, not the calling test.
    void setText(vxDictionaryObject *dict, const std::string &key, const std::string &value) {
        ASSERT_EQ(d->vxDictionarySetText(d, dict, key.data(), int64_t(key.size()), value.data(),
                                         int64_t(value.size())),
                  VX_OK);
    }
    // Returns the keys in the order the module lists them. The texts are copied out first, because
    // the list is released before returning.
    std::vector<std::string> keys(vxDictionaryObject *dict) {
        vxArrayObject *list = nullptr;
        EXPECT_EQ(d->vxDictionaryKeys(d, dict, &list), VX_OK);
        std::vector<std::string> out;
        if (!list) return out;
        for (uint64_t i = 0; i < list->count; ++i) {
            auto *k = static_cast<VXU8String *>(list->items[i]);
            EXPECT_TRUE(vxObjectIsA(k, "VXU8String"));
            out.emplace_back(k->chars, k->length);
        }
        vxObjectRelease(list);
        return out;
    }
    // The text of the value under key, or "<none>" / "<absent>".
    std::string get(vxDictionaryObject *dict, const std::string &key) {
        // A non-null marker, so that a failed lookup must be seen to clear the output. A stored
        // null is a different result: the key is found and the value is null.
        void *value = reinterpret_cast<void *>(1);
        if (!d->vxDictionaryGet(d, dict, key.data(), int64_t(key.size()), &value)) {
            EXPECT_EQ(value, nullptr);
            return "<absent>";
        }
        if (!value) return "<none>";
        // Only for entries whose value is an 8-bit string; the cast is not checked.
        auto *v = static_cast<VXU8String *>(value);
        return std::string(v->chars, v->length);
    }
    // Gives -1 for an absent key and 0 for a null value, so tests use probe tags above 0 wherever
    // they ask for one here.
    int tagOf(vxDictionaryObject *dict, const std::string &key) {
        void *value = nullptr;
        if (!d->vxDictionaryGet(d, dict, key.data(), int64_t(key.size()), &value)) return -1;
        return value ? static_cast<Probe *>(value)->tag : 0;
    }

    vxdictionaryInstance *d = nullptr;
    vxstringInstance *s = nullptr;
    // Atomic because the thread test releases probes from several threads at once.
    std::atomic<int> destroyed{0};
};

TEST_F(DictionaryTest, AnswersItsVersionsAndInterface) {
    uint64_t major = 0, minor = 0, patch = 0;
    EXPECT_EQ(d->header.frameworkVersion(d, &major, &minor, &patch), VX_OK);
    // Reads as 7, 1, 1 packed in one number; the interface version below is 1, 0, 0.
    EXPECT_EQ(major * 10000 + minor * 100 + patch, 70101u);
    EXPECT_EQ(d->header.interfaceVersion(d, &major, &minor, &patch), VX_OK);
    EXPECT_EQ(major * 10000 + minor * 100 + patch, 10000u);
    EXPECT_EQ(d->instanceInterface, s->instanceInterface);
}

TEST_F(DictionaryTest, CreateGivesAnEmptyDictionary) {
    vxDictionaryObject *dict = create(VXDICTIONARY_EXACT);
    ASSERT_NE(dict, nullptr);
    EXPECT_TRUE(vxObjectIsA(dict, "VXDictionary"));
    EXPECT_EQ(dict->exactKeys, 1u);
    EXPECT_EQ(dict->count, 0u);
    // An empty dictionary still gives a valid list with no items, as keys expects VX_OK from the
    // call.
    EXPECT_TRUE(keys(dict).empty());
    vxObjectRelease(dict);
    vxDictionaryObject *none = reinterpret_cast<vxDictionaryObject *>(1);
    // No pool, no dictionary: the call is refused and replaces the marker in none with null.
    EXPECT_EQ(d->vxDictionaryCreate(d, nullptr, 1, &none), VX_E_INVALID);
    EXPECT_EQ(none, nullptr);
}

// ---- order and matching ------------------------------------------------------------

TEST_F(DictionaryTest, ExactKeysListInByteOrder) {
    vxDictionaryObject *dict = create(VXDICTIONARY_EXACT);
    // Inserted in mixed order, with two pairs that differ only in case and an empty key. Each
    // value repeats its key, so a lookup also shows which of the two spellings it hit.
    for (const char *k : {"host", "x-amz-date", "content-type", "X-Amz-Date", "Authorization",
                          "x-amz-content-sha256", "x-amz-meta-b", "x-amz-acl", "Host", "a", ""})
        setText(dict, k, std::string("v:") + k);
    // Capitals (0x41 to 0x5a) come before small letters (0x61 to 0x7a), so Host and X-Amz-Date
    // list ahead of a. The empty key is legal and sorts first.
    EXPECT_EQ(keys(dict), (std::vector<std::string>{"", "Authorization", "Host", "X-Amz-Date", "a",
                                                    "content-type", "host", "x-amz-acl",
                                                    "x-amz-content-sha256", "x-amz-date",
                                                    "x-amz-meta-b"}));
    // Exact: case matters.
    EXPECT_EQ(get(dict, "host"), "v:host");
    EXPECT_EQ(get(dict, "Host"), "v:Host");
    EXPECT_EQ(get(dict, "HOST"), "<absent>");
    EXPECT_EQ(get(dict, ""), "v:");
    vxObjectRelease(dict);
}

TEST_F(DictionaryTest, PrefixesSortBeforeLongerKeys) {
    vxDictionaryObject *dict = create(VXDICTIONARY_EXACT);
    for (const char *k : {"ab", "a", "abc", "b", "aa"}) setText(dict, k, k);
    // Where one key is the start of another, the shorter comes first: ab before abc. Length
    // decides only then, so aa still precedes ab by its second byte.
    EXPECT_EQ(keys(dict), (std::vector<std::string>{"a", "aa", "ab", "abc", "b"}));
    vxObjectRelease(dict);
}

TEST_F(DictionaryTest, NameKeysMatchIgnoringAsciiCase) {
    vxDictionaryObject *dict = create(VXDICTIONARY_NAMES);
    EXPECT_EQ(dict->exactKeys, 0u);
    // Stored with capitals on purpose; the lookups below use three other spellings and must all
    // reach this entry.
    setText(dict, "ETag", "\"abc\"");
    setText(dict, "Content-Length", "42");
    setText(dict, "x-amz-request-id", "r1");
    EXPECT_EQ(get(dict, "Etag"), "\"abc\"");
    EXPECT_EQ(get(dict, "etag"), "\"abc\"");
    EXPECT_EQ(get(dict, "ETAG"), "\"abc\"");
    EXPECT_EQ(get(dict, "content-length"), "42");
    // Only case is ignored; the hyphen still counts.
    EXPECT_EQ(get(dict, "E-Tag"), "<absent>");
    // Replacing under another spelling keeps one entry and its first spelling.
    setText(dict, "etag", "\"def\"");
    EXPECT_EQ(dict->count, 3u);
    EXPECT_EQ(get(dict, "ETag"), "\"def\"");
    EXPECT_EQ(keys(dict), (std::vector<std::string>{"Content-Length", "ETag", "x-amz-request-id"}));
    // The same matching has to hold when the key is passed as a string object, both for the test
    // of presence and for removal.
    VXU8String *key = u8("CONTENT-LENGTH");
    EXPECT_TRUE(d->vxDictionaryHasKey(d, dict, key));
    ASSERT_EQ(d->vxDictionaryRemoveByKey(d, dict, key), VX_OK);
    EXPECT_EQ(get(dict, "Content-Length"), "<absent>");
    vxObjectRelease(key);
    vxObjectRelease(dict);
}

TEST_F(DictionaryTest, NameKeysListInFoldedOrder) {
    vxDictionaryObject *dict = create(VXDICTIONARY_NAMES);
    for (const char *k : {"X-Amz-Date", "content-type", "Host", "B", "a", "_DEFAULT_"})
        setText(dict, k, k);
    // Folded: "_default_" (0x5f) sorts before letters; A-Z compare as a-z.
    EXPECT_EQ(keys(dict),
              (std::vector<std::string>{"_DEFAULT_", "a", "B", "content-type", "Host", "X-Amz-Date"}));
    vxObjectRelease(dict);
}

TEST_F(DictionaryTest, NonAsciiBytesAreNotFolded) {
    vxDictionaryObject *dict = create(VXDICTIONARY_NAMES);
    // The bytes are C3 89 74 C3 A9, and the 74 is the only ASCII letter among them.
    setText(dict, "\xC3\x89t\xC3\xA9", "1");  // "Été"
    EXPECT_EQ(get(dict, "\xC3\x89T\xC3\xA9"), "1");  // the ASCII letter folds
    // 0x89 and 0xA9 differ just in the bit 0x20, as ASCII capitals and small letters do. A fold
    // that set this bit on every byte would wrongly match here.
    EXPECT_EQ(get(dict, "\xC3\xA9t\xC3\xA9"), "<absent>");  // é is not É here
    vxObjectRelease(dict);
}

// ---- values and references --------------------------------------------------------------

TEST_F(DictionaryTest, ValuesAreKeptAndReleasedExactlyOnce) {
    vxDictionaryObject *dict = create(VXDICTIONARY_EXACT);
    Probe *first = probe(1);
    ASSERT_EQ(d->vxDictionarySet(d, dict, "k", 1, first), VX_OK);
    // One reference for the test and one for the entry.
    EXPECT_EQ(first->header.refCount, 2u);
    vxObjectRelease(first);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(tagOf(dict, "k"), 1);

    // Replace: the old value goes, the new one stays.
    Probe *second = probe(2);
    ASSERT_EQ(d->vxDictionarySet(d, dict, "k", 1, second), VX_OK);
    vxObjectRelease(second);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(tagOf(dict, "k"), 2);

    // Replacing a value by itself keeps it.
    void *same = nullptr;
    // The lookup adds no reference, so same is kept alive by the entry alone. Setting it again
    // works only if the new reference is taken before the old one is dropped.
    ASSERT_TRUE(d->vxDictionaryGet(d, dict, "k", 1, &same));
    ASSERT_EQ(d->vxDictionarySet(d, dict, "k", 1, same), VX_OK);
    EXPECT_EQ(destroyed, 1);

    // Remove releases.
    ASSERT_EQ(d->vxDictionaryRemove(d, dict, "k", 1), VX_OK);
    // The second probe goes with its entry, as the dictionary held the last reference.
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(dict->count, 0u);

    // A value still in the dictionary goes with it, and only then.
    Probe *third = probe(3);
    ASSERT_EQ(d->vxDictionarySet(d, dict, "_DEFAULT_", 9, third), VX_OK);
    vxObjectRelease(third);
    EXPECT_EQ(destroyed, 2);
    vxObjectRelease(dict);
    EXPECT_EQ(destroyed, 3);
}

TEST_F(DictionaryTest, NoneValuesAndRemovingAbsentKeys) {
    vxDictionaryObject *dict = create(VXDICTIONARY_EXACT);
    // A length of -1 means the key runs to its terminator, so this entry is the same one that a
    // lookup with length 6 finds.
    ASSERT_EQ(d->vxDictionarySet(d, dict, "Expect", -1, nullptr), VX_OK);
    EXPECT_EQ(get(dict, "Expect"), "<none>");
    EXPECT_EQ(dict->count, 1u);
    // Removing a key that is not there succeeds and changes nothing, in the 8-bit and the 16-bit
    // form, so callers need not look first.
    EXPECT_EQ(d->vxDictionaryRemove(d, dict, "missing", -1), VX_OK);
    EXPECT_EQ(d->vxDictionaryRemoveW(d, dict, u"missing", -1), VX_OK);
    EXPECT_EQ(dict->count, 1u);
    // The output pointer may be null when only presence matters, and a null value still counts as
    // present.
    EXPECT_TRUE(d->vxDictionaryGet(d, dict, "Expect", 6, nullptr));
    vxObjectRelease(dict);
}

TEST_F(DictionaryTest, KeysAreCopied) {
    vxDictionaryObject *dict = create(VXDICTIONARY_EXACT);
    char storage[] = "x-amz-meta-color";
    VXU8String view;
    ASSERT_EQ(s->vxU8StringInitView(s, &view, storage, VX_TEXT_TERMINATED), VX_OK);
    VXU8String *value = u8("red");
    // The key here is a view on the stack and the next one an owned string; both sets share one
    // value object.
    ASSERT_EQ(d->vxDictionarySetByKey(d, dict, &view, value), VX_OK);
    VXU8String *owned = u8("x-amz-meta-size");
    ASSERT_EQ(d->vxDictionarySetByKey(d, dict, owned, value), VX_OK);
    // Both key sources are changed after the insert. A key kept by pointer or by reference would
    // now list as a row of z or as "changed".
    std::memset(storage, 'z', sizeof storage - 1);
    ASSERT_EQ(s->vxU8StringAssignText(s, owned, "changed", -1), VX_OK);
    EXPECT_EQ(keys(dict), (std::vector<std::string>{"x-amz-meta-color", "x-amz-meta-size"}));
    void *found = nullptr;
    VXU8String *probeKey = u8("x-amz-meta-color");
    ASSERT_TRUE(d->vxDictionaryGetByKey(d, dict, probeKey, &found));
    EXPECT_EQ(found, value);  // the value object itself is stored
    // The test holds one reference and the two entries one each; the lookup above added none.
    EXPECT_EQ(value->header.refCount, 3u);
    vxObjectRelease(probeKey);
    vxObjectRelease(owned);
    vxObjectRelease(value);
    vxObjectRelease(dict);
}

TEST_F(DictionaryTest, AViewValueIsStoredAsACopy) {
    vxDictionaryObject *dict = create(VXDICTIONARY_EXACT);
    char storage[] = "uri-grantee";
    VXU8String view;
    ASSERT_EQ(s->vxU8StringInitView(s, &view, storage, VX_TEXT_TERMINATED), VX_OK);
    ASSERT_EQ(d->vxDictionarySet(d, dict, "value", -1, &view), VX_OK);
    // Changes the borrowed characters, not the view itself, so the value reads unchanged only if
    // the text was copied as well.
    std::memset(storage, '-', sizeof storage - 1);
    void *found = nullptr;
    ASSERT_TRUE(d->vxDictionaryGet(d, dict, "value", -1, &found));
    EXPECT_NE(found, &view);
    EXPECT_EQ(get(dict, "value"), "uri-grantee");
    // The dictionary keeps no reference on the view, which ends with this scope.
    EXPECT_EQ(view.header.refCount, 1u);
    vxObjectRelease(dict);
}

TEST_F(DictionaryTest, SetTextMakesA8BitStringValue) {
    vxDictionaryObject *dict = create(VXDICTIONARY_EXACT);
    ASSERT_EQ(d->vxDictionarySetText(d, dict, "Accept", -1, "*/*", -1), VX_OK);
    ASSERT_EQ(d->vxDictionarySetText(d, dict, "Empty", -1, nullptr, 0), VX_OK);
    void *value = nullptr;
    ASSERT_TRUE(d->vxDictionaryGet(d, dict, "Accept", -1, &value));
    EXPECT_TRUE(vxObjectIsA(value, "VXU8String"));
    // The dictionary is the only owner: the new string's first reference went to the entry, and
    // the lookup did not add one.
    EXPECT_EQ(static_cast<VXU8String *>(value)->header.refCount, 1u);
    EXPECT_EQ(get(dict, "Accept"), "*/*");
    EXPECT_EQ(get(dict, "Empty"), "");
    vxObjectRelease(dict);
}

TEST_F(DictionaryTest, RefusesBadArguments) {
    vxDictionaryObject *dict = create(VXDICTIONARY_EXACT);
    EXPECT_EQ(d->vxDictionarySet(d, dict, nullptr, 3, nullptr), VX_E_INVALID);
    EXPECT_EQ(d->vxDictionarySet(d, nullptr, "k", 1, nullptr), VX_E_INVALID);
    EXPECT_EQ(d->vxDictionarySetByKey(d, dict, nullptr, nullptr), VX_E_INVALID);
    // A valid object of the wrong class, used below first as a key and then as the dictionary, so
    // each call must check types and not only for null.
    VXString *wide = s->vxStringNew(s, pool, u"k", 1);
    EXPECT_EQ(d->vxDictionarySetByKey(d, dict, reinterpret_cast<VXU8String *>(wide), nullptr),
              VX_E_INVALID);
    EXPECT_FALSE(d->vxDictionaryHasKey(d, dict, nullptr));
    EXPECT_FALSE(d->vxDictionaryGet(d, nullptr, "k", 1, nullptr));
    EXPECT_EQ(d->vxDictionarySet(d, reinterpret_cast<vxDictionaryObject *>(wide), "k", 1, nullptr),
              VX_E_INVALID);
    // None of the refused calls left an entry behind.
    EXPECT_EQ(dict->count, 0u);
    vxObjectRelease(wide);
    vxObjectRelease(dict);
}

// ---- clones -------------------------------------------------------------------------------

TEST_F(DictionaryTest, ClonesAreIndependent) {
    vxDictionaryObject *src = create(VXDICTIONARY_EXACT);
    setText(src, "Host", "example");
    setText(src, "Range", "bytes=0-9");
    Probe *p = probe(7);
    ASSERT_EQ(d->vxDictionarySet(d, src, "obj", -1, p), VX_OK);
    vxObjectRelease(p);

    // A pool of its own, so that what the clone allocates can be counted apart from the source.
    vxmkPool *other = vxtest::newPool("vxdictionary clone pool");
    vxDictionaryObject *copy = nullptr;
    ASSERT_EQ(d->vxDictionaryClone(d, src, other, &copy), VX_OK);
    EXPECT_EQ(copy->header.pool, other);
    EXPECT_EQ(copy->exactKeys, 1u);
    EXPECT_EQ(keys(copy), keys(src));

    // Edits of the source do not show in the copy, nor the other way round.
    setText(src, "Host", "changed");
    ASSERT_EQ(d->vxDictionaryRemove(d, src, "Range", -1), VX_OK);
    setText(src, "Extra", "1");
    setText(copy, "Expect", "100-continue");
    EXPECT_EQ(get(copy, "Host"), "example");
    EXPECT_EQ(get(copy, "Range"), "bytes=0-9");
    EXPECT_EQ(get(copy, "Extra"), "<absent>");
    EXPECT_EQ(get(src, "Expect"), "<absent>");
    // The clone refers to the same probe and does not duplicate it, which is why destroyed rises
    // only once, after both dictionaries are gone.
    EXPECT_EQ(tagOf(copy, "obj"), 7);

    // The shared value lives until both have let it go.
    vxObjectRelease(src);
    EXPECT_EQ(destroyed, 0);
    vxObjectRelease(copy);
    EXPECT_EQ(destroyed, 1);
    // The probe came from the fixture's pool, so this counts what was allocated for the clone. It
    // has to be read after the clone is released and before the pool is destroyed.
    EXPECT_EQ(vxtest::kernel()->poolOutstanding(other), 0u);
    vxtest::kernel()->poolDestroy(other);
}

TEST_F(DictionaryTest, CloneKeepsNameMatching) {
    vxDictionaryObject *src = create(VXDICTIONARY_NAMES);
    setText(src, "ETag", "e");
    vxDictionaryObject *copy = nullptr;
    ASSERT_EQ(d->vxDictionaryClone(d, src, pool, &copy), VX_OK);
    // The matching mode is carried over with the entries; an exact copy would miss "etag" below.
    EXPECT_EQ(copy->exactKeys, 0u);
    EXPECT_EQ(get(copy, "etag"), "e");
    vxObjectRelease(src);
    vxObjectRelease(copy);
}

// ---- 16-bit names ----------------------------------------------------------------------

TEST_F(DictionaryTest, WideNameVariants) {
    vxDictionaryObject *dict = create(VXDICTIONARY_EXACT);
    Probe *p = probe(5);
    const std::u16string name = u"/tmp/mem/Gr\u00FC\u00DFe\xD83D\xDE00.txt";
    ASSERT_EQ(d->vxDictionarySetW(d, dict, name.data(), int64_t(name.size()), p), VX_OK);
    vxObjectRelease(p);
    void *found = nullptr;
    EXPECT_TRUE(d->vxDictionaryGetW(d, dict, name.data(), int64_t(name.size()), &found));
    // p serves only as an address to compare; the entry now holds the one reference that keeps the
    // probe alive.
    EXPECT_EQ(found, p);
    EXPECT_TRUE(d->vxDictionaryGetW(d, dict, name.c_str(), VX_TEXT_TERMINATED, nullptr));
    // The key is the name's UTF-8 form: the 8-bit lookup finds it too.
    EXPECT_EQ(tagOf(dict, vxtest::u8(name)), 5);
    EXPECT_EQ(keys(dict), (std::vector<std::string>{vxtest::u8(name)}));
    // One unit short, the name ends in ".tx" and must not match as a prefix. The failed lookup
    // also clears the pointer left from the earlier one.
    EXPECT_FALSE(d->vxDictionaryGetW(d, dict, name.data(), int64_t(name.size()) - 1, &found));
    EXPECT_EQ(found, nullptr);
    ASSERT_EQ(d->vxDictionaryRemoveW(d, dict, name.data(), int64_t(name.size())), VX_OK);
    EXPECT_EQ(destroyed, 1);
    EXPECT_FALSE(d->vxDictionaryGetW(d, dict, name.data(), int64_t(name.size()), nullptr));

    // A lone surrogate stands for U+FFFD.
    const char16_t lone[] = {u'a', 0xD800, 0};
    // Length 2 leaves the final zero out of the key. The stored key is 4 bytes: the a and the
    // three-byte UTF-8 form of U+FFFD.
    ASSERT_EQ(d->vxDictionarySetW(d, dict, lone, 2, nullptr), VX_OK);
    EXPECT_EQ(get(dict, "a\xEF\xBF\xBD"), "<none>");
    vxObjectRelease(dict);
}

// ---- key lists --------------------------------------------------------------------------

TEST_F(DictionaryTest, KeyListsOutliveTheDictionary) {
    vxDictionaryObject *dict = create(VXDICTIONARY_NAMES);
    // Added in reverse, so finding "a" at index 0 below shows that the list is sorted and not in
    // order of insertion.
    setText(dict, "b", "2");
    setText(dict, "a", "1");
    vxArrayObject *list = nullptr;
    ASSERT_EQ(d->vxDictionaryKeyList(d, dict, &list), VX_OK);
    ASSERT_EQ(list->count, 2u);
    EXPECT_TRUE(vxObjectIsA(list, "VXArray"));
    // The dictionary goes first: from here the key strings live only through the list's own
    // references.
    vxObjectRelease(dict);
    auto *first = static_cast<VXU8String *>(list->items[0]);
    EXPECT_EQ(std::string(first->chars, first->length), "a");
    // A key list is a snapshot: later edits do not change it.
    vxObjectRelease(list);
}

TEST_F(DictionaryTest, KeyListIsASnapshot) {
    vxDictionaryObject *dict = create(VXDICTIONARY_EXACT);
    setText(dict, "x-amz-date", "d");
    vxArrayObject *list = nullptr;
    ASSERT_EQ(d->vxDictionaryKeys(d, dict, &list), VX_OK);
    // Removes the one key that was listed and then adds another, so a list tied to the dictionary
    // would change its content even though its count stayed at 1.
    ASSERT_EQ(d->vxDictionaryRemove(d, dict, "x-amz-date", -1), VX_OK);
    setText(dict, "Host", "h");
    ASSERT_EQ(list->count, 1u);
    auto *k = static_cast<VXU8String *>(list->items[0]);
    EXPECT_EQ(std::string(k->chars, k->length), "x-amz-date");
    vxObjectRelease(list);
    vxObjectRelease(dict);
}

TEST_F(DictionaryTest, ManyKeysStaySorted) {
    vxDictionaryObject *dict = create(VXDICTIONARY_EXACT);
    std::vector<std::string> expected;
    for (int i = 0; i < 500; ++i) {
        // 7919 shares no factor with 500, so i * 7919 % 500 takes each value from 0 to 499 once,
        // in scattered order: 0, 419, 338 and so on. There are thus 500 distinct keys and no
        // replacement.
        std::string k = "k" + std::to_string((i * 7919) % 500);
        setText(dict, k, k);
        expected.push_back(k);
    }
    // std::string compares byte by byte like an exact dictionary, so k10 comes before k2 in both.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keys(dict), expected);
    for (const std::string &k : expected) ASSERT_EQ(get(dict, k), k);
    // Takes out the even numbers all over the sorted range, which leaves the 250 odd ones to be
    // found.
    for (int i = 0; i < 500; i += 2) {
        std::string k = "k" + std::to_string(i);
        ASSERT_EQ(d->vxDictionaryRemove(d, dict, k.data(), int64_t(k.size())), VX_OK);
    }
    EXPECT_EQ(dict->count, 250u);
    EXPECT_EQ(get(dict, "k1"), "k1");
    EXPECT_EQ(get(dict, "k2"), "<absent>");
    vxObjectRelease(dict);
}

// ---- threads -----------------------------------------------------------------------------

TEST_F(DictionaryTest, SharedBetweenThreads) {
    vxDictionaryObject *dict = create(VXDICTIONARY_EXACT);
    const int threads = 4, perThread = 300;
    std::vector<std::thread> workers;
    std::atomic<int> failures{0};
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop changes it while the workers run. The rest is
        // captured by reference and stays valid, as the workers are joined before the test ends.
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                // The thread number in the key keeps the threads apart: they share the dictionary
                // but never an entry.
                std::string k = "t" + std::to_string(t) + "-" + std::to_string(i);
                Probe *p = probe(i);
                if (d->vxDictionarySet(d, dict, k.data(), int64_t(k.size()), p) != VX_OK) ++failures;
                vxObjectRelease(p);
                void *v = nullptr;
                // The borrowed value cannot vanish here, since no other thread replaces or removes
                // this thread's keys.
                if (!d->vxDictionaryGet(d, dict, k.data(), int64_t(k.size()), &v) || !v) ++failures;
                // Removes i = 0, 3, ... 297, which is 100 entries in each thread.
                if (i % 3 == 0 && d->vxDictionaryRemove(d, dict, k.data(), int64_t(k.size())) != VX_OK)
                    ++failures;
            }
        });
    }
    for (std::thread &w : workers) w.join();
    EXPECT_EQ(failures, 0);
    // 4 * (300 - 100) = 800 entries remain, and the next check expects 4 * 300 / 3 = 400 probes
    // gone. Both formulas rely on perThread being a multiple of 3; for 301 the loop would remove
    // 101.
    EXPECT_EQ(dict->count, uint64_t(threads * (perThread - perThread / 3)));
    EXPECT_EQ(destroyed, threads * perThread / 3);
    vxObjectRelease(dict);
    // The remaining 800 go with the dictionary, for 1200 in all. A reference lost or dropped twice
    // in a race between threads would upset this total.
    EXPECT_EQ(destroyed, threads * perThread);
}

}  // namespace
