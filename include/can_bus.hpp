#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "can_types.hpp"
#include "config.hpp"

namespace vys {

// True for every risk level that must assert the door's risk line on CAN;
// "clear", "watch" and "unavailable" (exact spelling) do not.
bool assertedRisk(std::string_view level);

// The pause before the next attempt to reopen a lost adapter after `failedAttempts`
// failed ones: 0.5 s, doubling up to 5 s.
std::chrono::milliseconds reopenDelay(int failedAttempts);

// The application's link to the USB CAN adapter: door positions (0x391) are
// received on CH0, the binary door risk (0x1F6) is sent on CH1 whenever it
// changes. A missing or failing adapter never stops inference; it shows in the
// status. An adapter that stops answering (unplugged, say) turns the status to
// "ERROR" and is reopened once it is back, after which the current risk goes out
// once, as after the first open. Within one process, one started link owns a
// given adapter index.
class CanBus {
  public:
    // Throws std::invalid_argument "Invalid CAN configuration" for a negative
    // adapter index or a time-out below 1 ms, whether or not the link is enabled.
    explicit CanBus(CanConfig config);
    ~CanBus();
    CanBus(const CanBus&) = delete;
    CanBus& operator=(const CanBus&) = delete;

    // Opens and configures the adapter and starts the receive and transmit
    // threads. Throws std::logic_error when called twice or when another link
    // in this process owns the adapter index; adapter failures only set
    // "UNAVAILABLE".
    void start();
    // Asks both threads to stop and returns at once; callable from any thread.
    void requestStop();
    // Stops the threads, releases the adapter and the ownership claim.
    void join();

    CanSnapshot snapshot() const;
    // Hands the frame's risk level to the transmit thread; false when the link
    // is stopping or not open.
    bool queueRisk(std::string_view level);
    // Transmits one frame on CH1 and waits for the adapter's answer; true when
    // it accepted the frame. Throws std::invalid_argument for an invalid frame.
    bool send(const CanFrame& frame);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vys
