#include "lin.hpp"
#include "tarnbus.hpp"

namespace tarnbus {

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
    const bool valid = p[0] == kSync && p[2] < kCanChannels && length <= kMaxPacketLength &&
                       8ULL + length + 2 <= size && Crc16Modbus(p, 8 + length) == GetLe16(p + 8 + length);
    if (!valid) {
        TB_WRN("data error: sync=0x%02x, type=0x%02x, chn=%d, len=%u, size=%u\n", p[0], p[1], p[2], length, size);
        return;
    }
    const uint8_t type = p[1];
    if (type == kPktUds) {
        CanUdsRespPktHandle(p);
        return;
    }
    if (count == 0) return;
    if (type != kPktCan && type != kPktCanFd && type != kPktErr && type != kPktLin) {
        for (uint32_t i = 0; i < count; ++i) TB_ERR("recv no support pkt:0x%02x\n", type);
        return;
    }
    const uint32_t recordSize = type == kPktCanFd ? kFdRecordSize : kRecordSize;
    // A change of the merged setting takes effect between packets, never inside one.
    const bool merged = merged_.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t offset = kPacketRecordsOffset + i * recordSize;
        if (offset + recordSize > 8 + length) break;
        StoreRecord(type, merged, p + offset);
    }
    NotifyReaders();
}

// Wakes the readers of every ring this packet stored into (see FifoSignal::Notify for the ordering).
void CanDev::NotifyReaders() {
    for (int ch = 0; ch < kCanChannels; ++ch) {
        can_[ch].Notify();
        canfd_[ch].Notify();
        err_[ch].Notify();
        lin_[ch].Notify();
    }
    data_.Notify();
}

void CanDev::StoreRecord(uint8_t type, bool merged, const uint8_t* record) {
    if (type == kPktLin) {
        // LIN rings exist for four channels; a record of another channel is dropped in both forms.
        if (record[8] >= kCanChannels) return;
        if (merged) {
            uint8_t msg[sizeof(TBUS_LIN_MSG)];
            LinWireToMsg(record, msg);
            const uint8_t head[8] = {static_cast<uint8_t>(msg[1] == 1 ? 5 : 4), record[8], 0, 0, 0, 0, 0, 0};
            data_.Push(head, sizeof head, msg + 2, sizeof msg - 2);
        } else {
            lin_[record[8]].Push(nullptr, 0, record, kRecordSize);
        }
        return;
    }
    const uint8_t channel = record[14];
    if (channel >= kCanChannels) return;
    // Constant sizes per branch let the copies compile to plain moves.
    if (merged) {
        // The object's type is the packet type's low nibble: 1 classic, 2 FD, 3 error.
        const uint8_t head[8] = {static_cast<uint8_t>(type - 0xF0), channel, 0, 0, 0, 0, 0, 0};
        if (type == kPktCanFd) {
            data_.Push(head, sizeof head, record, kFdRecordSize);
        } else {
            data_.Push(head, sizeof head, record, kRecordSize);
        }
    } else if (type == kPktCanFd) {
        canfd_[channel].Push(nullptr, 0, record, kFdRecordSize);
    } else if (type == kPktErr) {
        err_[channel].Push(nullptr, 0, record, kRecordSize);
    } else if (record[8] >= 16) {
        canfd_[channel].Push(nullptr, 0, record, kRecordSize);
    } else {
        can_[channel].Push(nullptr, 0, record, kRecordSize);
    }
}

// ---------------------------------------------------------------------------------------------
// The callers' side of the rings, under the receive lock.

template <typename T>
unsigned int CanDev::ReadFifo(CanFifo<T>& fifo, T* out, unsigned int count, int wait) {
    rxlck_.Lock();
    if (fifo.Empty()) {
        rxlck_.Unlock();
        fifo.WaitData(wait, aborted_);
        rxlck_.Lock();
    }
    const unsigned int n = fifo.Pop(out, count);
    rxlck_.Unlock();
    return n;
}

unsigned int CanDev::ReadFrames(unsigned int port, uint8_t* frames, unsigned int count, int wait) {
    const unsigned int channel = port & 0xFF;
    if (port & TBUS_PORT_FD) return ReadFifo(canfd_[channel], reinterpret_cast<TBUS_FD_MSG*>(frames), count, wait);
    return ReadFifo(can_[channel], reinterpret_cast<TBUS_20_MSG*>(frames), count, wait);
}

unsigned int CanDev::ReadData(TBUSDataObj* objs, unsigned int count, int wait) {
    return ReadFifo(data_, objs, count, wait);
}

unsigned int CanDev::ReadLin(unsigned int chn, LinRecord* records, unsigned int count, int wait) {
    return ReadFifo(lin_[chn], records, count, wait);
}

bool CanDev::PopError(unsigned int channel, TBUS_ERR_MSG* err) {
    XGuard guard(&rxlck_);
    return err_[channel].Pop(err, 1) == 1;
}

// With merged reception on, every received record counts, whatever the port.
unsigned int CanDev::ReceiveCount(unsigned int port) {
    XGuard guard(&rxlck_);
    if (merged_.load()) return data_.Count();
    return (port & TBUS_PORT_FD) ? canfd_[port & 0xFF].Count() : can_[port & 0xFF].Count();
}

unsigned int CanDev::LinReceiveCount(unsigned int chn) {
    XGuard guard(&rxlck_);
    return lin_[chn].Count();
}

void CanDev::ClearFrames(unsigned int port) {
    XGuard guard(&rxlck_);
    if (port & TBUS_PORT_FD) {
        canfd_[port & 0xFF].Clear();
    } else {
        can_[port & 0xFF].Clear();
    }
}

void CanDev::ClearLin(unsigned int chn) {
    XGuard guard(&rxlck_);
    lin_[chn].Clear();
}

void CanDev::ClearAllRings() {
    XGuard guard(&rxlck_);
    for (int ch = 0; ch < kCanChannels; ++ch) {
        can_[ch].Clear();
        canfd_[ch].Clear();
        err_[ch].Clear();
        lin_[ch].Clear();
    }
    data_.Clear();
}

}  // namespace tarnbus
