/*
 * digest.h - SHA-256 (one-shot and streaming), HMAC-SHA256 and MD5.
 *
 * Two layers:
 *   - wbdigest:: C++ core: plain functions and a streaming class over
 *     (pointer, length) views; no allocation, no kernel.
 *   - The C functions of the HTTP client's slots (wbClientSHA256 and its
 *     siblings) and the slots of the streaming context record sha256Cipher
 *     (in wbclient.h), which hand their results out from the caller's pool.
 *
 * SHA-256 compresses with the CPU's SHA extensions when the processor has
 * them (checked once, at the first hash) and with portable code otherwise;
 * tests can force either path with wbdigest::setSha256Engine.
 */
#ifndef WBCLIENT_DIGEST_H
#define WBCLIENT_DIGEST_H

#include <stddef.h>
#include <stdint.h>

#include "vx/vxinstance.h"
#include "vx/vxmk.h"
#include "vx/vxstring.h"
#include "wbclient.h"

#ifdef __cplusplus
extern "C" {
#endif

#define WB_SHA256_LENGTH 32u
#define WB_MD5_LENGTH    16u
#define WB_SHA256_BLOCK  64u

/* SHA-256 of length bytes: 32 digest bytes and a NUL from pool (the caller
 * frees them there); *digestLength 32, *status 0.  Failure: none, with
 * *status VX_E_NOMEM (no memory) or VX_E_INVALID (no pool, or no bytes with
 * a length above 0).  eeam and reserved are not used. */
uint8_t *wbClientSHA256(void *eeam, vxmkPool *pool, uint64_t reserved, const void *bytes,
                        uint64_t length, uint64_t *digestLength, uint32_t *status);

/* HMAC-SHA256 of message under key.  Key and message are each a data object
 * ("VXData") or an 8-bit string object ("VXU8String"); anything else is
 * VX_E_INVALID.  *out = a new 32-byte data object made through the VXInstance
 * interface that strings carries, from pool; the caller releases it.  The
 * key bytes are wiped from every work area before it is freed. */
vxStatus wbClientHMACSHA256(vxstringInstance *strings, void *eeam, vxmkPool *pool,
                            uint64_t reserved, void *key, void *message, VXData **out);

/* A new streaming context from pool; release and isA come from the given
 * VXInstance interface (the support library's standard ones when none).
 * *out is none on failure (VX_E_NOMEM, VX_E_INVALID without pool or out). */
vxStatus wbClientNewSHA256(VXInstance *instance, void *eeam, vxmkPool *pool,
                           sha256Cipher **out);

/* The context's slots and destroy. */
vxStatus sha256Update(sha256Cipher *ctx, const void *bytes, uint64_t length);
vxStatus sha256Final(sha256Cipher *ctx, vxmkPool *pool, uint8_t **digest, uint64_t *length);
vxStatus sha256Destroy(void *ctx);

/* MD5 of length bytes: 16 bytes from pool; *digestLength 16, *status 0.
 * Failure: none with *status VX_E_NOMEM or VX_E_INVALID. */
uint8_t *wbClientMD5(vxmkPool *pool, const void *bytes, uint64_t length,
                     uint64_t *digestLength, uint32_t *status);

#ifdef __cplusplus
}

#include <cstddef>
#include <cstdint>

namespace wbdigest {

// Which compression function SHA-256 uses.
enum class Sha256Engine {
    Automatic,  // SHA extensions when the CPU has them (the default)
    Portable,   // plain C++
    Hardware,   // SHA extensions; refused (false) when the CPU lacks them
};

// Selects the engine for every later hash in the process; false when the
// hardware engine is asked for on a CPU without it (nothing changes then).
bool setSha256Engine(Sha256Engine engine);
// True when the CPU offers the SHA extensions (with SSSE3 and SSE4.1).
bool sha256HardwareAvailable();
// True when hashes now run on the SHA extensions.
bool sha256UsesHardware();

// Streaming SHA-256.  Whole blocks are compressed straight from the input.
class Sha256 {
public:
    Sha256() { reset(); }
    ~Sha256();
    Sha256(const Sha256 &) = default;
    Sha256 &operator=(const Sha256 &) = default;

    void reset();
    void update(const void *data, size_t length);
    // Writes the 32-byte digest; the object is reset afterwards.
    void finish(uint8_t digest[32]);

private:
    uint32_t state_[8];
    uint8_t block_[64];
    size_t buffered_;     // 0..63 between calls
    uint64_t total_;      // bytes fed
};

void sha256(const void *data, size_t length, uint8_t digest[32]);
// RFC 2104 with SHA-256; the padded key is wiped before return.
void hmacSha256(const void *key, size_t keyLength, const void *message, size_t messageLength,
                uint8_t digest[32]);
void md5(const void *data, size_t length, uint8_t digest[16]);

// The 64-byte block compressions (nblocks whole blocks).
void sha256CompressPortable(uint32_t state[8], const uint8_t *blocks, size_t nblocks);
void sha256CompressHardware(uint32_t state[8], const uint8_t *blocks, size_t nblocks);
void sha256Compress(uint32_t state[8], const uint8_t *blocks, size_t nblocks);

// Overwrites memory in a way the compiler keeps.
void secureZero(void *data, size_t length);

}  // namespace wbdigest

#endif /* __cplusplus */

#endif /* WBCLIENT_DIGEST_H */
