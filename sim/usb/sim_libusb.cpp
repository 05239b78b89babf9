// Simulated libusb-1.0: enumerates simulated CAN-FD adapters and plays their firmware. This file holds
// the libusb functions the library uses; the device side is written from the wire formats alone and
// shares no code with the library.
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "sim.hpp"

using namespace tbsim;

// Reads the environment once per process, before the scripted failures of tbsim_fail_init are
// counted down, so it is applied even when this very call is made to fail. The context is always
// set to null; the other functions ignore it.
SIM_API int libusb_init(libusb_context** ctx) {
    Sim& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    Count();
    if (ctx != nullptr) *ctx = nullptr;
    if (!s.environmentRead) {
        s.environmentRead = true;
        ApplyEnvironment();
    }
    if (s.initFailures > 0) {
        --s.initFailures;
        return LIBUSB_ERROR_OTHER;
    }
    return 0;
}

SIM_API void libusb_exit(libusb_context*) {
    std::lock_guard<std::mutex> lock(S().m);
    Count();
}

// Lists only plugged-in adapters, in the order they were added. calloc gives one extra zeroed slot
// as the terminating null. With three adapters and one unplugged, the count is 2 and the array
// holds three pointers, the last null.
SIM_API ssize_t libusb_get_device_list(libusb_context*, libusb_device*** list) {
    Sim& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    Count();
    std::vector<libusb_device*> present;
    for (auto& a : s.adapters)
        if (!a->unplugged) present.push_back(&a->device);
    // The array is released with free in libusb_free_device_list, so it must come from calloc, not
    // new.
    auto** out = static_cast<libusb_device**>(calloc(present.size() + 1, sizeof(libusb_device*)));
    if (out == nullptr) return LIBUSB_ERROR_NO_MEM;
    std::copy(present.begin(), present.end(), out);
    *list = out;
    return static_cast<ssize_t>(present.size());
}

SIM_API void libusb_free_device_list(libusb_device** list, int) {
    std::lock_guard<std::mutex> lock(S().m);
    Count();
    free(list);
}

// Devices live inside their Adapter objects for the whole run, so reference counting does nothing.
SIM_API libusb_device* libusb_ref_device(libusb_device* dev) { return dev; }
SIM_API void libusb_unref_device(libusb_device*) {}

// Only length, type, USB 2.0, vendor, product and one configuration are filled in; every other
// field stays zero from the memset.
SIM_API int libusb_get_device_descriptor(libusb_device* dev, libusb_device_descriptor* desc) {
    std::lock_guard<std::mutex> lock(S().m);
    Count();
    Adapter* a = Find(dev->adapter);
    std::memset(desc, 0, sizeof *desc);
    desc->bLength = LIBUSB_DT_DEVICE_SIZE;
    desc->bDescriptorType = LIBUSB_DT_DEVICE;
    desc->bcdUSB = 0x0200;
    desc->idVendor = a->vid;
    desc->idProduct = a->pid;
    desc->bNumConfigurations = 1;
    return 0;
}

// The handle remembers the adapter's current plug count, so Gone reports it dead after any later
// unplug, even once the adapter is plugged back in.
SIM_API int libusb_open(libusb_device* dev, libusb_device_handle** handle) {
    std::lock_guard<std::mutex> lock(S().m);
    Count();
    const Adapter* a = Find(dev->adapter);
    if (a->unplugged) return LIBUSB_ERROR_NO_DEVICE;
    *handle = new libusb_device_handle{dev->adapter, a->plugs};
    return 0;
}

// Drops the claim and every transfer of this handle that is in flight, completed but undelivered,
// or held. Each one adds to closedInFlight, so later event handling never reaches a deleted
// handle.
SIM_API void libusb_close(libusb_device_handle* handle) {
    Sim& s = S();
    {
        std::lock_guard<std::mutex> lock(s.m);
        Count();
        Adapter* a = Find(handle->adapter);
        if (a->claimed == handle) a->claimed = nullptr;
        // Real libusb must not see a handle closed under a live transfer; count each one.
        for (auto it = s.inflight.begin(); it != s.inflight.end();) {
            if (it->first->dev_handle == handle) {
                ++a->closedInFlight;
                it = s.inflight.erase(it);
            } else {
                ++it;
            }
        }
        const auto ofHandle = [handle](const Done& d) { return d.transfer->dev_handle == handle; };
        // Counted before the erasures below, which would otherwise leave nothing to count.
        a->closedInFlight += static_cast<int>(std::count_if(s.done.begin(), s.done.end(), ofHandle) +
                                              std::count_if(s.held.begin(), s.held.end(), ofHandle));
        s.held.erase(std::remove_if(s.held.begin(), s.held.end(), ofHandle), s.held.end());
        s.done.erase(std::remove_if(s.done.begin(), s.done.end(),
                                    [handle](const Done& d) { return d.transfer->dev_handle == handle; }),
                     s.done.end());
    }
    // The handle is freed outside the lock; nothing in the simulator refers to it by now.
    delete handle;
}

SIM_API libusb_device* libusb_get_device(libusb_device_handle* handle) {
    std::lock_guard<std::mutex> lock(S().m);
    return &Find(handle->adapter)->device;
}

// Only reports whether the handle is still live; the firmware state is left as it is.
SIM_API int libusb_reset_device(libusb_device_handle* handle) {
    std::lock_guard<std::mutex> lock(S().m);
    Count();
    return Gone(*Find(handle->adapter), handle) ? LIBUSB_ERROR_NOT_FOUND : 0;
}

// Only interface 0 exists, and only one handle may hold it. Claiming again with the same handle
// succeeds.
SIM_API int libusb_claim_interface(libusb_device_handle* handle, int interface) {
    std::lock_guard<std::mutex> lock(S().m);
    Count();
    Adapter* a = Find(handle->adapter);
    if (interface != 0) return LIBUSB_ERROR_NOT_FOUND;
    if (Gone(*a, handle)) return LIBUSB_ERROR_NO_DEVICE;
    if (a->claimed != nullptr && a->claimed != handle) return LIBUSB_ERROR_BUSY;
    a->claimed = handle;
    return 0;
}

SIM_API int libusb_release_interface(libusb_device_handle* handle, int interface) {
    std::lock_guard<std::mutex> lock(S().m);
    Count();
    Adapter* a = Find(handle->adapter);
    if (interface != 0 || a->claimed != handle) return LIBUSB_ERROR_NOT_FOUND;
    a->claimed = nullptr;
    return 0;
}

// calloc leaves status, flags and lengths at zero. Room for iso descriptors is made even though
// submission accepts only bulk transfers.
SIM_API libusb_transfer* libusb_alloc_transfer(int iso_packets) {
    const size_t size =
        sizeof(libusb_transfer) + static_cast<size_t>(std::max(iso_packets, 0)) * sizeof(libusb_iso_packet_descriptor);
    return static_cast<libusb_transfer*>(calloc(1, size));
}

SIM_API void libusb_free_transfer(libusb_transfer* transfer) {
    if (transfer == nullptr) return;
    {
        Sim& s = S();
        std::lock_guard<std::mutex> lock(s.m);
        // Taken out of the in-flight map before the memory goes, so the event engine does not look
        // at a freed transfer.
        s.inflight.erase(transfer);
    }
    free(transfer);
}

SIM_API int libusb_submit_transfer(libusb_transfer* t) {
    Sim& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    Count();
    if (t->dev_handle == nullptr || t->type != LIBUSB_TRANSFER_TYPE_BULK) return LIBUSB_ERROR_INVALID_PARAM;
    // A transfer still waiting, completed but undelivered, or held back counts as submitted and is
    // refused as busy.
    const auto same = [t](const Done& d) { return d.transfer == t; };
    if (s.inflight.count(t) != 0 || std::any_of(s.done.begin(), s.done.end(), same) ||
        std::any_of(s.held.begin(), s.held.end(), same))
        return LIBUSB_ERROR_BUSY;
    Adapter* a = Find(t->dev_handle->adapter);
    if (Gone(*a, t->dev_handle)) return LIBUSB_ERROR_NO_DEVICE;
    if (a->claimed != t->dev_handle) return LIBUSB_ERROR_IO;
    // IN transfers only wait here. The event engine later fills them from the firmware's queued
    // packets, or ends them by deadline or cancel.
    if (t->endpoint & 0x80) {
        if (t->endpoint != 0x81 && t->endpoint != 0x82 && t->endpoint != 0x83) return LIBUSB_ERROR_NOT_FOUND;
        const auto deadline =
            t->timeout == 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(t->timeout);
        s.inflight[t] = Inflight{deadline, false};
        s.cv.notify_all();
        return 0;
    }
    // OUT transfers reach the firmware model at once and complete in full. Their callback runs
    // from the next event handling.
    if (t->endpoint != 0x01 && t->endpoint != 0x02) return LIBUSB_ERROR_NOT_FOUND;
    const auto n = static_cast<uint32_t>(t->length);
    a->outs[t->endpoint].emplace_back(t->buffer, t->buffer + n);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The submit time is in CLOCK_MONOTONIC ns, as tbsim_out_info reports it.
    a->outInfo[t->endpoint].emplace_back(t->timeout, static_cast<uint64_t>(now.tv_sec) * 1000000000ULL + now.tv_nsec);
    if (t->endpoint == 0x01) {
        OnCommandOut(*a, t->buffer, n);
    } else {
        OnFramePacket(*a, t->buffer, n);
    }
    // The full length is reported even when the firmware found the bytes malformed; such errors
    // show only in protocolErrors.
    t->actual_length = t->length;
    t->status = LIBUSB_TRANSFER_COMPLETED;
    s.done.push_back(Done{t, t->dev_handle->adapter, false});
    s.cv.notify_all();
    return 0;
}

// An in-flight transfer is only marked here, and the event engine finishes it as cancelled. A held
// completion is released as it finished and the cancel reports NOT_FOUND, like any unknown
// transfer.
SIM_API int libusb_cancel_transfer(libusb_transfer* t) {
    Sim& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    Count();
    auto it = s.inflight.find(t);
    if (it == s.inflight.end()) {
        // Too late to cancel a held completion: it is delivered as it finished.
        const auto heldIt = std::find_if(s.held.begin(), s.held.end(), [t](const Done& d) { return d.transfer == t; });
        if (heldIt != s.held.end()) {
            s.done.push_back(*heldIt);
            s.held.erase(heldIt);
            s.cv.notify_all();
        }
        return LIBUSB_ERROR_NOT_FOUND;
    }
    it->second.cancel = true;
    s.cv.notify_all();
    return 0;
}

SIM_API int libusb_handle_events_timeout(libusb_context*, timeval* tv) { return HandleEvents(tv); }

// The completion flag is ignored; both variants handle events the same way.
SIM_API int libusb_handle_events_timeout_completed(libusb_context*, timeval* tv, int*) { return HandleEvents(tv); }

// A request on a live handle is counted and recorded before the firmware answers, even when it
// then stalls. A request on a dead handle is not recorded. Silence fails at once with a time-out
// instead of waiting.
SIM_API int libusb_control_transfer(libusb_device_handle* handle, uint8_t request_type, uint8_t request, uint16_t value,
                                    uint16_t index, unsigned char* data, uint16_t length, unsigned int timeout) {
    std::lock_guard<std::mutex> lock(S().m);
    Count();
    Adapter* a = Find(handle->adapter);
    if (Gone(*a, handle)) return LIBUSB_ERROR_NO_DEVICE;
    ++a->controls[request];
    a->lastControl[request] = tbsim_control{request_type, request, value, index, length, timeout};
    Bytes answer;
    const ControlReply reply = OnControl(*a, request_type, request, answer);
    if (reply == ControlReply::Stall) return LIBUSB_ERROR_PIPE;
    if (reply == ControlReply::Silence) return LIBUSB_ERROR_TIMEOUT;
    // The answer is cut to the host's buffer length. A 4-byte answer with length 2 copies and
    // returns 2.
    const size_t n = std::min<size_t>(answer.size(), length);
    if (n > 0 && data != nullptr) std::memcpy(data, answer.data(), n);
    return static_cast<int>(n);
}
