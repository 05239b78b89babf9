// libtarnbus CAN channels: reception into the rings, transmission and its acknowledgements, waits.
#include "tarnbus_fixture.hpp"

using namespace tarnbus_test;

namespace {

TEST_F(TarnbusCanTest, ChannelStateFollowsInitStartReset) {
    EXPECT_EQ(tbsim_channel_state(adapter_, 2), 0);
    Start(2);
    EXPECT_EQ(tbsim_channel_state(adapter_, 2), 2);
    EXPECT_EQ(VCI_ResetCAN(kType, 0, 2), 1u);
    EXPECT_EQ(tbsim_channel_state(adapter_, 2), 0);
}

TEST_F(TarnbusCanTest, TerminationSendsOneByteWithItsCodeAsTimeout) {
    for (const uint32_t value : {1u, 0u}) {
        uint32_t v = value;
        const int before = tbsim_out_count(adapter_, 0x01);
        ASSERT_EQ(VCI_SetReference(kType, 0, 1, 24, &v), 1u);
        const auto header = Out(adapter_, 0x01, before);
        const auto block = Out(adapter_, 0x01, before + 1);
        ASSERT_EQ(header.size(), 8u);
        EXPECT_EQ(header[1], 0x18);
        EXPECT_EQ(header[4], 1);
        EXPECT_EQ(block[0], value ? 0x55 : 0xAA);
        uint32_t timeout = 0;
        ASSERT_EQ(tbsim_out_info(adapter_, 0x01, before, &timeout, nullptr), 1);
        EXPECT_EQ(timeout, 24u);
    }
}

// Each corrupt copy is built from a valid packet: sync 0x55, type 0xF1, channel byte 2, index byte
// 3, a 4-byte length of 76 (the 4 count bytes plus three 24-byte records) and a count of 3. The
// records follow, and the CRC goes last, low byte first, so the packet is 12 + 72 + 2 = 86 bytes
// with the CRC low byte at offset 84.
TEST_F(TarnbusCanTest, CorruptPacketsAreDroppedWhole) {
    const TBUS_20_MSG frames[3] = {Frame(1, 0), Frame(2, 0), Frame(3, 0)};
    std::vector<uint8_t> packet = {0x55, 0xF1, 0, 0, 4 + 72, 0, 0, 0, 3, 0, 0, 0};
    packet.insert(packet.end(), reinterpret_cast<const uint8_t*>(frames),
                  reinterpret_cast<const uint8_t*>(frames) + 72);
    const uint16_t crc = Crc(packet.data(), packet.size());
    struct Case {
        const char* what;
        size_t at;
        uint8_t value;
    };
    VCI_Debug(0x40000000);
    // The record byte at offset 30 lies inside the first record (bytes 12 to 35). Changing it
    // leaves the CRC stale, so that packet fails as a data error too, and none of its three
    // records may reach a ring.
    for (const Case& c : {Case{"crc", 84, static_cast<uint8_t>((crc & 0xFF) ^ 1)}, Case{"sync", 0, 0x54},
                          Case{"channel", 2, 4}, Case{"record byte", 30, 0x77}}) {
        std::vector<uint8_t> bad(packet);
        bad.push_back(static_cast<uint8_t>(crc));
        bad.push_back(static_cast<uint8_t>(crc >> 8));
        // The byte is patched after the CRC is appended, so the "crc" case can hit offset 84.
        // Every other case changes one byte of an otherwise correct packet.
        bad[c.at] = c.value;
        StdoutCapture out;
        tbsim_inject_raw(adapter_, bad.data(), static_cast<int>(bad.size()));
        // This waits until the injected transfer has been handed over, so the ring count and the
        // log below are read only after the packet was processed.
        ASSERT_EQ(tbsim_wait_delivered(adapter_, 10000), 1);
        const std::string log = out.Text();
        EXPECT_EQ(VCI_GetReceiveNum(kType, 0, 0), 0u) << c.what;
        // Exactly one "data error" line per corrupt packet, whichever byte was bad.
        EXPECT_EQ(Count(log, ">: data error"), 1) << c.what << log;
    }
    // Short transfers and a length running past the transfer are refused too.
    StdoutCapture out;
    // Five bytes do not reach the 8-byte header. The 40-byte transfer declares a length of 76 that
    // runs past its end, and this copy of packet has no CRC at all.
    tbsim_inject_raw(adapter_, packet.data(), 5);
    tbsim_inject_raw(adapter_, packet.data(), 40);
    ASSERT_EQ(tbsim_wait_delivered(adapter_, 10000), 1);
    const std::string log = out.Text();
    EXPECT_NE(log.find("invalid xfer size: size=5\n"), std::string::npos) << log;
    EXPECT_EQ(VCI_GetReceiveNum(kType, 0, 0), 0u);
    // A correctly built packet is still taken after the refusals, so they leave reception working.
    Inject(0xF1, frames, 3);
    EXPECT_EQ(VCI_GetReceiveNum(kType, 0, 0), 3u);
}

TEST_F(TarnbusCanTest, MergedReceptionKeepsPacketOrder) {
    // In merged mode every record type goes into one queue, in arrival order. Classic, error and
    // CAN FD records are each told apart by the type field of the returned object.
    SetMerged(1);
    // One packet: a record with CAN FD format bits stays a classic record (type 1) when merged, and
    // records of channels 4 and above are dropped.
    const TBUS_20_MSG sent[5] = {Frame(0x391, 0, 10), Frame(0x392, 0, 20, 0x10), Frame(0x39A, 4), Frame(0x393, 0, 30),
                                 Frame(0x39B, 0xFF)};
    Inject(0xF1, sent, 5);
    const TBUS_20_MSG frames[3] = {sent[0], sent[1], sent[3]};
    TBUS_ERR_MSG err{};
    err.raw[0] = 0xE1;
    err.chn = 2;
    Inject(0xF3, &err, 1);
    const TBUS_FD_MSG fd = FdFrame(0x123, 3);
    Inject(0xF2, &fd, 1);
    // Every port, including one with the high bit set, reports the same merged count: 3 kept
    // classic records, 1 error record and 1 FD record.
    for (unsigned port : {0u, 1u, 3u, 0x80000002u}) EXPECT_EQ(VCI_GetReceiveNum(kType, 0, port), 5u) << port;
    TBUSDataObj objs[8] = {};
    ASSERT_EQ(VCI_ReceiveData(kType, 0, 0, objs, 8, 0), 5u);
    // Bytes 2 to 7 of each object, between chn and the message, must come back zeroed.
    for (int i = 0; i < 5; ++i)
        for (size_t b = 2; b < 8; ++b) EXPECT_EQ(reinterpret_cast<const uint8_t*>(&objs[i])[b], 0) << i << " " << b;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(objs[i].type, 1);
        EXPECT_EQ(objs[i].chn, 0);
        EXPECT_EQ(0, memcmp(&objs[i].msg.can, &frames[i], sizeof(TBUS_20_MSG))) << i;
    }
    EXPECT_EQ(objs[3].type, 3);
    EXPECT_EQ(objs[3].chn, 2);
    EXPECT_EQ(0, memcmp(&objs[3].msg.err, &err, sizeof err));
    EXPECT_EQ(objs[4].type, 2);
    EXPECT_EQ(objs[4].chn, 3);
    EXPECT_EQ(0, memcmp(&objs[4].msg.canfd, &fd, sizeof fd));
    // Reading the five objects empties the merged queue.
    EXPECT_EQ(VCI_GetReceiveNum(kType, 0, 0), 0u);
    uint8_t merged = 9;
    // Reference code 51 reads the merged setting back. The variable starts at 9, so the expected 1
    // proves the call wrote it.
    EXPECT_EQ(VCI_GetReference(kType, 0, 0, 51, &merged), 1u);
    EXPECT_EQ(merged, 1);
}

// The trace line of every received transfer shows the header bytes and the count, and for a transfer
// long enough to hold a record, that record's fields; it is written before the packet is checked.
TEST_F(TarnbusCanTest, ReceivedTransfersAreTracedWithTheirFirstRecord) {
    // The header carries channel 1, index 7, length 28 (0x1c, one 24-byte record plus the count)
    // and count 1. The record carries data a0 to a7 and inf 0x60005, as the expected trace line
    // spells out.
    const TBUS_20_MSG frame = Frame(0x123, 1, 0xA0, 0x60005);
    std::vector<uint8_t> packet = {0x55, 0xF1, 0x01, 0x07, 28, 0, 0, 0, 1, 0, 0, 0};
    const auto* record = reinterpret_cast<const uint8_t*>(&frame);
    packet.insert(packet.end(), record, record + sizeof frame);
    const uint16_t crc = Crc(packet.data(), packet.size());
    packet.push_back(static_cast<uint8_t>(crc));
    packet.push_back(static_cast<uint8_t>(crc >> 8));
    const std::string full =
        "rx: 55 f1 01 07 1c 00 00 00 cnt=1 ts=2910, id=0x123, inf=0x60005, chn=1, len=8, dat=a0 a1 a2 a3 a4 a5 a6 a7\n";
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string line;
    };
    const Case cases[] = {
        {"whole packet", packet, full},
        {"a record but no CRC", {packet.begin(), packet.begin() + 36}, full},
        {"header and count",
         {0x55, 0xF1, 0x02, 0x09, 0x44, 0x33, 0x22, 0x11, 5, 0, 0, 0},
         "rx: 55 f1 02 09 44 33 22 11 cnt=5\n"},
        // The count is read wherever its two bytes arrived, before the length is checked.
        {"header and two bytes", {0x55, 0xF1, 0, 0, 0, 0, 0, 0, 0x34, 0x12}, "rx: 55 f1 00 00 00 00 00 00 cnt=4660\n"},
        {"header alone", {0x55, 0xF1, 0, 0, 0, 0, 0, 0, 0x34}, "rx: 55 f1 00 00 00 00 00 00 cnt=0\n"},
    };
    for (const Case& c : cases) {
        // Tracing is enabled only around each injection and switched off again before the next
        // case, so each capture holds just that transfer's line.
        VCI_Debug(0x1);
        StdoutCapture out;
        tbsim_inject_raw(adapter_, c.bytes.data(), static_cast<int>(c.bytes.size()));
        ASSERT_EQ(tbsim_wait_delivered(adapter_, 10000), 1);
        const std::string log = out.Text();
        VCI_Debug(0);
        // Trace lines carry the ">: " prefix, and each case must produce its line exactly once.
        EXPECT_EQ(Count(log, ">: " + c.line), 1) << c.name << "\n" << log;
    }
}

TEST_F(TarnbusCanTest, SeparateReceptionRoutesByTypeChannelAndFormat) {
    // The records go to channel 0, channel 1, channel 0 with format bits 0x10, and channel 5.
    const TBUS_20_MSG frames[4] = {Frame(1, 0), Frame(2, 1), Frame(3, 0, 0, 0x10), Frame(4, 5)};
    Inject(0xF1, frames, 4);
    // Separate mode keeps one classic ring per channel. A classic record with format bits is
    // routed into channel 0's FD ring, which VCI_GetReceiveNum addresses with the high bit
    // 0x80000000 set.
    EXPECT_EQ(VCI_GetReceiveNum(kType, 0, 0), 1u);
    EXPECT_EQ(VCI_GetReceiveNum(kType, 0, 1), 1u);
    EXPECT_EQ(VCI_GetReceiveNum(kType, 0, 0x80000000), 1u);  // the classic record with format bits
    TBUS_FD_MSG fd{};
    // Filling with 0xEE makes the comparison prove that the first 24 bytes were written from the
    // classic record.
    memset(&fd, 0xEE, sizeof fd);
    // VCI_ReceiveFD addresses channel 0's FD ring as plain port 0, unlike VCI_GetReceiveNum above.
    ASSERT_EQ(VCI_ReceiveFD(kType, 0, 0, &fd, 1, 0), 1u);
    EXPECT_EQ(0, memcmp(&fd, &frames[2], 24));
    TBUS_20_MSG got[2] = {};
    // Room for two is offered, but channel 1 holds only its one record.
    ASSERT_EQ(VCI_Receive(kType, 0, 1, got, 2, 0), 1u);
    EXPECT_EQ(0, memcmp(&got[0], &frames[1], sizeof got[0]));
    // Channel 5 was dropped; nothing else appeared anywhere.
    for (unsigned port : {2u, 3u}) EXPECT_EQ(VCI_GetReceiveNum(kType, 0, port), 0u);
    TBUS_ERR_MSG err{};
    err.chn = 1;
    err.raw[3] = 0x42;
    // Error records (type 0xF3) are kept per channel and read with VCI_ReadErrInfo, not through
    // the receive calls.
    Inject(0xF3, &err, 1);
    TBUS_ERR_MSG back{};
    EXPECT_EQ(VCI_ReadErrInfo(kType, 0, 1, &back), 1u);
    EXPECT_EQ(0, memcmp(&back, &err, sizeof err));
    EXPECT_EQ(VCI_ReadErrInfo(kType, 0, 1, &back), 0u);  // none within 1 s
    const TBUS_FD_MSG sentFd = FdFrame(0x5A, 2);
    Inject(0xF2, &sentFd, 1);
    ASSERT_EQ(VCI_ReceiveFD(kType, 0, 2, &fd, 1, 0), 1u);
    EXPECT_EQ(0, memcmp(&fd, &sentFd, sizeof fd));
}

// A packet whose count promises more records than its length holds yields the records it holds.
TEST_F(TarnbusCanTest, ACountBeyondTheRecordsTakesOnlyTheRecordsPresent) {
    const TBUS_20_MSG frame = Frame(0x77, 0);
    // The count says 3, but the length of 28 covers only one record, and only that record is
    // taken.
    std::vector<uint8_t> packet = {0x55, 0xF1, 0x00, 0x01, 28, 0, 0, 0, 3, 0, 0, 0};
    const auto* record = reinterpret_cast<const uint8_t*>(&frame);
    packet.insert(packet.end(), record, record + sizeof frame);
    const uint16_t crc = Crc(packet.data(), packet.size());
    packet.push_back(static_cast<uint8_t>(crc));
    packet.push_back(static_cast<uint8_t>(crc >> 8));
    // What follows the packet in the transfer looks like two more records of channel 0.
    for (int i = 0; i < 2; ++i) packet.insert(packet.end(), record, record + sizeof frame);
    tbsim_inject_raw(adapter_, packet.data(), static_cast<int>(packet.size()));
    ASSERT_EQ(tbsim_wait_delivered(adapter_, 10000), 1);
    EXPECT_EQ(VCI_GetReceiveNum(kType, 0, 0), 1u);
}

TEST_F(TarnbusCanTest, ClearBufferEmptiesOnlyTheSelectedRing) {
    const TBUS_20_MSG classic = Frame(1, 0);
    const TBUS_FD_MSG fd = FdFrame(2, 0);
    Inject(0xF1, &classic, 1);
    Inject(0xF2, &fd, 1);
    // Port 0x80000000 clears channel 0's FD ring only. The classic frame stays in the classic ring
    // until port 0 is cleared.
    EXPECT_EQ(VCI_ClearBuffer(kType, 0, 0x80000000), 1u);
    EXPECT_EQ(VCI_GetReceiveNum(kType, 0, 0x80000000), 0u);
    EXPECT_EQ(VCI_GetReceiveNum(kType, 0, 0), 1u);
    EXPECT_EQ(VCI_ClearBuffer(kType, 0, 0), 1u);
    EXPECT_EQ(VCI_GetReceiveNum(kType, 0, 0), 0u);
}

TEST_F(TarnbusCanTest, FullRingDropsTheNewest) {
    std::vector<TBUS_20_MSG> frames;
    // 100 frames more than the 65536 a ring holds. Ids 0 to 65635 track arrival order.
    for (uint32_t i = 0; i < 65536 + 100; ++i) frames.push_back(Frame(i, 2));
    Inject(0xF1, frames.data(), static_cast<int>(frames.size()));
    EXPECT_EQ(VCI_GetReceiveNum(kType, 0, 2), 65536u);
    std::vector<TBUS_20_MSG> got(70000);
    // Capacity 70000 is offered, but only the 65536 kept frames come back. The first id is 0 and
    // the last 65535, so the oldest are kept and the 100 newest were dropped.
    ASSERT_EQ(VCI_Receive(kType, 0, 2, got.data(), 70000, 0), 65536u);
    EXPECT_EQ(got.front().id, 0u);
    EXPECT_EQ(got[65535].id, 65535u);
    EXPECT_EQ(VCI_GetReceiveNum(kType, 0, 2), 0u);
}

TEST_F(TarnbusCanTest, ReceiveWaitsOnceAndWakesForANewFrame) {
    TBUS_20_MSG got{};
    // On an empty ring a 100 ms wait ends with nothing.
    EXPECT_EQ(VCI_Receive(kType, 0, 0, &got, 1, 100), 0u);
    const TBUS_20_MSG frame = Frame(0x391, 0, 5);
    // The frame arrives about 100 ms into a 60 s wait. The 30 s bound below shows that the
    // arrival, not the timeout, ended the call.
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        tbsim_inject(adapter_, 0xF1, &frame, 1);
    });
    const auto start = std::chrono::steady_clock::now();
    const unsigned n = VCI_Receive(kType, 0, 0, &got, 1, 60000);
    const auto waited = std::chrono::steady_clock::now() - start;
    producer.join();
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(got.id, 0x391u);
    // Woken by the frame, not by the end of the minute.
    EXPECT_LT(waited, std::chrono::seconds(30));
}

TEST_F(TarnbusCanTest, AnotherChannelsFrameDoesNotEndAWait) {
    TBUS_20_MSG got{};
    const TBUS_20_MSG earlier = Frame(0x100, 1, 0);  // the waiting channel's ring has been woken before
    tbsim_inject(adapter_, 0xF1, &earlier, 1);
    // Draining this frame empties channel 1's ring again before the wait under test.
    ASSERT_EQ(VCI_Receive(kType, 0, 1, &got, 1, 5000), 1u);
    const TBUS_20_MSG frame = Frame(0x391, 0, 5);
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        tbsim_inject(adapter_, 0xF1, &frame, 1);
    });
    const auto start = std::chrono::steady_clock::now();
    // The frame arriving 50 ms in belongs to channel 0. The channel 1 call must sit out its full
    // 400 ms (390 allows timer slack) and return 0.
    const unsigned n = VCI_Receive(kType, 0, 1, &got, 1, 400);
    const auto waited = std::chrono::steady_clock::now() - start;
    producer.join();
    EXPECT_EQ(n, 0u);
    EXPECT_GE(waited, std::chrono::milliseconds(390));
    EXPECT_EQ(VCI_Receive(kType, 0, 0, &got, 1, 0), 1u);  // the frame waits in its own channel
}

// One classic frame makes a 38-byte packet: a 12-byte header, one 24-byte record and a 2-byte CRC.
TEST_F(TarnbusCanTest, OneClassicFrameIsOne38BytePacket) {
    Start(1);
    TBUS_20_MSG frame = Frame(0x1F6, 1, 1);
    ASSERT_EQ(VCI_Transmit(kType, 0, 1, &frame, 1), 1u);
    ASSERT_EQ(tbsim_out_count(adapter_, 0x02), 1);
    const auto p = Out(adapter_, 0x02, 0);
    ASSERT_EQ(p.size(), 38u);
    const uint8_t head[] = {0x55, 0xF1, 0x01};
    EXPECT_EQ(0, memcmp(p.data(), head, 3));
    // Bytes 4 to 7 hold the length 28 (the 4 count bytes plus one record), and bytes 8 to 11 hold
    // the count 1.
    EXPECT_EQ(p[4], 28);
    EXPECT_EQ(p[5] | p[6] | p[7], 0);
    EXPECT_EQ(p[8], 1);
    EXPECT_EQ(p[9] | p[10] | p[11], 0);
    EXPECT_EQ(0, memcmp(p.data() + 12, &frame, 24));
    // The CRC covers the 36 bytes before it and is stored low byte first.
    const uint16_t crc = Crc(p.data(), 36);
    EXPECT_EQ(p[36], crc & 0xFF);
    EXPECT_EQ(p[37], crc >> 8);
    tbsim_frame sent{};
    // The simulator decoded the packet as one frame on channel 1 with the record unchanged.
    ASSERT_EQ(tbsim_tx_get(adapter_, 0, &sent), 1);
    EXPECT_EQ(sent.channel, 1);
    EXPECT_EQ(0, memcmp(sent.record, &frame, 24));
    // Packets and commands draw their index from one counter.
    const auto lastCmd = Out(adapter_, 0x01, tbsim_out_count(adapter_, 0x01) - 2);
    EXPECT_EQ(p[3], static_cast<uint8_t>(lastCmd[3] + 1));
}

TEST_F(TarnbusCanTest, ShortAcknowledgementEndsTheCall) {
    Start(0);
    std::vector<TBUS_20_MSG> frames;
    for (uint32_t i = 0; i < 30; ++i) frames.push_back(Frame(i, 0));
    EXPECT_EQ(VCI_Transmit(kType, 0, 0, frames.data(), 30), 30u);
    ASSERT_EQ(tbsim_out_count(adapter_, 0x02), 3);
    // With the fixture's adapter, 30 frames split 12, 12 and 6, read from count byte 8 of each
    // packet.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Out(adapter_, 0x02, i)[8], i < 2 ? 12 : 6) << i;
    tbsim_script_tx_ack(adapter_, -1, 0, 0);
    tbsim_script_tx_ack(adapter_, 10, 0, 0);
    // The result 22 = 12 + 10 shows the first script entry acknowledged the whole packet and the
    // second only 10 frames. The short acknowledgement ends the call, so only two packets go out
    // (3 to 5) and the last 6 frames are never sent.
    EXPECT_EQ(VCI_Transmit(kType, 0, 0, frames.data(), 30), 22u);
    EXPECT_EQ(tbsim_out_count(adapter_, 0x02), 5);
}

TEST_F(TarnbusTest, FramesPerPacketFollowTheAdapterLengthWithinTheLimits) {
    struct Case {
        uint32_t maxLen;
        bool fd;
        uint32_t count;
        std::vector<int> packets;  // frames per packet, in order
    };
    const Case cases[] = {
        {1034, false, 13, {12, 1}},     // (1034 >> 10) x 12
        {4106, false, 50, {48, 2}},     // (4106 >> 10) x 12
        {4106, true, 49, {48, 1}},      // the same count for CAN FD records
        {18442, true, 300, {204, 96}},  // 216 FD records would overrun the 16384-byte packet
        {40000, false, 300, {255, 45}}  // 468 classic records: the acknowledgement counts at most 255
    };
    // Each case opens a fresh simulated adapter with its own maximum length and sends on channel
    // 1.
    for (const Case& c : cases) {
        tbsim_reset();
        const int a = tbsim_add_adapter(0x04CC, 0x1240);
        tbsim_set_protocol(a, 0x0124, c.maxLen, 0);
        ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
        TBUS_INIT init{60000000, 0, {14, 3, 2, 0, 5}, {10, 2, 2, 0, 1}};
        ASSERT_EQ(VCI_InitCAN(kType, 0, 1, &init), 1u);
        ASSERT_EQ(VCI_StartCAN(kType, 0, 1), 1u);
        const size_t recordSize = c.fd ? sizeof(TBUS_FD_MSG) : sizeof(TBUS_20_MSG);
        std::vector<uint8_t> frames(c.count * recordSize, 0);
        for (uint32_t i = 0; i < c.count; ++i) frames[i * recordSize + 14] = 1;
        // The high bit selects CAN FD records for channel 1. The buffer holds 80-byte records but
        // is passed through VCI_Transmit's TBUS_20_MSG pointer.
        const unsigned port = c.fd ? 0x80000001u : 1u;
        EXPECT_EQ(VCI_Transmit(kType, 0, port, reinterpret_cast<TBUS_20_MSG*>(frames.data()), c.count), c.count)
            << c.maxLen;
        ASSERT_EQ(tbsim_out_count(a, 0x02), static_cast<int>(c.packets.size())) << c.maxLen;
        for (size_t i = 0; i < c.packets.size(); ++i) {
            const auto p = Out(a, 0x02, static_cast<int>(i));
            // Each packet is a 12-byte header, its records and a 2-byte CRC. For example, 48 FD
            // records give 12 + 3840 + 2 = 3854 bytes.
            ASSERT_EQ(p.size(), 12 + c.packets[i] * recordSize + 2) << c.maxLen << " packet " << i;
            // The count is read as a 16-bit little-endian value from bytes 8 and 9.
            EXPECT_EQ(p[8] | (p[9] << 8), c.packets[i]) << c.maxLen << " packet " << i;
        }
        // The simulator found no packet out of bounds for the protocol it was set to.
        EXPECT_EQ(tbsim_protocol_errors(a), 0);
        EXPECT_EQ(VCI_CloseDevice(kType, 0), 1u);
    }
}

TEST_F(TarnbusCanTest, FramesOnAStoppedChannelAreNotCounted) {
    TBUS_20_MSG frame = Frame(1, 3);
    // Channel 3 was never started, so the call counts nothing and no frame reaches the simulator.
    EXPECT_EQ(VCI_Transmit(kType, 0, 3, &frame, 1), 0u);
    EXPECT_EQ(tbsim_tx_count(adapter_), 0);
}

TEST_F(TarnbusCanTest, LostAcknowledgementCountsNothing) {
    Start(1);
    TBUS_20_MSG frame = Frame(0x1F6, 1);
    // The scripted acknowledgement for the next packet is lost.
    tbsim_script_tx_ack(adapter_, -1, 0, 1);
    EXPECT_EQ(VCI_Transmit(kType, 0, 1, &frame, 1), 0u);  // after the 11 s bound
    uint32_t timeout = 0;
    ASSERT_EQ(tbsim_out_info(adapter_, 0x02, 0, &timeout, nullptr), 1);
    // The packet transfer itself was submitted with a 10000 ms timeout.
    EXPECT_EQ(timeout, 10000u);
    // The next transmit is acknowledged again and counts 1, so the lost acknowledgement leaves the
    // channel usable.
    EXPECT_EQ(VCI_Transmit(kType, 0, 1, &frame, 1), 1u);
}

TEST_F(TarnbusCanTest, TransmitDataSplitsRunsByTypeAndChannel) {
    Start(0);
    Start(1);
    TBUSDataObj objs[6] = {};
    const uint8_t types[6] = {1, 1, 2, 1, 1, 3};
    const uint8_t channels[6] = {1, 1, 1, 1, 0, 0};
    // Each object's id equals its index, so expected packets can name their first object by id.
    for (int i = 0; i < 6; ++i) {
        objs[i].type = types[i];
        objs[i].chn = channels[i];
        if (types[i] == 2) {
            objs[i].msg.canfd = FdFrame(static_cast<uint32_t>(i), channels[i]);
        } else {
            objs[i].msg.can = Frame(static_cast<uint32_t>(i), channels[i]);
        }
    }
    // Runs: 2 classic on 1, 1 FD on 1, 1 classic on 1, 1 classic on 0; the error record is skipped.
    EXPECT_EQ(VCI_TransmitData(kType, 0, 99, objs, 6), 5u);
    struct Packet {
        uint8_t type;
        uint8_t channel;
        uint8_t count;
        uint32_t firstId;
    };
    // Each entry gives the packet type, channel, record count and the index of its first object.
    const Packet expected[] = {{0xF1, 1, 2, 0}, {0xF2, 1, 1, 2}, {0xF1, 1, 1, 3}, {0xF1, 0, 1, 4}};
    ASSERT_EQ(tbsim_out_count(adapter_, 0x02), 4);
    for (int i = 0; i < 4; ++i) {
        const auto p = Out(adapter_, 0x02, i);
        const Packet& e = expected[i];
        // CAN FD records are 80 bytes and classic records 24.
        const size_t recordSize = e.type == 0xF2 ? 80 : 24;
        ASSERT_EQ(p.size(), 12 + e.count * recordSize + 2) << i;
        EXPECT_EQ(p[1], e.type) << i;
        EXPECT_EQ(p[2], e.channel) << i;
        EXPECT_EQ(p[8], e.count) << i;
        for (uint32_t r = 0; r < e.count; ++r)
            EXPECT_EQ(0, memcmp(p.data() + 12 + r * recordSize, &objs[e.firstId + r].msg, recordSize)) << i;
    }
    EXPECT_EQ(VCI_TransmitData(kType, 0, 0, objs, 0x10000), 0u);  // only the low 16 bits count
    // A null object array sends nothing.
    EXPECT_EQ(VCI_TransmitData(kType, 0, 0, nullptr, 1), 0u);
}

TEST_F(TarnbusCanTest, LoopbackCarriesTransmittedFramesToAnotherChannel) {
    Start(1);
    SetMerged(1);
    // The simulator carries frames sent on channel 1 back as received frames on channel 0.
    tbsim_set_loopback(adapter_, 1, 0);
    TBUS_20_MSG frame = Frame(0x1F6, 1, 1);
    ASSERT_EQ(VCI_Transmit(kType, 0, 1, &frame, 1), 1u);
    TBUSDataObj obj{};
    // The 30 s wait bounds the call, but the looped-back frame ends it.
    ASSERT_EQ(VCI_ReceiveData(kType, 0, 0, &obj, 1, 30000), 1u);  // returns as soon as the frame is back
    EXPECT_EQ(obj.chn, 0);
    EXPECT_EQ(obj.msg.can.id, 0x1F6u);
}

TEST(TarnbusQueueSend, LegacyWaitsForTheCountNewFormatDoesNot) {
    for (const bool newFormat : {false, true}) {
        tbsim_reset();
        const int a = tbsim_add_adapter(0x04CC, 0x1240);
        // 0x0124 is the protocol used for the legacy format and 0x0125 for the new one. The last
        // argument differs between the two as well.
        tbsim_set_protocol(a, newFormat ? 0x0125 : 0x0124, 1034, newFormat ? 1 : 0);
        ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
        std::vector<TBUS_20_MSG> frames;
        // Frames with inf bit 0x10000 go out as command 0x20 instead of as bus packets.
        for (uint32_t i = 0; i < 15; ++i) frames.push_back(Frame(i, 2, 0, 0x10000));
        const int before = tbsim_cmd_count(a);
        EXPECT_EQ(VCI_Transmit(kType, 0, 2, frames.data(), 15), 15u) << newFormat;
        // 1024 / 80 = 12 frames per command, each widened to an 80-byte record.
        ASSERT_EQ(tbsim_cmd_count(a), before + 2);
        tbsim_cmd cmd{};
        tbsim_cmd_get(a, before, &cmd);
        EXPECT_EQ(cmd.id, 0x20);
        // In the new format, bit 0x80 is added to the channel byte.
        EXPECT_EQ(cmd.channel, newFormat ? 0x82 : 0x02);
        EXPECT_EQ(cmd.length, 12u * 80);
        // The second 80-byte record holds frame 1's 24 bytes, followed by zero fill (checked
        // next).
        EXPECT_EQ(0, memcmp(cmd.data + 80, &frames[1], 24));
        for (int i = 24; i < 80; ++i) EXPECT_EQ(cmd.data[80 + i], 0) << i;
        // The simulator counts all 15 frames in both formats.
        EXPECT_EQ(tbsim_tx_count(a), 15);
        EXPECT_EQ(VCI_CloseDevice(kType, 0), 1u);
    }
}

TEST(TarnbusQueueSend, FdFramesGoInTheirOwnRecordsTwelvePerCommand) {
    tbsim_reset();
    const int a = tbsim_add_adapter(0x04CC, 0x1240);
    tbsim_set_protocol(a, 0x0125, 1034, 1);
    ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
    std::vector<TBUS_FD_MSG> frames;
    for (uint32_t i = 0; i < 15; ++i) {
        frames.push_back(FdFrame(0x100 + i, 1));
        frames.back().inf |= 0x10000;
    }
    const int before = tbsim_cmd_count(a);
    EXPECT_EQ(VCI_TransmitFD(kType, 0, 1, frames.data(), 15), 15u);
    ASSERT_EQ(tbsim_cmd_count(a), before + 2);
    tbsim_cmd cmd{};
    // The second command carries the remaining frames 12, 13 and 14 as whole 80-byte FD records.
    tbsim_cmd_get(a, before + 1, &cmd);
    ASSERT_EQ(cmd.length, 3u * 80);
    EXPECT_EQ(0, memcmp(cmd.data, &frames[12], 80));
    EXPECT_EQ(0, memcmp(cmd.data + 2 * 80, &frames[14], 80));
    EXPECT_EQ(VCI_CloseDevice(kType, 0), 1u);
}

TEST_F(TarnbusCanTest, LegacyQueueSendOffersTheRestAgainAndStopsWhenNothingIsTaken) {
    std::vector<TBUS_20_MSG> frames;
    for (uint32_t i = 0; i < 15; ++i) frames.push_back(Frame(i, 1, 0, 0x10000));
    struct Case {
        int accept;
        unsigned result;
        std::vector<uint32_t> offered;  // frames per command
    };
    // 12 offered, 5 taken; the other 10 offered again, 5 taken; the last 5 taken.
    const Case cases[] = {{5, 15, {12, 10, 5}}, {0, 0, {12}}};
    for (const Case& c : cases) {
        // Limits how many frames the simulator takes from each queue command.
        tbsim_set_queue_accept(adapter_, c.accept);
        const int before = tbsim_cmd_count(adapter_);
        const int txBefore = tbsim_tx_count(adapter_);
        EXPECT_EQ(VCI_Transmit(kType, 0, 1, frames.data(), 15), c.result) << c.accept;
        ASSERT_EQ(tbsim_cmd_count(adapter_), before + static_cast<int>(c.offered.size())) << c.accept;
        uint32_t first = 0;
        for (size_t i = 0; i < c.offered.size(); ++i) {
            tbsim_cmd cmd{};
            ASSERT_EQ(tbsim_cmd_get(adapter_, before + static_cast<int>(i), &cmd), 1);
            EXPECT_EQ(cmd.id, 0x20);
            EXPECT_EQ(cmd.length, c.offered[i] * 80) << c.accept << " command " << i;
            // Each command starts with the first frame not yet taken.
            EXPECT_EQ(0, memcmp(cmd.data, &frames[first], 24)) << c.accept << " command " << i;
            // The next command must start where the taken frames end. For example, with accept 5:
            // 0, then 5, then 10.
            first += std::min<uint32_t>(c.offered[i], static_cast<uint32_t>(c.accept));
        }
        EXPECT_EQ(tbsim_tx_count(adapter_) - txBefore, static_cast<int>(c.result));
    }
}

TEST_F(TarnbusCanTest, ReadersWritersAndTheUsbThreadRunTogether) {
    Start(0);
    Start(1);
    SetMerged(1);
    std::atomic<bool> done{false};
    std::atomic<unsigned> received{0};
    std::atomic<unsigned> sent{0};
    std::thread reader([&] {
        // The reader keeps draining while frames remain, even after done is set, so none of the
        // 200 injected frames are missed.
        TBUSDataObj objs[64];
        while (!done || VCI_GetReceiveNum(kType, 0, 0) > 0) received += VCI_ReceiveData(kType, 0, 0, objs, 64, 10);
    });
    std::vector<std::thread> writers;
    for (unsigned port : {0u, 1u}) {
        // Two writers each send 40 calls of 5 frames on their own channel, 400 in all. Without
        // loopback, none of them come back to the reader.
        writers.emplace_back([&, port] {
            TBUS_20_MSG frames[5];
            for (auto& f : frames) f = Frame(7, static_cast<uint8_t>(port));
            for (int i = 0; i < 40; ++i) sent += VCI_Transmit(kType, 0, port, frames, 5);
        });
    }
    std::thread injector([&] {
        const TBUS_20_MSG frame = Frame(0x391, 0);
        for (int i = 0; i < 200; ++i) tbsim_inject(adapter_, 0xF1, &frame, 1);
    });
    injector.join();
    for (auto& w : writers) w.join();
    // Waiting for delivery before setting done makes sure the reader sees all injected frames.
    ASSERT_EQ(tbsim_wait_delivered(adapter_, 10000), 1);
    done = true;
    reader.join();
    EXPECT_EQ(sent.load(), 400u);
    EXPECT_EQ(received.load(), 200u);
}

TEST_F(TarnbusCanTest, NegativeWaitsReturnAtOnceOnAnIdleBus) {
    // Wait values 0xFFFFFFFF and 0x80000000 have the top bit set. On an empty ring each receive
    // must return 0 at once instead of blocking.
    SetMerged(0);
    const TBUS_20_MSG classic = Frame(0x10, 0);
    const TBUS_FD_MSG fd = FdFrame(0x20, 0);
    const struct {
        const char* what;
        bool merged;
        std::function<unsigned(unsigned wait)> receive;
    } calls[] = {
        {"Receive", false,
         [](unsigned wait) {
             TBUS_20_MSG got{};
             return VCI_Receive(kType, 0, 0, &got, 1, wait);
         }},
        {"ReceiveFD", false,
         [](unsigned wait) {
             TBUS_FD_MSG got{};
             return VCI_ReceiveFD(kType, 0, 0, &got, 1, wait);
         }},
        {"ReceiveData", true,
         [](unsigned wait) {
             TBUSDataObj got{};
             return VCI_ReceiveData(kType, 0, 0, &got, 1, wait);
         }},
    };
    for (const auto& c : calls) {
        SetMerged(c.merged ? 1 : 0);
        for (const unsigned wait : {0xFFFFFFFFu, 0x80000000u}) {
            // A stuck call is set free by a frame and then returns it.
            const unsigned n = CallWithRelease([&] { return c.receive(wait); },
                                               [&] {
                                                   // The merged and classic receives need a classic
                                                   // packet to be freed, while VCI_ReceiveFD needs an
                                                   // FD packet.
                                                   if (c.merged || std::string(c.what) == "Receive") {
                                                       tbsim_inject(adapter_, 0xF1, &classic, 1);
                                                   } else {
                                                       tbsim_inject(adapter_, 0xF2, &fd, 1);
                                                   }
                                               });
            EXPECT_EQ(n, 0u) << c.what << " wait=0x" << std::hex << wait;
            ASSERT_EQ(tbsim_wait_delivered(adapter_, 10000), 1);
            // The release frame may still land after the call returned. Clearing both rings of
            // channel 0 and draining the merged queue lets each round start empty.
            VCI_ClearBuffer(kType, 0, 0);
            VCI_ClearBuffer(kType, 0, 0x80000000);
            TBUSDataObj drain[4];
            while (VCI_ReceiveData(kType, 0, 0, drain, 4, 0) != 0) {
            }
        }
    }
}

TEST_F(TarnbusCanTest, CloseWakesEveryWaiterAndTheWokenCallsReturnZero) {
    Start(0);
    SetMerged(1);
    // Each waiter would return non-zero if it sat out its wait: the late answers and the release
    // frame arrive only after the close has been asked for.
    tbsim_script_tx_ack(adapter_, -1, 8000, 0);
    tbsim_set_ack_fault(adapter_, 0x15, TBSIM_ACK_LATE, 2500, 1);
    tbsim_uds_script(adapter_, nullptr, nullptr, 0, 1000, -1, 1);
    // Each result starts at 9, so a 0 proves the call returned and wrote it.
    std::atomic<unsigned> results[5] = {{9}, {9}, {9}, {9}, {9}};
    std::vector<std::thread> waiters;
    waiters.emplace_back([&] {
        TBUSDataObj got{};
        results[0] = VCI_ReceiveData(kType, 0, 0, &got, 1, 0x7FFFFFFF);
    });
    waiters.emplace_back([&] {
        TBUSDataObj got{};
        results[1] = VCI_ReceiveData(kType, 0, 0, &got, 1, 60000);
    });
    waiters.emplace_back([&] {
        TBUS_20_MSG frame = Frame(0x1F6, 0);
        results[2] = VCI_Transmit(kType, 0, 0, &frame, 1);
    });
    // The UDS request sends its commands first: they would queue behind the status query's lock.
    const int before = tbsim_cmd_count(adapter_);
    const std::vector<uint8_t> data = {1};
    const TBUS_UDS_REQUEST req = UdsRequest(data);
    waiters.emplace_back([&] {
        TBUS_UDS_RESPONSE resp{};
        uint8_t buffer[4];
        results[4] = VCI_UDS_Request(kType, 0, &req, &resp, buffer, sizeof buffer);
    });
    tbsim_cmd cmd{};
    // Polls up to 10 s for the UDS request's command 0x22, so the UDS call is under way before the
    // status query starts.
    for (int i = 0; i < 2000 && FindCmd(adapter_, 0x22, before, &cmd) < 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    waiters.emplace_back([&] {
        TBUS_STAT stat{};
        results[3] = VCI_ReadCANStatus(kType, 0, 0, &stat);
    });
    // Every call is in its wait once the adapter has its packet and commands.
    for (int i = 0; i < 2000 && (tbsim_out_count(adapter_, 0x02) < 1 || FindCmd(adapter_, 0x15, before, &cmd) < 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // One frame for each receive.
    const TBUS_20_MSG release[2] = {Frame(0x391, 0), Frame(0x392, 0)};
    // The close must succeed even with five calls blocked in their waits. Two release frames cover
    // the two receives, which would otherwise return 1 rather than 0.
    EXPECT_EQ(
        CallWithRelease([] { return VCI_CloseDevice(kType, 0); }, [&] { tbsim_inject(adapter_, 0xF1, release, 2); }),
        1u);
    for (auto& t : waiters) t.join();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(results[i].load(), 0u) << "waiter " << i;
}

TEST_F(TarnbusCanTest, UnplugWakesTheWaitersAndSaysOnceWhichCardWentAway) {
    Start(0);
    // The transmit's acknowledgement is lost, so the sender would wait out its bound.
    tbsim_script_tx_ack(adapter_, -1, 0, 1);
    std::atomic<unsigned> received{9};
    std::atomic<unsigned> sent{9};
    std::atomic<bool> done[2] = {{false}, {false}};
    std::thread receiver([&] {
        TBUS_20_MSG got{};
        received = VCI_Receive(kType, 0, 0, &got, 1, 60000);
        done[0] = true;
    });
    std::thread sender([&] {
        TBUS_20_MSG frame = Frame(0x1F6, 0);
        sent = VCI_Transmit(kType, 0, 0, &frame, 1);
        done[1] = true;
    });
    // Polls until the sender's packet has gone out, then waits 100 ms more so both calls are in
    // their waits before the unplug.
    for (int i = 0; i < 2000 && tbsim_out_count(adapter_, 0x02) < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    VCI_Debug(0x60000000);
    StdoutCapture out;
    tbsim_unplug(adapter_);
    // Woken, not timed out: the receive waits a minute, the lost acknowledgement 11 s.
    for (int i = 0; i < 1000 && !(done[0] && done[1]); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(done[0] && done[1]);
    receiver.join();
    sender.join();
    EXPECT_EQ(received.load(), 0u);
    EXPECT_EQ(sent.load(), 0u);
    // A caller that keeps trying gets its failures, and the log stays short.
    TBUS_STAT stat{};
    // After the unplug, status reads, transmits and the close still return promptly, each with its
    // usual result.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(VCI_ReadCANStatus(kType, 0, 0, &stat), 0u);
    TBUS_20_MSG frame = Frame(0x1F6, 0);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(VCI_Transmit(kType, 0, 0, &frame, 1), 0u);
    EXPECT_EQ(VCI_CloseDevice(kType, 0), 1u);
    const std::string log = out.Text();
    EXPECT_EQ(Count(log, "card0: adapter unplugged: "), 1) << log;
    // Whichever of the two streams noticed first is named with its endpoint.
    EXPECT_TRUE(std::regex_search(log, std::regex("card0: adapter unplugged: the (receive transfer \\(ep=0x83\\)|"
                                                  "transmit acknowledgement transfer \\(ep=0x82\\)) found no device")))
        << log;
    // 10 + 40 = 50, the number of failing status reads. Ten are logged one by one and the rest are
    // summed up in one line.
    EXPECT_EQ(Count(log, ">: Cmd failed\n"), 10) << log;
    EXPECT_EQ(Count(log, ">: last line repeated 40 more times\n"), 1) << log;
    // The unplug line, the failure lines and the summary keep the whole log to at most 16 lines.
    EXPECT_LE(Count(log, "\n"), 16) << log;
}

// A receive call on channel 0 that waits up to 20 s, on a thread of its own.
class WaitingReceive {
  public:
    // The thread starts the receive at once. The 100 ms sleep lets the call reach its wait before
    // the test goes on.
    WaitingReceive()
        : thread_([this] {
              TBUS_20_MSG got{};
              result_ = VCI_Receive(kType, 0, 0, &got, 1, 20000);
              done_ = true;
          }) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Joining keeps the object alive until the call has returned, which is at most 20 s later.
    ~WaitingReceive() { thread_.join(); }
    bool Done() const { return done_; }
    // True when the call returned 0 within 5 s.
    bool Failed() {
        for (int i = 0; i < 1000 && !done_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return done_ && result_ == 0;
    }

  private:
    std::atomic<bool> done_{false};
    std::atomic<unsigned> result_{9};
    // Declared after done_ and result_, so both are constructed before the thread starts using
    // them.
    std::thread thread_;
};

// Through dummy_hcd the streams end with plain transfer errors when the adapter goes; the next call's
// submission is the first to find no device. It names the unplug once and wakes the other waiters.
TEST_F(TarnbusCanTest, UnplugFirstSeenByASubmissionIsNamedAndWakesTheWaiters) {
    Start(0);
    // The simulator is set to end stream transfers with LIBUSB_TRANSFER_ERROR when unplugged.
    tbsim_set_unplug_status(adapter_, LIBUSB_TRANSFER_ERROR);
    WaitingReceive receive;
    VCI_Debug(0x60000000);
    std::string log;
    // WaitForLog performs the unplug and waits for the receive stream's failure line on endpoint
    // 0x83.
    ASSERT_TRUE(WaitForLog("xfer failed: ep=0x83, status=1", log, [this] { tbsim_unplug(adapter_); }));
    EXPECT_FALSE(receive.Done());  // a transfer error alone is no unplug
    {
        StdoutCapture out;
        TBUS_20_MSG frame = Frame(0x1F6, 0);
        // This call's transmit submission is the first to find no device. It fails, and it wakes
        // the pending receive.
        EXPECT_EQ(VCI_Transmit(kType, 0, 0, &frame, 1), 0u);
        EXPECT_TRUE(receive.Failed());
        TBUS_STAT stat{};
        EXPECT_EQ(VCI_ReadCANStatus(kType, 0, 0, &stat), 0u);
        log += out.Text();
    }
    EXPECT_EQ(Count(log, "card0: adapter unplugged: "), 1) << log;
    // The log names the unplug only once, and names the transmit endpoint 0x02 as the stream that
    // found it.
    EXPECT_NE(log.find("card0: adapter unplugged: the transmit transfer (ep=0x02) found no device"), std::string::npos)
        << log;
}

// A stream resubmitted from its completion (here after a time-out) can be the first to find no
// device; the USB thread then names the unplug and wakes the waiters without any other call.
TEST_F(TarnbusCanTest, UnplugFoundByAStreamResubmissionWakesTheWaiters) {
    Start(0);
    // With a timed-out status, the stream completion resubmits, and that resubmission finds the
    // device gone.
    tbsim_set_unplug_status(adapter_, LIBUSB_TRANSFER_TIMED_OUT);
    WaitingReceive receive;
    VCI_Debug(0x60000000);
    std::string log;
    EXPECT_TRUE(WaitForLog("card0: adapter unplugged: the ", log, [this] { tbsim_unplug(adapter_); })) << log;
    // The receive is woken by the USB thread alone, since no other library call is made after the
    // unplug.
    EXPECT_TRUE(receive.Failed());
    EXPECT_TRUE(std::regex_search(log, std::regex("card0: adapter unplugged: the (receive transfer \\(ep=0x83\\)|"
                                                  "transmit acknowledgement transfer \\(ep=0x82\\)) found no device")))
        << log;
}

TEST_F(TarnbusCanTest, FramesLongerThanTheirRecordAndCountsBeyond16BitsAreRefused) {
    Start(0);
    VCI_Debug(0x20000000);
    TBUS_20_MSG classic[2] = {Frame(1, 0), Frame(2, 0)};
    TBUS_FD_MSG fd = FdFrame(3, 0);
    const int before = tbsim_out_count(adapter_, 0x02);
    {
        StdoutCapture out;
        // A length of 200 in the second frame refuses the whole call, so the first frame is not
        // sent either.
        classic[1].len = 200;
        EXPECT_EQ(VCI_Transmit(kType, 0, 0, classic, 2), 0u);
        // Setting inf 0x10000 on both frames sends the same pair down the queue-send path, which
        // logs the same line. That makes two in all.
        classic[1].inf = 0x10000;  // the queue-send path checks the same
        classic[0].inf = 0x10000;
        EXPECT_EQ(VCI_Transmit(kType, 0, 0, classic, 2), 0u);
        fd.len = 255;
        EXPECT_EQ(VCI_TransmitFD(kType, 0, 0, &fd, 1), 0u);
        const std::string log = out.Text();
        EXPECT_EQ(Count(log, ">: invalid frame length: frame=1, len=200\n"), 2) << log;
        EXPECT_EQ(Count(log, ">: invalid frame length: frame=0, len=255\n"), 1) << log;
    }
    // No packet went out and the simulator counted no frame from the three refused calls.
    EXPECT_EQ(tbsim_out_count(adapter_, 0x02), before);
    EXPECT_EQ(tbsim_tx_count(adapter_), 0);
    // The longest lengths each record carries still go out.
    classic[0] = Frame(1, 0);
    fd.len = 64;
    EXPECT_EQ(VCI_Transmit(kType, 0, 0, classic, 1), 1u);
    EXPECT_EQ(VCI_TransmitFD(kType, 0, 0, &fd, 1), 1u);

    std::vector<TBUSDataObj> objs(100000);
    for (auto& o : objs) {
        o.type = 1;
        o.chn = 0;
        o.msg.can = Frame(5, 0);
    }
    // Both counts are above 65535. Each call is refused as a whole with one "invalid parameters"
    // line.
    for (const unsigned count : {100000u, 65536u}) {
        StdoutCapture out;
        EXPECT_EQ(VCI_TransmitData(kType, 0, 0, objs.data(), count), 0u) << count;
        EXPECT_EQ(Count(out.Text(), ">: invalid parameters\n"), 1) << count;
    }
    // Only the two frames accepted above reached the simulator.
    EXPECT_EQ(tbsim_tx_count(adapter_), 2);
}

}  // namespace
