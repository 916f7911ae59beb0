// Object headers, the standard release and type test, and the layout of the
// version record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vxsupport.h"

namespace {

// Checks the object header that counted objects start with, the answers of the framework version
// function, and the words of the version record. A Thing has its header as first member, so one
// pointer serves as both object and header, and it points to a counter outside itself that shows
// how often it was destroyed. Things live on the stack, so destroyThing counts and frees nothing.
// The record tests read raw 64-bit words, most of them as pointers to text.
struct Thing {
    vxObjectHeader header;
    int *destroyed;
};

// destroyed must be set before the last release, since it is followed without a null check.
vxStatus destroyThing(void *object) {
    ++*static_cast<Thing *>(object)->destroyed;
    return VX_OK;
}

TEST(SupportObjectHeader, InitWritesTheStandardHeader) {
    int destroyed = 0;
    Thing t{};
    // A made-up address: it is only stored and compared, and this test never releases the object.
    auto *pool = reinterpret_cast<vxmkPool *>(0x5000);
    vxObjectInit(&t.header, "vxTestThing", destroyThing, pool);
    t.destroyed = &destroyed;
    EXPECT_EQ(t.header.magic, VX_MAGIC);
    EXPECT_EQ(std::memcmp(&t.header.magic, "nevo", 4), 0);
    EXPECT_STREQ(t.header.typeName, "vxTestThing");
    EXPECT_EQ(t.header.release, vxStandardRelease);
    EXPECT_EQ(t.header.isA, vxStandardIsA);
    EXPECT_EQ(t.header.refCount, 1u);
    EXPECT_EQ(t.header.objectTag, VX_OBJECT_TAG);
    EXPECT_EQ(t.header.objectTag, 3157u);
    EXPECT_EQ(t.header.pool, pool);
    EXPECT_EQ(vxObjectIsA(&t, "vxTestThing"), 1);
    // One letter short of the real name: a matching beginning is not enough.
    EXPECT_EQ(vxObjectIsA(&t, "vxTestThin"), 0);
    EXPECT_EQ(vxObjectIsA(&t, "S3Part"), 0);
    EXPECT_EQ(vxObjectIsA(&t, nullptr), 0);
    EXPECT_EQ(vxObjectIsA(nullptr, "vxTestThing"), 0);
    EXPECT_EQ(t.header.isA(&t, "vxTestThing"), 1);
}

TEST(SupportObjectHeader, LastReleaseDestroysOnce) {
    int destroyed = 0;
    Thing t{};
    vxObjectInit(&t.header, "vxTestThing", destroyThing, nullptr);
    t.destroyed = &destroyed;
    EXPECT_EQ(vxObjectRetain(&t), &t);
    EXPECT_EQ(t.header.refCount, 2u);
    // The count goes from 2 to 1 here and to 0 through the header's slot below; both ways of
    // releasing work on the same count.
    vxObjectRelease(&t);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(t.header.refCount, 1u);
    t.header.release(&t);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(vxObjectRetain(nullptr), nullptr);
    vxObjectRelease(nullptr);
}

TEST(SupportObjectHeader, NotAnObject) {
    uint64_t junk[8] = {};
    EXPECT_EQ(vxObjectIsA(junk, "x"), 0);
    EXPECT_EQ(vxStandardIsA(junk, "x"), 0);
    vxStandardRelease(junk);  // no magic: left alone
    EXPECT_EQ(junk[2], 0u);
}

TEST(SupportFrameworkVersion, Answers711) {
    for (int i = 0; i < 3; ++i) {
        uint64_t major = 0, minor = 0, patch = 0;
        EXPECT_EQ(vxFrameworkVersion711(nullptr, &major, &minor, &patch), VX_OK);
        EXPECT_EQ(major, 7u);
        EXPECT_EQ(minor, 1u);
        EXPECT_EQ(patch, 1u);
    }
}

TEST(SupportVersionRecord, LayoutOfTheTwentySixWords) {
    const vxModuleVersionTexts texts = {"R1", "tree", 1563370444, "vxcore", "tok1", "vxext",
                                        "token-two", "tok3", "LNX", "Wed Jul 17 09:34:04 EDT 2019"};
    // Four extra words behind the record keep the fill pattern unless the builder writes too far.
    uint64_t record[VX_VERSION_WORDS + 4];
    for (auto &w : record) w = 0xA5A5A5A5A5A5A5A5;
    vxBuildVersionRecord(&texts, record);
    // Words are numbered from 1, so text(5) reads record[4]. It may only be used for words that
    // hold a pointer.
    auto text = [&](int word) { return std::string(reinterpret_cast<const char *>(record[word - 1])); };
    EXPECT_EQ(text(1), "R1");
    EXPECT_EQ(text(2), "tree");
    EXPECT_EQ(text(3), "");
    // Word 4 is a number and is read directly; text(4) would follow it as an address.
    EXPECT_EQ(record[3], 1563370444u);
    EXPECT_EQ(text(5), "vxcore");
    EXPECT_EQ(text(6), "tok1");
    EXPECT_EQ(text(7), "vxext");
    EXPECT_EQ(text(8), "token-two");
    EXPECT_EQ(text(9), "");
    EXPECT_EQ(text(10), "version");
    EXPECT_EQ(text(11), "::");
    EXPECT_EQ(text(12), "");
    // The label has 26 characters and is filled with 39 spaces to a width of 65; word 15 has 25
    // and 40.
    EXPECT_EQ(text(13), "KIV_VERSION_HOTFIX_NUMBER=" + std::string(65 - 26, ' '));
    EXPECT_EQ(text(14), "tok3");
    EXPECT_EQ(text(15), "VERCON_IMAGE_DESCRIPTION=" + std::string(65 - 25, ' '));
    EXPECT_EQ(text(16), "LNX");
    EXPECT_EQ(text(17), "Wed Jul 17 09:34:04 EDT 2019");
    for (int w = 18; w <= 26; ++w) EXPECT_EQ(record[w - 1], 0u) << w;
    // Here w is an array index, not a word number: 26 is the first word behind the record.
    for (int w = 26; w < VX_VERSION_WORDS + 4; ++w) EXPECT_EQ(record[w], 0xA5A5A5A5A5A5A5A5u);
    EXPECT_EQ(sizeof(vxmkVersionRecord), 208u);
}

TEST(SupportVersionRecord, MissingTextsAreEmpty) {
    const vxModuleVersionTexts texts = {};
    uint64_t record[VX_VERSION_WORDS];
    vxBuildVersionRecord(&texts, record);
    // These are the words filled from the given texts. With all of them null each word must still
    // point to an empty string. Word 4 is left out because it holds a number.
    for (int w : {1, 2, 5, 6, 7, 8, 14, 16, 17})
        EXPECT_STREQ(reinterpret_cast<const char *>(record[w - 1]), "") << w;
}

}  // namespace
