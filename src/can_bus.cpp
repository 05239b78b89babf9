#include "can_bus.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tarnbus.h"
#include "thread_safety.hpp"

namespace vys {

namespace {

constexpr unsigned kDeviceType = 33;
constexpr std::uint32_t kDoorPositionId = 0x391;
constexpr std::uint32_t kRiskId = 0x1F6;
constexpr unsigned kReceiveChannel = 0;
constexpr unsigned kTransmitChannel = 1;
constexpr unsigned kReceiveBatch = 128;
constexpr unsigned kReceiveWaitMs = 100;
constexpr auto kIdleWait = std::chrono::milliseconds(5);
// The library reports a lost adapter only through failing calls, so the link asks it for the
// receive channel's status this often.
constexpr auto kProbeInterval = std::chrono::milliseconds(500);
constexpr auto kFirstReopenDelay = std::chrono::milliseconds(500);
constexpr auto kLongestReopenDelay = std::chrono::milliseconds(5000);
constexpr const char* kReceiveFailed = "CAN receive failed; inference continues without live CAN";
constexpr unsigned kTerminationCode = 24;
constexpr unsigned kMergedReceiveCode = 50;

constexpr std::uint32_t kInfoFd = 1u << 4;
constexpr std::uint32_t kInfoExtended = 1u << 9;
constexpr std::uint32_t kInfoBrs = 1u << 11;
// Frames carrying any of these info bits are not data frames for us.
constexpr std::uint32_t kInfoIgnored = (1u << 8) | (1u << 10) | (1u << 13);

// Adapter indices claimed by started links of this process.
locking::Mutex ownersMutex;
std::set<int> owners GUARDED_BY(ownersMutex);

std::int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::uint32_t maxId(bool extended) { return extended ? 0x1FFFFFFFu : 0x7FFu; }

bool validFdLength(std::size_t length) {
    static constexpr std::size_t kLengths[] = {12, 16, 20, 24, 32, 48, 64};
    return length <= 8 || std::find(std::begin(kLengths), std::end(kLengths), length) != std::end(kLengths);
}

void check(unsigned result, const char* message) {
    if (result != 1) throw std::runtime_error(message);
}

// One whole line on standard error, so lines of different threads never mix.
void complain(const std::string& line) { std::cerr << line + "\n" << std::flush; }

// 60 MHz controller clock: 500 kbit/s nominal, 2 Mbit/s data, both sampled at
// 80 %. Segment, jump width and prescaler fields hold their value minus one.
TBUS_INIT channelInit() {
    TBUS_INIT init{};
    init.clk = 60000000;
    init.mode = 0;
    init.nominal = TBUS_TIMING{14, 3, 2, 0, 5};
    init.data = TBUS_TIMING{10, 2, 2, 0, 1};
    return init;
}

}  // namespace

bool assertedRisk(std::string_view level) { return level != "clear" && level != "watch" && level != "unavailable"; }

std::chrono::milliseconds reopenDelay(int failedAttempts) {
    auto delay = kFirstReopenDelay;
    for (int i = 0; i < failedAttempts && delay < kLongestReopenDelay; ++i) delay *= 2;
    return std::min(delay, kLongestReopenDelay);
}

struct CanBus::Impl {
    explicit Impl(CanConfig c) : config(c) {
        live.source = "live";
        live.status = config.enabled ? "STARTING" : "DISABLED";
    }

    CanConfig config;

    // Source, status, channel states and counters.
    mutable locking::Mutex stateMutex;
    CanSnapshot live GUARDED_BY(stateMutex);

    std::atomic<bool> stop{false};

    locking::Mutex transmitMutex;
    bool started GUARDED_BY(transmitMutex) = false;
    bool deviceOpen GUARDED_BY(transmitMutex) = false;
    bool ownershipClaimed GUARDED_BY(transmitMutex) = false;
    bool channelInitialised[2] GUARDED_BY(transmitMutex) = {false, false};

    // Guards nothing: taken around the stop flag's change so a waiter cannot miss it.
    locking::Mutex waitMutex;
    locking::ConditionVariable receiveCondition;

    locking::Mutex riskMutex;
    locking::ConditionVariable riskCondition;
    bool pendingValue GUARDED_BY(riskMutex) = false;
    bool pending GUARDED_BY(riskMutex) = false;
    bool lastQueued GUARDED_BY(riskMutex) = false;
    bool hasLastQueued GUARDED_BY(riskMutex) = false;
    // The transmit thread's last risk frame; forgotten when the adapter is reopened.
    bool lastSent GUARDED_BY(riskMutex) = false;
    bool sentBefore GUARDED_BY(riskMutex) = false;

    std::thread receiveThread;
    std::thread transmitThread;

    unsigned card() const { return static_cast<unsigned>(config.deviceIndex); }

    void setStatus(const char* status) EXCLUDES(stateMutex) {
        locking::MutexLock lock(stateMutex);
        live.status = status;
    }

    bool canTransmit() const REQUIRES(transmitMutex) EXCLUDES(stateMutex) {
        locking::MutexLock lock(stateMutex);
        return deviceOpen && !stop && live.status == "OPEN";
    }

    void countTransmission(bool accepted) EXCLUDES(stateMutex) {
        locking::MutexLock lock(stateMutex);
        ++(accepted ? live.transmitted : live.transmit_errors);
    }

    void wakeAll() EXCLUDES(waitMutex, riskMutex) {
        stop = true;
        {
            // Taking the wait mutex orders the flag before a waiter's check.
            locking::MutexLock lock(waitMutex);
        }
        receiveCondition.notify_all();
        {
            locking::MutexLock lock(riskMutex);
            pending = false;
        }
        riskCondition.notify_all();
    }

    void claim() REQUIRES(transmitMutex) EXCLUDES(ownersMutex) {
        locking::MutexLock lock(ownersMutex);
        if (!owners.insert(config.deviceIndex).second)
            throw std::logic_error("CAN device already owned by another pipeline");
        ownershipClaimed = true;
    }

    void openAndConfigure() REQUIRES(transmitMutex) {
        configureDevice();
        setStatus("OPEN");
        receiveThread = std::thread([this] { receiveLoop(); });
        transmitThread = std::thread([this] { transmitLoop(); });
        std::cout << "CAN device " << config.deviceIndex << ": CH0 receive, CH1 transmit, 500 kbps / 2 Mbps"
                  << std::endl;
    }

    // Throws std::runtime_error naming the step that failed.
    void configureDevice() REQUIRES(transmitMutex) {
        check(VCI_OpenDevice(kDeviceType, card(), 0), "VCI_OpenDevice failed");
        deviceOpen = true;
        TBUS_INIT init = channelInit();
        for (unsigned channel : {0u, 1u}) {
            check(VCI_InitCAN(kDeviceType, card(), channel, &init), "VCI_InitCAN failed");
            channelInitialised[channel] = true;
            std::uint32_t termination = config.termination ? 1 : 0;
            check(VCI_SetReference(kDeviceType, card(), channel, kTerminationCode, &termination),
                  "CAN termination configuration failed");
        }
        std::uint32_t one = 1;
        check(VCI_SetReference(kDeviceType, card(), 0, kMergedReceiveCode, &one),
              "CAN merged receive configuration failed");
        check(VCI_StartCAN(kDeviceType, card(), 0), "VCI_StartCAN failed");
        check(VCI_StartCAN(kDeviceType, card(), 1), "VCI_StartCAN failed");
    }

    // No worker thread may still use the device.
    void release() REQUIRES(transmitMutex) EXCLUDES(ownersMutex) {
        closeDevice();
        if (ownershipClaimed) {
            locking::MutexLock lock(ownersMutex);
            owners.erase(config.deviceIndex);
            ownershipClaimed = false;
        }
    }

    // No other thread may be in a reception call.
    void closeDevice() REQUIRES(transmitMutex) {
        if (deviceOpen) {
            for (unsigned channel : {0u, 1u})
                if (channelInitialised[channel]) VCI_ResetCAN(kDeviceType, card(), channel);
            VCI_CloseDevice(kDeviceType, card());
            deviceOpen = false;
            channelInitialised[0] = channelInitialised[1] = false;
        }
    }

    // Only the receive thread can be running here: the transmit thread is the last thing
    // started that can fail.
    void failStart(const std::exception& error) REQUIRES(transmitMutex) {
        wakeAll();
        if (receiveThread.joinable()) receiveThread.join();
        release();
        setStatus("UNAVAILABLE");
        complain(std::string("CAN unavailable; inference continues: ") + error.what());
    }

    // Waits `time` unless a stop is requested first; true when the whole time passed.
    bool waitUnlessStopping(std::chrono::milliseconds time) EXCLUDES(waitMutex) {
        locking::MutexLock lock(waitMutex);
        return !receiveCondition.wait_for(lock, time, [this] { return stop.load(); });
    }

    // Takes the transmit mutex for the receive thread, unless a stop is requested first (false):
    // join() and a failed start hold that mutex while they wait for this thread to end.
    bool lockTransmitUnlessStopping() TRY_ACQUIRE(true, transmitMutex) {
        while (!transmitMutex.try_lock())
            if (!waitUnlessStopping(kIdleWait)) return false;
        return true;
    }

    bool adapterAnswers() {
        TBUS_STAT status{};
        return VCI_ReadCANStatus(kDeviceType, card(), kReceiveChannel, &status) == 1;
    }

    // The adapter stopped answering: live CAN is off until it is back. Closes it and tries to reopen
    // it after growing pauses, with a line for each change of outcome rather than each attempt.
    // Returns once it is open again or a stop is requested.
    void recover() {
        setStatus("ERROR");
        complain(kReceiveFailed);
        {
            if (!lockTransmitUnlessStopping()) return;
            const locking::MutexLock lock(transmitMutex, std::adopt_lock);
            closeDevice();
        }
        std::string lastFailure;
        for (int failed = 0; waitUnlessStopping(reopenDelay(failed)); ++failed) {
            if (!lockTransmitUnlessStopping()) return;
            locking::MutexLock lock(transmitMutex, std::adopt_lock);
            const std::string failure = reopen();
            lock.unlock();
            if (failure.empty()) {
                complain("CAN device " + std::to_string(config.deviceIndex) + " reopened; live CAN resumes");
                return;
            }
            if (failure != lastFailure) complain("CAN reopen failed; retrying: " + failure);
            lastFailure = failure;
        }
    }

    // "" when the adapter is open again, else why not.
    std::string reopen() REQUIRES(transmitMutex) EXCLUDES(riskMutex, stateMutex) {
        try {
            configureDevice();
        } catch (const std::exception& error) {
            closeDevice();
            return error.what();
        }
        locking::MutexLock riskLock(riskMutex);
        // As after the first open, the next risk level goes out once, whatever went out before.
        pending = false;
        hasLastQueued = false;
        sentBefore = false;
        locking::MutexLock stateLock(stateMutex);
        live.status = "OPEN";
        return "";
    }

    void receiveLoop() {
        try {
            std::vector<TBUSDataObj> buffer(kReceiveBatch);
            std::memset(buffer.data(), 0, buffer.size() * sizeof(TBUSDataObj));
            auto nextProbe = std::chrono::steady_clock::now() + kProbeInterval;
            while (!stop) {
                if (std::chrono::steady_clock::now() >= nextProbe) {
                    if (!adapterAnswers()) recover();
                    nextProbe = std::chrono::steady_clock::now() + kProbeInterval;
                    continue;
                }
                const unsigned n =
                    VCI_ReceiveData(kDeviceType, card(), kReceiveChannel, buffer.data(), kReceiveBatch, kReceiveWaitMs);
                if (n > kReceiveBatch) {
                    {
                        locking::MutexLock lock(stateMutex);
                        ++live.receive_errors;
                        live.status = "ERROR";
                    }
                    complain(kReceiveFailed);
                    return;
                }
                if (n == 0) {
                    waitUnlessStopping(kIdleWait);
                    continue;
                }
                for (unsigned i = 0; i < n && !stop; ++i) handleRecord(buffer[i]);
            }
        } catch (const std::exception&) {
            setStatus("ERROR");
        }
    }

    void handleRecord(const TBUSDataObj& record) {
        if (record.chn != kReceiveChannel) return;
        if (record.type == 1 || record.type == 2) {
            handleFrame(record);
        } else if (record.type == 3) {
            locking::MutexLock lock(stateMutex);
            ++live.receive_errors;
        }
    }

    void handleFrame(const TBUSDataObj& record) {
        const bool fd = record.type == 2;
        // Both message layouts share the header; only the data area differs.
        const TBUS_20_MSG& head = record.msg.can;
        const std::uint8_t* data = fd ? record.msg.canfd.dat : record.msg.can.dat;
        const bool extended = (head.inf & kInfoExtended) != 0;
        locking::MutexLock lock(stateMutex);
        if (head.inf & kInfoIgnored) return;
        if (head.len > (fd ? 64 : 8) || head.id > maxId(extended)) {
            ++live.receive_errors;
            return;
        }
        ++live.received;
        if (head.id != kDoorPositionId) return;
        if (head.len < 4) {
            ++live.receive_errors;
            return;
        }
        CanChannelState& channel = live.channels[0];
        for (int b = 0; b < 4; ++b) channel.positions[b] = data[b];
        ++channel.received;
        channel.received_monotonic_ns = steadyNowNs();
        channel.fd = fd;
        channel.extended = extended;
        channel.device_timestamp_us = head.ts;
    }

    void transmitLoop() {
        try {
            while (true) {
                bool asserted = false;
                {
                    locking::MutexLock lock(riskMutex);
                    riskCondition.wait(lock, [this]() REQUIRES(riskMutex) { return stop.load() || pending; });
                    if (stop) return;
                    asserted = pendingValue;
                    pending = false;
                    if (sentBefore && asserted == lastSent) continue;
                    // Remembered before trying, so a refused frame is never repeated.
                    lastSent = asserted;
                    sentBefore = true;
                }
                if (stop) return;
                transmitRisk(asserted);
            }
        } catch (const std::exception&) {
            setStatus("ERROR");
        }
    }

    void transmitRisk(bool asserted) {
        locking::MutexLock lock(transmitMutex);
        if (!canTransmit()) {
            countTransmission(false);
            return;
        }
        TBUS_20_MSG msg{};
        msg.ts = 0;
        msg.id = kRiskId;
        msg.inf = 0;
        msg.chn = kTransmitChannel;
        msg.len = 8;
        msg.dat[0] = asserted ? 0x11 : 0x00;
        countTransmission(VCI_Transmit(kDeviceType, card(), kTransmitChannel, &msg, 1) == 1);
    }
};

CanBus::CanBus(CanConfig config) {
    if (config.deviceIndex < 0 || config.timeoutMs < 1) throw std::invalid_argument("Invalid CAN configuration");
    impl_ = std::make_unique<Impl>(config);
}

CanBus::~CanBus() {
    requestStop();
    join();
}

void CanBus::start() {
    Impl& s = *impl_;
    locking::MutexLock lock(s.transmitMutex);
    if (s.started) throw std::logic_error("CAN bus can only be started once");
    s.started = true;
    if (!s.config.enabled || s.stop) return;
    s.claim();
    try {
        s.openAndConfigure();
    } catch (const std::exception& error) {
        s.failStart(error);
    }
}

void CanBus::requestStop() { impl_->wakeAll(); }

void CanBus::join() {
    Impl& s = *impl_;
    s.wakeAll();
    if (s.transmitThread.joinable()) s.transmitThread.join();
    locking::MutexLock lock(s.transmitMutex);
    if (s.receiveThread.joinable()) s.receiveThread.join();
    s.release();
    if (s.config.enabled && s.started) s.setStatus("STOPPED");
}

CanSnapshot CanBus::snapshot() const {
    const Impl& s = *impl_;
    locking::MutexLock lock(s.stateMutex);
    CanSnapshot copy = s.live;
    const std::int64_t now = steadyNowNs();
    for (CanChannelState& channel : copy.channels) {
        channel.age_ms = channel.received > 0 ? static_cast<double>(now - channel.received_monotonic_ns) * 1e-6 : -1.0;
        channel.valid =
            copy.status == "OPEN" && !s.stop && channel.received > 0 && channel.age_ms <= s.config.timeoutMs;
    }
    return copy;
}

bool CanBus::queueRisk(std::string_view level) {
    Impl& s = *impl_;
    locking::MutexLock riskLock(s.riskMutex);
    {
        locking::MutexLock stateLock(s.stateMutex);
        if (s.stop || s.live.status != "OPEN") return false;
    }
    const bool asserted = assertedRisk(level);
    if (!s.hasLastQueued || asserted != s.lastQueued) {
        s.pendingValue = asserted;
        s.pending = true;
        s.lastQueued = asserted;
        s.hasLastQueued = true;
        s.riskCondition.notify_one();
    }
    return true;
}

bool CanBus::send(const CanFrame& frame) {
    const std::size_t length = frame.data.size();
    if (frame.channel != static_cast<std::int32_t>(kTransmitChannel) || frame.id > maxId(frame.extended))
        throw std::invalid_argument("Invalid CAN channel, identifier or BRS flag");
    if (frame.fd && !validFdLength(length)) throw std::invalid_argument("Invalid CAN/CANFD payload length");
    if (!frame.fd && frame.brs) throw std::invalid_argument("Invalid CAN channel, identifier or BRS flag");
    if (!frame.fd && length > 8) throw std::invalid_argument("Invalid CAN/CANFD payload length");

    Impl& s = *impl_;
    locking::MutexLock lock(s.transmitMutex);
    if (!s.canTransmit()) {
        s.countTransmission(false);
        return false;
    }
    const std::uint32_t info =
        (frame.extended ? kInfoExtended : 0) | (frame.brs ? kInfoBrs : 0) | (frame.fd ? kInfoFd : 0);
    const unsigned channel = static_cast<unsigned>(frame.channel);
    unsigned result = 0;
    if (frame.fd) {
        TBUS_FD_MSG msg{};
        msg.id = frame.id;
        msg.inf = info;
        msg.chn = static_cast<std::uint8_t>(channel);
        msg.len = static_cast<std::uint8_t>(length);
        std::copy(frame.data.begin(), frame.data.end(), msg.dat);
        result = VCI_TransmitFD(kDeviceType, s.card(), channel, &msg, 1);
    } else {
        TBUS_20_MSG msg{};
        msg.id = frame.id;
        msg.inf = info;
        msg.chn = static_cast<std::uint8_t>(channel);
        msg.len = static_cast<std::uint8_t>(length);
        std::copy(frame.data.begin(), frame.data.end(), msg.dat);
        result = VCI_Transmit(kDeviceType, s.card(), channel, &msg, 1);
    }
    s.countTransmission(result == 1);
    return result == 1;
}

}  // namespace vys
