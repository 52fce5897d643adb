// Cost of the H.264 sample track: packetise, SRTP-protect and send (a real
// UDP send on loopback) the access units of a 1600x900 libx264 stream,
// against the time ffmpeg takes to encode them, measured in the same run:
//   - ffmpeg generating the source alone (testsrc2 to a null sink),
//   - ffmpeg generating and encoding it (libx264, baseline, zerolatency,
//     4 slices, AUDs inserted), as the agent's pipeline encodes;
// the encoder's time is the difference of the two wall-clock times.
//
// Usage: video_track_bench [frames]   (default 300; needs ffmpeg on PATH and
// a loopback interface that is up)

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "rtc/impl/srtp_session.h"
#include "rtc/impl/video_track_impl.h"
#include "support/child.h"
#include "support/h264_stream.h"
#include "support/temp_dir.h"
#include "tools/rtc_probe/access_units.h"

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr int kFps = 30;

// Wall-clock seconds of `run`; exits when it fails.
template <class Run>
double runSeconds(const char* what, Run run) {
    auto a = Clock::now();
    qr::Error e = run();
    double s = std::chrono::duration<double>(Clock::now() - a).count();
    if (e) {
        std::fprintf(stderr, "video_track_bench: %s: %s\n", what, e.text().c_str());
        std::exit(1);
    }
    return s;
}

// ffmpeg generating the stream's source frames into a null sink.
qr::Error sourceAlone(const qr::testsupport::H264Stream& s) {
    qr::testsupport::Child::Options o;
    o.searchPath = true;
    o.out = qr::testsupport::Stream::Null;
    o.err = qr::testsupport::Stream::Pipe;
    qr::testsupport::Child ffmpeg(
        {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
         "testsrc2=size=" + std::to_string(s.width) + "x" + std::to_string(s.height) +
             ":rate=" + std::to_string(s.fps),
         "-frames:v", std::to_string(s.frames), "-pix_fmt", "yuv420p", "-f", "null", "-"},
        o);
    if (!ffmpeg.started()) return qr::Error("ffmpeg did not start: " + ffmpeg.startError());
    if (ffmpeg.wait(s.timeout) != 0) {
        ffmpeg.drain();
        return qr::Error(ffmpeg.text(qr::testsupport::Output::Err));
    }
    return {};
}

// A UDP socket connected to a bound one on loopback that nobody reads: each
// send is a real system call; what overflows the receive buffer is dropped
// by the kernel.
struct UdpPath {
    int rx = -1, tx = -1;
    UdpPath() {
        rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
            connect(tx, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            std::perror("video_track_bench: loopback socket");
            std::exit(1);
        }
    }
    ~UdpPath() {
        close(rx);
        close(tx);
    }
    bool send(const uint8_t* d, size_t n) const { return ::send(tx, d, n, 0) >= 0; }
};

struct TrackRun {
    double secondsPerFrame;
    uint64_t packets;
};

TrackRun runTrack(const std::vector<std::span<const uint8_t>>& units, const char* profile,
                  int passes) {
    auto lengths = qr::rtc::SrtpSession::keyLengths(profile);
    Bytes material(2 * (lengths->key + lengths->salt));
    for (size_t i = 0; i < material.size(); ++i) material[i] = static_cast<uint8_t>(i * 7 + 3);
    auto srtp =
        qr::rtc::SrtpSession::create(profile, material, qr::rtc::SrtpSession::Side::DtlsServer);
    if (!srtp) {
        std::fprintf(stderr, "video_track_bench: %s\n", srtp.error().text().c_str());
        std::exit(1);
    }
    UdpPath path;
    qr::rtc::VideoTrackImpl::Identity id{0x1234, 0x5678, 1000, 2000, 3000, "bench"};
    qr::rtc::VideoTrackImpl track(qr::rtc::VideoTrackInit{}, id);
    qr::rtc::media::Binding b;
    b.bound = true;
    b.payloadType = 102;
    b.rtxPayloadType = 103;
    b.midExtension = 1;
    b.transportCcExtension = 4;
    b.mid = "0";
    track.bind(b);
    track.start(std::shared_ptr<qr::rtc::SrtpSession>(std::move(*srtp)),
                [&path](const uint8_t* d, size_t n) { return path.send(d, n); });
    std::vector<double> perPass;
    for (int p = 0; p < passes; ++p) {
        auto a = Clock::now();
        for (const auto& u : units) (void)track.writeSample(u, 1'000'000'000 / kFps);
        perPass.push_back(std::chrono::duration<double>(Clock::now() - a).count() /
                          static_cast<double>(units.size()));
    }
    std::sort(perPass.begin(), perPass.end());
    auto st = track.stats();
    return {perPass[perPass.size() / 2], (st.packetsSent + st.sendFailures) / passes};
}

}  // namespace

int main(int argc, char** argv) {
    int frames = argc > 1 ? std::atoi(argv[1]) : 300;
    if (frames <= 0) frames = 300;
    qr::testsupport::TempDir dir("qr-video-bench");
    qr::testsupport::H264Stream s;
    s.width = 1600;
    s.height = 900;
    s.fps = kFps;
    s.frames = frames;
    s.slices = 4;
    s.gop = 2 * kFps;
    s.lowLatency = true;
    s.timeout = std::chrono::seconds(600);
    const std::string file = dir.file("stream.h264");
    double sourceOnly = runSeconds("ffmpeg source", [&] { return sourceAlone(s); });
    double withEncode =
        runSeconds("ffmpeg encode", [&] { return qr::testsupport::encodeH264File(s, file); });
    std::ifstream in(file, std::ios::binary);
    Bytes stream((std::istreambuf_iterator<char>(in)), {});
    auto units = qr::rtc::probe::splitAccessUnits(stream);
    if (units.empty()) {
        std::fprintf(stderr, "video_track_bench: no access units\n");
        return 1;
    }
    double encodePerFrame = std::max(withEncode - sourceOnly, 1e-9) / frames;
    std::printf("1600x900 libx264 stream: %d frames, %zu bytes (%.0f bytes per frame)\n", frames,
                stream.size(), static_cast<double>(stream.size()) / frames);
    std::printf("%-44s %10.3f ms/frame\n", "ffmpeg source alone", 1000 * sourceOnly / frames);
    std::printf("%-44s %10.3f ms/frame\n", "ffmpeg source + libx264", 1000 * withEncode / frames);
    std::printf("%-44s %10.3f ms/frame\n", "libx264 encode (difference)", 1000 * encodePerFrame);
    for (const char* profile : {"SRTP_AES128_CM_SHA1_80", "SRTP_AEAD_AES_128_GCM"}) {
        TrackRun r = runTrack(units, profile, 5);
        std::printf("%-44s %10.3f ms/frame  %5.2f %% of the encode  (%llu packets per pass)\n",
                    (std::string("track: packetise+protect+send, ") + profile).c_str(),
                    1000 * r.secondsPerFrame, 100 * r.secondsPerFrame / encodePerFrame,
                    static_cast<unsigned long long>(r.packets));
    }
    return 0;
}
