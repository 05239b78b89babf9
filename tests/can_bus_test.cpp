// The CAN link through the real libtarnbus, against the simulated adapter.
#include "can_bus.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libusb.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "output_capture.hpp"
#include "tarnbus.h"
#include "tarnbus_sim.h"
#include "temp_dir.hpp"
#include "work_in_temp_dir.hpp"

// The library never reports a failed receive call by itself: this stand-in, which the link
// binds to instead of the library's function, fails on request and forwards otherwise.
std::atomic<bool> failReceive{false};

// Defined in the test binary with C linkage and the library's exact signature, so calls the link
// makes to this name resolve here first. The flag is a process-wide atomic because the link's
// receive thread reads it while the test thread sets it.
extern "C" unsigned int VCI_ReceiveData(unsigned int type, unsigned int card, unsigned int port, TBUSDataObj* objs,
                                        unsigned int count, unsigned int waitMs) {
    using Receive =
        unsigned int (*)(unsigned int, unsigned int, unsigned int, TBUSDataObj*, unsigned int, unsigned int);
    // RTLD_NEXT finds the next definition after this object in lookup order, which is the
    // library's own function. The function-local static makes the lookup happen once, on the first
    // call, with thread-safe initialisation.
    static const auto library = reinterpret_cast<Receive>(dlsym(RTLD_NEXT, "VCI_ReceiveData"));
    // While the flag is set the library is not called at all, and the all-ones value comes back as
    // the call's result.
    if (failReceive) return 0xFFFFFFFFu;
    return library(type, card, port, objs, count, waitMs);
}

namespace {

using vys::CanBus;
using vys::CanConfig;
using vys::CanFrame;
using vys::CanSnapshot;

// Used both as the polling limit in waitFor and as the millisecond time-out passed to the
// simulator's own wait calls.
constexpr int kBound = 20000;  // ms; generous for a loaded machine, never reached when things work

// Waits until `condition` holds, polling; false only after the generous bound.
bool waitFor(const std::function<bool()>& condition) {
    // The deadline is fixed once, so the total wait is bounded however long each condition call
    // takes.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBound);
    // The condition is checked before the deadline. A condition that already holds returns true at
    // once with no sleep. A condition that becomes true in the last poll still counts as success.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        // A 2 ms poll keeps the test thread from spinning while the link's threads do the work
        // being waited on.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Reads the same steady clock as received_monotonic_ns, so the two can be subtracted directly in
// the age checks below.
std::int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Fills only the three fields the tests vary; `enabled` and any other fields keep CanConfig's own
// defaults.
CanConfig config(std::int32_t index = 0, std::int32_t timeoutMs = 1000, bool termination = true) {
    CanConfig c;
    c.deviceIndex = index;
    c.timeoutMs = timeoutMs;
    c.termination = termination;
    return c;
}

// The fixed timestamp 777 is what device_timestamp_us is checked against. `len` takes the full
// vector size while at most 8 bytes are copied, so a record can claim 9 bytes to test the length
// check.
TBUS_20_MSG classic(std::uint32_t id, std::uint8_t channel, std::vector<std::uint8_t> data, std::uint32_t info = 0) {
    TBUS_20_MSG m{};
    m.ts = 777;
    m.id = id;
    m.inf = info;
    m.chn = channel;
    m.len = static_cast<std::uint8_t>(data.size());
    std::copy_n(data.begin(), std::min<std::size_t>(data.size(), 8), m.dat);
    return m;
}

// Bit 4 of `inf` is the flag the link itself sets on FD frames (see the expected record in
// SendTransmitsTheFrameExactlyOnChannelOne). All 64 data bytes are filled whatever `length` says,
// wrapping past 255. For example, first 200 gives bytes 200, 201, 202, 203 at the front.
TBUS_FD_MSG fdFrame(std::uint32_t id, std::uint8_t channel, std::uint8_t length, std::uint8_t first) {
    TBUS_FD_MSG m{};
    m.ts = 4242;
    m.id = id;
    m.inf = 1u << 4;
    m.chn = channel;
    m.len = length;
    for (int i = 0; i < 64; ++i) m.dat[i] = static_cast<std::uint8_t>(first + i);
    return m;
}

// An 80-byte FD record and a 24-byte classic record are the lengths the comparisons against sizeof
// of the record types rely on. The check is EXPECT, not ASSERT, so on failure the zero-filled
// frame's bytes are still returned and compared.
std::vector<std::uint8_t> sentRecord(int adapter, int i, tbsim_frame* info = nullptr) {
    tbsim_frame frame{};
    EXPECT_EQ(tbsim_tx_get(adapter, i, &frame), 1) << i;
    if (info != nullptr) *info = frame;
    return std::vector<std::uint8_t>(frame.record, frame.record + (frame.fd ? 80 : 24));
}

// The bytes of a TBUS_20_MSG as the link must hand it to the adapter.
std::vector<std::uint8_t> classicBytes(std::uint32_t id, std::uint32_t info, std::vector<std::uint8_t> data) {
    // Channel 1 is the only channel the link transmits on. The timestamp is cleared because
    // records the link sends are expected to carry zero there.
    TBUS_20_MSG m = classic(id, 1, data, info);
    m.ts = 0;
    const auto* p = reinterpret_cast<const std::uint8_t*>(&m);
    return std::vector<std::uint8_t>(p, p + sizeof m);
}

// Standard error goes to a file while this lives, so a test can wait for lines as they come.
class StderrLines {
  public:
    // dir_ is declared before path_, so it is built first and its path is ready when path_ is
    // initialised; reordering those members would break this. stderr is flushed before the swap so
    // earlier buffered text goes to the old target.
    StderrLines() : path_(dir_.path() / "stderr.txt") {
        std::fflush(stderr);
        saved_ = dup(2);
        const int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // After dup2, descriptor 2 refers to the file, so the separate descriptor from open is no
        // longer needed and is closed.
        dup2(file, 2);
        close(file);
    }
    // The flush comes before restoring descriptor 2, so text still buffered lands in the file, not
    // on the terminal. The temporary directory is removed only after this body, once descriptor 2
    // no longer points into it.
    ~StderrLines() {
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
    }
    StderrLines(const StderrLines&) = delete;
    StderrLines& operator=(const StderrLines&) = delete;

    // The complete lines so far, without the library's board-information lines.
    std::vector<std::string> lines() const {
        // The file is reopened on every call, so each call sees everything written so far. rfind
        // with position 0 is a starts-with test on the library's "HWV=" lines.
        std::ifstream in(path_);
        std::vector<std::string> all;
        for (std::string line; std::getline(in, line);)
            if (line.rfind("HWV=", 0) != 0) all.push_back(line);
        return all;
    }
    bool waitForLines(std::size_t count) const {
        // Succeeds once at least `count` lines exist. Tests that need an exact set compare lines()
        // afterwards.
        return waitFor([&] { return lines().size() >= count; });
    }

  private:
    testing_support::TempDir dir_;
    std::filesystem::path path_;
    int saved_ = -1;
};

// These two exact lines are compared in order with the other lines on standard error. kBack names
// device 0 because every fixture adapter is opened at index 0.
const char* const kLost = "CAN receive failed; inference continues without live CAN";
const char* const kBack = "CAN device 0 reopened; live CAN resumes";

// The commands with identifier `id` the adapter has received from index `from` on.
int commandsSince(int adapter, int from, std::uint8_t id) {
    int count = 0;
    // The command count is re-read on every pass, so commands recorded while the loop runs are
    // counted too. The comparison result adds 0 or 1.
    for (int i = from; i < tbsim_cmd_count(adapter); ++i) {
        tbsim_cmd cmd{};
        count += tbsim_cmd_get(adapter, i, &cmd) == 1 && cmd.id == id;
    }
    return count;
}

// Each test starts from a reset simulator holding one adapter with these ids, which the link finds
// at index 0. TearDown resets again so no adapter, fault or recorded command leaks into the next
// test.
class CanBusTest : public testing::Test {
  protected:
    void SetUp() override {
        tbsim_reset();
        adapter_ = tbsim_add_adapter(0x04CC, 0x1240);
    }
    void TearDown() override { tbsim_reset(); }

    // Starts `bus`, which must open; returns what went to standard error besides the library's
    // own board-information line.
    static std::string start(CanBus& bus, std::string* out = nullptr) {
        // Both streams are captured around start() only. Standard output carries the open
        // announcement, standard error the failure lines, so callers can check each separately.
        testing_support::OutputCapture capturedErr(stderr);
        testing_support::OutputCapture capturedOut(stdout);
        bus.start();
        const std::string printed = capturedOut.Text();
        if (out != nullptr) *out = printed;
        std::istringstream lines(capturedErr.Text());
        std::string ours;
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("HWV=", 0) != 0) ours += line + "\n";
        return ours;
    }
    // The expected announcement uses `index`, so a link opened on a second adapter passes 1.
    static void open(CanBus& bus, int index = 0) {
        std::string out;
        EXPECT_EQ(start(bus, &out), "");
        ASSERT_EQ(bus.snapshot().status, "OPEN");
        EXPECT_NE(out.find("CAN device " + std::to_string(index) + ": CH0 receive, CH1 transmit, 500 kbps / 2 Mbps\n"),
                  std::string::npos)
            << out;
    }
    // Waits for the simulator to report the record delivered, so later waits cover only the link's
    // own handling. The ASSERT ends only this helper on failure; the calling test continues.
    void inject(std::uint8_t type, const void* record) {
        tbsim_inject(adapter_, type, record, 1);
        ASSERT_EQ(tbsim_wait_delivered(adapter_, kBound), 1);
    }
    int adapter_ = -1;
};

// Guards every other test: if the real libusb were linked, the tests would talk to hardware
// instead of the simulator.
TEST(CanBusSetup, TestsRunAgainstTheSimulatedLibusb) {
    EXPECT_STREQ(libusb_get_version()->describe, "tarnbus simulated adapter");
}

// Time-outs of 0 or below and an index of -1 are refused, whether or not the link is enabled. A 1
// ms time-out and index 31 pass. A refused case must throw exactly invalid_argument with this
// text; any other exception type escapes the loop and fails the test.
TEST(CanBusSetup, OutOfRangeConfigurationIsRejectedEvenWhenDisabled) {
    struct Case {
        bool enabled;
        std::int32_t index;
        std::int32_t timeoutMs;
        bool valid;
    };
    const Case cases[] = {{true, 0, 0, false},  {false, 0, 0, false}, {true, -1, 1000, false}, {false, -1, 1000, false},
                          {true, 0, -5, false}, {true, 0, 1, true},   {false, 31, 1, true}};
    for (const Case& c : cases) {
        CanConfig cfg = config(c.index, c.timeoutMs);
        cfg.enabled = c.enabled;
        if (c.valid) {
            EXPECT_NO_THROW(CanBus{cfg}) << c.index << " " << c.timeoutMs;
            continue;
        }
        try {
            CanBus bus(cfg);
            ADD_FAILURE() << "accepted " << c.index << " " << c.timeoutMs;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Invalid CAN configuration");
        }
    }
}

// Only the exact lowercase words clear, watch and unavailable give false. Every other string gives
// true, including the empty string, other letter case, a trailing space and an unrecognised word.
TEST(CanBusSetup, RiskLevelsMapExactlyToTheBinaryValue) {
    const std::pair<const char*, bool> cases[] = {
        {"clear", false},  {"watch", false}, {"unavailable", false}, {"warning", true}, {"danger", true},
        {"unknown", true}, {"", true},       {"Clear", true},        {"clear ", true},  {"WATCH", true}};
    for (const auto& [level, asserted] : cases) EXPECT_EQ(vys::assertedRisk(level), asserted) << '"' << level << '"';
}

// A link that was never started still reports a full snapshot: every position -1, an age of -1 as
// "never received", and all counters zero.
TEST(CanBusSetup, UnstartedLinkReportsInitialState) {
    for (const bool enabled : {true, false}) {
        CanConfig cfg = config();
        cfg.enabled = enabled;
        const CanBus bus(cfg);
        const CanSnapshot s = bus.snapshot();
        EXPECT_EQ(s.source, "live");
        EXPECT_EQ(s.status, enabled ? "STARTING" : "DISABLED");
        for (const auto& ch : s.channels) {
            EXPECT_EQ(ch.positions, (std::array<std::int32_t, 4>{-1, -1, -1, -1}));
            EXPECT_FALSE(ch.valid);
            EXPECT_EQ(ch.received, 0u);
            EXPECT_EQ(ch.age_ms, -1.0);
        }
        EXPECT_EQ(s.received + s.transmitted + s.transmit_errors + s.receive_errors, 0u);
    }
}

// A disabled link makes no USB calls at all. queueRisk returns false without counting, while the
// refused send adds one transmit error. Starting a second time throws logic_error even after join.
TEST_F(CanBusTest, DisabledLinkNeverTouchesTheAdapter) {
    CanConfig cfg = config();
    cfg.enabled = false;
    CanBus bus(cfg);
    const int calls = tbsim_usb_calls();
    bus.start();
    EXPECT_FALSE(bus.queueRisk("danger"));
    CanFrame frame{1, 0x100, false, false, false, {1, 2}};
    EXPECT_FALSE(bus.send(frame));
    bus.join();
    EXPECT_EQ(tbsim_usb_calls(), calls);
    const CanSnapshot s = bus.snapshot();
    EXPECT_EQ(s.status, "DISABLED");
    EXPECT_EQ(s.transmit_errors, 1u);
    EXPECT_EQ(s.transmitted, 0u);
    EXPECT_THROW(bus.start(), std::logic_error);
}

// start() does not throw when no adapter is present: it prints one line and leaves the link
// UNAVAILABLE. After a failed open the index is released, so the second link gets the same open
// failure instead of the ownership error.
TEST_F(CanBusTest, MissingAdapterLeavesTheLinkUnavailableAndReleasesTheIndex) {
    tbsim_reset();  // no adapter at all
    CanBus bus(config());
    const std::string err = start(bus);
    EXPECT_EQ(err, "CAN unavailable; inference continues: VCI_OpenDevice failed\n");
    CanSnapshot s = bus.snapshot();
    EXPECT_EQ(s.status, "UNAVAILABLE");
    EXPECT_EQ(s.source, "live");
    EXPECT_FALSE(s.channels[0].valid);
    EXPECT_FALSE(bus.queueRisk("danger"));
    EXPECT_FALSE(bus.send(CanFrame{1, 0x1F6, false, false, false, {0x11}}));
    EXPECT_EQ(bus.snapshot().transmit_errors, 1u);
    {
        // The claim was dropped: another link may take the index.
        CanBus other(config());
        EXPECT_EQ(start(other), "CAN unavailable; inference continues: VCI_OpenDevice failed\n");
    }
    bus.join();
    EXPECT_EQ(bus.snapshot().status, "STOPPED");
}

// Each configuration command is made to fail once in turn. The expected line names the step that
// failed, and the simulator shows the device left closed with no frame sent.
TEST_F(CanBusTest, FailedConfigurationStepsLeaveTheAdapterClosedAndReset) {
    struct Case {
        int command;
        const char* message;
    };
    const Case cases[] = {
        {0x11, "VCI_InitCAN failed"}, {0x18, "CAN termination configuration failed"}, {0x12, "VCI_StartCAN failed"}};
    for (const Case& c : cases) {
        tbsim_reset();
        adapter_ = tbsim_add_adapter(0x04CC, 0x1240);
        tbsim_set_ack_fault(adapter_, c.command, TBSIM_ACK_ERR, 1, 1);
        CanBus bus(config());
        EXPECT_EQ(start(bus), std::string("CAN unavailable; inference continues: ") + c.message + "\n");
        EXPECT_EQ(bus.snapshot().status, "UNAVAILABLE");
        EXPECT_FALSE(bus.queueRisk("clear"));
        // The device was closed (command 0x02) and both channels are reset.
        tbsim_cmd last{};
        ASSERT_EQ(tbsim_cmd_get(adapter_, tbsim_cmd_count(adapter_) - 1, &last), 1);
        EXPECT_EQ(last.id, 0x02) << c.message;
        for (int ch : {0, 1}) EXPECT_EQ(tbsim_channel_state(adapter_, ch), 0) << c.message;
        EXPECT_EQ(tbsim_tx_count(adapter_), 0);
    }
    // The index is free again.
    tbsim_reset();
    // Opening successfully on a fresh adapter after the failures shows that none of the failed
    // starts kept index 0 claimed.
    adapter_ = tbsim_add_adapter(0x04CC, 0x1240);
    CanBus bus(config());
    open(bus);
}

// The expected order is: channel 0 initialised, then its termination; channel 1 the same; then
// start on channel 0, then on channel 1. Only the termination byte depends on the flag; the 20
// initialisation bytes are compared as they stand.
TEST_F(CanBusTest, OpenConfiguresBothChannelsInOrderAndJoinResetsThem) {
    for (const bool termination : {true, false}) {
        tbsim_reset();
        adapter_ = tbsim_add_adapter(0x04CC, 0x1240);
        CanBus bus(config(0, 1000, termination));
        open(bus);
        // State 2 after open and state 0 after join are the simulator's values for both channels
        // running and both reset.
        EXPECT_EQ(tbsim_channel_state(adapter_, 0), 2);
        EXPECT_EQ(tbsim_channel_state(adapter_, 1), 2);
        const std::uint8_t init[20] = {0x00, 0x87, 0x93, 0x03, 0, 0, 0, 0, 14, 3, 2, 0, 5, 0, 10, 2, 2, 0, 1, 0};
        const std::uint8_t term = termination ? 0x55 : 0xAA;
        struct Expected {
            std::uint8_t id;
            std::uint8_t channel;
            std::vector<std::uint8_t> data;
        };
        const Expected expected[] = {{0x11, 0, {init, init + 20}},
                                     {0x18, 0, {term}},
                                     {0x11, 1, {init, init + 20}},
                                     {0x18, 1, {term}},
                                     {0x12, 0, {}},
                                     {0x12, 1, {}}};
        // The configuration commands follow the open sequence's own commands.
        std::vector<tbsim_cmd> config;
        for (int i = 0; i < tbsim_cmd_count(adapter_); ++i) {
            tbsim_cmd cmd{};
            ASSERT_EQ(tbsim_cmd_get(adapter_, i, &cmd), 1);
            // (0x15 is the link's periodic status query, not configuration)
            if (cmd.id >= 0x11 && cmd.id <= 0x18 && cmd.id != 0x15) config.push_back(cmd);
        }
        ASSERT_EQ(config.size(), std::size(expected));
        for (std::size_t i = 0; i < config.size(); ++i) {
            EXPECT_EQ(config[i].id, expected[i].id) << i;
            EXPECT_EQ(config[i].channel, expected[i].channel) << i;
            ASSERT_EQ(config[i].length, expected[i].data.size()) << i;
            EXPECT_EQ(std::vector<std::uint8_t>(config[i].data, config[i].data + config[i].length), expected[i].data)
                << i;
        }
        bus.join();
        EXPECT_EQ(bus.snapshot().status, "STOPPED");
        EXPECT_EQ(tbsim_channel_state(adapter_, 0), 0);
        EXPECT_EQ(tbsim_channel_state(adapter_, 1), 0);
        tbsim_cmd last{};
        ASSERT_EQ(tbsim_cmd_get(adapter_, tbsim_cmd_count(adapter_) - 1, &last), 1);
        EXPECT_EQ(last.id, 0x02);
    }
}

// A 50 ms time-out keeps the lapse into invalid short. Positions come from the first four data
// bytes: 0x00, 0xFF, 0x10, 0x7F give 0, 255, 16, 127, and the trailing 9, 9 are ignored.
TEST_F(CanBusTest, DoorPositionFrameFillsChannelZeroAndAges) {
    CanBus bus(config(0, 50));
    open(bus);
    const TBUS_20_MSG frame = classic(0x391, 0, {0x00, 0xFF, 0x10, 0x7F, 9, 9});
    const std::int64_t injectedNs = steadyNs();
    inject(0xF1, &frame);
    ASSERT_TRUE(waitFor([&] { return bus.snapshot().channels[0].received == 1; }));
    const std::int64_t beforeNs = steadyNs();
    const CanSnapshot first = bus.snapshot();
    const std::int64_t afterNs = steadyNs();
    const auto& ch = first.channels[0];
    // Reception is stamped on the steady clock; the age is the time since, in milliseconds.
    EXPECT_GE(ch.received_monotonic_ns, injectedNs);
    EXPECT_LE(ch.received_monotonic_ns, beforeNs);
    // The snapshot computes the age somewhere between beforeNs and afterNs, so its value must fall
    // between the two differences. For example, reception at 1,000,000 ns and beforeNs of
    // 3,000,000 ns give a lower bound of 2.0 ms.
    EXPECT_GE(ch.age_ms, static_cast<double>(beforeNs - ch.received_monotonic_ns) * 1e-6);
    EXPECT_LE(ch.age_ms, static_cast<double>(afterNs - ch.received_monotonic_ns) * 1e-6);
    EXPECT_EQ(ch.positions, (std::array<std::int32_t, 4>{0, 255, 16, 127}));
    EXPECT_FALSE(ch.fd);
    EXPECT_FALSE(ch.extended);
    EXPECT_EQ(ch.device_timestamp_us, 777u);
    EXPECT_GT(ch.received_monotonic_ns, 0);
    EXPECT_GE(ch.age_ms, 0.0);
    EXPECT_EQ(first.received, 1u);
    EXPECT_EQ(first.receive_errors, 0u);
    // CH1 is never updated.
    EXPECT_EQ(first.channels[1].received, 0u);
    EXPECT_EQ(first.channels[1].age_ms, -1.0);
    EXPECT_FALSE(first.channels[1].valid);
    // Validity is only checked if the first read was still inside the 50 ms time-out, since a
    // loaded machine may already be past it.
    if (ch.age_ms <= 50) {
        EXPECT_TRUE(ch.valid);
    }

    // Age grows; validity lapses once it passes the time-out.
    CanSnapshot later;
    ASSERT_TRUE(waitFor([&] {
        later = bus.snapshot();
        return later.channels[0].age_ms > 50.0;
    }));
    EXPECT_GT(later.channels[0].age_ms, ch.age_ms);
    EXPECT_FALSE(later.channels[0].valid);
    EXPECT_EQ(later.channels[0].received_monotonic_ns, ch.received_monotonic_ns);

    // A fresh frame makes it valid again until the link stops.
    inject(0xF1, &frame);
    ASSERT_TRUE(waitFor([&] { return bus.snapshot().channels[0].received == 2; }));
    // requestStop alone clears validity at once, before the threads have ended. The positions
    // survive the stop.
    bus.requestStop();
    EXPECT_FALSE(bus.snapshot().channels[0].valid);
    bus.join();
    const CanSnapshot stopped = bus.snapshot();
    EXPECT_FALSE(stopped.channels[0].valid);
    EXPECT_EQ(stopped.channels[0].positions, (std::array<std::int32_t, 4>{0, 255, 16, 127}));
}

TEST_F(CanBusTest, ValidWhileFreshAndOpen) {
    // 600000 ms is ten minutes, so only the link being closed, not the frame's age, can make the
    // channel invalid here.
    CanBus bus(config(0, 600000));  // a time-out no test run reaches
    open(bus);
    const TBUS_20_MSG frame = classic(0x391, 0, {1, 2, 3, 4});
    inject(0xF1, &frame);
    ASSERT_TRUE(waitFor([&] { return bus.snapshot().channels[0].received == 1; }));
    EXPECT_TRUE(bus.snapshot().channels[0].valid);
    bus.join();
    EXPECT_FALSE(bus.snapshot().channels[0].valid);
}

// The `received` column is the change in the total received counter apart from the marker. The
// `errors` column is the change in receive_errors. For example, a 0x391 with three bytes counts as
// received and as an error but leaves the channel's positions untouched. A nine-byte classic
// record counts only as an error.
TEST_F(CanBusTest, ReceivedRecordsAreCheckedBeforeTheyCount) {
    CanBus bus(config());
    open(bus);
    // Each record is followed by a 0x391 marker with fresh positions, so its effect is complete
    // once the marker shows; the marker itself adds one to both received counters.
    struct Case {
        const char* what;
        std::uint8_t type;  // packet type: 0xF1 classic, 0xF2 FD, 0xF3 error, 0xF4 LIN
        TBUS_20_MSG classicRecord;
        TBUS_FD_MSG fdRecord;
        std::uint64_t received;
        std::uint64_t errors;
    };
    TBUS_20_MSG errorOn0{}, errorOn2{};
    errorOn0.chn = 0;
    errorOn2.chn = 2;
    // A LIN record's 24 bytes: byte 8 its channel, bit 1 of bytes 10-11 marks an error record.
    const TBUS_20_MSG linData = classic(0x10, 0, {}, 0);
    const TBUS_20_MSG linError = classic(0x10, 0, {}, 2u << 16);
    const Case cases[] = {
        {"short 0x391", 0xF1, classic(0x391, 0, {1, 2, 3}), {}, 1, 1},
        {"classic of 8", 0xF1, classic(0x100, 0, {1, 2, 3, 4, 5, 6, 7, 8}), {}, 1, 0},
        {"FD of 64", 0xF2, {}, fdFrame(0x100, 0, 64, 0), 1, 0},
        {"identifier 0x7FF", 0xF1, classic(0x7FF, 0, {1}), {}, 1, 0},
        {"extended 0x1FFFFFFF", 0xF1, classic(0x1FFFFFFF, 0, {1}, 1u << 9), {}, 1, 0},
        {"LIN data record", 0xF4, linData, {}, 0, 0},
        {"LIN error record", 0xF4, linError, {}, 0, 0},
        {"0x391 on channel 1", 0xF1, classic(0x391, 1, {1, 2, 3, 4}), {}, 0, 0},
        {"other identifier", 0xF1, classic(0x100, 0, {1}), {}, 1, 0},
        {"classic longer than 8", 0xF1, classic(0x100, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9}), {}, 0, 1},
        {"FD longer than 64", 0xF2, {}, fdFrame(0x100, 0, 65, 0), 0, 1},
        {"identifier 0x800", 0xF1, classic(0x800, 0, {1}), {}, 0, 1},
        {"extended 0x800", 0xF1, classic(0x800, 0, {1}, 1u << 9), {}, 1, 0},
        {"extended 0x20000000", 0xF1, classic(0x20000000, 0, {1}, 1u << 9), {}, 0, 1},
        {"info bit 8", 0xF1, classic(0x391, 0, {1, 2, 3, 4}, 1u << 8), {}, 0, 0},
        {"info bit 10", 0xF1, classic(0x391, 0, {1, 2, 3, 4}, 1u << 10), {}, 0, 0},
        {"info bit 13", 0xF1, classic(0x100, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 1u << 13), {}, 0, 0},
        {"error record on channel 0", 0xF3, errorOn0, {}, 0, 1},
        {"error record on channel 2", 0xF3, errorOn2, {}, 0, 0},
    };
    // Each case's marker carries a new value, 1 to 19, in all four bytes. Waiting for positions[0]
    // to equal it shows the preceding record has already been handled.
    std::uint8_t mark = 0;
    for (const Case& c : cases) {
        const CanSnapshot before = bus.snapshot();
        const std::uint64_t positionsBefore = before.channels[0].received;
        // FD cases pass their TBUS_FD_MSG and every other type passes the classic record, so the
        // simulator reads the layout that matches the packet type.
        inject(c.type, c.type == 0xF2 ? static_cast<const void*>(&c.fdRecord) : &c.classicRecord);
        ++mark;
        const TBUS_20_MSG marker = classic(0x391, 0, {mark, mark, mark, mark});
        inject(0xF1, &marker);
        ASSERT_TRUE(waitFor([&] { return bus.snapshot().channels[0].positions[0] == mark; })) << c.what;
        const CanSnapshot after = bus.snapshot();
        EXPECT_EQ(after.received - before.received, c.received + 1) << c.what;
        EXPECT_EQ(after.receive_errors - before.receive_errors, c.errors) << c.what;
        // Exactly one channel-0 update per case, the marker's, shows that no test record,
        // including the short 0x391, the FD one and the one on channel 1, changed the positions.
        EXPECT_EQ(after.channels[0].received - positionsBefore, 1u) << c.what;
    }
}

// 300 records plus the marker must give exactly 301, so a batch read twice or a record dropped
// between batches changes the count.
TEST_F(CanBusTest, ABacklogOfRecordsIsReadInFullBatchesAndCountedOnce) {
    CanBus bus(config());
    open(bus);
    // More than two of the link's receive batches at once: full batches and a short last one.
    const std::vector<TBUS_20_MSG> backlog(300, classic(0x100, 0, {1}));
    tbsim_inject(adapter_, 0xF1, backlog.data(), static_cast<int>(backlog.size()));
    const TBUS_20_MSG marker = classic(0x391, 0, {7, 7, 7, 7});
    inject(0xF1, &marker);
    ASSERT_TRUE(waitFor([&] { return bus.snapshot().channels[0].received == 1; }));
    const CanSnapshot s = bus.snapshot();
    EXPECT_EQ(s.status, "OPEN");
    EXPECT_EQ(s.received, 301u);
    EXPECT_EQ(s.receive_errors, 0u);
}

// The FD frame is 12 bytes long starting at 200, so positions read 200 to 203 and the device
// timestamp is fdFrame's 4242. Bit 9 of `inf` marks the second frame as extended.
TEST_F(CanBusTest, PositionFramesMayBeFdOrExtended) {
    CanBus bus(config());
    open(bus);
    const TBUS_FD_MSG fd = fdFrame(0x391, 0, 12, 200);
    inject(0xF2, &fd);
    ASSERT_TRUE(waitFor([&] { return bus.snapshot().channels[0].received == 1; }));
    CanSnapshot s = bus.snapshot();
    EXPECT_EQ(s.channels[0].positions, (std::array<std::int32_t, 4>{200, 201, 202, 203}));
    EXPECT_TRUE(s.channels[0].fd);
    EXPECT_FALSE(s.channels[0].extended);
    EXPECT_EQ(s.channels[0].device_timestamp_us, 4242u);

    const TBUS_20_MSG extended = classic(0x391, 0, {5, 6, 7, 8}, 1u << 9);
    inject(0xF1, &extended);
    ASSERT_TRUE(waitFor([&] { return bus.snapshot().channels[0].received == 2; }));
    s = bus.snapshot();
    EXPECT_EQ(s.channels[0].positions, (std::array<std::int32_t, 4>{5, 6, 7, 8}));
    EXPECT_FALSE(s.channels[0].fd);
    EXPECT_TRUE(s.channels[0].extended);
    EXPECT_EQ(s.received, 2u);
    EXPECT_EQ(s.receive_errors, 0u);
}

// Levels become a binary value, and a frame goes out only for the first value or a change. The
// first clear is sent; the second clear is not; warning flips to true; danger stays true; watch
// flips back; unavailable stays false; danger flips again. That makes four frames.
TEST_F(CanBusTest, RiskFramesGoOutForTheFirstStateAndEveryChange) {
    CanBus bus(config());
    open(bus);
    // Each step: the level queued and the number of risk frames sent once it has been handled.
    const std::pair<const char*, int> steps[] = {{"clear", 1}, {"clear", 1},       {"warning", 2}, {"danger", 2},
                                                 {"watch", 3}, {"unavailable", 3}, {"danger", 4}};
    for (const auto& [level, frames] : steps) {
        EXPECT_TRUE(bus.queueRisk(level)) << level;
        ASSERT_EQ(tbsim_wait_tx(adapter_, frames, kBound), 1) << level;
    }
    bus.join();
    ASSERT_EQ(tbsim_tx_count(adapter_), 4);
    // 0x00 is sent for false and 0x11 for true, in the first byte of an eight-byte frame with
    // identifier 0x1F6.
    const std::uint8_t payload[] = {0x00, 0x11, 0x00, 0x11};
    for (int i = 0; i < 4; ++i) {
        tbsim_frame info{};
        EXPECT_EQ(sentRecord(adapter_, i, &info), classicBytes(0x1F6, 0, {payload[i], 0, 0, 0, 0, 0, 0, 0})) << i;
        EXPECT_EQ(info.channel, 1) << i;
        EXPECT_EQ(info.fd, 0) << i;
        EXPECT_EQ(info.queued, 0) << i;
    }
    const CanSnapshot s = bus.snapshot();
    EXPECT_EQ(s.transmitted, 4u);
    EXPECT_EQ(s.transmit_errors, 0u);
    // Once joined, the link takes no more levels.
    EXPECT_FALSE(bus.queueRisk("danger"));
}

// danger is sent first (0x11). clear and then warning are queued while that send waits, so the
// value is back to true when the send returns and nothing more goes out. Then watch gives a second
// frame, 0x00.
TEST_F(CanBusTest, StateThatFlipsAndReturnsDuringATransmissionSendsNothing) {
    CanBus bus(config());
    open(bus);
    // The adapter holds its answer to the first frame back for long enough that both later
    // levels are queued while the transmit thread still waits in the library.
    tbsim_script_tx_ack(adapter_, -1, 2000, 0);
    EXPECT_TRUE(bus.queueRisk("danger"));
    // Waiting for the first frame packet to reach the adapter ensures the next two levels are
    // queued after that send has begun.
    ASSERT_TRUE(waitFor([&] { return tbsim_out_count(adapter_, 0x02) == 1; }));
    EXPECT_TRUE(bus.queueRisk("clear"));
    EXPECT_TRUE(bus.queueRisk("warning"));
    ASSERT_TRUE(waitFor([&] { return bus.snapshot().transmitted == 1; }));
    EXPECT_TRUE(bus.queueRisk("watch"));  // a real change still goes out
    ASSERT_EQ(tbsim_wait_tx(adapter_, 2, kBound), 1);
    bus.join();
    ASSERT_EQ(tbsim_tx_count(adapter_), 2);
    EXPECT_EQ(sentRecord(adapter_, 0), classicBytes(0x1F6, 0, {0x11, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(sentRecord(adapter_, 1), classicBytes(0x1F6, 0, {0x00, 0, 0, 0, 0, 0, 0, 0}));
}

// The refused danger still becomes the last value: warning maps to the same true and sends
// nothing. clear is a change and goes out as 0x00.
TEST_F(CanBusTest, RefusedRiskFrameIsCountedAndNeverRetried) {
    CanBus bus(config());
    open(bus);
    tbsim_script_tx_ack(adapter_, 0, 0, 0);  // the adapter takes none of the next packet's frames
    EXPECT_TRUE(bus.queueRisk("danger"));
    ASSERT_TRUE(waitFor([&] { return bus.snapshot().transmit_errors == 1; }));
    EXPECT_TRUE(bus.queueRisk("warning"));  // the same binary value: nothing new
    EXPECT_TRUE(bus.queueRisk("clear"));
    ASSERT_EQ(tbsim_wait_tx(adapter_, 1, kBound), 1);
    bus.join();
    // Two frame packets in all: the refused one and the change; no retry in between.
    EXPECT_EQ(tbsim_out_count(adapter_, 0x02), 2);
    ASSERT_EQ(tbsim_tx_count(adapter_), 1);
    EXPECT_EQ(sentRecord(adapter_, 0), classicBytes(0x1F6, 0, {0, 0, 0, 0, 0, 0, 0, 0}));
    const CanSnapshot s = bus.snapshot();
    EXPECT_EQ(s.transmitted, 1u);
    EXPECT_EQ(s.transmit_errors, 1u);
}

// Invalid frames throw instead of returning false, so neither counter moves and no frame packet
// reaches the adapter. The fields are channel, identifier, FD, extended, BRS and data. Only
// channel 1 is accepted. A standard identifier must be at most 0x7FF and an extended one at most
// 0x1FFFFFFF. BRS is accepted only with FD.
TEST_F(CanBusTest, InvalidFramesAreRejectedBeforeAnythingIsCounted) {
    CanBus bus(config());
    open(bus);
    const char* const kIdMessage = "Invalid CAN channel, identifier or BRS flag";
    const char* const kLengthMessage = "Invalid CAN/CANFD payload length";
    struct Case {
        CanFrame frame;
        const char* message;
    };
    const Case cases[] = {
        {{0, 0x100, false, false, false, {1}}, kIdMessage},
        {{2, 0x100, false, false, false, {1}}, kIdMessage},
        {{1, 0x800, false, false, false, {1}}, kIdMessage},
        {{1, 0x20000000, false, true, false, {1}}, kIdMessage},
        {{1, 0x100, false, false, true, {1}}, kIdMessage},
        {{1, 0x100, false, false, false, std::vector<std::uint8_t>(9)}, kLengthMessage},
        {{1, 0x100, true, false, false, std::vector<std::uint8_t>(9)}, kLengthMessage},
        {{1, 0x100, true, false, true, std::vector<std::uint8_t>(13)}, kLengthMessage},
        {{1, 0x100, true, false, false, std::vector<std::uint8_t>(65)}, kLengthMessage},
        // The identifier check comes first.
        {{0, 0x100, true, false, false, std::vector<std::uint8_t>(13)}, kIdMessage},
    };
    for (const Case& c : cases) {
        try {
            bus.send(c.frame);
            ADD_FAILURE() << "accepted channel " << c.frame.channel << " id " << c.frame.id;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message) << c.frame.channel << " " << c.frame.id << " " << c.frame.data.size();
        }
    }
    const CanSnapshot s = bus.snapshot();
    EXPECT_EQ(s.transmitted + s.transmit_errors, 0u);
    EXPECT_EQ(tbsim_out_count(adapter_, 0x02), 0);
}

// send is synchronous: the transmit count is 3 as soon as the three calls return, with no waiting.
TEST_F(CanBusTest, SendTransmitsTheFrameExactlyOnChannelOne) {
    CanBus bus(config());
    open(bus);
    std::vector<std::uint8_t> payload(12);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(0xA0 + i);
    EXPECT_TRUE(bus.send(CanFrame{1, 0x1ABCDEF, true, true, true, payload}));
    EXPECT_TRUE(bus.send(CanFrame{1, 0x7FF, false, false, false, {1, 2, 3}}));
    EXPECT_TRUE(bus.send(CanFrame{1, 0x123, true, false, false, {}}));
    ASSERT_EQ(tbsim_tx_count(adapter_), 3);

    tbsim_frame info{};
    const std::vector<std::uint8_t> fd = sentRecord(adapter_, 0, &info);
    EXPECT_EQ(info.fd, 1);
    EXPECT_EQ(info.channel, 1);
    TBUS_FD_MSG expected{};
    expected.id = 0x1ABCDEF;
    // In the sent FD record, bit 9 of `inf` marks extended, bit 11 BRS and bit 4 FD, with the
    // timestamp left at zero.
    expected.inf = (1u << 9) | (1u << 11) | (1u << 4);
    expected.chn = 1;
    expected.len = 12;
    std::memcpy(expected.dat, payload.data(), payload.size());
    const auto* e = reinterpret_cast<const std::uint8_t*>(&expected);
    EXPECT_EQ(fd, std::vector<std::uint8_t>(e, e + sizeof expected));

    EXPECT_EQ(sentRecord(adapter_, 1, &info), classicBytes(0x7FF, 0, {1, 2, 3}));
    EXPECT_EQ(info.fd, 0);
    const std::vector<std::uint8_t> empty = sentRecord(adapter_, 2, &info);
    EXPECT_EQ(info.fd, 1);
    // Byte 15 is where these comparisons find `len` and byte 8 where they find the low byte of
    // `inf`, so 0x10 is the FD bit of an empty FD frame.
    EXPECT_EQ(empty[15], 0);  // length
    EXPECT_EQ(empty[8], 0x10);

    // When the adapter takes none of the next packet's frames, send returns false, counts one
    // error and leaves the transmit count at 3.
    tbsim_script_tx_ack(adapter_, 0, 0, 0);
    EXPECT_FALSE(bus.send(CanFrame{1, 0x100, false, false, false, {1}}));
    const CanSnapshot s = bus.snapshot();
    EXPECT_EQ(s.transmitted, 3u);
    EXPECT_EQ(s.transmit_errors, 1u);
    EXPECT_EQ(tbsim_tx_count(adapter_), 3);

    // After join, send still counts its refusal as a transmit error.
    bus.join();
    EXPECT_FALSE(bus.send(CanFrame{1, 0x100, false, false, false, {1}}));
    EXPECT_EQ(bus.snapshot().transmit_errors, 2u);
}

TEST_F(CanBusTest, FramesAtEveryLimitAreSent) {
    CanBus bus(config());
    open(bus);
    std::vector<CanFrame> frames = {
        {1, 0x7FF, false, false, false, std::vector<std::uint8_t>(8)},
        {1, 0x1FFFFFFF, false, true, false, {1}},
    };
    // Together with the two classic frames, these are every accepted FD length from 0 to 64, with
    // extended and BRS set and the largest identifier.
    for (const std::size_t length : {0, 1, 7, 8, 12, 16, 20, 24, 32, 48, 64})
        frames.push_back({1, 0x1FFFFFFF, true, true, true, std::vector<std::uint8_t>(length, 0x5A)});
    for (const CanFrame& frame : frames) EXPECT_TRUE(bus.send(frame)) << frame.id << " " << frame.data.size();
    ASSERT_EQ(tbsim_tx_count(adapter_), static_cast<int>(frames.size()));
    tbsim_frame info{};
    const std::vector<std::uint8_t> longest = sentRecord(adapter_, static_cast<int>(frames.size()) - 1, &info);
    EXPECT_EQ(info.fd, 1);
    EXPECT_EQ(longest[15], 64);  // length
    // Byte 79 is the last of 64 data bytes in the 80-byte FD record, so the full payload reached
    // the adapter.
    EXPECT_EQ(longest[79], 0x5A);
}

// A started link claims its index for the whole process. A second start on the same object and a
// start on another object with that index both throw logic_error. The second adapter added becomes
// index 1, which is why `other` transmits through `second`.
TEST_F(CanBusTest, OneStartedLinkOwnsAnAdapterIndexPerProcess) {
    const int second = tbsim_add_adapter(0x04CC, 0x1240);
    CanBus first(config(0));
    open(first);
    EXPECT_THROW(first.start(), std::logic_error);
    {
        CanBus rival(config(0));
        try {
            rival.start();
            ADD_FAILURE() << "a second link took index 0";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "CAN device already owned by another pipeline");
        }
    }
    // Other indices are independent; the rival's end did not drop the first link's claim.
    CanBus other(config(1));
    open(other, 1);
    EXPECT_TRUE(other.send(CanFrame{1, 0x55, false, false, false, {7}}));
    EXPECT_EQ(tbsim_tx_count(second), 1);
    // Neither the rival's destruction nor this temporary's releases index 0 while `first` holds
    // it; only first.join() does.
    EXPECT_THROW(CanBus(config(0)).start(), std::logic_error);

    first.join();
    CanBus again(config(0));
    open(again);
    EXPECT_TRUE(again.queueRisk("danger"));
    ASSERT_EQ(tbsim_wait_tx(adapter_, 1, kBound), 1);
}

// A failed receive call sets ERROR, counts one receive error and clears validity. It keeps the
// last positions and stops taking frames. Sends are refused and counted from then on; refused risk
// levels are not counted.
TEST_F(CanBusTest, FailedReceiveCallEndsLiveCanButNotTheLink) {
    CanBus bus(config());
    open(bus);
    const TBUS_20_MSG frame = classic(0x391, 0, {1, 2, 3, 4});
    inject(0xF1, &frame);
    ASSERT_TRUE(waitFor([&] { return bus.snapshot().channels[0].received == 1; }));
    testing_support::OutputCapture capturedErr(stderr);
    failReceive = true;
    const bool failed = waitFor([&] { return bus.snapshot().status == "ERROR"; });
    // The flag is cleared, and the link joined, before any ASSERT can end the test, so a failure
    // can't leave receives failing for later tests.
    failReceive = false;
    CanSnapshot s = bus.snapshot();
    // Nothing goes out once the link is no longer open, and that is counted.
    const bool queued = bus.queueRisk("danger");
    const bool sent = bus.send(CanFrame{1, 0x100, false, false, false, {1}});
    // The receive thread has ended: later frames are not taken.
    inject(0xF1, &frame);
    bus.join();  // the failure line is complete once the thread has ended
    const std::string err = capturedErr.Text();
    ASSERT_TRUE(failed);
    EXPECT_EQ(err, "CAN receive failed; inference continues without live CAN\n");
    EXPECT_EQ(s.receive_errors, 1u);
    EXPECT_FALSE(s.channels[0].valid);
    EXPECT_EQ(s.channels[0].positions[3], 4);
    EXPECT_FALSE(queued);
    EXPECT_FALSE(sent);
    s = bus.snapshot();
    EXPECT_EQ(s.transmit_errors, 1u);
    EXPECT_EQ(s.status, "STOPPED");
    EXPECT_EQ(s.channels[0].received, 1u);
    EXPECT_EQ(tbsim_tx_count(adapter_), 0);
}

// The delay doubles from 500 ms with each failed attempt and is capped at 5000: 3 failures give
// 4000 ms, and 4 would give 8000, so it stays at 5000.
TEST(CanBusSetup, ReopenAttemptsBackOffToFiveSeconds) {
    const std::pair<int, int> cases[] = {{0, 500}, {1, 1000}, {2, 2000}, {3, 4000}, {4, 5000}, {5, 5000}, {60, 5000}};
    for (const auto& [failed, ms] : cases) EXPECT_EQ(vys::reopenDelay(failed).count(), ms) << failed;
}

// In the first case, clear was sent before and danger queued during the outage. Once the adapter
// is back, clear queued twice still sends one 0x00 frame. In the second case warning sends one
// 0x11. Either way the repeated level adds no third frame.
TEST_F(CanBusTest, UnpluggedAdapterIsReopenedOnItsReturnAndTheCurrentRiskGoesOutOnce) {
    struct Case {
        const char* before;  // sent before the unplug
        const char* during;  // queued while the adapter is away
        const char* after;   // queued twice once it is back
        std::uint8_t sentBefore;
        std::uint8_t sentAfter;
    };
    // The current level goes out after the return even when it equals the last frame before.
    const Case cases[] = {{"clear", "danger", "clear", 0x00, 0x00}, {"clear", "clear", "warning", 0x00, 0x11}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.before) + " " + c.during + " " + c.after);
        tbsim_reset();
        adapter_ = tbsim_add_adapter(0x04CC, 0x1240);
        CanBus bus(config());
        open(bus);
        const TBUS_20_MSG door = classic(0x391, 0, {1, 2, 3, 4});
        inject(0xF1, &door);
        ASSERT_TRUE(waitFor([&] { return bus.snapshot().channels[0].valid; }));
        EXPECT_TRUE(bus.queueRisk(c.before));
        // Acknowledged, not just taken: an unplug before the acknowledgement would lose it.
        ASSERT_TRUE(waitFor([&] { return bus.snapshot().transmitted == 1; }));

        const StderrLines err;
        tbsim_unplug(adapter_);
        ASSERT_TRUE(waitFor([&] { return bus.snapshot().status == "ERROR"; }));
        EXPECT_FALSE(bus.snapshot().channels[0].valid);
        EXPECT_FALSE(bus.queueRisk(c.during));
        EXPECT_FALSE(bus.send(CanFrame{1, 0x100, false, false, false, {1}}));
        // The index stays this link's through the outage.
        EXPECT_THROW(CanBus(config()).start(), std::logic_error);
        // Failed attempts go on after the first one's line, without further lines.
        ASSERT_TRUE(err.waitForLines(2));
        const int calls = tbsim_usb_calls();
        // Waiting for further USB calls after the second line shows that failed attempts continue,
        // so the exact line list at the end also proves they printed nothing more.
        ASSERT_TRUE(waitFor([&] { return tbsim_usb_calls() > calls; }));
        // The command count is taken before the replug, so commandsSince counts only the commands
        // of the reopen.
        const int replugged = tbsim_cmd_count(adapter_);
        tbsim_replug(adapter_);
        ASSERT_TRUE(waitFor([&] { return bus.snapshot().status == "OPEN"; }));
        EXPECT_EQ(tbsim_channel_state(adapter_, 0), 2);
        EXPECT_EQ(tbsim_channel_state(adapter_, 1), 2);
        EXPECT_EQ(commandsSince(adapter_, replugged, 0x01), 1);  // opened once

        EXPECT_TRUE(bus.queueRisk(c.after));
        EXPECT_TRUE(bus.queueRisk(c.after));
        ASSERT_EQ(tbsim_wait_tx(adapter_, 2, kBound), 1);
        inject(0xF1, &door);
        EXPECT_TRUE(waitFor([&] { return bus.snapshot().channels[0].valid; }));
        bus.join();
        EXPECT_EQ(err.lines(),
                  (std::vector<std::string>{kLost, "CAN reopen failed; retrying: VCI_OpenDevice failed", kBack}));
        ASSERT_EQ(tbsim_tx_count(adapter_), 2);
        EXPECT_EQ(sentRecord(adapter_, 0), classicBytes(0x1F6, 0, {c.sentBefore, 0, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(sentRecord(adapter_, 1), classicBytes(0x1F6, 0, {c.sentAfter, 0, 0, 0, 0, 0, 0, 0}));
        const CanSnapshot s = bus.snapshot();
        EXPECT_EQ(s.status, "STOPPED");
        EXPECT_EQ(s.transmitted, 2u);
        EXPECT_EQ(s.transmit_errors, 1u);  // the frame sent during the outage
        EXPECT_EQ(s.channels[0].received, 2u);
    }
}

// An open failure and then an initialisation failure are different reasons, so each gets its own
// line. The failed initialisation leads to one close and a second open before the link is back.
TEST_F(CanBusTest, EachNewReasonForAFailedReopenGetsOneLine) {
    CanBus bus(config());
    open(bus);
    const StderrLines err;
    tbsim_unplug(adapter_);
    ASSERT_TRUE(err.waitForLines(2));
    // Back, but the first configuration command after the return is refused.
    tbsim_set_ack_fault(adapter_, 0x11, TBSIM_ACK_ERR, 1, 1);
    const int replugged = tbsim_cmd_count(adapter_);
    tbsim_replug(adapter_);
    ASSERT_TRUE(waitFor([&] { return bus.snapshot().status == "OPEN"; }));
    EXPECT_EQ(err.lines(), (std::vector<std::string>{kLost, "CAN reopen failed; retrying: VCI_OpenDevice failed",
                                                     "CAN reopen failed; retrying: VCI_InitCAN failed", kBack}));
    // The failed attempt closed the adapter again, so the next one opened it afresh.
    EXPECT_EQ(commandsSince(adapter_, replugged, 0x01), 2);
    EXPECT_EQ(commandsSince(adapter_, replugged, 0x02), 1);
    EXPECT_TRUE(bus.queueRisk("danger"));
    ASSERT_EQ(tbsim_wait_tx(adapter_, 1, kBound), 1);
}

// The adapter never leaves here, so after the failed status query the first reopen succeeds. Only
// the lost and back lines appear, and the same danger level goes out again once the link is open.
TEST_F(CanBusTest, AnUnansweredStatusQueryReopensAnAdapterThatIsStillThere) {
    CanBus bus(config());
    open(bus);
    EXPECT_TRUE(bus.queueRisk("danger"));
    ASSERT_EQ(tbsim_wait_tx(adapter_, 1, kBound), 1);
    const StderrLines err;
    tbsim_set_ack_fault(adapter_, 0x15, TBSIM_ACK_ERR, 1, 1);
    ASSERT_TRUE(err.waitForLines(2));
    ASSERT_TRUE(waitFor([&] { return bus.snapshot().status == "OPEN"; }));
    EXPECT_EQ(err.lines(), (std::vector<std::string>{kLost, kBack}));
    EXPECT_TRUE(bus.queueRisk("danger"));
    ASSERT_EQ(tbsim_wait_tx(adapter_, 2, kBound), 1);
}

// Stopping while reopen attempts are under way, by join or by destruction, ends the link without
// printing more lines. It also frees index 0 for a new link once the adapter is back.
TEST_F(CanBusTest, StopWhileTheAdapterIsAwayEndsTheLinkAndFreesTheIndex) {
    for (const bool viaDestructor : {false, true}) {
        SCOPED_TRACE(viaDestructor ? "destructor" : "join");
        tbsim_reset();
        adapter_ = tbsim_add_adapter(0x04CC, 0x1240);
        {
            auto bus = std::make_unique<CanBus>(config());
            open(*bus);
            const StderrLines err;
            tbsim_unplug(adapter_);
            ASSERT_TRUE(err.waitForLines(2));
            if (viaDestructor) {
                bus.reset();
            } else {
                bus->join();
                EXPECT_EQ(bus->snapshot().status, "STOPPED");
            }
            EXPECT_EQ(err.lines().size(), 2u);
        }
        tbsim_replug(adapter_);
        CanBus next(config());
        open(next);
    }
}

// requestStop from another thread is enough to make queueRisk refuse at once. join then ends both
// threads, with only the frame sent before the stop.
TEST_F(CanBusTest, StopFromAnotherThreadEndsBothThreads) {
    CanBus bus(config());
    open(bus);
    EXPECT_TRUE(bus.queueRisk("danger"));
    ASSERT_EQ(tbsim_wait_tx(adapter_, 1, kBound), 1);
    std::thread stopper([&] { bus.requestStop(); });
    stopper.join();
    EXPECT_FALSE(bus.queueRisk("clear"));
    bus.join();
    EXPECT_EQ(bus.snapshot().status, "STOPPED");
    EXPECT_EQ(tbsim_tx_count(adapter_), 1);
    bus.join();  // a second join is harmless
    EXPECT_EQ(bus.snapshot().status, "STOPPED");
}

// A stop requested before start makes start do nothing: no USB calls, and the status stays
// STARTING until join sets STOPPED.
TEST_F(CanBusTest, StopBeforeStartOpensNothing) {
    CanBus bus(config());
    bus.requestStop();
    const int calls = tbsim_usb_calls();
    bus.start();
    EXPECT_EQ(tbsim_usb_calls(), calls);
    EXPECT_EQ(bus.snapshot().status, "STARTING");
    bus.join();
    EXPECT_EQ(bus.snapshot().status, "STOPPED");
}

// Destroying a running link resets the channels and releases index 0, so the next link opens
// normally.
TEST_F(CanBusTest, DestructorStopsARunningLink) {
    {
        CanBus bus(config());
        open(bus);
        EXPECT_TRUE(bus.queueRisk("warning"));
    }
    EXPECT_EQ(tbsim_channel_state(adapter_, 0), 0);
    CanBus next(config());
    open(next);
}

}  // namespace
