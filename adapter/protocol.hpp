#pragma once

#include <cstdint>

#include "crc.hpp"

namespace tarnbus {

// The numbers of the USB protocol between the library and the adapter.

// USB identifiers of the adapters the library drives: two vendor/product pairs.
constexpr uint16_t kVendorId = 0x04CC;
constexpr uint16_t kProductId = 0x1240;
constexpr uint16_t kAltVendorId = 0x3068;
constexpr uint16_t kAltProductId = 0x0009;

// Bulk endpoints on interface 0; bit 7 marks the IN direction.
enum : uint8_t {
    kEpCmdOut = 0x01,   // commands and command headers
    kEpTxOut = 0x02,    // frame packets
    kEpIn = 0x80,       // direction bit
    kEpAckIn = 0x81,    // command acknowledgements
    kEpTxAckIn = 0x82,  // transmit acknowledgements
    kEpRecvIn = 0x83,   // received data packets
};

// The device's transfer objects, one per endpoint.
enum XferSlot : int { kXferCmd = 0, kXferAck = 1, kXferTx = 2, kXferTxAck = 3, kXferRecv = 4, kXferSlots = 5 };

// Class control requests to interface 0.
enum : uint8_t {
    kCtrlTypeIn = 0xA1,
    kCtrlTypeOut = 0x21,
    kCtrlProtocolVersion = 0,
    kCtrlMaxDataLength = 1,
    kCtrlNewFormat = 2,
    kCtrlReset = 0xFF,
};

// Protocol versions that change what the adapter understands.
constexpr uint16_t kVersionMaxLength = 0x0113;     // from here on the adapter reports its maximum length
constexpr uint16_t kVersionNewFormatAsk = 0x0124;  // above this one it is asked for the command framing

// The first byte of every command, acknowledgement, packet and transmit acknowledgement.
constexpr uint8_t kSync = 0x55;

// Command identifiers.
enum : uint8_t {
    kCmdOpen = 0x01,
    kCmdClose = 0x02,
    kCmdSetClock = 0x06,
    kCmdInitCan = 0x11,
    kCmdStartCan = 0x12,
    kCmdResetCan = 0x13,
    kCmdReadStatus = 0x15,
    kCmdChannelSwitch = 0x17,  // reference 23
    kCmdTermination = 0x18,    // reference 24
    kCmdQueueSwitch = 0x19,    // references 258 and 259
    kCmdQueueSend = 0x20,
    kCmdQueueSpace = 0x21,  // references 256 and 257
    kCmdUdsChunk = 0x22,
    kCmdUdsStatus = 0x24,
    kCmdUdsStop = 0x25,
    kCmdBoardInfo = 0x41,
    kCmdSetText = 0x42,       // reference 66
    kCmdGetText = 0x43,       // reference 67
    kCmdChannelValue = 0x44,  // reference 68
    kCmdLinConfig = 0x60,
    kCmdFirmware = 0xFF,  // the sub-command goes in the channel byte
};
// Sub-commands of the firmware update.
enum : uint8_t { kFirmwareStart = 1, kFirmwareData = 2, kFirmwareComplete = 3 };
// Channel bit of a queue send in the new framing.
constexpr uint8_t kQueueNewFormatBit = 0x80;
// One-byte switch values of the on/off commands.
constexpr uint8_t kSwitchOn = 0x55;
constexpr uint8_t kSwitchOff = 0xAA;

// Packet types on the frame endpoints.
enum : uint8_t {
    kPktCan = 0xF1,
    kPktCanFd = 0xF2,
    kPktErr = 0xF3,
    kPktLin = 0xF4,
    kPktUds = 0xF6,
};
// Wire record sizes: classic, error and LIN records are 24 bytes, FD records 80.
constexpr uint32_t kRecordSize = 24;
constexpr uint32_t kFdRecordSize = 80;
// Framing around the data of commands and packets: the 8-byte header and the 2-byte CRC; packets
// put their record count (and 2 reserved bytes) first in the data.
constexpr uint32_t kHeaderSize = 8;
constexpr uint32_t kCrcSize = 2;
constexpr uint32_t kPacketRecordsOffset = 12;
// A transmit acknowledgement: sync, 1 byte, channel, 2 bytes, the accepted count, 2 bytes.
constexpr uint32_t kTxAckSize = 8;
constexpr uint32_t kTxAckCountOffset = 5;

inline uint16_t GetLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t GetLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline void PutLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Stores the CRC of bytes 0 .. 8+length-1 right after them.
inline void StoreCrc(uint8_t* raw, uint32_t length) {
    PutLe16(raw + kHeaderSize + length, Crc16Modbus(raw, kHeaderSize + length));
}

}  // namespace tarnbus
