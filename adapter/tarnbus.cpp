// The exported VCI_* interface: argument checks, the trace and return lines of every call, and the
// translation between the caller's records and the device's operations.
#include "tarnbus.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <ctime>
#include <mutex>
#include <string>

#include "lin.hpp"

using namespace tarnbus;

namespace {

// Cards 0..31 can be opened.
constexpr unsigned int kMaxCards = 32;
// Closing a device of this type resets one port instead of four.
constexpr unsigned int kSinglePortType = 3;

// Reference codes of VCI_SetReference and VCI_GetReference.
enum RefCode : unsigned int {
    kRefInitRaw = 17,  // 17, 20 and 22 send their caller's bytes with the code as the command
    kRefRaw20 = 20,
    kRefRaw22 = 22,
    kRefChannelSwitch = 23,
    kRefTermination = 24,
    kRefLinOption = 41,
    kRefMerged = 50,
    kRefMergedGet = 51,
    kRefSetText = 66,
    kRefGetText = 67,
    kRefChannelValue = 68,
    kRefFirmware = 255,
    kRefQueueSpaceFirst = 256,
    kRefQueueSpaceSecond = 257,
    kRefQueueOff = 258,
    kRefQueueOn = 259,
};

// Opening and closing are serialised so that two racing opens of one card never claim it twice.
std::mutex g_open_mutex;

bool BadPort(unsigned int port) { return (port & 0x7FFFFFFC) != 0; }

}  // namespace

#define TB_RET_AT(bits, value)                                                                         \
    do {                                                                                               \
        const unsigned int ret_ = (value);                                                             \
        TB_LOG_AT(bits, "DBG", __PRETTY_FUNCTION__, __LINE__, "--- ret=%d\n", static_cast<int>(ret_)); \
        return ret_;                                                                                   \
    } while (0)
#define TB_RET(value) TB_RET_AT(::tarnbus::kLogDbg, value)
#define TB_FAIL(message) \
    do {                 \
        TB_ERR(message); \
        TB_RET(0);       \
    } while (0)
#define TB_FAIL_MSG(...)     \
    do {                     \
        TB_ERR(__VA_ARGS__); \
        TB_RET(0);           \
    } while (0)
// Nothing may leave the interface, not even an allocation failure.
#define TB_CATCH                          \
    catch (const std::exception& e) {     \
        TB_ERR("failed: %s\n", e.what()); \
        return 0;                         \
    }

namespace {

// Where an exported call's opening logs from: the call's signature, the line of the opening and the
// mask bit of its trace and return lines (the receive calls trace under their own bit).
struct Site {
    const char* func;
    int line;
    uint32_t bits = tarnbus::kLogDbg;
};

// Logs why the call fails and its return line; the call returns 0.
void Fail(const Site& at, const char* reason) {
    TB_LOG_AT(tarnbus::kLogErr, "ERR", at.func, at.line, "%s", reason);
    TB_LOG_AT(at.bits, "DBG", at.func, at.line, "--- ret=%d\n", 0);
}

// The card, held for the rest of the call; null (with the failure logged) when it is not open.
DeviceRef FindCard(const Site& at, unsigned int card) {
    DeviceRef dev(card);
    if (dev == nullptr) Fail(at, "device not opened\n");
    return dev;
}

// The opening of an exported call on an open card: the trace line, the argument check (`valid`) and
// the card. Null, with the reason and the return line logged, when the call must return 0.
DeviceRef Enter(const Site& at, bool valid, unsigned int card, const char* trace, ...)
    __attribute__((format(printf, 4, 5)));
DeviceRef Enter(const Site& at, bool valid, unsigned int card, const char* trace, ...) {
    if (tarnbus::LogOn(at.bits)) {
        va_list args;
        va_start(args, trace);
        tarnbus::VLogLine(false, "DBG", at.func, at.line, trace, args);
        va_end(args);
    }
    if (!valid) {
        Fail(at, "invalid parameters\n");
        return DeviceRef();
    }
    return FindCard(at, card);
}

int SetClock(CanDev* dev) REQUIRES(dev->CmdLock()) {
    tzset();
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    TB_DBG("%04d-%02d-%02d, %02d:%02d:%02d\n", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
           local.tm_min, local.tm_sec);
    const uint8_t data[6] = {static_cast<uint8_t>(local.tm_year), static_cast<uint8_t>(local.tm_mon + 1),
                             static_cast<uint8_t>(local.tm_mday), static_cast<uint8_t>(local.tm_hour),
                             static_cast<uint8_t>(local.tm_min),  static_cast<uint8_t>(local.tm_sec)};
    return dev->Command(kCmdSetClock, 0, data, sizeof data, 0, kCmdTimeout);
}

std::string Text(const uint8_t* bytes, size_t size) {
    return std::string(reinterpret_cast<const char*>(bytes), strnlen(reinterpret_cast<const char*>(bytes), size));
}

// The board information command into the record; the answer is also printed on standard error.
unsigned int ReadBoardInfo(CanDev* dev, TBUS_DEV_INF* info) {
    UCFD_ACK ack;
    if (!dev->ChannelCommand(kCmdBoardInfo, 0, nullptr, 0, 68, kCmdTimeout, &ack)) return 0;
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
    return dev->ChannelCommand(kCmdResetCan, port, nullptr, 0, -1, kCmdTimeout);
}

// Closing: no new call finds the card, the calls in progress are woken and end, then the adapter is
// told (unless it is gone) and released.
void CloseCard(CanDev* dev, unsigned int type) {
    dev->Abort();
    CanDev::WaitUnused(dev);
    dev->Resume();
    if (!dev->Aborted()) {
        TB_DBG("+++ reset ports\n");
        for (unsigned int port = 0; port < (type == kSinglePortType ? 1u : 4u); ++port)
            if (!ResetPort(dev, port)) TB_ERR("Cmd failed\n");
        TB_DBG("--- reset ports\n");
        XGuard guard(&dev->CmdLock());
        if (dev->Command(kCmdClose, 0, nullptr, 0, 0, kCmdTimeout) != 0) TB_ERR("Cmd failed\n");
    }
    for (int chn = 0; chn < kCanChannels; ++chn) dev->ClearLin(static_cast<unsigned int>(chn));
    if (dev->ResetOnClose()) dev->ResetDevice();
    delete dev;
    tarnbus::FlushLog();
}

}  // namespace

extern "C" {

unsigned int VCI_OpenDevice(unsigned int type, unsigned int card, unsigned int reserved) try {
    std::lock_guard<std::mutex> serial(g_open_mutex);
    const bool registered = DeviceRef(card) != nullptr;
    const int init = CanDev::Init();
    TB_DBG("+++ Type=%d, Card=%d, Reserved=0x%x\n", type, card, reserved);
    if (registered) {
        TB_WRN("device opened: Type=%d, Card=%d\n", type, card);
        TB_RET(1);
    }
    if (card >= kMaxCards) TB_FAIL("invalid parameters\n");
    auto dev = std::make_unique<CanDev>(card);
    // Without a USB context there is nothing to open; the next open starts USB again.
    if (init != 0 || dev->Open(card) != 0) {
        TB_ERR("Open(card%d) failed\n", card);
        TB_RET(0);
    }
    TB_DBG("CanDev=%p\n", static_cast<void*>(dev.get()));
    {
        XGuard guard(&dev->CmdLock());
        const uint16_t version = dev->GetProtocolVersion();
        TB_INF("ver=%04X\n\n", version);
        if (dev->GetDeviceHandleMaxDataLen() == 0) TB_FAIL("Get MaxLen failed\n");
        if (dev->Version() > kVersionNewFormatAsk) {
            dev->GetCmdIsNewFmt();
            TB_INF("cmd fmt:%d\n\n", dev->NewFormat() ? 1 : 0);
        }
        if (dev->Command(kCmdOpen, 0, nullptr, 0, 0, kCmdTimeout) != 0 || SetClock(dev.get()) != 0)
            TB_FAIL("Cmd failed\n");
        dev->SetResetOnClose(reserved == 0xFFFFFFFF);
    }
    // The LIN channel count is known before anyone can find the device, and never changes after.
    TBUS_DEV_INF info{};
    if (!ReadBoardInfo(dev.get(), &info)) TB_ERR("Cmd failed\n");
    dev->SetLinChannels(info.linChn);
    CanDev::AddDevice(card, dev.release());
    TB_RET(1);
}
TB_CATCH

unsigned int VCI_CloseDevice(unsigned int type, unsigned int card) {
    std::lock_guard<std::mutex> serial(g_open_mutex);
    TB_DBG("+++ Type=%d, Card=%d\n", type, card);
    CanDev* dev = CanDev::Withdraw(card);
    if (dev != nullptr) CloseCard(dev, type);
    TB_RET(1);
}

unsigned int VCI_InitCAN(unsigned int type, unsigned int card, unsigned int port, TBUS_INIT* init) {
    const Site at{__PRETTY_FUNCTION__, __LINE__};
    const DeviceRef dev =
        Enter(at, card < kMaxCards && !BadPort(port) && init != nullptr, card,
              "+++ Type=%d, Card=%d, Port=0x%x, Init=%p\n", type, card, port, static_cast<void*>(init));
    if (dev == nullptr) return 0;
    if (!dev->ChannelCommand(kCmdInitCan, port, init, sizeof(TBUS_INIT), 0, kCmdTimeout)) TB_FAIL("Cmd failed\n");
    TB_RET(1);
}

unsigned int VCI_StartCAN(unsigned int type, unsigned int card, unsigned int port) {
    const Site at{__PRETTY_FUNCTION__, __LINE__};
    const DeviceRef dev =
        Enter(at, card < kMaxCards && !BadPort(port), card, "+++ Type=%d, Card=%d, Port=0x%x\n", type, card, port);
    if (dev == nullptr) return 0;
    if (!dev->ChannelCommand(kCmdStartCan, port, nullptr, 0, -1, kCmdTimeout)) TB_FAIL("Cmd failed\n");
    TB_RET(1);
}

unsigned int VCI_ResetCAN(unsigned int type, unsigned int card, unsigned int port) {
    const Site at{__PRETTY_FUNCTION__, __LINE__};
    const DeviceRef dev =
        Enter(at, card < kMaxCards && !BadPort(port), card, "+++ Type=%d, Card=%d, Port=0x%x\n", type, card, port);
    if (dev == nullptr) return 0;
    if (!ResetPort(dev, port)) TB_FAIL("Cmd failed\n");
    TB_RET(1);
}

unsigned int VCI_ReadCANStatus(unsigned int type, unsigned int card, unsigned int port, TBUS_STAT* stat) {
    const Site at{__PRETTY_FUNCTION__, __LINE__};
    const DeviceRef dev =
        Enter(at, card < kMaxCards && !BadPort(port) && stat != nullptr, card,
              "+++ Type=%d, Card=%d, Port=0x%x, Stat=%p\n", type, card, port, static_cast<void*>(stat));
    if (dev == nullptr) return 0;
    std::memset(stat, 0, sizeof *stat);
    UCFD_ACK ack;
    if (!dev->ChannelCommand(kCmdReadStatus, port, nullptr, 0, 2, kCmdTimeout, &ack)) TB_FAIL("Cmd failed\n");
    stat->status[0] = ack.data[0];
    stat->status[1] = ack.data[1];
    TB_RET(1);
}

unsigned int VCI_ReadBoardInfo(unsigned int type, unsigned int card, TBUS_DEV_INF* info) {
    const Site at{__PRETTY_FUNCTION__, __LINE__};
    const DeviceRef dev = Enter(at, card < kMaxCards && info != nullptr, card, "+++ Type=%d, Card=%d, Info=%p\n", type,
                                card, static_cast<void*>(info));
    if (dev == nullptr) return 0;
    if (!ReadBoardInfo(dev, info)) TB_FAIL("Cmd failed\n");
    const std::string sn = Text(info->sn, sizeof info->sn);
    const std::string id = Text(info->id, sizeof info->id);
    TB_DBG("HWV=0x%04x, FWV=0x%04x, DRV=0x%04x, API=0x%04x, IRQ=0x%04x, CHN=0x%02x, SN=%s, ID=%s\n", info->hwv,
           info->fwv, info->drv, info->api, info->irq, info->chn, sn.c_str(), id.c_str());
    TB_RET(1);
}

unsigned int VCI_SetReference(unsigned int type, unsigned int card, unsigned int port, unsigned int code,
                              void* data) try {
    const Site at{__PRETTY_FUNCTION__, __LINE__};
    const DeviceRef dev = Enter(at, card < kMaxCards && !BadPort(port) && data != nullptr, card,
                                "+++ Type=%d, Card=%d, Port=0x%x, Code=%d, Data=%p\n", type, card, port, code, data);
    if (dev == nullptr) return 0;
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint32_t value = 0;
    std::memcpy(&value, data, code == kRefChannelSwitch || code == kRefTermination || code == kRefChannelValue ? 4 : 0);
    const uint8_t onOff = value != 0 ? kSwitchOn : kSwitchOff;
    const int timeout = static_cast<int>(code);
    unsigned int ok = 0;
    switch (code) {
        case kRefInitRaw:
        case kRefRaw20:
        case kRefRaw22: {
            uint32_t n = 0;
            std::memcpy(&n, data, 4);
            // The command record has room for 1024 data bytes and the CRC.
            if (n > 1024) TB_FAIL("invalid parameters\n");
            ok = dev->ChannelCommand(static_cast<uint8_t>(code), port, bytes + 4, n, 0, timeout);
            break;
        }
        case kRefChannelSwitch:
        case kRefTermination:
            ok = dev->ChannelCommand(code == kRefChannelSwitch ? kCmdChannelSwitch : kCmdTermination, port, &onOff, 1,
                                     0, timeout);
            break;
        case kRefLinOption:
            if ((port & 0xFF) >= dev->LinChannels()) TB_FAIL("InitLIN failed!\n");
            dev->SetLinOption(port & 0xFF, bytes[0] != 0);
            TB_RET(1);
        case kRefMerged: {
            XGuard guard(&dev->CmdLock());
            dev->SetMerged(bytes[0] != 0);
            TB_RET(1);
        }
        case kRefSetText: {
            const size_t length = strnlen(static_cast<const char*>(data), 128);
            const uint32_t n = length < 128 ? static_cast<uint32_t>(length + 1) : 127;
            ok = dev->ChannelCommand(kCmdSetText, 0, data, n, 0, timeout);
            break;
        }
        case kRefChannelValue:
            ok = dev->ChannelCommand(kCmdChannelValue, port, &value, 4, 0, timeout);
            break;
        case kRefQueueOff:
        case kRefQueueOn: {
            const uint8_t enable = code == kRefQueueOn ? kSwitchOn : kSwitchOff;
            ok = dev->ChannelCommand(kCmdQueueSwitch, port, &enable, 1, 0, timeout);
            break;
        }
        case kRefFirmware: {
            // The whole update holds the command lock: no other command reaches the adapter between
            // its pieces.
            XGuard guard(&dev->CmdLock());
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
    const Site at{__PRETTY_FUNCTION__, __LINE__};
    const DeviceRef dev = Enter(at, card < kMaxCards && !BadPort(port) && data != nullptr, card,
                                "+++ Type=%d, Card=%d, Port=0x%x, Code=%d, Data=%p\n", type, card, port, code, data);
    if (dev == nullptr) return 0;
    UCFD_ACK ack;
    switch (code) {
        case kRefMergedGet: {
            XGuard guard(&dev->CmdLock());
            *static_cast<uint8_t*>(data) = dev->Merged() ? 1 : 0;
            TB_RET(1);
        }
        case kRefGetText:
            if (!dev->ChannelCommand(kCmdGetText, 0, nullptr, 0, 128, static_cast<int>(code), &ack))
                TB_FAIL("Cmd failed\n");
            std::memcpy(data, ack.data, 128);
            TB_RET(1);
        case kRefQueueSpaceFirst:
        case kRefQueueSpaceSecond:
            if (!dev->ChannelCommand(kCmdQueueSpace, port, nullptr, 0, 8, static_cast<int>(code), &ack))
                TB_FAIL("Cmd failed\n");
            std::memcpy(data, ack.data + (code == kRefQueueSpaceFirst ? 0 : 4), 4);
            TB_RET(1);
        default:
            TB_RET(0);
    }
}

unsigned int VCI_ClearBuffer(unsigned int type, unsigned int card, unsigned int port) {
    const Site at{__PRETTY_FUNCTION__, __LINE__};
    const DeviceRef dev =
        Enter(at, card < kMaxCards && !BadPort(port), card, "+++ Type=%d, Card=%d, Port=0x%x\n", type, card, port);
    if (dev == nullptr) return 0;
    dev->ClearFrames(port);
    TB_RET(1);
}

unsigned int VCI_GetReceiveNum(unsigned int type, unsigned int card, unsigned int port) {
    const Site at{__PRETTY_FUNCTION__, __LINE__};
    const DeviceRef dev =
        Enter(at, card < kMaxCards && !BadPort(port), card, "+++ Type=%d, Card=%d, Port=0x%x\n", type, card, port);
    if (dev == nullptr) return 0;
    TB_RET(dev->ReceiveCount(port));
}

unsigned int VCI_ReadErrInfo(unsigned int type, unsigned int card, unsigned int port, TBUS_ERR_MSG* err) {
    const Site at{__PRETTY_FUNCTION__, __LINE__};
    const DeviceRef dev = Enter(at, card < kMaxCards && !BadPort(port) && err != nullptr, card,
                                "+++ Type=%d, Card=%d, Port=0x%x, Err=%p\n", type, card, port, static_cast<void*>(err));
    if (dev == nullptr) return 0;
    XTimer timer;
    for (;;) {
        timer.Stop();
        if (timer.msecs() > 1000 || dev->Closing()) TB_RET(0);
        if (dev->PopError(port & 0xFF, err)) TB_RET(1);
        usleep(10000);
    }
}

unsigned int VCI_Receive(unsigned int type, unsigned int card, unsigned int port, TBUS_20_MSG* frames,
                         unsigned int count, unsigned int wait) {
    const Site at{__PRETTY_FUNCTION__, __LINE__, kLogRecv};
    const DeviceRef dev = Enter(at, card < kMaxCards && !BadPort(port) && frames != nullptr && count != 0, card,
                                "+++ Type=%d, Card=%d, Port=0x%x, Count=%d, Wait=%d\n", type, card, port, count, wait);
    if (dev == nullptr) return 0;
    TB_RET_AT(kLogRecv, dev->ReadFrames(port, reinterpret_cast<uint8_t*>(frames), count, static_cast<int>(wait)));
}

unsigned int VCI_ReceiveFD(unsigned int type, unsigned int card, unsigned int port, TBUS_FD_MSG* frames,
                           unsigned int count, unsigned int wait) {
    return VCI_Receive(type, card, port | TBUS_PORT_FD, reinterpret_cast<TBUS_20_MSG*>(frames), count, wait);
}

unsigned int VCI_ReceiveData(unsigned int type, unsigned int card, unsigned int port, TBUSDataObj* objs,
                             unsigned int count, unsigned int wait) {
    const Site at{__PRETTY_FUNCTION__, __LINE__, kLogRecv};
    const DeviceRef dev = Enter(at, card < kMaxCards && objs != nullptr && count != 0, card,
                                "+++ Type=%d, Card=%d, Port=0x%x, Count=%d, Wait=%d\n", type, card, port, count, wait);
    if (dev == nullptr) return 0;
    TB_RET_AT(kLogRecv, dev->ReadData(objs, count, static_cast<int>(wait)));
}

unsigned int VCI_Transmit(unsigned int type, unsigned int card, unsigned int port, TBUS_20_MSG* frames,
                          unsigned int count) {
    const Site at{__PRETTY_FUNCTION__, __LINE__};
    const DeviceRef dev = Enter(at, card < kMaxCards && !BadPort(port) && frames != nullptr && count != 0, card,
                                "+++ Type=%d, Card=%d, Port=0x%x, Count=%d\n", type, card, port, count);
    if (dev == nullptr) return 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(frames);
    // A frame longer than its record can carry is refused with the whole call, before anything is sent.
    const bool fd = (port & TBUS_PORT_FD) != 0;
    const size_t recordSize = fd ? sizeof(TBUS_FD_MSG) : sizeof(TBUS_20_MSG);
    const unsigned int most = fd ? 64 : 8;
    for (unsigned int i = 0; i < count; ++i) {
        const unsigned int len = bytes[i * recordSize + offsetof(TBUS_20_MSG, len)];
        if (len > most) TB_FAIL_MSG("invalid frame length: frame=%u, len=%u\n", i, len);
    }
    // The first frame's queue bit sends the whole call through the adapter's queue.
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
    gdbg.store(mask);
    return mask;
}

unsigned int VCI_InitLIN(unsigned int type, unsigned int card, unsigned int chn, TBUS_LIN_INIT_CONFIG* cfg) {
    const Site at{__PRETTY_FUNCTION__, __LINE__};
    const DeviceRef dev = Enter(at, card < kMaxCards && cfg != nullptr, card, "+++ Type=%d, Card=%d, Chn=%d, Cfg=%p\n",
                                type, card, chn, static_cast<void*>(cfg));
    if (dev == nullptr) return 0;
    if (dev->LinChannels() == 0) TB_FAIL("InitLIN failed!\n");
    if (!dev->LinChannelOk(chn)) TB_FAIL("invalid parameters\n");
    dev->InitLin(chn, *cfg);
    TB_RET(1);
}

unsigned int VCI_StartLIN(unsigned int type, unsigned int card, unsigned int chn) try {
    const Site at{__PRETTY_FUNCTION__, __LINE__};
    const DeviceRef dev =
        Enter(at, card < kMaxCards && !BadPort(chn), card, "+++ Type=%d, Card=%d, Chn=%d\n", type, card, chn);
    if (dev == nullptr) return 0;
    TB_RET(dev->SwitchLin(chn, 1));
}
TB_CATCH

unsigned int VCI_ResetLIN(unsigned int type, unsigned int card, unsigned int chn) try {
    const Site at{__PRETTY_FUNCTION__, __LINE__};
    const DeviceRef dev =
        Enter(at, card < kMaxCards && !BadPort(chn), card, "+++ Type=%d, Card=%d, Chn=%d\n", type, card, chn);
    if (dev == nullptr) return 0;
    TB_RET(dev->SwitchLin(chn, 0));
}
TB_CATCH

unsigned int VCI_TransmitLIN(unsigned int type, unsigned int card, unsigned int chn, TBUS_LIN_MSG* msgs,
                             unsigned int count) try {
    const Site at{__PRETTY_FUNCTION__, __LINE__};
    const DeviceRef dev = Enter(at, card < kMaxCards, card, "+++ Type=%d, Card=%d, Chn=%d, Msgs=%p, Count=%d\n", type,
                                card, chn, static_cast<void*>(msgs), count);
    if (dev == nullptr) return 0;
    unsigned int channels = 0;
    uint32_t master = 0;
    if (dev->LinChannels() == 0) TB_FAIL("InitLIN failed!\n");
    channels = dev->LinChannels();
    if (dev->LinChannelOk(chn)) master = dev->LinMaster(chn);
    if (chn >= channels || chn >= static_cast<unsigned int>(kCanChannels) || msgs == nullptr || count == 0 ||
        master == 0) {
        fprintf(stderr, "dev->device_lin_count_max = %d IsMaster = %d\n", channels, master);
        TB_FAIL("invalid parameters\n");
    }
    const std::vector<uint8_t> records = LinMasterHeaders(chn, msgs, count);
    if (records.empty()) TB_RET(0);
    TB_RET(dev->SendRecords(kPktLin, static_cast<uint8_t>(chn), records.data(), kRecordSize, count, true));
}
TB_CATCH

unsigned int VCI_GetLINReceiveNum(unsigned int type, unsigned int card, unsigned int chn) {
    const Site at{__PRETTY_FUNCTION__, __LINE__};
    const DeviceRef dev = Enter(at, card < kMaxCards, card, "+++ Type=%d, Card=%d, Chn=%d\n", type, card, chn);
    if (dev == nullptr) return 0;
    if (!dev->LinChannelOk(chn)) TB_FAIL("invalid parameters\n");
    TB_RET(dev->LinReceiveCount(chn));
}

unsigned int VCI_ClearLINBuffer(unsigned int type, unsigned int card, unsigned int chn) {
    const Site at{__PRETTY_FUNCTION__, __LINE__};
    const DeviceRef dev = Enter(at, card < kMaxCards, card, "+++ Type=%d, Card=%d, Chn=%d\n", type, card, chn);
    if (dev == nullptr) return 0;
    if (!dev->LinChannelOk(chn)) TB_FAIL("invalid parameters\n");
    dev->ClearLin(chn);
    TB_RET(1);
}

unsigned int VCI_ReceiveLIN(unsigned int type, unsigned int card, unsigned int chn, TBUS_LIN_MSG* msgs,
                            unsigned int count, int wait) try {
    const Site at{__PRETTY_FUNCTION__, __LINE__};
    const DeviceRef dev = Enter(at, card < kMaxCards && msgs != nullptr && count != 0, card,
                                "+++ Type=%d, Card=%d, Chn=%d, Msgs=%p, Count=%d, Wait=%d\n", type, card, chn,
                                static_cast<void*>(msgs), count, wait);
    if (dev == nullptr) return 0;
    if (!dev->LinChannelOk(chn)) TB_FAIL("invalid parameters\n");
    // The ring never holds more than its capacity, so a larger count needs no larger buffer.
    std::vector<LinRecord> wire(std::min<unsigned int>(count, kFifoCapacity));
    const unsigned int n = dev->ReadLin(chn, wire.data(), static_cast<unsigned int>(wire.size()), wait);
    for (unsigned int i = 0; i < n; ++i) LinWireToMsg(wire[i].raw, reinterpret_cast<uint8_t*>(&msgs[i]));
    TB_RET(n);
}
TB_CATCH

unsigned int VCI_SetLINSubscribe(unsigned int type, unsigned int card, unsigned int chn, TBUS_LIN_SUBSCIBE_CFG* cfg,
                                 unsigned int count) try {
    const Site at{__PRETTY_FUNCTION__, __LINE__};
    const DeviceRef dev =
        Enter(at, card < kMaxCards && cfg != nullptr && count != 0, card,
              "+++ Type=%d, Card=%d, Chn=%d, Cfg=%p, Count=%d\n", type, card, chn, static_cast<void*>(cfg), count);
    if (dev == nullptr) return 0;
    if (!dev->LinChannelOk(chn)) TB_FAIL("invalid parameters\n");
    const std::vector<uint8_t> records = LinSubscribeRecords(chn, cfg, count);
    if (records.empty()) TB_RET(0);
    TB_RET(dev->SendRecords(kPktLin, static_cast<uint8_t>(chn), records.data(), kRecordSize, count, false));
}
TB_CATCH

unsigned int VCI_SetLINPublish(unsigned int type, unsigned int card, unsigned int chn, TBUS_LIN_PUBLISH_CFG* cfg,
                               unsigned int count) try {
    const Site at{__PRETTY_FUNCTION__, __LINE__};
    const DeviceRef dev =
        Enter(at, card < kMaxCards && cfg != nullptr && count != 0, card,
              "+++ Type=%d, Card=%d, Chn=%d, Cfg=%p, Count=%d\n", type, card, chn, static_cast<void*>(cfg), count);
    if (dev == nullptr) return 0;
    if (!dev->LinChannelOk(chn)) TB_FAIL("invalid parameters\n");
    const std::vector<uint8_t> records = LinPublishRecords(chn, cfg, count);
    if (records.empty()) TB_RET(0);
    TB_RET(dev->SendRecords(kPktLin, static_cast<uint8_t>(chn), records.data(), kRecordSize, count, false));
}
TB_CATCH

unsigned int VCI_UDS_Request(unsigned int type, unsigned int card, const TBUS_UDS_REQUEST* req, TBUS_UDS_RESPONSE* resp,
                             uint8_t* buffer, unsigned int size) try {
    const Site at{__PRETTY_FUNCTION__, __LINE__};
    // Answers arrive only for channels 0..3; request data must be readable.
    const bool valid = card < kMaxCards && req != nullptr && resp != nullptr && req->chn < kCanChannels &&
                       (req->data != nullptr || req->data_len == 0);
    const DeviceRef dev =
        Enter(at, valid, card, "+++ Type=%d, Card=%d, Req=%p, Resp=%p, Buf=%p, Size=%d\n", type, card,
              static_cast<const void*>(req), static_cast<void*>(resp), static_cast<void*>(buffer), size);
    if (dev == nullptr) return 0;
    std::string json;
    CanDev::UdsReqParamStrGet(req, json);
    if (json.empty()) TB_FAIL("no request params string\n");
    TB_DBG("%s\n", json.c_str());
    dev->SetUdsActive(req->chn, req->req_id);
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
    dev->ClearUdsActive(req->chn);
    TB_RET(ok);
}
TB_CATCH

unsigned int VCI_UDS_Control(unsigned int type, unsigned int card, const TBUS_UDS_CTRL_REQ* req,
                             TBUS_UDS_CTRL_RESP* resp) {
    const Site at{__PRETTY_FUNCTION__, __LINE__};
    TB_DBG("+++ Type=%d, Card=%d, Req=%p, Resp=%p\n", type, card, static_cast<const void*>(req),
           static_cast<void*>(resp));
    // No card check here: an unknown card is one that is not open.
    if (req == nullptr || resp == nullptr) TB_RET(0);
    const DeviceRef dev = FindCard(at, card);
    if (dev == nullptr) return 0;
    const int channel = dev->UdsChannelOf(req->req_id);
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
