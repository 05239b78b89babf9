// Locks, signals, threads, timers and the time text of the adapter library.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <thread>

#include "output_capture.hpp"
#include "utils.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tarnbus::XLock;
using tarnbus::XSignal;
using tarnbus::XThread;

long Ms(Clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

bool LockedElsewhere(XLock& lock) {
    bool busy = false;
    std::thread other([&] {
        const int r = pthread_mutex_trylock(lock.Mutex());
        busy = r != 0;
        if (r == 0) pthread_mutex_unlock(lock.Mutex());
    });
    other.join();
    return busy;
}

TEST(TarnbusXLock, GuardHoldsTheRootOfItsChain) {
    XLock owner;
    EXPECT_FALSE(LockedElsewhere(owner));
    {
        XLock guard(&owner);
        EXPECT_TRUE(LockedElsewhere(owner));
        guard.Unlock();  // acts on the owner: code may release early and lock again
        EXPECT_FALSE(LockedElsewhere(owner));
        guard.Lock();
        EXPECT_TRUE(LockedElsewhere(owner));
    }
    EXPECT_FALSE(LockedElsewhere(owner));
}

TEST(TarnbusXSignal, SignalBeforeWaitIsNotLost) {
    XSignal signal;
    XLock guard(&signal);
    signal.Reset();
    signal.Signal();
    const auto start = Clock::now();
    signal.Wait(60000);
    EXPECT_LT(Ms(start), 30000);
    EXPECT_TRUE(signal.Signaled());
}

TEST(TarnbusXSignal, WaitWithoutSignalLastsTheWholeTime) {
    XSignal signal;
    XLock guard(&signal);
    signal.Reset();
    // 999 ms carries the deadline's nanoseconds into its seconds from almost any starting time.
    const auto start = Clock::now();
    signal.Wait(999);
    EXPECT_GE(Ms(start), 998);
    EXPECT_FALSE(signal.Signaled());
}

TEST(TarnbusXSignal, SignalFromAnotherThreadWakesTheWaiter) {
    XSignal signal;
    signal.Lock();
    signal.Reset();
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        XLock guard(&signal);
        signal.Signal();
    });
    const auto start = Clock::now();
    while (!signal.Signaled() && Ms(start) < 30000) signal.Wait(60000);
    signal.Unlock();
    other.join();
    EXPECT_TRUE(signal.Signaled());
    EXPECT_LT(Ms(start), 30000);
}

long CountUntilStopped(std::atomic<bool>* stop, void* arg) {
    auto* loops = static_cast<std::atomic<int>*>(arg);
    while (!stop->load()) {
        ++*loops;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 7;
}

long BlockForever(std::atomic<bool>*, void*) {
    for (;;) pause();  // a cancellation point
    return 0;
}

void MarkCleanedUp(void* arg) { *static_cast<std::atomic<int>*>(arg) = -1; }

TEST(TarnbusXThread, StartsOnceAndStopsThroughTheFlag) {
    tarnbus::gdbg = 0x40000001;
    std::atomic<int> loops{0};
    testing_support::OutputCapture out(stdout);
    {
        XThread thread(&CountUntilStopped, nullptr, &loops);
        EXPECT_TRUE(thread.Start());
        EXPECT_FALSE(thread.Start());
        while (loops.load() == 0) std::this_thread::yield();
        thread.Stop(false);
        EXPECT_FALSE(thread.Running());
    }
    const std::string log = out.Text();
    tarnbus::gdbg = 0;
    EXPECT_NE(log.find(": tarnbus: WRN: "), std::string::npos) << log;
    EXPECT_NE(log.find(">: running_\n"), std::string::npos) << log;
    EXPECT_NE(log.find(">: returned\n"), std::string::npos) << log;
    EXPECT_NE(log.find("pthread_create succeeded: thread=0x"), std::string::npos) << log;
    EXPECT_GT(loops.load(), 0);
}

TEST(TarnbusXThread, CancelRunsTheCleanUp) {
    tarnbus::gdbg = 0x1;
    std::atomic<int> state{0};
    testing_support::OutputCapture out(stdout);
    XThread thread(&BlockForever, &MarkCleanedUp, &state);
    ASSERT_TRUE(thread.Start());
    thread.Stop(true);
    const std::string log = out.Text();
    tarnbus::gdbg = 0;
    EXPECT_EQ(state.load(), -1);
    EXPECT_NE(log.find(">: canceled\n"), std::string::npos) << log;
    // It can be started again after stopping.
    std::atomic<int> loops{0};
    XThread again(&CountUntilStopped, nullptr, &loops);
    EXPECT_TRUE(again.Start());
    again.Stop(false);
}

TEST(TarnbusLog, ThreadLinesStayOnStandardOutputWhileTheFileTakesTheRest) {
    FILE* file = tmpfile();
    ASSERT_NE(file, nullptr);
    tarnbus::g_log_fp = file;
    tarnbus::gdbg = 0x1;
    testing_support::OutputCapture out(stdout);
    std::atomic<int> loops{0};
    {
        XThread thread(&CountUntilStopped, nullptr, &loops);
        EXPECT_TRUE(thread.Start());
        thread.Stop(false);
    }
    TB_DBG("library line\n");
    const std::string console = out.Text();
    tarnbus::gdbg = 0;
    tarnbus::g_log_fp = nullptr;
    std::string content(4096, '\0');
    rewind(file);
    content.resize(fread(content.data(), 1, content.size(), file));
    fclose(file);
    for (const char* line : {">: *** threadcb=", ">: +++ threadcb=", ">: --- threadcb=", ">: returned\n"})
        EXPECT_NE(console.find(line), std::string::npos) << line << console;
    EXPECT_EQ(console.find("library line"), std::string::npos) << console;
    EXPECT_NE(content.find(": tarnbus: DBG: "), std::string::npos) << content;
    EXPECT_NE(content.find(">: library line\n"), std::string::npos) << content;
    EXPECT_EQ(content.find("threadcb"), std::string::npos) << content;
}

TEST(TarnbusXTimer, UnitsTruncateTheSameInterval) {
    tarnbus::XTimer timer;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    timer.Stop();
    const uint64_t us = timer.usecs();
    EXPECT_GE(us, 1500000u);
    // Integer division: the whole milliseconds and seconds of the one interval, never rounded up.
    EXPECT_LE(timer.msecs() * 1000, us);
    EXPECT_GT((timer.msecs() + 1) * 1000, us);
    EXPECT_LE(timer.secs() * 1000000, us);
    EXPECT_GT((timer.secs() + 1) * 1000000, us);
    // Start begins a new interval, which lies inside the wall-clock readings around it.
    const uint64_t before = tarnbus::XTime::Now();
    timer.Start();
    timer.Stop();
    const uint64_t after = tarnbus::XTime::Now();
    EXPECT_LE(timer.usecs(), after - before);
}

TEST(TarnbusXTime, NowAndTextFollowTheWallClock) {
    uint64_t out = 0;
    const uint64_t now = tarnbus::XTime::Now(&out);
    EXPECT_EQ(now, out);
    const uint64_t wall = static_cast<uint64_t>(time(nullptr));
    EXPECT_LE(now / 1000000, wall);
    EXPECT_GE(now / 1000000 + 2, wall);
    const std::string text = tarnbus::XTime::Text();
    EXPECT_TRUE(std::regex_match(text, std::regex("[0-9]{8,}\\.[0-9]{6}"))) << text;
}

}  // namespace
