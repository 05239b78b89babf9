// libtarnbus: the exported interface: its symbols, record layouts, argument checks and the log.
#include "tarnbus_fixture.hpp"

using namespace tarnbus_test;

namespace {

// Lists the dynamic symbols the built library defines, keeping nm's name column. The set must be
// exactly the thirty VCI_ names below, so any extra or missing export fails.
TEST(TarnbusLibrary, ExportsExactlyTheInterfaceUnderItsSoname) {
    const std::string lib = std::string(PORTVANE_BINARY_DIR) + "/lib/libtarnbus.so.1.0.12";
    std::istringstream symbols(Shell("nm -D --defined-only " + lib + " | awk '{print $3}'"));
    std::set<std::string> exported;
    // Blank lines in the shell output are skipped so they add no empty name.
    for (std::string name; std::getline(symbols, name);)
        if (!name.empty()) exported.insert(name);
    const std::set<std::string> expected = {
        "VCI_OpenDevice",     "VCI_CloseDevice",   "VCI_InitCAN",         "VCI_StartCAN",
        "VCI_ResetCAN",       "VCI_ClearBuffer",   "VCI_GetReceiveNum",   "VCI_SetReference",
        "VCI_GetReference",   "VCI_ReadBoardInfo", "VCI_ReadCANStatus",   "VCI_ReadErrInfo",
        "VCI_Transmit",       "VCI_TransmitFD",    "VCI_TransmitData",    "VCI_Receive",
        "VCI_ReceiveFD",      "VCI_ReceiveData",   "VCI_Debug",           "VCI_InitLIN",
        "VCI_StartLIN",       "VCI_ResetLIN",      "VCI_TransmitLIN",     "VCI_GetLINReceiveNum",
        "VCI_ClearLINBuffer", "VCI_ReceiveLIN",    "VCI_SetLINSubscribe", "VCI_SetLINPublish",
        "VCI_UDS_Request",    "VCI_UDS_Control"};
    EXPECT_EQ(exported, expected);
    // The dynamic section must give the full versioned file name as the soname.
    const std::string dynamic = Shell("readelf -d " + lib);
    EXPECT_NE(dynamic.find("Library soname: [libtarnbus.so.1.0.12]"), std::string::npos) << dynamic;
}

TEST(TarnbusLibrary, TestsRunAgainstTheSimulatedLibusb) {
    // A stray real libusb would make every simulator-backed result meaningless.
    EXPECT_STREQ(libusb_get_version()->describe, "tarnbus simulated adapter");
}

// Each size and offset is compared with a fixed layout. For example, sn at 11 and id at 31 give sn
// 20 bytes, id runs 40 bytes up to linChn at 71, and TBUSDataObj leaves 92 bytes for msg after its
// 8-byte header.
TEST(TarnbusRecords, LayoutsAreByteExact) {
    struct Field {
        const char* name;
        size_t actual;
        size_t expected;
    };
    const Field fields[] = {
        {"TBUS_20_MSG size", sizeof(TBUS_20_MSG), 24},
        {"TBUS_20_MSG.id", offsetof(TBUS_20_MSG, id), 4},
        {"TBUS_20_MSG.inf", offsetof(TBUS_20_MSG, inf), 8},
        {"TBUS_20_MSG.pad", offsetof(TBUS_20_MSG, pad), 12},
        {"TBUS_20_MSG.chn", offsetof(TBUS_20_MSG, chn), 14},
        {"TBUS_20_MSG.len", offsetof(TBUS_20_MSG, len), 15},
        {"TBUS_20_MSG.dat", offsetof(TBUS_20_MSG, dat), 16},
        {"TBUS_FD_MSG size", sizeof(TBUS_FD_MSG), 80},
        {"TBUS_FD_MSG.dat", offsetof(TBUS_FD_MSG, dat), 16},
        {"TBUS_ERR_MSG size", sizeof(TBUS_ERR_MSG), 24},
        {"TBUS_ERR_MSG.chn", offsetof(TBUS_ERR_MSG, chn), 14},
        {"TBUSDataObj size", sizeof(TBUSDataObj), 100},
        {"TBUSDataObj.chn", offsetof(TBUSDataObj, chn), 1},
        {"TBUSDataObj.extra", offsetof(TBUSDataObj, extra), 4},
        {"TBUSDataObj.msg", offsetof(TBUSDataObj, msg), 8},
        {"TBUS_INIT size", sizeof(TBUS_INIT), 20},
        {"TBUS_INIT.nominal", offsetof(TBUS_INIT, nominal), 8},
        {"TBUS_INIT.data", offsetof(TBUS_INIT, data), 14},
        {"TBUS_DEV_INF.drv", offsetof(TBUS_DEV_INF, drv), 4},
        {"TBUS_DEV_INF.api", offsetof(TBUS_DEV_INF, api), 6},
        {"TBUS_DEV_INF.irq", offsetof(TBUS_DEV_INF, irq), 8},
        {"TBUS_DEV_INF.chn", offsetof(TBUS_DEV_INF, chn), 10},
        {"TBUS_DEV_INF.sn", offsetof(TBUS_DEV_INF, sn), 11},
        {"TBUS_DEV_INF.id", offsetof(TBUS_DEV_INF, id), 31},
        {"TBUS_DEV_INF.linChn", offsetof(TBUS_DEV_INF, linChn), 71},
        {"TBUS_STAT size", sizeof(TBUS_STAT), 12},
        {"TBUS_STAT.status", offsetof(TBUS_STAT, status), 6},
        {"TBUS_LIN_MSG size", sizeof(TBUS_LIN_MSG), 48},
        {"TBUS_UDS_REQUEST size", sizeof(TBUS_UDS_REQUEST), 72},
        {"TBUS_UDS_REQUEST.data", offsetof(TBUS_UDS_REQUEST, data), 56},
        {"TBUS_UDS_RESPONSE size", sizeof(TBUS_UDS_RESPONSE), 16},
        {"TBUS_UDS_CTRL_RESP size", sizeof(TBUS_UDS_CTRL_RESP), 12},
    };
    for (const Field& f : fields) EXPECT_EQ(f.actual, f.expected) << f.name;
}

TEST_F(TarnbusTest, ArgumentChecksRejectBadCallsWithOneErrorLine) {
    AddAdapter();
    // Card 0 is opened so that only the checks under test can fail.
    ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
    TBUS_INIT init{};
    TBUS_STAT stat{};
    struct Case {
        const char* what;
        unsigned result;
        const char* message;
        std::function<unsigned()> call;
    };
    // Ports above 3, card 32, null records and a transmit count of 0 are invalid parameters. Port
    // bit 30 fails while bit 31 (0x80000001) passes. Card 5 is in range but not open, so it gets
    // its own message.
    const Case cases[] = {
        {"port 4", 0, "invalid parameters", [&] { return VCI_InitCAN(kType, 0, 4, &init); }},
        {"card 32", 0, "invalid parameters", [&] { return VCI_InitCAN(kType, 32, 0, &init); }},
        {"null record", 0, "invalid parameters", [&] { return VCI_InitCAN(kType, 0, 0, nullptr); }},
        {"port bit 30", 0, "invalid parameters", [&] { return VCI_StartCAN(kType, 0, 0x40000000); }},
        {"null status", 0, "invalid parameters", [&] { return VCI_ReadCANStatus(kType, 0, 0, nullptr); }},
        {"null board info", 0, "invalid parameters", [&] { return VCI_ReadBoardInfo(kType, 0, nullptr); }},
        {"transmit count 0", 0, "invalid parameters",
         [&] {
             TBUS_20_MSG m{};
             return VCI_Transmit(kType, 0, 0, &m, 0);
         }},
        {"unopened card", 0, "device not opened", [&] { return VCI_InitCAN(kType, 5, 0, &init); }},
        {"FD bit passes the port check", 1, nullptr, [&] { return VCI_InitCAN(kType, 0, 0x80000001, &init); }},
        {"status", 1, nullptr, [&] { return VCI_ReadCANStatus(kType, 0, 1, &stat); }},
    };
    // Mask 0x20000000 enables error lines, so each rejected call prints one and each accepted call
    // prints none.
    VCI_Debug(0x20000000);
    for (const Case& c : cases) {
        StdoutCapture out;
        EXPECT_EQ(c.call(), c.result) << c.what;
        const std::string log = out.Text();
        // A passing case must print no error line; a failing case must print exactly one, ending
        // in its message.
        if (c.message == nullptr) {
            EXPECT_EQ(Count(log, ": tarnbus: ERR: "), 0) << c.what << log;
        } else {
            EXPECT_EQ(Count(log, ": tarnbus: ERR: "), 1) << c.what << log;
            EXPECT_NE(log.find(std::string(c.message) + "\n"), std::string::npos) << c.what << log;
        }
    }
}

TEST_F(TarnbusTest, LogMaskSelectsLevelsAndFormatsLines) {
    TBUS_INIT init{};
    {
        StdoutCapture out;
        VCI_Debug(0);
        // Card 40 is out of range, so the call fails the same way every time and only the mask
        // decides what is printed.
        EXPECT_EQ(VCI_InitCAN(kType, 40, 0, &init), 0u);
        EXPECT_EQ(out.Text(), "");
    }
    {
        StdoutCapture out;
        VCI_Debug(0x20000000);
        EXPECT_EQ(VCI_InitCAN(kType, 40, 0, &init), 0u);
        const std::string log = out.Text();
        EXPECT_EQ(Count(log, "\n"), 1) << log;
        // "<seconds>.<micros>: tarnbus: ERR: <signature><line>: invalid parameters"
        const std::string tail =
            ": tarnbus: ERR: unsigned int VCI_InitCAN(unsigned int, unsigned int, unsigned int, "
            "TBUS_INIT*)<";
        EXPECT_NE(log.find(tail), std::string::npos) << log;
        // The seconds part of the timestamp takes ten characters, so the first dot sits at index
        // 10.
        EXPECT_EQ(log.find('.'), 10u) << log;
        EXPECT_NE(log.find(">: invalid parameters\n"), std::string::npos) << log;
    }
    {
        StdoutCapture out;
        VCI_Debug(0x1);
        EXPECT_EQ(VCI_InitCAN(kType, 40, 0, &init), 0u);
        const std::string log = out.Text();
        // Bit 0x1 prints an entry line with the arguments and an exit line with the result.
        EXPECT_EQ(Count(log, ": tarnbus: DBG: "), 2) << log;
        EXPECT_NE(log.find("+++ Type=33, Card=40, Port=0x0"), std::string::npos) << log;
        EXPECT_NE(log.find("--- ret=0\n"), std::string::npos) << log;
    }
    {
        VCI_Debug(0x1);
        StdoutCapture out;
        // VCI_Debug returns the mask it is given and prints one line with the library's build
        // stamp.
        EXPECT_EQ(VCI_Debug(0x20000000), 0x20000000u);
        const std::string log = out.Text();
        EXPECT_EQ(Count(log, "built @ "), 1) << log;
        // The library's own build date and time ("Jun 23 2025 10:24:31"), which need not be the test's.
        EXPECT_TRUE(std::regex_search(
            log, std::regex(">: built @ [A-Z][a-z]{2} [ 123][0-9] [0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-5][0-9]\n")))
            << log;
    }
}

TEST_F(TarnbusTest, EachMaskBitSelectsItsOwnLines) {
    AddAdapter();
    ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
    TBUS_INIT init{};
    ASSERT_EQ(VCI_InitCAN(kType, 0, 0, &init), 1u);
    struct Case {
        unsigned mask;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // Bit 0x1 shows call entry, exit and the command transfer size; 0x2 shows endpoint transfers
    // with size and timeout. 0x4 shows only the receive call's lines, so StartCAN's ret=1 is
    // absent. 0x10 dumps each command and acknowledgement in hex.
    const Case cases[] = {
        {0x1, {"+++ Type=33, Card=0, Port=0x0\n", "xfer(cmd-hdr): size=8\n", "--- ret=1\n"}, {"*** ep=", "cmd: "}},
        {0x2,
         {"*** ep=0x01, size=0x0008, timeout=2000\n", "+++ ep=0x01\n", "*** ep=0x01, 8\n", "*** ep=0x81, 12\n"},
         {"+++ Type=", "xfer(cmd-hdr)", "cmd: "}},
        {0x4, {"+++ Type=33, Card=0, Port=0x0, Count=1, Wait=0\n", "--- ret=0\n"}, {"--- ret=1\n", "*** ep="}},
        {0x10, {">: cmd: \n55 12 00 ", ">: ack: \n55 12 00 "}, {"+++ Type=", "*** ep="}},
    };
    for (const Case& c : cases) {
        VCI_Debug(c.mask);
        StdoutCapture out;
        // StartCAN succeeds and the receive finds no frame, so each case makes one command and one
        // empty read.
        EXPECT_EQ(VCI_StartCAN(kType, 0, 0), 1u);
        TBUS_20_MSG frame{};
        EXPECT_EQ(VCI_Receive(kType, 0, 0, &frame, 1, 0), 0u);
        const std::string log = out.Text();
        VCI_Debug(0);
        for (const std::string& line : c.present) EXPECT_NE(log.find(line), std::string::npos) << c.mask << log;
        for (const std::string& line : c.absent) EXPECT_EQ(log.find(line), std::string::npos) << c.mask << log;
    }
}

TEST_F(TarnbusTest, ARunOfOneLineIsCutShortAndCounted) {
    AddAdapter();
    ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
    VCI_Debug(0x20000000);
    StdoutCapture out;
    // Twenty-five identical error lines in a row print the first ten and fold the other fifteen
    // into one count line.
    for (int i = 0; i < 25; ++i) EXPECT_EQ(VCI_InitCAN(kType, 0, 0, nullptr), 0u);
    // Card 7 is not open, and this different line forces the pending count out first.
    EXPECT_EQ(VCI_StartCAN(kType, 7, 0), 0u);
    const std::string log = out.Text();
    EXPECT_EQ(Count(log, ">: invalid parameters\n"), 10) << log;
    EXPECT_EQ(Count(log, ">: last line repeated 15 more times\n"), 1) << log;
    // The count comes before the next different line, with the repeated line's level and place.
    const size_t repeated = log.find("last line repeated");
    ASSERT_NE(repeated, std::string::npos);
    EXPECT_LT(repeated, log.find(">: device not opened\n")) << log;
    EXPECT_NE(log.find("ERR: unsigned int VCI_InitCAN(unsigned int, unsigned int, unsigned int, TBUS_INIT*)<"),
              std::string::npos);
}

}  // namespace
