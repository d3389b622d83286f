/* Stand-in for the macOS SDK's <CommonCrypto/CommonRandom.h>: the kernel-seeded random generator of
 * macOS 10.10 and later, which OpenSSL seeds itself from on macOS; the declaration is the SDK's. */
#pragma once
#include <stddef.h>
#include <CommonCrypto/CommonCryptoError.h>
#ifdef __cplusplus
extern "C" {
#endif
typedef CCCryptorStatus CCRNGStatus;
CCRNGStatus CCRandomGenerateBytes(void *bytes, size_t count);
#ifdef __cplusplus
}
#endif
