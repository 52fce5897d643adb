// What start-up fixes for every peer connection: the video path and the
// capabilities granted to the viewer.
#pragma once

#include <string_view>

namespace qr::session {

enum class Codec { H264, Jpeg };

// Where H.264 comes from: an ffmpeg child, the in-process encoder, or none.
enum class H264Backend { None, FFmpeg, InProcess };

// "h264", "jpeg".
constexpr std::string_view codecName(Codec c) { return c == Codec::H264 ? "h264" : "jpeg"; }

// "", "ffmpeg", "vt".
constexpr std::string_view backendName(H264Backend b) {
    switch (b) {
        case H264Backend::FFmpeg:
            return "ffmpeg";
        case H264Backend::InProcess:
            return "vt";
        case H264Backend::None:
            break;
    }
    return "";
}

// "h264" is H.264; every other name is JPEG.
constexpr Codec codecFromName(std::string_view name) {
    return name == "h264" ? Codec::H264 : Codec::Jpeg;
}
constexpr H264Backend backendFromName(std::string_view name) {
    if (name == "ffmpeg") return H264Backend::FFmpeg;
    if (name == "vt") return H264Backend::InProcess;
    return H264Backend::None;
}

// What the viewer may do beyond watching the screen, which is always shared.
struct Capabilities {
    bool control = false;    // input events reach the injector
    bool clipboard = false;  // "clip" sets the clipboard
    bool files = false;      // a "file" channel exists
    bool shell = false;      // a "shell" channel exists

    static constexpr Capabilities all() { return {true, true, true, true}; }
    friend constexpr bool operator==(const Capabilities&, const Capabilities&) = default;
};

}  // namespace qr::session
