#include "support/h264_stream.h"

#include <fstream>
#include <iterator>
#include <optional>

#include "support/child.h"

namespace qr::testsupport {

std::vector<std::string> h264Command(const H264Stream& s, const std::string& path) {
    std::vector<std::string> argv = {
        "ffmpeg",
        "-hide_banner",
        "-nostdin",
        "-loglevel",
        "error",
        "-f",
        "lavfi",
        "-i",
        "testsrc2=size=" + std::to_string(s.width) + "x" + std::to_string(s.height) +
            ":rate=" + std::to_string(s.fps),
        "-frames:v",
        std::to_string(s.frames),
        "-pix_fmt",
        "yuv420p",
        "-c:v",
        "libx264",
        "-profile:v",
        "baseline",
    };
    if (s.lowLatency) argv.insert(argv.end(), {"-preset", "veryfast", "-tune", "zerolatency"});
    if (s.slices > 0)
        argv.insert(argv.end(), {"-x264-params", "slices=" + std::to_string(s.slices)});
    if (s.gop > 0) argv.insert(argv.end(), {"-g", std::to_string(s.gop)});
    argv.insert(argv.end(), {"-bsf:v", "h264_metadata=aud=insert", "-f", "h264", "-y", path});
    return argv;
}

Error encodeH264File(const H264Stream& s, const std::string& path) {
    Child::Options o;
    o.searchPath = true;
    o.out = Stream::Null;
    o.err = Stream::Pipe;
    Child ffmpeg(h264Command(s, path), o);
    if (!ffmpeg.started()) return Error("ffmpeg did not start: " + ffmpeg.startError());
    std::optional<int> status = ffmpeg.wait(s.timeout);
    if (!status)
        return Error("ffmpeg did not end within " + std::to_string(s.timeout.count()) + " s");
    if (*status != 0) {
        ffmpeg.drain();  // what it wrote after the last read
        return Error("ffmpeg exited with " + std::to_string(*status) + ": " +
                     ffmpeg.text(Output::Err));
    }
    return {};
}

Result<std::vector<uint8_t>> encodeH264(const H264Stream& s, const std::string& path) {
    if (Error e = encodeH264File(s, path)) return e;
    std::ifstream in(path, std::ios::binary);
    if (!in) return Error("cannot read " + path);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace qr::testsupport
