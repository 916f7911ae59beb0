// SHA-256, HMAC-SHA256 and MD5: published vectors, OpenSSL as the oracle on
// random inputs and random split points, both SHA-256 engines, and the pool
// forms of the HTTP client's slots.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "digest.h"
#include "vx/vxinstance.h"
#include "vxtest.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The high half of each byte comes first, so 0xba becomes "ba". The digits are lower case because
// the expected digests are compared as text.
std::string hex(const uint8_t *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

Bytes bytesOf(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Each byte uses one draw and keeps its low 8 bits. The data therefore depends on the seed and on
// all draws made before, so adding a draw to a test changes its later inputs.
Bytes randomBytes(std::mt19937_64 &rng, size_t n) {
    Bytes v(n);
    for (auto &b : v) b = uint8_t(rng());
    return v;
}

// OpenSSL reports the digest length in n, 32 for SHA-256 and 16 for MD5, so one helper serves both
// algorithms.
std::string opensslDigest(const EVP_MD *md, const Bytes &data) {
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EXPECT_EQ(1, EVP_Digest(data.data(), data.size(), out, &n, md, nullptr));
    return hex(out, n);
}

// OpenSSL takes the key length as int and the message length as size_t, hence the single
// conversion. The keys in these tests are at most 200 bytes.
std::string opensslHmac(const Bytes &key, const Bytes &message) {
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha256(), key.data(), int(key.size()), message.data(), message.size(), out, &n);
    return hex(out, n);
}

std::string ourSha(const Bytes &data) {
    uint8_t d[32];
    wbdigest::sha256(data.data(), data.size(), d);
    return hex(d, 32);
}

std::string ourMd5(const Bytes &data) {
    uint8_t d[16];
    wbdigest::md5(data.data(), data.size(), d);
    return hex(d, 16);
}

// Every SHA-256 test runs once per engine.
class WbDigestSha : public ::testing::TestWithParam<wbdigest::Sha256Engine> {
protected:
    // setSha256Engine returns false when the wanted engine cannot be used, and the test is then
    // skipped. The check after it makes sure the choice took effect; otherwise both runs could
    // exercise the same code and still pass.
    void SetUp() override {
        if (!wbdigest::setSha256Engine(GetParam()))
            GTEST_SKIP() << "this CPU has no SHA extensions";
        ASSERT_EQ(GetParam() == wbdigest::Sha256Engine::Hardware,
                  wbdigest::sha256UsesHardware());
    }
    // The engine choice is shared by the whole process, so it is set back for the tests that
    // follow. GoogleTest calls TearDown after a skipped SetUp too.
    void TearDown() override { wbdigest::setSha256Engine(wbdigest::Sha256Engine::Automatic); }
};

INSTANTIATE_TEST_SUITE_P(Engines, WbDigestSha,
                         ::testing::Values(wbdigest::Sha256Engine::Portable,
                                           wbdigest::Sha256Engine::Hardware),
                         [](const auto &info) {
                             // The name becomes the end of the test's name in reports and filters,
                             // and GoogleTest allows only letters, digits and underscores there.
                             return info.param == wbdigest::Sha256Engine::Portable
                                        ? std::string("Portable")
                                        : std::string("Hardware");
                         });

// The lengths matter as much as the text. The empty message is padding alone, and the 56-byte one
// needs a second block, since 56 bytes plus 9 for the marker and the length make 65. The million
// letters run through many blocks.
TEST_P(WbDigestSha, NistVectors) {
    struct Case {
        std::string message;
        const char *digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklm"
         "nopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto &c : cases) {
        const Bytes data = bytesOf(c.message);
        EXPECT_EQ(c.digest, ourSha(data)) << "length " << data.size();
        // The same through the streaming class, in pieces of 1000.
        wbdigest::Sha256 s;
        // A piece of 1000 bytes is 15 blocks and 40 bytes, so the pieces of the long message keep
        // starting at different places in a block. For the empty message the loop does not run,
        // and finish must work without any update.
        for (size_t at = 0; at < data.size(); at += 1000)
            s.update(data.data() + at, std::min<size_t>(1000, data.size() - at));
        uint8_t d[32];
        s.finish(d);
        EXPECT_EQ(c.digest, hex(d, 32)) << "streamed, length " << data.size();
    }
}

TEST_P(WbDigestSha, PadBoundariesMatchOpenssl) {
    std::mt19937_64 rng(55);
    // Padding adds one marker byte and an 8-byte length. 55 bytes plus 9 fill one block of 64,
    // while 56 need a second; 119 fill two blocks and 120 need a third. The other lengths lie on
    // and beside the block ends.
    for (size_t n : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129}) {
        const Bytes data = randomBytes(rng, n);
        EXPECT_EQ(opensslDigest(EVP_sha256(), data), ourSha(data)) << "length " << n;
    }
}

// Random lengths 0..5000 and random split points, through the one-shot
// function, the streaming class and the streaming context record.
TEST_P(WbDigestSha, RandomInputsAndSplitsMatchOpenssl) {
    vxtest::kernel();
    vxmkPool *pool = vxtest::newPool("sha streams");
    ASSERT_NE(nullptr, pool);
    std::mt19937_64 rng(20240611);
    for (int round = 0; round < 300; ++round) {
        // The remainder of 5001 includes both 0 and 5000, so the empty message can turn up as
        // well.
        const size_t n = size_t(rng() % 5001);
        const Bytes data = randomBytes(rng, n);
        const std::string expected = opensslDigest(EVP_sha256(), data);
        ASSERT_EQ(expected, ourSha(data)) << "length " << n;

        // Cut points: 0 to 5 random places (repeats give empty pieces).
        std::vector<size_t> cuts = {0, n};
        for (int k = int(rng() % 6); k > 0; --k) cuts.push_back(n ? size_t(rng() % (n + 1)) : 0);
        std::sort(cuts.begin(), cuts.end());

        wbdigest::Sha256 s;
        sha256Cipher *ctx = nullptr;
        ASSERT_EQ(VX_OK, wbClientNewSHA256(nullptr, nullptr, pool, &ctx));
        // Both streaming forms get the same pieces, so if only one digest is wrong, the fault lies
        // in that form and not in the split. Comparing i + 1 with the size stops before the last
        // cut, which has no neighbour.
        for (size_t i = 0; i + 1 < cuts.size(); ++i) {
            s.update(data.data() + cuts[i], cuts[i + 1] - cuts[i]);
            ASSERT_EQ(VX_OK, ctx->sha256Update(ctx, data.data() + cuts[i], cuts[i + 1] - cuts[i]));
            // Empty pieces are left out of this check because the buffer may still hold nothing
            // before the first byte arrives.
            if (cuts[i + 1] > cuts[i]) {
                // After input the buffer is never empty and never over full.
                EXPECT_GE(ctx->buffered, 1);
                EXPECT_LE(ctx->buffered, 64);
            }
        }
        uint8_t d[32];
        s.finish(d);
        EXPECT_EQ(expected, hex(d, 32)) << "class, length " << n;
        uint8_t *digest = nullptr;
        uint64_t length = 0;
        // The digest is a separate block from the pool and not part of the context, so the two are
        // given back separately. The length counts the 32 digest bytes but not the NUL stored
        // after them.
        ASSERT_EQ(VX_OK, ctx->sha256Final(ctx, pool, &digest, &length));
        EXPECT_EQ(32u, length);
        EXPECT_EQ(expected, hex(digest, 32)) << "context, length " << n;
        EXPECT_EQ(0, digest[32]);
        moduleKernel->poolFree(pool, digest);
        ctx->header.release(ctx);
    }
    // After 300 rounds nothing may be left, so each context and each digest has gone back to the
    // pool.
    EXPECT_EQ(0u, moduleKernel->poolOutstanding(pool));
    moduleKernel->poolDestroy(pool);
}

// Pieces of 1, 63, 64 and 65 bytes; a stream that ends on a full buffer.
TEST_P(WbDigestSha, StreamPiecesOfBlockSizes) {
    vxtest::kernel();
    vxmkPool *pool = vxtest::newPool("sha pieces");
    std::mt19937_64 rng(7);
    const Bytes data = randomBytes(rng, 64 * 9);
    for (size_t piece : {1, 63, 64, 65, 128}) {
        for (size_t total : {size_t(64), size_t(128), size_t(64 * 9), size_t(100)}) {
            sha256Cipher *ctx = nullptr;
            ASSERT_EQ(VX_OK, wbClientNewSHA256(nullptr, nullptr, pool, &ctx));
            // The last piece is cut to what remains: 576 bytes in pieces of 65 are eight whole
            // pieces and one of 56. A piece longer than the total is cut in the same way.
            for (size_t at = 0; at < total; at += piece)
                ctx->sha256Update(ctx, data.data() + at, std::min(piece, total - at));
            if (total % 64 == 0) {
                EXPECT_EQ(64, ctx->buffered) << "ends on a full buffer";
            }
            uint8_t *digest = nullptr;
            uint64_t length = 0;
            ASSERT_EQ(VX_OK, ctx->sha256Final(ctx, pool, &digest, &length));
            // The one-shot function serves as the reference here, and other tests in this suite
            // compare it with OpenSSL. The conversion to long is there because iterator offsets
            // are signed.
            EXPECT_EQ(ourSha(Bytes(data.begin(), data.begin() + long(total))), hex(digest, 32))
                << "piece " << piece << " total " << total;
            moduleKernel->poolFree(pool, digest);
            ctx->header.release(ctx);
        }
    }
    moduleKernel->poolDestroy(pool);
}

// The keys are both shorter and longer than the 64-byte block. The two of 131 bytes must first be
// hashed down to 32 bytes, and one of them comes with a message that is also longer than a block.
TEST_P(WbDigestSha, HmacRfc4231) {
    struct Case {
        Bytes key;
        Bytes data;
        const char *mac;
        size_t compare;  // bytes compared (case 5 is truncated)
    } cases[] = {
        {Bytes(20, 0x0b), bytesOf("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7", 32},
        {bytesOf("Jefe"), bytesOf("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843", 32},
        {Bytes(20, 0xaa), Bytes(50, 0xdd),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe", 32},
        {Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23,
               24, 25},
         Bytes(50, 0xcd), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b", 32},
        {Bytes(20, 0x0c), bytesOf("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b",
         16},
        {Bytes(131, 0xaa), bytesOf("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54", 32},
        {Bytes(131, 0xaa),
         bytesOf("This is a test using a larger than block-size key and a larger than "
                 "block-size data. The key needs to be hashed before being used by the HMAC "
                 "algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2", 32},
    };
    // Counting from 1 makes the number in a failure message match the case number in the RFC.
    int number = 1;
    for (const auto &c : cases) {
        uint8_t mac[32];
        wbdigest::hmacSha256(c.key.data(), c.key.size(), c.data.data(), c.data.size(), mac);
        // The function writes all 32 bytes each time, and only the comparison is shortened: 16
        // bytes give the 32 hex digits that the truncated case lists.
        EXPECT_EQ(c.mac, hex(mac, c.compare)) << "case " << number;
        ++number;
    }
}

TEST_P(WbDigestSha, HmacKeyLengthsAndRandomInputsMatchOpenssl) {
    std::mt19937_64 rng(4231);
    // 64 bytes is used as it is, 65 is hashed first: both must agree.
    for (size_t keyLength : {0, 1, 32, 63, 64, 65, 200}) {
        const Bytes key = randomBytes(rng, keyLength);
        const Bytes message = randomBytes(rng, size_t(rng() % 300));
        uint8_t mac[32];
        wbdigest::hmacSha256(key.data(), key.size(), message.data(), message.size(), mac);
        EXPECT_EQ(opensslHmac(key, message), hex(mac, 32)) << "key length " << keyLength;
    }
    for (int round = 0; round < 100; ++round) {
        // Key lengths from 0 to 149 fall on both sides of the block size, so both ways of
        // preparing the key are used with messages of up to 5000 bytes.
        const Bytes key = randomBytes(rng, size_t(rng() % 150));
        const Bytes message = randomBytes(rng, size_t(rng() % 5001));
        uint8_t mac[32];
        wbdigest::hmacSha256(key.data(), key.size(), message.data(), message.size(), mac);
        ASSERT_EQ(opensslHmac(key, message), hex(mac, 32));
    }
}

// The last two messages, of 62 and 80 bytes, do not fit in one block once the 9 bytes of padding
// are added, so they also test the step from one block to the next.
TEST(WbDigestMd5, Rfc1321Suite) {
    struct Case {
        const char *message;
        const char *digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &c : cases) EXPECT_EQ(c.digest, ourMd5(bytesOf(c.message))) << c.message;
}

TEST(WbDigestMd5, BoundariesAndRandomInputsMatchOpenssl) {
    std::mt19937_64 rng(1321);
    // MD5 pads with a marker byte and an 8-byte length as SHA-256 does, so the same lengths around
    // 55, 64 and 119 are the critical ones. The lengths are tested by name because random ones
    // might miss them.
    for (size_t n : {32, 47, 55, 56, 57, 63, 64, 65, 119, 120, 1000}) {
        const Bytes data = randomBytes(rng, n);
        EXPECT_EQ(opensslDigest(EVP_md5(), data), ourMd5(data)) << "length " << n;
    }
    for (int round = 0; round < 300; ++round) {
        const Bytes data = randomBytes(rng, size_t(rng() % 5001));
        ASSERT_EQ(opensslDigest(EVP_md5(), data), ourMd5(data)) << "length " << data.size();
    }
}

// ---- the pool forms -----------------------------------------------------------

class WbDigestSlots : public ::testing::Test {
protected:
    // A failed assertion here keeps the test body from running, so the tests can use the kernel
    // and the pool without checking them again.
    void SetUp() override {
        ASSERT_NE(nullptr, vxtest::kernel());
        pool = vxtest::newPool("digest slots");
        ASSERT_NE(nullptr, pool);
    }
    // TearDown also runs when SetUp failed before the pool was made, hence the null check.
    void TearDown() override {
        if (pool) moduleKernel->poolDestroy(pool);
    }
    // Each test gets a new pool, so what one test leaves outstanding cannot disturb the counts in
    // the next.
    vxmkPool *pool = nullptr;
};

TEST_F(WbDigestSlots, Sha256OneShotHandsOutDigestAndNul) {
    // The count is taken before the call and compared after the free, which shows that the digest
    // was the only thing the call left in the pool.
    const uint64_t before = moduleKernel->poolOutstanding(pool);
    // Neither 99 is a value the call should give, so the checks prove that both outputs were
    // written on success too.
    uint64_t length = 99;
    uint32_t status = 99;
    uint8_t *digest = wbClientSHA256(nullptr, pool, 0, "abc", 3, &length, &status);
    ASSERT_NE(nullptr, digest);
    EXPECT_EQ(VX_OK, status);
    EXPECT_EQ(32u, length);
    EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", hex(digest, 32));
    EXPECT_EQ(0, digest[32]);
    moduleKernel->poolFree(pool, digest);
    EXPECT_EQ(before, moduleKernel->poolOutstanding(pool));

    // Empty input with no bytes at all is the empty message.
    digest = wbClientSHA256(nullptr, pool, 0, nullptr, 0, &length, &status);
    ASSERT_NE(nullptr, digest);
    EXPECT_EQ("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", hex(digest, 32));
    moduleKernel->poolFree(pool, digest);
}

// A failed call returns null, sets an error status and clears the length. The missing data is
// refused only because the length is 3 or 1; with length 0 a null pointer is a valid empty
// message.
TEST_F(WbDigestSlots, BadArgumentsHandOutNothing) {
    uint64_t length = 5;
    uint32_t status = 0;
    EXPECT_EQ(nullptr, wbClientSHA256(nullptr, nullptr, 0, "abc", 3, &length, &status));
    EXPECT_EQ(VX_E_INVALID, status);
    EXPECT_EQ(0u, length);
    // The status is set back to 0 before each call, or the error of the call before would make the
    // next check pass.
    status = 0;
    EXPECT_EQ(nullptr, wbClientSHA256(nullptr, pool, 0, nullptr, 3, &length, &status));
    EXPECT_EQ(VX_E_INVALID, status);
    status = 0;
    EXPECT_EQ(nullptr, wbClientMD5(pool, nullptr, 1, &length, &status));
    EXPECT_EQ(VX_E_INVALID, status);
    // The dummy address is never followed. It only shows that the failed call stores null, so a
    // caller cannot go on to release a stale pointer.
    sha256Cipher *ctx = reinterpret_cast<sha256Cipher *>(1);
    EXPECT_EQ(VX_E_INVALID, wbClientNewSHA256(nullptr, nullptr, nullptr, &ctx));
    EXPECT_EQ(nullptr, ctx);
}

TEST_F(WbDigestSlots, Md5HandsOutSixteenBytes) {
    uint64_t length = 0;
    uint32_t status = 1;
    // A 32-byte key, as customer-provided encryption keys are.
    const std::string key = "0123456789abcdef0123456789abcdef";
    uint8_t *digest = wbClientMD5(pool, key.data(), key.size(), &length, &status);
    ASSERT_NE(nullptr, digest);
    EXPECT_EQ(VX_OK, status);
    EXPECT_EQ(16u, length);
    EXPECT_EQ(opensslDigest(EVP_md5(), bytesOf(key)), hex(digest, 16));
    moduleKernel->poolFree(pool, digest);
}

// The module may be missing, and the context must work then too, so only the check of the release
// function depends on inst. The remaining header checks hold in both cases.
TEST_F(WbDigestSlots, ContextIsAnObjectFreedByItsLastRelease) {
    const uint64_t before = moduleKernel->poolOutstanding(pool);
    VXInstance *inst = static_cast<VXInstance *>(vxtest::loadModule("vxinstance"));
    sha256Cipher *ctx = nullptr;
    ASSERT_EQ(VX_OK, wbClientNewSHA256(inst, nullptr, pool, &ctx));
    ASSERT_NE(nullptr, ctx);
    EXPECT_EQ(VX_MAGIC, ctx->header.magic);
    EXPECT_STREQ("sha256Cipher", ctx->header.typeName);
    EXPECT_EQ(1u, ctx->header.refCount);
    EXPECT_EQ(VX_OBJECT_TAG, ctx->header.objectTag);
    EXPECT_EQ(pool, ctx->header.pool);
    EXPECT_TRUE(ctx->header.isA(ctx, "sha256Cipher"));
    EXPECT_FALSE(ctx->header.isA(ctx, "VXData"));
    if (inst) {
        // With an instance, the context uses the instance's own release function, which is why the
        // instance is let go only after the last release of the context.
        EXPECT_EQ(inst->vxInstanceRelease, ctx->header.release);
    }
    // A new context has buffered and compressed nothing, but its state already holds the SHA-256
    // start value. No separate start call is needed before the first update.
    EXPECT_EQ(0, ctx->buffered);
    EXPECT_EQ(0u, ctx->compressed);
    EXPECT_EQ(0x6a09e667u, ctx->state[0]);
    // An update with no bytes is allowed even with a null pointer, so callers need not filter out
    // empty pieces.
    EXPECT_EQ(VX_OK, ctx->sha256Update(ctx, nullptr, 0));
    // The count goes from 1 to 2. The first release brings it back to 1 and must keep the memory,
    // and only the second may return it to the pool.
    vxObjectRetain(ctx);
    ctx->header.release(ctx);
    EXPECT_GT(moduleKernel->poolOutstanding(pool), before) << "one reference still held";
    ctx->header.release(ctx);
    EXPECT_EQ(before, moduleKernel->poolOutstanding(pool));
    if (inst) inst->header.release(inst);
}

// A hand-made 8-bit string record over the caller's bytes.
VXU8String u8View(const std::string &text) {
    VXU8String s{};
    vxObjectInit(&s.header, VXU8STRING_TYPE, nullptr, nullptr);
    s.chars = const_cast<char *>(text.data());
    s.length = text.size();
    s.capacity = text.size();
    s.flags = VX_STRING_VIEW;
    return s;
}

TEST_F(WbDigestSlots, HmacTakesDataAndStringObjects) {
    VXInstance *inst = static_cast<VXInstance *>(vxtest::loadModule("vxinstance"));
    if (!inst) GTEST_SKIP() << "vxinstance module not built";
    // A blank string service with just its instance interface filled in is enough for the HMAC
    // calls here, so the vxstring module need not be loaded.
    vxstringInstance strings{};
    strings.instanceInterface = inst;

    const std::string keyText = "Jefe";
    const std::string messageText = "what do ya want for nothing?";
    vxStatus st = 0;
    VXData *keyData = inst->vxInstanceNewData(inst, pool, keyText.data(), keyText.size(), 0, 1, &st);
    // The key and message are the second RFC 4231 case, so the expected value is known
    // independently of this code. Here the key is a data object and the message a string object.
    ASSERT_NE(nullptr, keyData);
    VXU8String message = u8View(messageText);
    const std::string expected = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";

    VXData *mac = nullptr;
    ASSERT_EQ(VX_OK, wbClientHMACSHA256(&strings, nullptr, pool, 0, keyData, &message, &mac));
    ASSERT_NE(nullptr, mac);
    EXPECT_EQ(32u, mac->length);
    EXPECT_EQ(expected, hex(mac->bytes, 32));
    // The result is a new object owned by the caller. It must be released before the variable is
    // used again, or the pool count at the end would not be zero.
    mac->header.release(mac);

    // A string key and a data message give the same.
    VXU8String key = u8View(keyText);
    VXData *messageData =
        inst->vxInstanceNewData(inst, pool, messageText.data(), messageText.size(), 0, 1, &st);
    // Swapping the two kinds shows that key and message each accept both, and that the type is
    // looked up for each argument separately.
    ASSERT_EQ(VX_OK, wbClientHMACSHA256(&strings, nullptr, pool, 0, &key, messageData, &mac));
    EXPECT_EQ(expected, hex(mac->bytes, 32));
    mac->header.release(mac);

    // Any other object is refused and nothing is handed out.
    sha256Cipher *other = nullptr;
    // A hash context is a genuine object with a valid header but neither data nor a string, so the
    // refusal has to come from the type check.
    ASSERT_EQ(VX_OK, wbClientNewSHA256(inst, nullptr, pool, &other));
    mac = reinterpret_cast<VXData *>(1);
    EXPECT_EQ(VX_E_INVALID, wbClientHMACSHA256(&strings, nullptr, pool, 0, other, messageData, &mac));
    EXPECT_EQ(nullptr, mac);
    // The dummy is set again because the refused call before has already cleared the variable.
    mac = reinterpret_cast<VXData *>(1);
    EXPECT_EQ(VX_E_INVALID, wbClientHMACSHA256(&strings, nullptr, pool, 0, keyData, other, &mac));
    EXPECT_EQ(nullptr, mac);
    EXPECT_EQ(VX_E_INVALID, wbClientHMACSHA256(&strings, nullptr, pool, 0, nullptr, messageData, &mac));
    other->header.release(other);
    keyData->header.release(keyData);
    messageData->header.release(messageData);
    // The counts can be zero only if the refused calls left nothing behind, not even work done on
    // the valid argument. The instance goes last, after all the objects made through it.
    EXPECT_EQ(0u, moduleKernel->poolOutstanding(pool));
    inst->header.release(inst);
}

}  // namespace
