// The adapter's device side as a FunctionFS function: the descriptors and strings written to ep0,
// the answers to setup requests, and how the bulk endpoints frame the model's transfers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "firmware.hpp"

namespace tbgadget {

using tbsim::Bytes;
using tbsim::Firmware;

// The bulk endpoints in the order of their descriptors. A controller may give them other addresses
// (dummy_hcd's fixed endpoints: 0x02, 0x07, 0x81, 0x86, 0x8B in this order); the frame endpoint
// comes first so that those it gives the adapter's own address keep it, and no endpoint gets the
// adapter's address of another.
constexpr uint8_t kEndpoints[5] = {tbsim::kEpFrames, tbsim::kEpCommand, tbsim::kEpAck, tbsim::kEpTxAck, tbsim::kEpData};
constexpr uint16_t kFullSpeedPacket = 64;
constexpr uint16_t kHighSpeedPacket = 512;

// The descriptor blob (v2: full and high speed) of interface 0 with the five bulk endpoints, whose
// files are ep1 .. ep5 in this order. The controller assigns the addresses the host sees: FunctionFS's
// virtual addresses are no way out, since the kernel then finds no descriptor for the endpoint the
// controller gave and the host's SET_CONFIGURATION fails.
Bytes Descriptors();
// The string blob: one US-English interface name.
Bytes Strings();

// What ep0 does with one setup request.
struct Ep0Reply {
    enum class Kind {
        Send,     // IN: write `data` (at most the request's length)
        Receive,  // OUT: read the request's `length` data bytes, which also ends the status stage
        Stall,    // refuse: an ep0 transfer in the direction the request does not go
    };
    Kind kind = Kind::Stall;
    Bytes data;
    uint16_t length = 0;
};
// `setup` is the 8-byte setup packet as FunctionFS delivers it.
Ep0Reply AnswerSetup(Firmware& f, const uint8_t* setup);

// Bulk transfers have no message boundaries but short packets: an OUT read asks for exactly what the
// firmware expects next, so a legacy command's data block (a whole multiple of the packet size) ends
// when it is complete instead of running into the next command.
size_t OutReadSize(const Firmware& f, uint8_t ep);
// An IN packet that fills whole packets yet is shorter than the host's transfer must be ended by a
// zero-length packet, or the host would wait for the rest.
bool NeedsZeroPacket(uint8_t ep, size_t size, uint16_t maxPacket);

}  // namespace tbgadget
