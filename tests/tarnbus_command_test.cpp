// libtarnbus: the command exchange in both framings, acknowledgement checks, control requests and
// reference codes.
#include "tarnbus_fixture.hpp"

using namespace tarnbus_test;

namespace {

TEST_F(TarnbusTest, TimedOutAcknowledgementTransferIsResubmittedAndLoggedWithBit3) {
    const int a = AddAdapter();
    ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
    TBUS_INIT init{};
    ASSERT_EQ(VCI_InitCAN(kType, 0, 0, &init), 1u);
    // The acknowledgement transfer times out on the bus after 2 s, inside the caller's 3 s wait.
    tbsim_set_ack_fault(a, 0x12, TBSIM_ACK_SILENT, 0, 1);
    VCI_Debug(0x8);
    StdoutCapture out;
    EXPECT_EQ(VCI_StartCAN(kType, 0, 0), 0u);
    const std::string log = out.Text();
    VCI_Debug(0);
    EXPECT_EQ(Count(log, ", ep=0x81, status=2, size=0\n"), 1) << log;
    EXPECT_EQ(Count(log, ": tarnbus: DBG: "), 1) << log;
    EXPECT_NE(log.find(">: *** tid=0x"), std::string::npos) << log;
    EXPECT_EQ(VCI_StartCAN(kType, 0, 0), 1u);
}

TEST_F(TarnbusTest, LegacyFramingSendsHeaderThenBlockWithCrc) {
    const int a = AddAdapter(0x0124, 0);
    ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
    TBUS_INIT init{60000000, 0, {14, 3, 2, 0, 5}, {10, 2, 2, 0, 1}};
    ASSERT_EQ(VCI_InitCAN(kType, 0, 2, &init), 1u);
    ASSERT_EQ(VCI_StartCAN(kType, 0, 2), 1u);
    const int n = tbsim_out_count(a, 0x01);
    ASSERT_GE(n, 4);
    // InitCAN: header with length 20, then 1024 bytes: data, CRC, zero fill.
    const auto header = Out(a, 0x01, n - 4);
    const auto block = Out(a, 0x01, n - 3);
    ASSERT_EQ(header.size(), 8u);
    ASSERT_EQ(block.size(), 1024u);
    EXPECT_EQ(header[0], 0x55);
    EXPECT_EQ(header[1], 0x11);
    EXPECT_EQ(header[2], 2);
    EXPECT_EQ(header[4], 20);
    EXPECT_EQ(header[5] | header[6] | header[7], 0);
    EXPECT_EQ(0, memcmp(block.data(), &init, 20));
    std::vector<uint8_t> whole(header);
    whole.insert(whole.end(), block.begin(), block.begin() + 20);
    const uint16_t crc = Crc(whole.data(), whole.size());
    EXPECT_EQ(block[20], crc & 0xFF);
    EXPECT_EQ(block[21], crc >> 8);
    for (size_t i = 22; i < block.size(); ++i) ASSERT_EQ(block[i], 0) << i;
    // StartCAN: no data, so the block starts with the header's CRC; the index advances by one.
    const auto header2 = Out(a, 0x01, n - 2);
    const auto block2 = Out(a, 0x01, n - 1);
    ASSERT_EQ(header2.size(), 8u);
    ASSERT_EQ(block2.size(), 1024u);
    EXPECT_EQ(header2[1], 0x12);
    EXPECT_EQ(header2[3], static_cast<uint8_t>(header[3] + 1));
    const uint16_t crc2 = Crc(header2.data(), 8);
    EXPECT_EQ(block2[0], crc2 & 0xFF);
    EXPECT_EQ(block2[1], crc2 >> 8);
    EXPECT_EQ(tbsim_protocol_errors(a), 0);
}

TEST_F(TarnbusTest, NewFramingSendsOneTransfer) {
    const int a = AddAdapter(0x0125, 1);
    ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
    TBUS_INIT init{60000000, 0, {14, 3, 2, 0, 5}, {10, 2, 2, 0, 1}};
    ASSERT_EQ(VCI_InitCAN(kType, 0, 1, &init), 1u);
    ASSERT_EQ(VCI_StartCAN(kType, 0, 1), 1u);
    const int n = tbsim_out_count(a, 0x01);
    const auto initCmd = Out(a, 0x01, n - 2);
    const auto start = Out(a, 0x01, n - 1);
    ASSERT_EQ(initCmd.size(), 1032u);
    ASSERT_EQ(start.size(), 1032u);
    EXPECT_EQ(initCmd[1], 0x11);
    EXPECT_EQ(initCmd[4], 20);
    EXPECT_EQ(0, memcmp(initCmd.data() + 8, &init, 20));
    const uint16_t crc = Crc(initCmd.data(), 28);
    EXPECT_EQ(initCmd[28], crc & 0xFF);
    EXPECT_EQ(initCmd[29], crc >> 8);
    const uint16_t crc2 = Crc(start.data(), 8);
    EXPECT_EQ(start[8], crc2 & 0xFF);
    EXPECT_EQ(start[9], crc2 >> 8);
    for (size_t i = 10; i < start.size(); ++i) ASSERT_EQ(start[i], 0) << i;
    EXPECT_EQ(tbsim_protocol_errors(a), 0);
}

TEST_F(TarnbusTest, ProtocolVersionSelectsRequestsAndFraming) {
    struct Case {
        uint16_t version;
        int newFormat;
        int maxLenRequests;
        int formatRequests;
        size_t commandTransfer;
    };
    const Case cases[] = {
        {0x0112, 1, 0, 0, 8},     // old firmware: fixed length, legacy framing, no format question
        {0x0113, 1, 1, 0, 8},     // the first version that reports its maximum length
        {0x0120, 1, 1, 0, 8},     // maximum length known, format question not yet
        {0x0124, 1, 1, 0, 8},     // the last legacy-only version
        {0x0125, 0, 1, 1, 8},     // asks, answer legacy
        {0x0125, 1, 1, 1, 1032},  // asks, answer new
        {0x0125, -1, 1, 1, 8},    // no answer: stays legacy
    };
    for (const Case& c : cases) {
        tbsim_reset();
        const int a = AddAdapter(c.version, c.newFormat);
        VCI_Debug(0xA0000000);  // errors and information
        StdoutCapture out;
        ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u) << std::hex << c.version;
        const std::string log = out.Text();
        EXPECT_EQ(tbsim_control_count(a, 1), c.maxLenRequests) << std::hex << c.version;
        EXPECT_EQ(tbsim_control_count(a, 2), c.formatRequests) << std::hex << c.version;
        EXPECT_EQ(Out(a, 0x01, 0).size(), c.commandTransfer) << std::hex << c.version;
        EXPECT_EQ(tbsim_protocol_errors(a), 0);
        if (c.newFormat < 0) {
            EXPECT_NE(log.find("GetCmdIsNewFmt failed, ret:0\n"), std::string::npos) << log;
        }
        EXPECT_EQ(Count(log, "cmd fmt:1\n"), c.commandTransfer == 1032 ? 1 : 0) << log;
        EXPECT_EQ(VCI_CloseDevice(kType, 0), 1u);
    }
}

TEST_F(TarnbusTest, MaximumLengthSetsTheFramesPerPacket) {
    // Twelve frames per 1024 bytes of the reported length L, at least twelve; L is only asked for
    // from version 0x0113 on.
    struct Case {
        uint16_t version;
        uint32_t maxLen;
        unsigned perPacket;
    };
    for (const Case& c : {Case{0x0112, 3082, 12}, Case{0x0113, 3082, 36}, Case{0x0124, 1034, 12},
                          Case{0x0124, 2047, 12}, Case{0x0124, 2048, 24}, Case{0x0124, 500, 12}}) {
        tbsim_reset();
        const int a = AddAdapter(c.version);
        tbsim_set_protocol(a, c.version, c.maxLen, 0);
        ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u) << c.maxLen;
        TBUS_INIT init{};
        ASSERT_EQ(VCI_InitCAN(kType, 0, 0, &init), 1u);
        ASSERT_EQ(VCI_StartCAN(kType, 0, 0), 1u);
        std::vector<TBUS_20_MSG> frames(40);
        for (auto& f : frames) f.len = 8;
        EXPECT_EQ(VCI_Transmit(kType, 0, 0, frames.data(), 40), 40u) << c.maxLen;
        const auto packet = Out(a, 0x02, 0);
        ASSERT_GE(packet.size(), 10u);
        EXPECT_EQ(packet[8] | (packet[9] << 8), static_cast<int>(c.perPacket)) << std::hex << c.version << c.maxLen;
        EXPECT_EQ(tbsim_protocol_errors(a), 0);
        EXPECT_EQ(VCI_CloseDevice(kType, 0), 1u);
    }
}

TEST_F(TarnbusTest, OpenFailsWithoutProtocolVersion) {
    const int a = AddAdapter(0);
    StdoutCapture out;
    EXPECT_EQ(VCI_OpenDevice(kType, 0, 0), 0u);
    EXPECT_NE(out.Text().find("GetProtocolVersion failed, ret:1 ver:0000"), std::string::npos);
    EXPECT_EQ(tbsim_cmd_count(a), 0);
    // Nothing stays registered or claimed: a working adapter opens afterwards.
    tbsim_set_protocol(a, 0x0124, 1034, 0);
    EXPECT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
}

TEST_F(TarnbusTest, OpenFailsWhenTheAdapterRefusesAndLeavesNothingBehind) {
    struct Case {
        const char* what;
        int cmd;              // refused command, or -1
        uint32_t maxLen;      // answer of control request 1
        const char* console;  // printed regardless of the mask, or null
        const char* error;
    };
    const Case cases[] = {
        {"open command", 0x01, 1034, nullptr, ">: Cmd failed\n"},
        {"set clock", 0x06, 1034, nullptr, ">: Cmd failed\n"},
        {"no room for a command", -1, 10, "GetDeviceHandleMaxDataLen failed, ret:4 len:10", ">: Get MaxLen failed\n"},
    };
    for (const Case& c : cases) {
        tbsim_reset();
        const int a = AddAdapter();
        tbsim_set_protocol(a, 0x0124, c.maxLen, 0);
        if (c.cmd >= 0) tbsim_set_ack_fault(a, c.cmd, TBSIM_ACK_ERR, 1, 1);
        VCI_Debug(0x20000000);
        StdoutCapture out;
        EXPECT_EQ(VCI_OpenDevice(kType, 0, 0), 0u) << c.what;
        const std::string log = out.Text();
        VCI_Debug(0);
        EXPECT_EQ(Count(log, ": tarnbus: ERR: "), 1) << c.what << log;
        EXPECT_NE(log.find(c.error), std::string::npos) << c.what << log;
        if (c.console != nullptr) {
            EXPECT_NE(log.find(c.console), std::string::npos) << c.what << log;
        }
        EXPECT_EQ(tbsim_closed_in_flight(a), 0) << c.what;
        // Nothing registered, the interface released: the card opens once the adapter agrees.
        EXPECT_EQ(VCI_StartCAN(kType, 0, 0), 0u) << c.what;
        tbsim_set_protocol(a, 0x0124, 1034, 0);
        EXPECT_EQ(VCI_OpenDevice(kType, 0, 0), 1u) << c.what;
        EXPECT_EQ(VCI_CloseDevice(kType, 0), 1u);
    }
}

TEST_F(TarnbusTest, AcknowledgementChecks) {
    struct Case {
        const char* what;
        int cmd;
        int fault;
        uint32_t param;
        bool start;  // exercise VCI_StartCAN (err-only) instead of VCI_InitCAN
        unsigned result;
        const char* logLine;
    };
    const Case cases[] = {
        {"wrong index", 0x11, TBSIM_ACK_WRONG_INDEX, 0, false, 0, "ack.idx("},
        {"err set", 0x11, TBSIM_ACK_ERR, 7, false, 0, "ack.err(0x07) != 0\n"},
        {"unexpected length", 0x11, TBSIM_ACK_LENGTH, 3, false, 0, "ack.len(0x00000003) != 0x00\n"},
        {"start ignores the index", 0x12, TBSIM_ACK_WRONG_INDEX, 0, true, 1, nullptr},
        {"start ignores the length", 0x12, TBSIM_ACK_LENGTH, 5, true, 1, nullptr},
        {"start needs err 0", 0x12, TBSIM_ACK_ERR, 1, true, 0, nullptr},
    };
    for (const bool newFormat : {false, true}) {
        for (const Case& c : cases) {
            tbsim_reset();
            const int a = AddAdapter(newFormat ? 0x0125 : 0x0124, newFormat ? 1 : 0);
            ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
            TBUS_INIT init{};
            ASSERT_EQ(VCI_InitCAN(kType, 0, 0, &init), 1u);
            tbsim_set_ack_fault(a, c.cmd, c.fault, c.param, 1);
            VCI_Debug(0x20000001);
            StdoutCapture out;
            const unsigned result = c.start ? VCI_StartCAN(kType, 0, 0) : VCI_InitCAN(kType, 0, 0, &init);
            const std::string log = out.Text();
            VCI_Debug(0);
            EXPECT_EQ(result, c.result) << c.what << " new=" << newFormat;
            if (c.result == 0) {
                EXPECT_NE(log.find(">: Cmd failed\n"), std::string::npos) << c.what << log;
            }
            if (c.logLine != nullptr) {
                EXPECT_NE(log.find(c.logLine), std::string::npos) << c.what << log;
            }
            // The fault was for one acknowledgement only.
            EXPECT_EQ(VCI_InitCAN(kType, 0, 0, &init), 1u) << c.what;
            EXPECT_EQ(VCI_CloseDevice(kType, 0), 1u);
        }
    }
}

TEST_F(TarnbusTest, AcknowledgementChecksReportTheFirstMismatchOnly) {
    // Checked in this order: id, index, err, length.
    struct Case {
        std::vector<int> faults;
        const char* line;
    };
    const Case cases[] = {
        {{TBSIM_ACK_WRONG_ID, TBSIM_ACK_WRONG_INDEX, TBSIM_ACK_ERR, TBSIM_ACK_LENGTH},
         "ack.id(0x91) != cmd.id(0x11)\n"},
        {{TBSIM_ACK_WRONG_INDEX, TBSIM_ACK_ERR, TBSIM_ACK_LENGTH}, "ack.idx("},
        {{TBSIM_ACK_ERR, TBSIM_ACK_LENGTH}, "ack.err(0x03) != 0\n"},
        {{TBSIM_ACK_LENGTH}, "ack.len(0x00000003) != 0x00\n"},
    };
    const int a = AddAdapter();
    ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
    TBUS_INIT init{};
    for (const Case& c : cases) {
        for (const int fault : c.faults) tbsim_set_ack_fault(a, 0x11, fault, 3, 1);
        VCI_Debug(0x1);
        StdoutCapture out;
        EXPECT_EQ(VCI_InitCAN(kType, 0, 0, &init), 0u) << c.line;
        const std::string log = out.Text();
        VCI_Debug(0);
        EXPECT_EQ(Count(log, ">: ack."), 1) << log;
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
    }
    EXPECT_EQ(VCI_InitCAN(kType, 0, 0, &init), 1u);
}

TEST_F(TarnbusTest, ControlRequestsCarryTheirTypeLengthAndTimeout) {
    const int a = AddAdapter(0x0125, 1);
    ASSERT_EQ(VCI_OpenDevice(kType, 0, 0xFFFFFFFF), 1u);
    StdoutCapture out;  // the device reset prints its result
    ASSERT_EQ(VCI_CloseDevice(kType, 0), 1u);
    out.Text();
    struct Case {
        uint8_t request;
        uint8_t type;
        uint16_t length;
        uint32_t timeout;
    };
    // Class requests to interface 0 with value 0 and index 0.
    for (const Case& c :
         {Case{0, 0xA1, 2, 2000}, Case{1, 0xA1, 4, 2000}, Case{2, 0xA1, 1, 200}, Case{0xFF, 0x21, 0, 2000}}) {
        tbsim_control ctl{};
        ASSERT_EQ(tbsim_control_last(a, c.request, &ctl), 1) << int(c.request);
        EXPECT_EQ(ctl.request_type, c.type) << int(c.request);
        EXPECT_EQ(ctl.value, 0) << int(c.request);
        EXPECT_EQ(ctl.index, 0) << int(c.request);
        EXPECT_EQ(ctl.length, c.length) << int(c.request);
        EXPECT_EQ(ctl.timeout_ms, c.timeout) << int(c.request);
    }
}

TEST_F(TarnbusTest, SequenceIndexAdvancesByOneWrapsAndIsSharedWithFramePackets) {
    const int a = AddAdapter();
    ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
    TBUS_INIT init{};
    ASSERT_EQ(VCI_InitCAN(kType, 0, 0, &init), 1u);
    ASSERT_EQ(VCI_StartCAN(kType, 0, 0), 1u);
    const int first = tbsim_cmd_count(a) - 1;
    TBUS_STAT stat{};
    for (int i = 0; i < 300; ++i) ASSERT_EQ(VCI_ReadCANStatus(kType, 0, 0, &stat), 1u);
    tbsim_cmd previous{};
    tbsim_cmd cmd{};
    ASSERT_TRUE(tbsim_cmd_get(a, first, &previous));
    for (int i = first + 1; i < tbsim_cmd_count(a); ++i) {
        ASSERT_TRUE(tbsim_cmd_get(a, i, &cmd));
        ASSERT_EQ(cmd.index, static_cast<uint8_t>(previous.index + 1)) << i;
        previous = cmd;
    }
    // A frame packet takes the next value, and the command after it the one after that.
    TBUS_20_MSG frame{};
    frame.len = 8;
    ASSERT_EQ(VCI_Transmit(kType, 0, 0, &frame, 1), 1u);
    const auto packet = Out(a, 0x02, tbsim_out_count(a, 0x02) - 1);
    ASSERT_GE(packet.size(), 4u);
    EXPECT_EQ(packet[3], static_cast<uint8_t>(previous.index + 1));
    ASSERT_EQ(VCI_ReadCANStatus(kType, 0, 0, &stat), 1u);
    ASSERT_TRUE(tbsim_cmd_get(a, tbsim_cmd_count(a) - 1, &cmd));
    EXPECT_EQ(cmd.index, static_cast<uint8_t>(previous.index + 2));
}

TEST_F(TarnbusTest, LegacyAcknowledgementLengthIsClampedTo1022) {
    const int a = AddAdapter();
    ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
    // The adapter claims 2000 bytes and sends the 1022 + 2 that fit; the data phase must accept them.
    tbsim_set_ack_fault(a, 0x15, TBSIM_ACK_LENGTH, 2000, 1);
    VCI_Debug(0x20000001);
    StdoutCapture out;
    TBUS_STAT stat{};
    EXPECT_EQ(VCI_ReadCANStatus(kType, 0, 0, &stat), 0u);
    const std::string log = out.Text();
    EXPECT_NE(log.find("xfer(ack-dat): size=1024\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("xfer(ack-dat) failed"), std::string::npos) << log;
    EXPECT_NE(log.find("ack.len(0x000003fe) != 0x02\n"), std::string::npos) << log;
}

TEST_F(TarnbusTest, StatusBytesLandAtOffsetsSixAndSeven) {
    const int a = AddAdapter();
    tbsim_set_status(a, 3, 0xA5, 0x5A);
    ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
    TBUS_STAT stat;
    memset(&stat, 0xEE, sizeof stat);
    ASSERT_EQ(VCI_ReadCANStatus(kType, 0, 3, &stat), 1u);
    const auto* raw = reinterpret_cast<const uint8_t*>(&stat);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(raw[i], i == 6 ? 0xA5 : i == 7 ? 0x5A : 0) << i;
}

TEST_F(TarnbusTest, MissingAcknowledgementEndsWithinTheBoundedWait) {
    for (const bool newFormat : {false, true}) {
        tbsim_reset();
        const int a = AddAdapter(newFormat ? 0x0125 : 0x0124, newFormat ? 1 : 0);
        ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
        TBUS_INIT init{};
        tbsim_set_ack_fault(a, 0x11, TBSIM_ACK_SILENT, 0, 1);
        EXPECT_EQ(VCI_InitCAN(kType, 0, 0, &init), 0u);
        // The next exchange is not confused by the lost one.
        EXPECT_EQ(VCI_InitCAN(kType, 0, 0, &init), 1u);
        // A late answer inside the wait is still accepted.
        tbsim_set_ack_fault(a, 0x12, TBSIM_ACK_LATE, 300, 1);
        EXPECT_EQ(VCI_StartCAN(kType, 0, 0), 1u);
        EXPECT_EQ(VCI_CloseDevice(kType, 0), 1u);
    }
}

TEST_F(TarnbusTest, ReferenceCommandsUseTheirCodeAsTimeoutAndData) {
    const int a = AddAdapter();
    ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
    struct Case {
        unsigned code;
        uint32_t value;
        uint8_t id;
        uint8_t byte;
    };
    for (const Case& c : {Case{24, 1, 0x18, 0x55}, Case{24, 0, 0x18, 0xAA}, Case{23, 7, 0x17, 0x55},
                          Case{259, 0, 0x19, 0x55}, Case{258, 0, 0x19, 0xAA}}) {
        uint32_t value = c.value;
        const int before = tbsim_cmd_count(a);
        ASSERT_EQ(VCI_SetReference(kType, 0, 1, c.code, &value), 1u) << c.code;
        tbsim_cmd cmd{};
        ASSERT_EQ(FindCmd(a, c.id, before, &cmd), before);
        EXPECT_EQ(cmd.channel, 1);
        EXPECT_EQ(cmd.length, 1u);
        EXPECT_EQ(cmd.data[0], c.byte) << c.code;
    }
    uint8_t merged = 1;
    EXPECT_EQ(VCI_SetReference(kType, 0, 0, 50, &merged), 1u);
    uint8_t got = 0;
    EXPECT_EQ(VCI_GetReference(kType, 0, 0, 51, &got), 1u);
    EXPECT_EQ(got, 1);
    EXPECT_EQ(VCI_SetReference(kType, 0, 0, 50, nullptr), 0u);
    EXPECT_EQ(VCI_SetReference(kType, 0, 7, 50, &merged), 0u);
    EXPECT_EQ(VCI_SetReference(kType, 0, 0, 41, &merged), 0u);  // no LIN channels
    EXPECT_EQ(VCI_SetReference(kType, 0, 0, 12345, &merged), 0u);
    char text[] = "door adapter";
    EXPECT_EQ(VCI_SetReference(kType, 0, 0, 66, text), 1u);
    char back[128] = {};
    const int textAsked = tbsim_cmd_count(a);
    EXPECT_EQ(VCI_GetReference(kType, 0, 2, 67, back), 1u);  // the text is the adapter's, whatever the port
    EXPECT_STREQ(back, text);
    tbsim_cmd textCmd{};
    ASSERT_EQ(FindCmd(a, 0x43, textAsked, &textCmd), textAsked);
    EXPECT_EQ(textCmd.channel, 0);
    tbsim_set_queue_space(a, 111, 222);
    uint32_t space = 0;
    EXPECT_EQ(VCI_GetReference(kType, 0, 2, 256, &space), 1u);
    EXPECT_EQ(space, 111u);
    EXPECT_EQ(VCI_GetReference(kType, 0, 2, 257, &space), 1u);
    EXPECT_EQ(space, 222u);
    uint8_t raw[4 + 3] = {3, 0, 0, 0, 0xDE, 0xAD, 0x01};
    const int before = tbsim_cmd_count(a);
    EXPECT_EQ(VCI_SetReference(kType, 0, 3, 20, raw), 1u);
    tbsim_cmd cmd{};
    ASSERT_EQ(FindCmd(a, 0x14, before, &cmd), before);
    EXPECT_EQ(cmd.channel, 3);
    ASSERT_EQ(cmd.length, 3u);
    EXPECT_EQ(0, memcmp(cmd.data, raw + 4, 3));
}

TEST_F(TarnbusTest, LinOptionNeedsALinChannel) {
    const int a = AddAdapter();
    tbsim_set_board(a, 4, 2, "LIN", "T");
    ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
    const int before = tbsim_cmd_count(a);
    uint8_t on = 1;
    EXPECT_EQ(VCI_SetReference(kType, 0, 1, 41, &on), 1u);
    EXPECT_EQ(tbsim_cmd_count(a), before);  // kept on the host until the channel starts
    VCI_Debug(0x20000000);
    StdoutCapture out;
    EXPECT_EQ(VCI_SetReference(kType, 0, 2, 41, &on), 0u);
    EXPECT_NE(out.Text().find(">: InitLIN failed!\n"), std::string::npos);
}

TEST_F(TarnbusTest, LongDeviceTextIsCutTo127Bytes) {
    const int a = AddAdapter();
    ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
    std::string text(200, 'x');
    ASSERT_EQ(VCI_SetReference(kType, 0, 0, 66, text.data()), 1u);
    tbsim_cmd cmd{};
    ASSERT_GE(FindCmd(a, 0x42, 0, &cmd), 0);
    EXPECT_EQ(cmd.length, 127u);
}

}  // namespace
