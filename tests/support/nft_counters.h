// The packets an nft listing's counters counted, summed ("... counter
// packets N bytes M ..." in `nft list table ...`).
#pragma once

#include <cstdint>
#include <sstream>
#include <string>

namespace qr::testsupport {

inline uint64_t countedPackets(const std::string& listing) {
    uint64_t total = 0;
    std::istringstream in(listing);
    std::string word, last;
    while (in >> word) {
        if (last == "packets") total += std::stoull(word);
        last = word;
    }
    return total;
}

}  // namespace qr::testsupport
