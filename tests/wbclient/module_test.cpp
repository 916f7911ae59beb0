// The wbclient module without peers: the entry and its failures, the
// instance's slots, the factories, clone, setters and the state checks that
// refuse a request before anything is opened or written.
#include <dlfcn.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "wbtest.h"

using wbtest::WbTest;

namespace {

std::string str(const VXU8String *s) { return s ? std::string(s->chars, s->length) : "<none>"; }

// ---- the entry, with a kernel whose services a test can take away -----------

struct FakeKernel {
    // The members are static because the kernel slots they serve are plain function pointers that
    // carry no test object. SetUp resets the switches, the counters and the two lists; the two
    // maps keep their entries until the same instance address is stored again.
    static inline vxmkKernel *real = nullptr;
    static inline bool noLogger = false;
    static inline std::string refuse;  // module name whose load fails
    static inline int poolsMade = 0, poolsDestroyed = 0;
    // Filled by loadExtension and read by countedRelease, which has to find the real function here
    // because the header's own slot has been overwritten by then.
    static inline std::map<void *, void (*)(void *)> releases;  // instance -> real release
    static inline std::vector<std::string> loaded, released;
    static inline std::map<void *, std::string> names;

    static vxmkLogger *getLogger(vxmkLogService *s, const char16_t *n, uint64_t l) {
        return noLogger ? nullptr : real->getLogger(s, n, l);
    }
    // Counts before forwarding and passes the real kernel on in place of the fake one it was
    // called with, so real code does not see the altered slots through this call.
    static vxmkPool *createPool(vxmkKernel *, const uint64_t a[3], vxmkStatus *s,
                                const char *name) {
        ++poolsMade;
        return real->createPool(real, a, s, name);
    }
    static void poolDestroy(vxmkPool *p) {
        ++poolsDestroyed;
        real->poolDestroy(p);
    }
    // Stands in an instance's release slot. It notes the name first and then calls the real
    // release, using the instance as a map key before that. It works just for instances that
    // loadExtension has patched, as operator[] would produce a null function pointer for an
    // unknown one.
    static void countedRelease(void *instance) {
        released.push_back(names[instance]);
        releases[instance](instance);
    }
    static void *loadExtension(vxmkKernel *, const char16_t *name, uint64_t length,
                               vxmkStatus *sink) {
        std::string n = vxtest::u8(std::u16string_view(name, length));
        // A refused load writes nothing to the sink. The single error a test then finds there is
        // the entry's own message, not one from the loader.
        if (n == refuse) return nullptr;
        void *inst = real->loadExtension(real, name, length, sink);
        if (inst) {
            // The cast relies on a module instance starting with its vxmkModuleHeader. The real
            // release is saved before the slot is replaced; in the other order countedRelease
            // would end up calling itself.
            auto *h = static_cast<vxmkModuleHeader *>(inst);
            releases[inst] = h->release;
            names[inst] = n;
            h->release = countedRelease;
            loaded.push_back(n);
        }
        return inst;
    }
};

// Calls the library's exported entry directly, with a copy of the real kernel in which four slots
// are replaced. The normal load in SetUp serves to map the library; the instances under test come
// from the entry calls in the test bodies.
class WbEntry : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(nullptr, vxtest::kernel());
        // Load once through the kernel so the library is mapped, then reach
        // its exports directly.
        keep = vxtest::loadModule("wbclient");
        ASSERT_NE(nullptr, keep);
        std::string path = vxtest::moduleDir() + "/libwbclient.so";
        // The library is already mapped by the load above, so this takes one more reference to the
        // same image, which dlclose gives back in TearDown.
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, handle) << dlerror();
        entry = reinterpret_cast<vxmkModuleEntryFn>(dlsym(handle, "wbclient"));
        extent = reinterpret_cast<vxextentFn>(dlsym(handle, "vxextent"));
        ASSERT_TRUE(entry && extent);
        FakeKernel::real = vxtest::kernel();
        // A copy by value: slots that are not replaced below still hold the real functions, and
        // the kernel shared with other tests stays unchanged.
        fake = *FakeKernel::real;
        fake.getLogger = FakeKernel::getLogger;
        fake.createPool = FakeKernel::createPool;
        fake.poolDestroy = FakeKernel::poolDestroy;
        fake.loadExtension = FakeKernel::loadExtension;
        sink = vxtest::newSink();
        // Errors reported through the fake kernel land in a sink owned by the fixture, where
        // reports() can read them without messages from elsewhere.
        fake.kernelStatus = sink;
        FakeKernel::noLogger = false;
        FakeKernel::refuse.clear();
        FakeKernel::poolsMade = FakeKernel::poolsDestroyed = 0;
        FakeKernel::loaded.clear();
        FakeKernel::released.clear();
        // Hands the fake kernel to the library once its slots and its sink are complete. It has to
        // come before a test calls the entry.
        extent(&fake);
    }
    // gtest runs this even when an ASSERT in SetUp stopped halfway, hence the null tests. The
    // library is pointed back at the real kernel first, while extent is still mapped and before
    // the sink and the fake go away; the library handle and the first instance are dropped last.
    void TearDown() override {
        if (extent) extent(FakeKernel::real);
        if (sink) sink->header.release(sink);
        if (handle) dlclose(handle);
        if (keep) static_cast<vxmkModuleHeader *>(keep)->release(keep);
    }
    // Returns the message texts in the order of the sink and checks on the way that they are
    // errors. A warning or note would therefore fail the test that calls it, even where just the
    // number of reports is compared.
    std::vector<std::string> reports() {
        std::vector<std::string> out;
        for (uint64_t i = 0; i < sink->count(sink); ++i) {
            int32_t severity = 0;
            sink->entry(sink, i, &severity, nullptr, nullptr);
            EXPECT_EQ(severity, VX_SEV_ERROR);
            out.push_back(vxtest::sinkText(sink, i));
        }
        return out;
    }

    void *keep = nullptr;
    void *handle = nullptr;
    vxmkModuleEntryFn entry = nullptr;
    vxextentFn extent = nullptr;
    vxmkKernel fake{};
    vxmkStatus *sink = nullptr;
};

TEST_F(WbEntry, WithoutALoggerReturnsNothingAndLeavesNoPool) {
    FakeKernel::noLogger = true;
    EXPECT_EQ(nullptr, entry(&fake, nullptr));
    // One pool made and one destroyed shows that the entry creates its pool before it asks for the
    // logger, so this failure path has a pool to give back. The empty load list below shows that
    // modules come after the logger.
    EXPECT_EQ(FakeKernel::poolsMade, 1);
    EXPECT_EQ(FakeKernel::poolsDestroyed, 1);
    EXPECT_TRUE(FakeKernel::loaded.empty());
    // ASSERT instead of EXPECT, because the next line indexes the first report and an empty list
    // must end the test here.
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0], "Could not get WBClient logger.");
}

TEST_F(WbEntry, AMissingModuleUndoesTheLoadsBeforeIt) {
    struct Case {
        const char *module;
        const char *text;
        // The modules loaded before the refused one. The refused one is missing from the list
        // because the fake returns before it records the name. The three rows take the first, a
        // middle and the last module in load order.
        std::vector<std::string> before;
    } cases[] = {
        {"vxinstance", "Could not load VXInstance.", {}},
        {"tlspipe", "Could not load TLSPipes.", {"vxinstance", "vxeavl", "vxstring"}},
        {"vxdictionary", "Could not load VXDictionary.",
         {"vxinstance", "vxeavl", "vxstring", "tlspipe", "vxeeam"}},
    };
    for (const Case &c : cases) {
        // The entry runs once per row within a single test, so lists, counters and sink are
        // emptied here; a message left from the previous row would make the report count 2.
        FakeKernel::refuse = c.module;
        FakeKernel::loaded.clear();
        FakeKernel::released.clear();
        FakeKernel::poolsMade = FakeKernel::poolsDestroyed = 0;
        sink->clear(sink);
        EXPECT_EQ(nullptr, entry(&fake, nullptr)) << c.module;
        EXPECT_EQ(FakeKernel::loaded, c.before) << c.module;
        EXPECT_EQ(FakeKernel::released, c.before) << c.module;  // same order as loaded
        // The two counters are compared with each other and not with a fixed number: what matters
        // is that a failed entry leaves no pool behind.
        EXPECT_EQ(FakeKernel::poolsMade, FakeKernel::poolsDestroyed) << c.module;
        ASSERT_EQ(reports().size(), 1u) << c.module;
        EXPECT_EQ(reports()[0], c.text);
    }
}

TEST_F(WbEntry, LoadsItsModulesInOrderAndReleasesThemOnDestroy) {
    auto *inst = static_cast<wbclientInstance *>(entry(&fake, nullptr));
    ASSERT_NE(nullptr, inst);
    const std::vector<std::string> order = {"vxinstance", "vxeavl", "vxstring",
                                            "tlspipe",    "vxeeam", "vxdictionary"};
    EXPECT_EQ(FakeKernel::loaded, order);
    EXPECT_TRUE(reports().empty());
    // The kernel fills release after the entry; the module's destroy runs here.
    inst->header.destroy(inst);
    // The same list serves for loading and releasing: the modules go in load order, not in
    // reverse. Changing the order in the entry or in the destroy means changing this expectation.
    EXPECT_EQ(FakeKernel::released, order);
    EXPECT_EQ(FakeKernel::poolsMade, FakeKernel::poolsDestroyed);
}

// ---- the instance --------------------------------------------------------------------

TEST_F(WbTest, InstanceAnswersItsVersionsAndFillsItsFields) {
    uint64_t a = 0, b = 0, c = 0;
    EXPECT_EQ(VX_OK, wb->header.frameworkVersion(wb, &a, &b, &c));
    // Two separate numbers: the framework version is 7.1.1, while the module's own interface is
    // 1.0.0.
    EXPECT_EQ(std::vector<uint64_t>({a, b, c}), std::vector<uint64_t>({7, 1, 1}));
    EXPECT_EQ(VX_OK, wb->header.interfaceVersion(wb, &a, &b, &c));
    EXPECT_EQ(std::vector<uint64_t>({a, b, c}), std::vector<uint64_t>({1, 0, 0}));
    EXPECT_EQ(wb->header.magic, VX_MAGIC);
    EXPECT_TRUE(wb->tlspipe && wb->vxstring && wb->vxeeam && wb->vxdictionary &&
                wb->vxinstance && wb->vxeavl && wb->logger);
    // Reads the function pointers from wbClientCreate onwards as an array of 15. This relies on
    // them standing next to one another in the instance with no other field between; a slot added
    // at the end is not covered until the count is raised.
    void *const *slots = reinterpret_cast<void *const *>(&wb->wbClientCreate);
    for (int i = 0; i < 15; ++i) EXPECT_NE(nullptr, slots[i]) << "slot " << i + 1;
    uint64_t words[26];
    // The fill pattern makes a word that vercn leaves untouched differ from zero, so it cannot
    // pass for a value that was written.
    std::memset(words, 0xab, sizeof words);
    // RTLD_NOLOAD gives a handle just when the library is already mapped, so the export is looked
    // up in the copy that the fixture loaded and not in a fresh one.
    auto vercn = reinterpret_cast<vxvercn1Fn>(
        dlsym(dlopen((vxtest::moduleDir() + "/libwbclient.so").c_str(), RTLD_NOW | RTLD_NOLOAD),
              "vxvercn1"));
    ASSERT_NE(nullptr, vercn);
    vercn(words);
    EXPECT_STREQ(reinterpret_cast<const char *>(words[4]), "vxcore");
    EXPECT_STREQ(reinterpret_cast<const char *>(words[6]), "vxext");
}

TEST_F(WbTest, DigestAndDateSlotsAreWired) {
    uint64_t n = 0;
    // Starts at 1 so that the 0 expected below must have been written by the call.
    uint32_t st = 1;
    uint8_t *d = wb->wbClientSHA256(wb->vxeeam, pool, 0, "abc", 3, &n, &st);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(n, 32u);
    EXPECT_EQ(st, 0u);
    // SHA-256 of "abc" begins with ba and ends with ad. Index 32 lies behind the 32 digest bytes
    // counted in n, so the buffer has to hold one more byte, a zero.
    EXPECT_EQ(d[0], 0xba);
    EXPECT_EQ(d[31], 0xad);
    EXPECT_EQ(d[32], 0);
    moduleKernel->poolFree(pool, d);
    uint8_t *m = wb->wbClientMD5(pool, "abc", 3, &n, &st);
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(n, 16u);
    // MD5 of "abc" is 90 01 50 ... 7f 72, checked at both ends.
    EXPECT_EQ(m[0], 0x90);
    EXPECT_EQ(m[15], 0x72);
    moduleKernel->poolFree(pool, m);

    sha256Cipher *ctx = nullptr;
    ASSERT_EQ(VX_OK, wb->wbClientNewSHA256(wb->vxinstance, wb->vxeeam, pool, &ctx));
    // The same "abc" in two pieces must give the digest of the one-shot call. The digest is freed
    // to the pool, while the context is an object of its own and goes through its release.
    ctx->sha256Update(ctx, "ab", 2);
    ctx->sha256Update(ctx, "c", 1);
    uint8_t *sd = nullptr;
    ASSERT_EQ(VX_OK, ctx->sha256Final(ctx, pool, &sd, &n));
    EXPECT_EQ(sd[0], 0xba);
    moduleKernel->poolFree(pool, sd);
    ctx->header.release(ctx);

    // 1994-11-06 08:49:37 GMT as a local framework datetime.
    double offset = 0;
    currentTimeWithOffset(&offset);
    // The instant is 784111777 in Unix time; the constant is 315619200 larger, which is 3653 days,
    // so this count starts on 1 January 1960. The offset makes it local time, and the formatters
    // have to take it off again to print GMT.
    double t = 1099730977.0 + offset;
    VXU8String *s = nullptr;
    // Starts with "old" to show that formatting replaces the content of an existing string.
    // wbClientHTTPDateString below makes a new string instead, which the caller releases.
    ASSERT_EQ(VX_OK, wb->vxstring->vxU8StringNew(wb->vxstring, &s, pool, "old", 3));
    ASSERT_EQ(VX_OK, wb->wbClientFormatHTTPDate(t, s));
    EXPECT_EQ(str(s), "Sun, 06 Nov 1994 08:49:37 GMT");
    s->header.release(s);
    VXU8String *s2 = nullptr;
    ASSERT_EQ(VX_OK, wb->wbClientHTTPDateString(wb->vxstring, t, pool, &s2));
    EXPECT_EQ(str(s2), "Sun, 06 Nov 1994 08:49:37 GMT");
    s2->header.release(s2);
    // Sized to the byte: "19941106T084937Z" is 16 characters and "19941106" is 8, plus the
    // terminating NUL for each.
    char iso[17], stamp[9];
    ASSERT_EQ(VX_OK, wb->wbClientFormatISO8601Basic(wb->vxstring, t, iso));
    EXPECT_STREQ(iso, "19941106T084937Z");
    ASSERT_EQ(VX_OK, wb->wbClientFormatDateStamp(wb->vxstring, t, stamp));
    EXPECT_STREQ(stamp, "19941106");
    double back = 0;
    // The older HTTP date form with a full weekday and a two-digit year: 94 is read as 1994, and
    // the result is local again, equal to t.
    ASSERT_EQ(VX_OK, wb->wbClientParseHTTPDate(nullptr, wb->vxstring, pool,
                                               "Sunday, 06-Nov-94 08:49:37 GMT", &back));
    EXPECT_DOUBLE_EQ(back, t);
    ASSERT_EQ(VX_OK, wb->wbClientParseISO8601(nullptr, wb->vxstring, pool,
                                              "1994-11-06T08:49:37.250Z", &back));
    // The input carries .250 seconds, yet the result equals t exactly: the fraction is dropped,
    // not rounded or kept.
    EXPECT_DOUBLE_EQ(back, t);
    // Differs from the text the formatters print by the small "s" alone, so the names in a date
    // are matched with regard to case.
    EXPECT_EQ(WBCLIENT_E_BAD_DATE,
              wb->wbClientParseHTTPDate(nullptr, wb->vxstring, pool, "sun, 06 Nov 1994 08:49:37 GMT",
                                        &back));
}

// ---- factories --------------------------------------------------------------------------

TEST_F(WbTest, UrlFactoryCases) {
    // The CA file need not exist, because the factories open no connection here.
    tlsPipeOptions *options = caOptions("/nonexistent/ca.pem");
    struct Case {
        const char *url;
        vxStatus status;
        // The defaults let a refused URL list just its status; the loop moves on before it reads
        // the other fields of such a row.
        uint8_t ssl = 0;
        const char *host = "";
        uint16_t port = 0;
        const char *path = "";
        const char *query = "<none>";
    } cases[] = {
        {"HTTP://example.com:8080/one/two?a=1&b=2", 0, 0, "example.com", 8080, "/one/two",
         "a=1&b=2"},
        {"https://example.com", 0, 1, "example.com", 0xffff, "/", "<none>"},
        {"https://example.com?", 0, 1, "example.com", 0xffff, "/", ""},
        {"http://h?p=a/b", 0, 0, "h", 0xffff, "/", "p=a/b"},
        {"ftp://h/", VX_E_INVALID},
        {"http:/h", VX_E_INVALID},
        {"http:///x", VX_E_INVALID},
        {"http://h:/x", VX_E_INVALID},
        {"http://h:70000/x", VX_E_INVALID},
        {"http://h:x/x", VX_E_FAIL},
        {"http://bad\r\nhost/", VX_E_INVALID},
    };
    for (const Case &c : cases) {
        vxStatus st = 1;
        wbclientConnection *conn = fromUrl(c.url, options, &st);
        EXPECT_EQ(st, c.status) << c.url;
        if (st) {
            EXPECT_EQ(nullptr, conn);
            continue;
        }
        ASSERT_NE(nullptr, conn);
        EXPECT_EQ(conn->useSSL, c.ssl) << c.url;
        EXPECT_EQ(str(conn->host), c.host) << c.url;
        EXPECT_EQ(conn->port, c.port) << c.url;
        EXPECT_EQ(str(conn->urlPath), c.path) << c.url;
        EXPECT_EQ(str(conn->urlQuery), c.query) << c.url;
        EXPECT_EQ(conn->tlsOptions != nullptr, c.ssl == 1) << c.url;  // plain drops options
        EXPECT_EQ(conn->state, 0);
        // -1.0 marks a connection that has had no traffic yet; 0 would be a valid point in time.
        EXPECT_EQ(conn->lastActivity, -1.0);
        EXPECT_TRUE(conn->header.isA(conn, WBCLIENT_CONNECTION_TYPE));
        EXPECT_EQ(conn->header.objectTag, VX_OBJECT_TAG);
        release(conn);
    }
}

TEST_F(WbTest, HostAndEndpointFactories) {
    wbclientConnection *c = nullptr;
    EXPECT_EQ(VX_E_INVALID, wb->wbClientCreateU8(wb, pool, "", 0, 80, 0, nullptr, &c));
    EXPECT_EQ(VX_E_INVALID, wb->wbClientCreateU8(wb, pool, "a\r\nb", 4, 80, 0, nullptr, &c));
    EXPECT_EQ(VX_E_INVALID, wb->wbClientCreate(wb, pool, nullptr, 80, 0, nullptr, &c));
    // The three refusals above must leave the output pointer as it was.
    EXPECT_EQ(nullptr, c);

    wbclientEndpoint row{"127.0.0.1", 1, 1, 1};
    ASSERT_EQ(VX_OK, wb->wbClientCreateWithEndpoint(wb, pool, &row, 0, nullptr, &c));
    EXPECT_EQ(c->sslRequired, 1);
    EXPECT_EQ(c->sslAllowed, 1);
    EXPECT_EQ(c->port, 1);
    // Preset to 7 so that the 0 expected after the refused open proves that the call wrote it.
    uint32_t detail = 7;
    // TLS required but off: refused before any connect.
    EXPECT_EQ(WBCLIENT_E_SSL_REQUIRED, c->wbClientOpen(c, &detail));
    EXPECT_EQ(detail, 0u);
    EXPECT_EQ(c->socket, nullptr);
    EXPECT_EQ(c->state, 0);
    release(c);
    wbclientEndpoint empty{"", 0xffff, 0, 1};
    EXPECT_EQ(VX_E_INVALID, wb->wbClientCreateWithEndpoint(wb, pool, &empty, 0, nullptr, &c));
}

// ---- clone and setters ----------------------------------------------------------------

VXHandleInstance *newHandle(wbclientInstance *wb, vxmkPool *pool) {
    // The handle starts with one reference, which belongs to the caller. A connection that takes
    // the handle adds one, and the tests below follow that count.
    vxmkEvent *e = vxmkCreateEvent(vxtest::kernel(), nullptr, nullptr, "wbclient test abort");
    return wb->vxinstance->vxInstanceWrapEvent(wb->vxinstance, pool, e, nullptr);
}

TEST_F(WbTest, CloneCopiesTheSettingsAndSharesTheAbortEvent) {
    wbclientConnection *c = fromUrl("https://example.com:9443/p/q?x=1", caOptions("/nonexistent/ca.pem"));
    ASSERT_NE(nullptr, c);
    // The last argument picks the proxy: 1 sets httpsProxy, 0 sets httpProxy. Both are filled so
    // that the clone has to copy both, the second without credentials.
    ASSERT_EQ(VX_OK, c->wbClientSetProxyU8(c, "proxy.local", 3128, "u", "p", 1));
    ASSERT_EQ(VX_OK, c->wbClientSetProxyU8(c, "plain.local", 0, nullptr, nullptr, 0));
    ASSERT_EQ(VX_OK, c->wbClientSetBufferLength(c, 1, 1, 65536));
    VXHandleInstance *h = newHandle(wb, pool);
    ASSERT_EQ(VX_OK, c->wbClientSetAbortEvent(c, h));
    EXPECT_EQ(h->header.refCount, 2u);
    c->state = 5;  // as if a reply were pending

    wbclientConnection *k = nullptr;
    ASSERT_EQ(VX_OK, c->wbClientClone(c, &k));
    // The count runs 1 from newHandle, 2 after the setter, 3 with the clone, then 2 and 1 as the
    // two connections are released.
    EXPECT_EQ(h->header.refCount, 3u);
    // The settings are copied but the progress is not: the source stands at 5, the clone starts at
    // 0 without a socket and opens its own.
    EXPECT_EQ(k->state, 0);
    EXPECT_EQ(k->socket, nullptr);
    EXPECT_EQ(k->port, 9443);
    EXPECT_EQ(k->useSSL, 1);
    EXPECT_EQ(k->receiveBufferSize, 65536);
    EXPECT_EQ(k->sendBufferSize, 65536);
    EXPECT_EQ(str(k->host), "example.com");
    // Different pointers with equal text: the strings are duplicated, unlike the abort event,
    // which both connections share.
    EXPECT_NE(k->host, c->host);
    EXPECT_EQ(str(k->urlPath), "/p/q");
    EXPECT_EQ(str(k->urlQuery), "x=1");
    EXPECT_NE(k->tlsOptions, nullptr);
    EXPECT_NE(k->tlsOptions, c->tlsOptions);
    EXPECT_EQ(str(k->httpsProxy.host), "proxy.local");
    EXPECT_EQ(k->httpsProxy.port, 3128);
    EXPECT_EQ(str(k->httpsProxy.user), "u");
    EXPECT_EQ(str(k->httpsProxy.password), "p");
    EXPECT_NE(k->httpsProxy.host, c->httpsProxy.host);
    EXPECT_EQ(str(k->httpProxy.host), "plain.local");
    EXPECT_EQ(k->httpProxy.user, nullptr);
    EXPECT_EQ(k->abortEvent, h);
    EXPECT_EQ(k->wbClientSendRequest, c->wbClientSendRequest);
    release(k);
    EXPECT_EQ(h->header.refCount, 2u);
    // State 5 was put in by hand with no socket behind it, so it is taken back before the release.
    c->state = 0;
    release(c);
    EXPECT_EQ(h->header.refCount, 1u);
    h->header.release(h);
}

TEST_F(WbTest, ProxySetters) {
    wbclientConnection *c = connect("origin", 80);
    ASSERT_EQ(VX_OK, c->wbClientSetProxyU8(c, "p1", 8080, "user", "pw", 0));
    // A password without a user is refused and the proxy stays as it was.
    EXPECT_EQ(VX_E_INVALID, c->wbClientSetProxyU8(c, "p2", 1, nullptr, "pw", 0));
    EXPECT_EQ(VX_E_INVALID, c->wbClientSetProxy(c, u"p2", 1, nullptr, u"pw", 0));
    EXPECT_EQ(VX_E_INVALID, c->wbClientSetProxyU8(c, nullptr, 1, nullptr, nullptr, 0));
    EXPECT_EQ(VX_E_INVALID, c->wbClientSetProxyU8(c, "bad host", 1, nullptr, nullptr, 0));
    // Four refusals lie between the first setter and this check. Arguments therefore have to be
    // tested before the old proxy is given up.
    EXPECT_EQ(str(c->httpProxy.host), "p1");
    EXPECT_EQ(str(c->httpProxy.password), "pw");

    ASSERT_EQ(VX_OK, c->wbClientSetProxy(c, u"pr\u00f6xy", 3128, u"\u00fcser", nullptr, 1));
    // The UTF-16 setter stores UTF-8: U+00F6 becomes c3 b6 and U+00FC becomes c3 bc.
    EXPECT_EQ(str(c->httpsProxy.host), "pr\xc3\xb6xy");
    EXPECT_EQ(str(c->httpsProxy.user), "\xc3\xbcser");
    EXPECT_EQ(c->httpsProxy.password, nullptr);

    // Strings are kept with a reference of their own; views are copied.
    VXU8String *host = nullptr;
    ASSERT_EQ(VX_OK, wb->vxstring->vxU8StringNew(wb->vxstring, &host, pool, "p3", 2));
    char userText[] = "viewuser";
    VXU8String view;
    ASSERT_EQ(VX_OK, wb->vxstring->vxU8StringInitView(wb->vxstring, &view, userText, -1));
    ASSERT_EQ(VX_OK, c->wbClientSetProxyStrings(c, host, 9000, &view, nullptr, 0));
    EXPECT_EQ(c->httpProxy.host, host);
    EXPECT_EQ(host->header.refCount, 2u);
    EXPECT_NE(c->httpProxy.user, &view);
    // Overwriting the caller's buffer would show up in the stored user if the connection had kept
    // the view or its characters.
    userText[0] = 'X';
    EXPECT_EQ(str(c->httpProxy.user), "viewuser");
    // The user and password "pw" from the first call are gone: a successful setter replaces the
    // proxy as a whole and does not merge with the old values.
    EXPECT_EQ(c->httpProxy.password, nullptr);
    EXPECT_EQ(c->httpProxy.port, 9000);
    VXData *notText = wb->vxinstance->vxInstanceNewData(wb->vxinstance, pool, "x", 1, 0, 1,
                                                        nullptr);
    // The cast compiles for whatever object is passed, so the setter has to check the object's
    // type at run time.
    EXPECT_EQ(VX_E_INVALID, c->wbClientSetProxyStrings(
                                c, reinterpret_cast<VXU8String *>(notText), 1, nullptr, nullptr, 0));
    notText->header.release(notText);

    EXPECT_EQ(VX_OK, c->wbClientClearProxy(c, 0));
    EXPECT_EQ(c->httpProxy.host, nullptr);
    EXPECT_EQ(c->httpProxy.port, 0);
    // Back from 2 to 1: clearing drops the connection's reference and leaves the test's own.
    EXPECT_EQ(host->header.refCount, 1u);
    host->header.release(host);
    release(c);
}

TEST_F(WbTest, AbortEventSetter) {
    wbclientConnection *c = connect("origin", 80);
    EXPECT_EQ(VX_OK, c->wbClientSetAbortEvent(c, nullptr));  // none needs no type test
    VXHandleInstance *h = newHandle(wb, pool);
    ASSERT_EQ(VX_OK, c->wbClientSetAbortEvent(c, h));
    // The same handle again: referenced before the old one is dropped.
    ASSERT_EQ(VX_OK, c->wbClientSetAbortEvent(c, h));
    // Two and not three: setting the same handle again takes one reference and drops one.
    EXPECT_EQ(h->header.refCount, 2u);
    VXU8String *other = nullptr;
    ASSERT_EQ(VX_OK, wb->vxstring->vxU8StringNew(wb->vxstring, &other, pool, "x", 1));
    EXPECT_EQ(VX_E_INVALID,
              c->wbClientSetAbortEvent(c, reinterpret_cast<VXHandleInstance *>(other)));
    // The refused string object leaves the earlier handle in place.
    EXPECT_EQ(c->abortEvent, h);
    other->header.release(other);
    EXPECT_EQ(VX_OK, c->wbClientSetAbortEvent(c, nullptr));
    EXPECT_EQ(h->header.refCount, 1u);
    ASSERT_EQ(VX_OK, c->wbClientSetAbortEvent(c, h));
    release(c);  // the destroy drops its reference exactly once
    EXPECT_EQ(h->header.refCount, 1u);
    h->header.release(h);
}

TEST_F(WbTest, OptionsAndBufferSetters) {
    wbclientConnection *c = connect("origin", 443, true);
    EXPECT_EQ(c->tlsOptions, nullptr);
    tlsPipeOptions *o = caOptions("/nonexistent/ca.pem");
    ASSERT_EQ(VX_OK, c->wbClientSetSSLOptions(c, o));
    ASSERT_NE(c->tlsOptions, nullptr);
    // The connection keeps its own copy of the options, so later changes to o do not reach it.
    EXPECT_NE(c->tlsOptions, o);
    EXPECT_EQ(c->tlsOptions->count, 1);
    ASSERT_EQ(VX_OK, c->wbClientSetSSLOptions(c, nullptr));
    EXPECT_EQ(c->tlsOptions, nullptr);

    // The first two arguments choose the receive and the send size. Choosing neither is refused,
    // and so is a negative length.
    EXPECT_EQ(VX_E_INVALID, c->wbClientSetBufferLength(c, 0, 0, 100));
    EXPECT_EQ(VX_E_INVALID, c->wbClientSetBufferLength(c, 1, 0, -1));
    EXPECT_EQ(VX_OK, c->wbClientSetBufferLength(c, 1, 0, 1 << 20));
    EXPECT_EQ(c->receiveBufferSize, 1 << 20);
    // The size that was not chosen keeps its value, here 0.
    EXPECT_EQ(c->sendBufferSize, 0);
    EXPECT_EQ(VX_OK, c->wbClientSetBufferLength(c, 0, 1, 4096));
    EXPECT_EQ(c->sendBufferSize, 4096);
    release(c);
}

// ---- the state machine without a peer ------------------------------------------------

TEST_F(WbTest, OperationsOutsideTheirStates) {
    wbclientConnection *c = connect("127.0.0.1", 1);
    EXPECT_EQ(WBCLIENT_E_NO_BODY_STATE, c->wbClientSendData(c, "x", 1));
    vxDictionaryObject *h = nullptr;
    const httpStatusRow *row = nullptr;
    EXPECT_EQ(WBCLIENT_E_NO_REQUEST, c->wbClientReadResponse(c, &h, &row));
    EXPECT_EQ(h, nullptr);
    uint8_t *data = nullptr;
    uint64_t n = 0;
    char buffer[4];
    EXPECT_EQ(WBCLIENT_E_NO_REPLY, c->wbClientReadData(c, pool, &data, &n));
    EXPECT_EQ(WBCLIENT_E_NO_REPLY, c->wbClientReadInto(c, buffer, 4, &n));
    // Written by hand to reach the state without a server. Reads now report the end of the data,
    // where state 0 reported that there is no reply at all.
    c->state = 6;  // a reply without body that closed the socket
    EXPECT_EQ(VX_E_ENDOFDATA, c->wbClientReadData(c, pool, &data, &n));
    EXPECT_EQ(VX_E_ENDOFDATA, c->wbClientReadInto(c, buffer, 4, &n));
    c->state = 0;
    EXPECT_EQ(VX_OK, c->wbClientClose(c));
    EXPECT_EQ(c->state, 7);  // closed without a socket
    release(c);
}

TEST_F(WbTest, RequestsAreCheckedBeforeAnythingIsOpened) {
    // Port 1 on loopback refuses: a request that got as far as opening would
    // report the refused connect instead of its own status.
    wbclientConnection *c = connect("127.0.0.1", 1);
    struct Case {
        const char *what;
        const char *method;
        const char *path;
        const char *query;
        // Built as std::string so that the NUL case can give its length of 3; as a plain literal
        // the value would end after "1" and pass for well formed.
        std::map<std::string, std::string> headers;
        vxStatus status;
    } cases[] = {
        {"unknown method", "FETCH", "/", nullptr, {}, WBCLIENT_E_METHOD},
        {"no path", "GET", nullptr, nullptr, {}, VX_E_INVALID},
        {"blank in path", "GET", "/a b", nullptr, {}, VX_E_INVALID},
        {"CR LF in path", "GET", "/a\r\nX-Evil: 1", nullptr, {}, VX_E_INVALID},
        {"control in query", "GET", "/", "a=\x01", {}, VX_E_INVALID},
        {"CR LF in value", "GET", "/", nullptr, {{"X-A", "1\r\nX-Evil: 2"}}, VX_E_INVALID},
        {"LF in value", "GET", "/", nullptr, {{"X-A", "1\nX-Evil: 2"}}, VX_E_INVALID},
        {"NUL in value", "GET", "/", nullptr, {{"X-A", std::string("1\0X", 3)}}, VX_E_INVALID},
        {"blank in name", "GET", "/", nullptr, {{"X A", "1"}}, VX_E_INVALID},
        {"colon in name", "GET", "/", nullptr, {{"X-A: 1\r\nX-B", "1"}}, VX_E_INVALID},
    };
    for (const Case &k : cases) {
        vxDictionaryObject *d = k.headers.empty() ? nullptr : headers(k.headers);
        EXPECT_EQ(k.status, c->wbClientSendRequest(c, k.method, k.path, k.query, d, 0)) << k.what;
        // The same connection runs through all rows, so a refusal has to leave it ready for the
        // next request.
        EXPECT_EQ(c->state, 0) << k.what;
        EXPECT_EQ(c->socket, nullptr) << k.what;
        if (d) d->header.release(d);
    }
    // The last row was a GET. The method id is stored even for a request that is refused, as the
    // FETCH below shows by changing it to unknown.
    EXPECT_EQ(c->methodId, WBCLIENT_METHOD_GET);
    c->wbClientSendRequest(c, "FETCH", "/", nullptr, nullptr, 0);
    EXPECT_EQ(c->methodId, WBCLIENT_METHOD_UNKNOWN);

    // A header value that is not a string object.
    vxDictionaryObject *d = headers({});
    VXData *data = wb->vxinstance->vxInstanceNewData(wb->vxinstance, pool, "x", 1, 0, 1, nullptr);
    wb->vxdictionary->vxDictionarySet(wb->vxdictionary, d, "X-Data", -1, data);
    data->header.release(data);
    EXPECT_EQ(VX_E_INVALID, c->wbClientSendRequest(c, "GET", "/", nullptr, d, 0));
    EXPECT_EQ(c->socket, nullptr);
    d->header.release(d);

    // A well-formed request gets as far as the refused connect.
    vxStatus st = c->wbClientSendRequest(c, "get", "/", nullptr, nullptr, 0);
    EXPECT_EQ(st, TLSPIPE_CONNREFUSED);
    EXPECT_EQ(c->state, 0);
    release(c);
}

}  // namespace
