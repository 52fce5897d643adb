// The names under which the instances sharing a Redis keep what they share:
// HMAC-SHA256 under their common key, in lower-case hex, so that neither a
// one-off code nor anything else derived from a secret shows in a key.
#pragma once

#include <string>

namespace qr::server {

std::string keyedHash(const std::string& key, const std::string& text);

}  // namespace qr::server
