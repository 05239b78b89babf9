// Writes seed inputs for tarnbus_parser_fuzz from the simulated adapter: the data packets, UDS
// answers and transmit acknowledgements it sends, captured on the host side of its libusb.
// Usage: tarnbus_fuzz_seeds DIR
#include <libusb.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "crc.hpp"
#include "tarnbus_sim.h"

namespace {

using Bytes = std::vector<uint8_t>;

libusb_device_handle* g_handle = nullptr;

struct Capture {
    Bytes buffer = Bytes(16384);
    Bytes got;
    bool done = false;
};

void LIBUSB_CALL OnDone(libusb_transfer* t) {
    auto* c = static_cast<Capture*>(t->user_data);
    c->got.assign(t->buffer, t->buffer + t->actual_length);
    c->done = true;
}

// One transfer on endpoint `ep`: IN returns what arrived, OUT sends `out`.
Bytes Transfer(uint8_t ep, const Bytes& out = Bytes()) {
    Capture c;
    if ((ep & 0x80) == 0) c.buffer = out;
    libusb_transfer* t = libusb_alloc_transfer(0);
    libusb_fill_bulk_transfer(t, g_handle, ep, c.buffer.data(), static_cast<int>(c.buffer.size()), OnDone, &c, 2000);
    if (libusb_submit_transfer(t) == 0) {
        for (int i = 0; i < 100 && !c.done; ++i) {
            timeval tv{0, 20000};
            libusb_handle_events_timeout(nullptr, &tv);
        }
    }
    libusb_free_transfer(t);
    return c.got;
}

void PutLe(Bytes& b, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void AppendCrc(Bytes& b) { PutLe(b, tarnbus::Crc16Modbus(b.data(), b.size()), 2); }

// A command in the legacy framing: the 8-byte header, then a 1024-byte block with the CRC.
void Command(uint8_t id, uint8_t channel, const Bytes& data) {
    static uint8_t index = 0;
    Bytes whole = {0x55, id, channel, index++};
    PutLe(whole, static_cast<uint32_t>(data.size()), 4);
    whole.insert(whole.end(), data.begin(), data.end());
    AppendCrc(whole);
    Transfer(0x01, Bytes(whole.begin(), whole.begin() + 8));
    Bytes block(whole.begin() + 8, whole.end());
    block.resize(std::max<size_t>(block.size(), 1024), 0);
    Transfer(0x01, block);
    Transfer(0x81);
    Transfer(0x81);
}

// Seed file: the flags byte, then each packet behind its uint16 length.
void Write(const std::string& dir, const std::string& name, uint8_t flags, const std::vector<Bytes>& packets) {
    Bytes seed = {flags};
    for (const Bytes& p : packets) {
        PutLe(seed, static_cast<uint32_t>(p.size()), 2);
        seed.insert(seed.end(), p.begin(), p.end());
    }
    FILE* f = fopen((dir + "/" + name).c_str(), "wb");
    if (f == nullptr) return;
    fwrite(seed.data(), 1, seed.size(), f);
    fclose(f);
}

Bytes Record(size_t size, uint8_t channelAt, uint8_t channel, uint32_t id, uint8_t info, uint8_t len) {
    Bytes r(size, 0);
    for (size_t i = 0; i < size; ++i) r[i] = static_cast<uint8_t>(i * 7 + id);
    for (int i = 0; i < 4; ++i) r[4 + i] = static_cast<uint8_t>(id >> (8 * i));
    r[8] = info;
    r[channelAt] = channel;
    if (size != 24 || channelAt == 14) r[15] = len;
    return r;
}

Bytes Injected(uint8_t type, const std::vector<Bytes>& records) {
    Bytes all;
    for (const Bytes& r : records) all.insert(all.end(), r.begin(), r.end());
    tbsim_inject(0, type, all.data(), static_cast<int>(records.size()));
    return Transfer(0x83);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    tbsim_reset();
    tbsim_add_adapter(0x04CC, 0x1240);
    tbsim_set_board(0, 4, 2, "SEED", "T");
    libusb_device** list = nullptr;
    if (libusb_init(nullptr) != 0 || libusb_get_device_list(nullptr, &list) < 1 ||
        libusb_open(list[0], &g_handle) != 0 || libusb_claim_interface(g_handle, 0) != 0) {
        fprintf(stderr, "no simulated adapter\n");
        return 1;
    }
    const Bytes classic = Injected(
        0xF1, {Record(24, 14, 0, 0x391, 0, 8), Record(24, 14, 1, 0x1F6, 0x10, 8), Record(24, 14, 3, 0x7FF, 0, 0)});
    const Bytes fd = Injected(0xF2, {Record(80, 14, 0, 0x123, 0x10, 64), Record(80, 14, 2, 0x456, 0x30, 12)});
    const Bytes errors = Injected(0xF3, {Record(24, 14, 1, 0, 0, 0)});
    Bytes linError = Record(24, 8, 1, 0x3C, 0x1 | 0x2 | (0x9 << 2), 4);
    const Bytes lin = Injected(0xF4, {Record(24, 8, 0, 0x3C, 0x1, 4), linError});
    for (const uint8_t flags : {0, 1}) {
        const std::string mode = flags ? "merged" : "separate";
        Write(dir, "classic_" + mode, flags, {classic});
        Write(dir, "fd_" + mode, flags, {fd});
        Write(dir, "errors_" + mode, flags, {errors});
        Write(dir, "lin_" + mode, flags, {lin});
        Write(dir, "mixed_" + mode, flags, {classic, fd, errors, lin});
    }
    // UDS answers: the echo of a request in one packet, and a scripted answer in small packets.
    const std::string json = "{\"ReqID\":7,\"Chn\":1,\"SID\":34,\"DateLen\":3}";
    Bytes request = {1, 0, 0, 0, 0, 0, 0, 0};
    request.insert(request.end(), json.begin(), json.end());
    request.push_back(0);
    for (uint8_t b : {0xF1, 0x90, 0x01}) request.push_back(b);
    Command(0x22, 1, request);
    Write(dir, "uds_echo", 4, {Transfer(0x83)});
    const std::string answer =
        "{\"Status\":0,\"RespType\":0,\"NegCode\":127,\"SID\":34,\"NegErr\":49,\"DateLen\":40,\"Chn\":1}";
    const Bytes data(40, 0xA5);
    tbsim_uds_script(0, answer.c_str(), data.data(), static_cast<int>(data.size()), 16, -1, 0);
    Command(0x22, 1, request);
    std::vector<Bytes> pieces;
    for (Bytes p = Transfer(0x83); !p.empty(); p = Transfer(0x83)) pieces.push_back(p);
    Write(dir, "uds_pieces", 4, pieces);
    // Transmit acknowledgements of a classic and a LIN frame packet.
    Command(0x12, 0, Bytes());
    for (const uint8_t type : {0xF1, 0xF4}) {
        Bytes packet = {0x55, type, 0, 0};
        PutLe(packet, 4 + 24, 4);
        PutLe(packet, 1, 2);
        PutLe(packet, 0, 2);
        const Bytes r = Record(24, type == 0xF4 ? 8 : 14, 0, 0x10, type == 0xF4 ? 2 : 0, 8);
        packet.insert(packet.end(), r.begin(), r.end());
        AppendCrc(packet);
        Transfer(0x02, packet);
        Write(dir, type == 0xF4 ? "txack_lin" : "txack_can", 8, {Transfer(0x82)});
    }
    libusb_release_interface(g_handle, 0);
    libusb_close(g_handle);
    libusb_free_device_list(list, 1);
    return 0;
}
