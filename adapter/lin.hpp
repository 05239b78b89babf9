#pragma once

#include <cstdint>
#include <vector>

#include "tarnbus.h"

namespace tarnbus {

// Converts a 24-byte LIN wire record into the 48-byte interface record (kind 0 data, 1 error).
void LinWireToMsg(const uint8_t* wire, uint8_t* msg);

// Wire records for the LIN calls. Every entry is checked before the records are made, so a bad one
// costs no allocation; any bad entry gives no records at all.
std::vector<uint8_t> LinMasterHeaders(unsigned int chn, const TBUS_LIN_MSG* msgs, unsigned int count);
std::vector<uint8_t> LinSubscribeRecords(unsigned int chn, const TBUS_LIN_SUBSCIBE_CFG* cfg, unsigned int count);
std::vector<uint8_t> LinPublishRecords(unsigned int chn, const TBUS_LIN_PUBLISH_CFG* cfg, unsigned int count);

}  // namespace tarnbus
