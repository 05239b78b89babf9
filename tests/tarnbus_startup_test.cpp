// libtarnbus start-up: the log file and the one-time start-up are process-wide, so each case runs in
// a process of its own.
#include "tarnbus_fixture.hpp"

using namespace tarnbus_test;

namespace {

// The log file and the one-time start-up are process-wide; these run in processes of their own.
TEST(TarnbusStartup, WithoutLogFileOpensOnceAndLogsToStandardOutput) {
    testing_support::TempDir dir;
    // The working directory decides where the library looks for tarnbus.log and which log path it
    // prints.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    tbsim_reset();
    tbsim_add_adapter(0x04CC, 0x1240);
    tbsim_add_adapter(0x04CC, 0x1240);
    VCI_Debug(0x20000000);
    StdoutCapture out;
    // Both threads spin until go is set, so their two opens race; a single "log path" line shows
    // that start-up ran only once.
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
    // Card 9 does not exist, so this call fails and produces exactly one "invalid parameters"
    // line.
    EXPECT_EQ(VCI_InitCAN(kType, 9, 0, nullptr), 0u);
    const std::string log = out.Text();
    EXPECT_EQ(results[0], 1u);
    EXPECT_EQ(results[1], 1u);
    EXPECT_EQ(Count(log, "tarnbus log path:" + dir.path().string() + "\n"), 1) << log;
    EXPECT_EQ(Count(log, "no open log file(./tarnbus.log)\n"), 1) << log;
    EXPECT_EQ(Count(log, ">: invalid parameters\n"), 1) << log;
    // No log file is created when none exists; the lines go to standard output instead.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "tarnbus.log"));
    VCI_CloseDevice(kType, 0);
    VCI_CloseDevice(kType, 1);
}

TEST(TarnbusStartup, FailedStartUpIsTriedAgainByTheNextOpen) {
    testing_support::TempDir dir;
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    tbsim_reset();
    tbsim_add_adapter(0x04CC, 0x1240);
    // The first open fails while starting up, and the second open succeeds.
    tbsim_fail_init(1);
    VCI_Debug(0x20000000);
    StdoutCapture out;
    EXPECT_EQ(VCI_OpenDevice(kType, 0, 0), 0u);
    EXPECT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
    const std::string log = out.Text();
    // Two "log path" lines show that the failed start-up was not remembered but was run again by
    // the second open.
    EXPECT_EQ(Count(log, "tarnbus log path:"), 2) << log;
    EXPECT_EQ(Count(log, ": tarnbus: ERR: "), 2) << log;
    EXPECT_EQ(Count(log, ">: libusb_init failed: ret=-99\n"), 1) << log;
    EXPECT_EQ(Count(log, ">: Open(card0) failed\n"), 1) << log;
    EXPECT_EQ(VCI_CloseDevice(kType, 0), 1u);
}

TEST(TarnbusStartup, ExistingLogFileReceivesTheLinesInPlace) {
    testing_support::TempDir dir;
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    const std::string filler(4096, '#');
    dir.write("tarnbus.log", filler);
    tbsim_reset();
    tbsim_add_adapter(0x04CC, 0x1240);
    VCI_Debug(0x20000000);
    StdoutCapture out;
    ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
    // Channel 9 is rejected; its error line must go into the existing file, not to the console.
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
    EXPECT_EQ(file.find(": tarnbus: ERR: "), 17u) << file.substr(0, 200);
    // The file's last byte is still filler, so the new lines only overwrote its start.
    EXPECT_EQ(file.back(), '#');
}

}  // namespace
