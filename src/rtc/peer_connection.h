// The peer connection, as the rest of the agent sees it.
//
// The agent is always the offerer: it creates its data channels, creates the
// offer, sets it locally (which starts candidate gathering), sends it with
// every local candidate the connection reports, and later sets the viewer's
// answer and adds the viewer's candidates.
//
// Threads: every callback (local candidates, state changes, and every
// data-channel callback) runs on the connection's callback thread, one at a
// time, never while one of the layer's locks is held, and none runs after
// close() has returned.
// Every operation may be called from any thread, also from inside a callback.
// Install the callbacks before setLocalDescription(): none is replayed.
//
// Nothing of the libraries underneath (ICE, DTLS, SCTP) shows here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rtc/data_channel.h"
#include "rtc/video_track.h"

namespace qr::rtc {

// One entry of the ICE server list. URLs are "stun:host[:port]",
// "turn:host[:port][?transport=udp|tcp]" or "turns:host[:port][?transport=tcp]".
// Only the first STUN URL of the whole list is used; every TURN URL is.
struct IceServer {
    std::vector<std::string> urls;
    std::string username;
    std::string credential;
};

struct Configuration {
    std::vector<IceServer> iceServers;
};

// The aggregate connection state. Connected means ICE connected, DTLS done
// and the peer's certificate matched the fingerprint of its answer; Failed
// means ICE or DTLS failed; Closed is reported by close().
enum class PeerState { New, Connecting, Connected, Disconnected, Failed, Closed };

// "new", "connecting", "connected", "disconnected", "failed", "closed".
std::string_view stateName(PeerState s);

enum class SdpType { Offer, Pranswer, Answer, Rollback };

// "offer", "pranswer", "answer", "rollback".
std::string_view sdpTypeName(SdpType t);

struct SessionDescription {
    SdpType type = SdpType::Offer;
    std::string sdp;
};

// A trickled ICE candidate. `candidate` carries the "candidate:" prefix
// (no "a="); an empty one means the end of the sender's candidates.
struct IceCandidate {
    std::string candidate;
    std::optional<std::string> sdpMid;
    std::optional<uint16_t> sdpMLineIndex;
    std::optional<std::string> usernameFragment;
};

// JSON forms of the signaling payloads.
//
// encodeDescription: {"type":"offer","sdp":"..."}.
// encodeCandidate: {"candidate":"candidate:...","sdpMid":"0","sdpMLineIndex":0,
//   "usernameFragment":null}, keys in that order; sdpMid and sdpMLineIndex are
//   always written (as "0" and 0 when unset) and usernameFragment is always null.
// Both escape "<", ">" and "&" as \u003c, \u003e and \u0026.
//
// Both decoders read like every other record of the JSON layer (json/record.h):
// keys match exactly first and then without regard to case, a repeated key's
// last value wins, unknown keys are ignored, and the text must be one JSON
// object with nothing but white space after it.
// decodeDescription: an object with "type" and "sdp"; a member of the wrong
//   JSON type or a "type" that is not one of the four names (in any case)
//   gives nullopt.
// decodeCandidate: an object with "candidate" (string), "sdpMid" (string or
//   null), "sdpMLineIndex" (a number naming an integer 0-65535, or null),
//   "usernameFragment" (string or null); absent or null members come out
//   absent; anything else gives nullopt.
std::string encodeDescription(const SessionDescription& d);
std::optional<SessionDescription> decodeDescription(std::string_view json);
std::string encodeCandidate(const IceCandidate& c);
std::optional<IceCandidate> decodeCandidate(std::string_view json);

class PeerConnection {
  public:
    virtual ~PeerConnection() = default;

    // Each local candidate as gathering finds it, then one call with nullopt
    // when gathering has ended.
    virtual void onLocalCandidate(std::function<void(const std::optional<IceCandidate>&)> cb) = 0;
    // Each change of the aggregate state.
    virtual void onStateChange(std::function<void(PeerState)> cb) = 0;
    // Channels that the remote peer opens in band (the agent opens its own;
    // without a handler, such channels are accepted and left unused).
    virtual void onDataChannel(std::function<void(DataChannelPtr)> cb) = 0;

    // A channel with default options: ordered, reliable, negotiated in band,
    // no sub-protocol, stream id chosen once the answer fixes the DTLS role.
    // Only before createOffer().
    virtual Result<DataChannelPtr> createDataChannel(const std::string& label) = 0;

    // The video track, with a send-and-receive transceiver; its section
    // comes before the application section of the offer. Only before
    // createOffer(), at most once.
    virtual Result<VideoTrackPtr> addVideoTrack(const VideoTrackInit& init) {
        (void)init;
        return Error("add track: video not supported by this connection");
    }

    // The offer: one bundled transport, no candidates in it.
    virtual Result<SessionDescription> createOffer() = 0;
    // Test-only answer mode (rtc/testing/testing.h): the answer to the remote offer.
    virtual Result<SessionDescription> createAnswer() {
        return Error("createAnswer: not in answer mode");
    }
    // Sets the offer created above; starts candidate gathering (host names of
    // ICE servers are resolved on the I/O thread, never the caller's).
    virtual Error setLocalDescription(const SessionDescription& d) = 0;
    // Sets the remote answer. Any other type fails, as does an answer whose
    // SDP lacks ICE credentials, a DTLS fingerprint or an application section.
    virtual Error setRemoteDescription(const SessionDescription& d) = 0;
    // A remote candidate; those that come before the answer are queued. An
    // empty candidate marks the end of the remote candidates.
    virtual Error addRemoteCandidate(const IceCandidate& c) = 0;

    virtual PeerState state() const = 0;
    // The remote's maximum message size once the answer is set (65,536 when
    // it announced none, 0 for no limit).
    virtual uint64_t remoteMaxMessageSize() const = 0;

    // Immediate: queued data is dropped, every channel not yet closed fires
    // its close callback once, then the state callback gets Closed. Safe from
    // any thread, also twice; no callback runs after it returns (except, when
    // called from inside a callback, the close callbacks it fires itself).
    virtual void close() = 0;
};

using PeerConnectionPtr = std::shared_ptr<PeerConnection>;

// Creates peer connections; the agent holds one so that its tests can hand
// in a fake.
class PeerConnectionFactory {
  public:
    virtual ~PeerConnectionFactory() = default;
    virtual Result<PeerConnectionPtr> create(const Configuration& config) = 0;
};

// The real thing (rtc/testing/testing.h has a form with test switches).
std::shared_ptr<PeerConnectionFactory> makeFactory();

}  // namespace qr::rtc
