// The control interface for tests (tarnbus_sim.h).
#include <algorithm>
#include <cstring>

#include "sim.hpp"

using namespace tbsim;

SIM_API void tbsim_reset(void) {
    Sim& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    s.adapters.clear();
    s.inflight.clear();
    s.done.clear();
    s.calls = 0;
    s.initFailures = 0;
    s.holdData = false;
    s.held.clear();
}

SIM_API void tbsim_fail_init(int count) {
    std::lock_guard<std::mutex> lock(S().m);
    S().initFailures = count;
}

SIM_API void tbsim_hold_next_data(void) {
    std::lock_guard<std::mutex> lock(S().m);
    S().holdData = true;
}

SIM_API int tbsim_wait_held(int timeout_ms) {
    return WaitFor(timeout_ms, [] { return !S().held.empty(); });
}

SIM_API int tbsim_closed_in_flight(int adapter) {
    std::lock_guard<std::mutex> lock(S().m);
    return Known(adapter).closedInFlight;
}

SIM_API int tbsim_add_adapter(uint16_t vid, uint16_t pid) {
    std::lock_guard<std::mutex> lock(S().m);
    return AddAdapter(vid, pid);
}

SIM_API void tbsim_set_protocol(int adapter, uint16_t version, uint32_t max_len, int new_format) {
    std::lock_guard<std::mutex> lock(S().m);
    Adapter& a = Known(adapter);
    a.version = version;
    a.maxLen = max_len;
    a.newFormat = new_format;
}

SIM_API void tbsim_set_board(int adapter, uint8_t can_channels, uint8_t lin_channels, const char* serial,
                             const char* type) {
    std::lock_guard<std::mutex> lock(S().m);
    Adapter& a = Known(adapter);
    a.canChannels = can_channels;
    a.linChannels = lin_channels;
    a.serial = serial;
    a.type = type;
}

SIM_API void tbsim_set_ack_fault(int adapter, int cmd_id, int fault, uint32_t param, int count) {
    std::lock_guard<std::mutex> lock(S().m);
    Known(adapter).faults.push_back(Fault{cmd_id, fault, param, count});
}

SIM_API void tbsim_set_ack_fault_after(int adapter, int cmd_id, int fault, uint32_t param, int skip, int count) {
    std::lock_guard<std::mutex> lock(S().m);
    Known(adapter).faults.push_back(Fault{cmd_id, fault, param, count, skip});
}

SIM_API void tbsim_unplug(int adapter) {
    std::lock_guard<std::mutex> lock(S().m);
    Unplug(Known(adapter));
}

SIM_API void tbsim_set_unplug_status(int adapter, int status) {
    std::lock_guard<std::mutex> lock(S().m);
    Known(adapter).unplugStatus = status;
}

SIM_API void tbsim_replug(int adapter) {
    std::lock_guard<std::mutex> lock(S().m);
    Replug(Known(adapter));
}

SIM_API int tbsim_usb_calls(void) {
    std::lock_guard<std::mutex> lock(S().m);
    return S().calls;
}

SIM_API int tbsim_control_count(int adapter, uint8_t request) {
    std::lock_guard<std::mutex> lock(S().m);
    return Known(adapter).controls[request];
}

SIM_API int tbsim_control_last(int adapter, uint8_t request, struct tbsim_control* out) {
    std::lock_guard<std::mutex> lock(S().m);
    Adapter& a = Known(adapter);
    const auto it = a.lastControl.find(request);
    if (it == a.lastControl.end()) return 0;
    *out = it->second;
    return 1;
}

SIM_API int tbsim_out_count(int adapter, uint8_t endpoint) {
    std::lock_guard<std::mutex> lock(S().m);
    return static_cast<int>(Known(adapter).outs[endpoint].size());
}

SIM_API int tbsim_out_get(int adapter, uint8_t endpoint, int i, uint8_t* buf, int size) {
    std::lock_guard<std::mutex> lock(S().m);
    const auto& outs = Known(adapter).outs[endpoint];
    if (i < 0 || i >= static_cast<int>(outs.size())) return -1;
    std::memcpy(buf, outs[i].data(), std::min<size_t>(outs[i].size(), static_cast<size_t>(size)));
    return static_cast<int>(outs[i].size());
}

SIM_API int tbsim_out_info(int adapter, uint8_t endpoint, int i, uint32_t* timeout_ms, uint64_t* monotonic_ns) {
    std::lock_guard<std::mutex> lock(S().m);
    const auto& info = Known(adapter).outInfo[endpoint];
    if (i < 0 || i >= static_cast<int>(info.size())) return 0;
    if (timeout_ms != nullptr) *timeout_ms = info[i].first;
    if (monotonic_ns != nullptr) *monotonic_ns = info[i].second;
    return 1;
}

SIM_API int tbsim_cmd_count(int adapter) {
    std::lock_guard<std::mutex> lock(S().m);
    return static_cast<int>(Known(adapter).cmds.size());
}

SIM_API int tbsim_cmd_get(int adapter, int i, tbsim_cmd* out) {
    std::lock_guard<std::mutex> lock(S().m);
    const auto& cmds = Known(adapter).cmds;
    if (i < 0 || i >= static_cast<int>(cmds.size())) return 0;
    *out = cmds[i];
    return 1;
}

SIM_API int tbsim_protocol_errors(int adapter) {
    std::lock_guard<std::mutex> lock(S().m);
    return Known(adapter).protocolErrors;
}

SIM_API int tbsim_channel_state(int adapter, int channel) {
    std::lock_guard<std::mutex> lock(S().m);
    return Known(adapter).channels[channel & 3].state;
}

SIM_API void tbsim_set_status(int adapter, int channel, uint8_t first, uint8_t second) {
    std::lock_guard<std::mutex> lock(S().m);
    Channel& c = Known(adapter).channels[channel & 3];
    c.status[0] = first;
    c.status[1] = second;
}

SIM_API void tbsim_set_queue_space(int adapter, uint32_t first, uint32_t second) {
    std::lock_guard<std::mutex> lock(S().m);
    Known(adapter).space[0] = first;
    Known(adapter).space[1] = second;
}

SIM_API void tbsim_set_queue_accept(int adapter, int most) {
    std::lock_guard<std::mutex> lock(S().m);
    Known(adapter).queueAccept = most;
}

SIM_API void tbsim_inject(int adapter, uint8_t type, const void* records, int count) {
    std::lock_guard<std::mutex> lock(S().m);
    const auto* bytes = static_cast<const uint8_t*>(records);
    const uint8_t channel = count > 0 ? static_cast<uint8_t>(bytes[type == 0xF4 ? 8 : 14] & 3) : 0;
    QueueData(Known(adapter), type, channel, bytes, count);
}

SIM_API void tbsim_inject_raw(int adapter, const void* bytes, int size) {
    std::lock_guard<std::mutex> lock(S().m);
    Adapter& a = Known(adapter);
    const auto* p = static_cast<const uint8_t*>(bytes);
    ++a.injected;
    Queue(a, 0x83, Bytes(p, p + size));
}

SIM_API int tbsim_wait_delivered(int adapter, int timeout_ms) {
    return WaitFor(timeout_ms, [adapter, caller = __func__] {
        const Adapter& a = Known(adapter, caller);
        return a.delivered >= a.injected;
    });
}

SIM_API void tbsim_script_tx_ack(int adapter, int accept, int delay_ms, int lost) {
    std::lock_guard<std::mutex> lock(S().m);
    Known(adapter).txScript.push_back(TxAckScript{accept, delay_ms, lost});
}

SIM_API void tbsim_set_loopback(int adapter, int from, int to) {
    std::lock_guard<std::mutex> lock(S().m);
    Known(adapter).channels[from & 3].loop = to < 0 ? -1 : (to & 3);
}

SIM_API int tbsim_tx_count(int adapter) {
    std::lock_guard<std::mutex> lock(S().m);
    return static_cast<int>(Known(adapter).tx.size());
}

SIM_API int tbsim_tx_get(int adapter, int i, tbsim_frame* out) {
    std::lock_guard<std::mutex> lock(S().m);
    const auto& tx = Known(adapter).tx;
    if (i < 0 || i >= static_cast<int>(tx.size())) return 0;
    *out = tx[i];
    return 1;
}

SIM_API int tbsim_wait_tx(int adapter, int count, int timeout_ms) {
    return WaitFor(timeout_ms, [adapter, count, caller = __func__] {
        return static_cast<int>(Known(adapter, caller).tx.size()) >= count;
    });
}

SIM_API int tbsim_lin_config(int adapter, int channel, char* buf, int size) {
    std::lock_guard<std::mutex> lock(S().m);
    const auto& configs = Known(adapter).linConfig;
    const auto it = configs.find(channel);
    if (it == configs.end()) return -1;
    if (buf != nullptr && size > 0) {
        const size_t n = std::min<size_t>(it->second.size(), static_cast<size_t>(size - 1));
        std::memcpy(buf, it->second.data(), n);
        buf[n] = 0;
    }
    return static_cast<int>(it->second.size());
}

SIM_API void tbsim_uds_script(int adapter, const char* json, const void* data, int size, int packet_size, int drop,
                              int held) {
    std::lock_guard<std::mutex> lock(S().m);
    UdsScript& script = Known(adapter).udsScript;
    script.custom = json != nullptr;
    script.json = json != nullptr ? json : "";
    const auto* bytes = static_cast<const uint8_t*>(data);
    script.data.assign(bytes, bytes + (bytes != nullptr && size > 0 ? size : 0));
    script.packetSize = packet_size;
    script.drop = drop;
    script.held = held != 0;
}

SIM_API int tbsim_firmware(int adapter, uint8_t* buf, int size, int* state) {
    std::lock_guard<std::mutex> lock(S().m);
    const Adapter& a = Known(adapter);
    if (state != nullptr) *state = a.firmwareState;
    if (buf != nullptr && size > 0)
        std::memcpy(buf, a.firmware.data(), std::min<size_t>(a.firmware.size(), static_cast<size_t>(size)));
    return static_cast<int>(a.firmware.size());
}
