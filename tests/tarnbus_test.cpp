// libtarnbus through its exported interface, against the simulated adapter.
#include "tarnbus.h"

#include <gtest/gtest.h>
#include <libusb.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tarnbus_sim.h"
#include "temp_dir.hpp"

namespace {

// Device type passed as the first argument of every call here; log lines echo it as "Type=33", and
// the close test shows that type 3 resets one port at close where this type resets four.
constexpr unsigned kType = 33;

// An independent bitwise CRC-16/MODBUS for checking the wire bytes.
uint16_t Crc(const uint8_t* data, size_t size) {
    // Starting value 0xFFFF with the reflected polynomial 0xA001 makes this CRC-16/MODBUS, whose
    // check value over the ASCII digits "123456789" is 0x4B37; the tests compare its low byte with
    // the first CRC byte on the wire and its high byte with the second.
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // Each input bit is shifted out at the low end, and the polynomial is folded in only when
        // that bit was 1.
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

int Count(const std::string& text, const std::string& needle) {
    int n = 0;
    // The search resumes one byte after each hit, so overlapping matches count: "aa" occurs twice
    // in "aaa". The tests use this to assert how many times a log line was printed, not merely
    // that it was.
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

// Runs the command through the shell and returns everything it wrote to standard output; a failed
// popen gives an empty string, and the command's exit status is not looked at, so a failing tool
// shows up only as missing or wrong output.
std::string Shell(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    pclose(pipe);
    return out;
}

std::vector<uint8_t> Out(int adapter, uint8_t ep, int i) {
    // 20000 bytes hold every transfer these tests read back; the biggest is a frame packet of 12 +
    // 204 × 80 + 2 = 16334 bytes.
    std::vector<uint8_t> buf(20000);
    const int n = tbsim_out_get(adapter, ep, i, buf.data(), static_cast<int>(buf.size()));
    // A negative result, as for an index with no recorded transfer, becomes an empty vector, so
    // size checks fail instead of reading stale bytes.
    buf.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return buf;
}

// Captures standard output of the library's log for the lifetime of the object.
class StdoutCapture {
  public:
    // gtest allows one stdout capture at a time and only GetCapturedStdout ends it; there is no
    // destructor here, so each object must have Text() called before the next one is created.
    StdoutCapture() { testing::internal::CaptureStdout(); }
    std::string Text() {
        // Flushing moves any output still buffered in this process's stdout into the captured
        // descriptor before it is read.
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
};

// Waits for `needle` in the log, capturing in slices so the test stays bounded.
bool WaitForLog(const std::string& needle, std::string& seen) {
    // At most 100 slices of 50 ms, about five seconds in all. Each slice opens a fresh capture, so
    // the caller must not hold one while calling; text from every slice accumulates in `seen`,
    // which lets a line split over two slices still match.
    for (int i = 0; i < 100; ++i) {
        StdoutCapture capture;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        seen += capture.Text();
        if (seen.find(needle) != std::string::npos) return true;
    }
    return false;
}

// The library logs to "./tarnbus.log" when it exists: run where no such file can be.
class WorkInTempDir : public testing::Environment {
  public:
    // Runs once before any test: every test then works inside an empty directory, so the library
    // finds no log file and writes to standard output, where the captures can read it.
    void SetUp() override { ASSERT_EQ(chdir(dir_.path().c_str()), 0); }

  private:
    testing_support::TempDir dir_;
};
// Registration happens during static initialisation, before the tests run; gtest takes ownership
// of the environment object.
testing::Environment* const kWorkDir = testing::AddGlobalTestEnvironment(new WorkInTempDir);

class TarnbusTest : public testing::Test {
  protected:
    void SetUp() override {
        // Mask 0 silences every log level, and the simulator forgets all adapters and recorded
        // traffic, so no test sees output or commands left by the one before it.
        VCI_Debug(0);
        tbsim_reset();
    }
    void TearDown() override {
        // Cards 0 to 3 cover every card the fixture tests open; closing a card that is not open
        // returns 1 without touching USB, so the loop costs nothing for cards a test never used.
        for (unsigned card = 0; card < 4; ++card) VCI_CloseDevice(kType, card);
        VCI_Debug(0);
        tbsim_reset();
    }
    // Registers an adapter under the vendor and product numbers the library opens, then sets its
    // protocol: version 0x0124 is the last legacy-only one, and the reported maximum length of
    // 1034 gives 1034 >> 10 = 1 block of twelve frames per packet.
    int AddAdapter(uint16_t version = 0x0124, int newFormat = 0) {
        const int id = tbsim_add_adapter(0x04CC, 0x1240);
        tbsim_set_protocol(id, version, 1034, newFormat);
        return id;
    }
    // Index of the first command with `id` recorded after `from`.
    static int FindCmd(int adapter, uint8_t id, int from, tbsim_cmd* out) {
        // The count is read again on each pass, so commands recorded during the scan are seen too;
        // `out` is overwritten by every command read, matching or not, and holds the match only
        // when the result is not -1.
        for (int i = from; i < tbsim_cmd_count(adapter); ++i)
            if (tbsim_cmd_get(adapter, i, out) && out->id == id) return i;
        return -1;
    }
};

TEST(TarnbusLibrary, ExportsExactlyTheInterfaceUnderItsSoname) {
    const std::string lib = std::string(PORTVANE_BINARY_DIR) + "/lib/libtarnbus.so.1.0.12";
    // nm lists the dynamic symbols the library defines and awk keeps the third column, the name;
    // any extra exported symbol, even a helper, makes the set comparison below fail.
    std::istringstream symbols(Shell("nm -D --defined-only " + lib + " | awk '{print $3}'"));
    std::set<std::string> exported;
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
    // The soname must carry the full version string, so a program linked against this build asks
    // the loader for this exact file name.
    const std::string dynamic = Shell("readelf -d " + lib);
    EXPECT_NE(dynamic.find("Library soname: [libtarnbus.so.1.0.12]"), std::string::npos) << dynamic;
}

TEST(TarnbusLibrary, TestsRunAgainstTheSimulatedLibusb) {
    // A stray real libusb would make every simulator-backed result meaningless.
    EXPECT_STREQ(libusb_get_version()->describe, "tarnbus simulated adapter");
}

TEST(TarnbusRecords, LayoutsAreByteExact) {
    struct Field {
        const char* name;
        size_t actual;
        size_t expected;
    };
    // Each entry pairs a measured sizeof or offsetof with the byte position callers and the wire
    // expect; for example TBUS_20_MSG is 16 bytes before the data plus 8 data bytes = 24, and
    // TBUS_FD_MSG keeps the same 16 bytes before 64 data bytes = 80.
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
    // The name is streamed with each failure, so a report names the exact field that moved.
    for (const Field& f : fields) EXPECT_EQ(f.actual, f.expected) << f.name;
}

TEST_F(TarnbusTest, OpenRegistersTheCardAndTalksToTheAdapter) {
    const int a = AddAdapter();
    StdoutCapture out;
    // The board information line of a successful open goes to standard error, not to the log, so
    // it is captured separately from stdout.
    testing::internal::CaptureStderr();
    ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
    const std::string err = testing::internal::GetCapturedStderr();
    // Ends the stdout capture; what the open logged is not checked here.
    out.Text();
    // Open (0x01), set clock (0x06) with six local-time bytes, then board info (0x41).
    tbsim_cmd cmd{};
    // Index 0 proves the open command is the very first thing the adapter receives, and indices 1
    // and 2 below fix the order open, clock, board info.
    ASSERT_EQ(FindCmd(a, 0x01, 0, &cmd), 0);
    ASSERT_EQ(FindCmd(a, 0x06, 0, &cmd), 1);
    EXPECT_EQ(cmd.length, 6u);
    // The clock bytes depend on when the test runs, so only their ranges are checked: the first at
    // least 100, the second 1 to 12 and the fourth at most 23.
    EXPECT_GE(cmd.data[0], 100);
    EXPECT_GE(cmd.data[1], 1);
    EXPECT_LE(cmd.data[1], 12);
    EXPECT_LE(cmd.data[3], 23);
    ASSERT_EQ(FindCmd(a, 0x41, 0, &cmd), 2);
    // The values are the simulator's default board; a count of exactly one shows the open prints
    // the line once and not again for each step.
    EXPECT_EQ(Count(err,
                    "HWV=0x0102, FWV=0x0304, DRV=0x0506, API=0x0100, IRQ=0x0000, CHN=0x04, SN=SIM0, "
                    "ID=TBUS-SIM, linChn=0x00\n"),
              1)
        << err;
    EXPECT_EQ(tbsim_control_count(a, 0), 2);  // once for the version, once before the maximum length
    // Request 1, the maximum-length question, is asked once because version 0x0124 is at least
    // 0x0113; request 2, the framing question, is never asked below 0x0125.
    EXPECT_EQ(tbsim_control_count(a, 1), 1);
    EXPECT_EQ(tbsim_control_count(a, 2), 0);
}

TEST_F(TarnbusTest, BoardInfoMapsTheAnswerBytes) {
    const int a = AddAdapter();
    tbsim_set_board(a, 2, 1, "SN-123", "TYPE-X");
    ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
    TBUS_DEV_INF info;
    // Filling with 0xEE marks every byte the call leaves untouched, so the checks below can tell
    // written zeros from bytes never written.
    memset(&info, 0xEE, sizeof info);
    testing::internal::CaptureStderr();
    ASSERT_EQ(VCI_ReadBoardInfo(kType, 0, &info), 1u);
    const std::string err = testing::internal::GetCapturedStderr();
    const auto* raw = reinterpret_cast<const uint8_t*>(&info);
    // Offset 10 is the channel count and 71 the LIN channel count, as the layout test fixes them;
    // byte 72 changed from 0xEE to 0, so it is written as zero.
    EXPECT_EQ(raw[10], 2);
    EXPECT_EQ(raw[71], 1);
    EXPECT_EQ(raw[72], 0);
    // A caller's buffer need only hold the 73 defined bytes: nothing beyond them is written.
    for (size_t i = 73; i < sizeof info; ++i) EXPECT_EQ(raw[i], 0xEE) << i;
    // The log shows API=0x0100; stored little-endian at offset 6 it reads 0x00 then 0x01.
    EXPECT_EQ(raw[6], 0x00);
    EXPECT_EQ(raw[7], 0x01);
    // Serial and type text sit at offsets 11 and 31 and arrive NUL-terminated.
    EXPECT_STREQ(reinterpret_cast<const char*>(raw + 11), "SN-123");
    EXPECT_STREQ(reinterpret_cast<const char*>(raw + 31), "TYPE-X");
    // Reading board info prints the same line to standard error that the open did, once per call.
    EXPECT_EQ(Count(err, "HWV="), 1);
    EXPECT_NE(err.find("CHN=0x02, SN=SN-123, ID=TYPE-X, linChn=0x01"), std::string::npos) << err;
    // A caller may pass just the 73 bytes the record uses: nothing beyond them is written.
    std::vector<uint8_t> small(80, 0xEE);
    testing::internal::CaptureStderr();
    ASSERT_EQ(VCI_ReadBoardInfo(kType, 0, reinterpret_cast<TBUS_DEV_INF*>(small.data())), 1u);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(small[71], 1);
    for (size_t i = 73; i < small.size(); ++i) EXPECT_EQ(small[i], 0xEE) << i;
}

TEST_F(TarnbusTest, OpeningTwiceWarnsAndKeepsTheDevice) {
    AddAdapter();
    ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
    // Bit 30 turns on warnings; the second open must warn exactly once, name the type and card,
    // and still return 1.
    VCI_Debug(0x40000000);
    StdoutCapture out;
    EXPECT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
    const std::string log = out.Text();
    EXPECT_EQ(Count(log, ": tarnbus: WRN: "), 1) << log;
    EXPECT_NE(log.find("device opened: Type=33, Card=0\n"), std::string::npos) << log;
    EXPECT_EQ(VCI_StartCAN(kType, 0, 0), 0u);  // not initialised: the adapter refuses
    TBUS_INIT init{};
    // The device from the first open still answers: after the refused start, init and then start
    // succeed.
    EXPECT_EQ(VCI_InitCAN(kType, 0, 0, &init), 1u);
    EXPECT_EQ(VCI_StartCAN(kType, 0, 0), 1u);
}

TEST_F(TarnbusTest, ClosingAnUnopenedCardTouchesNoUsb) {
    AddAdapter();
    // tbsim_usb_calls counts every libusb call the simulator serves, so an unchanged count proves
    // neither close reached USB.
    const int before = tbsim_usb_calls();
    EXPECT_EQ(VCI_CloseDevice(kType, 0), 1u);
    // Card 31 is the highest number that passes the range check (32 is rejected elsewhere), and it
    // is closed without error though never opened.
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
    // Each case gives the type, the reserved word passed to the open, the port resets expected (4
    // for type 33, 1 for type 3) and the device resets expected; only the reserved value
    // 0xFFFFFFFF asks for a device reset at close.
    for (const Case& c : {Case{33, 0, 4, 0}, Case{3, 0, 1, 0}, Case{33, 0xFFFFFFFF, 4, 1}}) {
        tbsim_reset();
        const int a = AddAdapter();
        ASSERT_EQ(VCI_OpenDevice(c.type, 0, c.reserved), 1u);
        // Commands recorded from here on belong to the close alone.
        const int first = tbsim_cmd_count(a);
        StdoutCapture out;
        EXPECT_EQ(VCI_CloseDevice(c.type, 0), 1u);
        const std::string log = out.Text();
        int resets = 0;
        tbsim_cmd cmd{};
        for (int i = first; i < tbsim_cmd_count(a); ++i) {
            tbsim_cmd_get(a, i, &cmd);
            if (cmd.id == 0x13) {
                // Each port reset (0x13) must name the next channel in turn, so four resets arrive
                // as channels 0, 1, 2, 3, and the counter checks order and number together.
                EXPECT_EQ(cmd.channel, resets++);
            }
        }
        EXPECT_EQ(resets, c.resets) << c.type;
        // The close command 0x02 comes last, after every port reset.
        tbsim_cmd_get(a, tbsim_cmd_count(a) - 1, &cmd);
        EXPECT_EQ(cmd.id, 0x02);
        // Control request 0xFF is the device reset; its result line appears although the mask is
        // still 0 here, so it is printed regardless of the mask.
        EXPECT_EQ(tbsim_control_count(a, 0xFF), c.deviceResets);
        EXPECT_EQ(Count(log, "reset device ret=0\n"), c.deviceResets) << log;
        EXPECT_EQ(VCI_StartCAN(kType, 0, 0), 0u);  // closed
        // No transfer was still pending when the simulator saw the device closed.
        EXPECT_EQ(tbsim_closed_in_flight(a), 0);
    }
}

TEST_F(TarnbusTest, ArgumentChecksRejectBadCallsWithOneErrorLine) {
    AddAdapter();
    ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
    TBUS_INIT init{};
    TBUS_STAT stat{};
    // Each case names itself, gives the expected return, the single error text expected or null
    // for none, and the call to make.
    struct Case {
        const char* what;
        unsigned result;
        const char* message;
        std::function<unsigned()> call;
    };
    // Ports run 0 to 3 and cards 0 to 31; null records and a zero transmit count are refused, port
    // bit 30 is refused while bit 31 (0x80000001) passes, and card 5 passes the range check but is
    // not open.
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
    // Bit 29 (0x20000000) enables error lines only, so each bad call must print exactly one ERR
    // line and the good calls none.
    VCI_Debug(0x20000000);
    for (const Case& c : cases) {
        StdoutCapture out;
        EXPECT_EQ(c.call(), c.result) << c.what;
        const std::string log = out.Text();
        if (c.message == nullptr) {
            EXPECT_EQ(Count(log, ": tarnbus: ERR: "), 0) << c.what << log;
        } else {
            EXPECT_EQ(Count(log, ": tarnbus: ERR: "), 1) << c.what << log;
            EXPECT_NE(log.find(std::string(c.message) + "\n"), std::string::npos) << c.what << log;
        }
    }
}

TEST_F(TarnbusTest, LogMaskSelectsLevelsAndFormatsLines) {
    // Card 40 is out of range in every block, so each call fails the same way and only the mask
    // decides what is printed.
    TBUS_INIT init{};
    {
        StdoutCapture out;
        VCI_Debug(0);
        EXPECT_EQ(VCI_InitCAN(kType, 40, 0, &init), 0u);
        // With mask 0 nothing at all is printed, not even the error.
        EXPECT_EQ(out.Text(), "");
    }
    {
        StdoutCapture out;
        VCI_Debug(0x20000000);
        EXPECT_EQ(VCI_InitCAN(kType, 40, 0, &init), 0u);
        const std::string log = out.Text();
        // One line per failed call: the error alone, with no entry or exit lines.
        EXPECT_EQ(Count(log, "\n"), 1) << log;
        // "<seconds>.<micros>: tarnbus: ERR: <signature><line>: invalid parameters"
        const std::string tail =
            ": tarnbus: ERR: unsigned int VCI_InitCAN(unsigned int, unsigned int, unsigned int, "
            "TBUS_INIT*)<";
        EXPECT_NE(log.find(tail), std::string::npos) << log;
        // The line starts with seconds and microseconds; the dot at index 10 means a ten-digit
        // seconds count.
        EXPECT_EQ(log.find('.'), 10u) << log;
        EXPECT_NE(log.find(">: invalid parameters\n"), std::string::npos) << log;
    }
    {
        StdoutCapture out;
        // Bit 0 gives the entry and exit lines of each call but not the error line, since bit 29
        // is off.
        VCI_Debug(0x1);
        EXPECT_EQ(VCI_InitCAN(kType, 40, 0, &init), 0u);
        const std::string log = out.Text();
        EXPECT_EQ(Count(log, ": tarnbus: DBG: "), 2) << log;
        // The port is printed in hex without padding.
        EXPECT_NE(log.find("+++ Type=33, Card=40, Port=0x0"), std::string::npos) << log;
        EXPECT_NE(log.find("--- ret=0\n"), std::string::npos) << log;
    }
    {
        VCI_Debug(0x1);
        StdoutCapture out;
        // VCI_Debug returns the mask it has just set, and this call prints one line carrying the
        // library's build stamp.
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
    // Bit 0 shows the call's entry and exit and the 8-byte command header transfer; bit 1 shows
    // USB transfers on ep 0x01 with their 2000 ms timeout and the 12-byte answer on ep 0x81; bit 2
    // shows receive calls with count and wait; bit 4 dumps the command and its acknowledgement in
    // hex, both starting 55 12 00.
    const Case cases[] = {
        {0x1, {"+++ Type=33, Card=0, Port=0x0\n", "xfer(cmd-hdr): size=8\n", "--- ret=1\n"}, {"*** ep=", "cmd: "}},
        {0x2,
         {"*** ep=0x01, size=0x0008, timeout=2000\n", "+++ ep=0x01\n", "*** ep=0x01, 8\n", "*** ep=0x81, 12\n"},
         {"+++ Type=", "xfer(cmd-hdr)", "cmd: "}},
        {0x4, {"+++ Type=33, Card=0, Port=0x0, Count=1, Wait=0\n", "--- ret=0\n"}, {"--- ret=1\n", "*** ep="}},
        {0x10, {">: cmd: \n55 12 00 ", ">: ack: \n55 12 00 "}, {"+++ Type=", "*** ep="}},
    };
    for (const Case& c : cases) {
        // The mask is set before the capture starts, so whatever setting it prints stays out of
        // the checked text.
        VCI_Debug(c.mask);
        StdoutCapture out;
        EXPECT_EQ(VCI_StartCAN(kType, 0, 0), 1u);
        TBUS_20_MSG frame{};
        // The receive runs on an empty ring and returns 0, which is the "--- ret=0" the bit-2 case
        // looks for.
        EXPECT_EQ(VCI_Receive(kType, 0, 0, &frame, 1, 0), 0u);
        const std::string log = out.Text();
        VCI_Debug(0);
        for (const std::string& line : c.present) EXPECT_NE(log.find(line), std::string::npos) << c.mask << log;
        for (const std::string& line : c.absent) EXPECT_EQ(log.find(line), std::string::npos) << c.mask << log;
    }
}

TEST_F(TarnbusTest, TimedOutAcknowledgementTransferIsResubmittedAndLoggedWithBit3) {
    const int a = AddAdapter();
    ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
    TBUS_INIT init{};
    ASSERT_EQ(VCI_InitCAN(kType, 0, 0, &init), 1u);
    // The acknowledgement transfer times out on the bus after 2 s, inside the caller's 3 s wait.
    tbsim_set_ack_fault(a, 0x12, TBSIM_ACK_SILENT, 0, 1);
    // Bit 3 alone: only the failed-transfer line may appear, exactly once.
    VCI_Debug(0x8);
    StdoutCapture out;
    EXPECT_EQ(VCI_StartCAN(kType, 0, 0), 0u);
    const std::string log = out.Text();
    VCI_Debug(0);
    // Status 2 is libusb's timed-out transfer status, and size 0 means nothing arrived.
    EXPECT_EQ(Count(log, ", ep=0x81, status=2, size=0\n"), 1) << log;
    EXPECT_EQ(Count(log, ": tarnbus: DBG: "), 1) << log;
    EXPECT_NE(log.find(">: *** tid=0x"), std::string::npos) << log;
    // The next start is answered, so the timed-out acknowledgement transfer was resubmitted and
    // the command stream is back in step.
    EXPECT_EQ(VCI_StartCAN(kType, 0, 0), 1u);
}

TEST_F(TarnbusTest, LegacyFramingSendsHeaderThenBlockWithCrc) {
    const int a = AddAdapter(0x0124, 0);
    ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
    // The 20-byte record is sent exactly as laid out in memory, so memcmp against it checks the
    // payload byte for byte.
    TBUS_INIT init{60000000, 0, {14, 3, 2, 0, 5}, {10, 2, 2, 0, 1}};
    ASSERT_EQ(VCI_InitCAN(kType, 0, 2, &init), 1u);
    ASSERT_EQ(VCI_StartCAN(kType, 0, 2), 1u);
    // Init and start each send a header transfer and a block transfer, so the last four transfers
    // on ep 0x01 are theirs.
    const int n = tbsim_out_count(a, 0x01);
    ASSERT_GE(n, 4);
    // InitCAN: header with length 20, then 1024 bytes: data, CRC, zero fill.
    const auto header = Out(a, 0x01, n - 4);
    const auto block = Out(a, 0x01, n - 3);
    ASSERT_EQ(header.size(), 8u);
    ASSERT_EQ(block.size(), 1024u);
    // Header layout: 0x55 sync, command id (0x11 for init), channel, sequence index, then a 32-bit
    // little-endian data length; 20 fits in the low byte, so the other three are zero.
    EXPECT_EQ(header[0], 0x55);
    EXPECT_EQ(header[1], 0x11);
    EXPECT_EQ(header[2], 2);
    EXPECT_EQ(header[4], 20);
    EXPECT_EQ(header[5] | header[6] | header[7], 0);
    EXPECT_EQ(0, memcmp(block.data(), &init, 20));
    std::vector<uint8_t> whole(header);
    whole.insert(whole.end(), block.begin(), block.begin() + 20);
    // The CRC covers header and data together and is stored low byte first right after the data,
    // at offsets 20 and 21.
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
    // The cast keeps the wrap: an index of 255 is followed by 0.
    EXPECT_EQ(header2[3], static_cast<uint8_t>(header[3] + 1));
    // With no data the CRC covers only the 8 header bytes and opens the block.
    const uint16_t crc2 = Crc(header2.data(), 8);
    EXPECT_EQ(block2[0], crc2 & 0xFF);
    EXPECT_EQ(block2[1], crc2 >> 8);
    EXPECT_EQ(tbsim_protocol_errors(a), 0);
}

TEST_F(TarnbusTest, NewFramingSendsOneTransfer) {
    // Version 0x0125 with a "new" answer to the framing question selects one transfer per command.
    const int a = AddAdapter(0x0125, 1);
    ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
    TBUS_INIT init{60000000, 0, {14, 3, 2, 0, 5}, {10, 2, 2, 0, 1}};
    ASSERT_EQ(VCI_InitCAN(kType, 0, 1, &init), 1u);
    ASSERT_EQ(VCI_StartCAN(kType, 0, 1), 1u);
    const int n = tbsim_out_count(a, 0x01);
    const auto initCmd = Out(a, 0x01, n - 2);
    const auto start = Out(a, 0x01, n - 1);
    // One transfer holds the 8-byte header and the 1024-byte block: 8 + 1024 = 1032.
    ASSERT_EQ(initCmd.size(), 1032u);
    ASSERT_EQ(start.size(), 1032u);
    EXPECT_EQ(initCmd[1], 0x11);
    EXPECT_EQ(initCmd[4], 20);
    EXPECT_EQ(0, memcmp(initCmd.data() + 8, &init, 20));
    // The CRC covers header plus data, 8 + 20 = 28 bytes, and follows at 28 and 29.
    const uint16_t crc = Crc(initCmd.data(), 28);
    EXPECT_EQ(initCmd[28], crc & 0xFF);
    EXPECT_EQ(initCmd[29], crc >> 8);
    const uint16_t crc2 = Crc(start.data(), 8);
    EXPECT_EQ(start[8], crc2 & 0xFF);
    EXPECT_EQ(start[9], crc2 >> 8);
    // After the start command's CRC at 8 and 9, the rest of the 1032 bytes is zero.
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
        // Each case starts from an empty simulator, so the control request counts below belong to
        // this open alone.
        const int a = AddAdapter(c.version, c.newFormat);
        StdoutCapture out;
        ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u) << std::hex << c.version;
        const std::string log = out.Text();
        EXPECT_EQ(tbsim_control_count(a, 1), c.maxLenRequests) << std::hex << c.version;
        EXPECT_EQ(tbsim_control_count(a, 2), c.formatRequests) << std::hex << c.version;
        // The first command transfer shows the framing: 8 bytes when the header goes alone
        // (legacy), 1032 when header and block share one transfer.
        EXPECT_EQ(Out(a, 0x01, 0).size(), c.commandTransfer) << std::hex << c.version;
        EXPECT_EQ(tbsim_protocol_errors(a), 0);
        // Without an answer the failure is printed even with the log mask at 0, and the open still
        // succeeds in legacy framing.
        if (c.newFormat < 0) {
            EXPECT_NE(log.find("GetCmdIsNewFmt failed, ret:0\n"), std::string::npos) << log;
        }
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
    // Traced: 3082 >> 10 = 3 gives 36 frames per packet from 0x0113 on, but version 0x0112 never
    // asks and stays at 12; 2047 >> 10 = 1 gives 12, 2048 >> 10 = 2 gives 24, and 500 >> 10 = 0 is
    // raised to the minimum of 12.
    for (const Case& c : {Case{0x0112, 3082, 12}, Case{0x0113, 3082, 36}, Case{0x0124, 1034, 12},
                          Case{0x0124, 2047, 12}, Case{0x0124, 2048, 24}, Case{0x0124, 500, 12}}) {
        tbsim_reset();
        const int a = AddAdapter(c.version);
        tbsim_set_protocol(a, c.version, c.maxLen, 0);
        ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u) << c.maxLen;
        TBUS_INIT init{};
        ASSERT_EQ(VCI_InitCAN(kType, 0, 0, &init), 1u);
        ASSERT_EQ(VCI_StartCAN(kType, 0, 0), 1u);
        // Forty frames exceed the largest packet here, 36, so the first packet is always full and
        // its count is the per-packet limit.
        std::vector<TBUS_20_MSG> frames(40);
        for (auto& f : frames) f.len = 8;
        EXPECT_EQ(VCI_Transmit(kType, 0, 0, frames.data(), 40), 40u) << c.maxLen;
        const auto packet = Out(a, 0x02, 0);
        ASSERT_GE(packet.size(), 10u);
        // Bytes 8 and 9 of a frame packet hold its record count, little-endian.
        EXPECT_EQ(packet[8] | (packet[9] << 8), static_cast<int>(c.perPacket)) << std::hex << c.version << c.maxLen;
        EXPECT_EQ(tbsim_protocol_errors(a), 0);
        EXPECT_EQ(VCI_CloseDevice(kType, 0), 1u);
    }
}

TEST_F(TarnbusTest, OpenFailsWithoutProtocolVersion) {
    // A reported version of 0 must make the open fail before any command is sent.
    const int a = AddAdapter(0);
    StdoutCapture out;
    EXPECT_EQ(VCI_OpenDevice(kType, 0, 0), 0u);
    // This line appears with the log mask at 0, so it is printed regardless of the mask.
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
    // A refused open command, a refused clock command, and a reported length of 10 bytes, too
    // small for a command, each fail the open with their own error.
    const Case cases[] = {
        {"open command", 0x01, 1034, nullptr, ">: Cmd failed\n"},
        {"set clock", 0x06, 1034, nullptr, ">: Cmd failed\n"},
        {"no room for a command", -1, 10, "GetDeviceHandleMaxDataLen failed, ret:4 len:10", ">: Get MaxLen failed\n"},
    };
    for (const Case& c : cases) {
        tbsim_reset();
        const int a = AddAdapter();
        tbsim_set_protocol(a, 0x0124, c.maxLen, 0);
        // The acknowledgement of that command carries err value 1, once.
        if (c.cmd >= 0) tbsim_set_ack_fault(a, c.cmd, TBSIM_ACK_ERR, 1, 1);
        VCI_Debug(0x20000000);
        StdoutCapture out;
        EXPECT_EQ(VCI_OpenDevice(kType, 0, 0), 0u) << c.what;
        const std::string log = out.Text();
        VCI_Debug(0);
        // Each failure prints exactly one error line, so cleaning up after it adds no second
        // error.
        EXPECT_EQ(Count(log, ": tarnbus: ERR: "), 1) << c.what << log;
        EXPECT_NE(log.find(c.error), std::string::npos) << c.what << log;
        if (c.console != nullptr) {
            EXPECT_NE(log.find(c.console), std::string::npos) << c.what << log;
        }
        // No transfer was left pending when the failed open gave the device up.
        EXPECT_EQ(tbsim_closed_in_flight(a), 0) << c.what;
        // Nothing registered, the interface released: the card opens once the adapter agrees.
        EXPECT_EQ(VCI_StartCAN(kType, 0, 0), 0u) << c.what;
        tbsim_set_protocol(a, 0x0124, 1034, 0);
        // Reusing the same card number shows the failed attempt left nothing registered or
        // claimed.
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
    // InitCAN checks the index, the err byte and the length of its acknowledgement; StartCAN
    // checks only err, so a wrong index or length still lets it succeed.
    const Case cases[] = {
        {"wrong index", 0x11, TBSIM_ACK_WRONG_INDEX, 0, false, 0, "ack.idx("},
        {"err set", 0x11, TBSIM_ACK_ERR, 7, false, 0, "ack.err(0x07) != 0\n"},
        {"unexpected length", 0x11, TBSIM_ACK_LENGTH, 3, false, 0, "ack.len(0x00000003) != 0x00\n"},
        {"start ignores the index", 0x12, TBSIM_ACK_WRONG_INDEX, 0, true, 1, nullptr},
        {"start ignores the length", 0x12, TBSIM_ACK_LENGTH, 5, true, 1, nullptr},
        {"start needs err 0", 0x12, TBSIM_ACK_ERR, 1, true, 0, nullptr},
    };
    // Both framings run, so every check is proven for legacy and for new-format acknowledgements.
    for (const bool newFormat : {false, true}) {
        for (const Case& c : cases) {
            tbsim_reset();
            const int a = AddAdapter(newFormat ? 0x0125 : 0x0124, newFormat ? 1 : 0);
            ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
            TBUS_INIT init{};
            // A first init succeeds before the fault is set, so only the faulted call differs.
            ASSERT_EQ(VCI_InitCAN(kType, 0, 0, &init), 1u);
            tbsim_set_ack_fault(a, c.cmd, c.fault, c.param, 1);
            // Bits 29 and 0 show the error line and the mismatch detail line together.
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
    // Each case stacks faults on one acknowledgement and expects the line of the first check that
    // fails; dropping faults from the front moves the reported check along id, index, err, length.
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
        // The param 3 becomes both the err value and the claimed length, which is why the lines
        // read err(0x03) and len(0x00000003).
        for (const int fault : c.faults) tbsim_set_ack_fault(a, 0x11, fault, 3, 1);
        VCI_Debug(0x1);
        StdoutCapture out;
        EXPECT_EQ(VCI_InitCAN(kType, 0, 0, &init), 0u) << c.line;
        const std::string log = out.Text();
        VCI_Debug(0);
        // One "ack." line per call: checking stops at the first mismatch.
        EXPECT_EQ(Count(log, ">: ack."), 1) << log;
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
    }
    // Every stacked fault was used up by its single acknowledgement, so a plain init now succeeds.
    EXPECT_EQ(VCI_InitCAN(kType, 0, 0, &init), 1u);
}

TEST_F(TarnbusTest, ControlRequestsCarryTheirTypeLengthAndTimeout) {
    const int a = AddAdapter(0x0125, 1);
    // The reserved value 0xFFFFFFFF makes the close send control request 0xFF, so each request
    // below has been issued at least once.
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
        // Request type 0xA1 is a class request read from the interface and 0x21 the same written
        // to it; lengths are 2 bytes of version, 4 of maximum length, 1 of framing answer and none
        // for the reset, and only the framing question waits 200 ms instead of 2000.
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
    // The start command's index is the base; every later command must carry base + 1, base + 2,
    // and so on.
    const int first = tbsim_cmd_count(a) - 1;
    TBUS_STAT stat{};
    // 300 commands push the 8-bit index past 255, so the wrap to 0 is checked too.
    for (int i = 0; i < 300; ++i) ASSERT_EQ(VCI_ReadCANStatus(kType, 0, 0, &stat), 1u);
    tbsim_cmd previous{};
    tbsim_cmd cmd{};
    ASSERT_TRUE(tbsim_cmd_get(a, first, &previous));
    for (int i = first + 1; i < tbsim_cmd_count(a); ++i) {
        ASSERT_TRUE(tbsim_cmd_get(a, i, &cmd));
        // The cast to uint8_t makes 255 + 1 compare as 0.
        ASSERT_EQ(cmd.index, static_cast<uint8_t>(previous.index + 1)) << i;
        previous = cmd;
    }
    // A frame packet takes the next value, and the command after it the one after that.
    TBUS_20_MSG frame{};
    frame.len = 8;
    ASSERT_EQ(VCI_Transmit(kType, 0, 0, &frame, 1), 1u);
    const auto packet = Out(a, 0x02, tbsim_out_count(a, 0x02) - 1);
    ASSERT_GE(packet.size(), 4u);
    // The frame packet carries its index at byte 3, like a command header, and takes it from the
    // same counter.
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
    // Status fails on the length check, not on the transfer: the clamped 0x3fe = 1022 is not the 2
    // bytes a status answer holds.
    EXPECT_EQ(VCI_ReadCANStatus(kType, 0, 0, &stat), 0u);
    const std::string log = out.Text();
    // The data phase reads 1024 bytes, 1022 of data plus the 2-byte CRC.
    EXPECT_NE(log.find("xfer(ack-dat): size=1024\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("xfer(ack-dat) failed"), std::string::npos) << log;
    EXPECT_NE(log.find("ack.len(0x000003fe) != 0x02\n"), std::string::npos) << log;
}

TEST_F(TarnbusTest, StatusBytesLandAtOffsetsSixAndSeven) {
    const int a = AddAdapter();
    // Port 3 is given two status bytes, 0xA5 and 0x5A.
    tbsim_set_status(a, 3, 0xA5, 0x5A);
    ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
    TBUS_STAT stat;
    // With 0xEE everywhere beforehand, the all-zero remainder shows the call clears the whole
    // 12-byte record and then places the two bytes.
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
        // InitCAN's acknowledgement never comes, so the call returns 0 after its bounded wait
        // instead of hanging.
        tbsim_set_ack_fault(a, 0x11, TBSIM_ACK_SILENT, 0, 1);
        EXPECT_EQ(VCI_InitCAN(kType, 0, 0, &init), 0u);
        // The next exchange is not confused by the lost one.
        EXPECT_EQ(VCI_InitCAN(kType, 0, 0, &init), 1u);
        // A late answer inside the wait is still accepted.
        tbsim_set_ack_fault(a, 0x12, TBSIM_ACK_LATE, 300, 1);
        // The start's answer arrives 300 ms late, inside the wait, and is accepted.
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
    // Each code is also the command id: 24 is 0x18 and 23 is 0x17. A non-zero value sends 0x55 and
    // zero sends 0xAA; codes 259 and 258 share command 0x19 and fix the byte by themselves.
    for (const Case& c : {Case{24, 1, 0x18, 0x55}, Case{24, 0, 0x18, 0xAA}, Case{23, 7, 0x17, 0x55},
                          Case{259, 0, 0x19, 0x55}, Case{258, 0, 0x19, 0xAA}}) {
        uint32_t value = c.value;
        const int before = tbsim_cmd_count(a);
        // Port 1 becomes the command's channel.
        ASSERT_EQ(VCI_SetReference(kType, 0, 1, c.code, &value), 1u) << c.code;
        tbsim_cmd cmd{};
        ASSERT_EQ(FindCmd(a, c.id, before, &cmd), before);
        EXPECT_EQ(cmd.channel, 1);
        EXPECT_EQ(cmd.length, 1u);
        EXPECT_EQ(cmd.data[0], c.byte) << c.code;
    }
    // Code 50 sets the merged-reception flag and code 51 reads it back.
    uint8_t merged = 1;
    EXPECT_EQ(VCI_SetReference(kType, 0, 0, 50, &merged), 1u);
    uint8_t got = 0;
    EXPECT_EQ(VCI_GetReference(kType, 0, 0, 51, &got), 1u);
    EXPECT_EQ(got, 1);
    // A null value, port 7 and an unknown code each fail; code 41 fails here because the default
    // board has no LIN channel.
    EXPECT_EQ(VCI_SetReference(kType, 0, 0, 50, nullptr), 0u);
    EXPECT_EQ(VCI_SetReference(kType, 0, 7, 50, &merged), 0u);
    EXPECT_EQ(VCI_SetReference(kType, 0, 0, 41, &merged), 0u);  // no LIN channels
    EXPECT_EQ(VCI_SetReference(kType, 0, 0, 12345, &merged), 0u);
    char text[] = "door adapter";
    // Code 66 sends a device text and code 67 reads it back whole.
    EXPECT_EQ(VCI_SetReference(kType, 0, 0, 66, text), 1u);
    char back[128] = {};
    EXPECT_EQ(VCI_GetReference(kType, 0, 0, 67, back), 1u);
    EXPECT_STREQ(back, text);
    // The simulator's two queue space values come back through codes 256 and 257 on port 2.
    tbsim_set_queue_space(a, 111, 222);
    uint32_t space = 0;
    EXPECT_EQ(VCI_GetReference(kType, 0, 2, 256, &space), 1u);
    EXPECT_EQ(space, 111u);
    EXPECT_EQ(VCI_GetReference(kType, 0, 2, 257, &space), 1u);
    EXPECT_EQ(space, 222u);
    // Code 20 takes a 32-bit little-endian length, here 3, followed by that many bytes, and sends
    // just those bytes as command 0x14.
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
    // Four CAN channels and two LIN channels, so ports 0 and 1 are LIN channels and port 2 is not.
    tbsim_set_board(a, 4, 2, "LIN", "T");
    ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
    const int before = tbsim_cmd_count(a);
    uint8_t on = 1;
    EXPECT_EQ(VCI_SetReference(kType, 0, 1, 41, &on), 1u);
    EXPECT_EQ(tbsim_cmd_count(a), before);  // kept on the host until the channel starts
    VCI_Debug(0x20000000);
    StdoutCapture out;
    // Port 2 lies beyond the two LIN channels.
    EXPECT_EQ(VCI_SetReference(kType, 0, 2, 41, &on), 0u);
    EXPECT_NE(out.Text().find(">: InitLIN failed!\n"), std::string::npos);
}

TEST_F(TarnbusTest, LongDeviceTextIsCutTo127Bytes) {
    const int a = AddAdapter();
    ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
    // 200 bytes of text; the command carries only the first 127.
    std::string text(200, 'x');
    ASSERT_EQ(VCI_SetReference(kType, 0, 0, 66, text.data()), 1u);
    tbsim_cmd cmd{};
    // 66 = 0x42, so the device text goes out as command 0x42.
    ASSERT_GE(FindCmd(a, 0x42, 0, &cmd), 0);
    EXPECT_EQ(cmd.length, 127u);
}

TEST_F(TarnbusTest, TwoAdaptersOpenInEnumerationOrder) {
    tbsim_add_adapter(0x04CC, 0x1241);  // same vendor, other product: not ours
    // Both this vendor and product pair and the one AddAdapter uses are opened, and card numbers
    // follow the order the adapters are added.
    const int first = tbsim_add_adapter(0x3068, 0x0009);
    const int second = tbsim_add_adapter(0x04CC, 0x1240);
    tbsim_set_board(first, 4, 0, "FIRST", "T");
    tbsim_set_board(second, 4, 0, "SECOND", "T");
    // Card 0 is the first matching adapter and card 1 the second, as the serial numbers below
    // confirm.
    ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
    ASSERT_EQ(VCI_OpenDevice(kType, 1, 0), 1u);
    TBUS_DEV_INF info{};
    testing::internal::CaptureStderr();
    ASSERT_EQ(VCI_ReadBoardInfo(kType, 0, &info), 1u);
    EXPECT_STREQ(reinterpret_cast<const char*>(info.sn), "FIRST");
    ASSERT_EQ(VCI_ReadBoardInfo(kType, 1, &info), 1u);
    EXPECT_STREQ(reinterpret_cast<const char*>(info.sn), "SECOND");
    testing::internal::GetCapturedStderr();
    VCI_Debug(0x20000000);
    StdoutCapture out;
    // Only two matching adapters exist, so card 2 fails with both the index and the count found in
    // the log.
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
        // Unplugging ends both streaming transfers with status 5, libusb's no-device status.
        tbsim_unplug(a);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        log = out.Text();
    }
    // Both streams end with "no device" (status 5) and are not resubmitted.
    for (const char* line : {"xfer failed: ep=0x82, status=5, size=0\n", "xfer failed: ep=0x83, status=5, size=0\n"}) {
        // The lines may print after the 200 ms slice; WaitForLog then keeps looking for about five
        // more seconds.
        EXPECT_TRUE(log.find(line) != std::string::npos || WaitForLog(line, log)) << log;
        // A count of one shows neither stream was resubmitted after the device went away.
        EXPECT_EQ(Count(log, line), 1) << log;
    }
    VCI_Debug(0);
    EXPECT_EQ(VCI_StartCAN(kType, 0, 0), 0u);
    EXPECT_EQ(VCI_CloseDevice(kType, 0), 1u);
    // The unplugged adapter is no longer found, so a fresh open fails.
    EXPECT_EQ(VCI_OpenDevice(kType, 0, 0), 0u);
}

TEST_F(TarnbusTest, ConcurrentCommandsOnOneCardAllSucceed) {
    AddAdapter();
    ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Four threads, one per port, each run 25 inits and 25 status reads: 200 commands on one card
    // that must all succeed, so commands from different threads never take each other's
    // acknowledgements.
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
    // The simulator holds the data completion for up to 30 s so the close starts while it is still
    // due.
    ASSERT_EQ(tbsim_wait_held(30000), 1);
    EXPECT_EQ(VCI_CloseDevice(kType, 0), 1u);
    // Every transfer, including the one resubmitted during the close, was reaped.
    EXPECT_EQ(tbsim_closed_in_flight(a), 0);
}

// ---------------------------------------------------------------------------------------------
// Channels, reception and transmission

TBUS_20_MSG Frame(uint32_t id, uint8_t chn, uint8_t first = 0, uint32_t inf = 0) {
    // Builds a classic record whose timestamp is ten times the id and whose eight data bytes count
    // up from `first`, with the format word `inf`, so records can be told apart after a round
    // trip.
    TBUS_20_MSG m{};
    m.ts = id * 10;
    m.id = id;
    m.inf = inf;
    m.chn = chn;
    m.len = 8;
    for (int i = 0; i < 8; ++i) m.dat[i] = static_cast<uint8_t>(first + i);
    return m;
}

TBUS_FD_MSG FdFrame(uint32_t id, uint8_t chn) {
    TBUS_FD_MSG m{};
    m.id = id;
    // 0x10 is the same format bit that, set on a classic record, routes it to the FD ring.
    m.inf = 0x10;
    m.chn = chn;
    m.len = 64;
    // The data counts up from the id, truncated to a byte, so the contents of FD records differ.
    for (int i = 0; i < 64; ++i) m.dat[i] = static_cast<uint8_t>(id + i);
    return m;
}

class TarnbusCanTest : public TarnbusTest {
  protected:
    // Every test of this fixture starts with card 0 open on one adapter in legacy framing.
    void SetUp() override {
        TarnbusTest::SetUp();
        adapter_ = AddAdapter();
        ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
    }
    void Start(unsigned port) {
        // The same record as in the framing tests; these tests only need init and start to
        // succeed.
        TBUS_INIT init{60000000, 0, {14, 3, 2, 0, 5}, {10, 2, 2, 0, 1}};
        ASSERT_EQ(VCI_InitCAN(kType, 0, port, &init), 1u);
        ASSERT_EQ(VCI_StartCAN(kType, 0, port), 1u);
    }
    void Inject(uint8_t type, const void* records, int count) {
        tbsim_inject(adapter_, type, records, count);
        // Waits up to 10 s until the library has consumed the injected packet, so the counts read
        // next are final.
        ASSERT_EQ(tbsim_wait_delivered(adapter_, 10000), 1);
    }
    // Code 50 switches merged reception on (1) or off (0).
    void SetMerged(uint8_t on) { ASSERT_EQ(VCI_SetReference(kType, 0, 0, 50, &on), 1u); }
    int adapter_ = -1;
};

TEST_F(TarnbusCanTest, ChannelStateFollowsInitStartReset) {
    // Channel state is 0 before init, 2 after init and start, and reset returns it to 0.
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
        // The header and block of this command are the next two transfers on ep 0x01 after
        // `before`.
        const auto header = Out(adapter_, 0x01, before);
        const auto block = Out(adapter_, 0x01, before + 1);
        ASSERT_EQ(header.size(), 8u);
        EXPECT_EQ(header[1], 0x18);
        EXPECT_EQ(header[4], 1);
        EXPECT_EQ(block[0], value ? 0x55 : 0xAA);
        uint32_t timeout = 0;
        // The transfer timeout equals the code, 24 ms.
        ASSERT_EQ(tbsim_out_info(adapter_, 0x01, before, &timeout, nullptr), 1);
        EXPECT_EQ(timeout, 24u);
    }
}

TEST_F(TarnbusCanTest, CorruptPacketsAreDroppedWhole) {
    const TBUS_20_MSG frames[3] = {Frame(1, 0), Frame(2, 0), Frame(3, 0)};
    // Header: 0x55, type 0xF1, channel 0, index 0, length 4 + 72 = 76 (the 4-byte count word plus
    // three 24-byte records), then count 3. With the records the packet has 12 + 72 = 84 bytes,
    // and the CRC goes at 84 and 85.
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
    // Each case names one byte to change: the CRC's low byte, the sync byte, the channel byte, or
    // a byte inside the first record; the whole packet must then be dropped with none of its three
    // records counted and one data-error line printed.
    for (const Case& c : {Case{"crc", 84, static_cast<uint8_t>((crc & 0xFF) ^ 1)}, Case{"sync", 0, 0x54},
                          Case{"channel", 2, 4}, Case{"record byte", 30, 0x77}}) {
        std::vector<uint8_t> bad(packet);
        bad.push_back(static_cast<uint8_t>(crc));
        bad.push_back(static_cast<uint8_t>(crc >> 8));
        // The byte is changed after the CRC was appended, so in every case but the first the CRC
        // no longer matches either.
        bad[c.at] = c.value;
        StdoutCapture out;
        tbsim_inject_raw(adapter_, bad.data(), static_cast<int>(bad.size()));
        ASSERT_EQ(tbsim_wait_delivered(adapter_, 10000), 1);
        const std::string log = out.Text();
        EXPECT_EQ(VCI_GetReceiveNum(kType, 0, 0), 0u) << c.what;
        EXPECT_EQ(Count(log, ">: data error"), 1) << c.what << log;
    }
    // Short transfers and a length running past the transfer are refused too.
    StdoutCapture out;
    // Five bytes are shorter than the 12-byte header; 40 bytes end long before the 76 bytes the
    // header promises.
    tbsim_inject_raw(adapter_, packet.data(), 5);
    tbsim_inject_raw(adapter_, packet.data(), 40);
    ASSERT_EQ(tbsim_wait_delivered(adapter_, 10000), 1);
    const std::string log = out.Text();
    EXPECT_NE(log.find("invalid xfer size: size=5\n"), std::string::npos) << log;
    EXPECT_EQ(VCI_GetReceiveNum(kType, 0, 0), 0u);
    // The intact packet still delivers all three records.
    Inject(0xF1, frames, 3);
    EXPECT_EQ(VCI_GetReceiveNum(kType, 0, 0), 3u);
}

TEST_F(TarnbusCanTest, MergedReceptionKeepsPacketOrder) {
    SetMerged(1);
    // One packet: a record with CAN FD format bits stays a classic record (type 1) when merged, and
    // records of channels 4 and above are dropped.
    const TBUS_20_MSG sent[5] = {Frame(0x391, 0, 10), Frame(0x392, 0, 20, 0x10), Frame(0x39A, 4), Frame(0x393, 0, 30),
                                 Frame(0x39B, 0xFF)};
    Inject(0xF1, sent, 5);
    // Order in the merged queue follows arrival: the packet's kept records first, then the error,
    // then the FD record.
    const TBUS_20_MSG frames[3] = {sent[0], sent[1], sent[3]};
    TBUS_ERR_MSG err{};
    err.raw[0] = 0xE1;
    err.chn = 2;
    Inject(0xF3, &err, 1);
    const TBUS_FD_MSG fd = FdFrame(0x123, 3);
    Inject(0xF2, &fd, 1);
    // Merged, all five wait in one queue, so any port, FD bit or not, reports the same count.
    for (unsigned port : {0u, 1u, 3u, 0x80000002u}) EXPECT_EQ(VCI_GetReceiveNum(kType, 0, port), 5u) << port;
    TBUSDataObj objs[8] = {};
    ASSERT_EQ(VCI_ReceiveData(kType, 0, 0, objs, 8, 0), 5u);
    for (int i = 0; i < 3; ++i) {
        // Type 1 is a classic record, 3 an error record and 2 an FD record, each with its channel
        // from the wire.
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
    EXPECT_EQ(VCI_GetReceiveNum(kType, 0, 0), 0u);
    uint8_t merged = 9;
    EXPECT_EQ(VCI_GetReference(kType, 0, 0, 51, &merged), 1u);
    EXPECT_EQ(merged, 1);
}

TEST_F(TarnbusCanTest, SeparateReceptionRoutesByTypeChannelAndFormat) {
    // Channel 0 and 1 classic records go to their ports, the channel 0 record with format bit 0x10
    // to port 0's FD ring, and the channel 5 record is dropped.
    const TBUS_20_MSG frames[4] = {Frame(1, 0), Frame(2, 1), Frame(3, 0, 0, 0x10), Frame(4, 5)};
    Inject(0xF1, frames, 4);
    EXPECT_EQ(VCI_GetReceiveNum(kType, 0, 0), 1u);
    EXPECT_EQ(VCI_GetReceiveNum(kType, 0, 1), 1u);
    EXPECT_EQ(VCI_GetReceiveNum(kType, 0, 0x80000000), 1u);  // the classic record with format bits
    TBUS_FD_MSG fd{};
    memset(&fd, 0xEE, sizeof fd);
    ASSERT_EQ(VCI_ReceiveFD(kType, 0, 0, &fd, 1, 0), 1u);
    // The FD receive copies the 24-byte classic record into the start of the FD record.
    EXPECT_EQ(0, memcmp(&fd, &frames[2], 24));
    TBUS_20_MSG got[2] = {};
    ASSERT_EQ(VCI_Receive(kType, 0, 1, got, 2, 0), 1u);
    EXPECT_EQ(0, memcmp(&got[0], &frames[1], sizeof got[0]));
    // Channel 5 was dropped; nothing else appeared anywhere.
    for (unsigned port : {2u, 3u}) EXPECT_EQ(VCI_GetReceiveNum(kType, 0, port), 0u);
    TBUS_ERR_MSG err{};
    err.chn = 1;
    err.raw[3] = 0x42;
    Inject(0xF3, &err, 1);
    TBUS_ERR_MSG back{};
    // The error record sent for channel 1 comes back unchanged.
    EXPECT_EQ(VCI_ReadErrInfo(kType, 0, 1, &back), 1u);
    EXPECT_EQ(0, memcmp(&back, &err, sizeof err));
    EXPECT_EQ(VCI_ReadErrInfo(kType, 0, 1, &back), 0u);  // none within 1 s
}

TEST_F(TarnbusCanTest, ClearBufferEmptiesOnlyTheSelectedRing) {
    const TBUS_20_MSG classic = Frame(1, 0);
    const TBUS_FD_MSG fd = FdFrame(2, 0);
    Inject(0xF1, &classic, 1);
    Inject(0xF2, &fd, 1);
    // Bit 31 selects port 0's FD ring; clearing it leaves the classic ring of the same port as it
    // was.
    EXPECT_EQ(VCI_ClearBuffer(kType, 0, 0x80000000), 1u);
    EXPECT_EQ(VCI_GetReceiveNum(kType, 0, 0x80000000), 0u);
    EXPECT_EQ(VCI_GetReceiveNum(kType, 0, 0), 1u);
    EXPECT_EQ(VCI_ClearBuffer(kType, 0, 0), 1u);
    EXPECT_EQ(VCI_GetReceiveNum(kType, 0, 0), 0u);
}

TEST_F(TarnbusCanTest, FullRingDropsTheNewest) {
    std::vector<TBUS_20_MSG> frames;
    // 65636 records for channel 2, 100 more than the ring holds.
    for (uint32_t i = 0; i < 65536 + 100; ++i) frames.push_back(Frame(i, 2));
    Inject(0xF1, frames.data(), static_cast<int>(frames.size()));
    EXPECT_EQ(VCI_GetReceiveNum(kType, 0, 2), 65536u);
    std::vector<TBUS_20_MSG> got(70000);
    // The first 65536 ids, 0 to 65535, are kept; the last 100 were dropped on arrival.
    ASSERT_EQ(VCI_Receive(kType, 0, 2, got.data(), 70000, 0), 65536u);
    EXPECT_EQ(got.front().id, 0u);
    EXPECT_EQ(got[65535].id, 65535u);
    EXPECT_EQ(VCI_GetReceiveNum(kType, 0, 2), 0u);
}

TEST_F(TarnbusCanTest, ReceiveWaitsOnceAndWakesForANewFrame) {
    TBUS_20_MSG got{};
    // An empty ring and a 100 ms wait return 0.
    EXPECT_EQ(VCI_Receive(kType, 0, 0, &got, 1, 100), 0u);
    const TBUS_20_MSG frame = Frame(0x391, 0, 5);
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        tbsim_inject(adapter_, 0xF1, &frame, 1);
    });
    const auto start = std::chrono::steady_clock::now();
    // The 60 s wait should end when the frame arrives about 100 ms in.
    const unsigned n = VCI_Receive(kType, 0, 0, &got, 1, 60000);
    const auto waited = std::chrono::steady_clock::now() - start;
    producer.join();
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(got.id, 0x391u);
    // Woken by the frame, not by the end of the minute.
    EXPECT_LT(waited, std::chrono::seconds(30));
}

TEST_F(TarnbusCanTest, OneClassicFrameIsOne38BytePacket) {
    Start(1);
    TBUS_20_MSG frame = Frame(0x1F6, 1, 1);
    ASSERT_EQ(VCI_Transmit(kType, 0, 1, &frame, 1), 1u);
    ASSERT_EQ(tbsim_out_count(adapter_, 0x02), 1);
    const auto p = Out(adapter_, 0x02, 0);
    // 12 header bytes + 24 for one record + 2 of CRC = 38.
    ASSERT_EQ(p.size(), 38u);
    const uint8_t head[] = {0x55, 0xF1, 0x01};
    EXPECT_EQ(0, memcmp(p.data(), head, 3));
    // Length 28 = the 4-byte count word + one 24-byte record; count 1 follows at 8.
    EXPECT_EQ(p[4], 28);
    EXPECT_EQ(p[5] | p[6] | p[7], 0);
    EXPECT_EQ(p[8], 1);
    EXPECT_EQ(p[9] | p[10] | p[11], 0);
    EXPECT_EQ(0, memcmp(p.data() + 12, &frame, 24));
    const uint16_t crc = Crc(p.data(), 36);
    EXPECT_EQ(p[36], crc & 0xFF);
    EXPECT_EQ(p[37], crc >> 8);
    tbsim_frame sent{};
    // The simulator decoded the packet into one frame for channel 1 with the record unchanged.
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
    // 30 frames at twelve per packet go out as 12, 12 and 6.
    EXPECT_EQ(VCI_Transmit(kType, 0, 0, frames.data(), 30), 30u);
    ASSERT_EQ(tbsim_out_count(adapter_, 0x02), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Out(adapter_, 0x02, i)[8], i < 2 ? 12 : 6) << i;
    // Traced: the first packet's 12 frames are all acknowledged and the second packet's
    // acknowledgement counts only 10; the call stops there, returning 12 + 10 = 22, and the third
    // packet is never sent, making 3 + 2 = 5 packets in all.
    tbsim_script_tx_ack(adapter_, -1, 0, 0);
    tbsim_script_tx_ack(adapter_, 10, 0, 0);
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
        // Byte 14 of each record is its channel byte, set to 1 here for both record sizes.
        for (uint32_t i = 0; i < c.count; ++i) frames[i * recordSize + 14] = 1;
        // Bit 31 makes the transmit read the buffer as 80-byte FD records.
        const unsigned port = c.fd ? 0x80000001u : 1u;
        EXPECT_EQ(VCI_Transmit(kType, 0, port, reinterpret_cast<TBUS_20_MSG*>(frames.data()), c.count), c.count)
            << c.maxLen;
        ASSERT_EQ(tbsim_out_count(a, 0x02), static_cast<int>(c.packets.size())) << c.maxLen;
        for (size_t i = 0; i < c.packets.size(); ++i) {
            const auto p = Out(a, 0x02, static_cast<int>(i));
            // Each packet is the 12-byte header, its records and the 2-byte CRC; 48 classic
            // records make 12 + 48 × 24 + 2 = 1166 bytes.
            ASSERT_EQ(p.size(), 12 + c.packets[i] * recordSize + 2) << c.maxLen << " packet " << i;
            EXPECT_EQ(p[8] | (p[9] << 8), c.packets[i]) << c.maxLen << " packet " << i;
        }
        EXPECT_EQ(tbsim_protocol_errors(a), 0);
        EXPECT_EQ(VCI_CloseDevice(kType, 0), 1u);
    }
}

TEST_F(TarnbusCanTest, FramesOnAStoppedChannelAreNotCounted) {
    TBUS_20_MSG frame = Frame(1, 3);
    // Port 3 was never started, so nothing is sent and the count is 0.
    EXPECT_EQ(VCI_Transmit(kType, 0, 3, &frame, 1), 0u);
    EXPECT_EQ(tbsim_tx_count(adapter_), 0);
}

TEST_F(TarnbusCanTest, LostAcknowledgementCountsNothing) {
    Start(1);
    TBUS_20_MSG frame = Frame(0x1F6, 1);
    // The acknowledgement of the next frame packet is lost.
    tbsim_script_tx_ack(adapter_, -1, 0, 1);
    EXPECT_EQ(VCI_Transmit(kType, 0, 1, &frame, 1), 0u);  // after the 11 s bound
    uint32_t timeout = 0;
    ASSERT_EQ(tbsim_out_info(adapter_, 0x02, 0, &timeout, nullptr), 1);
    // The frame packet goes out with a 10000 ms transfer timeout.
    EXPECT_EQ(timeout, 10000u);
    // The next transmit is acknowledged normally, so the lost acknowledgement left nothing stuck.
    EXPECT_EQ(VCI_Transmit(kType, 0, 1, &frame, 1), 1u);
}

TEST_F(TarnbusCanTest, TransmitDataSplitsRunsByTypeAndChannel) {
    Start(0);
    Start(1);
    TBUSDataObj objs[6] = {};
    // Types 1 classic, 2 FD and 3 error.
    const uint8_t types[6] = {1, 1, 2, 1, 1, 3};
    const uint8_t channels[6] = {1, 1, 1, 1, 0, 0};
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
    // Each expected packet: its type (0xF1 classic, 0xF2 FD), channel, record count, and the index
    // of the first object whose record it carries.
    const Packet expected[] = {{0xF1, 1, 2, 0}, {0xF2, 1, 1, 2}, {0xF1, 1, 1, 3}, {0xF1, 0, 1, 4}};
    ASSERT_EQ(tbsim_out_count(adapter_, 0x02), 4);
    for (int i = 0; i < 4; ++i) {
        const auto p = Out(adapter_, 0x02, i);
        const Packet& e = expected[i];
        // Records are 80 bytes in FD packets and 24 in classic ones.
        const size_t recordSize = e.type == 0xF2 ? 80 : 24;
        ASSERT_EQ(p.size(), 12 + e.count * recordSize + 2) << i;
        EXPECT_EQ(p[1], e.type) << i;
        EXPECT_EQ(p[2], e.channel) << i;
        EXPECT_EQ(p[8], e.count) << i;
        // The records are the objects' message bytes copied unchanged and in order.
        for (uint32_t r = 0; r < e.count; ++r)
            EXPECT_EQ(0, memcmp(p.data() + 12 + r * recordSize, &objs[e.firstId + r].msg, recordSize)) << i;
    }
    EXPECT_EQ(VCI_TransmitData(kType, 0, 0, objs, 0x10000), 0u);  // only the low 16 bits count
    EXPECT_EQ(VCI_TransmitData(kType, 0, 0, nullptr, 1), 0u);
}

TEST_F(TarnbusCanTest, LoopbackCarriesTransmittedFramesToAnotherChannel) {
    Start(1);
    SetMerged(1);
    // The simulator returns what channel 1 transmits as a reception on channel 0.
    tbsim_set_loopback(adapter_, 1, 0);
    TBUS_20_MSG frame = Frame(0x1F6, 1, 1);
    ASSERT_EQ(VCI_Transmit(kType, 0, 1, &frame, 1), 1u);
    TBUSDataObj obj{};
    ASSERT_EQ(VCI_ReceiveData(kType, 0, 0, &obj, 1, 30000), 1u);  // returns as soon as the frame is back
    EXPECT_EQ(obj.chn, 0);
    EXPECT_EQ(obj.msg.can.id, 0x1F6u);
}

TEST(TarnbusQueueSend, LegacyWaitsForTheCountNewFormatDoesNot) {
    for (const bool newFormat : {false, true}) {
        tbsim_reset();
        const int a = tbsim_add_adapter(0x04CC, 0x1240);
        // Version 0x0124 with a legacy answer, or 0x0125 with a new-format answer.
        tbsim_set_protocol(a, newFormat ? 0x0125 : 0x0124, 1034, newFormat ? 1 : 0);
        ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
        std::vector<TBUS_20_MSG> frames;
        // Format word 0x10000 sends these frames through the queue-send command 0x20 instead of
        // frame packets.
        for (uint32_t i = 0; i < 15; ++i) frames.push_back(Frame(i, 2, 0, 0x10000));
        const int before = tbsim_cmd_count(a);
        EXPECT_EQ(VCI_Transmit(kType, 0, 2, frames.data(), 15), 15u) << newFormat;
        // 1024 / 80 = 12 frames per command, each widened to an 80-byte record.
        ASSERT_EQ(tbsim_cmd_count(a), before + 2);
        tbsim_cmd cmd{};
        tbsim_cmd_get(a, before, &cmd);
        EXPECT_EQ(cmd.id, 0x20);
        // New framing sets bit 7 of the channel: 0x02 becomes 0x82.
        EXPECT_EQ(cmd.channel, newFormat ? 0x82 : 0x02);
        EXPECT_EQ(cmd.length, 12u * 80);
        // The second frame's 24 bytes start record 1, and its remaining 56 bytes are zero.
        EXPECT_EQ(0, memcmp(cmd.data + 80, &frames[1], 24));
        for (int i = 24; i < 80; ++i) EXPECT_EQ(cmd.data[80 + i], 0) << i;
        // All 15 frames reached the simulator.
        EXPECT_EQ(tbsim_tx_count(a), 15);
        EXPECT_EQ(VCI_CloseDevice(kType, 0), 1u);
    }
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
        // The simulator takes at most `accept` frames from each command.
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
            // The next command starts after the frames this one got taken: the smaller of offered
            // and accepted.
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
    // The reader keeps draining until the writers are done and the merged queue is empty, so
    // frames that arrive late are still counted.
    std::thread reader([&] {
        TBUSDataObj objs[64];
        while (!done || VCI_GetReceiveNum(kType, 0, 0) > 0) received += VCI_ReceiveData(kType, 0, 0, objs, 64, 10);
    });
    std::vector<std::thread> writers;
    for (unsigned port : {0u, 1u}) {
        writers.emplace_back([&, port] {
            TBUS_20_MSG frames[5];
            for (auto& f : frames) f = Frame(7, static_cast<uint8_t>(port));
            // Two writers, 40 calls of 5 frames each: 400 frames in all.
            for (int i = 0; i < 40; ++i) sent += VCI_Transmit(kType, 0, port, frames, 5);
        });
    }
    std::thread injector([&] {
        const TBUS_20_MSG frame = Frame(0x391, 0);
        // 200 injected frames the reader must all receive.
        for (int i = 0; i < 200; ++i) tbsim_inject(adapter_, 0xF1, &frame, 1);
    });
    injector.join();
    for (auto& w : writers) w.join();
    // All injected packets are consumed before the reader is told to stop.
    ASSERT_EQ(tbsim_wait_delivered(adapter_, 10000), 1);
    done = true;
    reader.join();
    EXPECT_EQ(sent.load(), 400u);
    EXPECT_EQ(received.load(), 200u);
}

// The log file and the one-time start-up are process-wide; these run in processes of their own.
TEST(TarnbusStartup, WithoutLogFileOpensOnceAndLogsToStandardOutput) {
    // A fresh directory with no "tarnbus.log", so start-up finds no log file.
    testing_support::TempDir dir;
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    tbsim_reset();
    tbsim_add_adapter(0x04CC, 0x1240);
    tbsim_add_adapter(0x04CC, 0x1240);
    VCI_Debug(0x20000000);
    StdoutCapture out;
    // Both threads spin until released together, so the two opens race into the one-time start-up.
    std::atomic<bool> go{false};
    unsigned results[2] = {0, 0};
    std::thread first([&] {
        while (!go) {
        }
        results[0] = VCI_OpenDevice(kType, 0, 0);
    });
    std::thread second([&] {
        while (!go) {
        }
        results[1] = VCI_OpenDevice(kType, 1, 0);
    });
    go = true;
    first.join();
    second.join();
    // Card 9 is valid but the record is null: the argument check prints one error, proving errors
    // reach standard output.
    EXPECT_EQ(VCI_InitCAN(kType, 9, 0, nullptr), 0u);
    const std::string log = out.Text();
    EXPECT_EQ(results[0], 1u);
    EXPECT_EQ(results[1], 1u);
    // The path line printed once means start-up ran once despite two concurrent opens.
    EXPECT_EQ(Count(log, "tarnbus log path:" + dir.path().string() + "\n"), 1) << log;
    EXPECT_EQ(Count(log, "no open log file(./tarnbus.log)\n"), 1) << log;
    EXPECT_EQ(Count(log, ">: invalid parameters\n"), 1) << log;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "tarnbus.log"));
    VCI_CloseDevice(kType, 0);
    VCI_CloseDevice(kType, 1);
}

TEST(TarnbusStartup, FailedStartUpIsTriedAgainByTheNextOpen) {
    testing_support::TempDir dir;
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    tbsim_reset();
    tbsim_add_adapter(0x04CC, 0x1240);
    // libusb_init fails once with -99.
    tbsim_fail_init(1);
    VCI_Debug(0x20000000);
    StdoutCapture out;
    EXPECT_EQ(VCI_OpenDevice(kType, 0, 0), 0u);
    EXPECT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
    const std::string log = out.Text();
    // The path line printed twice shows the failed start-up ran again on the second open.
    EXPECT_EQ(Count(log, "tarnbus log path:"), 2) << log;
    // Two errors: the libusb_init failure and the failed open of card 0.
    EXPECT_EQ(Count(log, ": tarnbus: ERR: "), 2) << log;
    EXPECT_EQ(Count(log, ">: libusb_init failed: ret=-99\n"), 1) << log;
    EXPECT_EQ(Count(log, ">: Open(card0) failed\n"), 1) << log;
    EXPECT_EQ(VCI_CloseDevice(kType, 0), 1u);
}

TEST(TarnbusStartup, ExistingLogFileReceivesTheLinesInPlace) {
    testing_support::TempDir dir;
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    const std::string filler(4096, '#');
    // 4096 '#' bytes already in the file.
    dir.write("tarnbus.log", filler);
    tbsim_reset();
    tbsim_add_adapter(0x04CC, 0x1240);
    VCI_Debug(0x20000000);
    StdoutCapture out;
    ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
    // Port 9 is out of range, so one error line is written, to the file instead of the console.
    EXPECT_EQ(VCI_InitCAN(kType, 0, 9, nullptr), 0u);
    const std::string console = out.Text();
    VCI_CloseDevice(kType, 0);
    std::ifstream in(dir.path() / "tarnbus.log", std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(console.find("no open log file"), std::string::npos) << console;
    EXPECT_EQ(console.find(">: invalid parameters"), std::string::npos) << console;
    // Written from the start, over the old content, without truncating it.
    EXPECT_EQ(file.size(), filler.size());
    EXPECT_NE(file.find(": tarnbus: ERR: "), std::string::npos);
    // The ERR marker sits at 17: ten digits of seconds, a dot and six digits of microseconds come
    // first, 10 + 1 + 6 = 17, so the line begins at offset 0.
    EXPECT_EQ(file.find(": tarnbus: ERR: "), 17u) << file.substr(0, 200);
    EXPECT_EQ(file.back(), '#');
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// LIN

class TarnbusLinTest : public TarnbusTest {
  protected:
    void SetUp() override {
        TarnbusTest::SetUp();
        adapter_ = AddAdapter();
        // Four CAN and two LIN channels.
        tbsim_set_board(adapter_, 4, 2, "LIN", "T");
        // The open prints board info to standard error; capturing it keeps the test output quiet.
        testing::internal::CaptureStderr();
        ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
        testing::internal::GetCapturedStderr();
    }
    void Init(unsigned chn, uint8_t master, uint8_t checksum = 1, uint32_t baud = 19200) {
        // Master flag, checksum mode, two reserved bytes, baud rate.
        TBUS_LIN_INIT_CONFIG cfg{master, checksum, {0, 0}, baud};
        ASSERT_EQ(VCI_InitLIN(kType, 0, chn, &cfg), 1u);
    }
    // The 0xF4 packet of OUT transfer i on the frame endpoint, checked for framing and CRC.
    std::vector<uint8_t> LinPacket(int i, uint8_t chn, uint16_t count) {
        // 14 bytes of framing, the 12-byte header plus the 2-byte CRC, surround the 24-byte
        // records.
        const std::vector<uint8_t> p = Out(adapter_, 0x02, i);
        EXPECT_EQ(p.size(), 14u + 24u * count);
        // Returning empty on a size mismatch keeps callers from indexing past the end.
        if (p.size() != 14u + 24u * count) return {};
        EXPECT_EQ(p[0], 0x55);
        EXPECT_EQ(p[1], 0xF4);
        EXPECT_EQ(p[2], chn);
        // The length word counts the 4-byte count field plus the records.
        EXPECT_EQ(p[4] | (p[5] << 8) | (p[6] << 16) | (p[7] << 24), 4 + 24 * count);
        EXPECT_EQ(p[8] | (p[9] << 8), count);
        EXPECT_EQ(p[10] | p[11], 0);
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
    // Command 0x60 carries the channel's JSON text.
    ASSERT_GE(FindCmd(adapter_, 0x60, before, &cmd), 0);
    EXPECT_EQ(cmd.channel, 0);
    const std::string expected =
        "{\n\t\"LIN0\":\t{\n\t\t\"Enable\":\t1,\n\t\t\"IsMaster\":\t1,\n\t\t\"Baudrate\":\t19200,\n"
        "\t\t\"Feature\":\t1,\n\t\t\"TrEnable\":\t0\n\t}\n}";
    // Checksum mode 2 becomes Feature 1, and TrEnable is 0 since option code 41 was never set.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(cmd.data), cmd.length), expected);
    // The adapter's copy is the text without a terminating NUL.
    char text[512];
    // The returned length equals the text's length, without the NUL.
    EXPECT_EQ(tbsim_lin_config(adapter_, 0, text, sizeof text), static_cast<int>(expected.size()));

    // The option flag reaches the adapter with the next reset, which also clears Enable.
    uint8_t on = 7;
    // Any non-zero value turns the option on for port 1.
    ASSERT_EQ(VCI_SetReference(kType, 0, 1, 41, &on), 1u);
    Init(1, 0, 3, 9600);
    // The reset sends the config: Enable 0, checksum 3 as Feature 2, and the option as TrEnable 1.
    ASSERT_EQ(VCI_ResetLIN(kType, 0, 1), 1u);
    ASSERT_GT(tbsim_lin_config(adapter_, 1, text, sizeof text), 0);
    EXPECT_EQ(std::string(text),
              "{\n\t\"LIN1\":\t{\n\t\t\"Enable\":\t0,\n\t\t\"IsMaster\":\t0,\n\t\t\"Baudrate\":\t9600,\n"
              "\t\t\"Feature\":\t2,\n\t\t\"TrEnable\":\t1\n\t}\n}");
}

TEST_F(TarnbusLinTest, InitEncodesTheChecksumModeAndKeepsTheOptionFlag) {
    // Checksum 2 maps to Feature 1 and 3 to 2; every other value, even 255, maps to 0.
    const struct {
        uint8_t checksum;
        int feature;
    } cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 0}, {255, 0}};
    uint8_t on = 1;
    ASSERT_EQ(VCI_SetReference(kType, 0, 0, 41, &on), 1u);
    for (const auto& c : cases) {
        // Master value 5 goes through unchanged, as the IsMaster check shows.
        Init(0, 5, c.checksum, 2400);
        ASSERT_EQ(VCI_StartLIN(kType, 0, 0), 1u);
        char text[512];
        ASSERT_GT(tbsim_lin_config(adapter_, 0, text, sizeof text), 0);
        const std::string json = text;
        EXPECT_NE(json.find("\"Feature\":\t" + std::to_string(c.feature) + ","), std::string::npos)
            << int(c.checksum) << json;
        EXPECT_NE(json.find("\"IsMaster\":\t5,"), std::string::npos) << json;
        // The option set once before the loop survives every re-init.
        EXPECT_NE(json.find("\"TrEnable\":\t1\n"), std::string::npos) << json;
    }
}

TEST_F(TarnbusLinTest, ChannelChecksAndBoardsWithoutLin) {
    TBUS_LIN_INIT_CONFIG cfg{1, 1, {0, 0}, 19200};
    TBUS_LIN_MSG msg{};
    TBUS_LIN_SUBSCIBE_CFG sub{1, 2, 0, {}};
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
    // Eight refused calls, eight error lines: LIN channels 2 and 4 lie beyond the two channels,
    // the config is null, the subscribe count is 0, and card 32 is out of range.
    EXPECT_EQ(Count(log, "ERR: "), 8) << log;
    EXPECT_EQ(Count(log, ">: invalid parameters\n"), 8) << log;
    EXPECT_EQ(Out(adapter_, 0x02, 0).size(), 0u);
    // Card 1 was never opened.
    EXPECT_EQ(VCI_InitLIN(kType, 1, 0, &cfg), 0u);  // not open

    // A board without LIN channels has no configuration to work on.
    VCI_CloseDevice(kType, 0);
    // The board now has no LIN channel.
    tbsim_set_board(adapter_, 4, 0, "NOLIN", "T");
    testing::internal::CaptureStderr();
    ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
    testing::internal::GetCapturedStderr();
    StdoutCapture none;
    testing::internal::CaptureStderr();
    EXPECT_EQ(VCI_InitLIN(kType, 0, 0, &cfg), 0u);
    EXPECT_EQ(VCI_StartLIN(kType, 0, 0), 0u);
    EXPECT_EQ(VCI_ResetLIN(kType, 0, 0), 0u);
    EXPECT_EQ(VCI_TransmitLIN(kType, 0, 0, &msg, 1), 0u);
    testing::internal::GetCapturedStderr();
    // All four calls fail the same way, with the log mask still at error level.
    EXPECT_EQ(Count(none.Text(), ">: InitLIN failed!\n"), 4);
}

TEST_F(TarnbusLinTest, SubscribeAndPublishRecordsAreByteExactAndBadEntriesSendNothing) {
    TBUS_LIN_SUBSCIBE_CFG subs[3] = {{0x12, 255, 3, {}}, {63, 1, 0, {}}, {0, 8, 1, {}}};
    ASSERT_EQ(VCI_SetLINSubscribe(kType, 0, 1, subs, 3), 3u);
    std::vector<uint8_t> p = LinPacket(0, 1, 3);
    ASSERT_FALSE(p.empty());
    // The record: eight zero bytes, the channel at 8, the entry's first value at 9, its third
    // shifted left by two at 10, and its second at 15.
    const uint8_t sub0[24] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 0x12, 3 << 2, 0, 0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 12, p.begin() + 36), std::vector<uint8_t>(sub0, sub0 + 24));
    // 63 is the highest first value allowed; 64 is refused below.
    EXPECT_EQ(p[36 + 9], 63);
    EXPECT_EQ(p[36 + 15], 1);
    // Third value 1 shifted left by two.
    EXPECT_EQ(p[60 + 10], 1 << 2);

    TBUS_LIN_PUBLISH_CFG pub{0x21, 3, {1, 2, 3, 4, 5, 6, 7, 8}, 2, {}};
    ASSERT_EQ(VCI_SetLINPublish(kType, 0, 0, &pub, 1), 1u);
    p = LinPacket(1, 0, 1);
    ASSERT_FALSE(p.empty());
    // Publish record: byte 10 has bit 0 set plus the fourth value 2 shifted left by two, the
    // second value 3 sits at 15, and the eight data bytes follow at 16.
    const uint8_t pub0[24] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x21, 1 | (2 << 2), 0, 0, 0, 0, 3, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 12, p.begin() + 36), std::vector<uint8_t>(pub0, pub0 + 24));

    // One bad entry anywhere rejects the whole call before anything is sent.
    const TBUS_LIN_SUBSCIBE_CFG badSubs[] = {{0, 9, 0, {}}, {64, 1, 0, {}}, {0, 0, 0, {}}, {0, 1, 4, {}}};
    // Each bad entry comes second, after a good one, so a partial send would show up as a packet.
    for (const auto& bad : badSubs) {
        TBUS_LIN_SUBSCIBE_CFG two[2] = {{1, 1, 0, {}}, bad};
        EXPECT_EQ(VCI_SetLINSubscribe(kType, 0, 0, two, 2), 0u);
    }
    // Bad publish entries: first value 64; second value 0, 9 or 255; fourth value 3.
    const TBUS_LIN_PUBLISH_CFG badPubs[] = {
        {64, 1, {}, 0, {}}, {0, 0, {}, 0, {}}, {0, 9, {}, 0, {}}, {0, 255, {}, 0, {}}, {0, 1, {}, 3, {}}};
    for (const auto& bad : badPubs) {
        TBUS_LIN_PUBLISH_CFG two[2] = {{1, 1, {}, 0, {}}, bad};
        EXPECT_EQ(VCI_SetLINPublish(kType, 0, 0, two, 2), 0u);
    }
    // Only the two good calls produced packets.
    EXPECT_EQ(tbsim_out_count(adapter_, 0x02), 2);
}

TEST_F(TarnbusLinTest, MasterHeadersNeedAMasterChannelAndAnswersComeBack) {
    Init(0, 0);
    TBUS_LIN_MSG msgs[2]{};
    msgs[0].u.raw[0] = 0x21;
    msgs[1].u.raw[0] = 0x22;
    testing::internal::CaptureStderr();
    // Channel 0 was set up as a slave, so headers are refused with a message on standard error.
    EXPECT_EQ(VCI_TransmitLIN(kType, 0, 0, msgs, 2), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "dev->device_lin_count_max = 2 IsMaster = 0\n");
    EXPECT_EQ(tbsim_out_count(adapter_, 0x02), 0);

    Init(0, 1);
    msgs[1].kind = 1;  // only data messages can be headers
    EXPECT_EQ(VCI_TransmitLIN(kType, 0, 0, msgs, 2), 0u);
    EXPECT_EQ(tbsim_out_count(adapter_, 0x02), 0);
    msgs[1].kind = 0;

    TBUS_LIN_PUBLISH_CFG pub{0x21, 2, {0xAB, 0xCD}, 1, {}};
    // Publishing for 0x21 makes the simulator answer that header with these two bytes.
    ASSERT_EQ(VCI_SetLINPublish(kType, 0, 0, &pub, 1), 1u);
    ASSERT_EQ(VCI_TransmitLIN(kType, 0, 0, msgs, 2), 2u);
    // Packet 1, since the publish packet was packet 0.
    const std::vector<uint8_t> p = LinPacket(1, 0, 2);
    ASSERT_FALSE(p.empty());
    // Header record: channel 0 at 8, id 0x22 at 9, 2 at 10.
    const uint8_t header[24] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x22, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 36, p.begin() + 60), std::vector<uint8_t>(header, header + 24));

    // 0x21 is answered with the published bytes, 0x22 (no publisher) with an error record.
    TBUS_LIN_MSG in[4]{};
    unsigned got = 0;
    // Up to 20 tries of 100 ms to collect the two answers.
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
    // Error detail 1 for the header nobody answered.
    EXPECT_EQ(in[1].u.err.detail, 1);
    EXPECT_EQ(VCI_GetLINReceiveNum(kType, 0, 0), 0u);
}

TEST_F(TarnbusLinTest, ShortAcknowledgementCountsTheSmallerNumberAndSaysSo) {
    Init(1, 1);
    TBUS_LIN_MSG msgs[3]{};
    // The acknowledgement counts 1 of the 3 frames.
    tbsim_script_tx_ack(adapter_, 1, 0, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(VCI_TransmitLIN(kType, 0, 1, msgs, 3), 1u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "send(3) != sent(1)\n");
    // Subscribe reports a short count in the log only.
    TBUS_LIN_SUBSCIBE_CFG subs[2] = {{1, 1, 0, {}}, {2, 2, 0, {}}};
    tbsim_script_tx_ack(adapter_, 0, 0, 0);
    testing::internal::CaptureStderr();
    // Subscribe returns 0 on a short count, and with the log mask at 0 nothing reaches standard
    // error.
    EXPECT_EQ(VCI_SetLINSubscribe(kType, 0, 1, subs, 2), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Wire records: a data record and an error record with every flag field set.
std::vector<uint8_t> LinWire(uint8_t chn) {
    // Two 24-byte records: bytes 0 to 7 ascending from 0x10, channel at 8, id 0x3C at 9, flags at
    // 10 and 11, 0x77 at 14, length 4 at 15, data from 16.
    std::vector<uint8_t> w(48, 0);
    for (int i = 0; i < 8; ++i) w[i] = static_cast<uint8_t>(0x10 + i);
    w[8] = chn;
    w[9] = 0x3C;
    w[10] = 0x01;
    w[14] = 0x77;
    w[15] = 4;
    for (int i = 0; i < 8; ++i) w[16 + i] = static_cast<uint8_t>(0xA0 + i);
    // The second record starts as a copy of the first.
    std::copy(w.begin(), w.begin() + 24, w.begin() + 24);
    uint8_t* e = w.data() + 24;
    const uint16_t flags = 0x1 | 0x2 | (0x9 << 2) | (0x6 << 6);  // direction, error, details 9 and 6
    // 0x1 + 0x2 + 0x24 + 0x180 = 0x1A7, so byte 10 is 0xA7 and byte 11 is 0x01.
    e[10] = static_cast<uint8_t>(flags);
    e[11] = static_cast<uint8_t>(flags >> 8);
    return w;
}

TEST_F(TarnbusLinTest, ReceivedRecordsBecomeDataAndErrorMessages) {
    const std::vector<uint8_t> wire = LinWire(1);
    tbsim_inject(adapter_, 0xF4, wire.data(), 2);
    ASSERT_EQ(tbsim_wait_delivered(adapter_, 10000), 1);
    EXPECT_EQ(VCI_GetLINReceiveNum(kType, 0, 1), 2u);
    EXPECT_EQ(VCI_GetLINReceiveNum(kType, 0, 0), 0u);
    TBUS_LIN_MSG m[2];
    std::memset(m, 0xEE, sizeof m);
    ASSERT_EQ(VCI_ReceiveLIN(kType, 0, 1, m, 2, 0), 2u);
    // Data message: channel 1, kind 0, id, the eight leading wire bytes, length 4, flag 1, 0x77,
    // and the data from 27.
    uint8_t data[48] = {1, 0, 0x3C, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 4, 1, 0x77};
    for (int i = 0; i < 8; ++i) data[27 + i] = static_cast<uint8_t>(0xA0 + i);
    EXPECT_EQ(std::memcmp(&m[0], data, 48), 0);
    uint8_t err[48] = {1, 1, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x3C, 4};
    for (int i = 0; i < 8; ++i) err[12 + i] = static_cast<uint8_t>(0xA0 + i);
    // 0x69 packs detail 9 in the low nibble and detail 6 in the high one.
    err[20] = 0x69;
    err[22] = 1;
    err[23] = 0x77;
    EXPECT_EQ(std::memcmp(&m[1], err, 48), 0);

    tbsim_inject(adapter_, 0xF4, wire.data(), 2);
    ASSERT_EQ(tbsim_wait_delivered(adapter_, 10000), 1);
    EXPECT_EQ(VCI_ClearLINBuffer(kType, 0, 1), 1u);
    EXPECT_EQ(VCI_GetLINReceiveNum(kType, 0, 1), 0u);
    // The ring stays empty after the clear: a 20 ms wait returns nothing.
    EXPECT_EQ(VCI_ReceiveLIN(kType, 0, 1, m, 2, 20), 0u);

    // Merged reception: types 4 and 5 with the message from its byte 2 at offset 8.
    uint8_t merged = 1;
    ASSERT_EQ(VCI_SetReference(kType, 0, 0, 50, &merged), 1u);
    tbsim_inject(adapter_, 0xF4, wire.data(), 2);
    ASSERT_EQ(tbsim_wait_delivered(adapter_, 10000), 1);
    // Merged, the records no longer go to the LIN ring.
    EXPECT_EQ(VCI_GetLINReceiveNum(kType, 0, 1), 0u);
    TBUSDataObj objs[2];
    std::memset(objs, 0xEE, sizeof objs);
    ASSERT_EQ(VCI_ReceiveData(kType, 0, 0, objs, 2, 0), 2u);
    EXPECT_EQ(objs[0].type, 4);
    EXPECT_EQ(objs[0].chn, 1);
    EXPECT_EQ(std::memcmp(objs[0].msg.raw, data + 2, 46), 0);
    EXPECT_EQ(objs[1].type, 5);
    EXPECT_EQ(objs[1].chn, 1);
    EXPECT_EQ(std::memcmp(objs[1].msg.raw, err + 2, 46), 0);
    EXPECT_EQ(objs[1].msg.raw[60], 0);  // the rest of the object is zero
}

TEST_F(TarnbusLinTest, TransmitDataSendsLinObjectsAsMasterHeaders) {
    Init(1, 1);
    TBUSDataObj objs[3]{};
    objs[0].type = 4;
    objs[0].chn = 1;
    objs[0].msg.raw[0] = 0x11;
    objs[1] = objs[0];
    objs[1].msg.raw[0] = 0x12;
    objs[2].type = 9;  // skipped
    // The two LIN objects on channel 1 go out as two headers; the port argument 0 does not choose
    // the channel.
    EXPECT_EQ(VCI_TransmitData(kType, 0, 0, objs, 3), 2u);
    const std::vector<uint8_t> p = LinPacket(0, 1, 2);
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(p[12 + 8], 1);
    EXPECT_EQ(p[12 + 9], 0x11);
    // 2 at byte 10, as for headers sent by TransmitLIN.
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
    testing::internal::CaptureStderr();
    ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
    testing::internal::GetCapturedStderr();
    // After reopening the ring is empty: the close discarded the record.
    EXPECT_EQ(VCI_GetLINReceiveNum(kType, 0, 0), 0u);
    TBUS_LIN_MSG m{};
    EXPECT_EQ(VCI_ReceiveLIN(kType, 0, 0, &m, 1, 0), 0u);
}

// ---------------------------------------------------------------------------------------------
// UDS

TBUS_UDS_REQUEST UdsRequest(const std::vector<uint8_t>& data) {
    TBUS_UDS_REQUEST r{};
    // 0x1234 = 4660, 0x7E0 = 2016, 0x7E8 = 2024, 0x22 = 34 and 0xCC = 204, the numbers the JSON
    // shows.
    r.req_id = 0x1234;
    r.frame_type = 1;
    r.src_addr = 0x7E0;
    r.dst_addr = 0x7E8;
    r.sid = 0x22;
    r.timeout = 50;
    r.enhanced_timeout = 5000;
    // Check flags 3 sets both low bits: ChkAnyNegResp 1 and WaitIfSuppressResp 1.
    r.check_flags = 3;
    r.version = 2;
    r.max_data_len = 8;
    r.block_size = 8;
    r.fill_byte = 0xCC;
    r.modify_ecu_st_min = 1;
    r.remote_st_min = 20;
    r.fc_timeout = 1000;
    r.fill_mode = 1;
    r.data = data.data();
    r.data_len = static_cast<uint32_t>(data.size());
    return r;
}

std::string UdsJson(size_t dataLength) {
    // Fields the request leaves zero, such as HwType, Chn, SuppressResp, LocalStMin and Ext,
    // appear as 0; "DateLen" is spelled as the library spells it.
    return "{\"ReqID\":4660,\"HwType\":0,\"Chn\":0,\"FrameType\":1,\"SrcAddr\":2016,\"DstAddr\":2024,"
           "\"SuppressResp\":0,\"SID\":34,\"DateLen\":" +
           std::to_string(dataLength) +
           ",\"SessionParam\":{\"Timeout\":50,\"EnhancedTimeout\":5000,\"ChkAnyNegResp\":1,"
           "\"WaitIfSuppressResp\":1},\"ISO15765Param\":{\"Version\":2,\"MaxDataLen\":8,\"LocalStMin\":0,"
           "\"BlockSize\":8,\"FillByte\":204,\"Ext\":0,\"IsModifyEcuStMin\":1,\"RemoteStMin\":20,"
           "\"FCTimeout\":1000,\"FillMode\":1}}";
}

class TarnbusUdsTest : public TarnbusCanTest {
  protected:
    // The 0x22 commands recorded since `from`, in order.
    std::vector<tbsim_cmd> Requests(int from) {
        std::vector<tbsim_cmd> out;
        tbsim_cmd c{};
        // Collects every 0x22 command after `from`, in the order recorded.
        for (int i = FindCmd(adapter_, 0x22, from, &c); i >= 0; i = FindCmd(adapter_, 0x22, i + 1, &c))
            out.push_back(c);
        return out;
    }
};

TEST_F(TarnbusUdsTest, OneChunkRequestCarriesTheJsonANulAndTheDataAndTheEchoComesBack) {
    const std::vector<uint8_t> data = {0xF1, 0x90, 0x01};
    const TBUS_UDS_REQUEST req = UdsRequest(data);
    TBUS_UDS_RESPONSE resp;
    std::memset(&resp, 0xEE, sizeof resp);
    uint8_t buffer[8] = {};
    const int before = tbsim_cmd_count(adapter_);
    ASSERT_EQ(VCI_UDS_Request(kType, 0, &req, &resp, buffer, sizeof buffer), 1u);
    const std::vector<tbsim_cmd> cmds = Requests(before);
    ASSERT_EQ(cmds.size(), 1u);
    const std::string json = UdsJson(3);
    EXPECT_EQ(cmds[0].channel, 0);
    // Command length: the 8-byte chunk header, the JSON, its NUL, and the 3 data bytes.
    ASSERT_EQ(cmds[0].length, 8 + json.size() + 1 + 3);
    // A chunk count of 1, then chunk index 0, each 32-bit little-endian.
    const uint8_t head[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(cmds[0].data, head, 8), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(cmds[0].data + 8)), json);
    EXPECT_EQ(std::memcmp(cmds[0].data + 8 + json.size() + 1, data.data(), 3), 0);
    // Status 0, response type 1 at byte 7, SID 0x62 = 0x22 + 0x40 at 8, and length 3 at 9.
    const uint8_t expected[16] = {0, 0, 0, 0, 0, 0, 0, 1, 0x62, 3, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(&resp, expected, 16), 0);
    // The echo brings the three request bytes back into the buffer.
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 3), data);
}

TEST_F(TarnbusUdsTest, PayloadsAreSplitIntoChunksOf1016Bytes) {
    // 1016 = 1034 − 8-byte header − 8-byte chunk header − 2-byte CRC; a payload of 1016 needs one
    // chunk, 2032 two full ones, and 2033 three.
    const struct {
        size_t payload;
        std::vector<uint32_t> chunks;
    } cases[] = {{1016, {1016}}, {2032, {1016, 1016}}, {2033, {1016, 1016, 1}}};
    for (const auto& c : cases) {
        // The text's length depends on the data length it names.
        size_t dataLength = c.payload - UdsJson(100).size() - 1;
        dataLength = c.payload - UdsJson(dataLength).size() - 1;
        std::vector<uint8_t> data(dataLength);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
        const TBUS_UDS_REQUEST req = UdsRequest(data);
        TBUS_UDS_RESPONSE resp{};
        std::vector<uint8_t> buffer(2048);
        const int before = tbsim_cmd_count(adapter_);
        ASSERT_EQ(VCI_UDS_Request(kType, 0, &req, &resp, buffer.data(), static_cast<unsigned>(buffer.size())), 1u);
        const std::vector<tbsim_cmd> cmds = Requests(before);
        ASSERT_EQ(cmds.size(), c.chunks.size()) << c.payload;
        std::string payload;
        for (size_t i = 0; i < cmds.size(); ++i) {
            EXPECT_EQ(cmds[i].length, 8 + c.chunks[i]) << c.payload << " chunk " << i;
            uint32_t n = 0, index = 0;
            std::memcpy(&n, cmds[i].data, 4);
            std::memcpy(&index, cmds[i].data + 4, 4);
            // Every chunk repeats the total chunk count and its own index.
            EXPECT_EQ(n, c.chunks.size());
            EXPECT_EQ(index, i);
            payload.append(reinterpret_cast<const char*>(cmds[i].data + 8), cmds[i].length - 8);
        }
        std::string expected = UdsJson(dataLength);
        expected.push_back('\0');
        expected.append(data.begin(), data.end());
        EXPECT_EQ(payload, expected);
        // The echo comes back in packets of 1000 bytes and is reassembled in order.
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<long>(data.size())), data);
        // The response's detail bytes hold the data length, little-endian.
        EXPECT_EQ(resp.detail[0] | (resp.detail[1] << 8), static_cast<int>(data.size()));
    }
}

TEST_F(TarnbusUdsTest, AnswersDecodeIntoTheResponseRecord) {
    // Positive answers (type 1) put the SID at 8 and the length at 9; negative ones (type 0 or
    // none) put NegCode at 8, SID at 9 and NegErr at 10; type 7 keeps only NegCode; a non-zero
    // status leaves all but status and type zero; strings and negative numbers count as 0.
    const struct {
        const char* json;
        std::vector<uint8_t> data;
        std::vector<uint8_t> record;  // the 16 bytes
    } cases[] = {
        {"{\"Status\":0,\"RespType\":1,\"SID\":80,\"DateLen\":2}",
         {0xAA, 0xBB},
         {0, 0, 0, 0, 0, 0, 0, 1, 80, 2, 0, 0, 0, 0, 0, 0}},
        {"{\"Status\":0,\"RespType\":0,\"NegCode\":127,\"SID\":34,\"NegErr\":49}",
         {},
         {0, 0, 0, 0, 0, 0, 0, 0, 127, 34, 49, 0, 0, 0, 0, 0}},
        {"{\"Status\":0,\"RespType\":7,\"NegCode\":19}", {}, {0, 0, 0, 0, 0, 0, 0, 0, 19, 0, 0, 0, 0, 0, 0, 0}},
        {"{\"Status\":3,\"RespType\":1,\"SID\":80,\"NegCode\":5}",
         {},
         {3, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"{\"Status\":0,\"NegCode\":5,\"SID\":16}", {}, {0, 0, 0, 0, 0, 0, 0, 0, 5, 16, 0, 0, 0, 0, 0, 0}},
        {"{\"Status\":\"x\",\"RespType\":1,\"SID\":-5,\"DateLen\":0}",
         {},
         {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    const std::vector<uint8_t> none;
    for (const auto& c : cases) {
        // The scripted answer replaces the echo for the next request.
        tbsim_uds_script(adapter_, c.json, c.data.data(), static_cast<int>(c.data.size()), 1000, -1, 0);
        const TBUS_UDS_REQUEST req = UdsRequest(none);
        TBUS_UDS_RESPONSE resp;
        // The 0xEE fill shows every byte of the record is written.
        std::memset(&resp, 0xEE, sizeof resp);
        uint8_t buffer[4] = {};
        ASSERT_EQ(VCI_UDS_Request(kType, 0, &req, &resp, buffer, sizeof buffer), 1u) << c.json;
        EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&resp), reinterpret_cast<uint8_t*>(&resp) + 16),
                  c.record)
            << c.json;
        EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + c.data.size()), c.data) << c.json;
    }
    // Two answer bytes do not fit into one.
    const uint8_t two[2] = {1, 2};
    tbsim_uds_script(adapter_, cases[0].json, two, 2, 1000, -1, 0);
    const TBUS_UDS_REQUEST req = UdsRequest(none);
    TBUS_UDS_RESPONSE resp{};
    uint8_t one[1] = {0};
    VCI_Debug(0x20000000);
    StdoutCapture out;
    // Two answer bytes into a one-byte buffer: the call fails and the buffer is left untouched.
    EXPECT_EQ(VCI_UDS_Request(kType, 0, &req, &resp, one, 1), 0u);
    EXPECT_EQ(Count(out.Text(), ">: uds respone data overflow\n"), 1);
    EXPECT_EQ(one[0], 0);
}

TEST_F(TarnbusUdsTest, AGapInTheAnswerEndsTheRequestThroughTheStatusQuery) {
    // The answer text and its NUL go in packet 0, the 40 data bytes in packets 1 to 4.
    const struct {
        // Dropping packet 2 makes packet 3 the unexpected index; dropping packet 0 makes it packet
        // 1.
        int drop;
        const char* line;
    } cases[] = {{2, ">: invalid can-uds pkt idx 3\n"}, {0, ">: invalid can-uds pkt idx 1\n"}};
    const std::vector<uint8_t> data(40, 0x5A);
    for (const auto& c : cases) {
        // `drop` names the answer packet the simulator leaves out.
        tbsim_uds_script(adapter_, nullptr, nullptr, 0, 10, c.drop, 0);
        const TBUS_UDS_REQUEST req = UdsRequest(data);
        TBUS_UDS_RESPONSE resp{};
        uint8_t buffer[64];
        VCI_Debug(0x20000000);
        const int before = tbsim_cmd_count(adapter_);
        StdoutCapture out;
        EXPECT_EQ(VCI_UDS_Request(kType, 0, &req, &resp, buffer, sizeof buffer), 0u);
        const std::string log = out.Text();
        EXPECT_EQ(Count(log, c.line), 1) << log;
        // After the gap the library asks once for the request's status and reports the request as
        // failed.
        EXPECT_EQ(Count(log, ">: GetUdsStatus status=0 \n\n"), 1) << log;
        EXPECT_EQ(Count(log, ">: request send failed!\n\n"), 1) << log;
        tbsim_cmd query{};
        ASSERT_GE(FindCmd(adapter_, 0x24, before, &query), 0);
        // The status query carries the 4-byte request id, 0x1234 in its low bytes.
        EXPECT_EQ(query.length, 4u);
        EXPECT_EQ(query.data[0] | (query.data[1] << 8), 0x1234);
    }
}

TEST_F(TarnbusUdsTest, AnAdapterStillWorkingGetsAnotherWaitPeriod) {
    // The adapter first reports that it is still working.
    tbsim_uds_script(adapter_, nullptr, nullptr, 0, 1000, -1, 1);
    const std::vector<uint8_t> data = {9};
    const TBUS_UDS_REQUEST req = UdsRequest(data);
    TBUS_UDS_RESPONSE resp{};
    uint8_t buffer[1] = {0};
    const int before = tbsim_cmd_count(adapter_);
    // After one status query and one more wait the answer arrives and the call succeeds.
    ASSERT_EQ(VCI_UDS_Request(kType, 0, &req, &resp, buffer, 1), 1u);
    EXPECT_EQ(buffer[0], 9);
    tbsim_cmd query{};
    const int first = FindCmd(adapter_, 0x24, before, &query);
    ASSERT_GE(first, 0);
    EXPECT_LT(FindCmd(adapter_, 0x24, first + 1, &query), 0);  // exactly one query
}

TEST_F(TarnbusUdsTest, ControlStopsARunningRequestByItsId) {
    VCI_Debug(0x20000000);
    TBUS_UDS_CTRL_REQ ctrl{0x21, 0};
    TBUS_UDS_CTRL_RESP ctrlResp;
    {
        StdoutCapture out;
        // 0x21 = 33 matches no running request.
        EXPECT_EQ(VCI_UDS_Control(kType, 0, &ctrl, &ctrlResp), 0u);
        EXPECT_EQ(Count(out.Text(), ">: req_id(33) no find chn!\n\n"), 1);
    }
    EXPECT_EQ(VCI_UDS_Control(kType, 0, nullptr, &ctrlResp), 0u);
    // Card 1 is not open.
    EXPECT_EQ(VCI_UDS_Control(kType, 1, &ctrl, &ctrlResp), 0u);

    tbsim_uds_script(adapter_, nullptr, nullptr, 0, 1000, -1, 1);
    const std::vector<uint8_t> data = {1};
    TBUS_UDS_REQUEST req = UdsRequest(data);
    req.req_id = 0x21;
    // The request runs on channel 2, so the stop command must name that channel.
    req.chn = 2;
    std::atomic<unsigned> result{7};
    StdoutCapture out;
    const int before = tbsim_cmd_count(adapter_);
    std::thread requester([&] {
        TBUS_UDS_RESPONSE resp{};
        uint8_t buffer[4];
        result = VCI_UDS_Request(kType, 0, &req, &resp, buffer, sizeof buffer);
    });
    tbsim_cmd cmd{};
    // Polls for up to a second until the request's first command is recorded, so the stop below
    // finds it running.
    for (int i = 0; i < 200 && FindCmd(adapter_, 0x22, before, &cmd) < 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ctrl.cmd = 3;
    // Command 3 is not supported.
    EXPECT_EQ(VCI_UDS_Control(kType, 0, &ctrl, &ctrlResp), 0u);
    ctrl.cmd = 0;
    std::memset(&ctrlResp, 0xEE, sizeof ctrlResp);
    // Command 0 stops the request and zeroes the control response.
    EXPECT_EQ(VCI_UDS_Control(kType, 0, &ctrl, &ctrlResp), 1u);
    const TBUS_UDS_CTRL_RESP zero{};
    EXPECT_EQ(std::memcmp(&ctrlResp, &zero, sizeof zero), 0);
    requester.join();
    EXPECT_EQ(result.load(), 0u);  // the stopped request ends through the status query
    const std::string log = out.Text();
    EXPECT_EQ(Count(log, ">: no support cmd 3\n"), 1) << log;
    EXPECT_EQ(Count(log, ">: GetUdsStatus status=0 \n\n"), 1) << log;
    const int stop = FindCmd(adapter_, 0x25, before, &cmd);
    ASSERT_GE(stop, 0);
    // The stop command 0x25 goes to the request's channel with the 4-byte id.
    EXPECT_EQ(cmd.channel, 2);
    EXPECT_EQ(cmd.length, 4u);
    EXPECT_EQ(cmd.data[0], 0x21);
    // The request is gone: its id is no longer found.
    EXPECT_EQ(VCI_UDS_Control(kType, 0, &ctrl, &ctrlResp), 0u);
}

// One 0xF6 packet as the adapter sends it.
std::vector<uint8_t> UdsPacket(uint8_t chn, uint8_t index, const std::string& bytes) {
    // Sync 0x55, type 0xF6, channel, packet index, 32-bit little-endian length, the bytes, then
    // the CRC over all of it.
    std::vector<uint8_t> p = {0x55, 0xF6, chn, index};
    const auto n = static_cast<uint32_t>(bytes.size());
    for (int i = 0; i < 4; ++i) p.push_back(static_cast<uint8_t>(n >> (8 * i)));
    p.insert(p.end(), bytes.begin(), bytes.end());
    const uint16_t crc = Crc(p.data(), p.size());
    p.push_back(static_cast<uint8_t>(crc));
    p.push_back(static_cast<uint8_t>(crc >> 8));
    return p;
}

TEST_F(TarnbusUdsTest, UnexpectedResponsePacketsAreDroppedWithTheirReason) {
    VCI_Debug(0x20000000);
    // Channel 1 has no running request: a continuation packet, a channel mismatch in the text,
    // text without its closing brace, text without its NUL, a well-formed answer with nothing to
    // answer, and index 2 without packet 0 before it each print one reason.
    const struct {
        std::vector<uint8_t> packet;
        const char* line;
    } cases[] = {
        {UdsPacket(1, 1, "xyz"), ">: invalid can-uds response chn1\n"},
        {UdsPacket(1, 0, std::string("{\"Chn\":2}\0", 10)), ">: uds_resp pkt chn:2 != req chn:1\n"},
        {UdsPacket(1, 0, std::string("{\"Chn\":1", 8)), ">: response json parse error\n\n"},
        {UdsPacket(1, 0, std::string("{\"Chn\":1}", 9)), ">: response json parse error\n\n"},  // no NUL
        {UdsPacket(1, 0, std::string("{\"Chn\":1,\"DateLen\":5}\0", 22)), ">: no uds request!\n\n"},
        {UdsPacket(1, 2, "ab"), ">: invalid can-uds pkt idx 2\n"},
    };
    for (const auto& c : cases) {
        StdoutCapture out;
        tbsim_inject_raw(adapter_, c.packet.data(), static_cast<int>(c.packet.size()));
        ASSERT_EQ(tbsim_wait_delivered(adapter_, 10000), 1);
        const std::string log = out.Text();
        EXPECT_EQ(Count(log, c.line), 1) << c.line << log;
        // Exactly one error line per dropped packet.
        EXPECT_EQ(Count(log, "ERR: "), 1) << log;
    }
}

TEST_F(TarnbusUdsTest, RequestArgumentsAreChecked) {
    const std::vector<uint8_t> data = {1};
    TBUS_UDS_REQUEST req = UdsRequest(data);
    TBUS_UDS_RESPONSE resp{};
    uint8_t buffer[4];
    VCI_Debug(0x20000000);
    const int before = tbsim_cmd_count(adapter_);
    StdoutCapture out;
    EXPECT_EQ(VCI_UDS_Request(kType, 32, &req, &resp, buffer, 4), 0u);
    EXPECT_EQ(VCI_UDS_Request(kType, 0, nullptr, &resp, buffer, 4), 0u);
    EXPECT_EQ(VCI_UDS_Request(kType, 0, &req, nullptr, buffer, 4), 0u);
    req.chn = 4;  // no answer can arrive on it
    EXPECT_EQ(VCI_UDS_Request(kType, 0, &req, &resp, buffer, 4), 0u);
    req.chn = 0;
    req.data = nullptr;
    EXPECT_EQ(VCI_UDS_Request(kType, 0, &req, &resp, buffer, 4), 0u);
    req.data = data.data();
    EXPECT_EQ(VCI_UDS_Request(kType, 1, &req, &resp, buffer, 4), 0u);
    const std::string log = out.Text();
    // Card 32, a null request, a null response, channel 4 and null data make five invalid calls;
    // card 1 gives "device not opened".
    EXPECT_EQ(Count(log, ">: invalid parameters\n"), 5) << log;
    EXPECT_EQ(Count(log, ">: device not opened\n"), 1) << log;
    // None of them sent a command.
    EXPECT_EQ(tbsim_cmd_count(adapter_), before);
}

TEST_F(TarnbusUdsTest, ARefusedChunkEndsTheRequestAtOnce) {
    // 1500 data bytes plus the JSON exceed one 1016-byte chunk.
    const std::vector<uint8_t> data(1500, 3);  // two chunks
    const TBUS_UDS_REQUEST req = UdsRequest(data);
    TBUS_UDS_RESPONSE resp{};
    std::vector<uint8_t> buffer(2048);
    VCI_Debug(0x20000000);
    // An err of 5 and a missing acknowledgement for the first chunk each end the request with
    // their own line.
    const struct {
        int fault;
        uint32_t param;
        const char* line;
    } cases[] = {{TBSIM_ACK_ERR, 5, ">: ack err:5!\n"}, {TBSIM_ACK_SILENT, 0, ">: Cmd failed\n"}};
    for (const auto& c : cases) {
        tbsim_set_ack_fault(adapter_, 0x22, c.fault, c.param, 1);
        const int before = tbsim_cmd_count(adapter_);
        StdoutCapture out;
        EXPECT_EQ(VCI_UDS_Request(kType, 0, &req, &resp, buffer.data(), 2048), 0u);
        const std::string log = out.Text();
        EXPECT_EQ(Count(log, c.line), 1) << log;
        EXPECT_EQ(Count(log, ">: request send failed!\n\n"), 1) << log;
        EXPECT_EQ(Requests(before).size(), 1u);  // the second chunk is never offered
        tbsim_cmd query{};
        // No status query follows a refused chunk.
        EXPECT_LT(FindCmd(adapter_, 0x24, before, &query), 0);
    }
}

// ---------------------------------------------------------------------------------------------
// Firmware update

class TarnbusFirmwareTest : public TarnbusCanTest {
  protected:
    // The firmware commands (id 0xFF) recorded since `from`, as (sub-command, length) pairs.
    std::vector<std::pair<int, uint32_t>> FirmwareCommands(int from) {
        std::vector<std::pair<int, uint32_t>> out;
        tbsim_cmd c{};
        // The sub-command travels in the channel byte of each 0xFF command.
        for (int i = FindCmd(adapter_, 0xFF, from, &c); i >= 0; i = FindCmd(adapter_, 0xFF, i + 1, &c))
            out.emplace_back(c.channel, c.length);
        return out;
    }
    unsigned Update(const std::string& path) {
        // Code 255 takes the image path as its value.
        return VCI_SetReference(kType, 0, 0, 255, const_cast<char*>(path.c_str()));
    }
    testing_support::TempDir dir_;
};

TEST_F(TarnbusFirmwareTest, ImageGoesOutIn512BytePiecesBetweenStartAndComplete) {
    const struct {
        // 1300 = 512 + 512 + 276; an empty image still gets start (1) and complete (3).
        size_t size;
        std::vector<std::pair<int, uint32_t>> commands;
    } cases[] = {
        {1300, {{1, 0}, {2, 512}, {2, 512}, {2, 276}, {3, 0}}},
        {1024, {{1, 0}, {2, 512}, {2, 512}, {3, 0}}},
        {512, {{1, 0}, {2, 512}, {3, 0}}},
        {1, {{1, 0}, {2, 1}, {3, 0}}},
        {0, {{1, 0}, {3, 0}}},
    };
    // Bit 31 turns on info lines: four of them per update.
    VCI_Debug(0x80000000);
    for (const auto& c : cases) {
        std::string image(c.size, '\0');
        // The byte pattern depends on the size, so images differ between cases.
        for (size_t i = 0; i < c.size; ++i) image[i] = static_cast<char>(i * 13 + c.size);
        const std::string path = dir_.write("fw" + std::to_string(c.size) + ".bin", image).string();
        const int before = tbsim_cmd_count(adapter_);
        StdoutCapture out;
        ASSERT_EQ(Update(path), 1u) << c.size;
        const std::string log = out.Text();
        EXPECT_EQ(FirmwareCommands(before), c.commands) << c.size;
        // Nothing but the firmware commands was sent during the update.
        EXPECT_EQ(tbsim_cmd_count(adapter_) - before, static_cast<int>(c.commands.size()));  // nothing else between
        std::vector<uint8_t> received(2048);
        int state = 0;
        // The simulator reassembled every byte; state 2 is what it reports after complete.
        ASSERT_EQ(tbsim_firmware(adapter_, received.data(), 2048, &state), static_cast<int>(c.size));
        EXPECT_EQ(state, 2);
        EXPECT_EQ(std::string(received.begin(), received.begin() + static_cast<long>(c.size)), image);
        for (const char* line :
             {"INF: ", ">: enter upgrade\n\n", ">: start send firmware\n\n", ">: upgrade complete!\n\n"})
            EXPECT_EQ(Count(log, line), std::string(line) == "INF: " ? 4 : 1) << line << log;
        EXPECT_EQ(Count(log, ">: firmware open " + path + "\n\n"), 1) << log;
    }
}

TEST_F(TarnbusFirmwareTest, EachFailureEndsTheSequenceWithItsMessage) {
    const std::string path = dir_.write("fw.bin", std::string(1100, 'x')).string();
    // The 1100-byte image gives start, 512, 512, 76, complete, numbered 0 to 4; refusing 0, 2 or 4
    // stops at the start, the second data piece or the complete, and each sent list includes the
    // refused command.
    const struct {
        int faultAt;  // firmware command that is refused (-1 none)
        std::string file;
        std::string line;
        std::vector<int> sent;  // sub-commands
    } cases[] = {
        // An image that cannot be read whole is refused before the adapter hears of it.
        {-1, (dir_.path() / "missing.bin").string(), ">: firmware file open failed!\n\n", {}},
        {-1, dir_.path().string(), ">: firmware file read failed: " + dir_.path().string() + "\n\n", {}},
        {0, path, ">: firmware start send failed!\n\n", {1}},
        {2, path, ">: firmware send data failed!\n\n", {1, 2, 2}},
        {4, path, ">: firmware complete failed!\n\n", {1, 2, 2, 2, 3}},
    };
    VCI_Debug(0x20000000);
    for (const auto& c : cases) {
        const int before = tbsim_cmd_count(adapter_);
        // Err 9 on the firmware command after `faultAt` earlier ones pass.
        if (c.faultAt >= 0) tbsim_set_ack_fault_after(adapter_, 0xFF, TBSIM_ACK_ERR, 9, c.faultAt, 1);
        StdoutCapture out;
        EXPECT_EQ(Update(c.file), 0u) << c.line;
        const std::string log = out.Text();
        EXPECT_EQ(Count(log, c.line), 1) << log;
        EXPECT_EQ(Count(log, "ERR: "), 1) << log;
        std::vector<int> sent;
        for (const auto& [sub, length] : FirmwareCommands(before)) sent.push_back(sub);
        EXPECT_EQ(sent, c.sent) << c.line;
    }
}

TEST_F(TarnbusFirmwareTest, PathAndPortAreChecked) {
    VCI_Debug(0x20000000);
    const int before = tbsim_cmd_count(adapter_);
    StdoutCapture out;
    EXPECT_EQ(VCI_SetReference(kType, 0, 0, 255, nullptr), 0u);
    // Port 4 is out of range even with a path.
    EXPECT_EQ(VCI_SetReference(kType, 0, 4, 255, const_cast<char*>("x")), 0u);
    EXPECT_EQ(Count(out.Text(), ">: invalid parameters\n"), 2);
    EXPECT_EQ(tbsim_cmd_count(adapter_), before);
}

// ---------------------------------------------------------------------------------------------
// Callers are never stuck, device input is handled safely, and the log stays readable.

// Runs `call` on a thread. If it has not returned after `grace`, `release` must make it return (an
// injected frame, say); the result then shows whether the call had been stuck.
unsigned CallWithRelease(const std::function<unsigned()>& call, const std::function<void()>& release,
                         std::chrono::milliseconds grace = std::chrono::milliseconds(5000)) {
    std::atomic<bool> done{false};
    unsigned result = 0;
    std::thread caller([&] {
        // `done` lets the watching thread see the call has returned.
        result = call();
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + grace;
    // Polls every 5 ms until the call returns or the grace period ends.
    while (!done && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Only a call still running at the deadline gets released; it then returns what the release
    // gave it, usually non-zero.
    if (!done) release();
    // join makes the write to `result` visible here.
    caller.join();
    return result;
}

TEST_F(TarnbusCanTest, NegativeWaitsReturnAtOnceOnAnIdleBus) {
    SetMerged(0);
    const TBUS_20_MSG classic = Frame(0x10, 0);
    const TBUS_FD_MSG fd = FdFrame(0x20, 0);
    // Each receive, with the merged setting its path needs.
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
        // Both values have the top bit set, so as signed wait times they are negative; each call
        // must return 0 at once.
        for (const unsigned wait : {0xFFFFFFFFu, 0x80000000u}) {
            // A stuck call is set free by a frame and then returns it.
            const unsigned n = CallWithRelease([&] { return c.receive(wait); },
                                               [&] {
                                                   // A released call gets a record of the kind it
                                                   // reads, classic for Receive and merged, FD for
                                                   // ReceiveFD, and would then return 1.
                                                   if (c.merged || std::string(c.what) == "Receive") {
                                                       tbsim_inject(adapter_, 0xF1, &classic, 1);
                                                   } else {
                                                       tbsim_inject(adapter_, 0xF2, &fd, 1);
                                                   }
                                               });
            EXPECT_EQ(n, 0u) << c.what << " wait=0x" << std::hex << wait;
            // Release frames, if any, are consumed and discarded before the next case so they
            // cannot feed it.
            ASSERT_EQ(tbsim_wait_delivered(adapter_, 10000), 1);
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
    // 9 marks a call that has not returned.
    std::atomic<unsigned> results[5] = {{9}, {9}, {9}, {9}, {9}};
    std::vector<std::thread> waiters;
    waiters.emplace_back([&] {
        TBUSDataObj got{};
        // The longest positive wait, 0x7FFFFFFF ms.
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
    // Waits for the UDS request's first command before starting the status read.
    for (int i = 0; i < 2000 && FindCmd(adapter_, 0x22, before, &cmd) < 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    waiters.emplace_back([&] {
        TBUS_STAT stat{};
        results[3] = VCI_ReadCANStatus(kType, 0, 0, &stat);
    });
    // Every call is in its wait once the adapter has its packet and commands.
    for (int i = 0; i < 2000 && (tbsim_out_count(adapter_, 0x02) < 1 || FindCmd(adapter_, 0x15, before, &cmd) < 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A last pause lets each caller reach its wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // One frame for each receive.
    const TBUS_20_MSG release[2] = {Frame(0x391, 0), Frame(0x392, 0)};
    // The close must return 1 and wake everyone; if it is still running after 5 s, the two frames
    // release the receivers, which would then return 1.
    EXPECT_EQ(
        CallWithRelease([] { return VCI_CloseDevice(kType, 0); }, [&] { tbsim_inject(adapter_, 0xF1, release, 2); }),
        1u);
    for (auto& t : waiters) t.join();
    // Each woken call returned 0.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(results[i].load(), 0u) << "waiter " << i;
}

TEST_F(TarnbusCanTest, UnplugWakesTheWaitersAndSaysOnceWhichCardWentAway) {
    Start(0);
    // The transmit's acknowledgement is lost, so it would wait out its 11 s bound.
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
    for (int i = 0; i < 2000 && tbsim_out_count(adapter_, 0x02) < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Error and warning lines.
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
    // 50 identical status failures: 10 printed lines and one count of 40 more.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(VCI_ReadCANStatus(kType, 0, 0, &stat), 0u);
    TBUS_20_MSG frame = Frame(0x1F6, 0);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(VCI_Transmit(kType, 0, 0, &frame, 1), 0u);
    EXPECT_EQ(VCI_CloseDevice(kType, 0), 1u);
    const std::string log = out.Text();
    // Only one unplug line, however many calls fail afterwards.
    EXPECT_EQ(Count(log, "card0: adapter unplugged: "), 1) << log;
    // Whichever of the two streams noticed first is named with its endpoint.
    EXPECT_TRUE(std::regex_search(log, std::regex("card0: adapter unplugged: the (receive transfer \\(ep=0x83\\)|"
                                                  "transmit acknowledgement transfer \\(ep=0x82\\)) found no device")))
        << log;
    EXPECT_EQ(Count(log, ">: Cmd failed\n"), 10) << log;
    EXPECT_EQ(Count(log, ">: last line repeated 40 more times\n"), 1) << log;
    // The log stays bounded: the unplug line, ten failures, the count line and a few others.
    EXPECT_LE(Count(log, "\n"), 16) << log;
}

TEST_F(TarnbusTest, ARunOfOneLineIsCutShortAndCounted) {
    AddAdapter();
    ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
    VCI_Debug(0x20000000);
    StdoutCapture out;
    // 25 identical errors: ten are printed and the count covers the other fifteen.
    for (int i = 0; i < 25; ++i) EXPECT_EQ(VCI_InitCAN(kType, 0, 0, nullptr), 0u);
    // Card 7 is not open: a different line, which ends the run.
    EXPECT_EQ(VCI_StartCAN(kType, 7, 0), 0u);
    const std::string log = out.Text();
    EXPECT_EQ(Count(log, ">: invalid parameters\n"), 10) << log;
    EXPECT_EQ(Count(log, ">: last line repeated 15 more times\n"), 1) << log;
    // The count comes before the next different line, with the repeated line's level and place.
    const size_t repeated = log.find("last line repeated");
    ASSERT_NE(repeated, std::string::npos);
    EXPECT_LT(repeated, log.find(">: device not opened\n")) << log;
    // The repeated line keeps its function signature.
    EXPECT_NE(log.find("ERR: unsigned int VCI_InitCAN(unsigned int, unsigned int, unsigned int, TBUS_INIT*)<"),
              std::string::npos);
}

TEST_F(TarnbusCanTest, FramesLongerThanTheirRecordAndCountsBeyond16BitsAreRefused) {
    Start(0);
    VCI_Debug(0x20000000);
    TBUS_20_MSG classic[2] = {Frame(1, 0), Frame(2, 0)};
    TBUS_FD_MSG fd = FdFrame(3, 0);
    const int before = tbsim_out_count(adapter_, 0x02);
    {
        StdoutCapture out;
        // 200 exceeds the 8 data bytes of a classic record.
        classic[1].len = 200;
        EXPECT_EQ(VCI_Transmit(kType, 0, 0, classic, 2), 0u);
        classic[1].inf = 0x10000;  // the queue-send path checks the same
        classic[0].inf = 0x10000;
        EXPECT_EQ(VCI_Transmit(kType, 0, 0, classic, 2), 0u);
        fd.len = 255;
        EXPECT_EQ(VCI_TransmitFD(kType, 0, 0, &fd, 1), 0u);
        const std::string log = out.Text();
        // Two lines: both calls reject frame 1 before anything is sent.
        EXPECT_EQ(Count(log, ">: invalid frame length: frame=1, len=200\n"), 2) << log;
        EXPECT_EQ(Count(log, ">: invalid frame length: frame=0, len=255\n"), 1) << log;
    }
    // Nothing went out for the rejected calls.
    EXPECT_EQ(tbsim_out_count(adapter_, 0x02), before);
    EXPECT_EQ(tbsim_tx_count(adapter_), 0);
    // The longest lengths each record carries still go out.
    classic[0] = Frame(1, 0);
    fd.len = 64;
    // 8 and 64 are the longest lengths the two records carry.
    EXPECT_EQ(VCI_Transmit(kType, 0, 0, classic, 1), 1u);
    EXPECT_EQ(VCI_TransmitFD(kType, 0, 0, &fd, 1), 1u);

    std::vector<TBUSDataObj> objs(100000);
    for (auto& o : objs) {
        o.type = 1;
        o.chn = 0;
        o.msg.can = Frame(5, 0);
    }
    // 100000 and 65536 need more than 16 bits and are refused whole.
    for (const unsigned count : {100000u, 65536u}) {
        StdoutCapture out;
        EXPECT_EQ(VCI_TransmitData(kType, 0, 0, objs.data(), count), 0u) << count;
        EXPECT_EQ(Count(out.Text(), ">: invalid parameters\n"), 1) << count;
    }
    // Only the two good frames were sent.
    EXPECT_EQ(tbsim_tx_count(adapter_), 2);
}

TEST_F(TarnbusTest, AReportedLengthWithoutRoomForAUdsChunkFailsTheOpen) {
    const int a = AddAdapter();
    VCI_Debug(0x20000000);
    // 18 = 8-byte header + 8-byte chunk header + 2-byte CRC leaves no room for data; 17 and 11
    // leave less.
    for (const uint32_t length : {11u, 17u, 18u}) {
        tbsim_set_protocol(a, 0x0124, length, 0);
        StdoutCapture out;
        EXPECT_EQ(VCI_OpenDevice(kType, 0, 0), 0u) << length;
        EXPECT_EQ(Count(out.Text(), ">: Get MaxLen failed\n"), 1) << length;
    }
    // The smallest workable length sends a request one payload byte per command.
    tbsim_set_protocol(a, 0x0124, 19, 0);
    ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
    const std::vector<uint8_t> data = {0xF1, 0x90};
    const TBUS_UDS_REQUEST req = UdsRequest(data);
    TBUS_UDS_RESPONSE resp{};
    uint8_t buffer[2] = {0, 0};
    const int before = tbsim_cmd_count(a);
    ASSERT_EQ(VCI_UDS_Request(kType, 0, &req, &resp, buffer, sizeof buffer), 1u);
    EXPECT_EQ(buffer[0], 0xF1);
    EXPECT_EQ(buffer[1], 0x90);
    tbsim_cmd cmd{};
    const int first = FindCmd(a, 0x22, before, &cmd);
    ASSERT_GE(first, 0);
    // 19 − 18 = 1 data byte per chunk: command length 8 + 1 = 9.
    EXPECT_EQ(cmd.length, 9u);
    const uint32_t n = cmd.data[0] | (cmd.data[1] << 8);
    // With one byte per chunk the chunk count equals the payload length: the JSON, its NUL and two
    // data bytes.
    EXPECT_EQ(n, UdsJson(2).size() + 1 + 2);
}

TEST_F(TarnbusLinTest, AbsurdCountsCostNoAllocationAndNothingLeavesTheInterface) {
    Init(0, 1);
    // Each call has an invalid entry (id 64, or an error-kind header) and a count of 0xFFFFFFFF;
    // it must be refused before anything goes out.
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
    std::thread command([&] {
        TBUS_STAT stat{};
        EXPECT_EQ(VCI_ReadCANStatus(kType, 0, 0, &stat), 0u);
        commandDone = true;
    });
    tbsim_cmd cmd{};
    // Waits until the status command is out, so its caller holds the command lock during the calls
    // below.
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
    // -1 and INT32_MIN are both negative waits.
    for (const int wait : {-1, INT32_MIN}) {
        const unsigned n = CallWithRelease(
            [wait] {
                TBUS_LIN_MSG msg{};
                return VCI_ReceiveLIN(kType, 0, 0, &msg, 1, wait);
            },
            [&] { tbsim_inject(adapter_, 0xF4, wire.data(), 1); });
        EXPECT_EQ(n, 0u) << wait;
        ASSERT_EQ(tbsim_wait_delivered(adapter_, 10000), 1);
        EXPECT_EQ(VCI_ClearLINBuffer(kType, 0, 0), 1u);
    }
}

TEST_F(TarnbusLinTest, ReceiveLinLogsUnderTheGeneralDebugBitOnly) {
    TBUS_LIN_MSG msg{};
    // Bit 2 leaves ReceiveLIN silent; bit 0 logs its entry and exit.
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
    // Header: channel 0, length 28 = 4 + 24, count 1; the record's own channel byte says `chn`.
    std::vector<uint8_t> p = {0x55, 0xF4, 0, 0, 28, 0, 0, 0, 1, 0, 0, 0};
    std::vector<uint8_t> record = LinWire(chn);
    p.insert(p.end(), record.begin(), record.begin() + 24);
    const uint16_t crc = Crc(p.data(), p.size());
    p.push_back(static_cast<uint8_t>(crc));
    p.push_back(static_cast<uint8_t>(crc >> 8));
    return p;
}

TEST_F(TarnbusLinTest, LinRecordsOfChannelFourOrMoreAreDroppedInBothForms) {
    for (const uint8_t merged : {0, 1}) {
        // Merged reception off, then on.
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
        // Separate reception leaves the merged queue empty.
        EXPECT_EQ(VCI_ReceiveData(kType, 0, 0, &obj, 1, 0), merged ? 1u : 0u);
        EXPECT_EQ(VCI_ClearLINBuffer(kType, 0, 1), 1u);
    }
}

TEST_F(TarnbusUdsTest, StatusAndStopAnswersCountByErrAndLengthOnly) {
    for (const int fault : {TBSIM_ACK_WRONG_INDEX, TBSIM_ACK_WRONG_ID}) {
        // The held answer is released by the first status query, whose acknowledgement is off.
        tbsim_uds_script(adapter_, nullptr, nullptr, 0, 1000, -1, 1);
        // The status query's acknowledgement comes with a wrong index or id yet still counts.
        tbsim_set_ack_fault(adapter_, 0x24, fault, 0, 1);
        const std::vector<uint8_t> data = {7};
        const TBUS_UDS_REQUEST req = UdsRequest(data);
        TBUS_UDS_RESPONSE resp{};
        uint8_t buffer[1] = {0};
        EXPECT_EQ(VCI_UDS_Request(kType, 0, &req, &resp, buffer, 1), 1u) << fault;
        EXPECT_EQ(buffer[0], 7) << fault;

        tbsim_uds_script(adapter_, nullptr, nullptr, 0, 1000, -1, 1);
        // The stop command's acknowledgement gets the same fault.
        tbsim_set_ack_fault(adapter_, 0x25, fault, 0, 1);
        TBUS_UDS_REQUEST held = UdsRequest(data);
        held.req_id = 0x42;
        std::atomic<unsigned> result{9};
        const int before = tbsim_cmd_count(adapter_);
        std::thread requester([&] {
            TBUS_UDS_RESPONSE r{};
            uint8_t b[4];
            result = VCI_UDS_Request(kType, 0, &held, &r, b, sizeof b);
        });
        tbsim_cmd cmd{};
        for (int i = 0; i < 2000 && FindCmd(adapter_, 0x22, before, &cmd) < 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        TBUS_UDS_CTRL_REQ ctrl{0x42, 0};
        TBUS_UDS_CTRL_RESP ctrlResp;
        // The stop still counts as done.
        EXPECT_EQ(VCI_UDS_Control(kType, 0, &ctrl, &ctrlResp), 1u) << fault;
        requester.join();
        EXPECT_EQ(result.load(), 0u);
    }
}
