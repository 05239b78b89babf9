// libtarnbus: opening and closing cards, several adapters, unplugging and concurrent callers.
#include "tarnbus_fixture.hpp"

using namespace tarnbus_test;

namespace {

TEST_F(TarnbusTest, OpenRegistersTheCardAndTalksToTheAdapter) {
    const int a = AddAdapter();
    StdoutCapture out;
    CaptureStderr();
    ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
    const std::string err = CapturedStderr();
    out.Text();
    // Open (0x01), set clock (0x06) with six local-time bytes, then board info (0x41).
    tbsim_cmd cmd{};
    ASSERT_EQ(FindCmd(a, 0x01, 0, &cmd), 0);
    ASSERT_EQ(FindCmd(a, 0x06, 0, &cmd), 1);
    EXPECT_EQ(cmd.length, 6u);
    EXPECT_GE(cmd.data[0], 100);
    EXPECT_GE(cmd.data[1], 1);
    EXPECT_LE(cmd.data[1], 12);
    EXPECT_LE(cmd.data[3], 23);
    ASSERT_EQ(FindCmd(a, 0x41, 0, &cmd), 2);
    EXPECT_EQ(Count(err,
                    "HWV=0x0102, FWV=0x0304, DRV=0x0506, API=0x0100, IRQ=0x0000, CHN=0x04, SN=SIM0, "
                    "ID=TBUS-SIM, linChn=0x00\n"),
              1)
        << err;
    EXPECT_EQ(tbsim_control_count(a, 0), 2);  // once for the version, once before the maximum length
    EXPECT_EQ(tbsim_control_count(a, 1), 1);
    EXPECT_EQ(tbsim_control_count(a, 2), 0);
}

TEST_F(TarnbusTest, BoardInfoMapsTheAnswerBytes) {
    const int a = AddAdapter();
    tbsim_set_board(a, 2, 1, "SN-123", "TYPE-X");
    ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
    TBUS_DEV_INF info;
    memset(&info, 0xEE, sizeof info);
    CaptureStderr();
    ASSERT_EQ(VCI_ReadBoardInfo(kType, 0, &info), 1u);
    const std::string err = CapturedStderr();
    const auto* raw = reinterpret_cast<const uint8_t*>(&info);
    EXPECT_EQ(raw[10], 2);
    EXPECT_EQ(raw[71], 1);
    EXPECT_EQ(raw[72], 0);
    // A caller's buffer need only hold the 73 defined bytes: nothing beyond them is written.
    for (size_t i = 73; i < sizeof info; ++i) EXPECT_EQ(raw[i], 0xEE) << i;
    EXPECT_EQ(raw[6], 0x00);
    EXPECT_EQ(raw[7], 0x01);
    EXPECT_STREQ(reinterpret_cast<const char*>(raw + 11), "SN-123");
    EXPECT_STREQ(reinterpret_cast<const char*>(raw + 31), "TYPE-X");
    EXPECT_EQ(Count(err, "HWV="), 1);
    EXPECT_NE(err.find("CHN=0x02, SN=SN-123, ID=TYPE-X, linChn=0x01"), std::string::npos) << err;
    // A caller may pass just the 73 bytes the record uses: nothing beyond them is written.
    std::vector<uint8_t> small(80, 0xEE);
    CaptureStderr();
    ASSERT_EQ(VCI_ReadBoardInfo(kType, 0, reinterpret_cast<TBUS_DEV_INF*>(small.data())), 1u);
    CapturedStderr();
    EXPECT_EQ(small[71], 1);
    for (size_t i = 73; i < small.size(); ++i) EXPECT_EQ(small[i], 0xEE) << i;
}

TEST_F(TarnbusTest, OpeningTwiceWarnsAndKeepsTheDevice) {
    AddAdapter();
    ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
    VCI_Debug(0x40000000);
    StdoutCapture out;
    EXPECT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
    const std::string log = out.Text();
    EXPECT_EQ(Count(log, ": tarnbus: WRN: "), 1) << log;
    EXPECT_NE(log.find("device opened: Type=33, Card=0\n"), std::string::npos) << log;
    EXPECT_EQ(VCI_StartCAN(kType, 0, 0), 0u);  // not initialised: the adapter refuses
    TBUS_INIT init{};
    EXPECT_EQ(VCI_InitCAN(kType, 0, 0, &init), 1u);
    EXPECT_EQ(VCI_StartCAN(kType, 0, 0), 1u);
}

TEST_F(TarnbusTest, ClosingAnUnopenedCardTouchesNoUsb) {
    AddAdapter();
    const int before = tbsim_usb_calls();
    EXPECT_EQ(VCI_CloseDevice(kType, 0), 1u);
    EXPECT_EQ(VCI_CloseDevice(kType, 31), 1u);
    EXPECT_EQ(tbsim_usb_calls(), before);
}

TEST_F(TarnbusTest, CloseResetsPortsClosesAndOptionallyResetsTheDevice) {
    struct Case {
        unsigned type;
        unsigned reserved;
        int resets;
        int deviceResets;
    };
    for (const Case& c : {Case{33, 0, 4, 0}, Case{3, 0, 1, 0}, Case{33, 0xFFFFFFFF, 4, 1}}) {
        tbsim_reset();
        const int a = AddAdapter();
        ASSERT_EQ(VCI_OpenDevice(c.type, 0, c.reserved), 1u);
        const int first = tbsim_cmd_count(a);
        VCI_Debug(0x20000000);  // errors
        StdoutCapture out;
        EXPECT_EQ(VCI_CloseDevice(c.type, 0), 1u);
        const std::string log = out.Text();
        int resets = 0;
        tbsim_cmd cmd{};
        for (int i = first; i < tbsim_cmd_count(a); ++i) {
            tbsim_cmd_get(a, i, &cmd);
            if (cmd.id == 0x13) {
                EXPECT_EQ(cmd.channel, resets++);
            }
        }
        EXPECT_EQ(resets, c.resets) << c.type;
        tbsim_cmd_get(a, tbsim_cmd_count(a) - 1, &cmd);
        EXPECT_EQ(cmd.id, 0x02);
        EXPECT_EQ(tbsim_control_count(a, 0xFF), c.deviceResets);
        EXPECT_EQ(Count(log, "reset device ret=0\n"), c.deviceResets) << log;
        EXPECT_EQ(Count(log, "Cmd failed"), 0) << log;
        EXPECT_EQ(VCI_StartCAN(kType, 0, 0), 0u);  // closed
        EXPECT_EQ(tbsim_closed_in_flight(a), 0);
    }
}

TEST_F(TarnbusTest, TwoAdaptersOpenInEnumerationOrder) {
    tbsim_add_adapter(0x04CC, 0x1241);  // same vendor, other product: not ours
    const int first = tbsim_add_adapter(0x3068, 0x0009);
    const int second = tbsim_add_adapter(0x04CC, 0x1240);
    tbsim_set_board(first, 4, 0, "FIRST", "T");
    tbsim_set_board(second, 4, 0, "SECOND", "T");
    ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
    ASSERT_EQ(VCI_OpenDevice(kType, 1, 0), 1u);
    TBUS_DEV_INF info{};
    CaptureStderr();
    ASSERT_EQ(VCI_ReadBoardInfo(kType, 0, &info), 1u);
    EXPECT_STREQ(reinterpret_cast<const char*>(info.sn), "FIRST");
    ASSERT_EQ(VCI_ReadBoardInfo(kType, 1, &info), 1u);
    EXPECT_STREQ(reinterpret_cast<const char*>(info.sn), "SECOND");
    CapturedStderr();
    VCI_Debug(0x20000000);
    StdoutCapture out;
    EXPECT_EQ(VCI_OpenDevice(kType, 2, 0), 0u);
    const std::string log = out.Text();
    EXPECT_NE(log.find("invalid index: index=2, found=2\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Open(card2) failed\n"), std::string::npos) << log;
}

TEST_F(TarnbusTest, UnplugEndsTheStreamsAndLaterCommandsFail) {
    const int a = AddAdapter();
    ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
    VCI_Debug(0x40000000);
    std::string log;
    {
        StdoutCapture out;
        tbsim_unplug(a);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        log = out.Text();
    }
    // Both streams end with "no device" (status 5) and are not resubmitted.
    for (const char* line : {"xfer failed: ep=0x82, status=5, size=0\n", "xfer failed: ep=0x83, status=5, size=0\n"}) {
        EXPECT_TRUE(log.find(line) != std::string::npos || WaitForLog(line, log)) << log;
        EXPECT_EQ(Count(log, line), 1) << log;
    }
    VCI_Debug(0);
    EXPECT_EQ(VCI_StartCAN(kType, 0, 0), 0u);
    EXPECT_EQ(VCI_CloseDevice(kType, 0), 1u);
    EXPECT_EQ(VCI_OpenDevice(kType, 0, 0), 0u);
}

TEST_F(TarnbusTest, ConcurrentCommandsOnOneCardAllSucceed) {
    AddAdapter();
    ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (unsigned port = 0; port < 4; ++port) {
        threads.emplace_back([port, &failures] {
            TBUS_INIT init{};
            TBUS_STAT stat{};
            for (int i = 0; i < 25; ++i) {
                if (VCI_InitCAN(kType, 0, port, &init) != 1) ++failures;
                if (VCI_ReadCANStatus(kType, 0, port, &stat) != 1) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(TarnbusTest, CloseReapsAStreamResubmittedWhileClosing) {
    const int a = AddAdapter();
    ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
    // A received packet whose completion is still due when the close cancels the transfers
    // resubmits the receive stream; the close must cancel and reap it all the same.
    tbsim_hold_next_data();
    TBUS_20_MSG frame{};
    frame.id = 0x391;
    frame.len = 8;
    tbsim_inject(a, 0xF1, &frame, 1);
    ASSERT_EQ(tbsim_wait_held(30000), 1);
    EXPECT_EQ(VCI_CloseDevice(kType, 0), 1u);
    EXPECT_EQ(tbsim_closed_in_flight(a), 0);
}

}  // namespace
