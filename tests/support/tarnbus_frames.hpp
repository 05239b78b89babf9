// Frames the libtarnbus tests send: on the simulated adapter and through the real USB stack alike.
#pragma once

#include <cstdint>

#include "tarnbus.h"

namespace tarnbus_test {

inline TBUS_20_MSG Frame(uint32_t id, uint8_t chn, uint8_t first = 0, uint32_t inf = 0) {
    TBUS_20_MSG m{};
    m.ts = id * 10;
    m.id = id;
    m.inf = inf;
    m.chn = chn;
    m.len = 8;
    for (int i = 0; i < 8; ++i) m.dat[i] = static_cast<uint8_t>(first + i);
    return m;
}

inline TBUS_FD_MSG FdFrame(uint32_t id, uint8_t chn) {
    TBUS_FD_MSG m{};
    m.id = id;
    m.inf = 0x10;
    m.chn = chn;
    m.len = 64;
    for (int i = 0; i < 64; ++i) m.dat[i] = static_cast<uint8_t>(id + i);
    return m;
}

}  // namespace tarnbus_test
