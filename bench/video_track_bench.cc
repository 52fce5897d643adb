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
#include <string>
#include <vector>

#include "rtc/srtp_session.h"
#include "rtc/video_track_impl.h"

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr int kFps = 30;

double runSeconds(const std::string& command) {
    auto a = Clock::now();
    int rc = std::system(command.c_str());
    double s = std::chrono::duration<double>(Clock::now() - a).count();
    if (rc != 0) {
        std::fprintf(stderr, "video_track_bench: failed: %s\n", command.c_str());
        std::exit(1);
    }
    return s;
}

std::vector<Bytes> accessUnits(const Bytes& s) {
    std::vector<size_t> starts;
    for (size_t i = 0; i + 5 <= s.size(); ++i)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1 && (s[i + 4] & 0x1f) == 9)
            starts.push_back(i);
    std::vector<Bytes> out;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
        out.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(starts[k]),
                         s.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return out;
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

TrackRun runTrack(const std::vector<Bytes>& units, const char* profile, int passes) {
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
        for (const Bytes& u : units) (void)track.writeSample(u, 1'000'000'000 / kFps);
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
    char dirTemplate[] = "/tmp/qr-video-bench-XXXXXX";
    if (!mkdtemp(dirTemplate)) {
        std::perror("video_track_bench: mkdtemp");
        return 1;
    }
    const std::string dir = dirTemplate;
    const std::string file = dir + "/stream.h264";
    const std::string source =
        "ffmpeg -hide_banner -nostdin -loglevel error -f lavfi -i "
        "testsrc2=size=1600x900:rate=30 -frames:v " +
        std::to_string(frames) + " -pix_fmt yuv420p";
    double sourceOnly = runSeconds(source + " -f null -");
    double withEncode =
        runSeconds(source +
                   " -c:v libx264 -profile:v baseline -preset veryfast -tune zerolatency "
                   "-x264-params slices=4 -g 60 -bsf:v h264_metadata=aud=insert -f h264 -y " +
                   file);
    std::ifstream in(file, std::ios::binary);
    Bytes stream((std::istreambuf_iterator<char>(in)), {});
    std::remove(file.c_str());
    rmdir(dir.c_str());
    std::vector<Bytes> units = accessUnits(stream);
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
