// The shared fixture of the libtarnbus tests: the library through its exported interface, against
// the simulated adapter.
#pragma once

#include <gtest/gtest.h>
#include <libusb.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "output_capture.hpp"
#include "tarnbus.h"
#include "tarnbus_frames.hpp"
#include "tarnbus_sim.h"
#include "temp_dir.hpp"
#include "work_in_temp_dir.hpp"

namespace tarnbus_test {

inline constexpr unsigned kType = 33;

// An independent bitwise CRC-16/MODBUS for checking the wire bytes.
inline uint16_t Crc(const uint8_t* data, size_t size) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

inline int Count(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

inline std::string Shell(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    pclose(pipe);
    return out;
}

inline std::vector<uint8_t> Out(int adapter, uint8_t ep, int i) {
    std::vector<uint8_t> buf(20000);
    const int n = tbsim_out_get(adapter, ep, i, buf.data(), static_cast<int>(buf.size()));
    buf.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return buf;
}

// Captures standard output (the library's log) until Text() or the end of the object.
class StdoutCapture : public testing_support::OutputCapture {
  public:
    StdoutCapture() : OutputCapture(stdout) {}
};

// The standard error of one test step: CaptureStderr starts it, CapturedStderr ends it.
inline std::unique_ptr<testing_support::OutputCapture>& StderrCapture() {
    static std::unique_ptr<testing_support::OutputCapture> capture;
    return capture;
}
inline void CaptureStderr() {
    StderrCapture().reset();
    StderrCapture() = std::make_unique<testing_support::OutputCapture>(stderr);
}
inline std::string CapturedStderr() {
    std::string text = StderrCapture() != nullptr ? StderrCapture()->Text() : "";
    StderrCapture().reset();
    return text;
}

// Runs `trigger`, then waits up to 5 s for `needle` in the log. One capture spans the trigger and
// the whole wait, so no line the library writes meanwhile can be missed.
template <typename Trigger>
bool WaitForLog(const std::string& needle, std::string& seen, Trigger&& trigger) {
    StdoutCapture capture;
    trigger();
    bool found = false;
    for (int i = 0; i < 100 && !found; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        found = (seen + capture.Peek()).find(needle) != std::string::npos;
    }
    seen += capture.Text();
    return found;
}

inline bool WaitForLog(const std::string& needle, std::string& seen) {
    return WaitForLog(needle, seen, [] {});
}

class TarnbusTest : public testing::Test {
  protected:
    void SetUp() override {
        VCI_Debug(0);
        tbsim_reset();
    }
    void TearDown() override {
        for (unsigned card = 0; card < 4; ++card) VCI_CloseDevice(kType, card);
        VCI_Debug(0);
        tbsim_reset();
    }
    int AddAdapter(uint16_t version = 0x0124, int newFormat = 0) {
        const int id = tbsim_add_adapter(0x04CC, 0x1240);
        tbsim_set_protocol(id, version, 1034, newFormat);
        return id;
    }
    // Index of the first command with `id` recorded after `from`.
    static int FindCmd(int adapter, uint8_t id, int from, tbsim_cmd* out) {
        for (int i = from; i < tbsim_cmd_count(adapter); ++i)
            if (tbsim_cmd_get(adapter, i, out) && out->id == id) return i;
        return -1;
    }
};

class TarnbusCanTest : public TarnbusTest {
  protected:
    void SetUp() override {
        TarnbusTest::SetUp();
        adapter_ = AddAdapter();
        ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
    }
    void Start(unsigned port) {
        TBUS_INIT init{60000000, 0, {14, 3, 2, 0, 5}, {10, 2, 2, 0, 1}};
        ASSERT_EQ(VCI_InitCAN(kType, 0, port, &init), 1u);
        ASSERT_EQ(VCI_StartCAN(kType, 0, port), 1u);
    }
    void Inject(uint8_t type, const void* records, int count) {
        tbsim_inject(adapter_, type, records, count);
        ASSERT_EQ(tbsim_wait_delivered(adapter_, 10000), 1);
    }
    void SetMerged(uint8_t on) { ASSERT_EQ(VCI_SetReference(kType, 0, 0, 50, &on), 1u); }
    int adapter_ = -1;
};

// Runs `call` on a thread. If it has not returned after `grace`, `release` must make it return (an
// injected frame, say); the result then shows whether the call had been stuck.
inline unsigned CallWithRelease(const std::function<unsigned()>& call, const std::function<void()>& release,
                                std::chrono::milliseconds grace = std::chrono::milliseconds(5000)) {
    std::atomic<bool> done{false};
    unsigned result = 0;
    std::thread caller([&] {
        result = call();
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (!done && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!done) release();
    caller.join();
    return result;
}

inline TBUS_UDS_REQUEST UdsRequest(const std::vector<uint8_t>& data) {
    TBUS_UDS_REQUEST r{};
    r.req_id = 0x1234;
    r.frame_type = 1;
    r.src_addr = 0x7E0;
    r.dst_addr = 0x7E8;
    r.sid = 0x22;
    r.timeout = 50;
    r.enhanced_timeout = 5000;
    r.check_flags = 3;
    r.version = 2;
    r.max_data_len = 8;
    r.block_size = 8;
    r.fill_byte = 0xCC;
    r.modify_ecu_st_min = 1;
    r.remote_st_min = 20;
    r.fc_timeout = 1000;
    r.fill_mode = 1;
    r.data = data.data();
    r.data_len = static_cast<uint32_t>(data.size());
    return r;
}

}  // namespace tarnbus_test
