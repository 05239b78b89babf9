#include <algorithm>
#include <cstdio>

#include "tarnbus.hpp"

namespace tarnbus {

namespace {

#define TB_DUMP(title, data, size)                                               \
    do {                                                                         \
        if (LogOn(kLogDump)) {                                                   \
            LogLine(false, "DBG", __PRETTY_FUNCTION__, __LINE__, "%s\n", title); \
            DumpBytes(data, size);                                               \
        }                                                                        \
    } while (0)

}  // namespace

int CanDev::Cmd(UCFD_CMD* cmd, UCFD_ACK* ack, int timeout) {
    // A closing or unplugged device takes no more commands; the unplug line has said why.
    if (Aborted()) return -1;
    if (newfmt_) return CmdEx(cmd, ack, timeout, false);
    auto* raw = reinterpret_cast<uint8_t*>(cmd);
    const uint32_t length = cmd->length;
    StoreCrc(raw, length);
    TB_DUMP("cmd: ", raw, length + 10);
    CanXfer& out = xfer_[kXferCmd];
    int ret = -1;
    {
        XGuard guard(&out);
        {
            XGuard in(&xfer_[kXferAck]);
            xfer_[kXferAck].ClrSize();
        }
        uint32_t size = SendOut(out, raw, kHeaderSize, timeout);
        TB_DBG("xfer(cmd-hdr): size=%d\n", size);
        if (size != kHeaderSize) {
            TB_ERR("xfer(cmd-hdr) failed\n");
        } else {
            // The legacy data block is always at least a whole command record's data.
            const uint32_t dataSize = length < kCmdDataSize ? kCmdDataSize : length + kCrcSize;
            size = SendOut(out, raw + kHeaderSize, static_cast<int>(dataSize), timeout);
            TB_DBG("xfer(cmd-dat): size=%d\n", size);
            if (size != dataSize) {
                TB_ERR("xfer(cmd-dat) failed\n");
            } else {
                ret = ReadLegacyAck(ack, timeout);
            }
        }
    }
    if (ret == 0) TB_DUMP("ack: ", reinterpret_cast<const uint8_t*>(ack), ack->length + kAckHeaderSize + kCrcSize);
    TB_DBG("--- ret=%d\n", ret);
    return ret;
}

int CanDev::ReadLegacyAck(UCFD_ACK* ack, int timeout) {
    CanXfer& in = xfer_[kXferAck];
    XGuard guard(&in);
    uint32_t size = ReceiveIn(in, timeout);
    TB_DBG("xfer(ack-hdr): size=%d\n", size);
    if (size != kAckHeaderSize) {
        TB_ERR("xfer(ack-hdr) failed\n");
        return -1;
    }
    std::memcpy(ack, in.GetData(), kAckHeaderSize);
    size = ReceiveIn(in, timeout);
    ack->length = std::min<uint32_t>(ack->length, kLegacyAckMaxLength);
    TB_DBG("xfer(ack-dat): size=%d\n", size);
    if (size != ack->length + kCrcSize) {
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
    // A short command goes out as a whole record's header and data block; a longer one with its CRC.
    const uint32_t total = length < kCmdDataSize ? kHeaderSize + kCmdDataSize : length + kHeaderSize + kCrcSize;
    CanXfer& out = xfer_[kXferCmd];
    CanXfer& in = xfer_[kXferAck];
    XGuard guard(&out);
    if (out.submitted_) {
        printf("is submit, wait it~\n");
        out.Wait(timeout);
        if (out.submitted_) {
            printf("wait timeout and is submit~\n");
            out.Cancel();
        }
    }
    {
        XGuard inGuard(&in);
        in.ClrSize();
    }
    uint32_t size = SendOut(out, raw, static_cast<int>(total), timeout);
    TB_DBG("xfer(cmd-hdr): size=%d\n", size);
    if (size != total) {
        TB_ERR("xfer(cmd-ex) failed, len=%d, act=%d\n", total, size);
        return -1;
    }
    if (noAck) return 0;
    XGuard inGuard(&in);
    size = ReceiveIn(in, timeout);
    TB_DBG("xfer(ack-hdr): size=%d\n", size);
    if (size < kAckHeaderSize + kCrcSize) {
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
    cmd.sync = kSync;
    cmd.id = id;
    cmd.channel = channel;
    cmd.index = NewSyncId();
    cmd.length = length;
    if (length > 0) std::memcpy(cmd.data, data, length);
    if (Cmd(&cmd, answer, timeout) != 0) return -1;
    if (expected < 0) return answer->err == 0 ? 0 : -1;
    return ChkAck(&cmd, answer, static_cast<uint32_t>(expected));
}

unsigned int CanDev::ChannelCommand(uint8_t id, unsigned int port, const void* data, uint32_t length, int expected,
                                    int timeout, UCFD_ACK* ack) {
    XGuard guard(&cmdlck_);
    return Command(id, static_cast<uint8_t>(port & 0xFF), data, length, expected, timeout, ack) == 0 ? 1 : 0;
}

uint16_t CanDev::GetProtocolVersion() {
    uint8_t data[2] = {0, 0};
    const int ret = libusb_control_transfer(handle_, kCtrlTypeIn, kCtrlProtocolVersion, 0, 0, data, 2, kCmdTimeout);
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
    if (version < kVersionMaxLength) {
        maxlen_ = kCmdDataSize;
        return maxlen_;
    }
    uint8_t data[4] = {0, 0, 0, 0};
    const int ret = libusb_control_transfer(handle_, kCtrlTypeIn, kCtrlMaxDataLength, 0, 0, data, 4, kCmdTimeout);
    const uint32_t limit = GetLe32(data);
    // A length that leaves no room for a UDS chunk header and one byte of its payload is no length an
    // adapter can work with; taking it would make the chunk size 0 or wrap around.
    if (ret != 4 || limit < kMinReportedLength) {
        printf("%s failed, ret:%d len:%d", "GetDeviceHandleMaxDataLen", ret, static_cast<int>(limit));
        return 0;
    }
    maxlen_ = limit - kHeaderSize - kCrcSize;
    fpp_ = std::max<uint32_t>((limit >> 10) * 12, 12);
    return maxlen_;
}

bool CanDev::GetCmdIsNewFmt() {
    uint8_t data = 0;
    const int ret = libusb_control_transfer(handle_, kCtrlTypeIn, kCtrlNewFormat, 0, 0, &data, 1, 200);
    if (ret < 1) {
        printf("%s failed, ret:%d\n", "GetCmdIsNewFmt", 0);
        return newfmt_;
    }
    newfmt_ = data != 0;
    return newfmt_;
}

int CanDev::ResetDevice() {
    const int ret = libusb_control_transfer(handle_, kCtrlTypeOut, kCtrlReset, 0, 0, nullptr, 0, kCmdTimeout);
    printf("reset device ret=%d\n", ret);
    if (ret < 0) {
        TB_ERR("resest device failed, ret:%d\n", ret);
        return -1;
    }
    return 0;
}

}  // namespace tarnbus
