// Session recording at the camera's size on a moving, textured, noisy scene:
// what recording costs the inference thread, in CPU and in waiting, before
// (OpenCV's writer on the calling thread, as sessions were recorded earlier)
// and after (SessionWriter with its recorder thread); the x264 presets; video
// size and replay quality; frames lost when the recording process is killed;
// and the size of a frame record in several encodings.
//
//   session_recording_bench [--frames N] [--fps F] [--noise SIGMA] [--record FILE]
//                           [--only presets|before|after|kill] [--kills K]
//
// FILE is a frame record of a real session (for example one of scripts/demo's
// recordings); its pose record and result document stand in for each frame's.
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "inference_session.hpp"
#include "session_video.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1536;

struct Options {
    int frames = 300;
    int fps = 30;
    int kills = 5;
    double noise = 2;  // sensor noise, standard deviation in grey levels
    fs::path record;
    std::string only;
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--frames" && hasValue) {
            options.frames = std::stoi(argv[++i]);
        } else if (arg == "--fps" && hasValue) {
            options.fps = std::stoi(argv[++i]);
        } else if (arg == "--kills" && hasValue) {
            options.kills = std::stoi(argv[++i]);
        } else if (arg == "--noise" && hasValue) {
            options.noise = std::stod(argv[++i]);
        } else if (arg == "--record" && hasValue) {
            options.record = argv[++i];
        } else if (arg == "--only" && hasValue) {
            options.only = argv[++i];
        } else {
            throw std::invalid_argument(
                "usage: session_recording_bench [--frames N] [--fps F] [--noise SIGMA] [--record FILE] "
                "[--only presets|before|after|kill] [--kills K]");
        }
    }
    return options;
}

double cpuSeconds(int who = RUSAGE_SELF) {
    rusage usage{};
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + 1e-9 * double(now.tv_nsec);
}

long residentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// A door opening seen by a camera: a textured background that drifts a little,
// two textured figures walking across it, and fresh sensor noise every frame.
class Scene {
  public:
    explicit Scene(double noiseSigma)
        : background_(kHeight + 64, kWidth + 64, CV_8UC3), noise_(kHeight + 256, kWidth + 256, CV_16SC3) {
        cv::RNG rng(7);
        cv::Mat coarse(background_.rows / 32, background_.cols / 32, CV_8UC3);
        rng.fill(coarse, cv::RNG::UNIFORM, 30, 220);
        cv::resize(coarse, background_, background_.size(), 0, 0, cv::INTER_CUBIC);
        // Surfaces with grain: fine texture, softened as a lens does.
        cv::Mat fine(background_.size(), CV_16SC3);
        rng.fill(fine, cv::RNG::NORMAL, 0, 8);
        cv::GaussianBlur(fine, fine, cv::Size(3, 3), 0);
        cv::add(background_, fine, background_, cv::noArray(), CV_8UC3);
        for (int i = 0; i < 40; ++i)
            cv::rectangle(background_, cv::Rect(rng.uniform(0, kWidth), rng.uniform(0, kHeight), 200, 120),
                          cv::Scalar(rng.uniform(0, 255), rng.uniform(0, 255), rng.uniform(0, 255)), 3);
        rng.fill(noise_, cv::RNG::NORMAL, 0, noiseSigma);
        figure_.create(700, 260, CV_8UC3);
        rng.fill(figure_, cv::RNG::UNIFORM, 20, 160);
        cv::GaussianBlur(figure_, figure_, cv::Size(5, 5), 0);
    }

    // Frame `index` of the scene; the same index always gives the same picture.
    std::shared_ptr<vys::BgrImage> frame(int index) const {
        cv::Mat picture = background_(cv::Rect(32 + int(20 * std::sin(index * 0.05)),
                                               32 + int(10 * std::cos(index * 0.07)), kWidth, kHeight))
                              .clone();
        for (int person = 0; person < 2; ++person) {
            const int x = (index * (12 + 7 * person) + 500 * person) % (kWidth - figure_.cols);
            const int y = 500 + person * 200 + int(30 * std::sin(index * 0.2 + person));
            cv::ellipse(picture, cv::Point(x + 130, y + 350), cv::Size(130, 350), 0, 0, 360, cv::Scalar(40, 60, 90),
                        -1);
            cv::Mat region = picture(cv::Rect(x, y, figure_.cols, figure_.rows));
            cv::addWeighted(region, 0.4, figure_, 0.6, 0, region);
        }
        const cv::Rect noiseAt((index * 37) % 256, (index * 91) % 256, kWidth, kHeight);
        cv::Mat noisy;
        cv::add(picture, noise_(noiseAt), noisy, cv::noArray(), CV_8UC3);

        auto image = std::make_shared<vys::BgrImage>();
        image->width = kWidth;
        image->height = kHeight;
        image->stride = 3 * kWidth;
        image->data.assign(noisy.data, noisy.data + noisy.total() * 3);
        return image;
    }

  private:
    cv::Mat background_;
    cv::Mat noise_;
    cv::Mat figure_;
};

cv::Mat wrap(const vys::BgrImage& image) {
    return cv::Mat(image.height, image.width, CV_8UC3, const_cast<std::uint8_t*>(image.data.data()),
                   static_cast<std::size_t>(image.stride));
}

struct Percentiles {
    double p50 = 0, p99 = 0, max = 0;
};

Percentiles percentiles(std::vector<double> values) {
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    const auto at = [&values](double q) { return values[std::min(values.size() - 1, std::size_t(q * values.size()))]; };
    return {at(0.5), at(0.99), values.back()};
}

void printRow(const std::string& label, const std::string& value) {
    std::printf("  %-44s %s\n", label.c_str(), value.c_str());
}

std::string fixed(double value, int decimals = 1) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// PSNR over every frame of `video` against the scene's originals.
double replayPsnr(const Scene& scene, const fs::path& video, int frames) {
    cv::VideoCapture capture(video.string(), cv::CAP_FFMPEG);
    double squared = 0;
    int compared = 0;
    cv::Mat decoded;
    for (int i = 0; i < frames && capture.read(decoded); ++i, ++compared) {
        cv::Mat difference;
        cv::absdiff(decoded, wrap(*scene.frame(i)), difference);
        difference.convertTo(difference, CV_32F);
        squared += cv::sum(difference.mul(difference))[0] / double(difference.total() * 3);
    }
    if (compared < frames) return -1;
    return 10 * std::log10(255.0 * 255.0 / (squared / compared));
}

// The encoder alone, per preset: its CPU per frame, its output and its quality.
void presetSweep(const Scene& scene, const Options& options) {
    std::printf(
        "x264 presets (zerolatency, no B-frames, CABAC, deblocking, key frame every second), %d frames %dx%d:\n",
        std::min(options.frames, 150), kWidth, kHeight);
    std::printf("  %-10s %4s %14s %16s %10s\n", "preset", "crf", "CPU ms/frame", "video MB/min", "PSNR dB");
    const int frames = std::min(options.frames, 150);
    std::vector<std::shared_ptr<vys::BgrImage>> images;
    for (int i = 0; i < frames; ++i) images.push_back(scene.frame(i));
    const std::vector<std::pair<std::string, int>> settings = {
        {"ultrafast", 23}, {"ultrafast", 20}, {"ultrafast", 26}, {"superfast", 23}, {"veryfast", 23}};
    for (const auto& [preset, crf] : settings) {
        testing_support::TempDir temp;
        const fs::path path = temp.path() / "video.mp4";
        const double cpu0 = cpuSeconds();
        {
            vys::SessionVideoWriter writer(path, {kWidth, kHeight, options.fps, preset, crf});
            for (const auto& image : images) writer.write(*image);
            writer.finish();
        }
        const double cpuMs = 1000 * (cpuSeconds() - cpu0) / frames;
        const double mbPerMinute = double(fs::file_size(path)) / 1e6 / frames * options.fps * 60;
        std::printf("  %-10s %4d %14.1f %16.1f %10.2f\n", preset.c_str(), crf, cpuMs, mbPerMinute,
                    replayPsnr(scene, path, frames));
    }
}

struct FrameSource {
    const Scene& scene;
    json stages;
    double generationCpu = 0;

    vys::FrameResult result(int index) {
        const double start = threadCpuSeconds();
        vys::FrameResult result;
        result.frameIndex = index;
        result.capture.frameIndex = static_cast<std::uint64_t>(index);
        result.image = scene.frame(index);
        generationCpu += threadCpuSeconds() - start;
        return result;
    }
};

// The earlier recorder: OpenCV's writer with the encoder's defaults, the record
// and the index line, all on the calling thread.
void before(FrameSource& source, const Options& options) {
    testing_support::TempDir temp;
    fs::create_directory(temp.path() / "frames");
    cv::VideoWriter video((temp.path() / "frames.pending.mp4").string(), cv::CAP_FFMPEG,
                          cv::VideoWriter::fourcc('a', 'v', 'c', '1'), options.fps, cv::Size(kWidth, kHeight), true);
    std::ofstream index(temp.path() / "frames.txt");
    std::vector<double> blocked;
    const double cpu0 = cpuSeconds();
    source.generationCpu = 0;
    for (int i = 0; i < options.frames; ++i) {
        const vys::FrameResult result = source.result(i);
        const auto start = Clock::now();
        video.write(wrap(*result.image));
        vys::writeJson(temp.path() / "frames" / (vys::frameName(i) + ".json"),
                       {{"video_frame_index", i}, {"stages", source.stages}});
        index << vys::frameName(i) << '\n' << std::flush;
        blocked.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    const auto finishStart = Clock::now();
    video.release();
    const double finishMs = std::chrono::duration<double, std::milli>(Clock::now() - finishStart).count();
    const double cpuMs = 1000 * (cpuSeconds() - cpu0 - source.generationCpu) / options.frames;
    const Percentiles p = percentiles(blocked);
    std::printf("Before: OpenCV writer on the inference thread, %d frames:\n", options.frames);
    printRow("CPU ms per frame (recording)", fixed(cpuMs));
    printRow("inference thread blocked ms p50/p99/max", fixed(p.p50) + " / " + fixed(p.p99) + " / " + fixed(p.max));
    printRow("frames blocked longer than a frame interval",
             std::to_string(
                 std::count_if(blocked.begin(), blocked.end(), [&](double ms) { return ms > 1000.0 / options.fps; })));
    printRow("finish ms", fixed(finishMs));
    printRow("video MB per minute", fixed(double(fs::file_size(temp.path() / "frames.pending.mp4")) / 1e6 /
                                          options.frames * options.fps * 60));
    printRow("PSNR of replayed frames, dB",
             fixed(replayPsnr(source.scene, temp.path() / "frames.pending.mp4", options.frames), 2));
}

vys::PipelineConfig sessionConfig(const fs::path& root, const Options& options) {
    std::ofstream(root / "yolo11s.engine") << "x";
    std::ofstream(root / "rtmw_l_384.engine") << "x";
    std::ofstream(root / "door.json") << R"({"format": "polygon", "polygons": [[[1, 2], [300, 2], [300, 400]]]})";
    vys::PipelineConfig config;
    config.camera.width = kWidth;
    config.camera.height = kHeight;
    config.camera.fps = options.fps;
    config.engineDirectory = root;
    config.doorMask = root / "door.json";
    config.recordSession = root / "session";
    return config;
}

// SessionWriter fed at the camera's rate, as the inference thread feeds it.
void after(FrameSource& source, const Options& options) {
    testing_support::TempDir temp;
    const vys::PipelineConfig config = sessionConfig(temp.path(), options);
    std::atomic<bool> sampling{true};
    std::atomic<long> peakKiB{0};
    std::thread sampler([&] {
        while (sampling) {
            peakKiB = std::max(peakKiB.load(), residentKiB());
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    const long startKiB = residentKiB();
    std::vector<double> blocked;
    double finishMs = 0;
    const double cpu0 = cpuSeconds();
    source.generationCpu = 0;
    {
        vys::SessionWriter writer(config);
        const auto interval = std::chrono::microseconds(1000000 / options.fps);
        auto due = Clock::now();
        for (int i = 0; i < options.frames; ++i) {
            const vys::FrameResult result = source.result(i);
            std::this_thread::sleep_until(due);
            due += interval;
            const auto start = Clock::now();
            writer.write(result, source.stages, nullptr);
            blocked.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            if ((i + 1) % (options.fps * 60) == 0) {
                const Percentiles p = percentiles(blocked);
                std::printf("  minute %d: resident MB %.1f, blocked ms p50/p99/max %.3f / %.1f / %.1f\n",
                            (i + 1) / (options.fps * 60), residentKiB() / 1024.0, p.p50, p.p99, p.max);
                std::fflush(stdout);
            }
        }
        const auto finishStart = Clock::now();
        writer.finish();
        finishMs = std::chrono::duration<double, std::milli>(Clock::now() - finishStart).count();
    }
    const double cpuMs = 1000 * (cpuSeconds() - cpu0 - source.generationCpu) / options.frames;
    sampling = false;
    sampler.join();
    const Percentiles p = percentiles(blocked);
    const fs::path video = config.recordSession / "frames.mp4";
    std::uintmax_t recordBytes = 0;
    for (const auto& entry : fs::directory_iterator(config.recordSession / "frames")) recordBytes += entry.file_size();
    std::printf("After: SessionWriter with its recorder thread, %d frames at %d fps:\n", options.frames, options.fps);
    printRow("CPU ms per frame (recording)", fixed(cpuMs));
    printRow("inference thread blocked ms p50/p99/max",
             fixed(p.p50, 3) + " / " + fixed(p.p99, 3) + " / " + fixed(p.max, 3));
    printRow("frames blocked longer than a frame interval",
             std::to_string(
                 std::count_if(blocked.begin(), blocked.end(), [&](double ms) { return ms > 1000.0 / options.fps; })));
    printRow("finish ms", fixed(finishMs));
    printRow("resident MB at start / peak", fixed(startKiB / 1024.0) + " / " + fixed(peakKiB / 1024.0));
    printRow("video MB per minute", fixed(double(fs::file_size(video)) / 1e6 / options.frames * options.fps * 60));
    printRow("record KB per frame", fixed(double(recordBytes) / 1e3 / options.frames));
    printRow("PSNR of replayed frames, dB", fixed(replayPsnr(source.scene, video, options.frames), 2));
}

// Records in a child at the camera's rate, kills it at a random moment and
// recovers: frames handed over but not kept are lost.
void killed(FrameSource& source, const Options& options) {
    std::printf("SIGKILL at a random moment, then recover (%d runs):\n", options.kills);
    std::mt19937 random(11);
    auto* handedOver = static_cast<std::atomic<long>*>(
        mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    for (int run = 0; run < options.kills; ++run) {
        testing_support::TempDir temp;
        const vys::PipelineConfig config = sessionConfig(temp.path(), options);
        new (handedOver) std::atomic<long>(0);
        const int afterMs = std::uniform_int_distribution<int>(2000, 6000)(random);
        const pid_t child = fork();
        if (child == 0) {
            vys::SessionWriter writer(config);
            const auto interval = std::chrono::microseconds(1000000 / options.fps);
            auto due = Clock::now();
            for (int i = 0;; ++i) {
                const vys::FrameResult result = source.result(i);
                std::this_thread::sleep_until(due);
                due += interval;
                writer.write(result, source.stages, nullptr);
                ++*handedOver;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        const long given = *handedOver;
        const vys::SessionRecovery found = vys::recoverSession(config.recordSession);
        std::printf(
            "  killed after %5d ms: %4ld frames handed over, %4lu indexed, %4lu video frames, kept %4lu, "
            "lost %3ld (%.2f s)\n",
            afterMs, given, static_cast<unsigned long>(found.indexLines), static_cast<unsigned long>(found.videoFrames),
            static_cast<unsigned long>(found.kept), given - long(found.kept),
            double(given - long(found.kept)) / options.fps);
    }
    munmap(handedOver, sizeof(std::atomic<long>));
}

std::size_t zlibSize(const std::string& text) {
    uLongf size = compressBound(text.size());
    std::vector<Bytef> out(size);
    compress2(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()), text.size(), 6);
    return size;
}

std::size_t zlibSize(const std::vector<std::uint8_t>& bytes) {
    return zlibSize(std::string(bytes.begin(), bytes.end()));
}

// Every floating-point number rounded to `decimals` (keypoints to 0.01 px, scores to 0.01).
void roundNumbers(json& value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    if (value.is_number_float()) value = std::nearbyint(value.get<double>() * scale) / scale;
    if (value.is_structured())
        for (auto& child : value) roundNumbers(child, decimals);
}

void recordSizes(const json& record) {
    std::printf("Frame record sizes (bytes):\n");
    json rounded = record;
    roundNumbers(rounded, 2);
    const std::vector<std::pair<std::string, std::size_t>> rows = {
        {"pretty JSON, indent 2 (today)", record.dump(2).size() + 1},
        {"pretty JSON, zlib", zlibSize(record.dump(2))},
        {"compact JSON", record.dump().size()},
        {"compact JSON, zlib", zlibSize(record.dump())},
        {"compact JSON, numbers to 0.01", rounded.dump().size()},
        {"compact JSON, numbers to 0.01, zlib", zlibSize(rounded.dump())},
        {"CBOR", json::to_cbor(record).size()},
        {"CBOR, zlib", zlibSize(json::to_cbor(record))},
        {"CBOR, numbers to 0.01, zlib", zlibSize(json::to_cbor(rounded))},
    };
    for (const auto& [label, bytes] : rows)
        printRow(label, std::to_string(bytes) + "  (" + fixed(double(bytes) * 30 * 3600 / 1e9, 2) + " GB/h at 30 fps)");
}

}  // namespace

int main(int argc, char** argv) try {
    const Options options = parse(argc, argv);
    const Scene scene(options.noise);
    FrameSource source{scene, json::object()};
    if (!options.record.empty()) {
        std::ifstream in(options.record);
        const json record = json::parse(in);
        // The result document is built from the frame's result; here it rides
        // along under the pose record so that each record has the real size.
        source.stages = record.at("stages");
        source.stages["result_document"] = record.at("result");
        recordSizes(record);
    }
    if (options.only.empty() || options.only == "presets") presetSweep(scene, options);
    if (options.only.empty() || options.only == "before") before(source, options);
    if (options.only.empty() || options.only == "after") after(source, options);
    if (options.only.empty() || options.only == "kill") killed(source, options);
    return 0;
} catch (const std::exception& error) {
    std::cerr << "session_recording_bench: " << error.what() << '\n';
    return 1;
}
