// The event engine: in-flight IN transfers finish when their packet is due, at their time-out or on
// cancellation, and their callbacks run from libusb_handle_events_timeout* in the order they finished.
#include <algorithm>
#include <cstring>

#include "sim.hpp"

namespace tbsim {
namespace {

// Moves every finished IN transfer to the completion queue. Caller holds the lock.
void Collect() {
    Sim& s = S();
    const auto now = Clock::now();
    for (auto it = s.inflight.begin(); it != s.inflight.end();) {
        libusb_transfer* t = it->first;
        const int id = t->dev_handle->adapter;
        Adapter* a = Find(id);
        auto& queue = a->in[t->endpoint];
        bool injected = false;
        if (Gone(*a, t->dev_handle)) {
            t->status = static_cast<libusb_transfer_status>(a->unplugStatus);
            t->actual_length = 0;
        } else if (it->second.cancel) {
            t->status = LIBUSB_TRANSFER_CANCELLED;
            t->actual_length = 0;
        } else if (!queue.empty() && queue.front().ready <= now) {
            const Bytes& b = queue.front().bytes;
            t->actual_length = static_cast<int>(std::min<size_t>(b.size(), static_cast<size_t>(t->length)));
            std::memcpy(t->buffer, b.data(), static_cast<size_t>(t->actual_length));
            t->status = LIBUSB_TRANSFER_COMPLETED;
            injected = t->endpoint == 0x83;
            queue.pop_front();
        } else if (it->second.deadline <= now) {
            t->status = LIBUSB_TRANSFER_TIMED_OUT;
            t->actual_length = 0;
        } else {
            ++it;
            continue;
        }
        s.done.push_back(Done{t, id, injected});
        it = s.inflight.erase(it);
    }
}

Clock::time_point NextEvent(Clock::time_point limit) {
    Sim& s = S();
    for (const auto& [t, state] : s.inflight) {
        limit = std::min(limit, state.deadline);
        const auto& queue = Find(t->dev_handle->adapter)->in[t->endpoint];
        if (!queue.empty()) limit = std::min(limit, queue.front().ready);
    }
    return limit;
}

// Keeps a completed data packet from its callback until the host tries to cancel the transfer: the
// completion that is already due when a close cancels everything.
bool HoldBack(const Done& d) {
    Sim& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    if (!d.injected || !s.holdData) return false;
    s.holdData = false;
    s.held.push_back(d);
    s.cv.notify_all();
    return true;
}

}  // namespace

int HandleEvents(const timeval* tv) {
    Sim& s = S();
    const auto wait = tv != nullptr ? std::chrono::seconds(tv->tv_sec) + std::chrono::microseconds(tv->tv_usec)
                                    : std::chrono::microseconds(60000000);
    const auto end = Clock::now() + wait;
    {
        std::unique_lock<std::mutex> lock(s.m);
        ++s.calls;
        for (;;) {
            Collect();
            if (!s.done.empty() || Clock::now() >= end) break;
            s.cv.wait_until(lock, NextEvent(end));
        }
    }
    // Completions are delivered one thread at a time and in the order they finished.
    std::lock_guard<std::mutex> serial(s.deliver);
    std::deque<Done> batch;
    {
        std::lock_guard<std::mutex> lock(s.m);
        batch.swap(s.done);
    }
    for (const Done& d : batch) {
        if (HoldBack(d)) continue;
        d.transfer->callback(d.transfer);
        if (d.injected) {
            std::lock_guard<std::mutex> lock(s.m);
            if (Adapter* a = Find(d.adapter)) ++a->delivered;
            s.cv.notify_all();
        }
    }
    return 0;
}

}  // namespace tbsim
