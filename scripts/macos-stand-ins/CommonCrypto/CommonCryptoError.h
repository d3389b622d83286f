/* Stand-in for the macOS SDK's <CommonCrypto/CommonCryptoError.h>, which zig's macOS libc headers
 * lack: the status type and the success value, as the real header declares them. CommonCrypto is
 * part of libSystem (re-exported from /usr/lib/system/libcommonCrypto.dylib). */
#pragma once
#include <stdint.h>
typedef int32_t CCStatus;
typedef int32_t CCCryptorStatus;
enum { kCCSuccess = 0 };
