/*
 * Writes session frames as fragmented H.264 MP4 through FFmpeg's libx264, and later counts or
 * copies the complete frames of such a file. SessionVideoWriter::Impl holds the encoder, the
 * output file and one reused YUV buffer. The constructor opens the encoder before the file,
 * because the stream takes its parameters from the codec. write converts and encodes one frame,
 * and finish flushes and closes the file once. The reading side stops at the first truncated
 * packet, so a file cut off by a killed process yields only its whole frames.
 */
#include "session_video.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <system_error>

namespace vys {
namespace fs = std::filesystem;

namespace {

std::string avReason(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return text;
}

std::runtime_error videoWriteError(const fs::path& path, int error) {
    return std::runtime_error("Cannot write session file: " + path.string() + ": " + avReason(error));
}

std::runtime_error encoderMissing() {
    return std::runtime_error("Cannot open H.264 encoder; OpenCV FFmpeg with an H.264 encoder is required");
}

// Owns an input context; closing a null context is a no-op for FFmpeg.
struct FormatInput {
    AVFormatContext* context = nullptr;
    ~FormatInput() { avformat_close_input(&context); }
};

struct FormatOutput {
    AVFormatContext* context = nullptr;
    // Closes the I/O context before freeing the format context. avio_closep clears pb, so a file
    // already closed by finish is not closed twice.
    ~FormatOutput() {
        if (!context) return;
        if (context->pb) avio_closep(&context->pb);
        avformat_free_context(context);
    }
};

struct Packet {
    AVPacket* packet = av_packet_alloc();
    ~Packet() { av_packet_free(&packet); }
};

// Opens a session video for reading; returns the video stream's index or -1.
int openVideo(const fs::path& path, FormatInput& input) {
    if (avformat_open_input(&input.context, path.c_str(), nullptr, nullptr) < 0) return -1;
    if (avformat_find_stream_info(input.context, nullptr) < 0) return -1;
    return av_find_best_stream(input.context, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
}

// A cut-off file ends in a packet shorter than its sample table entry says.
bool completePacket(const AVStream* stream, const AVPacket* packet) {
    // Looks up the index entry for the packet's decode timestamp. A packet whose offset or size
    // differs from that entry is taken as cut off.
    const int index = av_index_search_timestamp(const_cast<AVStream*>(stream), packet->dts, AVSEEK_FLAG_ANY);
    const AVIndexEntry* entry = avformat_index_get_entry(const_cast<AVStream*>(stream), index);
    return entry && entry->pos == packet->pos && entry->size == packet->size;
}

// Reads the next complete packet of `stream`; false at the end or at a cut-off one.
bool nextVideoPacket(FormatInput& input, int stream, AVPacket* packet) {
    for (;;) {
        av_packet_unref(packet);
        if (av_read_frame(input.context, packet) < 0) return false;
        // Packets of other streams are skipped; a truncated video packet ends the read.
        if (packet->stream_index != stream) continue;
        return completePacket(input.context->streams[stream], packet);
    }
}

}  // namespace

std::runtime_error sessionWriteError(const fs::path& path, int errorNumber) {
    return std::runtime_error("Cannot write session file: " + path.string() + ": " +
                              std::generic_category().message(errorNumber));
}

struct SessionVideoWriter::Impl {
    fs::path path;
    VideoOptions options;
    FormatOutput output;
    AVStream* stream = nullptr;
    AVCodecContext* codec = nullptr;
    // Y, then U, then V, laid out contiguously in one buffer that frame->data points into.
    cv::Mat planes;  // the frame in 4:2:0, planes one after another
    AVFrame* frame = nullptr;
    Packet packet;
    std::int64_t nextPts = 0;
    bool finished = false;

    ~Impl() {
        av_frame_free(&frame);
        avcodec_free_context(&codec);
    }
    void openEncoder();
    void openFile();
    void encode(const AVFrame* input);
};

void SessionVideoWriter::Impl::openEncoder() {
    // Errors only, as OpenCV's FFmpeg back end sets it: the encoder's banner is no warning.
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });
    const AVCodec* encoder = avcodec_find_encoder_by_name("libx264");
    if (!encoder || !(codec = avcodec_alloc_context3(encoder))) throw encoderMissing();
    codec->width = options.width;
    codec->height = options.height;
    codec->pix_fmt = AV_PIX_FMT_YUV420P;
    // With a time base of 1/fps, each pts counts frames: frame n has pts n.
    codec->time_base = {1, options.fps};
    codec->framerate = {options.fps, 1};
    // A key frame every second bounds what a cut-off file can lose; without
    // B-frames every packet leaves the encoder with its own frame.
    codec->gop_size = options.fps;
    codec->max_b_frames = 0;
    codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* settings = nullptr;
    av_dict_set(&settings, "preset", options.preset.c_str(), 0);
    av_dict_set(&settings, "tune", "zerolatency", 0);
    av_dict_set_int(&settings, "crf", options.crf, 0);
    // The fastest presets leave out CABAC and the deblocking filter; together
    // they cost about 3 ms a frame and make the video a quarter smaller.
    av_dict_set(&settings, "x264-params", "cabac=1:deblock=0,0", 0);
    const int opened = avcodec_open2(codec, encoder, &settings);
    av_dict_free(&settings);
    if (opened < 0) throw encoderMissing();

    // OpenCV's conversion is vectorized and costs less than half of swscale's
    // here; both give the limited-range BT.601 that readers assume.
    frame = av_frame_alloc();
    if (!frame) throw encoderMissing();
    // For 1280x720 this is 1080 rows. U starts at byte 921600, V at 921600 + 230400, and each
    // chroma row is 640 bytes.
    planes.create(options.height * 3 / 2, options.width, CV_8UC1);
    const std::size_t luma = static_cast<std::size_t>(options.width) * static_cast<std::size_t>(options.height);
    frame->format = codec->pix_fmt;
    frame->width = options.width;
    frame->height = options.height;
    frame->data[0] = planes.data;
    frame->data[1] = planes.data + luma;
    frame->data[2] = planes.data + luma + luma / 4;
    frame->linesize[0] = options.width;
    frame->linesize[1] = frame->linesize[2] = options.width / 2;
}

void SessionVideoWriter::Impl::openFile() {
    // Needs the open codec for its stream parameters, so openEncoder must run first.
    if (avformat_alloc_output_context2(&output.context, nullptr, "mp4", path.c_str()) < 0) throw encoderMissing();
    stream = avformat_new_stream(output.context, nullptr);
    if (!stream || avcodec_parameters_from_context(stream->codecpar, codec) < 0) throw encoderMissing();
    stream->time_base = codec->time_base;
    const int opened = avio_open(&output.context->pb, path.c_str(), AVIO_FLAG_WRITE);
    if (opened < 0) throw videoWriteError(path, opened);
    // Fragments of at most half a second, each written out as it completes: a
    // killed process leaves every finished fragment readable.
    AVDictionary* settings = nullptr;
    av_dict_set(&settings, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
    av_dict_set_int(&settings, "frag_duration", 500000, 0);
    av_dict_set_int(&settings, "flush_packets", 1, 0);
    const int written = avformat_write_header(output.context, &settings);
    av_dict_free(&settings);
    if (written < 0) throw videoWriteError(path, written);
}

void SessionVideoWriter::Impl::encode(const AVFrame* input) {
    // A null input flushes the encoder. Afterwards, EAGAIN (more input needed) and EOF (flush
    // done) both end normally.
    int status = avcodec_send_frame(codec, input);
    if (status < 0) throw std::runtime_error("H.264 encoding failed: " + avReason(status));
    while ((status = avcodec_receive_packet(codec, packet.packet)) >= 0) {
        // Every frame lasts one frame interval, the last one too: readers count
        // the frames of a fragmented file from its duration.
        packet.packet->duration = 1;
        // Converts from the codec's 1/fps to whatever time base the muxer settled on when the
        // header was written.
        av_packet_rescale_ts(packet.packet, codec->time_base, stream->time_base);
        packet.packet->stream_index = stream->index;
        const int written = av_write_frame(output.context, packet.packet);
        av_packet_unref(packet.packet);
        if (written < 0) throw videoWriteError(path, written);
    }
    if (status != AVERROR(EAGAIN) && status != AVERROR_EOF)
        throw std::runtime_error("H.264 encoding failed: " + avReason(status));
}

SessionVideoWriter::SessionVideoWriter(const fs::path& path, const VideoOptions& options)
    : impl_(std::make_unique<Impl>()) {
    impl_->path = path;
    impl_->options = options;
    impl_->openEncoder();
    impl_->openFile();
}

SessionVideoWriter::~SessionVideoWriter() = default;

// The image must have the writer's width and height, so that cvtColor reuses the buffer that frame
// points into instead of allocating a new one. Its row stride is honoured.
void SessionVideoWriter::write(const BgrImage& image) {
    Impl& s = *impl_;
    const cv::Mat pixels(image.height, image.width, CV_8UC3, const_cast<std::uint8_t*>(image.data.data()),
                         static_cast<std::size_t>(image.stride));
    cv::cvtColor(pixels, s.planes, cv::COLOR_BGR2YUV_I420);
    s.frame->pts = s.nextPts++;
    s.encode(s.frame);
}

void SessionVideoWriter::finish() {
    Impl& s = *impl_;
    // finished is set before the work starts, so a second call, even after a throw, does nothing.
    if (s.finished) return;
    s.finished = true;
    s.encode(nullptr);
    const int trailer = av_write_trailer(s.output.context);
    if (trailer < 0) throw videoWriteError(s.path, trailer);
    const int closed = avio_closep(&s.output.context->pb);
    if (closed < 0) throw videoWriteError(s.path, closed);
}

// One packet holds one frame, since the writer uses no B-frames. Returns 0 for files that cannot
// be opened, and counts only up to the first truncated packet.
std::uint64_t completeVideoFrames(const fs::path& path) {
    FormatInput input;
    const int stream = openVideo(path, input);
    if (stream < 0) return 0;
    Packet packet;
    std::uint64_t frames = 0;
    while (nextVideoPacket(input, stream, packet.packet)) ++frames;
    return frames;
}

// Remuxes at most `frames` complete packets without re-encoding and returns how many were copied.
// That count is lower when the source ends or is cut off sooner.
std::uint64_t copyVideoFrames(const fs::path& source, const fs::path& target, std::uint64_t frames) {
    FormatInput input;
    const int videoStream = openVideo(source, input);
    if (videoStream < 0) throw std::runtime_error("Cannot read session file: " + source.string());
    const AVStream* from = input.context->streams[videoStream];

    FormatOutput output;
    if (avformat_alloc_output_context2(&output.context, nullptr, "mp4", target.c_str()) < 0)
        throw std::runtime_error("Cannot write session file: " + target.string());
    AVStream* to = avformat_new_stream(output.context, nullptr);
    if (!to || avcodec_parameters_copy(to->codecpar, from->codecpar) < 0)
        throw std::runtime_error("Cannot write session file: " + target.string());
    // A zero tag lets the MP4 muxer choose its own codec tag.
    to->codecpar->codec_tag = 0;
    to->time_base = from->time_base;
    int status = avio_open(&output.context->pb, target.c_str(), AVIO_FLAG_WRITE);
    // status holds whichever of the open or the header write failed.
    if (status < 0 || (status = avformat_write_header(output.context, nullptr)) < 0)
        throw videoWriteError(target, status);

    Packet packet;
    std::uint64_t copied = 0;
    while (copied < frames && nextVideoPacket(input, videoStream, packet.packet)) {
        av_packet_rescale_ts(packet.packet, from->time_base, to->time_base);
        packet.packet->stream_index = to->index;
        // The source's byte offset means nothing in the new file.
        packet.packet->pos = -1;
        if ((status = av_write_frame(output.context, packet.packet)) < 0) throw videoWriteError(target, status);
        ++copied;
    }
    if ((status = av_write_trailer(output.context)) < 0 || (status = avio_closep(&output.context->pb)) < 0)
        throw videoWriteError(target, status);
    return copied;
}

}  // namespace vys
