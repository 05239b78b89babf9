// The adapter's firmware model: the device side of the USB protocol with no transport attached. The
// simulated libusb and the FunctionFS gadget both drive it; each keeps it behind its own lock and
// moves the bytes between the model and its endpoints.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tarnbus_sim.h"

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

// Endpoints of interface 0, as the adapter presents them.
enum : uint8_t { kEpCommand = 0x01, kEpFrames = 0x02, kEpAck = 0x81, kEpTxAck = 0x82, kEpData = 0x83 };

struct Firmware {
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
    uint64_t linClock = 0;                 // timestamps of LIN answers
    int firmwareState = 0;                 // 0 idle, 1 receiving, 2 complete
    Bytes firmware;
    UdsScript udsScript;
    UdsChannel uds[4];
    std::vector<Fault> faults;
    std::deque<TxAckScript> txScript;
    // Legacy framing: the header waits for its data block.
    bool haveHeader = false;
    uint8_t header[8] = {};
    std::vector<tbsim_cmd> cmds;
    std::vector<tbsim_frame> tx;
    int protocolErrors = 0;
    std::map<int, std::deque<Packet>> in;  // by IN endpoint
    int injected = 0;                      // data packets queued on the receive endpoint

    // Set by the transport: told of every change a waiter may look for (a packet queued for the
    // host, a channel started, a frame taken for transmission), and of each frame taken.
    std::function<void()> changed;
    std::function<void(const tbsim_frame&)> transmitted;

    bool NewFraming() const { return version > 0x0124 && newFormat == 1; }
};

// How the firmware answers a control request.
enum class ControlReply {
    Data,     // the answer (possibly empty) follows
    Stall,    // the request is refused
    Silence,  // no answer at all: the host's request times out
};

// The class requests to interface 0: protocol version, maximum data length, command framing
// (IN, 0xA1) and the reset of every channel (OUT, 0x21).
ControlReply OnControl(Firmware& f, uint8_t requestType, uint8_t request, Bytes& answer);
// What the host sends on the command and frame endpoints.
void OnCommandOut(Firmware& f, const uint8_t* d, uint32_t n);
void OnFramePacket(Firmware& f, const uint8_t* d, uint32_t n);
// Queues `bytes` for the host on IN endpoint `ep`, due after `delayMs`.
void Queue(Firmware& f, int ep, Bytes bytes, int delayMs = 0);
// Queues received records (classic, FD, error or LIN) as data packets on the receive endpoint, due
// after `delayMs`.
void QueueData(Firmware& f, uint8_t type, uint8_t channel, const uint8_t* records, int count, int delayMs = 0);
// Plugged back in: no channel started, nothing queued for the host, no half command.
void PowerUp(Firmware& f);

}  // namespace tbsim
