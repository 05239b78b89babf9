// libtarnbus through the simulated adapter: command round trips, the packet parser against memcpy,
// the CPU cost of receiving four busy channels and the transmit latency.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "crc.hpp"
#include "tarnbus.h"
#include "tarnbus.hpp"
#include "tarnbus_sim.h"

namespace {

constexpr unsigned kType = 33;

uint64_t Ns(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// Opens card 0 on a fresh simulated adapter speaking the chosen framing, channels started.
int OpenAdapter(bool newFormat) {
    tbsim_reset();
    const int a = tbsim_add_adapter(0x04CC, 0x1240);
    tbsim_set_protocol(a, newFormat ? 0x0125 : 0x0124, 1034, newFormat ? 1 : 0);
    if (VCI_OpenDevice(kType, 0, 0) != 1) return -1;
    TBUS_INIT init{60000000, 0, {14, 3, 2, 0, 5}, {10, 2, 2, 0, 1}};
    for (unsigned port = 0; port < 4; ++port) {
        if (VCI_InitCAN(kType, 0, port, &init) != 1 || VCI_StartCAN(kType, 0, port) != 1) return -1;
    }
    return a;
}

TBUS_20_MSG Frame(uint32_t id, uint8_t chn) {
    TBUS_20_MSG m{};
    m.id = id;
    m.chn = chn;
    m.len = 8;
    return m;
}

void BM_CommandRoundTrip(benchmark::State& state) {
    const bool newFormat = state.range(0) != 0;
    if (OpenAdapter(newFormat) < 0) {
        state.SkipWithError("open failed");
        return;
    }
    TBUS_STAT stat{};
    for (auto _ : state) {
        if (VCI_ReadCANStatus(kType, 0, 0, &stat) != 1) {
            state.SkipWithError("command failed");
            break;
        }
    }
    VCI_CloseDevice(kType, 0);
    state.SetLabel(newFormat ? "new framing" : "legacy framing");
}
BENCHMARK(BM_CommandRoundTrip)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Closing: port resets, the close command, then stopping the USB thread and reaping its transfers.
void BM_CloseDevice(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        const bool opened = OpenAdapter(false) >= 0;
        state.ResumeTiming();
        if (!opened) {
            state.SkipWithError("open failed");
            break;
        }
        VCI_CloseDevice(kType, 0);
    }
}
BENCHMARK(BM_CloseDevice)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

// One full data transfer of classic frames from four channels, as the adapter sends under load.
std::vector<uint8_t> BusyPacket() {
    const uint32_t count = (tarnbus::kMaxPacketLength - 4) / 24;
    std::vector<uint8_t> p(12 + count * 24 + 2, 0);
    p[0] = 0x55;
    p[1] = 0xF1;
    const uint32_t length = 4 + count * 24;
    std::memcpy(&p[4], &length, 4);
    p[8] = static_cast<uint8_t>(count);
    p[9] = static_cast<uint8_t>(count >> 8);
    for (uint32_t i = 0; i < count; ++i) {
        const TBUS_20_MSG m = Frame(0x391 + i, static_cast<uint8_t>(i & 3));
        std::memcpy(&p[12 + i * 24], &m, 24);
    }
    const uint16_t crc = tarnbus::Crc16Modbus(p.data(), 8 + length);
    p[8 + length] = static_cast<uint8_t>(crc);
    p[9 + length] = static_cast<uint8_t>(crc >> 8);
    return p;
}

// Parser throughput and memcpy of the same bytes, timed side by side in one run.
void BM_ParserVsMemcpy(benchmark::State& state) {
    const bool merged = state.range(0) != 0;
    tarnbus::CanDev dev;
    dev.SetMerged(merged);
    const std::vector<uint8_t> packet = BusyPacket();
    std::vector<uint8_t> copy(packet.size());
    uint64_t parseNs = 0;
    uint64_t copyNs = 0;
    uint64_t crcNs = 0;
    for (auto _ : state) {
        const uint64_t t0 = Ns(CLOCK_MONOTONIC);
        dev.Recv(packet.data(), static_cast<uint32_t>(packet.size()));
        const uint64_t t1 = Ns(CLOCK_MONOTONIC);
        std::memcpy(copy.data(), packet.data(), packet.size());
        benchmark::ClobberMemory();
        const uint64_t t2 = Ns(CLOCK_MONOTONIC);
        benchmark::DoNotOptimize(tarnbus::Crc16Modbus(packet.data(), packet.size() - 2));
        const uint64_t t3 = Ns(CLOCK_MONOTONIC);
        parseNs += t1 - t0;
        copyNs += t2 - t1;
        crcNs += t3 - t2;
        state.PauseTiming();
        dev.ClearAllRings();
        state.ResumeTiming();
    }
    const double bytes = static_cast<double>(packet.size()) * static_cast<double>(state.iterations());
    state.counters["parser_MBps"] = bytes / static_cast<double>(parseNs) * 1e3;
    state.counters["memcpy_MBps"] = bytes / static_cast<double>(copyNs) * 1e3;
    state.counters["ratio"] = static_cast<double>(copyNs) / static_cast<double>(parseNs);
    // The CRC check alone, for scale: it bounds the parser from above.
    state.counters["crc_MBps"] = bytes / static_cast<double>(crcNs) * 1e3;
    state.SetLabel(merged ? "merged" : "per channel");
}
BENCHMARK(BM_ParserVsMemcpy)->Arg(1)->Arg(0);

// 4 channels x 4000 classic frames/s for two seconds, read as the application does.
void BM_ReceiveFourBusyChannels(benchmark::State& state) {
    const int a = OpenAdapter(false);
    uint8_t on = 1;
    if (a < 0 || VCI_SetReference(kType, 0, 0, 50, &on) != 1) {
        state.SkipWithError("open failed");
        return;
    }
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> received{0};
        clockid_t readerClock{};
        std::atomic<bool> readerReady{false};
        std::thread reader([&] {
            pthread_getcpuclockid(pthread_self(), &readerClock);
            readerReady = true;
            TBUSDataObj objs[256];
            while (!stop) received += VCI_ReceiveData(kType, 0, 0, objs, 256, 100);
        });
        while (!readerReady) std::this_thread::yield();
        std::vector<TBUS_20_MSG> frames[4];
        for (uint8_t ch = 0; ch < 4; ++ch)
            for (uint32_t i = 0; i < 20; ++i) frames[ch].push_back(Frame(0x100 + i, ch));
        const uint64_t process0 = Ns(CLOCK_PROCESS_CPUTIME_ID);
        const uint64_t self0 = Ns(CLOCK_THREAD_CPUTIME_ID);
        const uint64_t reader0 = Ns(readerClock);
        const auto start = std::chrono::steady_clock::now();
        // Every 5 ms each channel delivers 20 frames: 4000 frames/s per channel.
        for (int tick = 1; tick <= 400; ++tick) {
            for (uint8_t ch = 0; ch < 4; ++ch) tbsim_inject(a, 0xF1, frames[ch].data(), 20);
            std::this_thread::sleep_until(start + std::chrono::milliseconds(5 * tick));
        }
        tbsim_wait_delivered(a, 5000);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const uint64_t self = Ns(CLOCK_THREAD_CPUTIME_ID) - self0;
        const uint64_t readerCpu = Ns(readerClock) - reader0;
        const uint64_t process = Ns(CLOCK_PROCESS_CPUTIME_ID) - process0;
        stop = true;
        reader.join();
        // Everything but the injecting thread: the USB thread (with the simulator's share) and the reader.
        const double usb = static_cast<double>(process - self - readerCpu) / 1e9;
        state.counters["usb_thread_pct"] = usb / wall * 100.0;
        state.counters["reader_pct"] = static_cast<double>(readerCpu) / 1e9 / wall * 100.0;
        state.counters["frames"] = static_cast<double>(received.load());
    }
    VCI_CloseDevice(kType, 0);
}
BENCHMARK(BM_ReceiveFourBusyChannels)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// From the call of VCI_Transmit to the frame packet's submission on the USB endpoint.
void BM_TransmitToWire(benchmark::State& state) {
    const int a = OpenAdapter(false);
    if (a < 0) {
        state.SkipWithError("open failed");
        return;
    }
    TBUS_20_MSG frame = Frame(0x1F6, 1);
    std::vector<uint64_t> latencies;
    for (auto _ : state) {
        const uint64_t t0 = Ns(CLOCK_MONOTONIC);
        if (VCI_Transmit(kType, 0, 1, &frame, 1) != 1) {
            state.SkipWithError("transmit failed");
            break;
        }
        uint64_t t1 = 0;
        tbsim_out_info(a, 0x02, tbsim_out_count(a, 0x02) - 1, nullptr, &t1);
        latencies.push_back(t1 - t0);
    }
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        state.counters["p50_us"] = static_cast<double>(latencies[latencies.size() / 2]) / 1e3;
        state.counters["p99_us"] = static_cast<double>(latencies[latencies.size() * 99 / 100]) / 1e3;
    }
    VCI_CloseDevice(kType, 0);
}
BENCHMARK(BM_TransmitToWire)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
