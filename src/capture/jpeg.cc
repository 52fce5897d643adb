#include "capture/jpeg.h"

// clang-format off
// jpeglib.h needs FILE and size_t declared first.
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <algorithm>
#include <csetjmp>
#include <optional>
#include <string>

#include "capture/scale.h"

namespace qr::capture {

int clampQuality(int64_t quality) { return static_cast<int>(std::clamp<int64_t>(quality, 1, 100)); }

namespace {

// libjpeg's default error handler prints and calls exit(); ours returns to
// the encode call through longjmp and prints nothing.
struct ErrorMgr {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char text[JMSG_LENGTH_MAX];
};

void errorExit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<ErrorMgr*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->text);
    std::longjmp(err->jump, 1);
}

void quietMessage(j_common_ptr) {}
void quietEmit(j_common_ptr, int) {}

// A destination writing into a std::vector that is kept between frames.
// jpeg_mem_dest would replace a buffer it outgrows with one of its own
// malloc()s, which the caller then has to free; growing our own vector keeps
// the one buffer.
struct VectorDest {
    jpeg_destination_mgr pub;
    std::vector<uint8_t>* out;
    bool grewFailed;
};

void initDest(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<VectorDest*>(cinfo->dest);
    d->out->resize(std::max<size_t>(d->out->capacity(), size_t{64} * 1024));
    d->pub.next_output_byte = d->out->data();
    d->pub.free_in_buffer = d->out->size();
}

boolean emptyDest(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<VectorDest*>(cinfo->dest);
    size_t used = d->out->size();
    try {
        d->out->resize(used * 2);
    } catch (...) {
        d->grewFailed = true;
    }
    // Never unwind through the library: report out of memory its own way.
    if (d->grewFailed) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
    d->pub.next_output_byte = d->out->data() + used;
    d->pub.free_in_buffer = d->out->size() - used;
    return TRUE;
}

void termDest(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<VectorDest*>(cinfo->dest);
    d->out->resize(d->out->size() - d->pub.free_in_buffer);
}

// Rows are handed to the compressor a whole band at a time: it takes 16 at
// a time for 4:2:0.
constexpr JDIMENSION kBand = 16;

}  // namespace

struct JpegEncoder::Impl {
    jpeg_compress_struct cinfo{};
    ErrorMgr err{};
    VectorDest dest{};
    bool created = false;
    std::vector<uint8_t> band;  // one band of scaled rows, kept between frames

    // `frame` is the source; with a scaler, rows come from it instead (of
    // frame's channel order, scaler->width() x scaler->height()). Everything
    // between setjmp and a longjmp is plain data: no destructor can be
    // skipped.
    bool run(const PixelView& frame, RowScaler* scaler, int quality, std::vector<uint8_t>& out) {
        dest.out = &out;
        dest.grewFailed = false;
        if (setjmp(err.jump)) {
            jpeg_abort_compress(&cinfo);
            return false;
        }
        cinfo.dest = &dest.pub;
        cinfo.image_width = static_cast<JDIMENSION>(scaler ? scaler->width() : frame.width);
        cinfo.image_height = static_cast<JDIMENSION>(scaler ? scaler->height() : frame.height);
        cinfo.input_components = 4;
        cinfo.in_color_space = frame.order == Channels::BGRX ? JCS_EXT_BGRX : JCS_EXT_RGBA;
        jpeg_set_defaults(&cinfo);
        jpeg_set_quality(&cinfo, quality, TRUE);
        // After jpeg_set_defaults, which switches the JFIF header back on.
        cinfo.write_JFIF_header = FALSE;
        cinfo.write_Adobe_marker = FALSE;
        jpeg_start_compress(&cinfo, TRUE);
        JSAMPROW rows[kBand];
        const int64_t bandStride = int64_t(cinfo.image_width) * 4;
        while (cinfo.next_scanline < cinfo.image_height) {
            const JDIMENSION y = cinfo.next_scanline;
            const JDIMENSION n = std::min(kBand, cinfo.image_height - y);
            if (scaler) scaler->rows(y, n, band.data(), bandStride);
            for (JDIMENSION i = 0; i < n; ++i)
                rows[i] =
                    scaler ? band.data() + i * bandStride : const_cast<JSAMPROW>(frame.row(y + i));
            jpeg_write_scanlines(&cinfo, rows, n);
        }
        jpeg_finish_compress(&cinfo);
        return true;
    }
};

JpegEncoder::JpegEncoder() : impl_(std::make_unique<Impl>()) {
    Impl& m = *impl_;
    m.cinfo.err = jpeg_std_error(&m.err.pub);
    m.err.pub.error_exit = errorExit;
    m.err.pub.output_message = quietMessage;
    m.err.pub.emit_message = quietEmit;
    m.dest.pub.init_destination = initDest;
    m.dest.pub.empty_output_buffer = emptyDest;
    m.dest.pub.term_destination = termDest;
    if (setjmp(m.err.jump)) return;
    jpeg_create_compress(&m.cinfo);
    m.created = true;
}

JpegEncoder::~JpegEncoder() {
    if (impl_->created) jpeg_destroy_compress(&impl_->cinfo);
}

Error JpegEncoder::encode(const Frame& frame, int64_t quality, std::vector<uint8_t>& out) {
    return encode(viewOf(frame), quality, out);
}

Error JpegEncoder::encode(const PixelView& frame, int64_t quality, std::vector<uint8_t>& out) {
    return encode(frame, frame.width, frame.height, quality, out);
}

Error JpegEncoder::encode(const PixelView& frame, int64_t w, int64_t h, int64_t quality,
                          std::vector<uint8_t>& out) {
    out.clear();
    if (!impl_->created) return Error("jpeg: no compressor");
    if (w <= 0 || h <= 0) return Error("jpeg: empty frame");
    // Past what JDIMENSION holds; the library itself refuses anything above
    // JPEG_MAX_DIMENSION.
    if (w > 0xffffffffll || h > 0xffffffffll) return Error("jpeg: frame too large");
    std::optional<RowScaler> scaler;
    if (w != frame.width || h != frame.height) {
        // The library refuses more than 65,500 a side: no band of more.
        if (w > JPEG_MAX_DIMENSION || h > JPEG_MAX_DIMENSION) return Error("jpeg: frame too large");
        scaler.emplace(frame, w, h);
        impl_->band.resize(size_t(w) * 4 * kBand);
    }
    if (!impl_->run(frame, scaler ? &*scaler : nullptr, clampQuality(quality), out)) {
        out.clear();
        return Error(std::string("jpeg: ") + impl_->err.text);
    }
    return {};
}

}  // namespace qr::capture
