// libtarnbus's packet parser and rings driven directly, without an adapter: what the fuzzer resets
// between its inputs.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "crc.hpp"
#include "tarnbus.hpp"

namespace {

// One data packet of `type` with `count` copies of `record`, CRC included.
std::vector<uint8_t> Packet(uint8_t type, uint8_t channel, const void* record, size_t size, uint16_t count) {
    const auto length = static_cast<uint32_t>(4 + size * count);
    std::vector<uint8_t> p = {0x55,
                              type,
                              channel,
                              0,
                              static_cast<uint8_t>(length),
                              static_cast<uint8_t>(length >> 8),
                              0,
                              0,
                              static_cast<uint8_t>(count),
                              static_cast<uint8_t>(count >> 8),
                              0,
                              0};
    const auto* bytes = static_cast<const uint8_t*>(record);
    for (uint16_t i = 0; i < count; ++i) p.insert(p.end(), bytes, bytes + size);
    const uint16_t crc = tarnbus::Crc16Modbus(p.data(), p.size());
    p.push_back(static_cast<uint8_t>(crc));
    p.push_back(static_cast<uint8_t>(crc >> 8));
    return p;
}

// Records on the first and the last channel, in separate and in merged reception.
TEST(TarnbusParser, ClearAllRingsEmptiesEveryRing) {
    tarnbus::CanDev dev;
    std::vector<std::vector<uint8_t>> packets;
    for (const uint8_t chn : {0, 3}) {
        TBUS_20_MSG can{};
        can.chn = chn;
        can.len = 8;
        TBUS_FD_MSG fd{};
        fd.chn = chn;
        fd.len = 64;
        TBUS_ERR_MSG err{};
        err.chn = chn;
        uint8_t lin[24] = {};
        lin[8] = chn;  // the LIN channel
        packets.push_back(Packet(0xF1, chn, &can, sizeof can, 1));
        packets.push_back(Packet(0xF2, chn, &fd, sizeof fd, 1));
        packets.push_back(Packet(0xF3, chn, &err, sizeof err, 2));
        packets.push_back(Packet(0xF4, chn, lin, sizeof lin, 1));
    }
    for (const bool merged : {false, true}) {
        dev.SetMerged(merged);
        for (const auto& p : packets) dev.Recv(p.data(), static_cast<uint32_t>(p.size()));
        TBUS_ERR_MSG out{};
        for (const unsigned int chn : {0u, 3u}) {
            if (merged) {
                EXPECT_EQ(dev.ReceiveCount(chn), 10u);
            } else {
                EXPECT_EQ(dev.ReceiveCount(chn), 1u);
                EXPECT_EQ(dev.ReceiveCount(chn | TBUS_PORT_FD), 1u);
                EXPECT_EQ(dev.LinReceiveCount(chn), 1u);
                EXPECT_TRUE(dev.PopError(chn, &out));
            }
        }
        dev.ClearAllRings();
        EXPECT_EQ(dev.ReceiveCount(0), 0u) << merged;
        dev.SetMerged(false);
        for (const unsigned int chn : {0u, 3u}) {
            EXPECT_EQ(dev.ReceiveCount(chn), 0u) << merged << chn;
            EXPECT_EQ(dev.ReceiveCount(chn | TBUS_PORT_FD), 0u) << merged << chn;
            EXPECT_EQ(dev.LinReceiveCount(chn), 0u) << merged << chn;
            EXPECT_FALSE(dev.PopError(chn, &out)) << merged << chn;
        }
    }
}

}  // namespace

namespace {

// cJSON refuses answers nested deeper than its limit of 1000 levels, so a hostile adapter cannot
// run its recursive parser and deleter off the stack.
TEST(TarnbusUdsAnswer, NestingBeyondCJsonsLimitIsAParseError) {
    for (const int levels : {1000, 1001}) {
        // The answer object is the first level; the rest nest in an ignored member.
        const std::string text = "{\"Status\":0,\"RespType\":1,\"SID\":80,\"x\":" + std::string(levels - 1, '[') +
                                 std::string(levels - 1, ']') + "}";
        TBUS_UDS_RESPONSE resp{};
        EXPECT_EQ(tarnbus::CanDev::UdsRespParamParse(text, &resp), levels == 1000) << levels;
        EXPECT_EQ(resp.code, levels == 1000 ? 80 : 0) << levels;
    }
}

}  // namespace
