// libtarnbus through Debian's libusb-1.0 to the adapter's firmware model on a FunctionFS gadget over
// dummy_hcd (guest script tarnbus_usb.sh). The gadget takes requests on its Unix socket; unplugging
// is unbinding the gadget from its controller.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tarnbus.h"
#include "tarnbus_frames.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tarnbus_test::FdFrame;
using tarnbus_test::Frame;
// The device type given to every VCI call in these tests, always with device index 0.
constexpr unsigned kType = 33;

// An unset variable reads as an empty string; SetUp treats that as logging off.
std::string Env(const char* name) {
    const char* value = getenv(name);
    return value != nullptr ? value : "";
}

// One request to the gadget; its reply line.
std::string Gadget(const std::string& request) {
    // The connection is made on the first call and kept for the whole process, so every test
    // shares one gadget socket.
    static int fd = -1;
    if (fd < 0) {
        const std::string path = Env("TARNBUS_GADGET_SOCKET");
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // snprintf cuts a path longer than sun_path instead of overrunning it.
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "no gadget at " + path;
    }
    const std::string line = request + "\n";
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "write failed";
    std::string reply;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') reply += c;
    return reply;
}

// Plugs the gadget into its controller ("" unplugs it).
bool Plug(const std::string& udc) {
    // Writing a controller name binds the gadget to it, and writing an empty line unbinds it.
    std::ofstream file(Env("TARNBUS_GADGET_UDC_FILE"));
    file << udc << "\n";
    file.flush();
    // The flush is done first so that a failed write shows up in good().
    return file.good();
}

// Receives `count` frames with `receive` (wait, buffer, room) -> got, giving up after `seconds`.
template <typename T, typename Receive>
std::vector<T> ReceiveAll(size_t count, int seconds, Receive receive) {
    std::vector<T> got;
    // Each call is offered the full 512 slots, not just the count still missing. More than count
    // frames can therefore come back, and the callers' size assertions would catch that.
    std::vector<T> buf(512);
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    // The deadline is checked only between calls, so a receive still waiting can run past it by
    // that call's own wait.
    while (got.size() < count && Clock::now() < end) {
        const unsigned n = receive(buf.data(), static_cast<unsigned>(buf.size()));
        got.insert(got.end(), buf.begin(), buf.begin() + n);
    }
    return got;
}

class TarnbusUsb : public testing::Test {
  protected:
    void SetUp() override {
        // TARNBUS_DEBUG (a hexadecimal mask) turns the library's log on.
        if (const std::string mask = Env("TARNBUS_DEBUG"); !mask.empty()) VCI_Debug(std::stoul(mask, nullptr, 16));
        ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
    }
    void TearDown() override { VCI_CloseDevice(kType, 0); }
    static void Start(unsigned port) {
        // Every port the tests start gets these same settings.
        TBUS_INIT init{60000000, 0, {14, 3, 2, 0, 5}, {10, 2, 2, 0, 1}};
        ASSERT_EQ(VCI_InitCAN(kType, 0, port, &init), 1u);
        ASSERT_EQ(VCI_StartCAN(kType, 0, port), 1u);
    }
    static void ExpectBoard() {
        TBUS_DEV_INF info{};
        ASSERT_EQ(VCI_ReadBoardInfo(kType, 0, &info), 1u);
        EXPECT_STREQ(reinterpret_cast<const char*>(info.sn), "USB0");
        EXPECT_STREQ(reinterpret_cast<const char*>(info.id), "TBUS-SIM");
        EXPECT_EQ(info.chn, 4);
    }
};

TEST_F(TarnbusUsb, OpensAndReadsTheBoard) { ExpectBoard(); }

TEST_F(TarnbusUsb, LoopsClassicAndFdFramesBack) {
    // Each test turns looping on for its ports and, at the end, turns it off again with -1.
    ASSERT_EQ(Gadget("loop 0 1"), "ok");
    ASSERT_EQ(Gadget("loop 1 0"), "ok");
    Start(0);
    Start(1);
    std::vector<TBUS_20_MSG> frames;
    // The data byte is the low 8 bits of id * 3: for example, 0x110 * 3 = 0x330 gives 0x30, so
    // neighbouring frames carry different data.
    for (uint32_t id = 0x100; id < 0x120; ++id) frames.push_back(Frame(id, 0, static_cast<uint8_t>(id * 3)));
    ASSERT_EQ(VCI_Transmit(kType, 0, 0, frames.data(), static_cast<unsigned>(frames.size())), frames.size());
    const auto classic = ReceiveAll<TBUS_20_MSG>(
        frames.size(), 10, [](TBUS_20_MSG* buf, unsigned room) { return VCI_Receive(kType, 0, 1, buf, room, 200); });
    ASSERT_EQ(classic.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(classic[i].id, frames[i].id);
        EXPECT_EQ(classic[i].chn, 1);
        EXPECT_EQ(0, std::memcmp(classic[i].dat, frames[i].dat, 8)) << i;
    }
    std::vector<TBUS_FD_MSG> fd;
    for (uint32_t id = 0x200; id < 0x20A; ++id) fd.push_back(FdFrame(id, 1));
    // TBUS_PORT_FD is or-ed into the port number for FD transmits and receives.
    ASSERT_EQ(VCI_TransmitFD(kType, 0, 1 | TBUS_PORT_FD, fd.data(), static_cast<unsigned>(fd.size())), fd.size());
    const auto back = ReceiveAll<TBUS_FD_MSG>(fd.size(), 10, [](TBUS_FD_MSG* buf, unsigned room) {
        return VCI_ReceiveFD(kType, 0, 0 | TBUS_PORT_FD, buf, room, 200);
    });
    ASSERT_EQ(back.size(), fd.size());
    for (size_t i = 0; i < fd.size(); ++i) {
        EXPECT_EQ(back[i].id, fd[i].id);
        EXPECT_EQ(back[i].chn, 0);
        EXPECT_EQ(0, std::memcmp(back[i].dat, fd[i].dat, 64)) << i;
    }
    // The gadget counts every frame it sent, classic and FD together: 32 + 10 = 42.
    EXPECT_EQ(Gadget("tx"), "ok " + std::to_string(frames.size() + fd.size()));
    EXPECT_EQ(Gadget("errors"), "ok 0");
    ASSERT_EQ(Gadget("loop 0 -1"), "ok");
    ASSERT_EQ(Gadget("loop 1 -1"), "ok");
}

// Frames arrive spread over time, a data packet every 4 ms (dummy_hcd completes a transfer per
// timer tick, and the library has one receive transfer in flight), and come out of the merged ring
// complete and in order.
TEST_F(TarnbusUsb, MergedReceptionTakesThousandsOfFramesPerSecondCompleteAndInOrder) {
    uint8_t on = 1;
    ASSERT_EQ(VCI_SetReference(kType, 0, 0, 50, &on), 1u);
    Start(2);
    constexpr int kFrames = 8000, kRate = 4000;
    const auto start = Clock::now();
    // 8000 frames at 4000 per second take about two seconds, well inside the 30-second limit.
    ASSERT_EQ(Gadget("stream classic 2 " + std::to_string(kFrames) + " " + std::to_string(kRate) + " 4"), "ok");
    const auto got = ReceiveAll<TBUSDataObj>(
        kFrames, 30, [](TBUSDataObj* buf, unsigned room) { return VCI_ReceiveData(kType, 0, 0, buf, room, 200); });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ASSERT_EQ(got.size(), static_cast<size_t>(kFrames));
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].type, 1) << i;
        ASSERT_EQ(got[i].chn, 2) << i;
        // Each id must equal its position in the received list, so any lost, duplicated or
        // reordered frame fails here.
        ASSERT_EQ(got[i].msg.can.id, i);
    }
    std::printf("merged reception: %d frames sent at %d/s received in %.2f s (%.0f frames/s)\n", kFrames, kRate,
                seconds, kFrames / seconds);
}

// The new framing: each command goes out as one record of 1032 bytes and its acknowledgement comes
// back in one transfer.
class TarnbusUsbNewFraming : public TarnbusUsb {
  protected:
    void SetUp() override {
        // The gadget is switched to the new framing before the base SetUp opens the device, so the
        // library meets it from the first command.
        ASSERT_EQ(Gadget("protocol 125 1034 1"), "ok");
        TarnbusUsb::SetUp();
    }
    void TearDown() override {
        TarnbusUsb::TearDown();
        // The old framing and no looping are restored after the device is closed, so the shared
        // gadget is back at its defaults for the next test. The replies are not checked here.
        Gadget("protocol 124 1034 0");
        Gadget("loop 0 -1");
    }
};

TEST_F(TarnbusUsbNewFraming, CarriesCommandsAndFrames) {
    ExpectBoard();
    ASSERT_EQ(Gadget("loop 0 1"), "ok");
    Start(0);
    Start(1);
    TBUS_STAT stat{};
    EXPECT_EQ(VCI_ReadCANStatus(kType, 0, 0, &stat), 1u);
    TBUS_FD_MSG frame = FdFrame(0x2A0, 0);
    ASSERT_EQ(VCI_TransmitFD(kType, 0, 0 | TBUS_PORT_FD, &frame, 1), 1u);
    TBUS_FD_MSG back{};
    ASSERT_EQ(VCI_ReceiveFD(kType, 0, 1 | TBUS_PORT_FD, &back, 1, 5000), 1u);
    EXPECT_EQ(back.id, frame.id);
    EXPECT_EQ(0, std::memcmp(back.dat, frame.dat, 64));
}

// One command's acknowledgement never comes: that call fails, the next one works.
TEST_F(TarnbusUsb, ALostAcknowledgementFailsOnlyItsCall) {
    Start(0);
    ASSERT_EQ(Gadget("fault 21 4 0 1"), "ok");  // 0x15 read status, silent once
    TBUS_STAT stat{};
    // Only the call whose acknowledgement was held back fails.
    EXPECT_EQ(VCI_ReadCANStatus(kType, 0, 0, &stat), 0u);
    EXPECT_EQ(VCI_ReadCANStatus(kType, 0, 0, &stat), 1u);
    ExpectBoard();
}

TEST_F(TarnbusUsb, UnplugFailsTheCallsAndAReplugOpensAgain) {
    Start(0);
    const std::string udc = Env("TARNBUS_GADGET_UDC");
    std::atomic<bool> received{false};
    std::thread receiver([&] {
        TBUS_20_MSG got{};
        // Only the return matters here. Its 30-second timeout is far beyond the 5 seconds the test
        // waits, so an early return can come only from the unplug.
        VCI_Receive(kType, 0, 0, &got, 1, 30000);
        received = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(Plug(""));
    // The library learns of the unplug from its transfers; from then on every call fails, and the
    // waiting receive returns.
    TBUS_20_MSG frame = Frame(0x123, 0);
    const auto end = Clock::now() + std::chrono::seconds(10);
    // The library notices the unplug only through its own transfers, so transmits are retried
    // until one fails, giving up after 10 seconds.
    while (VCI_Transmit(kType, 0, 0, &frame, 1) != 0 && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(VCI_Transmit(kType, 0, 0, &frame, 1), 0u);
    for (int i = 0; i < 100 && !received; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(received);
    receiver.join();
    TBUS_DEV_INF info{};
    // Board info fails too, yet closing the unplugged device still succeeds and releases it for
    // the reopen.
    EXPECT_EQ(VCI_ReadBoardInfo(kType, 0, &info), 0u);
    EXPECT_EQ(VCI_CloseDevice(kType, 0), 1u);

    ASSERT_TRUE(Plug(udc));
    int attempts = 0;
    bool open = false;
    // Re-enumeration after a replug takes time, so opening is retried every 200 ms for up to 10
    // seconds; the attempts are counted for the printout.
    for (const auto until = Clock::now() + std::chrono::seconds(10); !open && Clock::now() < until; ++attempts) {
        open = VCI_OpenDevice(kType, 0, 0) == 1;
        if (!open) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::printf("reopened after the replug: %s after %d attempt(s)\n", open ? "yes" : "no", attempts);
    ASSERT_TRUE(open);
    ExpectBoard();
    // Looping is requested again after the replug before frames are sent through port 0 to port 1.
    ASSERT_EQ(Gadget("loop 0 1"), "ok");
    Start(0);
    Start(1);
    ASSERT_EQ(VCI_Transmit(kType, 0, 0, &frame, 1), 1u);
    TBUS_20_MSG back{};
    EXPECT_EQ(VCI_Receive(kType, 0, 1, &back, 1, 5000), 1u);
    EXPECT_EQ(back.id, 0x123u);
}

}  // namespace
