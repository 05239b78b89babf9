// What a test inside the VM asks of the gadget's firmware, one text line per request over the
// gadget's Unix socket; each gets one line back, "ok [VALUE]" or "error TEXT".
//
//   loop FROM TO                       frames sent on channel FROM come back on TO (TO -1: no more)
//   fault CMD KIND PARAM COUNT         an acknowledgement fault (tbsim_ack_fault; CMD -1: any command)
//   stream classic|fd CHANNEL COUNT RATE [PERIOD]
//                                      COUNT frames received on CHANNEL at RATE per second, one data
//                                      packet every PERIOD ms (default 1) with the frames due by
//                                      then; identifiers 0, 1, ..., data bytes from the frame's index
//   protocol VERSION MAXLEN NEWFORMAT  what the control requests report (VERSION in hex), read by
//                                      the next open
//   tx                                 "ok N": frames taken for transmission so far
//   errors                             "ok N": malformed commands and packets so far
#pragma once

#include <string>

#include "firmware.hpp"

namespace tbgadget {

std::string RunCommand(tbsim::Firmware& f, const std::string& line);

}  // namespace tbgadget
