// SHA-256 (FIPS 180-4), HMAC-SHA256 (RFC 2104) and MD5 (RFC 1321).
//
// The SHA-256 block compression has two engines: the x86 SHA extensions
// (sha256rnds2 / sha256msg1 / sha256msg2) and portable C++.  The engine is
// picked once from CPUID at the first hash; setSha256Engine overrides it.
#include "digest.h"

#include <atomic>
#include <cstring>

#include <cpuid.h>
#include <immintrin.h>

#include "vxsupport.h"

namespace wbdigest {
namespace {

// Starting state in the order a to h. The streaming class, the one-shot hash and the cipher object
// all copy it; none of them compresses a block before doing so.
constexpr uint32_t kInitialState[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                       0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};

// The alignment is a requirement of the hardware engine: it loads four constants at a time with
// _mm_load_si128, which faults on an address that is not a multiple of 16. The portable engine
// reads the same table one word per round.
alignas(16) constexpr uint32_t kRound[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u,
    0xab1c5ed5u, 0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu,
    0x9bdc06a7u, 0xc19bf174u, 0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu,
    0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau, 0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u,
    0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u, 0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu,
    0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u, 0xa2bfe8a1u, 0xa81a664bu,
    0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u, 0x19a4c116u,
    0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u,
    0xc67178f2u};

// Both rotations need n from 1 to 31, since a shift by 32 is undefined for a 32-bit value. The
// callers here pass constants between 2 and 25.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// The hashes read words at any byte address of the caller's input, so memcpy stands in for a
// pointer cast that would demand alignment. On little-endian x86 the bytes 01 02 03 04 load as
// 0x04030201 and the swap gives 0x01020304, the big-endian order SHA-256 works in.
inline uint32_t loadBig32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}
// MD5 is little-endian, so the bytes of the host need no swap here or in the little-endian stores.
inline uint32_t loadLittle32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void storeBig32(uint8_t *p, uint32_t v) {
    v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}
inline void storeBig64(uint8_t *p, uint64_t v) {
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}
inline void storeLittle32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void storeLittle64(uint8_t *p, uint64_t v) { std::memcpy(p, &v, 8); }

// ---- engine selection ------------------------------------------------------

using CompressFn = void (*)(uint32_t *, const uint8_t *, size_t);

// True when the CPU has all three instruction sets named in WB_SHA_TARGET. SHA alone is not
// enough, because the hardware engine also uses byte shuffles and alignr (SSSE3) and a 16-bit
// blend (SSE4.1).
bool detectHardware() {
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 11
    // GCC knows the feature by name.
    __builtin_cpu_init();
    return __builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1") &&
           __builtin_cpu_supports("ssse3");
#else
    // Otherwise CPUID: leaf 1 ECX for SSSE3 and SSE4.1, leaf 7 EBX bit 29 for SHA.
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = (c & (1u << 9)) != 0;
    const bool sse41 = (c & (1u << 19)) != 0;
    if (!ssse3 || !sse41) return false;
    // Leaf 7 may be read only when the CPU reports it as supported; beyond the highest leaf the
    // registers do not describe these features and bit 29 would mean nothing.
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(7, 0, a, b, c, d);
    return (b & (1u << 29)) != 0;  // SHA extensions
#endif
}

// The local static runs the CPUID probe once, and C++ makes its initialisation thread-safe, so
// later calls only read the stored answer.
bool hardwareAvailable() {
    static const bool available = detectHardware();
    return available;
}

// Null means that no engine has been chosen yet. The pointer is shared by every SHA-256
// computation in the process, whichever interface started it.
std::atomic<CompressFn> selectedCompress{nullptr};

CompressFn automaticCompress() {
    return hardwareAvailable() ? &sha256CompressHardware : &sha256CompressPortable;
}

// Fills the selection on first use. Two threads that both find null derive the same engine from
// the same cached probe, so storing it twice gives the same result and no lock is needed.
inline CompressFn compressFn() {
    CompressFn fn = selectedCompress.load(std::memory_order_acquire);
    if (!fn) {
        fn = automaticCompress();
        selectedCompress.store(fn, std::memory_order_release);
    }
    return fn;
}

}  // namespace

// The choice applies from the next sha256Compress call on, even in the middle of a message: both
// engines take and leave the state as eight plain words a to h, so one can continue what the other
// began.
bool setSha256Engine(Sha256Engine engine) {
    switch (engine) {
    case Sha256Engine::Automatic:
        selectedCompress.store(automaticCompress(), std::memory_order_release);
        return true;
    case Sha256Engine::Portable:
        selectedCompress.store(&sha256CompressPortable, std::memory_order_release);
        return true;
    case Sha256Engine::Hardware:
        // Refusing here leaves the earlier selection in place. Storing the hardware engine on a
        // CPU without the instructions would end the next hash with an illegal instruction.
        if (!hardwareAvailable()) return false;
        selectedCompress.store(&sha256CompressHardware, std::memory_order_release);
        return true;
    }
    return false;
}

bool sha256HardwareAvailable() { return hardwareAvailable(); }

// Asks through compressFn, so a call before the first hash makes the automatic choice rather than
// comparing against null.
bool sha256UsesHardware() { return compressFn() == &sha256CompressHardware; }

// The single entry to the engines for the rest of the code. It adds nblocks * 64 bytes to state
// without padding or counting, which are left to the callers. Zero blocks is a no-op, so callers
// can pass length / 64 unchecked, even with a null pointer for empty input.
void sha256Compress(uint32_t state[8], const uint8_t *blocks, size_t nblocks) {
    if (nblocks) compressFn()(state, blocks, nblocks);
}

void secureZero(void *data, size_t length) {
    if (!data || !length) return;
    std::memset(data, 0, length);
    // Keeps the stores: the compiler must assume the memory is read here.
    __asm__ __volatile__("" : : "r"(data) : "memory");
}

// ---- portable compression ----------------------------------------------------

void sha256CompressPortable(uint32_t state[8], const uint8_t *p, size_t nblocks) {
    // The message schedule: words 0 to 15 are the block itself and each later word mixes four
    // earlier ones, for example w[16] from w[0], w[1], w[9] and w[14]. All sums wrap modulo 2^32,
    // which unsigned arithmetic guarantees.
    uint32_t w[64];
    while (nblocks--) {
        for (int i = 0; i < 16; ++i) w[i] = loadBig32(p + 4 * i);
        for (int i = 16; i < 64; ++i) {
            const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 64; ++i) {
            const uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
            // For each bit, ch takes f where e is 1 and g where e is 0; maj below takes the value
            // that at least two of a, b and c share.
            const uint32_t ch = (e & f) ^ (~e & g);
            const uint32_t t1 = h + s1 + ch + kRound[i] + w[i];
            const uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
            const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
            const uint32_t t2 = s0 + maj;
            // The working variables shift down one place per round, and only e and a receive new
            // values. The order matters: h to a is assigned from the far end, so each variable is
            // read before it is overwritten.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // The block's result is added to the state it started from, not stored over it; this sum
        // is the chaining value for the next block.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
        p += 64;
    }
    // The schedule holds the message words in clear, and for HMAC the padded key as well, so it is
    // wiped once after the last block.
    secureZero(w, sizeof w);
}

// ---- SHA extensions ------------------------------------------------------------
//
// The state lives in two registers, ABEF and CDGH.  Each group of four rounds
// takes one message vector; the schedule of the next vectors is computed
// alongside (msg1 three groups ahead, msg2 one group ahead).

#define WB_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// First two rounds of group g: adds the constants 4g to 4g+3 to the message words and runs rounds
// on the low two sums. The instruction returns the new ABEF, while the old ABEF becomes the new
// CDGH. The result therefore goes into state1, and the two registers have swapped roles until
// WB_SHA_SECOND.
#define WB_SHA_ROUNDS(g, cur)                                                       \
    msg = _mm_add_epi32(cur, _mm_load_si128(reinterpret_cast<const __m128i *>(&kRound[4 * (g)]))); \
    state1 = _mm_sha256rnds2_epu32(state1, state0, msg);

// Last two rounds of the group. The shuffle 0x0e brings the high two sums into the low half, where
// the instruction reads them, and the second swap of roles puts ABEF back in state0 and CDGH in
// state1. It depends on msg from WB_SHA_ROUNDS, so nothing between the two may change msg.
#define WB_SHA_SECOND()                                      \
    msg = _mm_shuffle_epi32(msg, 0x0e);                      \
    state0 = _mm_sha256rnds2_epu32(state0, state1, msg);

// next += alignr(cur, prev) then msg2; used from group 3 to group 14.
#define WB_SHA_MSG2(next, cur, prev)                         \
    tmp = _mm_alignr_epi8(cur, prev, 4);                     \
    next = _mm_add_epi32(next, tmp);                         \
    next = _mm_sha256msg2_epu32(next, cur);

// Must run only where hardwareAvailable() is true. Input and state may have any alignment, as both
// are read with unaligned loads. The state stays in the registers across blocks and is rearranged
// only at entry and exit.
WB_SHA_TARGET void sha256CompressHardware(uint32_t state[8], const uint8_t *p, size_t nblocks) {
    // Reverses the bytes inside each 32-bit lane: the lowest four index bytes are 03 02 01 00,
    // then 07 06 05 04. This is the vector form of loadBig32.
    const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&state[0]));  // DCBA
    __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&state[4]));  // HGFE
    tmp = _mm_shuffle_epi32(tmp, 0xb1);                   // CDAB
    state1 = _mm_shuffle_epi32(state1, 0x1b);             // EFGH
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);     // ABEF
    state1 = _mm_blend_epi16(state1, tmp, 0xf0);          // CDGH

    while (nblocks--) {
        // Kept for the addition at the end of the block, since the rounds overwrite both
        // registers.
        const __m128i abefSave = state0;
        const __m128i cdghSave = state1;
        __m128i msg;
        __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), mask);
        __m128i m1 =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16)), mask);
        __m128i m2 =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 32)), mask);
        __m128i m3 =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 48)), mask);

        // 0-3
        WB_SHA_ROUNDS(0, m0);
        // Nothing to schedule yet: the first four groups consume the block's own words, and msg1
        // needs the following vector as well, so it starts with the next group.
        WB_SHA_SECOND();
        // 4-7
        WB_SHA_ROUNDS(1, m1);
        WB_SHA_SECOND();
        // Begins w[16..19] in the register of w[0..3]: msg1 adds the small sigma of w[1..4] to
        // them. Only four vectors are ever live, so each register is reused for the words sixteen
        // places later.
        m0 = _mm_sha256msg1_epu32(m0, m1);
        // 8-11
        WB_SHA_ROUNDS(2, m2);
        WB_SHA_SECOND();
        m1 = _mm_sha256msg1_epu32(m1, m2);
        // 12-15
        WB_SHA_ROUNDS(3, m3);
        // Completes w[16..19]. The alignr of m3 and m2 yields w[9..12], the term seven places
        // back, and msg2 adds the sigma of the words two places back: w[14] and w[15] from m3,
        // then the new w[16] and w[17], which the instruction derives itself.
        WB_SHA_MSG2(m0, m3, m2);
        WB_SHA_SECOND();
        // This must come after WB_SHA_MSG2, which reads w[9..11] from m2 as they were; msg1
        // overwrites that register. The same order holds in each later group that has both steps.
        m2 = _mm_sha256msg1_epu32(m2, m3);
        // 16-19
        WB_SHA_ROUNDS(4, m0);
        WB_SHA_MSG2(m1, m0, m3);
        WB_SHA_SECOND();
        m3 = _mm_sha256msg1_epu32(m3, m0);
        // 20-23
        WB_SHA_ROUNDS(5, m1);
        WB_SHA_MSG2(m2, m1, m0);
        WB_SHA_SECOND();
        m0 = _mm_sha256msg1_epu32(m0, m1);
        // 24-27
        WB_SHA_ROUNDS(6, m2);
        WB_SHA_MSG2(m3, m2, m1);
        WB_SHA_SECOND();
        m1 = _mm_sha256msg1_epu32(m1, m2);
        // 28-31
        WB_SHA_ROUNDS(7, m3);
        WB_SHA_MSG2(m0, m3, m2);
        WB_SHA_SECOND();
        m2 = _mm_sha256msg1_epu32(m2, m3);
        // 32-35
        WB_SHA_ROUNDS(8, m0);
        WB_SHA_MSG2(m1, m0, m3);
        WB_SHA_SECOND();
        m3 = _mm_sha256msg1_epu32(m3, m0);
        // 36-39
        WB_SHA_ROUNDS(9, m1);
        WB_SHA_MSG2(m2, m1, m0);
        WB_SHA_SECOND();
        m0 = _mm_sha256msg1_epu32(m0, m1);
        // 40-43
        WB_SHA_ROUNDS(10, m2);
        WB_SHA_MSG2(m3, m2, m1);
        WB_SHA_SECOND();
        m1 = _mm_sha256msg1_epu32(m1, m2);
        // 44-47
        WB_SHA_ROUNDS(11, m3);
        WB_SHA_MSG2(m0, m3, m2);
        WB_SHA_SECOND();
        m2 = _mm_sha256msg1_epu32(m2, m3);
        // 48-51
        WB_SHA_ROUNDS(12, m0);
        WB_SHA_MSG2(m1, m0, m3);
        WB_SHA_SECOND();
        m3 = _mm_sha256msg1_epu32(m3, m0);
        // 52-55
        WB_SHA_ROUNDS(13, m1);
        WB_SHA_MSG2(m2, m1, m0);
        // No msg1 from here on. The last vector, w[60..63], had its msg1 step in the group before
        // and is completed in the next group; there are no words after it to prepare.
        WB_SHA_SECOND();
        // 56-59
        WB_SHA_ROUNDS(14, m2);
        WB_SHA_MSG2(m3, m2, m1);
        WB_SHA_SECOND();
        // 60-63
        WB_SHA_ROUNDS(15, m3);
        WB_SHA_SECOND();

        // Adds the state from before the block, as the portable engine does word by word; lanes
        // line up because both registers are back in their own roles after sixteen full groups.
        state0 = _mm_add_epi32(state0, abefSave);
        state1 = _mm_add_epi32(state1, cdghSave);
        p += 64;
    }

    // Undoes the entry shuffles so that memory again holds a to h in order, the form which the
    // portable engine and writeDigest expect.
    tmp = _mm_shuffle_epi32(state0, 0x1b);                // FEBA
    state1 = _mm_shuffle_epi32(state1, 0xb1);             // DCHG
    state0 = _mm_blend_epi16(tmp, state1, 0xf0);          // DCBA
    state1 = _mm_alignr_epi8(state1, tmp, 8);             // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i *>(&state[0]), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(&state[4]), state1);
}

#undef WB_SHA_ROUNDS
#undef WB_SHA_SECOND
#undef WB_SHA_MSG2
#undef WB_SHA_TARGET

// ---- streaming SHA-256 -------------------------------------------------------

namespace {

// Appends the padding of a message of total bytes to the tail (tailLength
// bytes, below 64) held in block and compresses what remains.
void sha256FinishTail(uint32_t state[8], uint8_t block[64], size_t tailLength,
                      uint64_t totalBytes) {
    // Writing the marker first is possible because the tail is below 64 bytes. The last 8 bytes of
    // the final block belong to the length, so the marker and tail may fill 56 at most: a 55-byte
    // tail fits in one block, while a 56-byte tail makes 57 and needs a second.
    block[tailLength++] = 0x80;
    if (tailLength > 56) {
        std::memset(block + tailLength, 0, 64 - tailLength);
        sha256Compress(state, block, 1);
        tailLength = 0;
    }
    // For a 3-byte message the marker sits at byte 3, zeros run from 4 to 55, and the length field
    // holds 24. In the two-block case tailLength is 0 by now and the first 56 bytes are all zeros.
    std::memset(block + tailLength, 0, 56 - tailLength);
    // The length is counted in bits and covers the whole message, not just the tail, so callers
    // must pass the total including blocks already compressed.
    storeBig64(block + 56, totalBytes * 8u);
    sha256Compress(state, block, 1);
}

void writeDigest(const uint32_t state[8], uint8_t digest[32]) {
    for (int i = 0; i < 8; ++i) storeBig32(digest + 4 * i, state[i]);
}

}  // namespace

// Covers an object dropped before finish, when the state and a partial block still reflect the
// input; hmacSha256 relies on it for its two hashers.
Sha256::~Sha256() {
    secureZero(state_, sizeof state_);
    secureZero(block_, sizeof block_);
}

// Leaves block_ alone: with buffered_ at 0 its old bytes are never read. Wiping it is done by
// finish and the destructor.
void Sha256::reset() {
    std::memcpy(state_, kInitialState, sizeof state_);
    buffered_ = 0;
    total_ = 0;
}

// Between calls buffered_ stays below 64, because a block is compressed as soon as it is full;
// sha256FinishTail needs that. With 60 bytes buffered and 200 coming in, 4 complete the buffer,
// 192 go straight from the input as three blocks, and 4 are kept.
void Sha256::update(const void *data, size_t length) {
    if (!length) return;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    total_ += length;
    if (buffered_) {
        const size_t take = length < 64 - buffered_ ? length : 64 - buffered_;
        std::memcpy(block_ + buffered_, p, take);
        buffered_ += take;
        p += take;
        length -= take;
        // The input ran out before the block was full, so everything is already stored and
        // counted.
        if (buffered_ < 64) return;
        sha256Compress(state_, block_, 1);
        buffered_ = 0;
    }
    const size_t whole = length / 64;
    sha256Compress(state_, p, whole);
    p += whole * 64;
    length -= whole * 64;
    if (length) {
        std::memcpy(block_, p, length);
        buffered_ = length;
    }
}

// Writes the digest and returns the object to its starting state, so it can hash a new message
// without a further call.
void Sha256::finish(uint8_t digest[32]) {
    sha256FinishTail(state_, block_, buffered_, total_);
    writeDigest(state_, digest);
    secureZero(block_, sizeof block_);
    reset();
}

// Works without a Sha256 object: whole blocks are compressed in place and only the tail, 0 to 63
// bytes, is copied. Null data is accepted with length 0, as no path then reads it.
void sha256(const void *data, size_t length, uint8_t digest[32]) {
    uint32_t state[8];
    std::memcpy(state, kInitialState, sizeof state);
    const uint8_t *p = static_cast<const uint8_t *>(data);
    const size_t whole = length / 64;
    sha256Compress(state, p, whole);
    uint8_t block[64];
    const size_t tail = length - whole * 64;
    // An empty tail skips the copy, since memcpy must not be given a null pointer even for zero
    // bytes.
    if (tail) std::memcpy(block, p + whole * 64, tail);
    sha256FinishTail(state, block, tail, length);
    writeDigest(state, digest);
    secureZero(block, sizeof block);
    secureZero(state, sizeof state);
}

// Computes H(key ^ 0x5c.. || H(key ^ 0x36.. || message)) with the key extended to one 64-byte
// block. The digest is written last, after key and message have been read.
void hmacSha256(const void *key, size_t keyLength, const void *message, size_t messageLength,
                uint8_t digest[32]) {
    uint8_t pad[64] = {};
    // Only a key longer than a block is hashed first: 64 bytes are used as they are, 65 bytes
    // become their 32-byte digest. In each case the zeros of the initialiser fill the rest of the
    // pad.
    if (keyLength > 64) {
        sha256(key, keyLength, pad);
    } else if (keyLength) {
        std::memcpy(pad, key, keyLength);
    }
    for (uint8_t &b : pad) b ^= 0x36;
    Sha256 inner;
    inner.update(pad, sizeof pad);
    inner.update(message, messageLength);
    uint8_t innerDigest[32];
    inner.finish(innerDigest);
    // Switches the pad from inner to outer without keeping the key: XOR with 0x36 again cancels
    // the first mask and 0x5c applies the second. A key byte 0x01 was 0x37 and becomes 0x5d.
    for (uint8_t &b : pad) b ^= 0x36 ^ 0x5c;
    Sha256 outer;
    outer.update(pad, sizeof pad);
    outer.update(innerDigest, sizeof innerDigest);
    outer.finish(digest);
    // The pad is one XOR away from the key, so it is wiped along with the inner digest.
    secureZero(pad, sizeof pad);
    secureZero(innerDigest, sizeof innerDigest);
}

// ---- MD5 -------------------------------------------------------------------------

namespace {

// F and G are bitwise selections written with one operation fewer than the usual and/or form. In F
// a set bit of x gives y ^ z ^ z = y and a clear bit leaves z; G does the same with z choosing
// between x and y.
#define WB_MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define WB_MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define WB_MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define WB_MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// Changes only its first register argument. The calls rotate the argument order instead of moving
// values between registers, so four steps update each register once. The expansion ends in a
// semicolon, so the calls carry none.
#define WB_MD5_STEP(f, a, b, c, d, x, t, s) \
    (a) += f((b), (c), (d)) + (x) + (t);    \
    (a) = rotl((a), (s));                   \
    (a) += (b);

// Takes whole blocks only and does no padding. The registers carry the state from block to block
// and are stored back once at the end.
void md5Compress(uint32_t state[4], const uint8_t *p, size_t nblocks) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    while (nblocks--) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i) x[i] = loadLittle32(p + 4 * i);
        const uint32_t sa = a, sb = b, sc = c, sd = d;

        // Four rounds of sixteen steps, each round with its own function and shift set. The order
        // of words differs too: the index advances by 1 from 0, then by 5 from 1, by 3 from 5 and
        // by 7 from 0, all modulo 16, so every round uses each word once.
        WB_MD5_STEP(WB_MD5_F, a, b, c, d, x[0], 0xd76aa478u, 7)
        WB_MD5_STEP(WB_MD5_F, d, a, b, c, x[1], 0xe8c7b756u, 12)
        WB_MD5_STEP(WB_MD5_F, c, d, a, b, x[2], 0x242070dbu, 17)
        WB_MD5_STEP(WB_MD5_F, b, c, d, a, x[3], 0xc1bdceeeu, 22)
        WB_MD5_STEP(WB_MD5_F, a, b, c, d, x[4], 0xf57c0fafu, 7)
        WB_MD5_STEP(WB_MD5_F, d, a, b, c, x[5], 0x4787c62au, 12)
        WB_MD5_STEP(WB_MD5_F, c, d, a, b, x[6], 0xa8304613u, 17)
        WB_MD5_STEP(WB_MD5_F, b, c, d, a, x[7], 0xfd469501u, 22)
        WB_MD5_STEP(WB_MD5_F, a, b, c, d, x[8], 0x698098d8u, 7)
        WB_MD5_STEP(WB_MD5_F, d, a, b, c, x[9], 0x8b44f7afu, 12)
        WB_MD5_STEP(WB_MD5_F, c, d, a, b, x[10], 0xffff5bb1u, 17)
        WB_MD5_STEP(WB_MD5_F, b, c, d, a, x[11], 0x895cd7beu, 22)
        WB_MD5_STEP(WB_MD5_F, a, b, c, d, x[12], 0x6b901122u, 7)
        WB_MD5_STEP(WB_MD5_F, d, a, b, c, x[13], 0xfd987193u, 12)
        WB_MD5_STEP(WB_MD5_F, c, d, a, b, x[14], 0xa679438eu, 17)
        WB_MD5_STEP(WB_MD5_F, b, c, d, a, x[15], 0x49b40821u, 22)

        WB_MD5_STEP(WB_MD5_G, a, b, c, d, x[1], 0xf61e2562u, 5)
        WB_MD5_STEP(WB_MD5_G, d, a, b, c, x[6], 0xc040b340u, 9)
        WB_MD5_STEP(WB_MD5_G, c, d, a, b, x[11], 0x265e5a51u, 14)
        WB_MD5_STEP(WB_MD5_G, b, c, d, a, x[0], 0xe9b6c7aau, 20)
        WB_MD5_STEP(WB_MD5_G, a, b, c, d, x[5], 0xd62f105du, 5)
        WB_MD5_STEP(WB_MD5_G, d, a, b, c, x[10], 0x02441453u, 9)
        WB_MD5_STEP(WB_MD5_G, c, d, a, b, x[15], 0xd8a1e681u, 14)
        WB_MD5_STEP(WB_MD5_G, b, c, d, a, x[4], 0xe7d3fbc8u, 20)
        WB_MD5_STEP(WB_MD5_G, a, b, c, d, x[9], 0x21e1cde6u, 5)
        WB_MD5_STEP(WB_MD5_G, d, a, b, c, x[14], 0xc33707d6u, 9)
        WB_MD5_STEP(WB_MD5_G, c, d, a, b, x[3], 0xf4d50d87u, 14)
        WB_MD5_STEP(WB_MD5_G, b, c, d, a, x[8], 0x455a14edu, 20)
        WB_MD5_STEP(WB_MD5_G, a, b, c, d, x[13], 0xa9e3e905u, 5)
        WB_MD5_STEP(WB_MD5_G, d, a, b, c, x[2], 0xfcefa3f8u, 9)
        WB_MD5_STEP(WB_MD5_G, c, d, a, b, x[7], 0x676f02d9u, 14)
        WB_MD5_STEP(WB_MD5_G, b, c, d, a, x[12], 0x8d2a4c8au, 20)

        WB_MD5_STEP(WB_MD5_H, a, b, c, d, x[5], 0xfffa3942u, 4)
        WB_MD5_STEP(WB_MD5_H, d, a, b, c, x[8], 0x8771f681u, 11)
        WB_MD5_STEP(WB_MD5_H, c, d, a, b, x[11], 0x6d9d6122u, 16)
        WB_MD5_STEP(WB_MD5_H, b, c, d, a, x[14], 0xfde5380cu, 23)
        WB_MD5_STEP(WB_MD5_H, a, b, c, d, x[1], 0xa4beea44u, 4)
        WB_MD5_STEP(WB_MD5_H, d, a, b, c, x[4], 0x4bdecfa9u, 11)
        WB_MD5_STEP(WB_MD5_H, c, d, a, b, x[7], 0xf6bb4b60u, 16)
        WB_MD5_STEP(WB_MD5_H, b, c, d, a, x[10], 0xbebfbc70u, 23)
        WB_MD5_STEP(WB_MD5_H, a, b, c, d, x[13], 0x289b7ec6u, 4)
        WB_MD5_STEP(WB_MD5_H, d, a, b, c, x[0], 0xeaa127fau, 11)
        WB_MD5_STEP(WB_MD5_H, c, d, a, b, x[3], 0xd4ef3085u, 16)
        WB_MD5_STEP(WB_MD5_H, b, c, d, a, x[6], 0x04881d05u, 23)
        WB_MD5_STEP(WB_MD5_H, a, b, c, d, x[9], 0xd9d4d039u, 4)
        WB_MD5_STEP(WB_MD5_H, d, a, b, c, x[12], 0xe6db99e5u, 11)
        WB_MD5_STEP(WB_MD5_H, c, d, a, b, x[15], 0x1fa27cf8u, 16)
        WB_MD5_STEP(WB_MD5_H, b, c, d, a, x[2], 0xc4ac5665u, 23)

        WB_MD5_STEP(WB_MD5_I, a, b, c, d, x[0], 0xf4292244u, 6)
        WB_MD5_STEP(WB_MD5_I, d, a, b, c, x[7], 0x432aff97u, 10)
        WB_MD5_STEP(WB_MD5_I, c, d, a, b, x[14], 0xab9423a7u, 15)
        WB_MD5_STEP(WB_MD5_I, b, c, d, a, x[5], 0xfc93a039u, 21)
        WB_MD5_STEP(WB_MD5_I, a, b, c, d, x[12], 0x655b59c3u, 6)
        WB_MD5_STEP(WB_MD5_I, d, a, b, c, x[3], 0x8f0ccc92u, 10)
        WB_MD5_STEP(WB_MD5_I, c, d, a, b, x[10], 0xffeff47du, 15)
        WB_MD5_STEP(WB_MD5_I, b, c, d, a, x[1], 0x85845dd1u, 21)
        WB_MD5_STEP(WB_MD5_I, a, b, c, d, x[8], 0x6fa87e4fu, 6)
        WB_MD5_STEP(WB_MD5_I, d, a, b, c, x[15], 0xfe2ce6e0u, 10)
        WB_MD5_STEP(WB_MD5_I, c, d, a, b, x[6], 0xa3014314u, 15)
        WB_MD5_STEP(WB_MD5_I, b, c, d, a, x[13], 0x4e0811a1u, 21)
        WB_MD5_STEP(WB_MD5_I, a, b, c, d, x[4], 0xf7537e82u, 6)
        WB_MD5_STEP(WB_MD5_I, d, a, b, c, x[11], 0xbd3af235u, 10)
        WB_MD5_STEP(WB_MD5_I, c, d, a, b, x[2], 0x2ad7d2bbu, 15)
        WB_MD5_STEP(WB_MD5_I, b, c, d, a, x[9], 0xeb86d391u, 21)

        a += sa;
        b += sb;
        c += sc;
        d += sd;
        p += 64;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

#undef WB_MD5_F
#undef WB_MD5_G
#undef WB_MD5_H
#undef WB_MD5_I
#undef WB_MD5_STEP

}  // namespace

void md5(const void *data, size_t length, uint8_t digest[16]) {
    uint32_t state[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
    const uint8_t *p = static_cast<const uint8_t *>(data);
    const size_t whole = length / 64;
    if (whole) md5Compress(state, p, whole);
    // Only the tail is copied: it gets 0x80, zeros to 56 modulo 64 and the
    // 64-bit little-endian bit length.
    uint8_t block[128] = {};
    const size_t tail = length - whole * 64;
    if (tail) std::memcpy(block, p + whole * 64, tail);
    block[tail] = 0x80;
    // One extra block is needed when tail and marker leave fewer than 8 bytes for the length: a
    // tail of 55 gives 64 bytes, a tail of 56 gives 128. The unused part of the buffer is already
    // zero from its initialiser.
    const size_t padded = tail + 1 > 56 ? 128 : 64;
    storeLittle64(block + padded - 8, static_cast<uint64_t>(length) * 8u);
    md5Compress(state, block, padded / 64);
    for (int i = 0; i < 4; ++i) storeLittle32(digest + 4 * i, state[i]);
    secureZero(block, sizeof block);
}

}  // namespace wbdigest

// ---- the HTTP client's slot functions ------------------------------------------

using wbdigest::secureZero;

namespace {

// The bytes of a data object or an 8-bit string object.
bool objectBytes(void *object, const uint8_t **bytes, uint64_t *length) {
    // The outputs are written only on success. A null pointer is accepted when the length is 0,
    // which the hash functions treat as empty input; null with a length is refused before anything
    // can read it.
    if (!object) return false;
    if (vxObjectIsA(object, VX_DATA_TYPE)) {
        const VXData *data = static_cast<const VXData *>(object);
        if (!data->bytes && data->length) return false;
        *bytes = data->bytes;
        *length = data->length;
        return true;
    }
    if (vxObjectIsA(object, VXU8STRING_TYPE)) {
        const VXU8String *text = static_cast<const VXU8String *>(object);
        if (!text->chars && text->length) return false;
        *bytes = reinterpret_cast<const uint8_t *>(text->chars);
        *length = text->length;
        return true;
    }
    return false;
}

// n digest bytes copied into a pool block of n + 1 (a NUL after them).
uint8_t *poolDigest(vxmkPool *pool, const uint8_t *digest, uint64_t n, uint32_t *status) {
    // The extra byte holds the NUL, which is not part of the digest and is not counted in the
    // length reported to the caller. The block belongs to the pool passed in.
    uint8_t *out = static_cast<uint8_t *>(vxmkPoolAlloc(pool, n + 1, 0));
    if (!out) {
        if (status) *status = VX_E_NOMEM;
        return nullptr;
    }
    std::memcpy(out, digest, n);
    out[n] = 0;
    if (status) *status = VX_OK;
    return out;
}

}  // namespace

extern "C" {

uint8_t *wbClientSHA256(void *eeam, vxmkPool *pool, uint64_t reserved, const void *bytes,
                        uint64_t length, uint64_t *digestLength, uint32_t *status) {
    (void)eeam;
    (void)reserved;
    // Cleared before any check, so a caller who looks at the length after a failure finds 0. Both
    // digestLength and status may be null.
    if (digestLength) *digestLength = 0;
    // Null bytes with length 0 is a valid request and yields the digest of the empty message.
    if (!pool || (!bytes && length)) {
        if (status) *status = VX_E_INVALID;
        return nullptr;
    }
    uint8_t digest[32];
    wbdigest::sha256(bytes, length, digest);
    uint8_t *out = poolDigest(pool, digest, 32, status);
    if (out && digestLength) *digestLength = 32;
    return out;
}

vxStatus wbClientHMACSHA256(vxstringInstance *strings, void *eeam, vxmkPool *pool,
                            uint64_t reserved, void *key, void *message, VXData **out) {
    (void)eeam;
    (void)reserved;
    // Without out there is nowhere to report a result; once it is known to exist it is cleared, so
    // each later failure leaves it null.
    if (!out) return VX_E_INVALID;
    *out = nullptr;
    const uint8_t *keyBytes = nullptr, *messageBytes = nullptr;
    uint64_t keyLength = 0, messageLength = 0;
    if (!strings || !pool) return VX_E_INVALID;
    if (!objectBytes(key, &keyBytes, &keyLength)) return VX_E_INVALID;
    if (!objectBytes(message, &messageBytes, &messageLength)) return VX_E_INVALID;
    // The data object is made by the instance behind strings. This is checked before the hash, so
    // no keyed digest is computed when it could not be returned.
    VXInstance *instance = static_cast<VXInstance *>(strings->instanceInterface);
    if (!instance || !instance->vxInstanceNewData) return VX_E_NOTAVAIL;

    uint8_t digest[32];
    wbdigest::hmacSha256(keyBytes, keyLength, messageBytes, messageLength, digest);
    vxStatus status = VX_OK;
    VXData *data = instance->vxInstanceNewData(instance, pool, digest, 32, 0, 1, &status);
    // Wiped before the result is examined, so the stack copy goes on the failure path too.
    secureZero(digest, sizeof digest);
    // A null object with a status of 0 would otherwise look like success, so it is reported as out
    // of memory.
    if (!data) return status ? status : VX_E_NOMEM;
    *out = data;
    return VX_OK;
}

// Builds a streaming hasher as a pool object. Callers feed it through the sha256Update and
// sha256Final slots; instance may be null.
vxStatus wbClientNewSHA256(VXInstance *instance, void *eeam, vxmkPool *pool,
                           sha256Cipher **out) {
    (void)eeam;
    if (!out) return VX_E_INVALID;
    *out = nullptr;
    if (!pool) return VX_E_INVALID;
    auto *ctx = static_cast<sha256Cipher *>(vxmkPoolAlloc(pool, sizeof(sha256Cipher),
                                                          VX_ALLOC_ZERO));
    if (!ctx) return VX_E_NOMEM;
    vxObjectInit(&ctx->header, WB_SHA256_CIPHER_TYPE, &sha256Destroy, pool);
    // Both functions are replaced together or not at all, so release and isA come from the same
    // source. Otherwise the object keeps what vxObjectInit set up.
    if (instance && instance->vxInstanceRelease && instance->vxInstanceIsA) {
        ctx->header.release = instance->vxInstanceRelease;
        ctx->header.isA = instance->vxInstanceIsA;
    }
    ctx->sha256Update = &sha256Update;
    ctx->sha256Final = &sha256Final;
    ctx->buffered = 0;
    ctx->compressed = 0;
    // The allocation is zeroed, but a hash cannot start from a zero state; this copy must happen
    // before the first update.
    std::memcpy(ctx->state, wbdigest::kInitialState, sizeof ctx->state);
    *out = ctx;
    return VX_OK;
}

// A filled buffer is compressed only when more input follows in the same
// call, so after any input the buffer holds 1 to 64 bytes.
vxStatus sha256Update(sha256Cipher *ctx, const void *bytes, uint64_t length) {
    // An empty update changes nothing, so it succeeds before bytes is checked and may come with a
    // null pointer.
    if (!ctx || !length) return VX_OK;
    if (!bytes) return VX_E_INVALID;
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    if (ctx->buffered > 0) {
        // A full buffer from an earlier call can go now, because this call is known to bring more
        // input.
        if (ctx->buffered == 64) {
            wbdigest::sha256Compress(ctx->state, ctx->block, 1);
            ctx->compressed += 64;
            ctx->buffered = 0;
        } else {
            const uint64_t room = 64u - static_cast<uint64_t>(ctx->buffered);
            const uint64_t take = length < room ? length : room;
            std::memcpy(ctx->block + ctx->buffered, p, take);
            ctx->buffered += static_cast<int32_t>(take);
            p += take;
            length -= take;
            // May return with exactly 64 bytes held; they wait for the next update or for
            // sha256Final. Past this point input remains and the buffer is full, so it can be
            // compressed.
            if (!length) return VX_OK;
            wbdigest::sha256Compress(ctx->state, ctx->block, 1);
            ctx->compressed += 64;
            ctx->buffered = 0;
        }
    }
    // Whole blocks straight from the input while more than 64 bytes remain.
    const uint64_t whole = length > 64 ? (length - 1) / 64 : 0;
    wbdigest::sha256Compress(ctx->state, p, whole);
    ctx->compressed += whole * 64;
    p += whole * 64;
    length -= whole * 64;
    std::memcpy(ctx->block, p, length);
    ctx->buffered = static_cast<int32_t>(length);
    return VX_OK;
}

// Ends the hash and returns 32 bytes and a NUL from pool, which need not be the object's own pool.
// Unlike Sha256::finish it does not restore the starting state, so an object yields one digest.
vxStatus sha256Final(sha256Cipher *ctx, vxmkPool *pool, uint8_t **digest, uint64_t *length) {
    if (digest) *digest = nullptr;
    if (length) *length = 0;
    if (!ctx || !pool || !digest) return VX_E_INVALID;
    // Allocated before the state is touched: when this fails, the hash is intact and the call can
    // be repeated.
    uint8_t *out = static_cast<uint8_t *>(vxmkPoolAlloc(pool, 33, 0));
    if (!out) return VX_E_NOMEM;
    // Taken before the full buffer is compressed below, so it needs no correction there: 128 bytes
    // of input are 64 compressed plus 64 buffered.
    const uint64_t total = ctx->compressed + static_cast<uint64_t>(ctx->buffered);
    size_t tail = static_cast<size_t>(ctx->buffered);
    // sha256FinishTail needs a tail below 64 to have room for the marker, but sha256Update may
    // leave a full buffer. That block is compressed first and the padding then forms a block of
    // its own.
    if (tail == 64) {
        wbdigest::sha256Compress(ctx->state, ctx->block, 1);
        tail = 0;
    }
    wbdigest::sha256FinishTail(ctx->state, ctx->block, tail, total);
    wbdigest::writeDigest(ctx->state, out);
    out[32] = 0;
    // The state is consumed; nothing of the input stays behind.
    secureZero(ctx->block, sizeof ctx->block);
    secureZero(ctx->state, sizeof ctx->state);
    ctx->buffered = 0;
    ctx->compressed = 0;
    *digest = out;
    if (length) *length = 32;
    return VX_OK;
}

// The pool is read from the header before the object is freed, and the wipe comes before the free
// because the memory cannot be touched afterwards. This covers objects released without
// sha256Final.
vxStatus sha256Destroy(void *object) {
    auto *ctx = static_cast<sha256Cipher *>(object);
    if (!ctx) return VX_OK;
    vxmkPool *pool = ctx->header.pool;
    secureZero(ctx->block, sizeof ctx->block);
    secureZero(ctx->state, sizeof ctx->state);
    if (pool) vxmkPoolFree(pool, ctx);
    return VX_OK;
}

// Follows the same rules for null input, length and status as wbClientSHA256, but the block is
// exactly 16 bytes with no NUL after the digest, so it must not be handled as a terminated string.
uint8_t *wbClientMD5(vxmkPool *pool, const void *bytes, uint64_t length,
                     uint64_t *digestLength, uint32_t *status) {
    if (digestLength) *digestLength = 0;
    if (!pool || (!bytes && length)) {
        if (status) *status = VX_E_INVALID;
        return nullptr;
    }
    uint8_t digest[16];
    wbdigest::md5(bytes, length, digest);
    uint8_t *out = static_cast<uint8_t *>(vxmkPoolAlloc(pool, 16, 0));
    if (!out) {
        if (status) *status = VX_E_NOMEM;
        return nullptr;
    }
    std::memcpy(out, digest, 16);
    if (status) *status = VX_OK;
    if (digestLength) *digestLength = 16;
    return out;
}

}  // extern "C"

// These checks fix the object's layout at compile time; adding, resizing or moving a field stops
// the build.
static_assert(sizeof(sha256Cipher) == 192, "sha256Cipher layout");
static_assert(offsetof(sha256Cipher, sha256Update) == sizeof(vxObjectHeader),
              "slots follow the header");
static_assert(offsetof(sha256Cipher, block) == 80, "block buffer after the slots");
// The distance from 80 to 144 is the 64 bytes of one SHA-256 block, which sha256Update fills
// completely before it compresses.
static_assert(offsetof(sha256Cipher, buffered) == 144, "buffered count after the block");
