// The tlspipe module and instance, the TLS options list and the Winsock
// status table.
#include <cstring>

#include <dlfcn.h>

#include "fixture.h"

namespace tptest {
namespace {

using TlsPipeModule = TlsPipeTest;
using TlsPipeOptionsList = TlsPipeTest;
using TlsPipeMapError = TlsPipeTest;

// Checks the instance from the outside: its header, the two version calls, the three services it
// holds and its own function pointers.
TEST_F(TlsPipeModule, InstanceAnswersItsVersionsAndHoldsItsServices) {
    EXPECT_EQ(VX_MAGIC, tp->header.magic);
    EXPECT_EQ(nullptr, tp->header.typeName);
    EXPECT_EQ(nullptr, tp->header.kernel);
    EXPECT_NE(nullptr, tp->header.release) << "filled by the kernel";
    EXPECT_NE(nullptr, tp->header.destroy);
    EXPECT_NE(nullptr, tp->header.pool);
    // The second round shows that asking again gives the same answers.
    for (int round = 0; round < 2; ++round) {
        uint64_t major = 0, minor = 0, patch = 0;
        EXPECT_EQ(VX_OK, tp->header.frameworkVersion(tp, &major, &minor, &patch));
        EXPECT_EQ(7u, major);
        EXPECT_EQ(1u, minor);
        EXPECT_EQ(1u, patch);
        // The variables still hold 7, 1 and 1 here, so a call that wrote nothing would fail the
        // three checks that follow.
        EXPECT_EQ(VX_OK, tp->header.interfaceVersion(tp, &major, &minor, &patch));
        EXPECT_EQ(2u, major);
        EXPECT_EQ(0u, minor);
        EXPECT_EQ(0u, patch);
    }
    ASSERT_NE(nullptr, tp->itcp);
    ASSERT_NE(nullptr, tp->strings);
    ASSERT_NE(nullptr, tp->instance);
    // The service pointers are told apart by a function that belongs to each, which would catch
    // services stored in the wrong order.
    EXPECT_NE(nullptr, tp->itcp->vxItcpTlsBegin) << "the first service is vxitcp";
    EXPECT_NE(nullptr, tp->strings->vxStringNewFromText) << "the second is vxstring";
    EXPECT_NE(nullptr, tp->instance->vxInstanceWrapEvent) << "the third is vxinstance";
    EXPECT_NE(nullptr, tp->tlsPipeNewOptions);
    EXPECT_NE(nullptr, tp->tlsPipeNewClient);
    EXPECT_NE(nullptr, tp->tlsPipeMapError);
    EXPECT_NE(nullptr, tp->tlsPipeNewClientWithAbort);
    EXPECT_NE(nullptr, tp->tlsPipeListen);
}

TEST_F(TlsPipeModule, LoadsAndReleasesRepeatedly) {
    for (int i = 0; i < 20; ++i) {
        auto *other = static_cast<tlspipeInstance *>(vxtest::loadModule("tlspipe"));
        ASSERT_NE(nullptr, other);
        // The fixture's instance is still alive, so a load must build a new one instead of handing
        // out the first again.
        EXPECT_NE(other, tp);
        other->header.release(other);
    }
}

TEST_F(TlsPipeModule, ExportsItsVersionRecord) {
    // The library is opened directly, not through the kernel's loader, to look at its exported
    // symbols.
    void *lib = dlopen((vxtest::moduleDir() + "/libtlspipe.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, lib);
    auto vercn1 = reinterpret_cast<vxvercn1Fn>(dlsym(lib, "vxvercn1"));
    ASSERT_NE(nullptr, vercn1);
    EXPECT_NE(nullptr, dlsym(lib, "tlspipe"));
    // Two words more than the record needs serve as a guard area behind it.
    uint64_t record[VX_VERSION_WORDS + 2];
    // The fill pattern separates words that were written as zero from words that were left alone.
    std::memset(record, 0xab, sizeof record);
    vercn1(record);
    // The text pointers in the record may point into the library, so they are read before dlclose.
    EXPECT_STREQ("vx", reinterpret_cast<const char *>(record[4]));
    EXPECT_STREQ("vxext", reinterpret_cast<const char *>(record[6]));
    // Index 17 is word 18. From there to the end of the record the words must have been set to
    // zero.
    for (int w = 17; w < VX_VERSION_WORDS; ++w) EXPECT_EQ(0u, record[w]) << "word " << w + 1;
    EXPECT_EQ(0xababababababababull, record[VX_VERSION_WORDS]) << "nothing beyond 26 words";
    dlclose(lib);
}

// A plain client that is not yet connected shows the starting values of the record: no options, no
// time-out, one reference and an abort handle although none was passed.
TEST_F(TlsPipeModule, SocketRecordCarriesHeaderAndFields) {
    tlsPipe *s = client(false);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(VX_MAGIC, s->header.magic);
    EXPECT_STREQ("tlsPipe", s->header.typeName);
    EXPECT_EQ(1u, s->header.refCount);
    EXPECT_EQ(VX_OBJECT_TAG, s->header.objectTag);
    EXPECT_EQ(pool, s->header.pool);
    EXPECT_TRUE(s->header.isA(s, "tlsPipe"));
    // Sockets share the instance service's release function, which is why the fixture's release
    // helper works on them as on other objects.
    EXPECT_EQ(tp->instance->vxInstanceRelease, s->header.release);
    EXPECT_EQ(tp->itcp, s->itcp);
    EXPECT_EQ(tp->strings, s->strings);
    EXPECT_EQ(0, s->useSSL);
    EXPECT_EQ(nullptr, s->options);
    EXPECT_NE(nullptr, s->rawSocket);
    EXPECT_NE(nullptr, s->waitSet);
    EXPECT_EQ(0u, s->timeoutMs);
    ASSERT_NE(nullptr, s->abortHandle) << "every socket starts with a handle of its own";
    EXPECT_TRUE(s->header.isA(s->abortHandle, VX_HANDLE_TYPE));
    // The event is kept beside the handle as a direct pointer, and the two must name the same
    // event.
    EXPECT_EQ(s->abortHandle->event, s->abortEvent);
    EXPECT_EQ(tp->tlsPipeMapError, s->tlsPipeMapError);
    release(s);
}

// ---- options -------------------------------------------------------------------

std::u16string at(const char16_t *text) { return text ? std::u16string(text) : u"<none>"; }

// A new list owns no arrays yet, and looking up a name in it, even a null one, must simply answer
// false.
TEST_F(TlsPipeOptionsList, NewListIsEmpty) {
    tlsPipeOptions *o = newOptions();
    ASSERT_NE(nullptr, o);
    EXPECT_EQ(pool, o->pool);
    EXPECT_EQ(tp->strings, o->strings);
    EXPECT_EQ(nullptr, o->names);
    EXPECT_EQ(nullptr, o->values);
    EXPECT_EQ(0, o->count);
    EXPECT_EQ(0, o->capacity);
    EXPECT_FALSE(o->tlsPipeOptionsHas(o, nullptr));
    EXPECT_FALSE(o->tlsPipeOptionsHas(o, u"CAFILE"));
    o->tlsPipeOptionsDestroy(o);
}

TEST_F(TlsPipeOptionsList, GrowsByFiveKeepingOneSpareEntry) {
    tlsPipeOptions *o = newOptions();
    const char16_t *names[] = {u"A", u"B", u"C", u"D", u"E", u"F"};
    // Capacity must stay above count. Four options fit in 5 entries, but the fifth would make
    // count equal to 5, so the list grows to 10 first.
    const int capacities[] = {5, 5, 5, 5, 10, 10};
    for (int i = 0; i < 6; ++i) {
        std::u16string value = u"value" + std::u16string(1, char16_t(u'0' + i));
        ASSERT_EQ(VX_OK, o->tlsPipeOptionsSet(o, names[i], value.c_str()));
        EXPECT_EQ(i + 1, o->count);
        EXPECT_EQ(capacities[i], o->capacity) << "after option " << i + 1;
        EXPECT_LT(o->count, o->capacity);
    }
    // Read back after the growth from 5 to 10, this shows that the older entries survived the move
    // to larger arrays.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(std::u16string(names[i]), at(o->names[i]));
        EXPECT_EQ(u"value" + std::u16string(1, char16_t(u'0' + i)), at(o->values[i]));
    }
    o->tlsPipeOptionsDestroy(o);
}

// Names are compared whole and by exact letter case. Setting a name that is present changes its
// value in place, and a refused call leaves the list as it was.
TEST_F(TlsPipeOptionsList, ReplacingKeepsPlaceAndCount) {
    tlsPipeOptions *o = newOptions();
    ASSERT_EQ(VX_OK, o->tlsPipeOptionsSet(o, u"CAFILE", u"/a"));
    ASSERT_EQ(VX_OK, o->tlsPipeOptionsSet(o, u"VERIFY", u"1"));
    ASSERT_EQ(VX_OK, o->tlsPipeOptionsSet(o, u"CAFILE", u"/b"));
    EXPECT_EQ(2, o->count);
    EXPECT_EQ(u"CAFILE", at(o->names[0]));
    EXPECT_EQ(u"/b", at(o->values[0]));
    EXPECT_TRUE(o->tlsPipeOptionsHas(o, u"CAFILE"));
    // Letter case makes another option.
    ASSERT_EQ(VX_OK, o->tlsPipeOptionsSet(o, u"cafile", u"/c"));
    EXPECT_EQ(3, o->count);
    EXPECT_FALSE(o->tlsPipeOptionsHas(o, u"CAFIL"));
    EXPECT_FALSE(o->tlsPipeOptionsHas(o, u"CAFILES"));
    // No value stores an empty text.
    ASSERT_EQ(VX_OK, o->tlsPipeOptionsSet(o, u"EMPTY", nullptr));
    ASSERT_NE(nullptr, o->values[3]);
    // Index 3 follows CAFILE, VERIFY and cafile. The replaced CAFILE took no new entry.
    EXPECT_EQ(u"", at(o->values[3]));
    // A name is required.
    EXPECT_EQ(VX_E_INVALID, o->tlsPipeOptionsSet(o, nullptr, u"x"));
    EXPECT_EQ(VX_E_INVALID, o->tlsPipeOptionsSetStrings(o, nullptr, "x"));
    EXPECT_EQ(4, o->count);
    o->tlsPipeOptionsDestroy(o);
}

TEST_F(TlsPipeOptionsList, StringFormsConvertUtf8) {
    tlsPipeOptions *o = newOptions();
    ASSERT_EQ(VX_OK, o->tlsPipeOptionsSetStrings(o, "CERTFILE", "/tmp/Zert\xc3\xa4.pem"));
    EXPECT_EQ(u"CERTFILE", at(o->names[0]));
    // The two UTF-8 bytes c3 a4 become the single 16-bit unit 00e4, so the text is converted and
    // not widened byte by byte.
    EXPECT_EQ(u"/tmp/Zert\u00e4.pem", at(o->values[0]));
    EXPECT_TRUE(o->tlsPipeOptionsHasString(o, "CERTFILE"));
    EXPECT_FALSE(o->tlsPipeOptionsHasString(o, "certfile"));
    EXPECT_FALSE(o->tlsPipeOptionsHasString(o, nullptr));
    ASSERT_EQ(VX_OK, o->tlsPipeOptionsSetStrings(o, "KEYFILE", nullptr));
    EXPECT_EQ(u"", at(o->values[1]));
    // Without a string service nothing can be converted: not present.
    vxstringInstance *strings = o->strings;
    // The pointer is taken away only for one lookup and put back before the list is used again.
    o->strings = nullptr;
    EXPECT_FALSE(o->tlsPipeOptionsHasString(o, "CERTFILE"));
    o->strings = strings;
    o->tlsPipeOptionsDestroy(o);
}

// Covers three sources: an empty list, a list with an empty value, and a list with a value pointer
// that is null.
TEST_F(TlsPipeOptionsList, ClonesAreExactAndIndependent) {
    tlsPipeOptions *empty = newOptions();
    tlsPipeOptions *emptyClone = empty->tlsPipeOptionsClone(pool, empty);
    ASSERT_NE(nullptr, emptyClone);
    EXPECT_EQ(nullptr, emptyClone->names);
    EXPECT_EQ(0, emptyClone->count);
    EXPECT_EQ(0, emptyClone->capacity);
    ASSERT_EQ(VX_OK, emptyClone->tlsPipeOptionsSet(emptyClone, u"A", u"1"));
    // A clone of an empty list has capacity 0, so its first option grows it by five like a new
    // list.
    EXPECT_EQ(5, emptyClone->capacity);
    emptyClone->tlsPipeOptionsDestroy(emptyClone);
    empty->tlsPipeOptionsDestroy(empty);

    tlsPipeOptions *o = newOptions();
    ASSERT_EQ(VX_OK, o->tlsPipeOptionsSet(o, u"A", u"1"));
    ASSERT_EQ(VX_OK, o->tlsPipeOptionsSet(o, u"B", nullptr));
    ASSERT_EQ(VX_OK, o->tlsPipeOptionsSet(o, u"C", u"3"));
    // A clone in another pool.
    vxmkPool *other = vxtest::newPool("clone pool");
    tlsPipeOptions *c = o->tlsPipeOptionsClone(other, o);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(other, c->pool);
    EXPECT_EQ(3, c->count);
    // The clone is sized to its contents, without the spare entry that a list filled by
    // tlsPipeOptionsSet keeps.
    EXPECT_EQ(3, c->capacity);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(at(o->names[i]), at(c->names[i]));
        EXPECT_EQ(at(o->values[i]), at(c->values[i]));
        EXPECT_NE(o->names[i], c->names[i]) << "texts are copied";
    }
    EXPECT_EQ(u"", at(c->values[1])) << "an empty value stays an empty text";
    ASSERT_EQ(VX_OK, c->tlsPipeOptionsSet(c, u"D", u"4"));
    // Three entries are full, so the fourth option adds five: 3 + 5 = 8.
    EXPECT_EQ(8, c->capacity);

    // A source entry whose value is none stays none in a clone.
    char16_t *kept = o->values[2];
    // tlsPipeOptionsSet turns null into an empty text, so this state has to be made by hand. The
    // old pointer is kept and restored later, or its text would be lost to the list and show up as
    // a leak.
    o->values[2] = nullptr;
    tlsPipeOptions *c2 = o->tlsPipeOptionsClone(pool, o);
    ASSERT_NE(nullptr, c2);
    EXPECT_EQ(nullptr, c2->values[2]);
    EXPECT_EQ(u"3", at(kept));
    c2->tlsPipeOptionsDestroy(c2);
    o->values[2] = kept;

    c->tlsPipeOptionsDestroy(c);
    // The clone's memory came from this pool, so the count shows that destroying the clone gave
    // back everything, texts included.
    EXPECT_EQ(0u, moduleKernel->poolOutstanding(other));
    moduleKernel->poolDestroy(other);
    // Changing and destroying the clones must have left the source with its three options.
    EXPECT_EQ(3, o->count);
    EXPECT_EQ(u"C", at(o->names[2]));
    EXPECT_EQ(u"3", at(o->values[2]));
    o->tlsPipeOptionsDestroy(o);
}

TEST_F(TlsPipeOptionsList, SocketsKeepAClone) {
    // The file does not exist, yet client() expects success, so creating a socket must not depend
    // on reading it.
    tlsPipeOptions *o = trustOptions("/nonexistent/ca.pem");
    tlsPipe *s = client(true, o);
    ASSERT_NE(nullptr, s);
    ASSERT_NE(nullptr, s->options);
    EXPECT_NE(o, s->options);
    EXPECT_EQ(pool, s->options->pool);
    EXPECT_TRUE(s->options->tlsPipeOptionsHas(s->options, u"CAFILE"));
    // The list is destroyed while the socket lives. The lookup after it can only succeed on texts
    // the socket owns.
    o->tlsPipeOptionsDestroy(o);
    EXPECT_TRUE(s->options->tlsPipeOptionsHas(s->options, u"CAFILE"));
    release(s);
}

// ---- the Winsock table -----------------------------------------------------------

TEST_F(TlsPipeMapError, TableOfCodes) {
    struct Row {
        uint32_t code;
        vxStatus status;
    } rows[] = {
        {10039, 0x8bbff836}, {10040, 0x8bbff837}, {10041, 0x8bbff838}, {10042, 0x8bbff839},
        {10043, 0x8bbff83a}, {10044, 0x8bbff83b}, {10045, 0x8bbff83c}, {10046, 0x8bbff83d},
        {10047, 0x8bbff83e}, {10048, 0x8bbff83f}, {10049, 0x8bbff840}, {10050, 0x8bbff841},
        {10051, 0x8bbff842}, {10052, 0x8bbff843}, {10053, 0x8bbff844}, {10054, 0x8bbff845},
        {10055, 0x8bbff846}, {10056, 0x8bbff847}, {10057, 0x8bbff848}, {10058, 0x8bbff849},
        {10060, 0x8bbff84b}, {10061, 0x8bbff84a}, {10064, 0x8bbff84c}, {10065, 0x8bbff84d},
    };
    // The statuses do not follow the codes by a fixed offset. 10058 ends in 849, but 10061 ends in
    // 84a and 10060 in 84b, and 10064 follows directly with 84c. Computing them from the code
    // would go wrong there.
    for (const auto &r : rows) {
        EXPECT_EQ(r.status, tp->tlsPipeMapError(VX_ITCP_E_SOCKET, r.code, 7)) << r.code;
    }
    // The values include both neighbours of the table, 10038 and 10066, and the gaps at 10059,
    // 10062 and 10063. A code without a row gives back the fallback, here 7.
    for (uint32_t outside : {0u, 10035u, 10036u, 10038u, 10059u, 10062u, 10063u, 10066u, 11001u})
        EXPECT_EQ(7u, tp->tlsPipeMapError(VX_ITCP_E_SOCKET, outside, 7)) << outside;
    // The table applies only to VX_ITCP_E_SOCKET. Other statuses pass through unchanged even with
    // 10054, a code that has a row.
    EXPECT_EQ(0x8bbff808u, tp->tlsPipeMapError(0x8bbff808u, 10054, 7));
    EXPECT_EQ(VX_OK, tp->tlsPipeMapError(VX_OK, 10054, 7));
    EXPECT_EQ(VX_ITCP_WANT_READ, tp->tlsPipeMapError(VX_ITCP_WANT_READ, 10054, 7));
}

}  // namespace
}  // namespace tptest
