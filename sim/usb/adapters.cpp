// The simulated adapters: the registry, plugging and the transmit log.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim.hpp"

namespace tbsim {
namespace {

// One line of the transmit log. Queued records are always 80 bytes wide, so for them the info word's
// format bits tell a classic frame from an FD one.
std::string TxLogLine(int adapter, const tbsim_frame& f, uint64_t ns) {
    const uint8_t* r = f.record;
    const uint32_t inf = Le32(r + 8);
    const bool fd = f.queued ? ((inf >> 4) & 0xF) != 0 : f.fd != 0;
    const int len = std::min<int>(r[15], fd ? 64 : 8);
    char field[32];
    snprintf(field, sizeof field, "tx %d %u 0x%X %d %d %d", adapter, f.channel, Le32(r + 4), fd ? 1 : 0, (inf >> 9) & 1,
             len);
    std::string line = field;
    for (int i = 0; i < len; ++i) {
        snprintf(field, sizeof field, " %02X", r[16 + i]);
        line += field;
    }
    return line + " " + std::to_string(ns) + "\n";
}

// Notes a plug event in the transmit log, so frames can be told apart by when the adapter was there.
void LogPlug(const Adapter& a, const char* event) {
    const int log = S().txLog;
    if (log < 0) return;
    const std::string line =
        std::string(event) + " " + std::to_string(a.device.adapter) + " " + std::to_string(MonotonicNs()) + "\n";
    if (write(log, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        fprintf(stderr, "tbsim: TBSIM_TX_LOG: write failed\n");
}

// Appends a frame the firmware accepted for transmission to the transmit log. Caller holds the lock.
void LogTx(int adapter, const tbsim_frame& f) {
    const int log = S().txLog;
    if (log < 0 || f.lin) return;
    const std::string line = TxLogLine(adapter, f, MonotonicNs());
    if (write(log, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        fprintf(stderr, "tbsim: TBSIM_TX_LOG: write failed\n");
}

}  // namespace

Sim& S() {
    static Sim sim;
    return sim;
}

Adapter* Find(int adapter) {
    Sim& s = S();
    return adapter >= 0 && adapter < static_cast<int>(s.adapters.size()) ? s.adapters[adapter].get() : nullptr;
}

Adapter& Known(int adapter, const char* caller) {
    Adapter* a = Find(adapter);
    if (a == nullptr) {
        fprintf(stderr, "tbsim: %s: no simulated adapter %d\n", caller, adapter);
        abort();
    }
    return *a;
}

void Count() { ++S().calls; }

uint64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<uint64_t>(now.tv_nsec);
}

// Caller holds the lock.
void Unplug(Adapter& a) {
    if (a.unplugged) return;
    a.unplugged = true;
    LogPlug(a, "unplug");
    S().cv.notify_all();
}

// Plugged back in, the adapter starts from power-up: no channel started, nothing queued for the
// host, nobody's interface; handles opened before stay dead. Caller holds the lock.
void Replug(Adapter& a) {
    if (!a.unplugged) return;
    a.unplugged = false;
    ++a.plugs;
    a.claimed = nullptr;
    PowerUp(a);
    LogPlug(a, "replug");
    S().cv.notify_all();
}

// Caller holds the lock.
int AddAdapter(uint16_t vid, uint16_t pid) {
    Sim& s = S();
    auto a = std::make_unique<Adapter>();
    const int id = static_cast<int>(s.adapters.size());
    a->vid = vid;
    a->pid = pid;
    a->device.adapter = id;
    a->serial = "SIM" + std::to_string(id);
    a->changed = [] { S().cv.notify_all(); };
    a->transmitted = [id](const tbsim_frame& f) { LogTx(id, f); };
    s.adapters.push_back(std::move(a));
    return id;
}

}  // namespace tbsim
