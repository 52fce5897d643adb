// Random codes from the system's cryptographically secure source.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qr::identity {

inline constexpr std::string_view digitAlphabet = "0123456789";
// Capital letters without I and O, and the digits 2 to 9: 32 symbols.
inline constexpr std::string_view passwordAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// n bytes, each drawn uniformly (by rejection, never a biased remainder) from
// the alphabet. A failing random source ends the program.
std::string randFrom(std::string_view alphabet, size_t n);
std::string randDigits(size_t n);
std::string randAlnum(size_t n);

// Fills buf from the system's CSPRNG; ends the program if it fails.
void secureRandom(void* buf, size_t len);

// Fills buf from the system's CSPRNG, or says why it could not
// ("getrandom: <reason>"); for callers that end the program in words of their own.
Error readRandom(void* buf, size_t len);

}  // namespace qr::identity
