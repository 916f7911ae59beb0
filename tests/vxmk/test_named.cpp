// Named values: types, sizes, BUFSMALL, OSENV, seeded values.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include <atomic>

#include "vxtest.h"

namespace {

// Stores, reads and deletes named values in the shared kernel and checks the rules for types and
// sizes, the values that come from the environment and those the kernel provides itself. A Named
// keeps its name in UTF-16 and passes each call on to the kernel. Sizes are in bytes and work both
// ways on a read: the room in the buffer going in, the bytes held or needed coming out. Names that
// begin with OSENV. stand for environment variables. The tests delete the values they store,
// because the kernel outlives them.
struct Named {
    std::u16string name;
    explicit Named(const char *n) : name(vxtest::u16(n)) {}
    vxStatus get(int32_t type, void *buffer, uint64_t *size) const {
        vxmkKernel *k = vxtest::kernel();
        return k->getNamedValue(k, name.data(), name.size(), type, buffer, size);
    }
    vxStatus set(int32_t type, const void *value, uint64_t size) const {
        vxmkKernel *k = vxtest::kernel();
        return k->setNamedValue(k, name.data(), name.size(), type, value, size);
    }
    bool exists() const {
        vxmkKernel *k = vxtest::kernel();
        return k->namedValueExists(k, name.data(), name.size()) != 0;
    }
    vxStatus remove() const {
        vxmkKernel *k = vxtest::kernel();
        return k->deleteNamedValue(k, name.data(), name.size());
    }
    std::u16string text() const {
        char16_t buffer[512];
        uint64_t size = sizeof buffer;
        if (get(VX_NV_TEXT, buffer, &size) != VX_OK) return u"<none>";
        return std::u16string(buffer, size / 2);
    }
};

TEST(VxmkNamed, IntegerTextHandleRoundTrip) {
    Named n("test.integer");
    // Negative and wider than 32 bits, so a lost sign or a cut to 32 bits would show.
    int64_t v = -1234567890123;
    ASSERT_EQ(n.set(VX_NV_INTEGER, &v, 8), VX_OK);
    int64_t out = 0;
    uint64_t size = 8;
    ASSERT_EQ(n.get(VX_NV_INTEGER, &out, &size), VX_OK);
    EXPECT_EQ(out, v);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(n.text(), u"-1234567890123");  // integer read as text

    Named t("test.text");
    std::u16string value = u"h\u00e9llo";
    ASSERT_EQ(t.set(VX_NV_TEXT, value.data(), value.size() * 2), VX_OK);
    EXPECT_EQ(t.text(), value);

    Named h("test.handle");
    // The value is read from the address that is passed, so the call gets the address of p and
    // stores the pointer, not what it points to.
    void *p = &out;
    ASSERT_EQ(h.set(VX_NV_HANDLE, &p, 8), VX_OK);
    void *back = nullptr;
    size = 8;
    ASSERT_EQ(h.get(VX_NV_HANDLE, &back, &size), VX_OK);
    EXPECT_EQ(back, p);

    for (const Named *x : {&n, &t, &h}) {
        EXPECT_TRUE(x->exists());
        EXPECT_EQ(x->remove(), VX_OK);
        EXPECT_FALSE(x->exists());
        EXPECT_EQ(x->remove(), VX_E_NOTFOUND);
        uint64_t s = 8;
        EXPECT_EQ(x->get(VX_NV_INTEGER, &out, &s), VX_E_NOTFOUND);
    }
}

TEST(VxmkNamed, BufferTooSmallGivesTheNeededSize) {
    Named t("test.small");
    std::u16string value = u"abcdef";
    ASSERT_EQ(t.set(VX_NV_TEXT, value.data(), 12), VX_OK);
    char16_t buffer[8] = {};
    // Six characters need 12 bytes. Room for 6 bytes would hold three of them, yet nothing is
    // copied and size becomes 12, so the caller can allocate that much and call again.
    uint64_t size = 6;
    EXPECT_EQ(t.get(VX_NV_TEXT, buffer, &size), VX_E_BUFSMALL);
    EXPECT_EQ(size, 12u);
    EXPECT_EQ(buffer[0], 0);  // nothing written
    size = 0;
    EXPECT_EQ(t.get(VX_NV_TEXT, nullptr, &size), VX_E_BUFSMALL);  // size query
    EXPECT_EQ(size, 12u);
    size = 12;
    EXPECT_EQ(t.get(VX_NV_TEXT, buffer, &size), VX_OK);
    EXPECT_EQ(std::u16string(buffer, 6), value);
    int64_t v = 5;
    // Storing over an existing name replaces both value and type. The integer then needs 8 bytes,
    // and room for 4 is refused rather than filled with half of it.
    ASSERT_EQ(t.set(VX_NV_INTEGER, &v, 8), VX_OK);
    size = 4;
    EXPECT_EQ(t.get(VX_NV_INTEGER, &v, &size), VX_E_BUFSMALL);
    EXPECT_EQ(size, 8u);
    t.remove();
}

TEST(VxmkNamed, BadArguments) {
    Named t("test.bad");
    int64_t v = 1;
    EXPECT_EQ(t.set(VX_NV_INTEGER, &v, 4), VX_E_INVALID);
    EXPECT_EQ(t.set(99, &v, 8), VX_E_INVALID);
    EXPECT_EQ(t.set(VX_NV_TEXT, &v, 3), VX_E_INVALID);  // odd byte count
    // Text is read as an integer only when all of it is a number, so the leading 12 is not enough.
    std::u16string text = u"12x";
    ASSERT_EQ(t.set(VX_NV_TEXT, text.data(), 6), VX_OK);
    uint64_t size = 8;
    EXPECT_EQ(t.get(VX_NV_INTEGER, &v, &size), VX_E_INVALID);  // not a number
    EXPECT_EQ(t.get(VX_NV_HANDLE, &v, &size), VX_E_INVALID);
    t.remove();
}

TEST(VxmkNamed, EnvironmentThroughOsenv) {
    // The environment holds bytes: C3 A9 is the UTF-8 form of one character and must come out as a
    // single UTF-16 unit.
    setenv("VXMK_TEST_VAR", "caf\xc3\xa9 42", 1);
    unsetenv("VXMK_TEST_ABSENT");
    Named n("OSENV.VXMK_TEST_VAR");
    EXPECT_TRUE(n.exists());
    EXPECT_EQ(n.text(), u"caf\u00e9 42");
    Named absent("OSENV.VXMK_TEST_ABSENT");
    EXPECT_FALSE(absent.exists());
    char16_t buffer[4];
    uint64_t size = sizeof buffer;
    EXPECT_EQ(absent.get(VX_NV_TEXT, buffer, &size), VX_E_NOTFOUND);
    setenv("VXMK_TEST_NUM", "4096", 1);
    Named num("OSENV.VXMK_TEST_NUM");
    int64_t v = 0;
    size = 8;
    EXPECT_EQ(num.get(VX_NV_INTEGER, &v, &size), VX_OK);
    EXPECT_EQ(v, 4096);
    // An empty variable exists and has no bytes.
    setenv("VXMK_TEST_EMPTY", "", 1);
    Named empty("OSENV.VXMK_TEST_EMPTY");
    EXPECT_TRUE(empty.exists());
    // Zero bytes fit into a room of zero, so this size query gives VX_OK where a longer value
    // gives VX_E_BUFSMALL.
    size = 0;
    EXPECT_EQ(empty.get(VX_NV_TEXT, nullptr, &size), VX_OK);
    EXPECT_EQ(size, 0u);
}

TEST(VxmkNamed, EnvironmentReadWhileAnotherThreadSetsIt) {
    // Setting new variables grows the environment; readers on other threads
    // must never see it half moved.
    setenv("VXMK_TEST_READ", "stable", 1);
    Named reader("OSENV.VXMK_TEST_READ");
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::thread readThread([&] {
        // The variable read here keeps its value throughout, so a different text or a failed
        // exists can only come from the environment moving under the reader.
        while (!done.load()) {
            if (reader.text() != u"stable") ++wrong;
            if (!reader.exists()) ++wrong;
        }
    });
    std::vector<Named> written;
    for (int i = 0; i < 400; ++i)
        written.emplace_back(("OSENV.VXMK_TEST_GROW_" + std::to_string(i)).c_str());
    const std::u16string value = u"some value";
    for (const Named &n : written) EXPECT_EQ(n.set(VX_NV_TEXT, value.data(), value.size() * 2), VX_OK);
    for (const Named &n : written) EXPECT_EQ(n.remove(), VX_OK);
    // Set only after the last removal, so the reads overlap with the growing as well as the
    // shrinking. The join must come before the locals go away that the thread uses by reference.
    done = true;
    readThread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(VxmkNamed, MaxChunkSizeFallsBackToTheEnvironment) {
    Named n("S3_MAX_CHUNK_SIZE");
    // A stored value or an inherited variable would hide the absent case, so both are cleared
    // first; the result is ignored since there may be nothing to delete.
    n.remove();
    unsetenv("S3_MAX_CHUNK_SIZE");
    EXPECT_FALSE(n.exists());
    setenv("S3_MAX_CHUNK_SIZE", "1048576", 1);
    EXPECT_TRUE(n.exists());
    int64_t v = 0;
    uint64_t size = 8;
    EXPECT_EQ(n.get(VX_NV_INTEGER, &v, &size), VX_OK);
    EXPECT_EQ(v, 1048576);
    int64_t stored = 777;
    ASSERT_EQ(n.set(VX_NV_INTEGER, &stored, 8), VX_OK);  // a stored value wins
    EXPECT_EQ(n.get(VX_NV_INTEGER, &v, &size), VX_OK);
    EXPECT_EQ(v, 777);
    n.remove();
    unsetenv("S3_MAX_CHUNK_SIZE");
}

TEST(VxmkNamed, SeededHostValues) {
    char host[256] = {};
    // One byte of the zeroed buffer is held back, so the name stays terminated even when it is
    // cut.
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(Named("host.hostname").text(), vxtest::u16(host));
    int64_t pid = 0;
    uint64_t size = 8;
    EXPECT_EQ(Named("host.process_id").get(VX_NV_INTEGER, &pid, &size), VX_OK);
    EXPECT_EQ(pid, getpid());
}

TEST(VxmkNamed, InstanceHandleIsStableOrAbsent) {
    Named n("vxinstance.handle");
    void *a = nullptr, *b = nullptr;
    uint64_t size = 8;
    vxStatus st = n.get(VX_NV_HANDLE, &a, &size);
    // The handle depends on a module that a build may lack. In that case exists has to agree with
    // the failed read before the test is skipped.
    if (st == VX_E_NOTFOUND) {
        EXPECT_FALSE(n.exists());
        GTEST_SKIP() << "no vxinstance module in this build";
    }
    ASSERT_EQ(st, VX_OK);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(n.get(VX_NV_HANDLE, &b, &size), VX_OK);
    EXPECT_EQ(a, b);  // loaded once
}

}  // namespace
