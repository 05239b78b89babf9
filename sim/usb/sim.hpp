// What the parts of the simulated libusb share: the adapters' state behind one lock, the byte
// helpers of the wire formats, and the calls from one part into another.
#pragma once

#include <libusb.h>
#include <sys/time.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tarnbus_sim.h"

#define SIM_API extern "C" __attribute__((visibility("default")))

struct libusb_device {
    int adapter;
};

struct libusb_device_handle {
    int adapter;
    unsigned plug;  // the adapter's plug-in a handle was opened in; it dies with the next unplug
};

namespace tbsim {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

inline uint16_t ModbusCrc(const uint8_t* data, size_t size) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

inline uint32_t Le32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline void AppendLe(Bytes& out, uint32_t value, int size) {
    for (int i = 0; i < size; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
inline void AppendCrc(Bytes& out) { AppendLe(out, ModbusCrc(out.data(), out.size()), 2); }

struct Packet {
    Clock::time_point ready;
    Bytes bytes;
};

struct Fault {
    int cmd;
    int kind;
    uint32_t param;
    int count;
    int skip = 0;  // matching acknowledgements that pass untouched first
};

struct TxAckScript {
    int accept;
    int delay;
    int lost;
};

struct Channel {
    int state = 0;
    uint8_t status[2] = {0, 0};
    int loop = -1;
    std::optional<Clock::time_point> firstStart;  // time 0 of the script's actions on this channel
};

// One timed action of the script named by TBSIM_SCRIPT.
struct ScriptAction {
    enum class Kind { Inject, Unplug, Replug };
    Kind kind = Kind::Inject;
    bool repeat = false;  // "every": at 0, ms, 2 ms, ...; "at": once at ms
    int64_t ms = 0;
    int channel = 0;
    uint32_t id = 0;
    Bytes data;
};

// What the firmware keeps per LIN identifier from subscribe and publish records.
struct LinSlot {
    bool publish = false;
    uint8_t checksum = 0;
    uint8_t len = 0;
    uint8_t data[8] = {};
};

// How the next UDS answer goes out (one-shot; without a script the answer echoes the request).
struct UdsScript {
    bool custom = false;  // json and data below instead of the echo
    std::string json;
    Bytes data;
    int packetSize = 1000;
    int drop = -1;      // packet index left out
    bool held = false;  // sent only after the first status query, which reports "still working"
};

// Request assembly and the held-back answer of one UDS channel.
struct UdsChannel {
    Bytes request;
    uint32_t next = 0;
    std::vector<Bytes> held;
};

struct Adapter {
    uint16_t vid = 0;
    uint16_t pid = 0;
    libusb_device device{};
    bool unplugged = false;
    unsigned plugs = 0;  // times plugged back in
    libusb_device_handle* claimed = nullptr;
    uint16_t version = 0x0124;
    uint32_t maxLen = 1034;
    int newFormat = 0;
    uint8_t canChannels = 4;
    uint8_t linChannels = 0;
    std::string serial;
    std::string type = "TBUS-SIM";
    std::string text;
    uint32_t space[2] = {1000, 2000};
    int queueAccept = -1;  // most frames one queue-send command takes; -1 all
    Channel channels[4];
    std::map<int, std::string> linConfig;  // last configuration text per LIN channel
    std::map<int, LinSlot> linSlots[4];    // by identifier, per LIN channel
    uint64_t linClock = 0;
    int firmwareState = 0;  // 0 idle, 1 receiving, 2 complete
    Bytes firmware;
    UdsScript udsScript;
    UdsChannel uds[4];  // timestamps of LIN answers
    std::vector<Fault> faults;
    std::deque<TxAckScript> txScript;
    // Legacy framing: the header waits for its data block.
    bool haveHeader = false;
    uint8_t header[8] = {};
    std::map<int, int> controls;
    std::map<int, tbsim_control> lastControl;  // by request
    std::map<int, std::vector<Bytes>> outs;
    std::map<int, std::vector<std::pair<uint32_t, uint64_t>>> outInfo;  // time-out, submit time
    std::vector<tbsim_cmd> cmds;
    std::vector<tbsim_frame> tx;
    int protocolErrors = 0;
    std::map<int, std::deque<Packet>> in;  // by IN endpoint
    int injected = 0;
    int delivered = 0;
    int closedInFlight = 0;            // transfers still in flight when the handle was closed
    std::vector<uint64_t> scriptRuns;  // how often each script action has run on this adapter

    bool NewFraming() const { return version > 0x0124 && newFormat == 1; }
};

// A handle of an unplugged adapter, or one opened before the adapter was last plugged back in.
inline bool Gone(const Adapter& a, const libusb_device_handle* handle) {
    return a.unplugged || handle->plug != a.plugs;
}

struct Inflight {
    Clock::time_point deadline;
    bool cancel = false;
};

struct Done {
    libusb_transfer* transfer;
    int adapter;
    bool injected;
};

struct Sim {
    std::mutex m;
    std::condition_variable cv;
    std::mutex deliver;
    std::vector<std::unique_ptr<Adapter>> adapters;
    std::map<libusb_transfer*, Inflight> inflight;
    std::deque<Done> done;
    int calls = 0;
    int initFailures = 0;   // next libusb_init calls that fail
    bool holdData = false;  // hold the next completed data packet back until it is cancelled
    std::deque<Done> held;  // completed, not yet delivered, invisible to libusb_cancel_transfer
    // Control through the environment, read by the first libusb_init of the process.
    bool environmentRead = false;
    int txLog = -1;
    std::vector<ScriptAction> script;
    bool stopping = false;
    std::thread scriptThread;

    ~Sim();
};

// adapters.cpp. Apart from S() itself, the caller holds S().m.
Sim& S();
Adapter* Find(int adapter);
// The adapter a test names; a wrong index ends the test program with a message naming the caller.
Adapter& Known(int adapter, const char* caller = __builtin_FUNCTION());
void Count();
uint64_t MonotonicNs();
int AddAdapter(uint16_t vid, uint16_t pid);
void AcceptTx(Adapter& a, const tbsim_frame& f);
void Unplug(Adapter& a);
void Replug(Adapter& a);

// firmware.cpp: what the adapter does with what the host sends, and what it queues for the host.
void Queue(Adapter& a, int ep, Bytes bytes, int delayMs = 0);
void QueueData(Adapter& a, uint8_t type, uint8_t channel, const uint8_t* records, int count);
void OnCommandOut(Adapter& a, const uint8_t* d, uint32_t n);
void OnFramePacket(Adapter& a, const uint8_t* d, uint32_t n);

// event_engine.cpp. Takes the lock itself.
int HandleEvents(const timeval* tv);

// Waits up to `timeoutMs` for `pred`, which runs under the lock; 1 when it came true, else 0.
template <typename Pred>
int WaitFor(int timeoutMs, Pred pred) {
    Sim& s = S();
    std::unique_lock<std::mutex> lock(s.m);
    return s.cv.wait_until(lock, Clock::now() + std::chrono::milliseconds(timeoutMs), pred) ? 1 : 0;
}

// environment.cpp
void ApplyEnvironment();

}  // namespace tbsim
