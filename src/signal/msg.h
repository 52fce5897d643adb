// The signaling message and the ICE configuration records.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "json/record.h"

namespace qr::signal {

// One record for every direction and type of signaling message. Every member
// but Type is left out of the JSON text when empty.
struct Msg {
    std::string Type;
    std::string Session;
    std::string Password;
    std::string Name;
    bool Hosting = false;
    std::string TotpSecret;
    std::string Totp;
    json::Raw Payload;
    std::string Error;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("type", &Msg::Type),
                          json::omitEmpty("session", &Msg::Session),
                          json::omitEmpty("password", &Msg::Password),
                          json::omitEmpty("name", &Msg::Name),
                          json::omitEmpty("hosting", &Msg::Hosting),
                          json::omitEmpty("totpSecret", &Msg::TotpSecret),
                          json::omitEmpty("totp", &Msg::Totp),
                          json::omitEmpty("payload", &Msg::Payload),
                          json::omitEmpty("error", &Msg::Error)};
    }
};

struct ICEServer {
    std::vector<std::string> URLs;
    std::string Username;
    std::string Credential;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("urls", &ICEServer::URLs),
                          json::omitEmpty("username", &ICEServer::Username),
                          json::omitEmpty("credential", &ICEServer::Credential)};
    }
};

struct ICEConfig {
    std::vector<ICEServer> ICEServers;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("iceServers", &ICEConfig::ICEServers)};
    }
};

// The wire form of a message: its JSON object followed by a line feed.
std::string encodeMsg(const Msg& m);
// Decodes the first JSON value of a received message; what follows it is not
// looked at. The payload is kept as its compact text, never as a tree.
Result<Msg> decodeMsg(std::string_view text);

// The WebSocket form of a base URL: "https"/"wss" become "wss", every other
// scheme "ws"; trailing "/" removed. A base that does not parse comes back
// unchanged.
std::string toWS(const std::string& base);

}  // namespace qr::signal
