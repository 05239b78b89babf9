// libFuzzer target for the library's UDS JSON texts, with every log bit on. Byte 0 chooses:
//   even  the rest is an answer text from the adapter, decoded into a response record
//   odd   the rest fills a request record, whose request text must parse back with every member
//         holding the record's value (a text the adapter could not read is a finding)
#include <cjson/cJSON.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tarnbus.hpp"

namespace {

void ExpectMember(const cJSON* object, const char* key, double value) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    if (!cJSON_IsNumber(item) || item->valuedouble != value) {
        std::fprintf(stderr, "request member %s does not hold %.17g\n", key, value);
        std::abort();
    }
}

void CheckRequestText(const TBUS_UDS_REQUEST& req) {
    std::string text;
    tarnbus::CanDev::UdsReqParamStrGet(&req, text);
    cJSON* root = cJSON_Parse(text.c_str());
    if (root == nullptr) {
        std::fprintf(stderr, "request text does not parse: %s\n", text.c_str());
        std::abort();
    }
    ExpectMember(root, "ReqID", req.req_id);
    ExpectMember(root, "Chn", req.chn);
    ExpectMember(root, "SrcAddr", req.src_addr);
    ExpectMember(root, "DstAddr", req.dst_addr);
    ExpectMember(root, "DateLen", req.data_len);
    const cJSON* session = cJSON_GetObjectItemCaseSensitive(root, "SessionParam");
    ExpectMember(session, "Timeout", req.timeout);
    ExpectMember(session, "EnhancedTimeout", req.enhanced_timeout);
    const cJSON* iso = cJSON_GetObjectItemCaseSensitive(root, "ISO15765Param");
    ExpectMember(iso, "FCTimeout", req.fc_timeout);
    ExpectMember(iso, "FillByte", req.fill_byte);
    cJSON_Delete(root);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if ((data[0] & 1) == 0) {
        TBUS_UDS_RESPONSE resp;
        tarnbus::CanDev::UdsRespParamParse(std::string(reinterpret_cast<const char*>(data + 1), size - 1), &resp);
        return 0;
    }
    // Every field but the data pointer, which the text does not carry.
    TBUS_UDS_REQUEST req{};
    const size_t head = std::min(size - 1, offsetof(TBUS_UDS_REQUEST, data));
    std::memcpy(&req, data + 1, head);
    if (size - 1 >= head + sizeof req.data_len) std::memcpy(&req.data_len, data + 1 + head, sizeof req.data_len);
    CheckRequestText(req);
    return 0;
}
