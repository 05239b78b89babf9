#include "function.hpp"

#include <algorithm>

namespace tbgadget {
namespace {

// FunctionFS's blob headers and flags (linux/usb/functionfs.h).
constexpr uint32_t kDescriptorsMagicV2 = 3;
constexpr uint32_t kStringsMagic = 2;
constexpr uint32_t kHasFullSpeed = 1;
constexpr uint32_t kHasHighSpeed = 2;

constexpr uint32_t kMaxOut = 65536;  // a read that only a short packet ends

// Interface 0 (vendor class, string 1) and its endpoints, for one speed.
void AppendInterface(Bytes& out, uint16_t maxPacket) {
    out.insert(out.end(), {9, 4, 0, 0, static_cast<uint8_t>(std::size(kEndpoints)), 0xFF, 0, 0, 1});
    for (uint8_t ep : kEndpoints) {
        out.insert(out.end(), {7, 5, ep, 2});
        tbsim::AppendLe(out, maxPacket, 2);
        out.push_back(0);
    }
}

void PatchLength(Bytes& blob) {
    const auto size = static_cast<uint32_t>(blob.size());
    for (int i = 0; i < 4; ++i) blob[4 + i] = static_cast<uint8_t>(size >> (8 * i));
}

// The transfer sizes the host reads with on the IN endpoints.
size_t HostTransferSize(uint8_t ep) {
    switch (ep) {
        case tbsim::kEpAck:
            return 1024;
        case tbsim::kEpTxAck:
            return 8;
        default:
            return 16384;
    }
}

}  // namespace

Bytes Descriptors() {
    Bytes blob;
    tbsim::AppendLe(blob, kDescriptorsMagicV2, 4);
    tbsim::AppendLe(blob, 0, 4);
    tbsim::AppendLe(blob, kHasFullSpeed | kHasHighSpeed, 4);
    const uint32_t perSpeed = 1 + static_cast<uint32_t>(std::size(kEndpoints));
    tbsim::AppendLe(blob, perSpeed, 4);
    tbsim::AppendLe(blob, perSpeed, 4);
    AppendInterface(blob, kFullSpeedPacket);
    AppendInterface(blob, kHighSpeedPacket);
    PatchLength(blob);
    return blob;
}

Bytes Strings() {
    static const char kName[] = "TBUS CAN-FD adapter";
    Bytes blob;
    tbsim::AppendLe(blob, kStringsMagic, 4);
    tbsim::AppendLe(blob, 0, 4);
    tbsim::AppendLe(blob, 1, 4);  // strings per language
    tbsim::AppendLe(blob, 1, 4);  // languages
    tbsim::AppendLe(blob, 0x0409, 2);
    blob.insert(blob.end(), kName, kName + sizeof kName);
    PatchLength(blob);
    return blob;
}

Ep0Reply AnswerSetup(Firmware& f, const uint8_t* setup) {
    const uint8_t requestType = setup[0];
    const uint16_t length = tbsim::Le16(setup + 6);
    Ep0Reply reply;
    Bytes answer;
    // FunctionFS cannot leave a request unanswered (the next read of ep0 stalls it), so a firmware
    // that keeps silent refuses instead.
    if (tbsim::OnControl(f, requestType, setup[1], answer) != tbsim::ControlReply::Data) return reply;
    if ((requestType & 0x80) != 0) {
        reply.kind = Ep0Reply::Kind::Send;
        answer.resize(std::min<size_t>(answer.size(), length));
        reply.data = std::move(answer);
    } else {
        reply.kind = Ep0Reply::Kind::Receive;
        reply.length = length;
    }
    return reply;
}

size_t OutReadSize(const Firmware& f, uint8_t ep) {
    if (ep != tbsim::kEpCommand || f.NewFraming()) return kMaxOut;
    if (!f.haveHeader) return 8;
    const uint32_t length = tbsim::Le32(f.header + 4);
    return length < 1024 ? 1024 : std::min<size_t>(length + 2, kMaxOut);
}

bool NeedsZeroPacket(uint8_t ep, size_t size, uint16_t maxPacket) {
    return size > 0 && size % maxPacket == 0 && size < HostTransferSize(ep);
}

}  // namespace tbgadget
