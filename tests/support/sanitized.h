// Whether this test program is built with AddressSanitizer or
// ThreadSanitizer: there our own code runs several times slower, so a bound
// on how soon something happens allows for it.
#pragma once

namespace qr::testsupport {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif

}  // namespace qr::testsupport
