#pragma once

#include <libusb.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tarnbus.h"
#include "utils.hpp"

namespace tarnbus {

// Command record: header, up to 1024 data bytes and the CRC.
struct __attribute__((packed)) UCFD_CMD {
    uint8_t sync;
    uint8_t id;
    uint8_t channel;
    uint8_t index;
    uint32_t length;
    uint8_t data[1026];
};

// Acknowledgement record: header, data and CRC.
struct UCFD_ACK {
    uint8_t sync;
    uint8_t id;
    uint8_t channel;
    uint8_t index;
    uint8_t err;
    uint8_t reserved[3];
    uint32_t length;
    uint8_t data[1024];
};

static_assert(sizeof(UCFD_CMD) == 1034, "command record layout");
static_assert(sizeof(UCFD_ACK) == 1036, "acknowledgement record layout");

constexpr int kCanChannels = 4;
constexpr uint32_t kFifoCapacity = 65536;
constexpr uint32_t kRxBufferSize = 16384;
constexpr uint32_t kPacketBufferSize = 16384;
constexpr uint32_t kMaxPacketLength = 16374;
constexpr uint32_t kMaxFramesAcked = 255;
constexpr uint32_t kCmdTimeout = 2000;
// The smallest maximum length an adapter may report: the 10 bytes of framing, the 8-byte header of a
// UDS chunk and at least one payload byte.
constexpr uint32_t kMinReportedLength = 10 + 8 + 1;

class CanDev;

// One asynchronous bulk transfer; its XSignal mutex excludes the completion between reset and wait.
class CanXfer : public XSignal {
  public:
    CanXfer();
    ~CanXfer() override;

    void Init(CanDev* dev, uint8_t ep, uint32_t size);
    void Setup(libusb_transfer_cb_fn cb, unsigned int timeout);
    void Setup(uint8_t* buffer, int length, libusb_transfer_cb_fn cb, unsigned int timeout);
    int Submit();
    void Cancel();
    void Capture(bool copy);
    const uint8_t* GetData() const { return cap_.empty() ? nullptr : cap_.data(); }
    uint32_t GetSize() const { return size_; }
    void ClrSize() { size_ = 0; }

    libusb_transfer* xfer_;
    CanDev* dev_ = nullptr;
    uint8_t ep_ = 0;
    bool submitted_ = false;
    std::vector<uint8_t> buf_;
    std::vector<uint8_t> cap_;
    uint32_t size_ = 0;
};

// The waiting side of a ring: a reader announces itself with the waiter flag; the producer wakes it
// once per packet that stored into the ring.
class FifoSignal {
  public:
    // Producer side, after the packet's write indices are published and a full barrier.
    void Notify() {
        if (!pending_) return;
        pending_ = false;
        if (waiter_.load(std::memory_order_relaxed) != 0) {
            XLock guard(&sig_);
            sig_.Signal();
        }
    }

    // Ends a reader's wait at once (closing or unplugging).
    void Wake() {
        XLock guard(&sig_);
        sig_.Broadcast();
    }

  protected:
    XSignal sig_;
    std::atomic<uint32_t> waiter_{0};
    bool pending_ = false;  // producer only: records were offered since the last Notify
};

// Single-producer single-consumer ring with free-running indices.
template <typename T>
class CanFifo : public FifoSignal {
  public:
    CanFifo() : buf_(new T[kFifoCapacity]) {}

    uint32_t Count() const { return wr_.load(std::memory_order_acquire) - rd_.load(std::memory_order_acquire); }
    bool Empty() const { return Count() == 0; }

    // Producer side (USB thread). A full ring drops the new record.
    // The slot receives `head` then `record`; the rest of it is zeroed.
    void Push(const void* head, size_t headSize, const void* record, size_t size) {
        const uint32_t wr = wr_.load(std::memory_order_relaxed);
        if (wr - rd_.load(std::memory_order_acquire) < kFifoCapacity) {
            uint8_t* slot = reinterpret_cast<uint8_t*>(&buf_[wr & (kFifoCapacity - 1)]);
            if (headSize > 0) std::memcpy(slot, head, headSize);
            std::memcpy(slot + headSize, record, size);
            if (headSize + size < sizeof(T)) std::memset(slot + headSize + size, 0, sizeof(T) - headSize - size);
            wr_.store(wr + 1, std::memory_order_release);
        }
        pending_ = true;
    }
    // Consumer side, under the device's receive lock.
    uint32_t Pop(T* out, uint32_t count) {
        uint32_t n = 0;
        uint32_t rd = rd_.load(std::memory_order_relaxed);
        const uint32_t wr = wr_.load(std::memory_order_acquire);
        while (n < count && rd != wr) {
            out[n++] = buf_[rd & (kFifoCapacity - 1)];
            ++rd;
        }
        rd_.store(rd, std::memory_order_release);
        return n;
    }
    void Clear() { rd_.store(wr_.load(std::memory_order_acquire), std::memory_order_release); }

    // Waits up to `ms` for the producer, unless a record is already there, the wait is not positive
    // or the device is going away (Wake comes after `aborted` is set, so it cannot slip in between).
    void WaitData(int ms, const std::atomic<bool>& aborted) {
        XLock guard(&sig_);
        waiter_.store(1, std::memory_order_seq_cst);
        sig_.Reset();
        if (ms > 0 && !aborted.load() && wr_.load(std::memory_order_seq_cst) == rd_.load(std::memory_order_relaxed))
            sig_.Wait(ms);
        waiter_.store(0, std::memory_order_seq_cst);
    }

  private:
    std::unique_ptr<T[]> buf_;
    std::atomic<uint32_t> wr_{0};
    std::atomic<uint32_t> rd_{0};
};

struct LinRecord {
    uint8_t raw[24];
};

// The answer to one UDS request, collected from response packets by the USB thread.
struct UdsRespPkt {
    uint8_t lastIndex = 0xFF;  // no packet 0 yet: later packets cannot follow on
    uint32_t reqId = 0;
    uint64_t expected = 0;  // answer text, its NUL and the data bytes
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<uint8_t> bytes;
    bool complete = false;
};

class CanDev {
  public:
    CanDev();
    ~CanDev();
    CanDev(const CanDev&) = delete;
    CanDev& operator=(const CanDev&) = delete;

    // Registry. A device found by Acquire stays alive until its Release; Withdraw takes it out of the
    // registry, after which WaitUnused returns once the last call using it has ended.
    static std::map<uint32_t, CanDev*> devmap_;
    static XLock devlck_;
    static bool usbinit_;
    static CanDev* Acquire(uint32_t card);
    static void Release(CanDev* dev);
    static void AddDevice(uint32_t card, CanDev* dev);
    static CanDev* Withdraw(uint32_t card);
    static void WaitUnused(CanDev* dev);

    // Ends every wait of the callers at once; their calls fail, and receive calls wait no more.
    // Resume lets commands run again (for the closing commands), unless the adapter is gone.
    void Abort();
    void Resume();
    // Commands and acknowledgement waits fail at once while closing or once the adapter is gone.
    bool Aborted() const { return aborted_.load() || gone_.load(); }

    // Transport.
    static int Init();
    static void Scan(libusb_device** list, ssize_t count, std::vector<libusb_device*>& found);
    int Open(uint32_t index);
    void Close();
    void OnXfer(CanXfer* xfer);
    // A completed transmit acknowledgement (captured in `xfer`), on the USB thread.
    void OnTxAck(CanXfer* xfer);

    // Commands.
    int Cmd(UCFD_CMD* cmd, UCFD_ACK* ack, int timeout);
    int CmdEx(UCFD_CMD* cmd, UCFD_ACK* ack, int timeout, bool noAck);
    int ChkAck(const UCFD_CMD* cmd, const UCFD_ACK* ack, uint32_t expected);
    // Builds, exchanges and checks one command; expected < 0 accepts any acknowledgement with err 0.
    int Command(uint8_t id, uint8_t channel, const void* data, uint32_t length, int expected, int timeout,
                UCFD_ACK* ack = nullptr);
    uint8_t NewSyncId() { return seq_.fetch_add(1, std::memory_order_relaxed); }
    uint16_t GetProtocolVersion();
    bool GetCmdIsNewFmt();
    uint32_t GetDeviceHandleMaxDataLen();
    int ResetDevice();

    // Reception.
    void Recv(const uint8_t* data, uint32_t size);

    // Transmission.
    unsigned int Transmit(uint32_t port, const uint8_t* frames, uint32_t count);
    // Sends wire records of `recordSize` bytes in packets of `type`; returns the records acknowledged.
    unsigned int SendRecords(uint8_t type, uint8_t channel, const uint8_t* records, uint32_t recordSize, uint32_t count,
                             bool reportShort);
    unsigned int QueueTransmit(uint32_t port, const uint8_t* frames, uint32_t count);
    int Send(uint8_t channel, uint8_t* packet, uint32_t* sent, int timeout);
    int QSend(uint8_t channel, const uint8_t* records, uint32_t n);

    // UDS requests.
    bool UsbUdsRequest(uint8_t channel, uint32_t reqId, const std::string& json, const uint8_t* data, uint32_t length,
                       std::string& outJson, std::vector<uint8_t>& outData);
    bool GetUdsStatus(uint8_t channel, uint32_t reqId, uint8_t* status);
    bool UsbUdsStop(uint8_t channel, uint32_t reqId);
    void CanUdsRespPktHandle(const uint8_t* packet);
    static void UdsReqParamStrGet(const TBUS_UDS_REQUEST* req, std::string& out);
    static bool UdsRespParamParse(const std::string& text, TBUS_UDS_RESPONSE* resp);

    // Firmware update, under the command lock.
    bool FirmwareUpdate(const char* path);
    bool FirmwareSendStart();
    bool FirmwareSendData(const uint8_t* bytes, uint32_t n);
    bool FirmwareSendComplete();

    // Device state.
    uint32_t card_ = 0;
    std::atomic<bool> aborted_{false};  // closing: waits end at once and commands fail (see Abort)
    libusb_device_handle* handle_ = nullptr;
    bool claimed_ = false;
    XThread thread_;
    CanXfer xfer_[5];

    XLock cmdlck_;
    uint16_t version_ = 0;
    bool newfmt_ = false;
    uint32_t maxlen_ = 1024;
    uint32_t fpp_ = 12;
    std::atomic<uint8_t> seq_{0};
    bool reset_on_close_ = false;

    std::atomic<bool> merged_{false};
    XLock rxlck_;
    CanFifo<TBUS_20_MSG> can_[kCanChannels];
    CanFifo<TBUS_FD_MSG> canfd_[kCanChannels];
    CanFifo<TBUS_ERR_MSG> err_[kCanChannels];
    CanFifo<LinRecord> lin_[kCanChannels];
    CanFifo<TBUSDataObj> data_;

    XLock txlck_[kCanChannels];
    XSignal txack_[kCanChannels];
    uint32_t txcnt_[kCanChannels] = {};
    XLock sendlck_;

    XLock udslck_;
    std::map<uint8_t, uint8_t> udsActive_;  // channel -> low 8 bits of the running request's id
    std::map<uint8_t, std::shared_ptr<UdsRespPkt>> udsPending_;

    // Set before the device is registered and fixed from then on, so receive calls need no lock.
    uint16_t linchn_ = 0;
    XLock linlck_;
    std::vector<uint8_t> lincfg_;  // five uint32 per LIN channel, guarded by linlck_

  private:
    void StoreRecord(uint8_t type, bool merged, const uint8_t* record);
    void NotifyReaders();
    void OnUnplug(uint8_t ep);
    void WakeAll();
    uint32_t UdsChunkSize() const;
    bool SendUdsChunks(uint8_t channel, const std::string& json, const uint8_t* data, uint32_t length);
    int ReadLegacyAck(UCFD_ACK* ack, int timeout);
    // Completion under the transfer's lock; true when the adapter is gone.
    bool HandleXfer(CanXfer* xfer);
    void StartStreams();
    void Drain();

    std::atomic<bool> gone_{false};  // the adapter was unplugged
    int users_ = 0;                  // calls holding the device, guarded by the registry's user lock
};

// A device of the registry held for the length of one call.
class DeviceRef {
  public:
    explicit DeviceRef(uint32_t card) : dev_(CanDev::Acquire(card)) {}
    ~DeviceRef() {
        if (dev_ != nullptr) CanDev::Release(dev_);
    }
    DeviceRef(const DeviceRef&) = delete;
    DeviceRef& operator=(const DeviceRef&) = delete;
    operator CanDev*() const { return dev_; }
    CanDev* operator->() const { return dev_; }

  private:
    CanDev* dev_;
};

}  // namespace tarnbus
