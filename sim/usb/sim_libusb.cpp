// Simulated libusb-1.0: enumerates simulated CAN-FD adapters and plays their firmware.
// The device side is written from the wire formats alone; it shares no code with the library.
#include <fcntl.h>
#include <libusb.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tarnbus_sim.h"

#define SIM_API extern "C" __attribute__((visibility("default")))

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

struct libusb_device {
    int adapter;
};

struct libusb_device_handle {
    int adapter;
    unsigned plug;  // the adapter's plug-in a handle was opened in; it dies with the next unplug
};

namespace {

uint16_t ModbusCrc(const uint8_t* data, size_t size) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void AppendLe(Bytes& out, uint32_t value, int size) {
    for (int i = 0; i < size; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
void AppendCrc(Bytes& out) { AppendLe(out, ModbusCrc(out.data(), out.size()), 2); }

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
bool Gone(const Adapter& a, const libusb_device_handle* handle) { return a.unplugged || handle->plug != a.plugs; }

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

Sim& S() {
    static Sim sim;
    return sim;
}

Adapter* Find(int adapter) {
    Sim& s = S();
    return adapter >= 0 && adapter < static_cast<int>(s.adapters.size()) ? s.adapters[adapter].get() : nullptr;
}

void Count() { ++S().calls; }

uint64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<uint64_t>(now.tv_nsec);
}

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

// Records a frame the firmware accepted for transmission. Caller holds the lock.
void AcceptTx(Adapter& a, const tbsim_frame& f) {
    a.tx.push_back(f);
    const int log = S().txLog;
    if (log < 0 || f.lin) return;
    const std::string line = TxLogLine(a.device.adapter, f, MonotonicNs());
    if (write(log, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        fprintf(stderr, "tbsim: TBSIM_TX_LOG: write failed\n");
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
    for (Channel& c : a.channels) c.state = 0;
    a.in.clear();
    a.haveHeader = false;
    LogPlug(a, "replug");
    S().cv.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Firmware model

void Queue(Adapter& a, int ep, Bytes bytes, int delayMs = 0) {
    a.in[ep].push_back(Packet{Clock::now() + std::chrono::milliseconds(delayMs), std::move(bytes)});
    S().cv.notify_all();
}

void QueueData(Adapter& a, uint8_t type, uint8_t channel, const uint8_t* records, int count) {
    const int size = type == 0xF2 ? 80 : 24;
    const int perPacket = (16374 - 4) / size;
    for (int first = 0; first < count; first += perPacket) {
        const int n = std::min(perPacket, count - first);
        Bytes p{0x55, type, channel, 0};
        AppendLe(p, 4 + n * size, 4);
        AppendLe(p, n, 2);
        AppendLe(p, 0, 2);
        p.insert(p.end(), records + first * size, records + (first + n) * size);
        AppendCrc(p);
        ++a.injected;
        Queue(a, 0x83, std::move(p));
    }
}

uint32_t JsonField(const std::string& text, const std::string& key) {
    const auto pos = text.find("\"" + key + "\":");
    return pos == std::string::npos ? 0
                                    : static_cast<uint32_t>(strtoul(text.c_str() + pos + key.size() + 3, nullptr, 10));
}

// The complete request (text, NUL, data) is answered in 0xF6 packets of the script's size.
void AnswerUds(Adapter& a, uint8_t ch, const Bytes& request) {
    const auto nul = std::find(request.begin(), request.end(), 0);
    const std::string text(request.begin(), nul);
    const Bytes data(nul == request.end() ? nul : nul + 1, request.end());
    UdsScript script = a.udsScript;
    a.udsScript = UdsScript{};
    Bytes answer;
    if (script.custom) {
        answer.assign(script.json.begin(), script.json.end());
        answer.push_back(0);
        answer.insert(answer.end(), script.data.begin(), script.data.end());
    } else {
        const std::string json =
            "{\"Status\":0,\"RespType\":1,\"SID\":" + std::to_string(JsonField(text, "SID") + 0x40) +
            ",\"DateLen\":" + std::to_string(data.size()) + ",\"ReqID\":" + std::to_string(JsonField(text, "ReqID")) +
            ",\"Chn\":" + std::to_string(ch) + "}";
        answer.assign(json.begin(), json.end());
        answer.push_back(0);
        answer.insert(answer.end(), data.begin(), data.end());
    }
    const size_t size = static_cast<size_t>(std::max(1, script.packetSize));
    std::vector<Bytes>& held = a.uds[ch].held;
    held.clear();
    // Packet 0 carries at least the whole answer text and its NUL.
    const size_t head = static_cast<size_t>(std::find(answer.begin(), answer.end(), 0) - answer.begin()) + 1;
    int index = 0;
    for (size_t first = 0; first < answer.size(); ++index) {
        const size_t n = std::min(index == 0 ? std::max(size, head) : size, answer.size() - first);
        if (index != script.drop) {
            Bytes p{0x55, 0xF6, ch, static_cast<uint8_t>(index)};
            AppendLe(p, static_cast<uint32_t>(n), 4);
            p.insert(p.end(), answer.begin() + static_cast<long>(first), answer.begin() + static_cast<long>(first + n));
            AppendCrc(p);
            held.push_back(std::move(p));
        }
        first += n;
    }
    if (!script.held) {
        for (Bytes& p : held) {
            ++a.injected;
            Queue(a, 0x83, std::move(p));
        }
        held.clear();
    }
}

// Command 0x22: uint32 chunk count, uint32 chunk index, then the chunk.
uint8_t UdsChunk(Adapter& a, const tbsim_cmd& c) {
    if (c.channel > 3 || c.length < 8) return 1;
    UdsChannel& u = a.uds[c.channel];
    const uint32_t n = Le32(c.data);
    const uint32_t i = Le32(c.data + 4);
    if (i == 0) {
        u.request.clear();
        u.next = 0;
    }
    if (i != u.next || i >= n) return 2;
    u.request.insert(u.request.end(), c.data + 8, c.data + c.length);
    u.next = i + 1;
    if (u.next == n) AnswerUds(a, c.channel, u.request);
    return 0;
}

// Answers a command: returns err, fills data.
uint8_t Execute(Adapter& a, const tbsim_cmd& c, Bytes& data) {
    const uint8_t ch = c.channel & 0x7F;
    const bool channelOk = ch < 4 && ch < a.canChannels;
    switch (c.id) {
        case 0x01:
        case 0x02:
        case 0x06:
        case 0x14:
        case 0x16:
        case 0x17:
        case 0x18:
        case 0x19:
        case 0x44:
            return 0;
        case 0x11:
            if (!channelOk || c.length != 20) return 1;
            a.channels[ch].state = 1;
            return 0;
        case 0x12:
            if (!channelOk || a.channels[ch].state == 0) return 1;
            a.channels[ch].state = 2;
            if (!a.channels[ch].firstStart) a.channels[ch].firstStart = Clock::now();
            S().cv.notify_all();
            return 0;
        case 0x13:
            if (!channelOk) return 1;
            a.channels[ch].state = 0;
            return 0;
        case 0x15:
            if (!channelOk) return 1;
            data.assign(a.channels[ch].status, a.channels[ch].status + 2);
            return 0;
        case 0x20: {
            uint32_t n = c.length / 80;
            if (a.queueAccept >= 0) n = std::min<uint32_t>(n, static_cast<uint32_t>(a.queueAccept));
            for (uint32_t i = 0; i < n; ++i) {
                tbsim_frame f{};
                f.channel = ch;
                f.fd = 1;
                f.queued = 1;
                std::memcpy(f.record, c.data + i * 80, 80);
                AcceptTx(a, f);
            }
            S().cv.notify_all();
            AppendLe(data, n, 4);
            return 0;
        }
        case 0x21:
            AppendLe(data, a.space[0], 4);
            AppendLe(data, a.space[1], 4);
            return 0;
        case 0x22:
            return UdsChunk(a, c);
        case 0xFF:  // firmware update: 1 start, 2 data (1..512 bytes), 3 complete
            if (c.channel == 1 && c.length == 0) {
                a.firmware.clear();
                a.firmwareState = 1;
                return 0;
            }
            if (a.firmwareState != 1) return 1;
            if (c.channel == 2 && c.length >= 1 && c.length <= 512) {
                a.firmware.insert(a.firmware.end(), c.data, c.data + c.length);
                return 0;
            }
            if (c.channel == 3 && c.length == 0) {
                a.firmwareState = 2;
                return 0;
            }
            return 1;
        case 0x24:
        case 0x25: {
            // A held answer is a request still running: the query reports 1 and releases it, the
            // stop discards it (0); otherwise nothing runs (query 0, stop 1).
            if (c.channel > 3 || c.length != 4) return 1;
            std::vector<Bytes>& held = a.uds[c.channel].held;
            data.push_back(held.empty() ? (c.id == 0x24 ? 0 : 1) : (c.id == 0x24 ? 1 : 0));
            if (c.id == 0x24) {
                for (Bytes& p : held) {
                    ++a.injected;
                    Queue(a, 0x83, std::move(p));
                }
            }
            held.clear();
            return 0;
        }
        case 0x60:
            if (c.channel >= a.linChannels) return 1;
            a.linConfig[c.channel].assign(reinterpret_cast<const char*>(c.data), c.length);
            return 0;
        case 0x41: {
            AppendLe(data, 0x0102, 2);  // hardware
            AppendLe(data, 0x0304, 2);  // firmware
            AppendLe(data, 0x0506, 2);  // driver
            Bytes type(40, 0), serial(20, 0);
            std::memcpy(type.data(), a.type.data(), std::min<size_t>(a.type.size(), 40));
            std::memcpy(serial.data(), a.serial.data(), std::min<size_t>(a.serial.size(), 20));
            data.insert(data.end(), type.begin(), type.end());
            data.insert(data.end(), serial.begin(), serial.end());
            data.push_back(a.canChannels);
            data.push_back(a.linChannels);
            return 0;
        }
        case 0x42:
            a.text.assign(reinterpret_cast<const char*>(c.data),
                          strnlen(reinterpret_cast<const char*>(c.data), c.length));
            return 0;
        case 0x43:
            data.assign(128, 0);
            std::memcpy(data.data(), a.text.data(), std::min<size_t>(a.text.size(), 128));
            return 0;
        default:
            return 0xFF;
    }
}

void Acknowledge(Adapter& a, const tbsim_cmd& c, uint8_t err, Bytes data) {
    uint8_t id = c.id;
    uint8_t index = c.index;
    uint32_t length = static_cast<uint32_t>(data.size());
    int delay = 0;
    for (Fault& f : a.faults) {
        if (f.count == 0 || (f.cmd >= 0 && f.cmd != c.id)) continue;
        if (f.skip > 0) {
            --f.skip;
            continue;
        }
        if (f.count > 0) --f.count;
        switch (f.kind) {
            case TBSIM_ACK_WRONG_ID:
                id = static_cast<uint8_t>(id ^ 0x80);
                break;
            case TBSIM_ACK_WRONG_INDEX:
                index = static_cast<uint8_t>(index ^ 0x5A);
                break;
            case TBSIM_ACK_ERR:
                err = static_cast<uint8_t>(f.param);
                break;
            case TBSIM_ACK_LENGTH:
                length = f.param;
                data.resize(std::min<uint32_t>(f.param, a.NewFraming() ? 1010 : 1022), 0);
                break;
            case TBSIM_ACK_SILENT:
                return;
            case TBSIM_ACK_LATE:
                delay = static_cast<int>(f.param);
                break;
        }
    }
    Bytes head{0x55, id, c.channel, index, err, 0, 0, 0};
    AppendLe(head, length, 4);
    Bytes whole = head;
    whole.insert(whole.end(), data.begin(), data.end());
    const uint16_t crc = ModbusCrc(whole.data(), whole.size());
    if (a.NewFraming()) {
        AppendLe(whole, crc, 2);
        Queue(a, 0x81, std::move(whole), delay);
    } else {
        AppendLe(data, crc, 2);
        Queue(a, 0x81, std::move(head), delay);
        Queue(a, 0x81, std::move(data), delay);
    }
}

void OnCommand(Adapter& a, const uint8_t* raw, uint32_t length) {
    tbsim_cmd c{};
    c.id = raw[1];
    c.channel = raw[2];
    c.index = raw[3];
    c.length = length;
    std::memcpy(c.data, raw + 8, std::min<uint32_t>(length, 1024));
    c.crc_ok = raw[0] == 0x55 && ModbusCrc(raw, 8 + length) == Le16(raw + 8 + length);
    a.cmds.push_back(c);
    // A new command discards any answer the host has not collected.
    a.in[0x81].clear();
    if (!c.crc_ok) {
        ++a.protocolErrors;
        Acknowledge(a, c, 0x03, Bytes());
        return;
    }
    Bytes data;
    const uint8_t err = Execute(a, c, data);
    if (c.id == 0x20 && (c.channel & 0x80) != 0 && a.NewFraming()) return;
    Acknowledge(a, c, err, std::move(data));
}

void OnCommandOut(Adapter& a, const uint8_t* d, uint32_t n) {
    if (a.NewFraming()) {
        const uint32_t length = n >= 8 ? Le32(d + 4) : 0;
        if (n < 10 || length > 1024 || n != (length < 1024 ? 1032 : length + 10)) {
            ++a.protocolErrors;
            return;
        }
        OnCommand(a, d, length);
        return;
    }
    if (!a.haveHeader) {
        if (n != 8) {
            ++a.protocolErrors;
            return;
        }
        std::memcpy(a.header, d, 8);
        a.haveHeader = true;
        return;
    }
    a.haveHeader = false;
    const uint32_t length = Le32(a.header + 4);
    if (length > 1024 || n != (length < 1024 ? 1024 : length + 2)) {
        ++a.protocolErrors;
        return;
    }
    Bytes raw(a.header, a.header + 8);
    raw.insert(raw.end(), d, d + length + 2);
    OnCommand(a, raw.data(), length);
}

// A LIN record from the host: subscribe and publish records fill the identifier table, a master
// header is answered with the published data or, without a publisher, a no-response error record.
void OnLinRecord(Adapter& a, uint8_t ch, const uint8_t* r) {
    const uint8_t id = r[9];
    const int op = r[10] & 3;
    LinSlot& slot = a.linSlots[ch & 3][id];
    if (op == 0 || op == 1) {
        slot.publish = op == 1;
        slot.checksum = static_cast<uint8_t>((r[10] >> 2) & 3);
        slot.len = r[15];
        std::memcpy(slot.data, r + 16, 8);
        return;
    }
    if (op != 2) return;
    Bytes answer(24, 0);
    const uint64_t ts = a.linClock += 1000;
    for (int i = 0; i < 8; ++i) answer[i] = static_cast<uint8_t>(ts >> (8 * i));
    answer[8] = ch;
    answer[9] = id;
    if (slot.publish) {
        answer[10] = 0x01;  // sent by the adapter
        answer[15] = slot.len;
        std::memcpy(answer.data() + 16, slot.data, 8);
    } else {
        answer[10] = 0x02 | (0x1 << 2);  // error record: no response
    }
    QueueData(a, 0xF4, ch, answer.data(), 1);
}

void OnFramePacket(Adapter& a, const uint8_t* d, uint32_t n) {
    const uint32_t length = n >= 8 ? Le32(d + 4) : 0;
    const uint8_t type = n >= 2 ? d[1] : 0;
    const uint32_t size = type == 0xF2 ? 80 : 24;
    const uint16_t count = n >= 10 ? Le16(d + 8) : 0;
    if (n < 14 || d[0] != 0x55 || (type != 0xF1 && type != 0xF2 && type != 0xF4) || d[2] > 3 || n != length + 10 ||
        length != 4 + count * size || ModbusCrc(d, 8 + length) != Le16(d + 8 + length)) {
        ++a.protocolErrors;
        return;
    }
    const uint8_t ch = d[2];
    TxAckScript script{-1, 0, 0};
    if (!a.txScript.empty()) {
        script = a.txScript.front();
        a.txScript.pop_front();
    }
    const bool lin = type == 0xF4;
    uint32_t accepted = (lin ? ch < a.linChannels : a.channels[ch].state == 2) ? count : 0;
    if (script.accept >= 0) accepted = std::min<uint32_t>(accepted, static_cast<uint32_t>(script.accept));
    Bytes looped;
    for (uint32_t i = 0; i < accepted; ++i) {
        tbsim_frame f{};
        f.channel = ch;
        f.fd = type == 0xF2;
        f.lin = lin;
        std::memcpy(f.record, d + 12 + i * size, size);
        AcceptTx(a, f);
        if (lin) OnLinRecord(a, ch, d + 12 + i * size);
        looped.insert(looped.end(), d + 12 + i * size, d + 12 + (i + 1) * size);
    }
    const int to = a.channels[ch].loop;
    if (!lin && to >= 0 && accepted > 0) {
        for (uint32_t i = 0; i < accepted; ++i) looped[i * size + 14] = static_cast<uint8_t>(to);
        QueueData(a, type, static_cast<uint8_t>(to), looped.data(), static_cast<int>(accepted));
    }
    S().cv.notify_all();
    if (script.lost) return;
    Queue(a, 0x82, Bytes{0x55, type, ch, d[3], 0, static_cast<uint8_t>(accepted), 0, 0}, script.delay);
}

// ---------------------------------------------------------------------------------------------
// Event engine

// Moves every finished IN transfer to the completion queue. Caller holds the lock.
void Collect() {
    Sim& s = S();
    const auto now = Clock::now();
    for (auto it = s.inflight.begin(); it != s.inflight.end();) {
        libusb_transfer* t = it->first;
        const int id = t->dev_handle->adapter;
        Adapter* a = Find(id);
        auto& queue = a->in[t->endpoint];
        bool injected = false;
        if (Gone(*a, t->dev_handle)) {
            t->status = LIBUSB_TRANSFER_NO_DEVICE;
            t->actual_length = 0;
        } else if (it->second.cancel) {
            t->status = LIBUSB_TRANSFER_CANCELLED;
            t->actual_length = 0;
        } else if (!queue.empty() && queue.front().ready <= now) {
            const Bytes& b = queue.front().bytes;
            t->actual_length = static_cast<int>(std::min<size_t>(b.size(), static_cast<size_t>(t->length)));
            std::memcpy(t->buffer, b.data(), static_cast<size_t>(t->actual_length));
            t->status = LIBUSB_TRANSFER_COMPLETED;
            injected = t->endpoint == 0x83;
            queue.pop_front();
        } else if (it->second.deadline <= now) {
            t->status = LIBUSB_TRANSFER_TIMED_OUT;
            t->actual_length = 0;
        } else {
            ++it;
            continue;
        }
        s.done.push_back(Done{t, id, injected});
        it = s.inflight.erase(it);
    }
}

Clock::time_point NextEvent(Clock::time_point limit) {
    Sim& s = S();
    for (const auto& [t, state] : s.inflight) {
        limit = std::min(limit, state.deadline);
        const auto& queue = Find(t->dev_handle->adapter)->in[t->endpoint];
        if (!queue.empty()) limit = std::min(limit, queue.front().ready);
    }
    return limit;
}

// Keeps a completed data packet from its callback until the host tries to cancel the transfer: the
// completion that is already due when a close cancels everything.
bool HoldBack(const Done& d) {
    Sim& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    if (!d.injected || !s.holdData) return false;
    s.holdData = false;
    s.held.push_back(d);
    s.cv.notify_all();
    return true;
}

int HandleEvents(const timeval* tv) {
    Sim& s = S();
    const auto wait = tv != nullptr ? std::chrono::seconds(tv->tv_sec) + std::chrono::microseconds(tv->tv_usec)
                                    : std::chrono::microseconds(60000000);
    const auto end = Clock::now() + wait;
    {
        std::unique_lock<std::mutex> lock(s.m);
        ++s.calls;
        for (;;) {
            Collect();
            if (!s.done.empty() || Clock::now() >= end) break;
            s.cv.wait_until(lock, NextEvent(end));
        }
    }
    // Completions are delivered one thread at a time and in the order they finished.
    std::lock_guard<std::mutex> serial(s.deliver);
    std::deque<Done> batch;
    {
        std::lock_guard<std::mutex> lock(s.m);
        batch.swap(s.done);
    }
    for (const Done& d : batch) {
        if (HoldBack(d)) continue;
        d.transfer->callback(d.transfer);
        if (d.injected) {
            std::lock_guard<std::mutex> lock(s.m);
            if (Adapter* a = Find(d.adapter)) ++a->delivered;
            s.cv.notify_all();
        }
    }
    return 0;
}

template <typename Pred>
int WaitFor(int timeoutMs, Pred pred) {
    Sim& s = S();
    std::unique_lock<std::mutex> lock(s.m);
    return s.cv.wait_until(lock, Clock::now() + std::chrono::milliseconds(timeoutMs), pred) ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Control through the environment

// Caller holds the lock.
int AddAdapter(uint16_t vid, uint16_t pid) {
    Sim& s = S();
    auto a = std::make_unique<Adapter>();
    const int id = static_cast<int>(s.adapters.size());
    a->vid = vid;
    a->pid = pid;
    a->device.adapter = id;
    a->serial = "SIM" + std::to_string(id);
    s.adapters.push_back(std::move(a));
    return id;
}

// Whole-token unsigned number (base 0 for identifiers, 10 otherwise) up to `most`.
bool ParseNumber(const std::string& text, int base, uint64_t most, uint64_t& out) {
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = strtoull(text.c_str(), &end, base);
    if (errno != 0 || *end != 0 || value > most) return false;
    out = value;
    return true;
}

bool ParseHexData(const std::string& text, Bytes& out) {
    if (text.size() % 2 != 0 || text.size() > 16) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        uint64_t byte = 0;
        if (!isxdigit(static_cast<unsigned char>(text[i])) || !isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !ParseNumber(text.substr(i, 2), 16, 0xFF, byte))
            return false;
        out.push_back(static_cast<uint8_t>(byte));
    }
    return true;
}

// "inject CHANNEL ID [HEXDATA]": the words after the action name. Returns an error text or "".
std::string ParseInject(const std::vector<std::string>& words, ScriptAction& action) {
    uint64_t channel = 0, id = 0;
    if (words.size() < 2 || words.size() > 3) return "inject needs CHANNEL ID [HEXDATA]";
    if (!ParseNumber(words[0], 10, 3, channel)) return "channel '" + words[0] + "' is not 0..3";
    if (!ParseNumber(words[1], 0, 0x7FF, id)) return "identifier '" + words[1] + "' is not an 11-bit number";
    if (words.size() == 3 && !ParseHexData(words[2], action.data))
        return "data '" + words[2] + "' is not 0..8 bytes as hex pairs";
    action.kind = ScriptAction::Kind::Inject;
    action.channel = static_cast<int>(channel);
    action.id = static_cast<uint32_t>(id);
    return "";
}

// "at MS ACTION ..." or "every MS ACTION ...". Returns an error text or "".
std::string ParseScriptLine(const std::vector<std::string>& words, ScriptAction& action) {
    if (words[0] != "at" && words[0] != "every") return "expected 'at' or 'every', found '" + words[0] + "'";
    action.repeat = words[0] == "every";
    uint64_t ms = 0;
    if (words.size() < 3 || !ParseNumber(words[1], 10, 86400000, ms) || (action.repeat && ms == 0))
        return words[0] + " needs a time in ms" + (action.repeat ? " of at least 1" : "") + " and an action";
    action.ms = static_cast<int64_t>(ms);
    const std::vector<std::string> rest(words.begin() + 3, words.end());
    if (words[2] == "inject") return ParseInject(rest, action);
    if (words[2] == "unplug" || words[2] == "replug") {
        if (action.repeat || !rest.empty()) return words[2] + " takes no arguments and only 'at'";
        action.kind = words[2] == "unplug" ? ScriptAction::Kind::Unplug : ScriptAction::Kind::Replug;
        return "";
    }
    return "unknown action '" + words[2] + "'";
}

// The whole script, or nothing when any line is wrong (the first wrong line is reported).
std::vector<ScriptAction> LoadScript(const char* path) {
    std::ifstream in(path);
    if (!in) {
        fprintf(stderr, "tbsim: TBSIM_SCRIPT %s: cannot be read; script ignored\n", path);
        return {};
    }
    std::vector<ScriptAction> script;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        std::istringstream words(line.substr(0, line.find('#')));
        std::vector<std::string> tokens;
        for (std::string w; words >> w;) tokens.push_back(w);
        if (tokens.empty()) continue;
        ScriptAction action;
        const std::string error = ParseScriptLine(tokens, action);
        if (!error.empty()) {
            fprintf(stderr, "tbsim: TBSIM_SCRIPT %s:%d: %s; script ignored\n", path, number, error.c_str());
            return {};
        }
        script.push_back(std::move(action));
    }
    return script;
}

// A frame arrives from the bus (only a started channel of an adapter in use receives it), or the
// adapter is unplugged or plugged back in.
void Perform(Adapter& a, const ScriptAction& action) {
    if (action.kind == ScriptAction::Kind::Unplug) return Unplug(a);
    if (action.kind == ScriptAction::Kind::Replug) return Replug(a);
    const Channel& c = a.channels[action.channel];
    if (a.unplugged || a.claimed == nullptr || c.state != 2) return;
    uint8_t record[24] = {};
    const auto us = static_cast<uint32_t>(MonotonicNs() / 1000);
    std::memcpy(record, &us, 4);
    std::memcpy(record + 4, &action.id, 4);
    record[14] = static_cast<uint8_t>(action.channel);
    record[15] = static_cast<uint8_t>(action.data.size());
    std::copy(action.data.begin(), action.data.end(), record + 16);
    QueueData(a, 0xF1, static_cast<uint8_t>(action.channel), record, 1);
}

// Time 0 of an action: the first start of its channel, or of any channel for unplug and replug.
std::optional<Clock::time_point> TimeZero(const Adapter& a, const ScriptAction& action) {
    if (action.kind == ScriptAction::Kind::Inject) return a.channels[action.channel].firstStart;
    std::optional<Clock::time_point> first;
    for (const Channel& c : a.channels)
        if (c.firstStart && (!first || *c.firstStart < *first)) first = c.firstStart;
    return first;
}

// Runs every action that is due and returns when the next one falls due. Caller holds the lock.
Clock::time_point RunDueActions(Clock::time_point now) {
    Sim& s = S();
    auto next = Clock::time_point::max();
    for (auto& a : s.adapters) {
        a->scriptRuns.resize(s.script.size(), 0);
        for (size_t i = 0; i < s.script.size(); ++i) {
            const ScriptAction& action = s.script[i];
            const auto start = TimeZero(*a, action);
            uint64_t& runs = a->scriptRuns[i];
            const auto n = static_cast<int64_t>(runs);
            if (!start || (!action.repeat && runs > 0)) continue;
            const std::chrono::milliseconds period(action.ms);
            const auto due = action.repeat ? *start + period * n : *start + period;
            if (due > now) {
                next = std::min(next, due);
                continue;
            }
            Perform(*a, action);
            if (!action.repeat) {
                runs = 1;
                continue;
            }
            // A late thread does not make up for missed periods with a burst.
            runs = static_cast<uint64_t>((now - *start) / period) + 1;
            next = std::min(next, *start + period * static_cast<int64_t>(runs));
        }
    }
    return next;
}

void RunScript() {
    Sim& s = S();
    std::unique_lock<std::mutex> lock(s.m);
    while (!s.stopping) {
        const auto next = RunDueActions(Clock::now());
        if (next == Clock::time_point::max()) {
            s.cv.wait(lock);
        } else {
            s.cv.wait_until(lock, next);
        }
    }
}

// Reads TBSIM_ADAPTERS, TBSIM_TX_LOG and TBSIM_SCRIPT. Caller holds the lock.
void ApplyEnvironment() {
    Sim& s = S();
    if (const char* text = getenv("TBSIM_ADAPTERS"); text != nullptr && s.adapters.empty()) {
        uint64_t n = 0;
        if (!ParseNumber(text, 10, 32, n)) fprintf(stderr, "tbsim: TBSIM_ADAPTERS=%s is not 0..32; ignored\n", text);
        for (uint64_t i = 0; i < n; ++i) AddAdapter(0x04CC, 0x1240);
    }
    if (const char* path = getenv("TBSIM_TX_LOG"); path != nullptr && *path != 0) {
        s.txLog = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (s.txLog < 0) fprintf(stderr, "tbsim: TBSIM_TX_LOG %s: %s\n", path, strerror(errno));
    }
    if (const char* path = getenv("TBSIM_SCRIPT"); path != nullptr && *path != 0) {
        s.script = LoadScript(path);
        if (!s.script.empty()) s.scriptThread = std::thread(RunScript);
    }
}

// At process exit the script thread ends before the state it uses.
Sim::~Sim() {
    {
        std::lock_guard<std::mutex> lock(m);
        stopping = true;
    }
    cv.notify_all();
    if (scriptThread.joinable()) scriptThread.join();
    if (txLog >= 0) close(txLog);
}

}  // namespace

// =============================================================================================
// libusb functions used by the library

SIM_API int libusb_init(libusb_context** ctx) {
    Sim& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    Count();
    if (ctx != nullptr) *ctx = nullptr;
    if (!s.environmentRead) {
        s.environmentRead = true;
        ApplyEnvironment();
    }
    if (s.initFailures > 0) {
        --s.initFailures;
        return LIBUSB_ERROR_OTHER;
    }
    return 0;
}

SIM_API void libusb_exit(libusb_context*) {
    std::lock_guard<std::mutex> lock(S().m);
    Count();
}

SIM_API ssize_t libusb_get_device_list(libusb_context*, libusb_device*** list) {
    Sim& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    Count();
    std::vector<libusb_device*> present;
    for (auto& a : s.adapters)
        if (!a->unplugged) present.push_back(&a->device);
    auto** out = static_cast<libusb_device**>(calloc(present.size() + 1, sizeof(libusb_device*)));
    if (out == nullptr) return LIBUSB_ERROR_NO_MEM;
    std::copy(present.begin(), present.end(), out);
    *list = out;
    return static_cast<ssize_t>(present.size());
}

SIM_API void libusb_free_device_list(libusb_device** list, int) {
    std::lock_guard<std::mutex> lock(S().m);
    Count();
    free(list);
}

SIM_API libusb_device* libusb_ref_device(libusb_device* dev) { return dev; }
SIM_API void libusb_unref_device(libusb_device*) {}

SIM_API int libusb_get_device_descriptor(libusb_device* dev, libusb_device_descriptor* desc) {
    std::lock_guard<std::mutex> lock(S().m);
    Count();
    Adapter* a = Find(dev->adapter);
    std::memset(desc, 0, sizeof *desc);
    desc->bLength = LIBUSB_DT_DEVICE_SIZE;
    desc->bDescriptorType = LIBUSB_DT_DEVICE;
    desc->bcdUSB = 0x0200;
    desc->idVendor = a->vid;
    desc->idProduct = a->pid;
    desc->bNumConfigurations = 1;
    return 0;
}

SIM_API int libusb_open(libusb_device* dev, libusb_device_handle** handle) {
    std::lock_guard<std::mutex> lock(S().m);
    Count();
    const Adapter* a = Find(dev->adapter);
    if (a->unplugged) return LIBUSB_ERROR_NO_DEVICE;
    *handle = new libusb_device_handle{dev->adapter, a->plugs};
    return 0;
}

SIM_API void libusb_close(libusb_device_handle* handle) {
    Sim& s = S();
    {
        std::lock_guard<std::mutex> lock(s.m);
        Count();
        Adapter* a = Find(handle->adapter);
        if (a->claimed == handle) a->claimed = nullptr;
        // Real libusb must not see a handle closed under a live transfer; count each one.
        for (auto it = s.inflight.begin(); it != s.inflight.end();) {
            if (it->first->dev_handle == handle) {
                ++a->closedInFlight;
                it = s.inflight.erase(it);
            } else {
                ++it;
            }
        }
        const auto ofHandle = [handle](const Done& d) { return d.transfer->dev_handle == handle; };
        a->closedInFlight += static_cast<int>(std::count_if(s.done.begin(), s.done.end(), ofHandle) +
                                              std::count_if(s.held.begin(), s.held.end(), ofHandle));
        s.held.erase(std::remove_if(s.held.begin(), s.held.end(), ofHandle), s.held.end());
        s.done.erase(std::remove_if(s.done.begin(), s.done.end(),
                                    [handle](const Done& d) { return d.transfer->dev_handle == handle; }),
                     s.done.end());
    }
    delete handle;
}

SIM_API libusb_device* libusb_get_device(libusb_device_handle* handle) {
    std::lock_guard<std::mutex> lock(S().m);
    return &Find(handle->adapter)->device;
}

SIM_API int libusb_reset_device(libusb_device_handle* handle) {
    std::lock_guard<std::mutex> lock(S().m);
    Count();
    return Gone(*Find(handle->adapter), handle) ? LIBUSB_ERROR_NOT_FOUND : 0;
}

SIM_API int libusb_claim_interface(libusb_device_handle* handle, int interface) {
    std::lock_guard<std::mutex> lock(S().m);
    Count();
    Adapter* a = Find(handle->adapter);
    if (interface != 0) return LIBUSB_ERROR_NOT_FOUND;
    if (Gone(*a, handle)) return LIBUSB_ERROR_NO_DEVICE;
    if (a->claimed != nullptr && a->claimed != handle) return LIBUSB_ERROR_BUSY;
    a->claimed = handle;
    return 0;
}

SIM_API int libusb_release_interface(libusb_device_handle* handle, int interface) {
    std::lock_guard<std::mutex> lock(S().m);
    Count();
    Adapter* a = Find(handle->adapter);
    if (interface != 0 || a->claimed != handle) return LIBUSB_ERROR_NOT_FOUND;
    a->claimed = nullptr;
    return 0;
}

SIM_API libusb_transfer* libusb_alloc_transfer(int iso_packets) {
    const size_t size =
        sizeof(libusb_transfer) + static_cast<size_t>(std::max(iso_packets, 0)) * sizeof(libusb_iso_packet_descriptor);
    return static_cast<libusb_transfer*>(calloc(1, size));
}

SIM_API void libusb_free_transfer(libusb_transfer* transfer) {
    if (transfer == nullptr) return;
    {
        Sim& s = S();
        std::lock_guard<std::mutex> lock(s.m);
        s.inflight.erase(transfer);
    }
    free(transfer);
}

SIM_API int libusb_submit_transfer(libusb_transfer* t) {
    Sim& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    Count();
    if (t->dev_handle == nullptr || t->type != LIBUSB_TRANSFER_TYPE_BULK) return LIBUSB_ERROR_INVALID_PARAM;
    const auto same = [t](const Done& d) { return d.transfer == t; };
    if (s.inflight.count(t) != 0 || std::any_of(s.done.begin(), s.done.end(), same) ||
        std::any_of(s.held.begin(), s.held.end(), same))
        return LIBUSB_ERROR_BUSY;
    Adapter* a = Find(t->dev_handle->adapter);
    if (Gone(*a, t->dev_handle)) return LIBUSB_ERROR_NO_DEVICE;
    if (a->claimed != t->dev_handle) return LIBUSB_ERROR_IO;
    if (t->endpoint & 0x80) {
        if (t->endpoint != 0x81 && t->endpoint != 0x82 && t->endpoint != 0x83) return LIBUSB_ERROR_NOT_FOUND;
        const auto deadline =
            t->timeout == 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(t->timeout);
        s.inflight[t] = Inflight{deadline, false};
        s.cv.notify_all();
        return 0;
    }
    if (t->endpoint != 0x01 && t->endpoint != 0x02) return LIBUSB_ERROR_NOT_FOUND;
    const auto n = static_cast<uint32_t>(t->length);
    a->outs[t->endpoint].emplace_back(t->buffer, t->buffer + n);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    a->outInfo[t->endpoint].emplace_back(t->timeout, static_cast<uint64_t>(now.tv_sec) * 1000000000ULL + now.tv_nsec);
    if (t->endpoint == 0x01) {
        OnCommandOut(*a, t->buffer, n);
    } else {
        OnFramePacket(*a, t->buffer, n);
    }
    t->actual_length = t->length;
    t->status = LIBUSB_TRANSFER_COMPLETED;
    s.done.push_back(Done{t, t->dev_handle->adapter, false});
    s.cv.notify_all();
    return 0;
}

SIM_API int libusb_cancel_transfer(libusb_transfer* t) {
    Sim& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    Count();
    auto it = s.inflight.find(t);
    if (it == s.inflight.end()) {
        // Too late to cancel a held completion: it is delivered as it finished.
        const auto heldIt = std::find_if(s.held.begin(), s.held.end(), [t](const Done& d) { return d.transfer == t; });
        if (heldIt != s.held.end()) {
            s.done.push_back(*heldIt);
            s.held.erase(heldIt);
            s.cv.notify_all();
        }
        return LIBUSB_ERROR_NOT_FOUND;
    }
    it->second.cancel = true;
    s.cv.notify_all();
    return 0;
}

SIM_API int libusb_handle_events_timeout(libusb_context*, timeval* tv) { return HandleEvents(tv); }

SIM_API int libusb_handle_events_timeout_completed(libusb_context*, timeval* tv, int*) { return HandleEvents(tv); }

SIM_API int libusb_control_transfer(libusb_device_handle* handle, uint8_t request_type, uint8_t request, uint16_t value,
                                    uint16_t index, unsigned char* data, uint16_t length, unsigned int timeout) {
    std::lock_guard<std::mutex> lock(S().m);
    Count();
    Adapter* a = Find(handle->adapter);
    if (Gone(*a, handle)) return LIBUSB_ERROR_NO_DEVICE;
    ++a->controls[request];
    a->lastControl[request] = tbsim_control{request_type, request, value, index, length, timeout};
    Bytes answer;
    if (request_type == 0xA1 && request == 0) {
        if (a->version == 0) return LIBUSB_ERROR_PIPE;
        AppendLe(answer, a->version, 2);
    } else if (request_type == 0xA1 && request == 1) {
        if (a->version < 0x0113) return LIBUSB_ERROR_PIPE;
        AppendLe(answer, a->maxLen, 4);
    } else if (request_type == 0xA1 && request == 2) {
        if (a->version <= 0x0124) return LIBUSB_ERROR_PIPE;
        if (a->newFormat < 0) return LIBUSB_ERROR_TIMEOUT;
        answer.push_back(static_cast<uint8_t>(a->newFormat));
    } else if (request_type == 0x21 && request == 0xFF) {
        for (Channel& c : a->channels) c.state = 0;
        return 0;
    } else {
        return LIBUSB_ERROR_PIPE;
    }
    const size_t n = std::min<size_t>(answer.size(), length);
    if (n > 0 && data != nullptr) std::memcpy(data, answer.data(), n);
    return static_cast<int>(n);
}

// =============================================================================================
// The rest of libusb's interface: present so nothing reaches the real library, and failing.

namespace {
int Unsupported() {
    std::lock_guard<std::mutex> lock(S().m);
    Count();
    return LIBUSB_ERROR_NOT_SUPPORTED;
}
}  // namespace

SIM_API void libusb_set_debug(libusb_context*, int) {}
SIM_API void libusb_set_log_cb(libusb_context*, libusb_log_cb, int) {}
SIM_API const libusb_version* libusb_get_version(void) {
    static const libusb_version version{1, 0, 26, 0, "-sim", "tarnbus simulated adapter"};
    return &version;
}
SIM_API int libusb_has_capability(uint32_t) { return 0; }
SIM_API const char* libusb_error_name(int) { return "LIBUSB_ERROR_SIMULATED"; }
SIM_API int libusb_setlocale(const char*) { return LIBUSB_ERROR_NOT_SUPPORTED; }
SIM_API const char* libusb_strerror(int) { return "Simulated adapter error"; }
SIM_API int libusb_get_configuration(libusb_device_handle*, int*) { return Unsupported(); }
SIM_API int libusb_get_active_config_descriptor(libusb_device*, libusb_config_descriptor**) { return Unsupported(); }
SIM_API int libusb_get_config_descriptor(libusb_device*, uint8_t, libusb_config_descriptor**) { return Unsupported(); }
SIM_API int libusb_get_config_descriptor_by_value(libusb_device*, uint8_t, libusb_config_descriptor**) {
    return Unsupported();
}
SIM_API void libusb_free_config_descriptor(libusb_config_descriptor*) {}
SIM_API int libusb_get_ss_endpoint_companion_descriptor(libusb_context*, const libusb_endpoint_descriptor*,
                                                        libusb_ss_endpoint_companion_descriptor**) {
    return Unsupported();
}
SIM_API void libusb_free_ss_endpoint_companion_descriptor(libusb_ss_endpoint_companion_descriptor*) {}
SIM_API int libusb_get_bos_descriptor(libusb_device_handle*, libusb_bos_descriptor**) { return Unsupported(); }
SIM_API void libusb_free_bos_descriptor(libusb_bos_descriptor*) {}
SIM_API int libusb_get_usb_2_0_extension_descriptor(libusb_context*, libusb_bos_dev_capability_descriptor*,
                                                    libusb_usb_2_0_extension_descriptor**) {
    return Unsupported();
}
SIM_API void libusb_free_usb_2_0_extension_descriptor(libusb_usb_2_0_extension_descriptor*) {}
SIM_API int libusb_get_ss_usb_device_capability_descriptor(libusb_context*, libusb_bos_dev_capability_descriptor*,
                                                           libusb_ss_usb_device_capability_descriptor**) {
    return Unsupported();
}
SIM_API void libusb_free_ss_usb_device_capability_descriptor(libusb_ss_usb_device_capability_descriptor*) {}
SIM_API int libusb_get_container_id_descriptor(libusb_context*, libusb_bos_dev_capability_descriptor*,
                                               libusb_container_id_descriptor**) {
    return Unsupported();
}
SIM_API void libusb_free_container_id_descriptor(libusb_container_id_descriptor*) {}
SIM_API uint8_t libusb_get_bus_number(libusb_device*) { return 1; }
SIM_API uint8_t libusb_get_port_number(libusb_device* dev) { return static_cast<uint8_t>(dev->adapter + 1); }
SIM_API int libusb_get_port_numbers(libusb_device*, uint8_t*, int) { return Unsupported(); }
SIM_API int libusb_get_port_path(libusb_context*, libusb_device*, uint8_t*, uint8_t) { return Unsupported(); }
SIM_API libusb_device* libusb_get_parent(libusb_device*) { return nullptr; }
SIM_API uint8_t libusb_get_device_address(libusb_device* dev) { return static_cast<uint8_t>(dev->adapter + 1); }
SIM_API int libusb_get_device_speed(libusb_device*) { return LIBUSB_SPEED_HIGH; }
SIM_API int libusb_get_max_packet_size(libusb_device*, unsigned char) { return Unsupported(); }
SIM_API int libusb_get_max_iso_packet_size(libusb_device*, unsigned char) { return Unsupported(); }
SIM_API int libusb_wrap_sys_device(libusb_context*, intptr_t, libusb_device_handle**) { return Unsupported(); }
SIM_API int libusb_set_configuration(libusb_device_handle*, int) { return Unsupported(); }
SIM_API libusb_device_handle* libusb_open_device_with_vid_pid(libusb_context*, uint16_t, uint16_t) {
    Unsupported();
    return nullptr;
}
SIM_API int libusb_set_interface_alt_setting(libusb_device_handle*, int, int) { return Unsupported(); }
SIM_API int libusb_clear_halt(libusb_device_handle*, unsigned char) { return Unsupported(); }
SIM_API int libusb_alloc_streams(libusb_device_handle*, uint32_t, unsigned char*, int) { return Unsupported(); }
SIM_API int libusb_free_streams(libusb_device_handle*, unsigned char*, int) { return Unsupported(); }
SIM_API unsigned char* libusb_dev_mem_alloc(libusb_device_handle*, size_t) {
    Unsupported();
    return nullptr;
}
SIM_API int libusb_dev_mem_free(libusb_device_handle*, unsigned char*, size_t) { return Unsupported(); }
SIM_API int libusb_kernel_driver_active(libusb_device_handle*, int) { return 0; }
SIM_API int libusb_detach_kernel_driver(libusb_device_handle*, int) { return Unsupported(); }
SIM_API int libusb_attach_kernel_driver(libusb_device_handle*, int) { return Unsupported(); }
SIM_API int libusb_set_auto_detach_kernel_driver(libusb_device_handle*, int) { return Unsupported(); }
SIM_API void libusb_transfer_set_stream_id(libusb_transfer*, uint32_t) {}
SIM_API uint32_t libusb_transfer_get_stream_id(libusb_transfer*) { return 0; }
SIM_API int libusb_bulk_transfer(libusb_device_handle*, unsigned char, unsigned char*, int, int*, unsigned int) {
    return Unsupported();
}
SIM_API int libusb_interrupt_transfer(libusb_device_handle*, unsigned char, unsigned char*, int, int*, unsigned int) {
    return Unsupported();
}
SIM_API int libusb_get_string_descriptor_ascii(libusb_device_handle*, uint8_t, unsigned char*, int) {
    return Unsupported();
}
SIM_API int libusb_try_lock_events(libusb_context*) { return 1; }
SIM_API void libusb_lock_events(libusb_context*) {}
SIM_API void libusb_unlock_events(libusb_context*) {}
SIM_API int libusb_event_handling_ok(libusb_context*) { return 0; }
SIM_API int libusb_event_handler_active(libusb_context*) { return 0; }
SIM_API void libusb_interrupt_event_handler(libusb_context*) { S().cv.notify_all(); }
SIM_API void libusb_lock_event_waiters(libusb_context*) {}
SIM_API void libusb_unlock_event_waiters(libusb_context*) {}
SIM_API int libusb_wait_for_event(libusb_context*, timeval*) { return Unsupported(); }
SIM_API int libusb_handle_events(libusb_context*) { return Unsupported(); }
SIM_API int libusb_handle_events_completed(libusb_context*, int*) { return Unsupported(); }
SIM_API int libusb_handle_events_locked(libusb_context*, timeval*) { return Unsupported(); }
SIM_API int libusb_pollfds_handle_timeouts(libusb_context*) { return 0; }
SIM_API int libusb_get_next_timeout(libusb_context*, timeval*) { return Unsupported(); }
SIM_API const libusb_pollfd** libusb_get_pollfds(libusb_context*) {
    Unsupported();
    return nullptr;
}
SIM_API void libusb_free_pollfds(const libusb_pollfd**) {}
SIM_API void libusb_set_pollfd_notifiers(libusb_context*, libusb_pollfd_added_cb, libusb_pollfd_removed_cb, void*) {}
SIM_API int libusb_hotplug_register_callback(libusb_context*, int, int, int, int, int, libusb_hotplug_callback_fn,
                                             void*, libusb_hotplug_callback_handle*) {
    return Unsupported();
}
SIM_API void libusb_hotplug_deregister_callback(libusb_context*, libusb_hotplug_callback_handle) {}
SIM_API void* libusb_hotplug_get_user_data(libusb_context*, libusb_hotplug_callback_handle) { return nullptr; }
SIM_API int libusb_set_option(libusb_context*, enum libusb_option, ...) { return Unsupported(); }

// =============================================================================================
// Control interface for tests

SIM_API void tbsim_reset(void) {
    Sim& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    s.adapters.clear();
    s.inflight.clear();
    s.done.clear();
    s.calls = 0;
    s.initFailures = 0;
    s.holdData = false;
    s.held.clear();
}

SIM_API void tbsim_fail_init(int count) {
    std::lock_guard<std::mutex> lock(S().m);
    S().initFailures = count;
}

SIM_API void tbsim_hold_next_data(void) {
    std::lock_guard<std::mutex> lock(S().m);
    S().holdData = true;
}

SIM_API int tbsim_wait_held(int timeout_ms) {
    return WaitFor(timeout_ms, [] { return !S().held.empty(); });
}

SIM_API int tbsim_closed_in_flight(int adapter) {
    std::lock_guard<std::mutex> lock(S().m);
    return Find(adapter)->closedInFlight;
}

SIM_API int tbsim_add_adapter(uint16_t vid, uint16_t pid) {
    std::lock_guard<std::mutex> lock(S().m);
    return AddAdapter(vid, pid);
}

SIM_API void tbsim_set_protocol(int adapter, uint16_t version, uint32_t max_len, int new_format) {
    std::lock_guard<std::mutex> lock(S().m);
    Adapter* a = Find(adapter);
    a->version = version;
    a->maxLen = max_len;
    a->newFormat = new_format;
}

SIM_API void tbsim_set_board(int adapter, uint8_t can_channels, uint8_t lin_channels, const char* serial,
                             const char* type) {
    std::lock_guard<std::mutex> lock(S().m);
    Adapter* a = Find(adapter);
    a->canChannels = can_channels;
    a->linChannels = lin_channels;
    a->serial = serial;
    a->type = type;
}

SIM_API void tbsim_set_ack_fault(int adapter, int cmd_id, int fault, uint32_t param, int count) {
    std::lock_guard<std::mutex> lock(S().m);
    Find(adapter)->faults.push_back(Fault{cmd_id, fault, param, count});
}

SIM_API void tbsim_set_ack_fault_after(int adapter, int cmd_id, int fault, uint32_t param, int skip, int count) {
    std::lock_guard<std::mutex> lock(S().m);
    Find(adapter)->faults.push_back(Fault{cmd_id, fault, param, count, skip});
}

SIM_API void tbsim_unplug(int adapter) {
    std::lock_guard<std::mutex> lock(S().m);
    Unplug(*Find(adapter));
}

SIM_API void tbsim_replug(int adapter) {
    std::lock_guard<std::mutex> lock(S().m);
    Replug(*Find(adapter));
}

SIM_API int tbsim_usb_calls(void) {
    std::lock_guard<std::mutex> lock(S().m);
    return S().calls;
}

SIM_API int tbsim_control_count(int adapter, uint8_t request) {
    std::lock_guard<std::mutex> lock(S().m);
    return Find(adapter)->controls[request];
}

SIM_API int tbsim_control_last(int adapter, uint8_t request, struct tbsim_control* out) {
    std::lock_guard<std::mutex> lock(S().m);
    Adapter* a = Find(adapter);
    const auto it = a->lastControl.find(request);
    if (it == a->lastControl.end()) return 0;
    *out = it->second;
    return 1;
}

SIM_API int tbsim_out_count(int adapter, uint8_t endpoint) {
    std::lock_guard<std::mutex> lock(S().m);
    return static_cast<int>(Find(adapter)->outs[endpoint].size());
}

SIM_API int tbsim_out_get(int adapter, uint8_t endpoint, int i, uint8_t* buf, int size) {
    std::lock_guard<std::mutex> lock(S().m);
    const auto& outs = Find(adapter)->outs[endpoint];
    if (i < 0 || i >= static_cast<int>(outs.size())) return -1;
    std::memcpy(buf, outs[i].data(), std::min<size_t>(outs[i].size(), static_cast<size_t>(size)));
    return static_cast<int>(outs[i].size());
}

SIM_API int tbsim_out_info(int adapter, uint8_t endpoint, int i, uint32_t* timeout_ms, uint64_t* monotonic_ns) {
    std::lock_guard<std::mutex> lock(S().m);
    const auto& info = Find(adapter)->outInfo[endpoint];
    if (i < 0 || i >= static_cast<int>(info.size())) return 0;
    if (timeout_ms != nullptr) *timeout_ms = info[i].first;
    if (monotonic_ns != nullptr) *monotonic_ns = info[i].second;
    return 1;
}

SIM_API int tbsim_cmd_count(int adapter) {
    std::lock_guard<std::mutex> lock(S().m);
    return static_cast<int>(Find(adapter)->cmds.size());
}

SIM_API int tbsim_cmd_get(int adapter, int i, tbsim_cmd* out) {
    std::lock_guard<std::mutex> lock(S().m);
    const auto& cmds = Find(adapter)->cmds;
    if (i < 0 || i >= static_cast<int>(cmds.size())) return 0;
    *out = cmds[i];
    return 1;
}

SIM_API int tbsim_protocol_errors(int adapter) {
    std::lock_guard<std::mutex> lock(S().m);
    return Find(adapter)->protocolErrors;
}

SIM_API int tbsim_channel_state(int adapter, int channel) {
    std::lock_guard<std::mutex> lock(S().m);
    return Find(adapter)->channels[channel & 3].state;
}

SIM_API void tbsim_set_status(int adapter, int channel, uint8_t first, uint8_t second) {
    std::lock_guard<std::mutex> lock(S().m);
    Channel& c = Find(adapter)->channels[channel & 3];
    c.status[0] = first;
    c.status[1] = second;
}

SIM_API void tbsim_set_queue_space(int adapter, uint32_t first, uint32_t second) {
    std::lock_guard<std::mutex> lock(S().m);
    Find(adapter)->space[0] = first;
    Find(adapter)->space[1] = second;
}

SIM_API void tbsim_set_queue_accept(int adapter, int most) {
    std::lock_guard<std::mutex> lock(S().m);
    Find(adapter)->queueAccept = most;
}

SIM_API void tbsim_inject(int adapter, uint8_t type, const void* records, int count) {
    std::lock_guard<std::mutex> lock(S().m);
    const auto* bytes = static_cast<const uint8_t*>(records);
    const uint8_t channel = count > 0 ? static_cast<uint8_t>(bytes[type == 0xF4 ? 8 : 14] & 3) : 0;
    QueueData(*Find(adapter), type, channel, bytes, count);
}

SIM_API void tbsim_inject_raw(int adapter, const void* bytes, int size) {
    std::lock_guard<std::mutex> lock(S().m);
    Adapter* a = Find(adapter);
    const auto* p = static_cast<const uint8_t*>(bytes);
    ++a->injected;
    Queue(*a, 0x83, Bytes(p, p + size));
}

SIM_API int tbsim_wait_delivered(int adapter, int timeout_ms) {
    return WaitFor(timeout_ms, [adapter] {
        Adapter* a = Find(adapter);
        return a->delivered >= a->injected;
    });
}

SIM_API void tbsim_script_tx_ack(int adapter, int accept, int delay_ms, int lost) {
    std::lock_guard<std::mutex> lock(S().m);
    Find(adapter)->txScript.push_back(TxAckScript{accept, delay_ms, lost});
}

SIM_API void tbsim_set_loopback(int adapter, int from, int to) {
    std::lock_guard<std::mutex> lock(S().m);
    Find(adapter)->channels[from & 3].loop = to < 0 ? -1 : (to & 3);
}

SIM_API int tbsim_tx_count(int adapter) {
    std::lock_guard<std::mutex> lock(S().m);
    return static_cast<int>(Find(adapter)->tx.size());
}

SIM_API int tbsim_tx_get(int adapter, int i, tbsim_frame* out) {
    std::lock_guard<std::mutex> lock(S().m);
    const auto& tx = Find(adapter)->tx;
    if (i < 0 || i >= static_cast<int>(tx.size())) return 0;
    *out = tx[i];
    return 1;
}

SIM_API int tbsim_wait_tx(int adapter, int count, int timeout_ms) {
    return WaitFor(timeout_ms, [adapter, count] { return static_cast<int>(Find(adapter)->tx.size()) >= count; });
}

SIM_API int tbsim_lin_config(int adapter, int channel, char* buf, int size) {
    std::lock_guard<std::mutex> lock(S().m);
    const auto& configs = Find(adapter)->linConfig;
    const auto it = configs.find(channel);
    if (it == configs.end()) return -1;
    if (buf != nullptr && size > 0) {
        const size_t n = std::min<size_t>(it->second.size(), static_cast<size_t>(size - 1));
        std::memcpy(buf, it->second.data(), n);
        buf[n] = 0;
    }
    return static_cast<int>(it->second.size());
}

SIM_API void tbsim_uds_script(int adapter, const char* json, const void* data, int size, int packet_size, int drop,
                              int held) {
    std::lock_guard<std::mutex> lock(S().m);
    UdsScript& script = Find(adapter)->udsScript;
    script.custom = json != nullptr;
    script.json = json != nullptr ? json : "";
    const auto* bytes = static_cast<const uint8_t*>(data);
    script.data.assign(bytes, bytes + (bytes != nullptr && size > 0 ? size : 0));
    script.packetSize = packet_size;
    script.drop = drop;
    script.held = held != 0;
}

SIM_API int tbsim_firmware(int adapter, uint8_t* buf, int size, int* state) {
    std::lock_guard<std::mutex> lock(S().m);
    const Adapter* a = Find(adapter);
    if (state != nullptr) *state = a->firmwareState;
    if (buf != nullptr && size > 0)
        std::memcpy(buf, a->firmware.data(), std::min<size_t>(a->firmware.size(), static_cast<size_t>(size)));
    return static_cast<int>(a->firmware.size());
}
