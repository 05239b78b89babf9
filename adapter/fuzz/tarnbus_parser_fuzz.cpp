// libFuzzer target for what the adapter sends: data packets (CAN, FD, error, LIN records and UDS
// answers) and transmit acknowledgements, with every log bit on.
// Input: byte 0 holds flags, then packets, each a little-endian uint16 length and that many bytes
// (the last one takes what is left when its length runs past the end).
//   bit 0  merged reception
//   bit 1  repair each packet's CRC so record routing is reached
//   bit 2  a UDS request is waiting on every channel, so answers are collected
//   bit 3  the packets are transmit acknowledgements instead of data packets
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "crc.hpp"
#include "tarnbus.hpp"

namespace {

tarnbus::CanDev* Device() {
    static tarnbus::CanDev* dev = new tarnbus::CanDev();
    return dev;
}

void RepairCrc(std::vector<uint8_t>& packet) {
    if (packet.size() < 10) return;
    const uint32_t length = packet[4] | (packet[5] << 8) | (packet[6] << 16) | (uint32_t(packet[7]) << 24);
    if (length <= tarnbus::kMaxPacketLength && 8ULL + length + 2 <= packet.size()) {
        const uint16_t crc = tarnbus::Crc16Modbus(packet.data(), 8 + length);
        packet[8 + length] = static_cast<uint8_t>(crc);
        packet[9 + length] = static_cast<uint8_t>(crc >> 8);
    }
}

// Every input starts from empty rings and no UDS request, so a finding replays alone.
void ResetState(tarnbus::CanDev* dev, bool udsWaiting) {
    dev->ClearAllRings();
    dev->ExpectUdsAnswers(udsWaiting);
}

void Deliver(tarnbus::CanDev* dev, const std::vector<uint8_t>& packet, bool txAck) {
    if (!txAck) {
        dev->Recv(packet.data(), static_cast<uint32_t>(packet.size()));
        return;
    }
    tarnbus::CanXfer& xfer = dev->Xfer(tarnbus::kXferTxAck);
    xfer.cap_.assign(packet.begin(), packet.end());
    xfer.size_ = static_cast<uint32_t>(packet.size());
    dev->OnTxAck(&xfer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    tarnbus::CanDev* dev = Device();
    ResetState(dev, (flags & 4) != 0);
    dev->SetMerged((flags & 1) != 0);
    size_t pos = 1;
    while (pos + 2 <= size) {
        const size_t want = data[pos] | (data[pos + 1] << 8);
        pos += 2;
        const size_t n = std::min({want, size - pos, static_cast<size_t>(tarnbus::kRxBufferSize)});
        std::vector<uint8_t> packet(data + pos, data + pos + n);
        pos += n;
        if ((flags & 2) != 0) RepairCrc(packet);
        Deliver(dev, packet, (flags & 8) != 0);
    }
    return 0;
}
