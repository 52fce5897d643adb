// Standard Base32 (RFC 4648 alphabet A-Z, 2-7) with "=" padding.
// Hand-written: OpenSSL has no Base32 codec and none of the Debian libraries
// already linked offers one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qr::totp {

// Padded encoding.
std::string base32Encode(std::string_view bytes);
// Decodes a padded text (length a multiple of 8; "\r" and "\n" are skipped);
// nullopt on any illegal character or padding.
std::optional<std::string> base32Decode(std::string_view text);

}  // namespace qr::totp
