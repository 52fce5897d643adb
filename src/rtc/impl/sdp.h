// Our own SDP: the parser for the remote description (input from the
// network, fuzzed) and the writer of our offer and test-mode answer.
//
// Only what one bundled ICE/DTLS transport with an SCTP application section
// needs is interpreted; a media section added later (video) travels through
// the same parser and writer as an extra Section.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qr::rtc::sdp {

struct Attribute {
    std::string name;   // after "a=", before ":"
    std::string value;  // after the first ":", empty for a flag
};

struct Media {
    std::string kind;   // "application", "video", ...
    uint16_t port = 0;  // 0: rejected
    std::string proto;  // "UDP/DTLS/SCTP", ...
    std::vector<std::string> formats;
    std::vector<Attribute> attributes;

    // The value of the first attribute of that name.
    std::optional<std::string> attribute(std::string_view name) const;
    std::vector<std::string> attributes_named(std::string_view name) const;
};

struct Description {
    std::vector<Attribute> sessionAttributes;
    std::vector<Media> media;

    std::optional<std::string> sessionAttribute(std::string_view name) const;
};

// Parses an SDP text (CRLF or LF line ends). Fails on a missing "v=" line,
// malformed "m=" lines and lines that are not "<letter>=".
Result<Description> parse(std::string_view text);

enum class Setup { Active, Passive, Actpass };

// What a description says about the bundled transport and its data section.
struct Transport {
    std::string iceUfrag;
    std::string icePwd;
    bool iceLite = false;
    std::string fingerprintAlgorithm;  // lower case, e.g. "sha-256"
    std::vector<uint8_t> fingerprint;
    Setup setup = Setup::Actpass;  // as written by the remote (absent: actpass)
    std::string dataMid;           // the mid of the application section ("0" if none)
    uint16_t dataMLineIndex = 0;
    uint16_t sctpPort = 5000;
    uint64_t maxMessageSize = 65536;      // 0 means no limit
    std::vector<std::string> candidates;  // "candidate:..." (without "a=")
    bool endOfCandidates = false;
};

// Reads the transport of a parsed description. Fails without ICE
// credentials, without a usable fingerprint, or without an accepted SCTP
// application section.
Result<Transport> readTransport(const Description& d);

// Parses "sha-256 AB:CD:..." into algorithm and bytes.
bool parseFingerprint(std::string_view value, std::string* algorithm, std::vector<uint8_t>* bytes);
// Upper-case hex bytes joined by ":".
std::string formatFingerprint(const std::vector<uint8_t>& bytes);

// Our side of the transport, written into every section.
struct LocalTransport {
    std::string iceUfrag;
    std::string icePwd;
    std::string fingerprintSha256;  // "AB:CD:..."
    Setup setup = Setup::Actpass;
};

// One media section of our description, in order. Transport lines
// (ICE, fingerprint, setup, mid) are added by the writer.
struct Section {
    std::string mid;
    std::string mLine;               // after "m=", with port 9
    std::vector<std::string> lines;  // further lines, without line end
};

// The data channel section: SCTP on port 5000, max-message-size 262144.
Section applicationSection(const std::string& mid);

// A whole description: session part, BUNDLE group of every section, then
// each section with the transport lines. Lines end in CRLF.
std::string write(const LocalTransport& local, uint64_t sessionId,
                  const std::vector<Section>& sections);

}  // namespace qr::rtc::sdp
