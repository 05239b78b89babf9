/*
 * Checks the device side of the simulated adapter on its own: the descriptor and string blobs, the
 * answers to control setup requests, the OUT read sizes, the zero-length packet rule and the text
 * commands that steer it. Each case builds a fresh tbsim::Firmware, sets only the fields it needs
 * and calls one tbgadget function, so no state carries between cases. The stream cases also read
 * the due times of the packets queued on endpoint 0x83.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands.hpp"
#include "function.hpp"

namespace {

using tbgadget::Ep0Reply;
using tbsim::Bytes;
using tbsim::Firmware;

uint32_t Le32At(const Bytes& b, size_t at) { return tbsim::Le32(b.data() + at); }

TEST(TarnbusGadget, DescriptorsDeclareInterfaceZeroWithTheFiveBulkEndpointsAtBothSpeeds) {
    const Bytes blob = tbgadget::Descriptors();
    // The blob is a 20-byte header, then per speed a 9-byte interface descriptor and five 7-byte
    // endpoint descriptors: 20 + 2 * 44 = 108 bytes.
    ASSERT_EQ(blob.size(), 20u + 2 * (9 + 5 * 7));
    EXPECT_EQ(Le32At(blob, 0), 3u);  // v2
    EXPECT_EQ(Le32At(blob, 4), blob.size());
    EXPECT_EQ(Le32At(blob, 8), 0x03u);  // full and high speed
    EXPECT_EQ(Le32At(blob, 12), 6u);
    EXPECT_EQ(Le32At(blob, 16), 6u);
    // The full-speed set starts right after the header with 64-byte packets; the high-speed set
    // starts 44 bytes later with 512-byte packets.
    for (const auto& [at, maxPacket] : {std::pair<size_t, int>{20, 64}, {20 + 44, 512}}) {
        // Interface 0, alternate setting 0, five endpoints, vendor-specific class 0xFF and string
        // index 1.
        EXPECT_EQ(Bytes(blob.begin() + at, blob.begin() + at + 9), (Bytes{9, 4, 0, 0, 5, 0xFF, 0, 0, 1}));
        const uint8_t addresses[] = {0x02, 0x01, 0x81, 0x82, 0x83};
        for (int i = 0; i < 5; ++i) {
            const size_t ep = at + 9 + 7 * i;
            // Each endpoint is bulk (attribute 2), with its max packet size little-endian and
            // interval 0. Addresses 0x02 and 0x01 are OUT, and the 0x8x addresses are IN.
            EXPECT_EQ(Bytes(blob.begin() + ep, blob.begin() + ep + 7),
                      (Bytes{7, 5, addresses[i], 2, static_cast<uint8_t>(maxPacket),
                             static_cast<uint8_t>(maxPacket >> 8), 0}))
                << "endpoint " << i << " at max packet " << maxPacket;
        }
    }
}

TEST(TarnbusGadget, StringsNameTheInterfaceInUsEnglish) {
    const Bytes blob = tbgadget::Strings();
    // A 16-byte header holds 2, the total length and two counts of 1. Then come language 0x0409
    // and the name, ending in a NUL.
    EXPECT_EQ(Le32At(blob, 0), 2u);
    EXPECT_EQ(Le32At(blob, 4), blob.size());
    EXPECT_EQ(Le32At(blob, 8), 1u);
    EXPECT_EQ(Le32At(blob, 12), 1u);
    EXPECT_EQ(tbsim::Le16(blob.data() + 16), 0x0409);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(blob.data() + 18)), "TBUS CAN-FD adapter");
    EXPECT_EQ(blob.back(), 0);
}

struct SetupCase {
    const char* name;
    uint16_t version;
    int newFormat;
    uint8_t setup[8];
    Ep0Reply::Kind kind;
    Bytes data;
    uint16_t length;
};

TEST(TarnbusGadget, SetupRequestsAreAnsweredReceivedOrStalled) {
    using K = Ep0Reply::Kind;
    // Byte 0 is the request type (0xA1 class IN, 0x21 class OUT, 0xC0 vendor IN), byte 1 the
    // request, and bytes 6 and 7 the wLength. Request 0 returns the version cut to wLength and
    // stalls on version 0. Request 1 needs 0x0113 or later, and request 2 needs 0x0125 with
    // newFormat 1. Only class OUT request 0xFF is received, with length equal to wLength.
    const SetupCase cases[] = {
        {"version", 0x0124, 0, {0xA1, 0, 0, 0, 0, 0, 2, 0}, K::Send, {0x24, 0x01}, 0},
        {"version cut to wLength", 0x0124, 0, {0xA1, 0, 0, 0, 0, 0, 1, 0}, K::Send, {0x24}, 0},
        {"no version", 0, 0, {0xA1, 0, 0, 0, 0, 0, 2, 0}, K::Stall, {}, 0},
        {"max length", 0x0124, 0, {0xA1, 1, 0, 0, 0, 0, 4, 0}, K::Send, {0x0A, 0x04, 0, 0}, 0},
        {"max length before 0x0113", 0x0112, 0, {0xA1, 1, 0, 0, 0, 0, 4, 0}, K::Stall, {}, 0},
        {"framing", 0x0125, 1, {0xA1, 2, 0, 0, 0, 0, 1, 0}, K::Send, {1}, 0},
        {"framing not asked of 0x0124", 0x0124, 1, {0xA1, 2, 0, 0, 0, 0, 1, 0}, K::Stall, {}, 0},
        {"silent framing", 0x0125, -1, {0xA1, 2, 0, 0, 0, 0, 1, 0}, K::Stall, {}, 0},
        {"reset", 0x0124, 0, {0x21, 0xFF, 0, 0, 0, 0, 0, 0}, K::Receive, {}, 0},
        {"reset with data", 0x0124, 0, {0x21, 0xFF, 0, 0, 0, 0, 3, 0}, K::Receive, {}, 3},
        {"vendor request", 0x0124, 0, {0xC0, 0, 0, 0, 0, 0, 2, 0}, K::Stall, {}, 0},
        {"unknown class request", 0x0124, 0, {0xA1, 5, 0, 0, 0, 0, 2, 0}, K::Stall, {}, 0},
        {"class OUT the firmware refuses", 0x0124, 0, {0x21, 0, 0, 0, 0, 0, 0, 0}, K::Stall, {}, 0},
    };
    for (const SetupCase& c : cases) {
        Firmware f;
        f.version = c.version;
        f.newFormat = c.newFormat;
        const Ep0Reply reply = tbgadget::AnswerSetup(f, c.setup);
        EXPECT_EQ(reply.kind, c.kind) << c.name;
        EXPECT_EQ(reply.data, c.data) << c.name;
        EXPECT_EQ(reply.length, c.length) << c.name;
    }
}

TEST(TarnbusGadget, TheResetRequestStopsEveryChannel) {
    Firmware f;
    // Every channel starts at 2, so the check shows each one was set back to 0.
    for (tbsim::Channel& c : f.channels) c.state = 2;
    const uint8_t setup[8] = {0x21, 0xFF, 0, 0, 0, 0, 0, 0};
    tbgadget::AnswerSetup(f, setup);
    for (const tbsim::Channel& c : f.channels) EXPECT_EQ(c.state, 0);
}

TEST(TarnbusGadget, OutReadsAskForWhatTheFirmwareExpectsNext) {
    struct Case {
        const char* name;
        uint8_t ep;
        bool newFraming;
        bool haveHeader;
        uint32_t length;
        size_t want;
    };
    // Legacy endpoint 0x01 first asks for the 8-byte header, then for a 1024-byte block. It asks
    // for 1026 when the header's length is the full 1024, so the 2-byte CRC comes along. The new
    // framing and endpoint 0x02 read up to 65536.
    const Case cases[] = {
        {"legacy header", 0x01, false, false, 0, 8},
        {"legacy short block", 0x01, false, true, 10, 1024},
        {"legacy block one short of a record", 0x01, false, true, 1023, 1024},
        {"legacy whole record and CRC", 0x01, false, true, 1024, 1026},
        {"new framing", 0x01, true, false, 0, 65536},
        {"frames", 0x02, false, true, 10, 65536},
    };
    for (const Case& c : cases) {
        Firmware f;
        f.version = c.newFraming ? 0x0125 : 0x0124;
        f.newFormat = c.newFraming ? 1 : 0;
        f.haveHeader = c.haveHeader;
        // Header bytes 4 and 5 carry the block length, little-endian.
        f.header[4] = static_cast<uint8_t>(c.length);
        f.header[5] = static_cast<uint8_t>(c.length >> 8);
        EXPECT_EQ(tbgadget::OutReadSize(f, c.ep), c.want) << c.name;
    }
}

TEST(TarnbusGadget, OnlyAWholePacketShortOfTheHostsTransferNeedsAZeroPacket) {
    struct Case {
        uint8_t ep;
        size_t size;
        uint16_t maxPacket;
        bool zero;
    };
    // The host reads 1024 bytes on 0x81, 8 on 0x82 and 16384 on 0x83.
    const Case cases[] = {{0x83, 512, 512, true},   {0x83, 1024, 512, true},   {0x83, 513, 512, false},
                          {0x83, 0, 512, false},    {0x83, 16384, 512, false}, {0x81, 512, 512, true},
                          {0x81, 1024, 512, false}, {0x81, 64, 64, true},      {0x82, 8, 512, false},
                          {0x82, 8, 8, false},      {0x82, 4, 4, true}};
    // A zero packet is needed only when the size is a nonzero multiple of the max packet and still
    // below the host's read. So 1024 on 0x83 needs one, 16384 fills the read and needs none, and 4
    // of 4 on 0x82 needs one where 8 of 8 does not.
    for (const Case& c : cases)
        EXPECT_EQ(tbgadget::NeedsZeroPacket(c.ep, c.size, c.maxPacket), c.zero)
            << int{c.ep} << " " << c.size << " " << c.maxPacket;
}

TEST(TarnbusGadget, RequestsSetLoopbackAndFaultsAndReport) {
    Firmware f;
    // loop takes a channel from 0 to 3 and a mode from -1 to 3. fault takes a command, kind,
    // parameter and count, and appends one entry.
    EXPECT_EQ(tbgadget::RunCommand(f, "loop 0 3"), "ok");
    EXPECT_EQ(f.channels[0].loop, 3);
    EXPECT_EQ(tbgadget::RunCommand(f, "loop 0 -1"), "ok");
    EXPECT_EQ(f.channels[0].loop, -1);
    EXPECT_EQ(tbgadget::RunCommand(f, "fault 21 4 7 1"), "ok");
    ASSERT_EQ(f.faults.size(), 1u);
    EXPECT_EQ(f.faults[0].cmd, 21);
    EXPECT_EQ(f.faults[0].kind, 4);
    EXPECT_EQ(f.faults[0].param, 7u);
    EXPECT_EQ(f.faults[0].count, 1);
    // The version digits are read as hex, so 125 becomes 0x0125. The next numbers set maxLen and
    // newFormat.
    EXPECT_EQ(tbgadget::RunCommand(f, "protocol 125 1034 1"), "ok");
    EXPECT_EQ(f.version, 0x0125);
    EXPECT_EQ(f.maxLen, 1034u);
    EXPECT_EQ(f.newFormat, 1);
    EXPECT_TRUE(f.NewFraming());
    f.tx.resize(3);
    f.protocolErrors = 2;
    EXPECT_EQ(tbgadget::RunCommand(f, "tx"), "ok 3");
    EXPECT_EQ(tbgadget::RunCommand(f, "errors"), "ok 2");
    // Out-of-range values, missing or extra arguments, non-numbers and unknown words all get an
    // answer starting with "error ".
    for (const char* wrong :
         {"loop 4 0", "loop 0 4", "loop 0 -2", "loop -1 0", "loop 0", "fault 21 4", "stream", "stream can 0 1 1",
          "stream fd 4 1 1", "stream fd -1 1 1", "stream fd 0 0 1", "stream fd 0 1 0", "stream fd 0 1 1 0",
          "stream fd 0 1 1 x", "protocol 10000 1034 1", "protocol 125 1034", "protocol x 1034 1", "jump"})
        EXPECT_EQ(tbgadget::RunCommand(f, wrong).rfind("error ", 0), 0u) << wrong;
}

// Frames due in the same period share a data packet; the packets fall due one per period.
TEST(TarnbusGadget, StreamQueuesOnePacketPerPeriodOfFrames) {
    struct Case {
        const char* request;
        uint8_t channel;
        uint8_t type;
        size_t recordSize;
        std::vector<int> perPacket;
        std::vector<int> delayMs;
    };
    // The third number is the frame count and the fourth the rate. At 1000 each millisecond gets
    // one frame, at 3000 seven frames group as three, three and one, and at 500 they fall due at
    // 1, 3 and 5 ms. An optional fifth number widens the period, so ten frames at 2000 split 8 and
    // 2, 4 ms apart.
    const Case cases[] = {
        {"stream classic 1 5 1000", 1, 0xF1, 24, {1, 1, 1, 1, 1}, {0, 1, 2, 3, 4}},
        {"stream fd 2 7 3000", 2, 0xF2, 80, {3, 3, 1}, {0, 1, 2}},
        {"stream classic 0 3 500", 0, 0xF1, 24, {1, 1, 1}, {1, 3, 5}},
        {"stream classic 3 10 2000 4", 3, 0xF1, 24, {8, 2}, {0, 4}},
        {"stream fd 1 3 1000 1", 1, 0xF2, 80, {1, 1, 1}, {0, 1, 2}},
        {"stream classic 0 1 1", 0, 0xF1, 24, {1}, {999}},
    };
    for (const Case& c : cases) {
        Firmware f;
        const auto before = tbsim::Clock::now();
        ASSERT_EQ(tbgadget::RunCommand(f, c.request), "ok") << c.request;
        const auto& queue = f.in[0x83];
        ASSERT_EQ(queue.size(), c.perPacket.size()) << c.request;
        EXPECT_EQ(f.injected, static_cast<int>(c.perPacket.size()));
        uint32_t id = 0;
        for (size_t p = 0; p < queue.size(); ++p) {
            // A packet has a 12-byte header with the type in byte 1, the channel in byte 2 and the
            // frame count at bytes 8 and 9. Records of 24 bytes (classic) or 80 bytes (FD) follow.
            const Bytes& b = queue[p].bytes;
            EXPECT_EQ(b[1], c.type) << c.request;
            EXPECT_EQ(b[2], c.channel) << c.request;
            ASSERT_EQ(tbsim::Le16(b.data() + 8), c.perPacket[p]) << c.request << " packet " << p;
            // Record ids run on across packets. Each record carries the channel, length 8 or 64, a
            // first data byte equal to the id's low byte, and 0x10 in byte 8 for FD.
            for (int r = 0; r < c.perPacket[p]; ++r, ++id) {
                const uint8_t* rec = b.data() + 12 + r * c.recordSize;
                EXPECT_EQ(tbsim::Le32(rec + 4), id) << c.request;
                EXPECT_EQ(rec[14], c.channel) << c.request;
                EXPECT_EQ(rec[15], c.type == 0xF2 ? 64 : 8) << c.request;
                EXPECT_EQ(rec[16], static_cast<uint8_t>(id)) << c.request;
                EXPECT_EQ(rec[8], c.type == 0xF2 ? 0x10 : 0) << c.request;
            }
            // Queued one after the other, each packet's due time lies its delay after the first's (with room
            // for a busy machine between the two).
            const auto offset = queue[p].ready - queue[0].ready;
            EXPECT_GE(offset, std::chrono::milliseconds(c.delayMs[p] - c.delayMs[0])) << c.request << " packet " << p;
            EXPECT_LT(offset, std::chrono::milliseconds(c.delayMs[p] - c.delayMs[0] + 50))
                << c.request << " packet " << p;
        }
        // Only the first packet is measured against the request time; the later ones are measured
        // from it.
        EXPECT_GE(queue.front().ready - before, std::chrono::milliseconds(c.delayMs[0])) << c.request;
    }
}

}  // namespace
