#include "tarnbus.hpp"

#include <cjson/cJSON.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <mutex>
#include <string>

#include "crc.hpp"

namespace tarnbus {

std::map<uint32_t, CanDev*> CanDev::devmap_;
XLock CanDev::devlck_;
bool CanDev::usbinit_ = false;

namespace {

std::mutex g_init_mutex;
// Opening and closing are serialised so that two racing opens of one card never claim it twice.
std::mutex g_open_mutex;
// Guards every device's count of calls in progress; a close waits on the condition for it to drop to 0.
std::mutex g_users_mutex;
std::condition_variable g_users_cond;

constexpr unsigned int kNoTimeout = 0xFFFFFFFF;

void LIBUSB_CALL XferCallback(libusb_transfer* transfer) {
    auto* xfer = static_cast<CanXfer*>(transfer->user_data);
    xfer->dev_->OnXfer(xfer);
}

uint16_t GetLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t GetLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
void PutLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Converts a 24-byte LIN wire record into the 48-byte interface record (kind 0 data, 1 error).
void LinWireToMsg(const uint8_t* wire, uint8_t* msg) {
    std::memset(msg, 0, sizeof(TBUS_LIN_MSG));
    const uint16_t flags = GetLe16(wire + 10);
    msg[0] = wire[8];
    if (flags & 0x2) {
        msg[1] = 1;
        std::memcpy(msg + 2, wire, 8);
        msg[10] = wire[9];
        msg[11] = wire[15];
        std::memcpy(msg + 12, wire + 16, 8);
        msg[20] = static_cast<uint8_t>(((flags >> 2) & 0xF) | (((flags >> 6) & 0xF) << 4));
        msg[22] = flags & 0x1;
        msg[23] = wire[14];
    } else {
        msg[2] = wire[9];
        std::memcpy(msg + 3, wire, 8);
        msg[11] = wire[15];
        msg[12] = flags & 0x1;
        msg[13] = wire[14];
        std::memcpy(msg + 27, wire + 16, 8);
    }
}

// A JSON member as an unsigned number: absent, non-numeric, negative or NaN give 0, and values
// beyond the range saturate instead of overflowing the conversion.
uint32_t JsonUint(const cJSON* object, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    if (!cJSON_IsNumber(item) || !(item->valuedouble > 0)) return 0;
    if (item->valuedouble >= 4294967295.0) return 0xFFFFFFFF;
    return static_cast<uint32_t>(item->valuedouble);
}

void AddNumbers(cJSON* object, std::initializer_list<std::pair<const char*, double>> members) {
    for (const auto& [key, value] : members) cJSON_AddNumberToObject(object, key, value);
}

unsigned long Tid() { return static_cast<unsigned long>(pthread_self()); }

// Stores the CRC of bytes 0 .. 8+length-1 right after them.
void StoreCrc(uint8_t* raw, uint32_t length) { PutLe16(raw + 8 + length, Crc16Modbus(raw, 8 + length)); }

#define TB_DUMP(title, data, size)                                               \
    do {                                                                         \
        if (LogOn(kLogDump)) {                                                   \
            LogLine(false, "DBG", __PRETTY_FUNCTION__, __LINE__, "%s\n", title); \
            DumpBytes(data, size);                                               \
        }                                                                        \
    } while (0)

// Sends `length` bytes on an OUT transfer whose mutex the caller holds; returns the sent size.
uint32_t SendOut(CanXfer& xfer, uint8_t* data, int length, int timeout) {
    xfer.Reset();
    xfer.ClrSize();
    xfer.Setup(data, length, XferCallback, static_cast<unsigned int>(timeout));
    if (xfer.Submit() == 0 && !xfer.Signaled() && !xfer.dev_->Aborted()) xfer.Wait(timeout + 1000);
    xfer.Cancel();
    return xfer.GetSize();
}

// Receives one IN transfer whose mutex the caller holds; returns the received size.
uint32_t ReceiveIn(CanXfer& xfer, int timeout) {
    xfer.Reset();
    xfer.ClrSize();
    if (xfer.Submit() == 0 && !xfer.Signaled() && !xfer.dev_->Aborted()) xfer.Wait(timeout + 1000);
    xfer.Cancel();
    return xfer.GetSize();
}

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

// ---------------------------------------------------------------------------------------------
// Transfers

CanXfer::CanXfer() : xfer_(libusb_alloc_transfer(0)) {}
CanXfer::~CanXfer() { libusb_free_transfer(xfer_); }

void CanXfer::Init(CanDev* dev, uint8_t ep, uint32_t size) {
    dev_ = dev;
    ep_ = ep;
    buf_.resize(size);
    cap_.resize(size);
    TB_DBG("+++ ep=0x%02x, bufsz=0x%04x(%d)\n", ep, size, size);
}

void CanXfer::Setup(libusb_transfer_cb_fn cb, unsigned int timeout) {
    Setup(buf_.data(), static_cast<int>(buf_.size()), cb, timeout);
}

void CanXfer::Setup(uint8_t* buffer, int length, libusb_transfer_cb_fn cb, unsigned int timeout) {
    libusb_fill_bulk_transfer(xfer_, dev_->handle_, ep_, buffer, length, cb, this, timeout);
    TB_XDBG("*** ep=0x%02x, size=0x%04x, timeout=%d\n", ep_, length, static_cast<int>(timeout));
}

int CanXfer::Submit() {
    const int ret = libusb_submit_transfer(xfer_);
    submitted_ = ret == 0;
    TB_XDBG("+++ ep=0x%02x\n", ep_);
    return ret;
}

void CanXfer::Cancel() {
    // Only a transfer in flight can be cancelled; the others have nothing to stop.
    if (!submitted_) return;
    libusb_cancel_transfer(xfer_);
    TB_XDBG("*** ep=0x%02x\n", ep_);
}

void CanXfer::Capture(bool copy) {
    submitted_ = false;
    size_ = static_cast<uint32_t>(xfer_->actual_length);
    if (copy && size_ > 0) {
        if (cap_.size() < size_) cap_.resize(size_);
        std::memcpy(cap_.data(), xfer_->buffer, size_);
    }
    TB_XDBG("*** ep=0x%02x, %d\n", ep_, size_);
}

// ---------------------------------------------------------------------------------------------
// Registry and transport

CanDev::CanDev() : thread_(&UsbThread, nullptr, this) {
    xfer_[0].Init(this, 0x01, 0);
    xfer_[1].Init(this, 0x81, 1024);
    xfer_[2].Init(this, 0x02, 0);
    xfer_[3].Init(this, 0x82, 8);
    xfer_[4].Init(this, 0x83, kRxBufferSize);
}

CanDev::~CanDev() { Close(); }

CanDev* CanDev::Acquire(uint32_t card) {
    XLock guard(&devlck_);
    const auto it = devmap_.find(card);
    if (it == devmap_.end()) return nullptr;
    std::lock_guard<std::mutex> users(g_users_mutex);
    ++it->second->users_;
    return it->second;
}

void CanDev::Release(CanDev* dev) {
    std::lock_guard<std::mutex> users(g_users_mutex);
    if (--dev->users_ == 0) g_users_cond.notify_all();
}

void CanDev::AddDevice(uint32_t card, CanDev* dev) {
    XLock guard(&devlck_);
    devmap_.emplace(card, dev);
}

CanDev* CanDev::Withdraw(uint32_t card) {
    XLock guard(&devlck_);
    const auto it = devmap_.find(card);
    if (it == devmap_.end()) return nullptr;
    CanDev* dev = it->second;
    devmap_.erase(it);
    return dev;
}

void CanDev::WaitUnused(CanDev* dev) {
    std::unique_lock<std::mutex> users(g_users_mutex);
    g_users_cond.wait(users, [dev] { return dev->users_ == 0; });
}

// The flag comes first: a waiter checks it under the same mutex the wake-up takes, so no wait can
// begin after its wake-up went by.
void CanDev::Abort() {
    aborted_.store(true);
    WakeAll();
}

void CanDev::WakeAll() {
    for (CanXfer& xfer : xfer_) {
        XLock guard(&xfer);
        xfer.Broadcast();
    }
    for (int ch = 0; ch < kCanChannels; ++ch) {
        {
            XLock guard(&txack_[ch]);
            txack_[ch].Broadcast();
        }
        can_[ch].Wake();
        canfd_[ch].Wake();
        err_[ch].Wake();
        lin_[ch].Wake();
    }
    data_.Wake();
    XLock guard(&udslck_);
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
        ep == 0x83   ? "receive"
        : ep == 0x82 ? "transmit acknowledgement"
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
        if ((desc.idVendor == 0x04CC && desc.idProduct == 0x1240) ||
            (desc.idVendor == 0x3068 && desc.idProduct == 0x0009))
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
// first command can never find transfer 1 unprepared.
void CanDev::StartStreams() {
    {
        XLock guard(&xfer_[1]);
        xfer_[1].Setup(XferCallback, kCmdTimeout);
    }
    for (int i : {3, 4}) {
        XLock guard(&xfer_[i]);
        xfer_[i].Setup(XferCallback, kNoTimeout);
        xfer_[i].Submit();
    }
    thread_.Start();
}

void CanDev::Close() {
    for (CanXfer& xfer : xfer_) {
        XLock guard(&xfer);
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
            XLock guard(&xfer);
            xfer.Cancel();
            pending = pending || xfer.submitted_;
        }
        if (!pending) return;
        timeval tv{0, 10000};
        libusb_handle_events_timeout(nullptr, &tv);
    }
}

void CanDev::OnXfer(CanXfer* xfer) {
    // Abort takes every transfer's lock, so it runs after the completion has let go of its own.
    if (HandleXfer(xfer)) OnUnplug(xfer->ep_);
    TB_DBG("--- tid=0x%lx\n", Tid());
}

bool CanDev::HandleXfer(CanXfer* xfer) {
    libusb_transfer* t = xfer->xfer_;
    TB_DBG("+++ tid=0x%lx, ep=0x%02x, status=%d, size=%d\n", Tid(), xfer->ep_, t->status, t->actual_length);
    XLock guard(xfer);
    if (t->status == LIBUSB_TRANSFER_TIMED_OUT && (xfer->ep_ & 0x80) != 0) {
        if (LogOn(kLogDbg | kLogTimeout))
            LogLine(false, "DBG", __PRETTY_FUNCTION__, __LINE__, "*** tid=0x%lx, ep=0x%02x, status=%d, size=%d\n",
                    Tid(), xfer->ep_, t->status, t->actual_length);
        xfer->Setup(t->buffer, t->length, XferCallback, kNoTimeout);
        xfer->Submit();
        return false;
    }
    if (t->status == LIBUSB_TRANSFER_COMPLETED) {
        if (xfer->ep_ == 0x01 || xfer->ep_ == 0x02 || xfer->ep_ == 0x81) {
            xfer->Capture(xfer->ep_ == 0x81);
            xfer->Signal();
        } else {
            xfer->Capture(xfer->ep_ == 0x82);
            if (xfer->ep_ == 0x82) {
                OnTxAck(xfer);
            } else {
                Recv(xfer->buf_.data(), xfer->GetSize());
            }
            const int ret = xfer->Submit();
            TB_DBG("submit: ep=0x%02x, ret=%d\n", xfer->ep_, ret);
        }
    } else {
        xfer->submitted_ = false;
        if (t->status != LIBUSB_TRANSFER_CANCELLED) {
            TB_WRN("xfer failed: ep=0x%02x, status=%d, size=%d\n", xfer->ep_, t->status, t->actual_length);
            // A waiting caller learns of the failure at once instead of at the end of its wait.
            xfer->Signal();
        }
    }
    return t->status == LIBUSB_TRANSFER_NO_DEVICE;
}

void CanDev::OnTxAck(CanXfer* xfer) {
    const uint8_t* d = xfer->GetData();
    const uint32_t size = xfer->GetSize();
    if (size == 8 && d[0] == 0x55 && d[2] < kCanChannels) {
        if (LogOn(kLogDump))
            LogLine(false, "DBG", __PRETTY_FUNCTION__, __LINE__,
                    "can%d: TXACK: %02x %02x %02x %02x %02x %02x %02x %02x\n", d[2], d[0], d[1], d[2], d[3], d[4], d[5],
                    d[6], d[7]);
        XLock guard(&txack_[d[2]]);
        txcnt_[d[2]] = d[5];
        txack_[d[2]].Signal();
    } else {
        TB_DBG("txack ignored: size=%d\n", size);
        if (LogOn(kLogDbg) && d != nullptr) DumpBytes(d, size);
    }
}

// ---------------------------------------------------------------------------------------------
// Commands

int CanDev::Cmd(UCFD_CMD* cmd, UCFD_ACK* ack, int timeout) {
    // A closing or unplugged device takes no more commands; the unplug line has said why.
    if (Aborted()) return -1;
    if (newfmt_) return CmdEx(cmd, ack, timeout, false);
    auto* raw = reinterpret_cast<uint8_t*>(cmd);
    const uint32_t length = cmd->length;
    StoreCrc(raw, length);
    TB_DUMP("cmd: ", raw, length + 10);
    CanXfer& out = xfer_[0];
    int ret = -1;
    {
        XLock guard(&out);
        {
            XLock in(&xfer_[1]);
            xfer_[1].ClrSize();
        }
        uint32_t size = SendOut(out, raw, 8, timeout);
        TB_DBG("xfer(cmd-hdr): size=%d\n", size);
        if (size != 8) {
            TB_ERR("xfer(cmd-hdr) failed\n");
        } else {
            const uint32_t dataSize = length < 1024 ? 1024 : length + 2;
            size = SendOut(out, raw + 8, static_cast<int>(dataSize), timeout);
            TB_DBG("xfer(cmd-dat): size=%d\n", size);
            if (size != dataSize) {
                TB_ERR("xfer(cmd-dat) failed\n");
            } else {
                ret = ReadLegacyAck(ack, timeout);
            }
        }
    }
    if (ret == 0) TB_DUMP("ack: ", reinterpret_cast<const uint8_t*>(ack), ack->length + 14);
    TB_DBG("--- ret=%d\n", ret);
    return ret;
}

int CanDev::ReadLegacyAck(UCFD_ACK* ack, int timeout) {
    CanXfer& in = xfer_[1];
    XLock guard(&in);
    uint32_t size = ReceiveIn(in, timeout);
    TB_DBG("xfer(ack-hdr): size=%d\n", size);
    if (size != 12) {
        TB_ERR("xfer(ack-hdr) failed\n");
        return -1;
    }
    std::memcpy(ack, in.GetData(), 12);
    size = ReceiveIn(in, timeout);
    ack->length = std::min<uint32_t>(ack->length, 1022);
    TB_DBG("xfer(ack-dat): size=%d\n", size);
    if (size != ack->length + 2) {
        TB_ERR("xfer(ack-dat) failed\n");
        return -1;
    }
    std::memcpy(ack->data, in.GetData(), size);
    return 0;
}

int CanDev::CmdEx(UCFD_CMD* cmd, UCFD_ACK* ack, int timeout, bool noAck) {
    if (Aborted()) return -1;
    auto* raw = reinterpret_cast<uint8_t*>(cmd);
    const uint32_t length = cmd->length;
    StoreCrc(raw, length);
    TB_DUMP("cmd: ", raw, length + 10);
    const uint32_t total = length < 1024 ? 1032 : length + 10;
    CanXfer& out = xfer_[0];
    CanXfer& in = xfer_[1];
    XLock guard(&out);
    if (out.submitted_) {
        printf("is submit, wait it~\n");
        out.Wait(timeout);
        if (out.submitted_) {
            printf("wait timeout and is submit~\n");
            out.Cancel();
        }
    }
    {
        XLock inGuard(&in);
        in.ClrSize();
    }
    uint32_t size = SendOut(out, raw, static_cast<int>(total), timeout);
    TB_DBG("xfer(cmd-hdr): size=%d\n", size);
    if (size != total) {
        TB_ERR("xfer(cmd-ex) failed, len=%d, act=%d\n", total, size);
        return -1;
    }
    if (noAck) return 0;
    XLock inGuard(&in);
    size = ReceiveIn(in, timeout);
    TB_DBG("xfer(ack-hdr): size=%d\n", size);
    if (size < 14) {
        TB_ERR("xfer(ack-hdr) failed\n");
        return -1;
    }
    std::memcpy(ack, in.GetData(), std::min<size_t>(size, sizeof(UCFD_ACK)));
    TB_DUMP("ack: ", reinterpret_cast<const uint8_t*>(ack), std::min<size_t>(size, sizeof(UCFD_ACK)));
    return 0;
}

int CanDev::ChkAck(const UCFD_CMD* cmd, const UCFD_ACK* ack, uint32_t expected) {
    if (ack->id != cmd->id) {
        TB_DBG("ack.id(0x%02x) != cmd.id(0x%02x)\n", ack->id, cmd->id);
        return -1;
    }
    if (ack->index != cmd->index) {
        TB_DBG("ack.idx(0x%02x) != cmd.idx(0x%02x)\n", ack->index, cmd->index);
        return -1;
    }
    if (ack->err != 0) {
        TB_DBG("ack.err(0x%02x) != 0\n", ack->err);
        return -1;
    }
    if (ack->length != expected) {
        TB_DBG("ack.len(0x%08x) != 0x%02x\n", ack->length, expected);
        return -1;
    }
    return 0;
}

int CanDev::Command(uint8_t id, uint8_t channel, const void* data, uint32_t length, int expected, int timeout,
                    UCFD_ACK* ack) {
    UCFD_CMD cmd;
    UCFD_ACK local;
    UCFD_ACK* answer = ack != nullptr ? ack : &local;
    std::memset(&cmd, 0, sizeof cmd);
    std::memset(answer, 0, sizeof *answer);
    cmd.sync = 0x55;
    cmd.id = id;
    cmd.channel = channel;
    cmd.index = NewSyncId();
    cmd.length = length;
    if (length > 0) std::memcpy(cmd.data, data, length);
    if (Cmd(&cmd, answer, timeout) != 0) return -1;
    if (expected < 0) return answer->err == 0 ? 0 : -1;
    return ChkAck(&cmd, answer, static_cast<uint32_t>(expected));
}

uint16_t CanDev::GetProtocolVersion() {
    uint8_t data[2] = {0, 0};
    const int ret = libusb_control_transfer(handle_, 0xA1, 0, 0, 0, data, 2, kCmdTimeout);
    const uint16_t version = GetLe16(data);
    if (ret < 2 || version == 0) {
        printf("%s failed, ret:%d ver:%04x", "GetProtocolVersion", ret != 0 ? 1 : 0, version);
        return 0;
    }
    version_ = version;
    return version;
}

uint32_t CanDev::GetDeviceHandleMaxDataLen() {
    const uint16_t version = GetProtocolVersion();
    if (version == 0) return 0;
    if (version < 0x0113) {
        maxlen_ = 1024;
        return maxlen_;
    }
    uint8_t data[4] = {0, 0, 0, 0};
    const int ret = libusb_control_transfer(handle_, 0xA1, 1, 0, 0, data, 4, kCmdTimeout);
    const uint32_t limit = GetLe32(data);
    // A length that leaves no room for a UDS chunk header and one byte of its payload is no length an
    // adapter can work with; taking it would make the chunk size 0 or wrap around.
    if (ret != 4 || limit < kMinReportedLength) {
        printf("%s failed, ret:%d len:%d", "GetDeviceHandleMaxDataLen", ret, static_cast<int>(limit));
        return 0;
    }
    maxlen_ = limit - 10;
    fpp_ = std::max<uint32_t>((limit >> 10) * 12, 12);
    return maxlen_;
}

bool CanDev::GetCmdIsNewFmt() {
    uint8_t data = 0;
    const int ret = libusb_control_transfer(handle_, 0xA1, 2, 0, 0, &data, 1, 200);
    if (ret < 1) {
        printf("%s failed, ret:%d\n", "GetCmdIsNewFmt", 0);
        return newfmt_;
    }
    newfmt_ = data != 0;
    return newfmt_;
}

int CanDev::ResetDevice() {
    const int ret = libusb_control_transfer(handle_, 0x21, 0xFF, 0, 0, nullptr, 0, kCmdTimeout);
    printf("reset device ret=%d\n", ret);
    if (ret < 0) {
        TB_ERR("resest device failed, ret:%d\n", ret);
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Reception

void CanDev::Recv(const uint8_t* p, uint32_t size) {
    if (size < 8) {
        TB_WRN("invalid xfer size: size=%d\n", size);
        return;
    }
    const uint32_t length = GetLe32(p + 4);
    const uint16_t count = size >= 10 ? GetLe16(p + 8) : 0;
    if (LogOn(kLogDbg) && size >= 36) {
        TB_DBG(
            "rx: %02x %02x %02x %02x %02x %02x %02x %02x cnt=%d ts=%u, id=0x%x, inf=0x%x, chn=%d, len=%d, "
            "dat=%02x %02x %02x %02x %02x %02x %02x %02x\n",
            p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], count, GetLe32(p + 12), GetLe32(p + 16), GetLe32(p + 20),
            p[26], p[27], p[28], p[29], p[30], p[31], p[32], p[33], p[34], p[35]);
    } else {
        TB_DBG("rx: %02x %02x %02x %02x %02x %02x %02x %02x cnt=%d\n", p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7],
               count);
    }
    // The CRC must lie inside what actually arrived.
    const bool valid = p[0] == 0x55 && p[2] <= 3 && length <= kMaxPacketLength && 8ULL + length + 2 <= size &&
                       Crc16Modbus(p, 8 + length) == GetLe16(p + 8 + length);
    if (!valid) {
        TB_WRN("data error: sync=0x%02x, type=0x%02x, chn=%d, len=%u, size=%u\n", p[0], p[1], p[2], length, size);
        return;
    }
    const uint8_t type = p[1];
    if (type == 0xF6) {
        CanUdsRespPktHandle(p);
        return;
    }
    if (count == 0) return;
    if (type != 0xF1 && type != 0xF2 && type != 0xF3 && type != 0xF4) {
        for (uint32_t i = 0; i < count; ++i) TB_ERR("recv no support pkt:0x%02x\n", type);
        return;
    }
    const uint32_t recordSize = type == 0xF2 ? 80 : 24;
    // A change of the merged setting takes effect between packets, never inside one.
    const bool merged = merged_.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t offset = 12 + i * recordSize;
        if (offset + recordSize > 8 + length) break;
        StoreRecord(type, merged, p + offset);
    }
    NotifyReaders();
}

// The barrier orders the packet's published write indices before the waiter flags are read: a reader
// that announced itself earlier is woken, one that announces itself later finds the records.
void CanDev::NotifyReaders() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    for (int ch = 0; ch < kCanChannels; ++ch) {
        can_[ch].Notify();
        canfd_[ch].Notify();
        err_[ch].Notify();
        lin_[ch].Notify();
    }
    data_.Notify();
}

void CanDev::StoreRecord(uint8_t type, bool merged, const uint8_t* record) {
    if (type == 0xF4) {
        // LIN rings exist for four channels; a record of another channel is dropped in both forms.
        if (record[8] >= kCanChannels) return;
        if (merged) {
            uint8_t msg[sizeof(TBUS_LIN_MSG)];
            LinWireToMsg(record, msg);
            const uint8_t head[8] = {static_cast<uint8_t>(msg[1] == 1 ? 5 : 4), record[8], 0, 0, 0, 0, 0, 0};
            data_.Push(head, sizeof head, msg + 2, sizeof msg - 2);
        } else {
            lin_[record[8]].Push(nullptr, 0, record, 24);
        }
        return;
    }
    const uint8_t channel = record[14];
    if (channel >= kCanChannels) return;
    // Constant sizes per branch let the copies compile to plain moves.
    if (merged) {
        const uint8_t head[8] = {static_cast<uint8_t>(type - 0xF0), channel, 0, 0, 0, 0, 0, 0};
        if (type == 0xF2) {
            data_.Push(head, sizeof head, record, 80);
        } else {
            data_.Push(head, sizeof head, record, 24);
        }
    } else if (type == 0xF2) {
        canfd_[channel].Push(nullptr, 0, record, 80);
    } else if (type == 0xF3) {
        err_[channel].Push(nullptr, 0, record, 24);
    } else if (record[8] >= 16) {
        canfd_[channel].Push(nullptr, 0, record, 24);
    } else {
        can_[channel].Push(nullptr, 0, record, 24);
    }
}

// ---------------------------------------------------------------------------------------------
// Transmission

unsigned int CanDev::Transmit(uint32_t port, const uint8_t* frames, uint32_t count) {
    const bool fd = (port & TBUS_PORT_FD) != 0;
    return SendRecords(fd ? 0xF2 : 0xF1, static_cast<uint8_t>(port & 0xFF), frames, fd ? 80 : 24, count, false);
}

unsigned int CanDev::SendRecords(uint8_t type, uint8_t channel, const uint8_t* records, uint32_t recordSize,
                                 uint32_t count, bool reportShort) {
    // A large frames-per-packet value from the adapter must still fit the packet buffer, and the
    // acknowledgement reports the accepted frames in one byte.
    const uint32_t perPacket = std::min({fpp_, (kPacketBufferSize - 14) / recordSize, kMaxFramesAcked});
    XLock guard(&txlck_[channel]);
    uint8_t packet[kPacketBufferSize];
    uint32_t done = 0;
    uint32_t total = 0;
    while (done < count) {
        const uint32_t n = std::min(count - done, perPacket);
        const uint32_t length = 4 + n * recordSize;
        std::memset(packet, 0, 8 + length + 2);
        packet[0] = 0x55;
        packet[1] = type;
        packet[2] = channel;
        packet[3] = NewSyncId();
        PutLe32(packet + 4, length);
        PutLe16(packet + 8, static_cast<uint16_t>(n));
        std::memcpy(packet + 12, records + static_cast<size_t>(done) * recordSize, n * recordSize);
        uint32_t sent = 0;
        if (Send(channel, packet, &sent, 10000) != 0) {
            TB_DBG("Send failed\n");
            break;
        }
        if (sent != n) {
            TB_DBG("send(%d) != sent(%d)\n", n, sent);
            if (reportShort) fprintf(stderr, "send(%d) != sent(%d)\n", n, sent);
            total += std::min(n, sent);
            break;
        }
        total += n;
        done += n;
    }
    return total;
}

int CanDev::Send(uint8_t channel, uint8_t* packet, uint32_t* sent, int timeout) {
    if (Aborted()) return -1;
    const uint32_t length = GetLe32(packet + 4);
    StoreCrc(packet, length);
    {
        XLock guard(&txack_[channel]);
        txack_[channel].Reset();
        txcnt_[channel] = 0;
    }
    uint32_t size = 0;
    {
        XLock send(&sendlck_);
        if (LogOn(kLogDump)) {
            LogLine(false, "DBG", __PRETTY_FUNCTION__, __LINE__, "can%d: TXCMD: \n", channel);
            DumpBytes(packet, length + 10);
        }
        XLock guard(&xfer_[2]);
        size = SendOut(xfer_[2], packet, static_cast<int>(length + 10), timeout);
        TB_DBG("can%d: xfer(tx): size=%d\n", channel, size);
        if (size < length + 10) {
            TB_ERR("xfer(tx) failed\n");
            return -1;
        }
    }
    TB_DBG("can%d: wait(tx)...\n", channel);
    {
        XLock guard(&txack_[channel]);
        if (!txack_[channel].Signaled() && !Aborted()) txack_[channel].Wait(timeout + 1000);
        *sent = Aborted() ? 0 : txcnt_[channel];
    }
    TB_DBG("--- can%d: ret=%d: sent=%d\n", channel, 0, *sent);
    return 0;
}

unsigned int CanDev::QueueTransmit(uint32_t port, const uint8_t* frames, uint32_t count) {
    const bool fd = (port & TBUS_PORT_FD) != 0;
    const uint8_t channel = static_cast<uint8_t>(port & 0xFF);
    XLock guard(&cmdlck_);
    // The command record carries at most 1024 data bytes, whatever the adapter reports.
    const uint32_t perCmd = std::min<uint32_t>(maxlen_, 1024) / 80;
    uint8_t records[1024];
    uint32_t done = 0;
    uint32_t total = 0;
    while (perCmd > 0 && done < count) {
        const uint32_t k = std::min(count - done, perCmd);
        if (fd) {
            std::memcpy(records, frames + static_cast<size_t>(done) * 80, k * 80);
        } else {
            std::memset(records, 0, k * 80);
            for (uint32_t i = 0; i < k; ++i) std::memcpy(records + i * 80, frames + (done + i) * 24, 24);
        }
        const int accepted = QSend(channel, records, k);
        if (accepted < 0) {
            TB_ERR("Queue send failed, %d\n", accepted);
            break;
        }
        // An adapter without queue space accepts nothing; offering the same frames again would never end.
        if (accepted == 0) break;
        const uint32_t taken = std::min<uint32_t>(static_cast<uint32_t>(accepted), k);
        total += taken;
        done += taken;
    }
    return total;
}

int CanDev::QSend(uint8_t channel, const uint8_t* records, uint32_t n) {
    const uint32_t k = std::min<uint32_t>(n, std::min<uint32_t>(maxlen_, 1024) / 80);
    if (newfmt_) {
        UCFD_CMD cmd;
        UCFD_ACK ack;
        std::memset(&cmd, 0, sizeof cmd);
        cmd.sync = 0x55;
        cmd.id = 0x20;
        cmd.channel = static_cast<uint8_t>(channel | 0x80);
        cmd.index = NewSyncId();
        cmd.length = k * 80;
        std::memcpy(cmd.data, records, k * 80);
        return CmdEx(&cmd, &ack, kCmdTimeout, true) == 0 ? static_cast<int>(k) : -1;
    }
    UCFD_ACK ack;
    if (Command(0x20, channel, records, k * 80, 4, kCmdTimeout, &ack) != 0) {
        TB_ERR("Cmd failed\n");
        return -1;
    }
    return static_cast<int>(GetLe32(ack.data));
}

// ---------------------------------------------------------------------------------------------
// UDS requests

void CanDev::UdsReqParamStrGet(const TBUS_UDS_REQUEST* req, std::string& out) {
    cJSON* root = cJSON_CreateObject();
    AddNumbers(root, {{"ReqID", req->req_id},
                      {"HwType", 0},
                      {"Chn", req->chn},
                      {"FrameType", req->frame_type},
                      {"SrcAddr", req->src_addr},
                      {"DstAddr", req->dst_addr},
                      {"SuppressResp", req->suppress_resp},
                      {"SID", req->sid},
                      {"DateLen", req->data_len}});
    cJSON* session = cJSON_AddObjectToObject(root, "SessionParam");
    AddNumbers(session, {{"Timeout", req->timeout},
                         {"EnhancedTimeout", req->enhanced_timeout},
                         {"ChkAnyNegResp", req->check_flags & 1},
                         {"WaitIfSuppressResp", (req->check_flags >> 1) & 1}});
    cJSON* iso = cJSON_AddObjectToObject(root, "ISO15765Param");
    AddNumbers(iso, {{"Version", req->version},
                     {"MaxDataLen", req->max_data_len},
                     {"LocalStMin", req->local_st_min},
                     {"BlockSize", req->block_size},
                     {"FillByte", req->fill_byte},
                     {"Ext", req->ext},
                     {"IsModifyEcuStMin", req->modify_ecu_st_min},
                     {"RemoteStMin", req->remote_st_min},
                     {"FCTimeout", req->fc_timeout},
                     {"FillMode", req->fill_mode}});
    char* text = cJSON_PrintUnformatted(root);
    out = text != nullptr ? text : "";
    cJSON_free(text);
    cJSON_Delete(root);
}

bool CanDev::UdsRespParamParse(const std::string& text, TBUS_UDS_RESPONSE* resp) {
    cJSON* root = cJSON_Parse(text.c_str());
    if (root == nullptr) {
        TB_ERR("response json parse error\n\n");
        return false;
    }
    std::memset(resp, 0, sizeof *resp);
    resp->status = static_cast<uint8_t>(JsonUint(root, "Status"));
    bool negative = true;
    if (cJSON_GetObjectItemCaseSensitive(root, "RespType") != nullptr) {
        resp->resp_type = static_cast<uint8_t>(JsonUint(root, "RespType"));
        if (resp->status != 0) {
            negative = false;
        } else if (resp->resp_type == 1) {
            resp->code = static_cast<uint8_t>(JsonUint(root, "SID"));
            PutLe32(resp->detail, JsonUint(root, "DateLen"));
            negative = false;
        } else {
            resp->resp_type = 0;
        }
    }
    if (negative) {
        resp->code = static_cast<uint8_t>(JsonUint(root, "NegCode"));
        resp->detail[0] = static_cast<uint8_t>(JsonUint(root, "SID"));
        resp->detail[1] = static_cast<uint8_t>(JsonUint(root, "NegErr"));
    }
    cJSON_Delete(root);
    return true;
}

// The command record carries at most 1024 data bytes, whatever the adapter reports, and each chunk
// needs its 8-byte header; 0 when the reported length leaves no room for payload.
uint32_t CanDev::UdsChunkSize() const {
    const uint32_t room = std::min<uint32_t>(maxlen_, 1024);
    return room > 8 ? room - 8 : 0;
}

// Every chunk must be accepted: a request the adapter holds only in part can never be answered. The
// payload is the JSON text, a NUL and the request data, cut into chunks straight from the caller's
// bytes.
bool CanDev::SendUdsChunks(uint8_t channel, const std::string& json, const uint8_t* data, uint32_t length) {
    const uint32_t chunk = UdsChunkSize();
    if (chunk == 0) {
        TB_ERR("invalid max data length: %u\n", maxlen_);
        return false;
    }
    const uint64_t head = json.size() + 1;
    const uint64_t total = head + length;
    const uint64_t count = std::max<uint64_t>((total + chunk - 1) / chunk, 1);
    if (count > 0xFFFFFFFF) {
        TB_ERR("invalid parameters\n");
        return false;
    }
    const auto n = static_cast<uint32_t>(count);
    TB_INF("pkt size:%d, pkt num:%d\n\n", static_cast<int>(total), n);
    XLock guard(&cmdlck_);
    uint8_t buf[1024];
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t offset = static_cast<uint64_t>(i) * chunk;
        const auto size = static_cast<uint32_t>(std::min<uint64_t>(chunk, total - offset));
        PutLe32(buf, n);
        PutLe32(buf + 4, i);
        // The chunk's bytes in the text (with its NUL), then in the data.
        const auto inHead = static_cast<uint32_t>(offset < head ? std::min<uint64_t>(head - offset, size) : 0);
        if (inHead > 0) std::memcpy(buf + 8, json.c_str() + offset, inHead);
        if (size > inHead) std::memcpy(buf + 8 + inHead, data + (offset + inHead - head), size - inHead);
        UCFD_ACK ack;
        if (Command(0x22, channel, buf, 8 + size, -1, kCmdTimeout, &ack) != 0) {
            if (ack.err != 0) {
                TB_ERR("ack err:%d!\n", ack.err);
            } else {
                TB_ERR("Cmd failed\n");
            }
            return false;
        }
    }
    return true;
}

bool CanDev::UsbUdsRequest(uint8_t channel, uint32_t reqId, const std::string& json, const uint8_t* data,
                           uint32_t length, std::string& outJson, std::vector<uint8_t>& outData) {
    auto pending = std::make_shared<UdsRespPkt>();
    pending->reqId = reqId;
    {
        XLock guard(&udslck_);
        udsPending_[channel] = pending;
    }
    if (!SendUdsChunks(channel, json, data, length)) return false;
    for (int period = 0;; ++period) {
        if (period == 200) return false;
        {
            std::unique_lock<std::mutex> lock(pending->mutex);
            pending->cond.wait_for(lock, std::chrono::milliseconds(1500),
                                   [&] { return pending->complete || Aborted(); });
            if (pending->complete) break;
        }
        if (Aborted()) return false;
        uint8_t status = 0;
        if (!GetUdsStatus(channel, reqId, &status)) {
            TB_ERR("GetUdsStatus failed\n\n");
            return false;
        }
        if (status != 1) {
            TB_ERR("GetUdsStatus status=%d \n\n", status);
            return false;
        }
    }
    XLock guard(&udslck_);
    const auto& bytes = pending->bytes;
    const auto nul = std::find(bytes.begin(), bytes.end(), 0);
    outJson.assign(bytes.begin(), nul);
    outData.assign(nul == bytes.end() ? nul : nul + 1, bytes.end());
    return true;
}

bool CanDev::GetUdsStatus(uint8_t channel, uint32_t reqId, uint8_t* status) {
    uint8_t id[4];
    PutLe32(id, reqId);
    UCFD_ACK ack;
    XLock guard(&cmdlck_);
    // The answer counts by its err and length alone; its id and index are not checked.
    if (Command(0x24, channel, id, 4, -1, kCmdTimeout, &ack) != 0 || ack.length != 1) return false;
    *status = ack.data[0];
    return true;
}

bool CanDev::UsbUdsStop(uint8_t channel, uint32_t reqId) {
    uint8_t id[4];
    PutLe32(id, reqId);
    UCFD_ACK ack;
    XLock guard(&cmdlck_);
    return Command(0x25, channel, id, 4, -1, kCmdTimeout, &ack) == 0 && ack.length == 1 && ack.data[0] == 0;
}

// Runs on the USB thread for each checked 0xF6 packet: index 0 opens the answer, later indices
// must follow on without a gap.
void CanDev::CanUdsRespPktHandle(const uint8_t* p) {
    const uint8_t channel = p[2];
    const uint8_t index = p[3];
    const uint32_t length = GetLe32(p + 4);
    const uint8_t* data = p + 8;
    std::shared_ptr<UdsRespPkt> pending;
    if (index == 0) {
        // The text must end inside the packet.
        const size_t textLength = strnlen(reinterpret_cast<const char*>(data), length);
        cJSON* root =
            textLength < length ? cJSON_ParseWithLength(reinterpret_cast<const char*>(data), textLength) : nullptr;
        if (root == nullptr) {
            TB_ERR("response json parse error\n\n");
            return;
        }
        const uint32_t dataLength = JsonUint(root, "DateLen");
        const uint32_t reqId = JsonUint(root, "ReqID");
        const uint32_t chn = JsonUint(root, "Chn");
        cJSON_Delete(root);
        if (chn != channel) {
            TB_ERR("uds_resp pkt chn:%d != req chn:%d\n", chn, channel);
            return;
        }
        XLock guard(&udslck_);
        auto& slot = udsPending_[channel];
        if (slot == nullptr) {
            TB_ERR("no uds request!\n\n");
            slot = std::make_shared<UdsRespPkt>();
        }
        pending = slot;
        pending->lastIndex = 0;
        pending->reqId = reqId;
        pending->expected = static_cast<uint64_t>(dataLength) + textLength + 1;
        pending->bytes.assign(data, data + length);
        if (LogOn(kLogInf))
            LogLine(false, "INF", __PRETTY_FUNCTION__, __LINE__, "chn%d uds response:%s\n", channel,
                    reinterpret_cast<const char*>(data));
    } else {
        XLock guard(&udslck_);
        const auto it = udsPending_.find(channel);
        if (it == udsPending_.end() || it->second == nullptr) {
            TB_ERR("invalid can-uds response chn%d\n", channel);
            return;
        }
        pending = it->second;
        if (index != static_cast<uint8_t>(pending->lastIndex + 1)) {
            TB_ERR("invalid can-uds pkt idx %d\n", index);
            return;
        }
        pending->lastIndex = index;
        pending->bytes.insert(pending->bytes.end(), data, data + length);
    }
    bool done = false;
    {
        XLock guard(&udslck_);
        done = pending->bytes.size() >= pending->expected;
    }
    if (done) {
        TB_INF("recv chn%d uds response packet\n", channel);
        std::lock_guard<std::mutex> lock(pending->mutex);
        pending->complete = true;
        pending->cond.notify_all();
    }
}

// ---------------------------------------------------------------------------------------------
// Firmware update: command 0xFF with the sub-command in the channel byte.

bool CanDev::FirmwareSendStart() { return Command(0xFF, 1, nullptr, 0, 0, kCmdTimeout) == 0; }

bool CanDev::FirmwareSendData(const uint8_t* bytes, uint32_t n) {
    if (n > 512) return false;
    return Command(0xFF, 2, bytes, n, 0, kCmdTimeout) == 0;
}

bool CanDev::FirmwareSendComplete() { return Command(0xFF, 3, nullptr, 0, 0, kCmdTimeout) == 0; }

namespace {

// Firmware images are a few hundred kilobytes; anything far larger is not an image.
constexpr long kMaxFirmwareSize = 64L << 20;

// Reads a regular file whole: an image that cannot be read completely must never reach the adapter.
bool ReadImage(const char* path, std::vector<uint8_t>& image) {
    FILE* file = fopen(path, "rb");
    if (file == nullptr) {
        TB_ERR("firmware file open failed!\n\n");
        return false;
    }
    struct stat st {};
    bool whole = fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxFirmwareSize;
    if (whole) {
        image.resize(static_cast<size_t>(st.st_size));
        // One byte more than the size asks whether the file grew since fstat.
        uint8_t extra = 0;
        whole = fread(image.data(), 1, image.size(), file) == image.size() && fread(&extra, 1, 1, file) == 0 &&
                ferror(file) == 0;
    }
    fclose(file);
    if (!whole) TB_ERR("firmware file read failed: %s\n\n", path);
    return whole;
}

}  // namespace

bool CanDev::FirmwareUpdate(const char* path) {
    TB_INF("enter upgrade\n\n");
    TB_INF("firmware open %s\n\n", path);
    std::vector<uint8_t> image;
    if (!ReadImage(path, image)) return false;
    TB_INF("start send firmware\n\n");
    if (!FirmwareSendStart()) {
        TB_ERR("firmware start send failed!\n\n");
        return false;
    }
    for (size_t offset = 0; offset < image.size(); offset += 512) {
        const auto n = static_cast<uint32_t>(std::min<size_t>(512, image.size() - offset));
        if (!FirmwareSendData(image.data() + offset, n)) {
            TB_ERR("firmware send data failed!\n\n");
            return false;
        }
    }
    if (!FirmwareSendComplete()) {
        TB_ERR("firmware complete failed!\n\n");
        return false;
    }
    TB_INF("upgrade complete!\n\n");
    return true;
}

}  // namespace tarnbus

// =============================================================================================
// Exported interface

using tarnbus::CanDev;
using tarnbus::kCanChannels;
using tarnbus::kCmdTimeout;
using tarnbus::UCFD_ACK;
using tarnbus::XLock;

namespace {

bool BadPort(unsigned int port) { return (port & 0x7FFFFFFC) != 0; }

}  // namespace

#define TB_RET_AT(bits, value)                                                                         \
    do {                                                                                               \
        const unsigned int ret_ = (value);                                                             \
        TB_LOG_AT(bits, "DBG", __PRETTY_FUNCTION__, __LINE__, "--- ret=%d\n", static_cast<int>(ret_)); \
        return ret_;                                                                                   \
    } while (0)
#define TB_RET(value) TB_RET_AT(::tarnbus::kLogDbg, value)
#define TB_FAIL_AT(bits, message) \
    do {                          \
        TB_ERR(message);          \
        TB_RET_AT(bits, 0);       \
    } while (0)
#define TB_FAIL(message) TB_FAIL_AT(::tarnbus::kLogDbg, message)
#define TB_FAIL_MSG(...)     \
    do {                     \
        TB_ERR(__VA_ARGS__); \
        TB_RET(0);           \
    } while (0)
// Looks up an open card and holds it for the rest of the call, or fails the calling function.
#define TB_DEVICE_AT(bits, dev, card) \
    tarnbus::DeviceRef dev(card);     \
    if (dev == nullptr) TB_FAIL_AT(bits, "device not opened\n")
// Nothing may leave the interface, not even an allocation failure.
#define TB_CATCH                          \
    catch (const std::exception& e) {     \
        TB_ERR("failed: %s\n", e.what()); \
        return 0;                         \
    }
#define TB_DEVICE(dev, card) TB_DEVICE_AT(::tarnbus::kLogDbg, dev, card)

namespace {

int SetClock(CanDev* dev) {
    tzset();
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    TB_DBG("%04d-%02d-%02d, %02d:%02d:%02d\n", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
           local.tm_min, local.tm_sec);
    const uint8_t data[6] = {static_cast<uint8_t>(local.tm_year), static_cast<uint8_t>(local.tm_mon + 1),
                             static_cast<uint8_t>(local.tm_mday), static_cast<uint8_t>(local.tm_hour),
                             static_cast<uint8_t>(local.tm_min),  static_cast<uint8_t>(local.tm_sec)};
    return dev->Command(0x06, 0, data, sizeof data, 0, kCmdTimeout);
}

// One exchange under the command lock for the channel functions.
unsigned int ChannelCommand(CanDev* dev, uint8_t id, unsigned int port, const void* data, uint32_t length, int expected,
                            int timeout, UCFD_ACK* ack = nullptr) {
    XLock guard(&dev->cmdlck_);
    return dev->Command(id, static_cast<uint8_t>(port & 0xFF), data, length, expected, timeout, ack) == 0 ? 1 : 0;
}

std::string Text(const uint8_t* bytes, size_t size) {
    return std::string(reinterpret_cast<const char*>(bytes), strnlen(reinterpret_cast<const char*>(bytes), size));
}

// The wait is a signed number of milliseconds: a negative one (0x80000000 and above as unsigned)
// returns at once, like 0.
template <typename T>
unsigned int ReadFifo(CanDev* dev, tarnbus::CanFifo<T>& fifo, T* out, unsigned int count, int wait) {
    dev->rxlck_.Lock();
    if (fifo.Empty()) {
        dev->rxlck_.Unlock();
        fifo.WaitData(wait, dev->aborted_);
        dev->rxlck_.Lock();
    }
    const unsigned int n = fifo.Pop(out, count);
    dev->rxlck_.Unlock();
    return n;
}

// LIN configuration entry: five uint32 fields per channel, guarded by the LIN lock.
enum LinField { kLinEnable = 0, kLinIsMaster = 1, kLinBaudrate = 2, kLinTrEnable = 3, kLinFeature = 4 };

uint32_t GetLin(const CanDev* dev, unsigned int chn, LinField field) {
    uint32_t value = 0;
    std::memcpy(&value, dev->lincfg_.data() + chn * 20 + field * 4, 4);
    return value;
}
void SetLin(CanDev* dev, unsigned int chn, LinField field, uint32_t value) {
    std::memcpy(dev->lincfg_.data() + chn * 20 + field * 4, &value, 4);
}

// The LIN rings and transmit locks exist for four channels, whatever the board reports. The count
// is fixed before the device is registered, so no lock is needed.
bool LinChannelOk(const CanDev* dev, unsigned int chn) {
    return chn < dev->linchn_ && chn < static_cast<unsigned int>(kCanChannels);
}

std::string LinConfigJson(const CanDev* dev, unsigned int chn) {
    cJSON* root = cJSON_CreateObject();
    cJSON* entry = cJSON_CreateObject();
    const std::string name = "LIN" + std::to_string(chn);
    cJSON_AddItemToObject(root, name.c_str(), entry);
    const std::pair<const char*, LinField> members[] = {{"Enable", kLinEnable},
                                                        {"IsMaster", kLinIsMaster},
                                                        {"Baudrate", kLinBaudrate},
                                                        {"Feature", kLinFeature},
                                                        {"TrEnable", kLinTrEnable}};
    for (const auto& [key, field] : members) cJSON_AddNumberToObject(entry, key, GetLin(dev, chn, field));
    char* text = cJSON_Print(root);
    std::string out = text != nullptr ? text : "";
    cJSON_free(text);
    cJSON_Delete(root);
    return out;
}

// Sets the channel's running flag and sends its whole configuration to the adapter.
unsigned int SwitchLin(CanDev* dev, unsigned int chn, uint32_t enable) {
    if (dev->linchn_ == 0) {
        TB_ERR("InitLIN failed!\n");
        return 0;
    }
    if (!LinChannelOk(dev, chn)) {
        TB_ERR("invalid parameters\n");
        return 0;
    }
    XLock guard(&dev->cmdlck_);
    std::string text;
    {
        XLock lin(&dev->linlck_);
        SetLin(dev, chn, kLinEnable, enable);
        text = LinConfigJson(dev, chn);
    }
    if (text.empty() || text.size() > 1024 ||
        dev->Command(0x60, static_cast<uint8_t>(chn), text.data(), static_cast<uint32_t>(text.size()), -1,
                     kCmdTimeout) != 0) {
        TB_ERR("Cmd failed\n");
        return 0;
    }
    return 1;
}

// Command 0x41 into the record; the answer is also printed on standard error.
unsigned int ReadBoardInfo(CanDev* dev, TBUS_DEV_INF* info) {
    UCFD_ACK ack;
    if (!ChannelCommand(dev, 0x41, 0, nullptr, 0, 68, kCmdTimeout, &ack)) return 0;
    const uint8_t* a = ack.data;
    // Callers need only provide the 73 bytes up to the LIN count; the reserved tail is left alone.
    std::memset(info, 0, offsetof(TBUS_DEV_INF, linChn) + sizeof info->linChn);
    info->hwv = static_cast<uint16_t>(a[0] | (a[1] << 8));
    info->fwv = static_cast<uint16_t>(a[2] | (a[3] << 8));
    info->drv = static_cast<uint16_t>(a[4] | (a[5] << 8));
    info->api = 0x0100;
    info->irq = 0;
    std::memcpy(info->id, a + 6, 40);
    std::memcpy(info->sn, a + 46, 20);
    info->chn = a[66];
    info->linChn = a[67];
    // The texts need not be NUL-terminated inside their fields.
    const std::string sn = Text(info->sn, sizeof info->sn);
    const std::string id = Text(info->id, sizeof info->id);
    fprintf(stderr,
            "HWV=0x%04x, FWV=0x%04x, DRV=0x%04x, API=0x%04x, IRQ=0x%04x, CHN=0x%02x, SN=%s, ID=%s, linChn=0x%02x\n",
            info->hwv, info->fwv, info->drv, info->api, info->irq, info->chn, sn.c_str(), id.c_str(), info->linChn);
    return 1;
}

unsigned int ResetPort(CanDev* dev, unsigned int port) {
    return ChannelCommand(dev, 0x13, port, nullptr, 0, -1, kCmdTimeout);
}

// Closing: no new call finds the card, the calls in progress are woken and end, then the adapter is
// told (unless it is gone) and released.
void CloseCard(CanDev* dev, unsigned int type) {
    dev->Abort();
    CanDev::WaitUnused(dev);
    dev->Resume();
    if (!dev->Aborted()) {
        TB_DBG("+++ reset ports\n");
        for (unsigned int port = 0; port < (type == 3 ? 1u : 4u); ++port)
            if (!ResetPort(dev, port)) TB_ERR("Cmd failed\n");
        TB_DBG("--- reset ports\n");
        XLock guard(&dev->cmdlck_);
        if (dev->Command(0x02, 0, nullptr, 0, 0, kCmdTimeout) != 0) TB_ERR("Cmd failed\n");
    }
    {
        XLock guard(&dev->rxlck_);
        for (auto& fifo : dev->lin_) fifo.Clear();
    }
    if (dev->reset_on_close_) dev->ResetDevice();
    delete dev;
    tarnbus::FlushLog();
}

}  // namespace

extern "C" {

unsigned int VCI_OpenDevice(unsigned int type, unsigned int card, unsigned int reserved) try {
    std::lock_guard<std::mutex> serial(tarnbus::g_open_mutex);
    const bool registered = tarnbus::DeviceRef(card) != nullptr;
    const int init = CanDev::Init();
    TB_DBG("+++ Type=%d, Card=%d, Reserved=0x%x\n", type, card, reserved);
    if (registered) {
        TB_WRN("device opened: Type=%d, Card=%d\n", type, card);
        TB_RET(1);
    }
    if (card >= 32) TB_FAIL("invalid parameters\n");
    auto dev = std::make_unique<CanDev>();
    dev->card_ = card;
    // Without a USB context there is nothing to open; the next open starts USB again.
    if (init != 0 || dev->Open(card) != 0) {
        TB_ERR("Open(card%d) failed\n", card);
        TB_RET(0);
    }
    TB_DBG("CanDev=%p\n", static_cast<void*>(dev.get()));
    {
        XLock guard(&dev->cmdlck_);
        const uint16_t version = dev->GetProtocolVersion();
        TB_INF("ver=%04X\n\n", version);
        if (dev->GetDeviceHandleMaxDataLen() == 0) TB_FAIL("Get MaxLen failed\n");
        if (dev->version_ > 0x0124) {
            dev->GetCmdIsNewFmt();
            TB_INF("cmd fmt:%d\n\n", dev->newfmt_ ? 1 : 0);
        }
        if (dev->Command(0x01, 0, nullptr, 0, 0, kCmdTimeout) != 0 || SetClock(dev.get()) != 0) TB_FAIL("Cmd failed\n");
        dev->reset_on_close_ = reserved == 0xFFFFFFFF;
    }
    // The LIN channel count is known before anyone can find the device, and never changes after.
    TBUS_DEV_INF info{};
    if (!ReadBoardInfo(dev.get(), &info)) TB_ERR("Cmd failed\n");
    dev->linchn_ = info.linChn;
    dev->lincfg_.assign(static_cast<size_t>(dev->linchn_) * 20, 0);
    CanDev::AddDevice(card, dev.release());
    TB_RET(1);
}
TB_CATCH

unsigned int VCI_CloseDevice(unsigned int type, unsigned int card) {
    std::lock_guard<std::mutex> serial(tarnbus::g_open_mutex);
    TB_DBG("+++ Type=%d, Card=%d\n", type, card);
    CanDev* dev = CanDev::Withdraw(card);
    if (dev != nullptr) CloseCard(dev, type);
    TB_RET(1);
}

unsigned int VCI_InitCAN(unsigned int type, unsigned int card, unsigned int port, TBUS_INIT* init) {
    TB_DBG("+++ Type=%d, Card=%d, Port=0x%x, Init=%p\n", type, card, port, static_cast<void*>(init));
    if (card >= 32 || BadPort(port) || init == nullptr) TB_FAIL("invalid parameters\n");
    TB_DEVICE(dev, card);
    if (!ChannelCommand(dev, 0x11, port, init, sizeof(TBUS_INIT), 0, kCmdTimeout)) TB_FAIL("Cmd failed\n");
    TB_RET(1);
}

unsigned int VCI_StartCAN(unsigned int type, unsigned int card, unsigned int port) {
    TB_DBG("+++ Type=%d, Card=%d, Port=0x%x\n", type, card, port);
    if (card >= 32 || BadPort(port)) TB_FAIL("invalid parameters\n");
    TB_DEVICE(dev, card);
    if (!ChannelCommand(dev, 0x12, port, nullptr, 0, -1, kCmdTimeout)) TB_FAIL("Cmd failed\n");
    TB_RET(1);
}

unsigned int VCI_ResetCAN(unsigned int type, unsigned int card, unsigned int port) {
    TB_DBG("+++ Type=%d, Card=%d, Port=0x%x\n", type, card, port);
    if (card >= 32 || BadPort(port)) TB_FAIL("invalid parameters\n");
    TB_DEVICE(dev, card);
    if (!ResetPort(dev, port)) TB_FAIL("Cmd failed\n");
    TB_RET(1);
}

unsigned int VCI_ReadCANStatus(unsigned int type, unsigned int card, unsigned int port, TBUS_STAT* stat) {
    TB_DBG("+++ Type=%d, Card=%d, Port=0x%x, Stat=%p\n", type, card, port, static_cast<void*>(stat));
    if (card >= 32 || BadPort(port) || stat == nullptr) TB_FAIL("invalid parameters\n");
    TB_DEVICE(dev, card);
    std::memset(stat, 0, sizeof *stat);
    UCFD_ACK ack;
    if (!ChannelCommand(dev, 0x15, port, nullptr, 0, 2, kCmdTimeout, &ack)) TB_FAIL("Cmd failed\n");
    stat->status[0] = ack.data[0];
    stat->status[1] = ack.data[1];
    TB_RET(1);
}

unsigned int VCI_ReadBoardInfo(unsigned int type, unsigned int card, TBUS_DEV_INF* info) {
    TB_DBG("+++ Type=%d, Card=%d, Info=%p\n", type, card, static_cast<void*>(info));
    if (card >= 32 || info == nullptr) TB_FAIL("invalid parameters\n");
    TB_DEVICE(dev, card);
    if (!ReadBoardInfo(dev, info)) TB_FAIL("Cmd failed\n");
    const std::string sn = Text(info->sn, sizeof info->sn);
    const std::string id = Text(info->id, sizeof info->id);
    TB_DBG("HWV=0x%04x, FWV=0x%04x, DRV=0x%04x, API=0x%04x, IRQ=0x%04x, CHN=0x%02x, SN=%s, ID=%s\n", info->hwv,
           info->fwv, info->drv, info->api, info->irq, info->chn, sn.c_str(), id.c_str());
    TB_RET(1);
}

unsigned int VCI_SetReference(unsigned int type, unsigned int card, unsigned int port, unsigned int code,
                              void* data) try {
    TB_DBG("+++ Type=%d, Card=%d, Port=0x%x, Code=%d, Data=%p\n", type, card, port, code, data);
    if (card >= 32 || BadPort(port) || data == nullptr) TB_FAIL("invalid parameters\n");
    TB_DEVICE(dev, card);
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint32_t value = 0;
    std::memcpy(&value, data, code == 23 || code == 24 || code == 68 ? 4 : 0);
    const uint8_t onOff = value != 0 ? 0x55 : 0xAA;
    const int timeout = static_cast<int>(code);
    unsigned int ok = 0;
    switch (code) {
        case 17:
        case 20:
        case 22: {
            uint32_t n = 0;
            std::memcpy(&n, data, 4);
            // The command record has room for 1024 data bytes and the CRC.
            if (n > 1024) TB_FAIL("invalid parameters\n");
            ok = ChannelCommand(dev, static_cast<uint8_t>(code), port, bytes + 4, n, 0, timeout);
            break;
        }
        case 23:
        case 24:
            ok = ChannelCommand(dev, code == 23 ? 0x17 : 0x18, port, &onOff, 1, 0, timeout);
            break;
        case 41: {
            if ((port & 0xFF) >= dev->linchn_) TB_FAIL("InitLIN failed!\n");
            XLock guard(&dev->linlck_);
            const uint32_t option = bytes[0] != 0 ? 1 : 0;
            std::memcpy(dev->lincfg_.data() + (port & 0xFF) * 20 + 12, &option, 4);
            TB_RET(1);
        }
        case 50: {
            XLock guard(&dev->cmdlck_);
            dev->merged_.store(bytes[0] != 0);
            TB_RET(1);
        }
        case 66: {
            const size_t length = strnlen(static_cast<const char*>(data), 128);
            const uint32_t n = length < 128 ? static_cast<uint32_t>(length + 1) : 127;
            ok = ChannelCommand(dev, 0x42, 0, data, n, 0, timeout);
            break;
        }
        case 68:
            ok = ChannelCommand(dev, 0x44, port, &value, 4, 0, timeout);
            break;
        case 258:
        case 259: {
            const uint8_t enable = code == 259 ? 0x55 : 0xAA;
            ok = ChannelCommand(dev, 0x19, port, &enable, 1, 0, timeout);
            break;
        }
        case 255: {
            // The whole update holds the command lock: no other command reaches the adapter between
            // its pieces.
            XLock guard(&dev->cmdlck_);
            TB_RET(dev->FirmwareUpdate(static_cast<const char*>(data)) ? 1 : 0);
        }
        default:
            TB_RET(0);
    }
    if (!ok) TB_FAIL("Cmd failed\n");
    TB_RET(1);
}
TB_CATCH

unsigned int VCI_GetReference(unsigned int type, unsigned int card, unsigned int port, unsigned int code, void* data) {
    TB_DBG("+++ Type=%d, Card=%d, Port=0x%x, Code=%d, Data=%p\n", type, card, port, code, data);
    if (card >= 32 || BadPort(port) || data == nullptr) TB_FAIL("invalid parameters\n");
    TB_DEVICE(dev, card);
    UCFD_ACK ack;
    switch (code) {
        case 51: {
            XLock guard(&dev->cmdlck_);
            *static_cast<uint8_t*>(data) = dev->merged_.load() ? 1 : 0;
            TB_RET(1);
        }
        case 67:
            if (!ChannelCommand(dev, 0x43, 0, nullptr, 0, 128, static_cast<int>(code), &ack)) TB_FAIL("Cmd failed\n");
            std::memcpy(data, ack.data, 128);
            TB_RET(1);
        case 256:
        case 257:
            if (!ChannelCommand(dev, 0x21, port, nullptr, 0, 8, static_cast<int>(code), &ack)) TB_FAIL("Cmd failed\n");
            std::memcpy(data, ack.data + (code == 256 ? 0 : 4), 4);
            TB_RET(1);
        default:
            TB_RET(0);
    }
}

unsigned int VCI_ClearBuffer(unsigned int type, unsigned int card, unsigned int port) {
    TB_DBG("+++ Type=%d, Card=%d, Port=0x%x\n", type, card, port);
    if (card >= 32 || BadPort(port)) TB_FAIL("invalid parameters\n");
    TB_DEVICE(dev, card);
    XLock guard(&dev->rxlck_);
    if (port & TBUS_PORT_FD) {
        dev->canfd_[port & 0xFF].Clear();
    } else {
        dev->can_[port & 0xFF].Clear();
    }
    TB_RET(1);
}

unsigned int VCI_GetReceiveNum(unsigned int type, unsigned int card, unsigned int port) {
    TB_DBG("+++ Type=%d, Card=%d, Port=0x%x\n", type, card, port);
    if (card >= 32 || BadPort(port)) TB_FAIL("invalid parameters\n");
    TB_DEVICE(dev, card);
    XLock guard(&dev->rxlck_);
    if (dev->merged_.load()) TB_RET(dev->data_.Count());
    TB_RET((port & TBUS_PORT_FD) ? dev->canfd_[port & 0xFF].Count() : dev->can_[port & 0xFF].Count());
}

unsigned int VCI_ReadErrInfo(unsigned int type, unsigned int card, unsigned int port, TBUS_ERR_MSG* err) {
    TB_DBG("+++ Type=%d, Card=%d, Port=0x%x, Err=%p\n", type, card, port, static_cast<void*>(err));
    if (card >= 32 || BadPort(port) || err == nullptr) TB_FAIL("invalid parameters\n");
    TB_DEVICE(dev, card);
    tarnbus::XTimer timer;
    for (;;) {
        timer.Stop();
        if (timer.msecs() > 1000 || dev->aborted_.load()) TB_RET(0);
        {
            XLock guard(&dev->rxlck_);
            if (dev->err_[port & 0xFF].Pop(err, 1) == 1) TB_RET(1);
        }
        usleep(10000);
    }
}

unsigned int VCI_Receive(unsigned int type, unsigned int card, unsigned int port, TBUS_20_MSG* frames,
                         unsigned int count, unsigned int wait) {
    TB_LOG_AT(tarnbus::kLogRecv, "DBG", __PRETTY_FUNCTION__, __LINE__,
              "+++ Type=%d, Card=%d, Port=0x%x, Count=%d, Wait=%d\n", type, card, port, count, wait);
    if (card >= 32 || BadPort(port) || frames == nullptr || count == 0)
        TB_FAIL_AT(tarnbus::kLogRecv, "invalid parameters\n");
    TB_DEVICE_AT(tarnbus::kLogRecv, dev, card);
    const unsigned int channel = port & 0xFF;
    if (port & TBUS_PORT_FD)
        TB_RET_AT(tarnbus::kLogRecv, ReadFifo(dev, dev->canfd_[channel], reinterpret_cast<TBUS_FD_MSG*>(frames), count,
                                              static_cast<int>(wait)));
    TB_RET_AT(tarnbus::kLogRecv, ReadFifo(dev, dev->can_[channel], frames, count, static_cast<int>(wait)));
}

unsigned int VCI_ReceiveFD(unsigned int type, unsigned int card, unsigned int port, TBUS_FD_MSG* frames,
                           unsigned int count, unsigned int wait) {
    return VCI_Receive(type, card, port | TBUS_PORT_FD, reinterpret_cast<TBUS_20_MSG*>(frames), count, wait);
}

unsigned int VCI_ReceiveData(unsigned int type, unsigned int card, unsigned int port, TBUSDataObj* objs,
                             unsigned int count, unsigned int wait) {
    TB_LOG_AT(tarnbus::kLogRecv, "DBG", __PRETTY_FUNCTION__, __LINE__,
              "+++ Type=%d, Card=%d, Port=0x%x, Count=%d, Wait=%d\n", type, card, port, count, wait);
    if (card >= 32 || objs == nullptr || count == 0) TB_FAIL_AT(tarnbus::kLogRecv, "invalid parameters\n");
    TB_DEVICE_AT(tarnbus::kLogRecv, dev, card);
    TB_RET_AT(tarnbus::kLogRecv, ReadFifo(dev, dev->data_, objs, count, static_cast<int>(wait)));
}

unsigned int VCI_Transmit(unsigned int type, unsigned int card, unsigned int port, TBUS_20_MSG* frames,
                          unsigned int count) {
    TB_DBG("+++ Type=%d, Card=%d, Port=0x%x, Count=%d\n", type, card, port, count);
    if (card >= 32 || BadPort(port) || frames == nullptr || count == 0) TB_FAIL("invalid parameters\n");
    TB_DEVICE(dev, card);
    const auto* bytes = reinterpret_cast<const uint8_t*>(frames);
    // A frame longer than its record can carry is refused with the whole call, before anything is sent.
    const bool fd = (port & TBUS_PORT_FD) != 0;
    const size_t recordSize = fd ? sizeof(TBUS_FD_MSG) : sizeof(TBUS_20_MSG);
    const unsigned int most = fd ? 64 : 8;
    for (unsigned int i = 0; i < count; ++i) {
        const unsigned int len = bytes[i * recordSize + offsetof(TBUS_20_MSG, len)];
        if (len > most) TB_FAIL_MSG("invalid frame length: frame=%u, len=%u\n", i, len);
    }
    if (frames->inf & 0x10000) TB_RET(dev->QueueTransmit(port, bytes, count));
    TB_RET(dev->Transmit(port, bytes, count));
}

unsigned int VCI_TransmitFD(unsigned int type, unsigned int card, unsigned int port, TBUS_FD_MSG* frames,
                            unsigned int count) {
    return VCI_Transmit(type, card, port | TBUS_PORT_FD, reinterpret_cast<TBUS_20_MSG*>(frames), count);
}

unsigned int VCI_TransmitData(unsigned int type, unsigned int card, unsigned int port, TBUSDataObj* objs,
                              unsigned int count) try {
    TB_DBG("+++ Type=%d, Card=%d, Port=0x%x, Count=%d\n", type, card, port, count);
    // Counts are 16-bit in this call; a larger one is refused rather than cut to its low bits.
    if (count > 0xFFFF) TB_FAIL("invalid parameters\n");
    const unsigned int n = count;
    if (objs == nullptr || n == 0) TB_RET(0);
    unsigned int total = 0;
    std::vector<TBUS_20_MSG> classic;
    std::vector<TBUS_FD_MSG> fd;
    std::vector<TBUS_LIN_MSG> lin;
    for (unsigned int begin = 0; begin < n;) {
        unsigned int end = begin + 1;
        while (end < n && objs[end].type == objs[begin].type && objs[end].chn == objs[begin].chn) ++end;
        const unsigned int run = end - begin;
        const unsigned int chn = objs[begin].chn;
        if (objs[begin].type == 1) {
            classic.clear();
            for (unsigned int i = begin; i < end; ++i) classic.push_back(objs[i].msg.can);
            total += VCI_Transmit(type, card, chn, classic.data(), run);
        } else if (objs[begin].type == 2) {
            fd.clear();
            for (unsigned int i = begin; i < end; ++i) fd.push_back(objs[i].msg.canfd);
            total += VCI_Transmit(type, card, chn | TBUS_PORT_FD, reinterpret_cast<TBUS_20_MSG*>(fd.data()), run);
        } else if (objs[begin].type == 4) {
            // The object carries bytes 2.. of a LIN message from offset 8 on.
            lin.assign(run, TBUS_LIN_MSG{});
            for (unsigned int i = 0; i < run; ++i) {
                lin[i].chn = static_cast<uint8_t>(chn);
                std::memcpy(lin[i].u.raw, objs[begin + i].msg.raw, sizeof lin[i].u.raw);
            }
            total += VCI_TransmitLIN(type, card, chn, lin.data(), run);
        }
        begin = end;
    }
    TB_RET(total & 0xFFFF);
}
TB_CATCH

unsigned int VCI_Debug(unsigned int mask) {
    TB_DBG("built @ %s %s\n", __DATE__, __TIME__);
    tarnbus::gdbg.store(mask);
    return mask;
}

unsigned int VCI_InitLIN(unsigned int type, unsigned int card, unsigned int chn, TBUS_LIN_INIT_CONFIG* cfg) {
    TB_DBG("+++ Type=%d, Card=%d, Chn=%d, Cfg=%p\n", type, card, chn, static_cast<void*>(cfg));
    if (card >= 32 || cfg == nullptr) TB_FAIL("invalid parameters\n");
    TB_DEVICE(dev, card);
    if (dev->linchn_ == 0) TB_FAIL("InitLIN failed!\n");
    if (!LinChannelOk(dev, chn)) TB_FAIL("invalid parameters\n");
    XLock guard(&dev->linlck_);
    SetLin(dev, chn, kLinIsMaster, cfg->master);
    SetLin(dev, chn, kLinEnable, 0);
    const uint32_t feature = cfg->checksum >= 1 && cfg->checksum <= 3 ? cfg->checksum - 1u : 0u;
    SetLin(dev, chn, kLinFeature, feature);
    SetLin(dev, chn, kLinBaudrate, cfg->baud);
    TB_RET(1);
}

unsigned int VCI_StartLIN(unsigned int type, unsigned int card, unsigned int chn) try {
    TB_DBG("+++ Type=%d, Card=%d, Chn=%d\n", type, card, chn);
    if (card >= 32 || BadPort(chn)) TB_FAIL("invalid parameters\n");
    TB_DEVICE(dev, card);
    TB_RET(SwitchLin(dev, chn, 1));
}
TB_CATCH

unsigned int VCI_ResetLIN(unsigned int type, unsigned int card, unsigned int chn) try {
    TB_DBG("+++ Type=%d, Card=%d, Chn=%d\n", type, card, chn);
    if (card >= 32 || BadPort(chn)) TB_FAIL("invalid parameters\n");
    TB_DEVICE(dev, card);
    TB_RET(SwitchLin(dev, chn, 0));
}
TB_CATCH

unsigned int VCI_TransmitLIN(unsigned int type, unsigned int card, unsigned int chn, TBUS_LIN_MSG* msgs,
                             unsigned int count) try {
    TB_DBG("+++ Type=%d, Card=%d, Chn=%d, Msgs=%p, Count=%d\n", type, card, chn, static_cast<void*>(msgs), count);
    if (card >= 32) TB_FAIL("invalid parameters\n");
    TB_DEVICE(dev, card);
    unsigned int channels = 0;
    uint32_t master = 0;
    if (dev->linchn_ == 0) TB_FAIL("InitLIN failed!\n");
    channels = dev->linchn_;
    if (LinChannelOk(dev, chn)) {
        XLock guard(&dev->linlck_);
        master = GetLin(dev, chn, kLinIsMaster);
    }
    if (chn >= channels || chn >= static_cast<unsigned int>(kCanChannels) || msgs == nullptr || count == 0 ||
        master == 0) {
        fprintf(stderr, "dev->device_lin_count_max = %d IsMaster = %d\n", channels, master);
        TB_FAIL("invalid parameters\n");
    }
    // Every entry is checked before the records are made: a bad one costs no allocation.
    for (unsigned int i = 0; i < count; ++i)
        if (msgs[i].kind != 0) TB_RET(0);
    std::vector<uint8_t> records(static_cast<size_t>(count) * 24, 0);
    for (unsigned int i = 0; i < count; ++i) {
        uint8_t* r = records.data() + static_cast<size_t>(i) * 24;
        r[8] = static_cast<uint8_t>(chn);
        r[9] = msgs[i].u.raw[0];
        r[10] = 2;  // master header
    }
    TB_RET(dev->SendRecords(0xF4, static_cast<uint8_t>(chn), records.data(), 24, count, true));
}
TB_CATCH

unsigned int VCI_GetLINReceiveNum(unsigned int type, unsigned int card, unsigned int chn) {
    TB_DBG("+++ Type=%d, Card=%d, Chn=%d\n", type, card, chn);
    if (card >= 32) TB_FAIL("invalid parameters\n");
    TB_DEVICE(dev, card);
    if (!LinChannelOk(dev, chn)) TB_FAIL("invalid parameters\n");
    XLock guard(&dev->rxlck_);
    TB_RET(dev->lin_[chn].Count());
}

unsigned int VCI_ClearLINBuffer(unsigned int type, unsigned int card, unsigned int chn) {
    TB_DBG("+++ Type=%d, Card=%d, Chn=%d\n", type, card, chn);
    if (card >= 32) TB_FAIL("invalid parameters\n");
    TB_DEVICE(dev, card);
    if (!LinChannelOk(dev, chn)) TB_FAIL("invalid parameters\n");
    XLock guard(&dev->rxlck_);
    dev->lin_[chn].Clear();
    TB_RET(1);
}

unsigned int VCI_ReceiveLIN(unsigned int type, unsigned int card, unsigned int chn, TBUS_LIN_MSG* msgs,
                            unsigned int count, int wait) try {
    TB_DBG("+++ Type=%d, Card=%d, Chn=%d, Msgs=%p, Count=%d, Wait=%d\n", type, card, chn, static_cast<void*>(msgs),
           count, wait);
    if (card >= 32 || msgs == nullptr || count == 0) TB_FAIL("invalid parameters\n");
    TB_DEVICE(dev, card);
    if (!LinChannelOk(dev, chn)) TB_FAIL("invalid parameters\n");
    // The ring never holds more than its capacity, so a larger count needs no larger buffer.
    std::vector<tarnbus::LinRecord> wire(std::min<unsigned int>(count, tarnbus::kFifoCapacity));
    const unsigned int n = ReadFifo(dev, dev->lin_[chn], wire.data(), static_cast<unsigned int>(wire.size()), wait);
    for (unsigned int i = 0; i < n; ++i) tarnbus::LinWireToMsg(wire[i].raw, reinterpret_cast<uint8_t*>(&msgs[i]));
    TB_RET(n);
}
TB_CATCH

unsigned int VCI_SetLINSubscribe(unsigned int type, unsigned int card, unsigned int chn, TBUS_LIN_SUBSCIBE_CFG* cfg,
                                 unsigned int count) try {
    TB_DBG("+++ Type=%d, Card=%d, Chn=%d, Cfg=%p, Count=%d\n", type, card, chn, static_cast<void*>(cfg), count);
    if (card >= 32 || cfg == nullptr || count == 0) TB_FAIL("invalid parameters\n");
    TB_DEVICE(dev, card);
    if (!LinChannelOk(dev, chn)) TB_FAIL("invalid parameters\n");
    for (unsigned int i = 0; i < count; ++i) {
        const TBUS_LIN_SUBSCIBE_CFG& c = cfg[i];
        if (c.id > 63 || !((c.len >= 1 && c.len <= 8) || c.len == 255) || c.checksum > 3) TB_RET(0);
    }
    std::vector<uint8_t> records(static_cast<size_t>(count) * 24, 0);
    for (unsigned int i = 0; i < count; ++i) {
        const TBUS_LIN_SUBSCIBE_CFG& c = cfg[i];
        uint8_t* r = records.data() + static_cast<size_t>(i) * 24;
        r[8] = static_cast<uint8_t>(chn);
        r[9] = c.id;
        r[10] = static_cast<uint8_t>(c.checksum << 2);  // operation 0: subscribe
        r[15] = c.len;
    }
    TB_RET(dev->SendRecords(0xF4, static_cast<uint8_t>(chn), records.data(), 24, count, false));
}
TB_CATCH

unsigned int VCI_SetLINPublish(unsigned int type, unsigned int card, unsigned int chn, TBUS_LIN_PUBLISH_CFG* cfg,
                               unsigned int count) try {
    TB_DBG("+++ Type=%d, Card=%d, Chn=%d, Cfg=%p, Count=%d\n", type, card, chn, static_cast<void*>(cfg), count);
    if (card >= 32 || cfg == nullptr || count == 0) TB_FAIL("invalid parameters\n");
    TB_DEVICE(dev, card);
    if (!LinChannelOk(dev, chn)) TB_FAIL("invalid parameters\n");
    for (unsigned int i = 0; i < count; ++i) {
        const TBUS_LIN_PUBLISH_CFG& c = cfg[i];
        if (c.id > 63 || c.len < 1 || c.len > 8 || c.checksum > 2) TB_RET(0);
    }
    std::vector<uint8_t> records(static_cast<size_t>(count) * 24, 0);
    for (unsigned int i = 0; i < count; ++i) {
        const TBUS_LIN_PUBLISH_CFG& c = cfg[i];
        uint8_t* r = records.data() + static_cast<size_t>(i) * 24;
        r[8] = static_cast<uint8_t>(chn);
        r[9] = c.id;
        r[10] = static_cast<uint8_t>(1 | (c.checksum << 2));  // operation 1: publish
        r[15] = c.len;
        std::memcpy(r + 16, c.dat, 8);
    }
    TB_RET(dev->SendRecords(0xF4, static_cast<uint8_t>(chn), records.data(), 24, count, false));
}
TB_CATCH

unsigned int VCI_UDS_Request(unsigned int type, unsigned int card, const TBUS_UDS_REQUEST* req, TBUS_UDS_RESPONSE* resp,
                             uint8_t* buffer, unsigned int size) try {
    TB_DBG("+++ Type=%d, Card=%d, Req=%p, Resp=%p, Buf=%p, Size=%d\n", type, card, static_cast<const void*>(req),
           static_cast<void*>(resp), static_cast<void*>(buffer), size);
    // Answers arrive only for channels 0..3; request data must be readable.
    if (card >= 32 || req == nullptr || resp == nullptr || req->chn >= kCanChannels ||
        (req->data == nullptr && req->data_len != 0))
        TB_FAIL("invalid parameters\n");
    TB_DEVICE(dev, card);
    std::string json;
    CanDev::UdsReqParamStrGet(req, json);
    if (json.empty()) TB_FAIL("no request params string\n");
    TB_DBG("%s\n", json.c_str());
    {
        XLock guard(&dev->udslck_);
        dev->udsActive_[req->chn] = static_cast<uint8_t>(req->req_id);
    }
    std::string answer;
    std::vector<uint8_t> data;
    unsigned int ok = 0;
    if (!dev->UsbUdsRequest(req->chn, req->req_id, json, req->data, req->data_len, answer, data)) {
        TB_ERR("request send failed!\n\n");
    } else if (!CanDev::UdsRespParamParse(answer, resp)) {
        TB_ERR("uds respone param parse failed!\n");
    } else if (data.size() > size || (buffer == nullptr && !data.empty())) {
        TB_ERR("uds respone data overflow\n");
    } else {
        if (!data.empty()) std::memcpy(buffer, data.data(), data.size());
        ok = 1;
    }
    {
        XLock guard(&dev->udslck_);
        dev->udsActive_.erase(req->chn);
    }
    TB_RET(ok);
}
TB_CATCH

unsigned int VCI_UDS_Control(unsigned int type, unsigned int card, const TBUS_UDS_CTRL_REQ* req,
                             TBUS_UDS_CTRL_RESP* resp) {
    TB_DBG("+++ Type=%d, Card=%d, Req=%p, Resp=%p\n", type, card, static_cast<const void*>(req),
           static_cast<void*>(resp));
    if (req == nullptr || resp == nullptr) TB_RET(0);
    TB_DEVICE(dev, card);
    int channel = -1;
    {
        XLock guard(&dev->udslck_);
        for (const auto& [chn, id] : dev->udsActive_)
            if (id == req->req_id) channel = chn;
    }
    if (channel < 0) TB_FAIL_MSG("req_id(%u) no find chn!\n\n", req->req_id);
    if (req->cmd != 0) TB_FAIL_MSG("no support cmd %d\n", req->cmd);
    if (!dev->UsbUdsStop(static_cast<uint8_t>(channel), req->req_id)) TB_FAIL("uds stop failed!\n");
    std::memset(resp, 0, sizeof *resp);
    TB_RET(1);
}

}  // extern "C"

// Record layouts are part of the interface.
static_assert(sizeof(TBUS_20_MSG) == 24 && offsetof(TBUS_20_MSG, inf) == 8 && offsetof(TBUS_20_MSG, chn) == 14 &&
                  offsetof(TBUS_20_MSG, len) == 15 && offsetof(TBUS_20_MSG, dat) == 16,
              "TBUS_20_MSG layout");
static_assert(sizeof(TBUS_FD_MSG) == 80 && offsetof(TBUS_FD_MSG, chn) == 14 && offsetof(TBUS_FD_MSG, dat) == 16,
              "TBUS_FD_MSG layout");
static_assert(sizeof(TBUS_ERR_MSG) == 24 && offsetof(TBUS_ERR_MSG, chn) == 14, "TBUS_ERR_MSG layout");
static_assert(sizeof(TBUSDataObj) == 100 && offsetof(TBUSDataObj, flag) == 2 && offsetof(TBUSDataObj, msg) == 8,
              "TBUSDataObj layout");
static_assert(sizeof(TBUS_INIT) == 20 && offsetof(TBUS_INIT, nominal) == 8 && offsetof(TBUS_INIT, data) == 14 &&
                  offsetof(TBUS_TIMING, brp) == 4,
              "TBUS_INIT layout");
static_assert(offsetof(TBUS_DEV_INF, chn) == 10 && offsetof(TBUS_DEV_INF, sn) == 11 &&
                  offsetof(TBUS_DEV_INF, id) == 31 && offsetof(TBUS_DEV_INF, linChn) == 71 &&
                  sizeof(TBUS_DEV_INF) >= 73,
              "TBUS_DEV_INF layout");
static_assert(sizeof(TBUS_STAT) == 12 && offsetof(TBUS_STAT, status) == 6, "TBUS_STAT layout");
static_assert(sizeof(TBUS_LIN_INIT_CONFIG) == 8 && sizeof(TBUS_LIN_SUBSCIBE_CFG) == 8 &&
                  sizeof(TBUS_LIN_PUBLISH_CFG) == 16 && offsetof(TBUS_LIN_PUBLISH_CFG, checksum) == 10,
              "LIN configuration layouts");
static_assert(sizeof(TBUS_LIN_MSG) == 48 && offsetof(TBUS_LIN_MSG, u) == 2 && offsetof(TBUS_LIN_DATA, ts) == 1 &&
                  offsetof(TBUS_LIN_DATA, dat) == 25 && offsetof(TBUS_LIN_ERR, detail) == 18,
              "TBUS_LIN_MSG layout");
static_assert(sizeof(TBUS_UDS_REQUEST) == 72 && offsetof(TBUS_UDS_REQUEST, timeout) == 24 &&
                  offsetof(TBUS_UDS_REQUEST, version) == 40 && offsetof(TBUS_UDS_REQUEST, fc_timeout) == 48 &&
                  offsetof(TBUS_UDS_REQUEST, data) == 56 && offsetof(TBUS_UDS_REQUEST, data_len) == 64,
              "TBUS_UDS_REQUEST layout");
static_assert(sizeof(TBUS_UDS_RESPONSE) == 16 && offsetof(TBUS_UDS_RESPONSE, detail) == 9, "TBUS_UDS_RESPONSE");
static_assert(sizeof(TBUS_UDS_CTRL_REQ) == 8 && sizeof(TBUS_UDS_CTRL_RESP) == 12, "UDS control layouts");
