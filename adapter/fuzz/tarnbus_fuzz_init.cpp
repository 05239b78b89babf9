// Start-up shared by the library's fuzz targets: the log runs with every bit on, so every log call is
// reached, and its lines (and hex dumps) go nowhere.
#include <cstdio>

#include "tarnbus.hpp"

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    if (freopen("/dev/null", "w", stdout) == nullptr) return 0;
    tarnbus::gdbg.store(0xFFFFFFFF);
    return 0;
}
