// The adapter's firmware model: control requests, commands and their acknowledgements in both framings, frame packets
// and transmit acknowledgements, LIN, UDS and firmware update, as the device side of the USB protocol.
#include "firmware.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace tbsim {
namespace {

// Calls the optional change hook, if one is set; every path that alters channel state or queues an
// IN packet ends here, so the hook sees each change.
void Changed(const Firmware& a) {
    if (a.changed) a.changed();
}

// A frame taken for transmission.
void Accept(Firmware& a, const tbsim_frame& f) {
    a.tx.push_back(f);
    if (a.transmitted) a.transmitted(f);
}

uint32_t JsonField(const std::string& text, const std::string& key) {
    // Reads the decimal number after "key": and gives 0 when the key is absent. Skipping
    // key.size() + 3 steps over the two quotes and the colon, so {"SID":34} with key SID parses
    // "34".
    const auto pos = text.find("\"" + key + "\":");
    return pos == std::string::npos ? 0
                                    : static_cast<uint32_t>(strtoul(text.c_str() + pos + key.size() + 3, nullptr, 10));
}

// The complete request (text, NUL, data) is answered in 0xF6 packets of the script's size.
void AnswerUds(Firmware& a, uint8_t ch, const Bytes& request) {
    const auto nul = std::find(request.begin(), request.end(), 0);
    const std::string text(request.begin(), nul);
    const Bytes data(nul == request.end() ? nul : nul + 1, request.end());
    // The UDS script applies to one answer only: it is copied, then reset to its default before
    // the answer is built.
    UdsScript script = a.udsScript;
    a.udsScript = UdsScript{};
    Bytes answer;
    if (script.custom) {
        answer.assign(script.json.begin(), script.json.end());
        answer.push_back(0);
        answer.insert(answer.end(), script.data.begin(), script.data.end());
    } else {
        // The default answer mirrors the request: SID + 0x40 (34 becomes 98), DateLen is the size
        // of the request data, ReqID is copied, and the data is echoed back after the NUL.
        const std::string json =
            "{\"Status\":0,\"RespType\":1,\"SID\":" + std::to_string(JsonField(text, "SID") + 0x40) +
            ",\"DateLen\":" + std::to_string(data.size()) + ",\"ReqID\":" + std::to_string(JsonField(text, "ReqID")) +
            ",\"Chn\":" + std::to_string(ch) + "}";
        answer.assign(json.begin(), json.end());
        answer.push_back(0);
        answer.insert(answer.end(), data.begin(), data.end());
    }
    // A packet size of 0 or less is treated as 1, so the loop always advances.
    const size_t size = static_cast<size_t>(std::max(1, script.packetSize));
    std::vector<Bytes>& held = a.uds[ch].held;
    held.clear();
    // Packet 0 carries at least the whole answer text and its NUL.
    const size_t head = static_cast<size_t>(std::find(answer.begin(), answer.end(), 0) - answer.begin()) + 1;
    int index = 0;
    for (size_t first = 0; first < answer.size(); ++index) {
        // Example: a 30-byte answer with a 20-byte text and NUL at size 8 gives packets of 20, 8
        // and 2 bytes, numbered 0, 1 and 2.
        const size_t n = std::min(index == 0 ? std::max(size, head) : size, answer.size() - first);
        // A dropped packet is left out but its bytes still count, so the following packets keep
        // their index and offset and the host sees a gap.
        if (index != script.drop) {
            Bytes p{0x55, 0xF6, ch, static_cast<uint8_t>(index)};
            AppendLe(p, static_cast<uint32_t>(n), 4);
            p.insert(p.end(), answer.begin() + static_cast<long>(first), answer.begin() + static_cast<long>(first + n));
            AppendCrc(p);
            held.push_back(std::move(p));
        }
        first += n;
    }
    // Held packets wait in uds[ch].held until command 0x24 queues them or 0x25 discards them.
    // Otherwise each packet is queued on 0x83 now and counted in injected.
    if (!script.held) {
        for (Bytes& p : held) {
            ++a.injected;
            Queue(a, 0x83, std::move(p));
        }
        held.clear();
    }
}

// Command 0x22: uint32 chunk count, uint32 chunk index, then the chunk.
uint8_t UdsChunk(Firmware& a, const tbsim_cmd& c) {
    // Error 1 means a bad channel or fewer than the 8 header bytes.
    if (c.channel > 3 || c.length < 8) return 1;
    UdsChannel& u = a.uds[c.channel];
    const uint32_t n = Le32(c.data);
    const uint32_t i = Le32(c.data + 4);
    // Index 0 always starts a new request, dropping any partial one.
    if (i == 0) {
        u.request.clear();
        u.next = 0;
    }
    // Chunks must come in order, 0 to n - 1; a count of 0 always fails. Example n = 3: chunks 0, 1
    // and 2 are accepted, and after chunk 2 next equals 3, which triggers the answer.
    if (i != u.next || i >= n) return 2;
    u.request.insert(u.request.end(), c.data + 8, c.data + c.length);
    u.next = i + 1;
    if (u.next == n) AnswerUds(a, c.channel, u.request);
    return 0;
}

// Answers a command: returns err, fills data.
uint8_t Execute(Firmware& a, const tbsim_cmd& c, Bytes& data) {
    // Bit 7 of the channel byte is a flag, not part of the channel; command 0x20 uses it in
    // OnCommand to suppress the acknowledgement.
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
            // Channel state: 0 stopped, 1 configured (needs a 20-byte configuration), 2 started. A
            // start needs a prior configure; a stop returns the channel to 0.
            if (!channelOk || c.length != 20) return 1;
            a.channels[ch].state = 1;
            return 0;
        case 0x12:
            if (!channelOk || a.channels[ch].state == 0) return 1;
            a.channels[ch].state = 2;
            // firstStart is set only once, and stopping does not clear it. The script runner in
            // environment.cpp counts its times from this first start.
            if (!a.channels[ch].firstStart) a.channels[ch].firstStart = Clock::now();
            Changed(a);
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
            // Whole 80-byte records only; trailing bytes are ignored. Example: 240 bytes give 3
            // frames, or 2 with queueAccept = 2. The reply is the count taken.
            uint32_t n = c.length / 80;
            if (a.queueAccept >= 0) n = std::min<uint32_t>(n, static_cast<uint32_t>(a.queueAccept));
            for (uint32_t i = 0; i < n; ++i) {
                tbsim_frame f{};
                f.channel = ch;
                f.fd = 1;
                f.queued = 1;
                std::memcpy(f.record, c.data + i * 80, 80);
                Accept(a, f);
            }
            Changed(a);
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
            // Start is allowed from any state and clears the image. Data blocks are accepted only
            // in state 1. Complete moves to state 2, after which data blocks fail until a new
            // start.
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
            // The reply is 68 bytes: three version words, then type and serial zero-padded or cut
            // to 40 and 20 bytes, then the CAN and LIN channel counts.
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
            // Stores the text up to its first NUL or the command length, whichever comes first.
            // Command 0x43 returns it zero-padded to 128 bytes.
            a.text.assign(reinterpret_cast<const char*>(c.data),
                          strnlen(reinterpret_cast<const char*>(c.data), c.length));
            return 0;
        case 0x43:
            data.assign(128, 0);
            std::memcpy(data.data(), a.text.data(), std::min<size_t>(a.text.size(), 128));
            return 0;
        default:
            // Unknown commands are acknowledged with error 0xFF.
            return 0xFF;
    }
}

void Acknowledge(Firmware& a, const tbsim_cmd& c, uint8_t err, Bytes data) {
    uint8_t id = c.id;
    uint8_t index = c.index;
    uint32_t length = static_cast<uint32_t>(data.size());
    int delay = 0;
    // Faults apply in list order and can stack on one acknowledgement. A count of 0 disables a
    // fault, a negative count never runs out, cmd < 0 matches any command, and skip lets that many
    // matching acknowledgements pass unchanged first.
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
                // The header reports f.param as the length while the data is padded or cut to at
                // most 1010 or 1022 bytes, so the two can disagree.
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
    // The header is 12 bytes: 0x55, id, channel, index, err, three zero bytes and a little-endian
    // uint32 length. The CRC covers header and data.
    Bytes head{0x55, id, c.channel, index, err, 0, 0, 0};
    AppendLe(head, length, 4);
    Bytes whole = head;
    whole.insert(whole.end(), data.begin(), data.end());
    const uint16_t crc = ModbusCrc(whole.data(), whole.size());
    // The new framing sends one packet with the CRC at its end. The old framing sends the header
    // alone and then the data with the CRC, both with the same delay.
    if (a.NewFraming()) {
        AppendLe(whole, crc, 2);
        Queue(a, 0x81, std::move(whole), delay);
    } else {
        AppendLe(data, crc, 2);
        Queue(a, 0x81, std::move(head), delay);
        Queue(a, 0x81, std::move(data), delay);
    }
}

void OnCommand(Firmware& a, const uint8_t* raw, uint32_t length) {
    tbsim_cmd c{};
    c.id = raw[1];
    c.channel = raw[2];
    c.index = raw[3];
    c.length = length;
    std::memcpy(c.data, raw + 8, std::min<uint32_t>(length, 1024));
    // The CRC covers the 8 header bytes and length data bytes and is compared with the
    // little-endian word that follows them. Every command is recorded in cmds, even one with a bad
    // CRC.
    c.crc_ok = raw[0] == 0x55 && ModbusCrc(raw, 8 + length) == Le16(raw + 8 + length);
    a.cmds.push_back(c);
    // A new command discards any answer the host has not collected.
    a.in[0x81].clear();
    if (!c.crc_ok) {
        ++a.protocolErrors;
        // A bad CRC skips execution and is answered with error 3 and no data.
        Acknowledge(a, c, 0x03, Bytes());
        return;
    }
    Bytes data;
    const uint8_t err = Execute(a, c, data);
    // A 0x20 with the channel flag set is executed but, in the new framing, gets no
    // acknowledgement.
    if (c.id == 0x20 && (c.channel & 0x80) != 0 && a.NewFraming()) return;
    Acknowledge(a, c, err, std::move(data));
}

// A LIN record from the host: subscribe and publish records fill the identifier table, a master
// header is answered with the published data or, without a publisher, a no-response error record.
void OnLinRecord(Firmware& a, uint8_t ch, const uint8_t* r) {
    const uint8_t id = r[9];
    // The low two bits of byte 10 select the operation: 0 subscribe, 1 publish, 2 master header.
    // Value 3 is ignored. Bits 2 and 3 hold the checksum kind.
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
    // Each header advances the LIN clock by 1000 before it is used, so the first answer carries
    // 1000. The answer stores it as 8 little-endian bytes.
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

}  // namespace

void Queue(Firmware& a, int ep, Bytes bytes, int delayMs) {
    // The packet becomes visible to IN transfers only once its ready time is reached: now plus the
    // delay.
    a.in[ep].push_back(Packet{Clock::now() + std::chrono::milliseconds(delayMs), std::move(bytes)});
    Changed(a);
}

void QueueData(Firmware& a, uint8_t type, uint8_t channel, const uint8_t* records, int count, int delayMs) {
    const int size = type == 0xF2 ? 80 : 24;
    // At most 204 records of 80 bytes or 682 of 24 fit one packet. Example: 1000 CAN records go
    // out as packets of 682 and 318.
    const int perPacket = (16374 - 4) / size;
    for (int first = 0; first < count; first += perPacket) {
        const int n = std::min(perPacket, count - first);
        // The layout is 0x55, type, channel, 0, a uint32 length of 4 + n * size, a uint16 count,
        // two zero bytes, the records and the CRC.
        Bytes p{0x55, type, channel, 0};
        AppendLe(p, 4 + n * size, 4);
        AppendLe(p, n, 2);
        AppendLe(p, 0, 2);
        p.insert(p.end(), records + first * size, records + (first + n) * size);
        AppendCrc(p);
        ++a.injected;
        Queue(a, 0x83, std::move(p), delayMs);
    }
}

void OnCommandOut(Firmware& a, const uint8_t* d, uint32_t n) {
    if (a.NewFraming()) {
        const uint32_t length = n >= 8 ? Le32(d + 4) : 0;
        // A new-framing command always fills a 1032-byte transfer, except that a 1024-byte payload
        // needs 1034. Example: length 20 requires n = 1032.
        if (n < 10 || length > 1024 || n != (length < 1024 ? 1032 : length + 10)) {
            ++a.protocolErrors;
            return;
        }
        OnCommand(a, d, length);
        return;
    }
    // The old framing takes two transfers. An OUT of any size other than 8 while no header is
    // pending counts an error and keeps waiting for a header.
    if (!a.haveHeader) {
        if (n != 8) {
            ++a.protocolErrors;
            return;
        }
        std::memcpy(a.header, d, 8);
        a.haveHeader = true;
        return;
    }
    // The header is forgotten before the data is checked, so after a bad data transfer the next
    // OUT is taken as a header.
    a.haveHeader = false;
    const uint32_t length = Le32(a.header + 4);
    if (length > 1024 || n != (length < 1024 ? 1024 : length + 2)) {
        ++a.protocolErrors;
        return;
    }
    // Rebuilds header, data and CRC into one buffer, giving OnCommand the same layout as the new
    // framing.
    Bytes raw(a.header, a.header + 8);
    raw.insert(raw.end(), d, d + length + 2);
    OnCommand(a, raw.data(), length);
}

void OnFramePacket(Firmware& a, const uint8_t* d, uint32_t n) {
    const uint32_t length = n >= 8 ? Le32(d + 4) : 0;
    const uint8_t type = n >= 2 ? d[1] : 0;
    const uint32_t size = type == 0xF2 ? 80 : 24;
    const uint16_t count = n >= 10 ? Le16(d + 8) : 0;
    // Example: one 24-byte CAN record needs length 28 and a 38-byte packet.
    if (n < 14 || d[0] != 0x55 || (type != 0xF1 && type != 0xF2 && type != 0xF4) || d[2] > 3 || n != length + 10 ||
        length != 4 + count * size || ModbusCrc(d, 8 + length) != Le16(d + 8 + length)) {
        ++a.protocolErrors;
        return;
    }
    const uint8_t ch = d[2];
    TxAckScript script{-1, 0, 0};
    // Each valid packet takes the next queued transmit-acknowledgement script. With none queued,
    // the default built above is used.
    if (!a.txScript.empty()) {
        script = a.txScript.front();
        a.txScript.pop_front();
    }
    const bool lin = type == 0xF4;
    // A CAN packet on a channel that is not started, or a LIN packet on a missing channel, is
    // still acknowledged, but with 0 accepted.
    uint32_t accepted = (lin ? ch < a.linChannels : a.channels[ch].state == 2) ? count : 0;
    if (script.accept >= 0) accepted = std::min<uint32_t>(accepted, static_cast<uint32_t>(script.accept));
    Bytes looped;
    for (uint32_t i = 0; i < accepted; ++i) {
        tbsim_frame f{};
        f.channel = ch;
        f.fd = type == 0xF2;
        f.lin = lin;
        std::memcpy(f.record, d + 12 + i * size, size);
        Accept(a, f);
        if (lin) OnLinRecord(a, ch, d + 12 + i * size);
        looped.insert(looped.end(), d + 12 + i * size, d + 12 + (i + 1) * size);
    }
    const int to = a.channels[ch].loop;
    if (!lin && to >= 0 && accepted > 0) {
        // Offset 14 of each record holds the channel, so loopback copies are relabelled to the
        // target channel and then arrive as received frames of the same type.
        for (uint32_t i = 0; i < accepted; ++i) looped[i * size + 14] = static_cast<uint8_t>(to);
        QueueData(a, type, static_cast<uint8_t>(to), looped.data(), static_cast<int>(accepted));
    }
    Changed(a);
    if (script.lost) return;
    // The acknowledgement echoes the packet's byte 3 and gives the accepted count in a single
    // byte. A lost script suppresses it.
    Queue(a, 0x82, Bytes{0x55, type, ch, d[3], 0, static_cast<uint8_t>(accepted), 0, 0}, script.delay);
}

ControlReply OnControl(Firmware& a, uint8_t requestType, uint8_t request, Bytes& answer) {
    answer.clear();
    if (requestType == 0xA1 && request == 0) {
        // Requests 1 and 2 exist only from firmware versions 0x0113 and above 0x0124. Before those
        // versions they stall, and a negative newFormat gives no reply at all.
        if (a.version == 0) return ControlReply::Stall;
        AppendLe(answer, a.version, 2);
    } else if (requestType == 0xA1 && request == 1) {
        if (a.version < 0x0113) return ControlReply::Stall;
        AppendLe(answer, a.maxLen, 4);
    } else if (requestType == 0xA1 && request == 2) {
        if (a.version <= 0x0124) return ControlReply::Stall;
        if (a.newFormat < 0) return ControlReply::Silence;
        answer.push_back(static_cast<uint8_t>(a.newFormat));
    } else if (requestType == 0x21 && request == 0xFF) {
        // The class request 0xFF stops every channel and answers with no data.
        for (Channel& c : a.channels) c.state = 0;
    } else {
        return ControlReply::Stall;
    }
    return ControlReply::Data;
}

void PowerUp(Firmware& a) {
    // Power-up stops all channels, drops every queued IN packet and forgets a half-received
    // old-framing header. firstStart is kept.
    for (Channel& c : a.channels) c.state = 0;
    a.in.clear();
    a.haveHeader = false;
}

}  // namespace tbsim
