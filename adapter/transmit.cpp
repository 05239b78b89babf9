/*
 * Sends caller frame arrays to the adapter in one of two ways. Transmit and SendRecords pack
 * classic or FD records into sync-framed bulk packets. They send each packet over the shared TX
 * OUT transfer and wait for the channel's TXACK, which OnTxAck records. QueueTransmit and QSend
 * instead pass FD-sized records through queue-send commands under the command lock. Both stop at
 * the first failure or short count and return how many frames were taken.
 */
#include <algorithm>
#include <cstdio>

#include "tarnbus.hpp"

namespace tarnbus {

// The port's low 8 bits pick the channel, and TBUS_PORT_FD picks the FD packet type and record
// size; short sends are not printed to stderr here.
unsigned int CanDev::Transmit(uint32_t port, const uint8_t* frames, uint32_t count) {
    const bool fd = (port & TBUS_PORT_FD) != 0;
    return SendRecords(fd ? kPktCanFd : kPktCan, static_cast<uint8_t>(port & 0xFF), frames,
                       fd ? kFdRecordSize : kRecordSize, count, false);
}

unsigned int CanDev::SendRecords(uint8_t type, uint8_t channel, const uint8_t* records, uint32_t recordSize,
                                 uint32_t count, bool reportShort) {
    // A large frames-per-packet value from the adapter must still fit the packet buffer, and the
    // acknowledgement reports the accepted frames in one byte.
    const uint32_t perPacket =
        std::min({fpp_, (kPacketBufferSize - kPacketRecordsOffset - kCrcSize) / recordSize, kMaxFramesAcked});
    // The channel's transmit lock is held for the whole batch, so two senders on one channel never
    // share its TXACK slot.
    XGuard guard(&txlck_[channel]);
    uint8_t packet[kPacketBufferSize];
    uint32_t done = 0;
    uint32_t total = 0;
    // Frames leave in packets of at most perPacket: with count 10 and perPacket 4 the loop sends
    // 4, 4 and 2, and returns 10 when every TXACK matches.
    while (done < count) {
        const uint32_t n = std::min(count - done, perPacket);
        // The length field counts four bytes plus the records, but not the header or CRC; Send
        // reads it back to size both the CRC and the transfer.
        const uint32_t length = 4 + n * recordSize;
        std::memset(packet, 0, kHeaderSize + length + kCrcSize);
        packet[0] = kSync;
        packet[1] = type;
        packet[2] = channel;
        packet[3] = NewSyncId();
        PutLe32(packet + 4, length);
        PutLe16(packet + kHeaderSize, static_cast<uint16_t>(n));
        std::memcpy(packet + kPacketRecordsOffset, records + static_cast<size_t>(done) * recordSize, n * recordSize);
        uint32_t sent = 0;
        if (Send(channel, packet, &sent, 10000) != 0) {
            TB_DBG("Send failed\n");
            break;
        }
        // A TXACK count below n, including 0 after a wait that ran out, ends the batch; only the
        // frames reported are counted, never more than were offered.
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

// Returns -1 when aborted or when the OUT transfer moves fewer bytes than header, body and CRC.
// Otherwise it returns 0, even when no TXACK came, and *sent then stays 0.
int CanDev::Send(uint8_t channel, uint8_t* packet, uint32_t* sent, int timeout) {
    if (Aborted()) return -1;
    const uint32_t length = GetLe32(packet + 4);
    StoreCrc(packet, length);
    {
        // The slot is cleared before the packet leaves, so a TXACK that OnTxAck stores while
        // SendOut is still finishing is kept rather than wiped.
        XGuard guard(&txack_[channel]);
        txack_[channel].Reset();
        txcnt_[channel] = 0;
    }
    uint32_t size = 0;
    {
        // sendlck_ serialises every channel's use of the one TX transfer, and SendOut needs that
        // transfer's own lock held by its caller.
        XGuard send(&sendlck_);
        if (LogOn(kLogDump)) {
            LogLine(false, "DBG", __PRETTY_FUNCTION__, __LINE__, "can%d: TXCMD: \n", channel);
            DumpBytes(packet, length + kHeaderSize + kCrcSize);
        }
        XGuard guard(&xfer_[kXferTx]);
        size = SendOut(xfer_[kXferTx], packet, static_cast<int>(length + kHeaderSize + kCrcSize), timeout);
        TB_DBG("can%d: xfer(tx): size=%d\n", channel, size);
        if (size < length + kHeaderSize + kCrcSize) {
            TB_ERR("xfer(tx) failed\n");
            return -1;
        }
    }
    TB_DBG("can%d: wait(tx)...\n", channel);
    {
        XGuard guard(&txack_[channel]);
        // The wait is skipped when OnTxAck has already signalled; an abort reports 0 frames
        // whatever count was stored.
        if (!txack_[channel].Signaled() && !Aborted()) txack_[channel].Wait(timeout + 1000);
        *sent = Aborted() ? 0 : txcnt_[channel];
    }
    TB_DBG("--- can%d: ret=%d: sent=%d\n", channel, 0, *sent);
    return 0;
}

// A maxlen_ below one FD record makes perCmd 0, and the call returns 0 without sending anything.
unsigned int CanDev::QueueTransmit(uint32_t port, const uint8_t* frames, uint32_t count) {
    const bool fd = (port & TBUS_PORT_FD) != 0;
    const uint8_t channel = static_cast<uint8_t>(port & 0xFF);
    XGuard guard(&cmdlck_);
    // The command record carries at most 1024 data bytes, whatever the adapter reports.
    const uint32_t perCmd = std::min<uint32_t>(maxlen_, kCmdDataSize) / kFdRecordSize;
    uint8_t records[kCmdDataSize];
    uint32_t done = 0;
    uint32_t total = 0;
    while (perCmd > 0 && done < count) {
        const uint32_t k = std::min(count - done, perCmd);
        if (fd) {
            std::memcpy(records, frames + static_cast<size_t>(done) * kFdRecordSize, k * kFdRecordSize);
        } else {
            // Classic frames travel in FD records here.
            std::memset(records, 0, k * kFdRecordSize);
            for (uint32_t i = 0; i < k; ++i)
                std::memcpy(records + i * kFdRecordSize, frames + (done + i) * kRecordSize, kRecordSize);
        }
        const int accepted = QSend(channel, records, k);
        if (accepted < 0) {
            TB_ERR("Queue send failed, %d\n", accepted);
            break;
        }
        // An adapter without queue space accepts nothing; offering the same frames again would never end.
        if (accepted == 0) break;
        // A count above k from the adapter is held to k, so done never passes count.
        const uint32_t taken = std::min<uint32_t>(static_cast<uint32_t>(accepted), k);
        total += taken;
        done += taken;
    }
    return total;
}

// Clamps n to the same limit as QueueTransmit. The new format flags the channel with
// kQueueNewFormatBit and counts all k records as accepted once CmdEx succeeds. The old format
// takes the accepted count from the first four little-endian bytes of the acknowledgement.
int CanDev::QSend(uint8_t channel, const uint8_t* records, uint32_t n) {
    const uint32_t k = std::min<uint32_t>(n, std::min<uint32_t>(maxlen_, kCmdDataSize) / kFdRecordSize);
    if (newfmt_) {
        UCFD_CMD cmd;
        UCFD_ACK ack;
        std::memset(&cmd, 0, sizeof cmd);
        cmd.sync = kSync;
        cmd.id = kCmdQueueSend;
        cmd.channel = static_cast<uint8_t>(channel | kQueueNewFormatBit);
        cmd.index = NewSyncId();
        cmd.length = k * kFdRecordSize;
        std::memcpy(cmd.data, records, k * kFdRecordSize);
        return CmdEx(&cmd, &ack, kCmdTimeout, true) == 0 ? static_cast<int>(k) : -1;
    }
    UCFD_ACK ack;
    if (Command(kCmdQueueSend, channel, records, k * kFdRecordSize, 4, kCmdTimeout, &ack) != 0) {
        TB_ERR("Cmd failed\n");
        return -1;
    }
    return static_cast<int>(GetLe32(ack.data));
}

}  // namespace tarnbus
