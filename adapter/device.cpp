#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "tarnbus.hpp"

namespace tarnbus {

std::map<uint32_t, CanDev*> CanDev::devmap_;
XLock CanDev::devlck_;
bool CanDev::usbinit_ = false;

locking::Mutex CanDev::usersMutex_;
locking::ConditionVariable CanDev::usersCond_;

namespace {

std::mutex g_init_mutex;

long UsbThread(std::atomic<bool>* stop, void* /*device*/) {
    TB_DBG("+++ tid=0x%lx\n", Tid());
    while (!stop->load()) {
        timeval tv{0, 100000};
        if (libusb_handle_events_timeout(nullptr, &tv) != 0) {
            TB_ERR("libusb_handle_events_timeout failed\n");
            break;
        }
    }
    TB_DBG("---\n");
    return 0;
}

}  // namespace

CanDev::CanDev(uint32_t card) : card_(card), thread_(&UsbThread, nullptr, this) {
    xfer_[kXferCmd].Init(this, kEpCmdOut, 0);
    xfer_[kXferAck].Init(this, kEpAckIn, kCmdDataSize);
    xfer_[kXferTx].Init(this, kEpTxOut, 0);
    xfer_[kXferTxAck].Init(this, kEpTxAckIn, kTxAckSize);
    xfer_[kXferRecv].Init(this, kEpRecvIn, kRxBufferSize);
}

CanDev::~CanDev() { Close(); }

CanDev* CanDev::Acquire(uint32_t card) {
    XGuard guard(&devlck_);
    const auto it = devmap_.find(card);
    if (it == devmap_.end()) return nullptr;
    locking::MutexLock users(usersMutex_);
    ++it->second->users_;
    return it->second;
}

void CanDev::Release(CanDev* dev) {
    locking::MutexLock users(usersMutex_);
    if (--dev->users_ == 0) usersCond_.notify_all();
}

void CanDev::AddDevice(uint32_t card, CanDev* dev) {
    XGuard guard(&devlck_);
    devmap_.emplace(card, dev);
}

CanDev* CanDev::Withdraw(uint32_t card) {
    XGuard guard(&devlck_);
    const auto it = devmap_.find(card);
    if (it == devmap_.end()) return nullptr;
    CanDev* dev = it->second;
    devmap_.erase(it);
    return dev;
}

void CanDev::WaitUnused(CanDev* dev) {
    locking::MutexLock users(usersMutex_);
    usersCond_.wait(users, [dev]() REQUIRES(usersMutex_) { return dev->users_ == 0; });
}

// The flag comes first: a waiter checks it under the same mutex the wake-up takes, so no wait can
// begin after its wake-up went by.
void CanDev::Abort() {
    aborted_.store(true);
    WakeAll();
}

void CanDev::WakeAll() {
    for (CanXfer& xfer : xfer_) {
        XGuard guard(&xfer);
        xfer.Broadcast();
    }
    for (int ch = 0; ch < kCanChannels; ++ch) {
        {
            XGuard guard(&txack_[ch]);
            txack_[ch].Broadcast();
        }
        can_[ch].Wake();
        canfd_[ch].Wake();
        err_[ch].Wake();
        lin_[ch].Wake();
    }
    data_.Wake();
    XGuard guard(&udslck_);
    for (const auto& entry : udsPending_) {
        if (entry.second == nullptr) continue;
        std::lock_guard<std::mutex> lock(entry.second->mutex);
        entry.second->cond.notify_all();
    }
}

void CanDev::Resume() { aborted_.store(false); }

// One line says which card went away and how it was noticed. Every wait on it ends at once; later
// receive calls still wait their time, so a caller polling in a loop does not spin.
void CanDev::OnUnplug(uint8_t ep) {
    if (gone_.exchange(true)) return;
    TB_WRN(
        "card%u: adapter unplugged: the %s transfer (ep=0x%02x) found no device; its calls fail until it is "
        "closed and opened again\n",
        card_,
        ep == kEpRecvIn    ? "receive"
        : ep == kEpTxAckIn ? "transmit acknowledgement"
        : ep == kEpTxOut   ? "transmit"
                           : "command",
        ep);
    WakeAll();
}

int CanDev::Init() {
    std::lock_guard<std::mutex> guard(g_init_mutex);
    if (usbinit_) return 0;
    OpenLogFile();
    const int ret = libusb_init(nullptr);
    if (ret != 0) {
        TB_ERR("libusb_init failed: ret=%d\n", ret);
        return ret;
    }
    usbinit_ = true;
    return 0;
}

void CanDev::Scan(libusb_device** list, ssize_t count, std::vector<libusb_device*>& found) {
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor desc{};
        const int ret = libusb_get_device_descriptor(list[i], &desc);
        if (ret != 0) {
            TB_ERR("libusb_get_device_descriptor failed: ret=%d\n", ret);
            return;
        }
        TB_DBG("vid=0x%04x, pid=0x%04x\n", desc.idVendor, desc.idProduct);
        if ((desc.idVendor == kVendorId && desc.idProduct == kProductId) ||
            (desc.idVendor == kAltVendorId && desc.idProduct == kAltProductId))
            found.push_back(list[i]);
    }
}

int CanDev::Open(uint32_t index) {
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(nullptr, &list);
    if (count < 0) {
        TB_ERR("libusb_get_device_list failed: ret=%d\n", static_cast<int>(count));
        return static_cast<int>(count);
    }
    std::vector<libusb_device*> found;
    Scan(list, count, found);
    TB_DBG("found=%ld\n", static_cast<long>(found.size()));
    int ret = 0;
    if (index >= found.size()) {
        TB_ERR("invalid index: index=%d, found=%ld\n", index, static_cast<long>(found.size()));
        ret = -1;
    } else if ((ret = libusb_open(found[index], &handle_)) != 0) {
        TB_ERR("libusb_open failed: ret=%d\n", ret);
        handle_ = nullptr;
    } else {
        const int reset = libusb_reset_device(handle_);
        if (reset != 0) TB_ERR("libusb_reset_device failed: ret=%d\n", reset);
        ret = libusb_claim_interface(handle_, 0);
        if (ret != 0) {
            TB_ERR("libusb_claim_interface failed: ret=%d\n", ret);
            libusb_close(handle_);
            handle_ = nullptr;
        } else {
            claimed_ = true;
            StartStreams();
        }
    }
    libusb_free_device_list(list, 1);
    return ret;
}

// The acknowledgement transfer and both streams are prepared before the USB thread runs, so the
// first command can never find the acknowledgement transfer unprepared.
void CanDev::StartStreams() {
    {
        XGuard guard(&xfer_[kXferAck]);
        xfer_[kXferAck].Setup(XferCallback, kCmdTimeout);
    }
    for (int i : {kXferTxAck, kXferRecv}) {
        XGuard guard(&xfer_[i]);
        xfer_[i].Setup(XferCallback, kNoTimeout);
        xfer_[i].Submit();
    }
    thread_.Start();
}

void CanDev::Close() {
    for (CanXfer& xfer : xfer_) {
        XGuard guard(&xfer);
        xfer.Cancel();
    }
    thread_.Stop(false);
    if (handle_ != nullptr) Drain();
    if (claimed_) {
        TB_DBG("libusb_release_interface\n");
        libusb_release_interface(handle_, 0);
        claimed_ = false;
    }
    if (handle_ != nullptr) {
        TB_DBG("libusb_close: dev=%p\n", static_cast<void*>(handle_));
        libusb_close(handle_);
        handle_ = nullptr;
    }
}

// Completions of cancelled transfers must be reaped before the transfer objects go away. A
// completion already due when Close cancelled may have resubmitted its stream: cancel it again.
void CanDev::Drain() {
    for (int round = 0; round < 100; ++round) {
        bool pending = false;
        for (CanXfer& xfer : xfer_) {
            XGuard guard(&xfer);
            xfer.Cancel();
            pending = pending || xfer.submitted_;
        }
        if (!pending) return;
        timeval tv{0, 10000};
        libusb_handle_events_timeout(nullptr, &tv);
    }
}

}  // namespace tarnbus
