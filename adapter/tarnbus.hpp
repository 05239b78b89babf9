#pragma once

#include <libusb.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fifo.hpp"
#include "protocol.hpp"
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

// An acknowledgement's header is 12 bytes; its CRC follows the data. A legacy acknowledgement's data
// block holds at most 1022 bytes besides the CRC.
constexpr uint32_t kAckHeaderSize = 12;
constexpr uint32_t kLegacyAckMaxLength = 1022;

constexpr int kCanChannels = 4;
// Data bytes a command record carries, whatever the adapter reports as its maximum length.
constexpr uint32_t kCmdDataSize = 1024;
constexpr uint32_t kRxBufferSize = 16384;
constexpr uint32_t kPacketBufferSize = 16384;
constexpr uint32_t kMaxPacketLength = 16374;
constexpr uint32_t kMaxFramesAcked = 255;
constexpr uint32_t kCmdTimeout = 2000;
// The stream transfers wait for ever.
constexpr unsigned int kNoTimeout = 0xFFFFFFFF;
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

// The completion callback of every transfer.
void LIBUSB_CALL XferCallback(libusb_transfer* transfer);
// Sends `length` bytes on an OUT transfer whose mutex the caller holds; returns the sent size.
uint32_t SendOut(CanXfer& xfer, uint8_t* data, int length, int timeout);
// Receives one IN transfer whose mutex the caller holds; returns the received size.
uint32_t ReceiveIn(CanXfer& xfer, int timeout);
// The calling thread's id, as the log prints it.
inline unsigned long Tid() { return static_cast<unsigned long>(pthread_self()); }

struct LinRecord {
    uint8_t raw[kRecordSize];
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

// One open adapter. Its members are defined by concern: device.cpp (registry, open and close, the
// USB thread), transfer.cpp (completions), command.cpp, receive.cpp, transmit.cpp, lin.cpp, uds.cpp
// and firmware.cpp.
class CanDev {
  public:
    explicit CanDev(uint32_t card = 0);
    ~CanDev();
    CanDev(const CanDev&) = delete;
    CanDev& operator=(const CanDev&) = delete;

    // Registry. A device found by Acquire stays alive until its Release; Withdraw takes it out of the
    // registry, after which WaitUnused returns once the last call using it has ended.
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
    // Closing (not unplugging): receive loops give up.
    bool Closing() const { return aborted_.load(); }
    // A submission found no device (called under the transfer's lock). The unplug is handled by
    // TakeUnplug once that lock is free.
    void NoteNoDevice(uint8_t ep) { lostEp_.store(ep); }
    void TakeUnplug() {
        if (const uint8_t ep = lostEp_.exchange(0); ep != 0) OnUnplug(ep);
    }
    uint32_t Card() const { return card_; }

    // Transport.
    static int Init();
    static void Scan(libusb_device** list, ssize_t count, std::vector<libusb_device*>& found);
    int Open(uint32_t index);
    void Close();
    void OnXfer(CanXfer* xfer);
    // A completed transmit acknowledgement (captured in `xfer`), on the USB thread.
    void OnTxAck(CanXfer* xfer);
    CanXfer& Xfer(XferSlot slot) { return xfer_[slot]; }
    libusb_device_handle* Handle() const { return handle_; }

    // Commands. The command lock keeps a sequence of commands together.
    XLock& CmdLock() RETURN_CAPABILITY(cmdlck_) { return cmdlck_; }
    int Cmd(UCFD_CMD* cmd, UCFD_ACK* ack, int timeout) REQUIRES(cmdlck_);
    int CmdEx(UCFD_CMD* cmd, UCFD_ACK* ack, int timeout, bool noAck) REQUIRES(cmdlck_);
    int ChkAck(const UCFD_CMD* cmd, const UCFD_ACK* ack, uint32_t expected);
    // Builds, exchanges and checks one command; expected < 0 accepts any acknowledgement with err 0.
    int Command(uint8_t id, uint8_t channel, const void* data, uint32_t length, int expected, int timeout,
                UCFD_ACK* ack = nullptr) REQUIRES(cmdlck_);
    // One exchange under the command lock on the port's channel; 1 when it succeeded, else 0.
    unsigned int ChannelCommand(uint8_t id, unsigned int port, const void* data, uint32_t length, int expected,
                                int timeout, UCFD_ACK* ack = nullptr) EXCLUDES(cmdlck_);
    uint8_t NewSyncId() { return seq_.fetch_add(1, std::memory_order_relaxed); }
    uint16_t GetProtocolVersion() REQUIRES(cmdlck_);
    bool GetCmdIsNewFmt() REQUIRES(cmdlck_);
    uint32_t GetDeviceHandleMaxDataLen() REQUIRES(cmdlck_);
    int ResetDevice();
    uint16_t Version() const REQUIRES(cmdlck_) { return version_; }
    bool NewFormat() const REQUIRES(cmdlck_) { return newfmt_; }
    void SetResetOnClose(bool on) { reset_on_close_ = on; }
    bool ResetOnClose() const { return reset_on_close_; }

    // Reception: the parser on the USB thread, the rings for the callers.
    void Recv(const uint8_t* data, uint32_t size);
    void SetMerged(bool on) { merged_.store(on); }
    bool Merged() const { return merged_.load(); }
    // The wait is a signed number of milliseconds: a negative one returns at once, like 0.
    unsigned int ReadFrames(unsigned int port, uint8_t* frames, unsigned int count, int wait);
    unsigned int ReadData(TBUSDataObj* objs, unsigned int count, int wait);
    unsigned int ReadLin(unsigned int chn, LinRecord* records, unsigned int count, int wait);
    // One error record of the channel, without waiting.
    bool PopError(unsigned int channel, TBUS_ERR_MSG* err);
    unsigned int ReceiveCount(unsigned int port);
    unsigned int LinReceiveCount(unsigned int chn);
    void ClearFrames(unsigned int port);
    void ClearLin(unsigned int chn);
    void ClearAllRings();

    // Transmission.
    unsigned int Transmit(uint32_t port, const uint8_t* frames, uint32_t count);
    // Sends wire records of `recordSize` bytes in packets of `type`; returns the records acknowledged.
    unsigned int SendRecords(uint8_t type, uint8_t channel, const uint8_t* records, uint32_t recordSize, uint32_t count,
                             bool reportShort);
    unsigned int QueueTransmit(uint32_t port, const uint8_t* frames, uint32_t count) EXCLUDES(cmdlck_);
    int Send(uint8_t channel, uint8_t* packet, uint32_t* sent, int timeout);
    int QSend(uint8_t channel, const uint8_t* records, uint32_t n) REQUIRES(cmdlck_);

    // LIN: the channel count is set before the device is registered and fixed from then on, so
    // checks of it need no lock; the configuration entries are guarded by the LIN lock.
    void SetLinChannels(uint16_t count) EXCLUDES(linlck_);
    uint16_t LinChannels() const { return linchn_; }
    // The LIN rings and transmit locks exist for four channels, whatever the board reports.
    bool LinChannelOk(unsigned int chn) const;
    void InitLin(unsigned int chn, const TBUS_LIN_INIT_CONFIG& cfg) EXCLUDES(linlck_);
    void SetLinOption(unsigned int chn, bool on) EXCLUDES(linlck_);
    uint32_t LinMaster(unsigned int chn) EXCLUDES(linlck_);
    // Sets the channel's running flag and sends its whole configuration to the adapter.
    unsigned int SwitchLin(unsigned int chn, uint32_t enable) EXCLUDES(cmdlck_, linlck_);

    // UDS requests.
    bool UsbUdsRequest(uint8_t channel, uint32_t reqId, const std::string& json, const uint8_t* data, uint32_t length,
                       std::string& outJson, std::vector<uint8_t>& outData);
    bool GetUdsStatus(uint8_t channel, uint32_t reqId, uint8_t* status) EXCLUDES(cmdlck_);
    bool UsbUdsStop(uint8_t channel, uint32_t reqId) EXCLUDES(cmdlck_);
    void CanUdsRespPktHandle(const uint8_t* packet) EXCLUDES(udslck_);
    static void UdsReqParamStrGet(const TBUS_UDS_REQUEST* req, std::string& out);
    static bool UdsRespParamParse(const std::string& text, TBUS_UDS_RESPONSE* resp);
    // The running request of each channel, by the low 8 bits of its id.
    void SetUdsActive(uint8_t channel, uint32_t reqId) EXCLUDES(udslck_);
    void ClearUdsActive(uint8_t channel) EXCLUDES(udslck_);
    // The channel running request `reqId`, or -1.
    int UdsChannelOf(uint32_t reqId) EXCLUDES(udslck_);
    // Answers that arrive are collected as if a request were waiting on every channel (or none).
    void ExpectUdsAnswers(bool waiting) EXCLUDES(udslck_);

    // Firmware update, under the command lock.
    bool FirmwareUpdate(const char* path) REQUIRES(cmdlck_);
    bool FirmwareSendStart() REQUIRES(cmdlck_);
    bool FirmwareSendData(const uint8_t* bytes, uint32_t n) REQUIRES(cmdlck_);
    bool FirmwareSendComplete() REQUIRES(cmdlck_);

  private:
    static XLock devlck_;
    static std::map<uint32_t, CanDev*> devmap_ GUARDED_BY(devlck_);
    static bool usbinit_;
    // Guards every device's count of calls in progress; a close waits on the condition for it to drop to 0.
    static locking::Mutex usersMutex_;
    static locking::ConditionVariable usersCond_;

    void StoreRecord(uint8_t type, bool merged, const uint8_t* record);
    void NotifyReaders();
    template <typename T>
    unsigned int ReadFifo(CanFifo<T>& fifo, T* out, unsigned int count, int wait);
    void OnUnplug(uint8_t ep);
    void WakeAll();
    uint32_t GetLin(unsigned int chn, int field) const REQUIRES(linlck_);
    void SetLin(unsigned int chn, int field, uint32_t value) REQUIRES(linlck_);
    std::string LinConfigJson(unsigned int chn) const REQUIRES(linlck_);
    uint32_t UdsChunkSize() const;
    bool SendUdsChunks(uint8_t channel, const std::string& json, const uint8_t* data, uint32_t length)
        EXCLUDES(cmdlck_);
    int ReadLegacyAck(UCFD_ACK* ack, int timeout) REQUIRES(cmdlck_);
    // Completion under the transfer's lock; true when the adapter is gone.
    bool HandleXfer(CanXfer* xfer);
    void StartStreams();
    void Drain();

    // Device state.
    uint32_t card_ = 0;
    std::atomic<bool> aborted_{false};       // closing: waits end at once and commands fail (see Abort)
    std::atomic<bool> gone_{false};          // the adapter was unplugged
    std::atomic<uint8_t> lostEp_{0};         // endpoint whose submission found no device, not yet handled
    int users_ GUARDED_BY(usersMutex_) = 0;  // calls holding the device
    libusb_device_handle* handle_ = nullptr;
    bool claimed_ = false;
    XThread thread_;
    CanXfer xfer_[kXferSlots];

    XLock cmdlck_;
    uint16_t version_ GUARDED_BY(cmdlck_) = 0;
    bool newfmt_ GUARDED_BY(cmdlck_) = false;
    // Set while opening, before the device is registered, and fixed from then on.
    uint32_t maxlen_ = kCmdDataSize;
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
    std::map<uint8_t, uint8_t> udsActive_ GUARDED_BY(udslck_);  // channel -> low 8 bits of the running request's id
    std::map<uint8_t, std::shared_ptr<UdsRespPkt>> udsPending_ GUARDED_BY(udslck_);

    uint16_t linchn_ = 0;
    XLock linlck_;
    std::vector<uint8_t> lincfg_ GUARDED_BY(linlck_);  // five uint32 per LIN channel
};

// A device of the registry held for the length of one call; null when the card is not open.
class DeviceRef {
  public:
    DeviceRef() = default;
    explicit DeviceRef(uint32_t card) : dev_(CanDev::Acquire(card)) {}
    DeviceRef(DeviceRef&& other) noexcept : dev_(other.dev_) { other.dev_ = nullptr; }
    // The call is over and holds no lock: an unplug one of its submissions found is handled here.
    ~DeviceRef() {
        if (dev_ == nullptr) return;
        dev_->TakeUnplug();
        CanDev::Release(dev_);
    }
    DeviceRef(const DeviceRef&) = delete;
    DeviceRef& operator=(const DeviceRef&) = delete;
    DeviceRef& operator=(DeviceRef&&) = delete;
    operator CanDev*() const { return dev_; }
    CanDev* operator->() const { return dev_; }

  private:
    CanDev* dev_ = nullptr;
};

}  // namespace tarnbus
