// A separate program driving the simulated adapter like portvane does: it loads libtarnbus, whose
// libusb is the simulated one only through LD_LIBRARY_PATH, and knows nothing of the simulator.
// Opens adapter argv[2] (default 0) and prints "open 1" or "open 0", one "rx CHANNEL ID BYTES" line
// per classic frame received within argv[1] ms, then "sent CLASSIC FD QUEUED" for three transmissions.
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tarnbus.h"

namespace {

constexpr unsigned kType = 33;
constexpr uint32_t kInfoFd = 1u << 4;
constexpr uint32_t kInfoExtended = 1u << 9;
constexpr uint32_t kInfoQueued = 1u << 16;

unsigned card = 0;

uint64_t NowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

bool Configure() {
    TBUS_INIT init{};
    init.clk = 60000000;
    init.nominal = TBUS_TIMING{14, 3, 2, 0, 5};
    init.data = TBUS_TIMING{10, 2, 2, 0, 1};
    uint32_t one = 1;
    return VCI_InitCAN(kType, card, 0, &init) && VCI_InitCAN(kType, card, 1, &init) &&
           VCI_SetReference(kType, card, 0, 50, &one) && VCI_StartCAN(kType, card, 0) && VCI_StartCAN(kType, card, 1);
}

void Receive(uint64_t ms) {
    std::vector<TBUSDataObj> objects(64);
    for (const uint64_t end = NowMs() + ms; NowMs() < end;) {
        const unsigned n = VCI_ReceiveData(kType, card, 0, objects.data(), 64, 20);
        for (unsigned i = 0; i < n; ++i) {
            if (objects[i].type != 1) continue;
            const TBUS_20_MSG& m = objects[i].msg.can;
            printf("rx %u 0x%X", m.chn, m.id);
            for (int b = 0; b < m.len && b < 8; ++b) printf(" %02X", m.dat[b]);
            printf("\n");
        }
    }
}

unsigned SendClassic(unsigned channel, uint32_t id, uint32_t inf, std::vector<uint8_t> data) {
    TBUS_20_MSG m{};
    m.id = id;
    m.inf = inf;
    m.chn = static_cast<uint8_t>(channel);
    m.len = static_cast<uint8_t>(data.size());
    for (size_t i = 0; i < data.size(); ++i) m.dat[i] = data[i];
    return VCI_Transmit(kType, card, channel, &m, 1);
}

unsigned SendFd() {
    TBUS_FD_MSG m{};
    m.id = 0x18DAF110;
    m.inf = kInfoFd | kInfoExtended;
    m.chn = 1;
    m.len = 12;
    for (int i = 0; i < 12; ++i) m.dat[i] = static_cast<uint8_t>(0x11 * i);
    return VCI_TransmitFD(kType, card, 1, &m, 1);
}

}  // namespace

int main(int argc, char** argv) {
    VCI_Debug(0);
    if (argc > 2) card = static_cast<unsigned>(strtoul(argv[2], nullptr, 10));
    const bool open = VCI_OpenDevice(kType, card, 0) == 1;
    printf("open %d\n", open ? 1 : 0);
    if (!open || !Configure()) return 2;
    Receive(argc > 1 ? strtoull(argv[1], nullptr, 10) : 0);
    const unsigned classic = SendClassic(1, 0x1F6, 0, {0x01});
    const unsigned fd = SendFd();
    const unsigned queued = SendClassic(0, 0x123, kInfoQueued, {0xAA, 0xBB});
    printf("sent %u %u %u\n", classic, fd, queued);
    VCI_CloseDevice(kType, card);
    return 0;
}
