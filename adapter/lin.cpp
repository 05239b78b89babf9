#include "lin.hpp"

#include <cjson/cJSON.h>

#include <cstring>
#include <string>

#include "tarnbus.hpp"

namespace tarnbus {

namespace {

// LIN configuration entry: five uint32 fields per channel.
enum LinField { kLinEnable = 0, kLinIsMaster = 1, kLinBaudrate = 2, kLinTrEnable = 3, kLinFeature = 4 };
constexpr uint32_t kLinEntrySize = 20;

// Byte 10 of a LIN wire record: the operation in bits 0-1, the checksum mode from bit 2 on.
constexpr uint8_t kLinOpSubscribe = 0;
constexpr uint8_t kLinOpPublish = 1;
constexpr uint8_t kLinOpMasterHeader = 2;

}  // namespace

void LinWireToMsg(const uint8_t* wire, uint8_t* msg) {
    std::memset(msg, 0, sizeof(TBUS_LIN_MSG));
    const uint16_t flags = GetLe16(wire + 10);
    msg[0] = wire[8];
    if (flags & 0x2) {
        msg[1] = 1;
        std::memcpy(msg + 2, wire, 8);
        msg[10] = wire[9];
        msg[11] = wire[15];
        std::memcpy(msg + 12, wire + 16, 8);
        msg[20] = static_cast<uint8_t>(((flags >> 2) & 0xF) | (((flags >> 6) & 0xF) << 4));
        msg[22] = flags & 0x1;
        msg[23] = wire[14];
    } else {
        msg[2] = wire[9];
        std::memcpy(msg + 3, wire, 8);
        msg[11] = wire[15];
        msg[12] = flags & 0x1;
        msg[13] = wire[14];
        std::memcpy(msg + 27, wire + 16, 8);
    }
}

std::vector<uint8_t> LinMasterHeaders(unsigned int chn, const TBUS_LIN_MSG* msgs, unsigned int count) {
    for (unsigned int i = 0; i < count; ++i)
        if (msgs[i].kind != 0) return {};
    std::vector<uint8_t> records(static_cast<size_t>(count) * kRecordSize, 0);
    for (unsigned int i = 0; i < count; ++i) {
        uint8_t* r = records.data() + static_cast<size_t>(i) * kRecordSize;
        r[8] = static_cast<uint8_t>(chn);
        r[9] = msgs[i].u.raw[0];
        r[10] = kLinOpMasterHeader;
    }
    return records;
}

std::vector<uint8_t> LinSubscribeRecords(unsigned int chn, const TBUS_LIN_SUBSCIBE_CFG* cfg, unsigned int count) {
    for (unsigned int i = 0; i < count; ++i) {
        const TBUS_LIN_SUBSCIBE_CFG& c = cfg[i];
        if (c.id > 63 || !((c.len >= 1 && c.len <= 8) || c.len == 255) || c.checksum > 3) return {};
    }
    std::vector<uint8_t> records(static_cast<size_t>(count) * kRecordSize, 0);
    for (unsigned int i = 0; i < count; ++i) {
        const TBUS_LIN_SUBSCIBE_CFG& c = cfg[i];
        uint8_t* r = records.data() + static_cast<size_t>(i) * kRecordSize;
        r[8] = static_cast<uint8_t>(chn);
        r[9] = c.id;
        r[10] = static_cast<uint8_t>(kLinOpSubscribe | (c.checksum << 2));
        r[15] = c.len;
    }
    return records;
}

std::vector<uint8_t> LinPublishRecords(unsigned int chn, const TBUS_LIN_PUBLISH_CFG* cfg, unsigned int count) {
    for (unsigned int i = 0; i < count; ++i) {
        const TBUS_LIN_PUBLISH_CFG& c = cfg[i];
        if (c.id > 63 || c.len < 1 || c.len > 8 || c.checksum > 2) return {};
    }
    std::vector<uint8_t> records(static_cast<size_t>(count) * kRecordSize, 0);
    for (unsigned int i = 0; i < count; ++i) {
        const TBUS_LIN_PUBLISH_CFG& c = cfg[i];
        uint8_t* r = records.data() + static_cast<size_t>(i) * kRecordSize;
        r[8] = static_cast<uint8_t>(chn);
        r[9] = c.id;
        r[10] = static_cast<uint8_t>(kLinOpPublish | (c.checksum << 2));
        r[15] = c.len;
        std::memcpy(r + 16, c.dat, 8);
    }
    return records;
}

uint32_t CanDev::GetLin(unsigned int chn, int field) const {
    uint32_t value = 0;
    std::memcpy(&value, lincfg_.data() + chn * kLinEntrySize + field * 4, 4);
    return value;
}

void CanDev::SetLin(unsigned int chn, int field, uint32_t value) {
    std::memcpy(lincfg_.data() + chn * kLinEntrySize + field * 4, &value, 4);
}

void CanDev::SetLinChannels(uint16_t count) {
    linchn_ = count;
    XGuard guard(&linlck_);
    lincfg_.assign(static_cast<size_t>(count) * kLinEntrySize, 0);
}

bool CanDev::LinChannelOk(unsigned int chn) const {
    return chn < linchn_ && chn < static_cast<unsigned int>(kCanChannels);
}

void CanDev::InitLin(unsigned int chn, const TBUS_LIN_INIT_CONFIG& cfg) {
    XGuard guard(&linlck_);
    SetLin(chn, kLinIsMaster, cfg.master);
    SetLin(chn, kLinEnable, 0);
    const uint32_t feature = cfg.checksum >= 1 && cfg.checksum <= 3 ? cfg.checksum - 1u : 0u;
    SetLin(chn, kLinFeature, feature);
    SetLin(chn, kLinBaudrate, cfg.baud);
}

void CanDev::SetLinOption(unsigned int chn, bool on) {
    XGuard guard(&linlck_);
    SetLin(chn, kLinTrEnable, on ? 1 : 0);
}

uint32_t CanDev::LinMaster(unsigned int chn) {
    XGuard guard(&linlck_);
    return GetLin(chn, kLinIsMaster);
}

std::string CanDev::LinConfigJson(unsigned int chn) const {
    cJSON* root = cJSON_CreateObject();
    cJSON* entry = cJSON_CreateObject();
    const std::string name = "LIN" + std::to_string(chn);
    cJSON_AddItemToObject(root, name.c_str(), entry);
    const std::pair<const char*, LinField> members[] = {{"Enable", kLinEnable},
                                                        {"IsMaster", kLinIsMaster},
                                                        {"Baudrate", kLinBaudrate},
                                                        {"Feature", kLinFeature},
                                                        {"TrEnable", kLinTrEnable}};
    for (const auto& [key, field] : members) cJSON_AddNumberToObject(entry, key, GetLin(chn, field));
    char* text = cJSON_Print(root);
    std::string out = text != nullptr ? text : "";
    cJSON_free(text);
    cJSON_Delete(root);
    return out;
}

unsigned int CanDev::SwitchLin(unsigned int chn, uint32_t enable) {
    if (linchn_ == 0) {
        TB_ERR("InitLIN failed!\n");
        return 0;
    }
    if (!LinChannelOk(chn)) {
        TB_ERR("invalid parameters\n");
        return 0;
    }
    XGuard guard(&cmdlck_);
    std::string text;
    {
        XGuard lin(&linlck_);
        SetLin(chn, kLinEnable, enable);
        text = LinConfigJson(chn);
    }
    if (text.empty() || text.size() > kCmdDataSize ||
        Command(kCmdLinConfig, static_cast<uint8_t>(chn), text.data(), static_cast<uint32_t>(text.size()), -1,
                kCmdTimeout) != 0) {
        TB_ERR("Cmd failed\n");
        return 0;
    }
    return 1;
}

}  // namespace tarnbus
