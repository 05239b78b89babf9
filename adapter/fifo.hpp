#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>

#include "utils.hpp"

namespace tarnbus {

constexpr uint32_t kFifoCapacity = 65536;

// The waiting side of a ring: a reader announces itself with the waiter flag; the producer wakes it
// once per packet that stored into the ring.
class FifoSignal {
  public:
    // Producer side, after the packet's write indices are published. The waiter flag is touched only
    // by read-modify-writes, so either this one reads the reader's announcement and wakes it, or the
    // reader's comes later, synchronizes with this one and finds the records.
    void Notify() {
        if (!pending_) return;
        pending_ = false;
        if (waiter_.fetch_or(0, std::memory_order_acq_rel) != 0) {
            XGuard guard(&sig_);
            sig_.Signal();
        }
    }

    // Ends a reader's wait at once (closing or unplugging).
    void Wake() {
        XGuard guard(&sig_);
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
        XGuard guard(&sig_);
        waiter_.exchange(1, std::memory_order_acq_rel);
        sig_.Reset();
        if (ms > 0 && !aborted.load() && wr_.load(std::memory_order_acquire) == rd_.load(std::memory_order_relaxed))
            sig_.Wait(ms);
        waiter_.exchange(0, std::memory_order_acq_rel);
    }

  private:
    std::unique_ptr<T[]> buf_;
    std::atomic<uint32_t> wr_{0};
    std::atomic<uint32_t> rd_{0};
};

}  // namespace tarnbus
