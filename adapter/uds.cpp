/*
 * Runs UDS requests through the adapter as JSON text followed by raw data. UsbUdsRequest registers
 * a pending answer for the channel, and SendUdsChunks sends the text, its NUL and the data as
 * numbered command chunks. The caller then waits on that entry, polling GetUdsStatus between
 * waits. CanUdsRespPktHandle gathers answer packets into the same entry under udslck_ and wakes
 * the waiter once the expected byte count has arrived. Helpers build the request JSON, decode a
 * response JSON into TBUS_UDS_RESPONSE and track active request ids per channel.
 */
#include <cjson/cJSON.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "tarnbus.hpp"

namespace tarnbus {

namespace {

// A JSON member as an unsigned number: absent, non-numeric, negative or NaN give 0, and values
// beyond the range saturate instead of overflowing the conversion.
uint32_t JsonUint(const cJSON* object, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    if (!cJSON_IsNumber(item) || !(item->valuedouble > 0)) return 0;
    // 4294967295.0 is the largest uint32, so 5e9 gives 0xFFFFFFFF; smaller values keep their
    // integer part, so 7.9 gives 7.
    if (item->valuedouble >= 4294967295.0) return 0xFFFFFFFF;
    return static_cast<uint32_t>(item->valuedouble);
}

// Each value is added as a cJSON number, so it passes through double.
void AddNumbers(cJSON* object, std::initializer_list<std::pair<const char*, double>> members) {
    for (const auto& [key, value] : members) cJSON_AddNumberToObject(object, key, value);
}

// A chunk of a request starts with the chunk count and its own number, two uint32.
constexpr uint32_t kChunkHeaderSize = 8;

}  // namespace

// HwType is always 0, and bits 0 and 1 of check_flags become two 0/1 members, so check_flags 2
// gives ChkAnyNegResp 0 and WaitIfSuppressResp 1. A failed print leaves out empty.
void CanDev::UdsReqParamStrGet(const TBUS_UDS_REQUEST* req, std::string& out) {
    cJSON* root = cJSON_CreateObject();
    AddNumbers(root, {{"ReqID", req->req_id},
                      {"HwType", 0},
                      {"Chn", req->chn},
                      {"FrameType", req->frame_type},
                      {"SrcAddr", req->src_addr},
                      {"DstAddr", req->dst_addr},
                      {"SuppressResp", req->suppress_resp},
                      {"SID", req->sid},
                      {"DateLen", req->data_len}});
    cJSON* session = cJSON_AddObjectToObject(root, "SessionParam");
    AddNumbers(session, {{"Timeout", req->timeout},
                         {"EnhancedTimeout", req->enhanced_timeout},
                         {"ChkAnyNegResp", req->check_flags & 1},
                         {"WaitIfSuppressResp", (req->check_flags >> 1) & 1}});
    cJSON* iso = cJSON_AddObjectToObject(root, "ISO15765Param");
    AddNumbers(iso, {{"Version", req->version},
                     {"MaxDataLen", req->max_data_len},
                     {"LocalStMin", req->local_st_min},
                     {"BlockSize", req->block_size},
                     {"FillByte", req->fill_byte},
                     {"Ext", req->ext},
                     {"IsModifyEcuStMin", req->modify_ecu_st_min},
                     {"RemoteStMin", req->remote_st_min},
                     {"FCTimeout", req->fc_timeout},
                     {"FillMode", req->fill_mode}});
    char* text = cJSON_PrintUnformatted(root);
    out = text != nullptr ? text : "";
    cJSON_free(text);
    cJSON_Delete(root);
}

// Returns false only when the text is not JSON; otherwise resp is zeroed and filled. Status 0 with
// RespType 1 is positive: SID 0x62 and DateLen 5 give code 0x62 and detail 05 00 00 00. A missing
// RespType, or Status 0 with any other RespType, is read as negative from NegCode, SID and NegErr.
bool CanDev::UdsRespParamParse(const std::string& text, TBUS_UDS_RESPONSE* resp) {
    cJSON* root = cJSON_Parse(text.c_str());
    if (root == nullptr) {
        TB_ERR("response json parse error\n\n");
        return false;
    }
    std::memset(resp, 0, sizeof *resp);
    // The casts keep only the low 8 bits, so a Status of 0x101 reads as 1.
    resp->status = static_cast<uint8_t>(JsonUint(root, "Status"));
    bool negative = true;
    if (cJSON_GetObjectItemCaseSensitive(root, "RespType") != nullptr) {
        resp->resp_type = static_cast<uint8_t>(JsonUint(root, "RespType"));
        if (resp->status != 0) {
            negative = false;
        } else if (resp->resp_type == 1) {
            resp->code = static_cast<uint8_t>(JsonUint(root, "SID"));
            PutLe32(resp->detail, JsonUint(root, "DateLen"));
            negative = false;
        } else {
            resp->resp_type = 0;
        }
    }
    if (negative) {
        resp->code = static_cast<uint8_t>(JsonUint(root, "NegCode"));
        resp->detail[0] = static_cast<uint8_t>(JsonUint(root, "SID"));
        resp->detail[1] = static_cast<uint8_t>(JsonUint(root, "NegErr"));
    }
    cJSON_Delete(root);
    return true;
}

// The command record carries at most 1024 data bytes, whatever the adapter reports, and each chunk
// needs its 8-byte header; 0 when the reported length leaves no room for payload.
uint32_t CanDev::UdsChunkSize() const {
    // With maxlen_ 64 a chunk carries 56 payload bytes; with maxlen_ 8 or less it carries none.
    const uint32_t room = std::min<uint32_t>(maxlen_, kCmdDataSize);
    return room > kChunkHeaderSize ? room - kChunkHeaderSize : 0;
}

// Every chunk must be accepted: a request the adapter holds only in part can never be answered. The
// payload is the JSON text, a NUL and the request data, cut into chunks straight from the caller's
// bytes.
bool CanDev::SendUdsChunks(uint8_t channel, const std::string& json, const uint8_t* data, uint32_t length) {
    const uint32_t chunk = UdsChunkSize();
    if (chunk == 0) {
        TB_ERR("invalid max data length: %u\n", maxlen_);
        return false;
    }
    const uint64_t head = json.size() + 1;
    const uint64_t total = head + length;
    const uint64_t count = std::max<uint64_t>((total + chunk - 1) / chunk, 1);
    if (count > 0xFFFFFFFF) {
        TB_ERR("invalid parameters\n");
        return false;
    }
    const auto n = static_cast<uint32_t>(count);
    TB_INF("pkt size:%d, pkt num:%d\n\n", static_cast<int>(total), n);
    // cmdlck_ is held across every chunk, so no other command lands between two parts of one
    // request.
    XGuard guard(&cmdlck_);
    uint8_t buf[kCmdDataSize];
    // With a 100-character text, 50 data bytes and 56-byte chunks, total is 151 and three chunks
    // go out. The first has text bytes 0 to 55. The second has 45 text bytes ending with the NUL,
    // then data 0 to 10. The third has data 11 to 49.
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t offset = static_cast<uint64_t>(i) * chunk;
        const auto size = static_cast<uint32_t>(std::min<uint64_t>(chunk, total - offset));
        PutLe32(buf, n);
        PutLe32(buf + 4, i);
        // The chunk's bytes in the text (with its NUL), then in the data.
        const auto inHead = static_cast<uint32_t>(offset < head ? std::min<uint64_t>(head - offset, size) : 0);
        if (inHead > 0) std::memcpy(buf + kChunkHeaderSize, json.c_str() + offset, inHead);
        if (size > inHead) std::memcpy(buf + kChunkHeaderSize + inHead, data + (offset + inHead - head), size - inHead);
        UCFD_ACK ack;
        if (Command(kCmdUdsChunk, channel, buf, kChunkHeaderSize + size, -1, kCmdTimeout, &ack) != 0) {
            if (ack.err != 0) {
                TB_ERR("ack err:%d!\n", ack.err);
            } else {
                TB_ERR("Cmd failed\n");
            }
            return false;
        }
    }
    return true;
}

// The entry is registered before any chunk leaves, so an early answer lands in the entry this call
// waits on rather than in a new one.
bool CanDev::UsbUdsRequest(uint8_t channel, uint32_t reqId, const std::string& json, const uint8_t* data,
                           uint32_t length, std::string& outJson, std::vector<uint8_t>& outData) {
    auto pending = std::make_shared<UdsRespPkt>();
    pending->reqId = reqId;
    {
        XGuard guard(&udslck_);
        udsPending_[channel] = pending;
    }
    if (!SendUdsChunks(channel, json, data, length)) return false;
    // Waits up to 200 periods of 1.5 seconds, about 300 seconds in all. Completion or abort ends a
    // period early. A period that runs out asks the adapter for the request's status and gives up
    // unless it reports 1.
    for (int period = 0;; ++period) {
        if (period == 200) return false;
        {
            std::unique_lock<std::mutex> lock(pending->mutex);
            pending->cond.wait_for(lock, std::chrono::milliseconds(1500),
                                   [&] { return pending->complete || Aborted(); });
            if (pending->complete) break;
        }
        if (Aborted()) return false;
        uint8_t status = 0;
        if (!GetUdsStatus(channel, reqId, &status)) {
            TB_ERR("GetUdsStatus failed\n\n");
            return false;
        }
        if (status != 1) {
            TB_ERR("GetUdsStatus status=%d \n\n", status);
            return false;
        }
    }
    // The answer is split at its first NUL into text and data; with no NUL it is all text and the
    // data is empty. udslck_ guards bytes against the handler.
    XGuard guard(&udslck_);
    const auto& bytes = pending->bytes;
    const auto nul = std::find(bytes.begin(), bytes.end(), 0);
    outJson.assign(bytes.begin(), nul);
    outData.assign(nul == bytes.end() ? nul : nul + 1, bytes.end());
    return true;
}

// The request id goes out as four little-endian bytes, and the single answer byte is handed back
// as the status.
bool CanDev::GetUdsStatus(uint8_t channel, uint32_t reqId, uint8_t* status) {
    uint8_t id[4];
    PutLe32(id, reqId);
    UCFD_ACK ack;
    XGuard guard(&cmdlck_);
    // The answer counts by its err and length alone; its id and index are not checked.
    if (Command(kCmdUdsStatus, channel, id, 4, -1, kCmdTimeout, &ack) != 0 || ack.length != 1) return false;
    *status = ack.data[0];
    return true;
}

// True only when the adapter answers the stop with one byte of value 0.
bool CanDev::UsbUdsStop(uint8_t channel, uint32_t reqId) {
    uint8_t id[4];
    PutLe32(id, reqId);
    UCFD_ACK ack;
    XGuard guard(&cmdlck_);
    return Command(kCmdUdsStop, channel, id, 4, -1, kCmdTimeout, &ack) == 0 && ack.length == 1 && ack.data[0] == 0;
}

// Runs on the USB thread for each checked 0xF6 packet: index 0 opens the answer, later indices
// must follow on without a gap.
void CanDev::CanUdsRespPktHandle(const uint8_t* p) {
    const uint8_t channel = p[2];
    const uint8_t index = p[3];
    const uint32_t length = GetLe32(p + 4);
    const uint8_t* data = p + kHeaderSize;
    std::shared_ptr<UdsRespPkt> pending;
    if (index == 0) {
        // The text must end inside the packet.
        const size_t textLength = strnlen(reinterpret_cast<const char*>(data), length);
        cJSON* root =
            textLength < length ? cJSON_ParseWithLength(reinterpret_cast<const char*>(data), textLength) : nullptr;
        if (root == nullptr) {
            TB_ERR("response json parse error\n\n");
            return;
        }
        const uint32_t dataLength = JsonUint(root, "DateLen");
        const uint32_t reqId = JsonUint(root, "ReqID");
        const uint32_t chn = JsonUint(root, "Chn");
        cJSON_Delete(root);
        // An answer whose Chn differs from the packet's channel is dropped before any state
        // changes.
        if (chn != channel) {
            TB_ERR("uds_resp pkt chn:%d != req chn:%d\n", chn, channel);
            return;
        }
        XGuard guard(&udslck_);
        auto& slot = udsPending_[channel];
        // Without a registered request the answer is still collected into a new entry, though no
        // caller waits on it.
        if (slot == nullptr) {
            TB_ERR("no uds request!\n\n");
            slot = std::make_shared<UdsRespPkt>();
        }
        pending = slot;
        pending->lastIndex = 0;
        pending->reqId = reqId;
        // expected counts the text, its NUL and DateLen data bytes, so a 40-character text with
        // DateLen 100 needs 141 bytes over all packets. Index 0 replaces anything an earlier
        // answer left in the entry.
        pending->expected = static_cast<uint64_t>(dataLength) + textLength + 1;
        pending->bytes.assign(data, data + length);
        if (LogOn(kLogInf))
            LogLine(false, "INF", __PRETTY_FUNCTION__, __LINE__, "chn%d uds response:%s\n", channel,
                    reinterpret_cast<const char*>(data));
    } else {
        XGuard guard(&udslck_);
        const auto it = udsPending_.find(channel);
        if (it == udsPending_.end() || it->second == nullptr) {
            TB_ERR("invalid can-uds response chn%d\n", channel);
            return;
        }
        pending = it->second;
        // A repeated or skipped index is dropped and the entry is left as it was. After index 255
        // the next expected index wraps to 0, and index 0 restarts the answer.
        if (index != static_cast<uint8_t>(pending->lastIndex + 1)) {
            TB_ERR("invalid can-uds pkt idx %d\n", index);
            return;
        }
        pending->lastIndex = index;
        pending->bytes.insert(pending->bytes.end(), data, data + length);
    }
    bool done = false;
    {
        XGuard guard(&udslck_);
        done = pending->bytes.size() >= pending->expected;
    }
    if (done) {
        TB_INF("recv chn%d uds response packet\n", channel);
        // complete is set under the entry's own mutex, the one UsbUdsRequest waits with, so the
        // wakeup cannot slip between its check and its wait.
        std::lock_guard<std::mutex> lock(pending->mutex);
        pending->complete = true;
        pending->cond.notify_all();
    }
}

void CanDev::SetUdsActive(uint8_t channel, uint32_t reqId) {
    XGuard guard(&udslck_);
    // Only the low 8 bits of the request id are stored.
    udsActive_[channel] = static_cast<uint8_t>(reqId);
}

void CanDev::ClearUdsActive(uint8_t channel) {
    XGuard guard(&udslck_);
    udsActive_.erase(channel);
}

// The last channel in channel order wins when two run requests with the same low 8 bits.
int CanDev::UdsChannelOf(uint32_t reqId) {
    // Returns -1 when no active channel holds the id.
    XGuard guard(&udslck_);
    int channel = -1;
    for (const auto& [chn, id] : udsActive_)
        if (id == reqId) channel = chn;
    return channel;
}

// Drops every pending entry without waking anyone who still holds one. When waiting, each channel
// gets an empty entry so answer packets have somewhere to go.
void CanDev::ExpectUdsAnswers(bool waiting) {
    XGuard guard(&udslck_);
    udsPending_.clear();
    if (!waiting) return;
    for (uint8_t ch = 0; ch < kCanChannels; ++ch) udsPending_[ch] = std::make_shared<UdsRespPkt>();
}

}  // namespace tarnbus
