// What the parts of the simulated libusb share: the adapters (their firmware models and the USB side)
// behind one lock, and the calls from one part into another.
#pragma once

#include <libusb.h>
#include <sys/time.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "firmware.hpp"
#include "tarnbus_sim.h"

#define SIM_API extern "C" __attribute__((visibility("default")))

struct libusb_device {
    int adapter;
};

struct libusb_device_handle {
    int adapter;
    unsigned plug;  // the adapter's plug-in a handle was opened in; it dies with the next unplug
};

namespace tbsim {

// One timed action of the script named by TBSIM_SCRIPT.
struct ScriptAction {
    enum class Kind { Inject, Unplug, Replug };
    Kind kind = Kind::Inject;
    bool repeat = false;  // "every": at 0, ms, 2 ms, ...; "at": once at ms
    int64_t ms = 0;
    int channel = 0;
    uint32_t id = 0;
    Bytes data;
};

// One simulated adapter: its firmware and what the USB side records and keeps about it.
struct Adapter : Firmware {
    uint16_t vid = 0;
    uint16_t pid = 0;
    libusb_device device{};
    bool unplugged = false;
    unsigned plugs = 0;  // times plugged back in
    libusb_device_handle* claimed = nullptr;
    std::map<int, int> controls;
    std::map<int, tbsim_control> lastControl;  // by request
    std::map<int, std::vector<Bytes>> outs;
    std::map<int, std::vector<std::pair<uint32_t, uint64_t>>> outInfo;  // time-out, submit time
    int delivered = 0;
    int unplugStatus = LIBUSB_TRANSFER_NO_DEVICE;  // how pending transfers end when unplugged
    int closedInFlight = 0;                        // transfers still in flight when the handle was closed
    std::vector<uint64_t> scriptRuns;              // how often each script action has run on this adapter
};

// A handle of an unplugged adapter, or one opened before the adapter was last plugged back in.
inline bool Gone(const Adapter& a, const libusb_device_handle* handle) {
    return a.unplugged || handle->plug != a.plugs;
}

struct Inflight {
    Clock::time_point deadline;
    bool cancel = false;
};

struct Done {
    libusb_transfer* transfer;
    int adapter;
    bool injected;
};

struct Sim {
    std::mutex m;
    std::condition_variable cv;
    std::mutex deliver;
    std::vector<std::unique_ptr<Adapter>> adapters;
    std::map<libusb_transfer*, Inflight> inflight;
    std::deque<Done> done;
    int calls = 0;
    int initFailures = 0;   // next libusb_init calls that fail
    bool holdData = false;  // hold the next completed data packet back until it is cancelled
    std::deque<Done> held;  // completed, not yet delivered, invisible to libusb_cancel_transfer
    // Control through the environment, read by the first libusb_init of the process.
    bool environmentRead = false;
    int txLog = -1;
    std::vector<ScriptAction> script;
    bool stopping = false;
    std::thread scriptThread;

    ~Sim();
};

// adapters.cpp. Apart from S() itself, the caller holds S().m.
Sim& S();
Adapter* Find(int adapter);
// The adapter a test names; a wrong index ends the test program with a message naming the caller.
Adapter& Known(int adapter, const char* caller = __builtin_FUNCTION());
void Count();
uint64_t MonotonicNs();
int AddAdapter(uint16_t vid, uint16_t pid);
void Unplug(Adapter& a);
void Replug(Adapter& a);

// event_engine.cpp. Takes the lock itself.
int HandleEvents(const timeval* tv);

// Waits up to `timeoutMs` for `pred`, which runs under the lock; 1 when it came true, else 0.
template <typename Pred>
int WaitFor(int timeoutMs, Pred pred) {
    Sim& s = S();
    std::unique_lock<std::mutex> lock(s.m);
    return s.cv.wait_until(lock, Clock::now() + std::chrono::milliseconds(timeoutMs), pred) ? 1 : 0;
}

// environment.cpp
void ApplyEnvironment();

}  // namespace tbsim
