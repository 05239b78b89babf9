// libtarnbus LIN: configuration, records, master headers and reception.
#include "tarnbus_fixture.hpp"

using namespace tarnbus_test;

namespace {

// Keeps card 0 open on an adapter whose board reports two LIN channels. Stderr is captured around
// the open so its output stays out of the test log.
class TarnbusLinTest : public TarnbusTest {
  protected:
    void SetUp() override {
        TarnbusTest::SetUp();
        adapter_ = AddAdapter();
        tbsim_set_board(adapter_, 4, 2, "LIN", "T");
        CaptureStderr();
        ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
        CapturedStderr();
    }
    // Initialises one LIN channel of card 0 as master or slave, with checksum mode 1 and 19200
    // baud unless given.
    void Init(unsigned chn, uint8_t master, uint8_t checksum = 1, uint32_t baud = 19200) {
        TBUS_LIN_INIT_CONFIG cfg{master, checksum, {0, 0}, baud};
        ASSERT_EQ(VCI_InitLIN(kType, 0, chn, &cfg), 1u);
    }
    // The 0xF4 packet of OUT transfer i on the frame endpoint, checked for framing and CRC.
    std::vector<uint8_t> LinPacket(int i, uint8_t chn, uint16_t count) {
        const std::vector<uint8_t> p = Out(adapter_, 0x02, i);
        // The packet is a 12-byte header, 24 bytes per record and a 2-byte CRC. Three records make
        // 86 bytes, with 76 in the length field, which counts the 4 count bytes and the records.
        EXPECT_EQ(p.size(), 14u + 24u * count);
        // A wrong size returns empty, so callers stop at ASSERT_FALSE instead of indexing past the
        // packet.
        if (p.size() != 14u + 24u * count) return {};
        EXPECT_EQ(p[0], 0x55);
        EXPECT_EQ(p[1], 0xF4);
        EXPECT_EQ(p[2], chn);
        EXPECT_EQ(p[4] | (p[5] << 8) | (p[6] << 16) | (p[7] << 24), 4 + 24 * count);
        EXPECT_EQ(p[8] | (p[9] << 8), count);
        EXPECT_EQ(p[10] | p[11], 0);
        // The CRC covers every byte before it and is stored low byte first.
        const uint16_t crc = Crc(p.data(), p.size() - 2);
        EXPECT_EQ(p[p.size() - 2] | (p[p.size() - 1] << 8), crc);
        return p;
    }
    int adapter_ = -1;
};

TEST_F(TarnbusLinTest, StartSendsTheChannelConfigurationAsIndentedJson) {
    Init(0, 1, 2, 19200);
    const int before = tbsim_cmd_count(adapter_);
    ASSERT_EQ(VCI_StartLIN(kType, 0, 0), 1u);
    tbsim_cmd cmd{};
    // Starting the channel sends command 0x60 with the configuration as tab-indented JSON;
    // checksum mode 2 shows as Feature 1.
    ASSERT_GE(FindCmd(adapter_, 0x60, before, &cmd), 0);
    EXPECT_EQ(cmd.channel, 0);
    const std::string expected =
        "{\n\t\"LIN0\":\t{\n\t\t\"Enable\":\t1,\n\t\t\"IsMaster\":\t1,\n\t\t\"Baudrate\":\t19200,\n"
        "\t\t\"Feature\":\t1,\n\t\t\"TrEnable\":\t0\n\t}\n}";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(cmd.data), cmd.length), expected);
    // The adapter's copy is the text without a terminating NUL.
    char text[512];
    // The stored length equals the text's, so no terminating NUL was sent.
    EXPECT_EQ(tbsim_lin_config(adapter_, 0, text, sizeof text), static_cast<int>(expected.size()));

    // The option flag reaches the adapter with the next reset, which also clears Enable.
    uint8_t on = 7;
    // Reference 41 on port 1 with a nonzero byte turns TrEnable on for channel 1. Checksum mode 3
    // maps to Feature 2, and the reset resends the configuration with Enable 0.
    ASSERT_EQ(VCI_SetReference(kType, 0, 1, 41, &on), 1u);
    Init(1, 0, 3, 9600);
    ASSERT_EQ(VCI_ResetLIN(kType, 0, 1), 1u);
    ASSERT_GT(tbsim_lin_config(adapter_, 1, text, sizeof text), 0);
    EXPECT_EQ(std::string(text),
              "{\n\t\"LIN1\":\t{\n\t\t\"Enable\":\t0,\n\t\t\"IsMaster\":\t0,\n\t\t\"Baudrate\":\t9600,\n"
              "\t\t\"Feature\":\t2,\n\t\t\"TrEnable\":\t1\n\t}\n}");
}

TEST_F(TarnbusLinTest, InitEncodesTheChecksumModeAndKeepsTheOptionFlag) {
    // Checksum mode 2 maps to Feature 1 and mode 3 to Feature 2; every other value, including 0,
    // 1, 4 and 255, gives 0.
    const struct {
        uint8_t checksum;
        int feature;
    } cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 0}, {255, 0}};
    uint8_t on = 1;
    // Once set on port 0, the option flag lasts through every later Init, so TrEnable stays 1 in
    // each case.
    ASSERT_EQ(VCI_SetReference(kType, 0, 0, 41, &on), 1u);
    for (const auto& c : cases) {
        Init(0, 5, c.checksum, 2400);
        ASSERT_EQ(VCI_StartLIN(kType, 0, 0), 1u);
        char text[512];
        ASSERT_GT(tbsim_lin_config(adapter_, 0, text, sizeof text), 0);
        const std::string json = text;
        EXPECT_NE(json.find("\"Feature\":\t" + std::to_string(c.feature) + ","), std::string::npos)
            << int(c.checksum) << json;
        // IsMaster carries the master byte through unchanged, here 5.
        EXPECT_NE(json.find("\"IsMaster\":\t5,"), std::string::npos) << json;
        EXPECT_NE(json.find("\"TrEnable\":\t1\n"), std::string::npos) << json;
    }
}

TEST_F(TarnbusLinTest, ChannelChecksAndBoardsWithoutLin) {
    TBUS_LIN_INIT_CONFIG cfg{1, 1, {0, 0}, 19200};
    TBUS_LIN_MSG msg{};
    TBUS_LIN_SUBSCIBE_CFG sub{1, 2, 0, {}};
    // Eight calls fail the parameter checks: channel 2 or 4 on a two-channel board, a null
    // configuration, a subscribe count of 0 and card 32. Each logs one invalid parameters line.
    VCI_Debug(0x20000000);
    StdoutCapture out;
    EXPECT_EQ(VCI_InitLIN(kType, 0, 2, &cfg), 0u);  // the board has two LIN channels
    EXPECT_EQ(VCI_InitLIN(kType, 0, 0, nullptr), 0u);
    EXPECT_EQ(VCI_StartLIN(kType, 0, 4), 0u);
    EXPECT_EQ(VCI_ReceiveLIN(kType, 0, 2, &msg, 1, 0), 0u);
    EXPECT_EQ(VCI_GetLINReceiveNum(kType, 0, 2), 0u);
    EXPECT_EQ(VCI_ClearLINBuffer(kType, 0, 2), 0u);
    EXPECT_EQ(VCI_SetLINSubscribe(kType, 0, 0, &sub, 0), 0u);
    EXPECT_EQ(VCI_InitLIN(kType, 32, 0, &cfg), 0u);
    const std::string log = out.Text();
    EXPECT_EQ(Count(log, "ERR: "), 8) << log;
    EXPECT_EQ(Count(log, ">: invalid parameters\n"), 8) << log;
    // Nothing reached the frame endpoint 0x02.
    EXPECT_EQ(Out(adapter_, 0x02, 0).size(), 0u);
    // This call comes after the log is read, so its message is not among the eight.
    EXPECT_EQ(VCI_InitLIN(kType, 1, 0, &cfg), 0u);  // not open

    // A board without LIN channels has no configuration to work on.
    VCI_CloseDevice(kType, 0);
    // With zero LIN channels each of the four LIN calls fails with its own InitLIN failed line.
    tbsim_set_board(adapter_, 4, 0, "NOLIN", "T");
    CaptureStderr();
    ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
    CapturedStderr();
    StdoutCapture none;
    CaptureStderr();
    EXPECT_EQ(VCI_InitLIN(kType, 0, 0, &cfg), 0u);
    EXPECT_EQ(VCI_StartLIN(kType, 0, 0), 0u);
    EXPECT_EQ(VCI_ResetLIN(kType, 0, 0), 0u);
    EXPECT_EQ(VCI_TransmitLIN(kType, 0, 0, &msg, 1), 0u);
    CapturedStderr();
    EXPECT_EQ(Count(none.Text(), ">: InitLIN failed!\n"), 4);
}

TEST_F(TarnbusLinTest, SubscribeAndPublishRecordsAreByteExactAndBadEntriesSendNothing) {
    // An entry is an id, a length of 1 to 8 or 255, and a mode of 0 to 3. In the record, byte 8 is
    // the channel, byte 9 the id, byte 10 the mode shifted left by two, and byte 15 the length.
    TBUS_LIN_SUBSCIBE_CFG subs[3] = {{0x12, 255, 3, {}}, {63, 1, 0, {}}, {0, 8, 1, {}}};
    ASSERT_EQ(VCI_SetLINSubscribe(kType, 0, 1, subs, 3), 3u);
    std::vector<uint8_t> p = LinPacket(0, 1, 3);
    ASSERT_FALSE(p.empty());
    const uint8_t sub0[24] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 0x12, 3 << 2, 0, 0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 12, p.begin() + 36), std::vector<uint8_t>(sub0, sub0 + 24));
    EXPECT_EQ(p[36 + 9], 63);
    EXPECT_EQ(p[36 + 15], 1);
    EXPECT_EQ(p[60 + 10], 1 << 2);

    // A publish entry is an id, a length, eight data bytes and a mode of 0 to 2. Its record sets
    // bit 0 of byte 10 next to the mode shifted by two, and puts the data from byte 16.
    TBUS_LIN_PUBLISH_CFG pub{0x21, 3, {1, 2, 3, 4, 5, 6, 7, 8}, 2, {}};
    ASSERT_EQ(VCI_SetLINPublish(kType, 0, 0, &pub, 1), 1u);
    p = LinPacket(1, 0, 1);
    ASSERT_FALSE(p.empty());
    const uint8_t pub0[24] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x21, 1 | (2 << 2), 0, 0, 0, 0, 3, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 12, p.begin() + 36), std::vector<uint8_t>(pub0, pub0 + 24));

    // One bad entry anywhere rejects the whole call before anything is sent.
    const TBUS_LIN_SUBSCIBE_CFG badSubs[] = {{0, 9, 0, {}}, {64, 1, 0, {}}, {0, 0, 0, {}}, {0, 1, 4, {}}};
    // Each bad entry follows a valid one: length 9, id 64, length 0 or mode 4.
    for (const auto& bad : badSubs) {
        TBUS_LIN_SUBSCIBE_CFG two[2] = {{1, 1, 0, {}}, bad};
        EXPECT_EQ(VCI_SetLINSubscribe(kType, 0, 0, two, 2), 0u);
    }
    // Publish rejects id 64, lengths 0, 9 and 255, and mode 3.
    const TBUS_LIN_PUBLISH_CFG badPubs[] = {
        {64, 1, {}, 0, {}}, {0, 0, {}, 0, {}}, {0, 9, {}, 0, {}}, {0, 255, {}, 0, {}}, {0, 1, {}, 3, {}}};
    for (const auto& bad : badPubs) {
        TBUS_LIN_PUBLISH_CFG two[2] = {{1, 1, {}, 0, {}}, bad};
        EXPECT_EQ(VCI_SetLINPublish(kType, 0, 0, two, 2), 0u);
    }
    // Only the two accepted calls sent a packet.
    EXPECT_EQ(tbsim_out_count(adapter_, 0x02), 2);
}

TEST_F(TarnbusLinTest, MasterHeadersNeedAMasterChannelAndAnswersComeBack) {
    Init(0, 0);
    TBUS_LIN_MSG msgs[2]{};
    msgs[0].u.raw[0] = 0x21;
    msgs[1].u.raw[0] = 0x22;
    CaptureStderr();
    // Channel 0 was set up as slave, so the headers are refused and the channel count and master
    // flag go to stderr.
    EXPECT_EQ(VCI_TransmitLIN(kType, 0, 0, msgs, 2), 0u);
    EXPECT_EQ(CapturedStderr(), "dev->device_lin_count_max = 2 IsMaster = 0\n");
    EXPECT_EQ(tbsim_out_count(adapter_, 0x02), 0);

    Init(0, 1);
    msgs[1].kind = 1;  // only data messages can be headers
    // One message of kind 1 among the two rejects the whole call, and nothing is sent.
    EXPECT_EQ(VCI_TransmitLIN(kType, 0, 0, msgs, 2), 0u);
    EXPECT_EQ(tbsim_out_count(adapter_, 0x02), 0);
    msgs[1].kind = 0;

    TBUS_LIN_PUBLISH_CFG pub{0x21, 2, {0xAB, 0xCD}, 1, {}};
    // The publish setting goes out as OUT packet 0, which makes the headers packet 1.
    ASSERT_EQ(VCI_SetLINPublish(kType, 0, 0, &pub, 1), 1u);
    ASSERT_EQ(VCI_TransmitLIN(kType, 0, 0, msgs, 2), 2u);
    const std::vector<uint8_t> p = LinPacket(1, 0, 2);
    ASSERT_FALSE(p.empty());
    // A header record holds only the channel (0), the id in byte 9 and 2 in byte 10.
    const uint8_t header[24] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x22, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 36, p.begin() + 60), std::vector<uint8_t>(header, header + 24));

    // 0x21 is answered with the published bytes, 0x22 (no publisher) with an error record.
    TBUS_LIN_MSG in[4]{};
    unsigned got = 0;
    // Up to twenty reads of at most 100 ms each collect the two answers, which may arrive
    // separately.
    for (int i = 0; i < 20 && got < 2; ++i) got += VCI_ReceiveLIN(kType, 0, 0, in + got, 4 - got, 100);
    ASSERT_EQ(got, 2u);
    EXPECT_EQ(in[0].kind, 0);
    EXPECT_EQ(in[0].u.data.id, 0x21);
    EXPECT_EQ(in[0].u.data.len, 2);
    EXPECT_EQ(in[0].u.data.dir, 1);
    EXPECT_EQ(in[0].u.data.dat[0], 0xAB);
    EXPECT_EQ(in[0].u.data.dat[1], 0xCD);
    EXPECT_EQ(in[1].kind, 1);
    EXPECT_EQ(in[1].u.err.id, 0x22);
    EXPECT_EQ(in[1].u.err.detail, 1);
    EXPECT_EQ(VCI_GetLINReceiveNum(kType, 0, 0), 0u);
}

TEST_F(TarnbusLinTest, ShortAcknowledgementCountsTheSmallerNumberAndSaysSo) {
    Init(1, 1);
    TBUS_LIN_MSG msgs[3]{};
    // The adapter is scripted to acknowledge one record of three, and TransmitLIN returns that
    // smaller number.
    tbsim_script_tx_ack(adapter_, 1, 0, 0);
    CaptureStderr();
    EXPECT_EQ(VCI_TransmitLIN(kType, 0, 1, msgs, 3), 1u);
    EXPECT_EQ(CapturedStderr(), "send(3) != sent(1)\n");
    // Subscribe reports a short count in the log only.
    TBUS_LIN_SUBSCIBE_CFG subs[2] = {{1, 1, 0, {}}, {2, 2, 0, {}}};
    tbsim_script_tx_ack(adapter_, 0, 0, 0);
    CaptureStderr();
    // Here the acknowledgement reports none, so the call returns 0 and writes nothing to stderr.
    EXPECT_EQ(VCI_SetLINSubscribe(kType, 0, 1, subs, 2), 0u);
    EXPECT_EQ(CapturedStderr(), "");
}

// Wire records: a data record and an error record with every flag field set.
std::vector<uint8_t> LinWire(uint8_t chn) {
    // Both records share leading bytes 0x10 to 0x17, the channel, id 0x3C, 0x77 at byte 14, length
    // 4 and data from 0xA0. The second differs only in its flag word 0x1A7 (1 + 2 + 36 + 384),
    // stored low byte first.
    std::vector<uint8_t> w(48, 0);
    for (int i = 0; i < 8; ++i) w[i] = static_cast<uint8_t>(0x10 + i);
    w[8] = chn;
    w[9] = 0x3C;
    w[10] = 0x01;
    w[14] = 0x77;
    w[15] = 4;
    for (int i = 0; i < 8; ++i) w[16 + i] = static_cast<uint8_t>(0xA0 + i);
    std::copy(w.begin(), w.begin() + 24, w.begin() + 24);
    uint8_t* e = w.data() + 24;
    const uint16_t flags = 0x1 | 0x2 | (0x9 << 2) | (0x6 << 6);  // direction, error, details 9 and 6
    e[10] = static_cast<uint8_t>(flags);
    e[11] = static_cast<uint8_t>(flags >> 8);
    return w;
}

TEST_F(TarnbusLinTest, ReceivedRecordsBecomeDataAndErrorMessages) {
    const std::vector<uint8_t> wire = LinWire(1);
    tbsim_inject(adapter_, 0xF4, wire.data(), 2);
    ASSERT_EQ(tbsim_wait_delivered(adapter_, 10000), 1);
    // Both records name channel 1, so channel 0's ring stays empty.
    EXPECT_EQ(VCI_GetLINReceiveNum(kType, 0, 1), 2u);
    EXPECT_EQ(VCI_GetLINReceiveNum(kType, 0, 0), 0u);
    TBUS_LIN_MSG m[2];
    // Filling with 0xEE first lets the 48-byte comparisons catch any byte the conversion leaves
    // unwritten.
    std::memset(m, 0xEE, sizeof m);
    ASSERT_EQ(VCI_ReceiveLIN(kType, 0, 1, m, 2, 0), 2u);
    // A data message starts with the channel and the kind. Then come the id, the eight leading
    // bytes, the length, 1, byte 0x77, and the data at offset 27.
    uint8_t data[48] = {1, 0, 0x3C, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 4, 1, 0x77};
    for (int i = 0; i < 8; ++i) data[27 + i] = static_cast<uint8_t>(0xA0 + i);
    EXPECT_EQ(std::memcmp(&m[0], data, 48), 0);
    // An error message puts the leading bytes before the id, then the length and the data. Its
    // details 9 and 6 are packed into one byte as 0x69, followed by 1 and 0x77 at bytes 22 and 23.
    uint8_t err[48] = {1, 1, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x3C, 4};
    for (int i = 0; i < 8; ++i) err[12 + i] = static_cast<uint8_t>(0xA0 + i);
    err[20] = 0x69;
    err[22] = 1;
    err[23] = 0x77;
    EXPECT_EQ(std::memcmp(&m[1], err, 48), 0);

    tbsim_inject(adapter_, 0xF4, wire.data(), 2);
    ASSERT_EQ(tbsim_wait_delivered(adapter_, 10000), 1);
    // A second batch is cleared before it is read, so a 20 ms wait finds nothing.
    EXPECT_EQ(VCI_ClearLINBuffer(kType, 0, 1), 1u);
    EXPECT_EQ(VCI_GetLINReceiveNum(kType, 0, 1), 0u);
    EXPECT_EQ(VCI_ReceiveLIN(kType, 0, 1, m, 2, 20), 0u);

    // Merged reception: types 4 and 5 with the message from its byte 2 at offset 8.
    uint8_t merged = 1;
    ASSERT_EQ(VCI_SetReference(kType, 0, 0, 50, &merged), 1u);
    tbsim_inject(adapter_, 0xF4, wire.data(), 2);
    ASSERT_EQ(tbsim_wait_delivered(adapter_, 10000), 1);
    // In merged mode the records skip the LIN ring and are read through ReceiveData on port 0.
    EXPECT_EQ(VCI_GetLINReceiveNum(kType, 0, 1), 0u);
    TBUSDataObj objs[2];
    std::memset(objs, 0xEE, sizeof objs);
    ASSERT_EQ(VCI_ReceiveData(kType, 0, 0, objs, 2, 0), 2u);
    EXPECT_EQ(objs[0].type, 4);
    EXPECT_EQ(objs[0].chn, 1);
    // The object's msg holds bytes 2 to 47 of the matching LIN message, 46 bytes.
    EXPECT_EQ(std::memcmp(objs[0].msg.raw, data + 2, 46), 0);
    EXPECT_EQ(objs[1].type, 5);
    EXPECT_EQ(objs[1].chn, 1);
    EXPECT_EQ(std::memcmp(objs[1].msg.raw, err + 2, 46), 0);
    // Bytes 2 to 7 of a merged object's header are zero.
    for (const TBUSDataObj& obj : objs)
        for (size_t b = 2; b < 8; ++b) EXPECT_EQ(reinterpret_cast<const uint8_t*>(&obj)[b], 0) << b;
    EXPECT_EQ(objs[1].msg.raw[60], 0);  // the rest of the object is zero
}

TEST_F(TarnbusLinTest, TransmitDataSendsLinObjectsAsMasterHeaders) {
    Init(1, 1);
    // Objects of type 4 become master headers on the channel their chn names; the type 9 object is
    // skipped and not counted.
    TBUSDataObj objs[3]{};
    objs[0].type = 4;
    objs[0].chn = 1;
    objs[0].msg.raw[0] = 0x11;
    objs[1] = objs[0];
    objs[1].msg.raw[0] = 0x12;
    objs[2].type = 9;  // skipped
    EXPECT_EQ(VCI_TransmitData(kType, 0, 0, objs, 3), 2u);
    const std::vector<uint8_t> p = LinPacket(0, 1, 2);
    ASSERT_FALSE(p.empty());
    // Byte 8 carries channel 1, byte 9 the id and byte 10 the header value 2.
    EXPECT_EQ(p[12 + 8], 1);
    EXPECT_EQ(p[12 + 9], 0x11);
    EXPECT_EQ(p[12 + 10], 2);
    EXPECT_EQ(p[36 + 9], 0x12);
}

TEST_F(TarnbusLinTest, CloseEmptiesTheLinRings) {
    const std::vector<uint8_t> wire = LinWire(0);
    tbsim_inject(adapter_, 0xF4, wire.data(), 1);
    ASSERT_EQ(tbsim_wait_delivered(adapter_, 10000), 1);
    EXPECT_EQ(VCI_GetLINReceiveNum(kType, 0, 0), 1u);
    VCI_CloseDevice(kType, 0);
    EXPECT_EQ(VCI_GetLINReceiveNum(kType, 0, 0), 0u);  // not open
    CaptureStderr();
    ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
    CapturedStderr();
    // After reopening, the count is still 0, so the close emptied the ring and did not just hide
    // it.
    EXPECT_EQ(VCI_GetLINReceiveNum(kType, 0, 0), 0u);
    TBUS_LIN_MSG m{};
    EXPECT_EQ(VCI_ReceiveLIN(kType, 0, 0, &m, 1, 0), 0u);
}

TEST_F(TarnbusLinTest, AbsurdCountsCostNoAllocationAndNothingLeavesTheInterface) {
    // Each entry is invalid on its own (id 64, or a header of kind 1). So a count of 0xFFFFFFFF
    // must be refused without sending a packet.
    Init(0, 1);
    TBUS_LIN_SUBSCIBE_CFG subscribe{64, 1, 0, {}};
    TBUS_LIN_PUBLISH_CFG publish{};
    publish.id = 64;
    TBUS_LIN_MSG header{};
    header.kind = 1;
    EXPECT_EQ(VCI_SetLINSubscribe(kType, 0, 0, &subscribe, 0xFFFFFFFF), 0u);
    EXPECT_EQ(VCI_SetLINPublish(kType, 0, 0, &publish, 0xFFFFFFFF), 0u);
    EXPECT_EQ(VCI_TransmitLIN(kType, 0, 0, &header, 0xFFFFFFFF), 0u);
    EXPECT_EQ(tbsim_out_count(adapter_, 0x02), 0);
}

TEST_F(TarnbusLinTest, LinReceiveCallsDoNotWaitBehindACommand) {
    // The acknowledgement of a status query never comes: its caller holds the command lock for the
    // whole acknowledgement wait.
    tbsim_set_ack_fault(adapter_, 0x15, TBSIM_ACK_SILENT, 0, 1);
    std::atomic<bool> commandDone{false};
    const int before = tbsim_cmd_count(adapter_);
    // The command thread blocks in the silent acknowledgement wait while the main thread makes the
    // LIN calls.
    std::thread command([&] {
        TBUS_STAT stat{};
        EXPECT_EQ(VCI_ReadCANStatus(kType, 0, 0, &stat), 0u);
        commandDone = true;
    });
    tbsim_cmd cmd{};
    // Waits up to about two seconds for the status command to reach the adapter, so the LIN calls
    // start while it is pending.
    for (int i = 0; i < 2000 && FindCmd(adapter_, 0x15, before, &cmd) < 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    TBUS_LIN_MSG msg{};
    EXPECT_EQ(VCI_GetLINReceiveNum(kType, 0, 0), 0u);
    EXPECT_EQ(VCI_ReceiveLIN(kType, 0, 0, &msg, 1, 0), 0u);
    EXPECT_EQ(VCI_ClearLINBuffer(kType, 0, 0), 1u);
    TBUS_LIN_INIT_CONFIG cfg{1, 1, {0, 0}, 9600};
    EXPECT_EQ(VCI_InitLIN(kType, 0, 1, &cfg), 1u);
    // All of them came back while the command was still waiting for its acknowledgement.
    EXPECT_FALSE(commandDone.load());
    command.join();
}

TEST_F(TarnbusLinTest, NegativeLinWaitReturnsAtOnce) {
    const std::vector<uint8_t> wire = LinWire(0);
    // A wait of -1 or INT32_MIN must not be taken as a long wait. The call returns 0 even with a
    // record injected while it runs.
    for (const int wait : {-1, INT32_MIN}) {
        const unsigned n = CallWithRelease(
            [wait] {
                TBUS_LIN_MSG msg{};
                return VCI_ReceiveLIN(kType, 0, 0, &msg, 1, wait);
            },
            [&] { tbsim_inject(adapter_, 0xF4, wire.data(), 1); });
        EXPECT_EQ(n, 0u) << wait;
        // The record is then delivered and cleared, so the next wait value starts with an empty
        // ring.
        ASSERT_EQ(tbsim_wait_delivered(adapter_, 10000), 1);
        EXPECT_EQ(VCI_ClearLINBuffer(kType, 0, 0), 1u);
    }
}

TEST_F(TarnbusLinTest, ReceiveLinLogsUnderTheGeneralDebugBitOnly) {
    TBUS_LIN_MSG msg{};
    // Mask 0x4 adds no ReceiveLIN lines. Mask 0x1 adds the entry line with its arguments and the
    // exit line.
    const struct {
        unsigned mask;
        int lines;
    } cases[] = {{0x4, 0}, {0x1, 2}};
    for (const auto& c : cases) {
        VCI_Debug(c.mask);
        StdoutCapture out;
        EXPECT_EQ(VCI_ReceiveLIN(kType, 0, 0, &msg, 1, 0), 0u);
        VCI_Debug(0);
        const std::string log = out.Text();
        EXPECT_EQ(Count(log, "VCI_ReceiveLIN("), c.lines) << c.mask << log;
        EXPECT_EQ(Count(log, ">: +++ Type=33, Card=0, Chn=0, Msgs="), c.lines / 2) << log;
    }
}

// A LIN record whose channel byte names channel `chn`, in a valid 0xF4 packet of channel 0.
std::vector<uint8_t> LinPacketOf(uint8_t chn) {
    // Channel 0 header, payload length 28 (4 + 24) and count 1, then the record and its CRC over
    // the 36 bytes before it.
    std::vector<uint8_t> p = {0x55, 0xF4, 0, 0, 28, 0, 0, 0, 1, 0, 0, 0};
    std::vector<uint8_t> record = LinWire(chn);
    p.insert(p.end(), record.begin(), record.begin() + 24);
    const uint16_t crc = Crc(p.data(), p.size());
    p.push_back(static_cast<uint8_t>(crc));
    p.push_back(static_cast<uint8_t>(crc >> 8));
    return p;
}

TEST_F(TarnbusLinTest, LinRecordsOfChannelFourOrMoreAreDroppedInBothForms) {
    // In both the per-channel and the merged mode, records naming channel 4 or 0xFF are dropped
    // and only the channel 1 record is counted.
    for (const uint8_t merged : {0, 1}) {
        ASSERT_EQ(VCI_SetReference(kType, 0, 0, 50, const_cast<uint8_t*>(&merged)), 1u);
        for (const uint8_t chn : {4, 0xFF}) {
            const std::vector<uint8_t> p = LinPacketOf(chn);
            tbsim_inject_raw(adapter_, p.data(), static_cast<int>(p.size()));
        }
        const std::vector<uint8_t> p = LinPacketOf(1);
        tbsim_inject_raw(adapter_, p.data(), static_cast<int>(p.size()));
        ASSERT_EQ(tbsim_wait_delivered(adapter_, 10000), 1);
        // Only the channel 1 record arrives.
        EXPECT_EQ(merged ? VCI_GetReceiveNum(kType, 0, 0) : VCI_GetLINReceiveNum(kType, 0, 1), 1u) << int(merged);
        TBUSDataObj obj{};
        // ReceiveData finds the record only in merged mode; otherwise it sits in channel 1's LIN
        // ring.
        EXPECT_EQ(VCI_ReceiveData(kType, 0, 0, &obj, 1, 0), merged ? 1u : 0u);
        // Clearing channel 1 empties what is left before the next mode.
        EXPECT_EQ(VCI_ClearLINBuffer(kType, 0, 1), 1u);
    }
}

TEST_F(TarnbusLinTest, CloseWakesALinReceiveAndItReturnsZero) {
    const std::vector<uint8_t> wire = LinWire(0);
    std::atomic<unsigned> result{9};
    // The receiver waits with the longest positive wait, so only the close can end it soon.
    std::thread receiver([&] {
        TBUS_LIN_MSG msg{};
        result = VCI_ReceiveLIN(kType, 0, 0, &msg, 1, 0x7FFFFFFF);
    });
    // The pause lets the receiver start waiting before the close.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A close that waited for the receive would only end once a record arrived for it.
    EXPECT_EQ(CallWithRelease([] { return VCI_CloseDevice(kType, 0); },
                              [&] { tbsim_inject(adapter_, 0xF4, wire.data(), 1); }),
              1u);
    receiver.join();
    EXPECT_EQ(result.load(), 0u);
}

}  // namespace
