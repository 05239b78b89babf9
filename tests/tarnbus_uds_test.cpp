// libtarnbus UDS requests: chunks, answers, status queries and stopping.
#include "tarnbus_fixture.hpp"

using namespace tarnbus_test;

namespace {

// Tests here drive VCI_UDS_Request and VCI_UDS_Control against a simulated adapter and inspect
// what the adapter recorded: 0x22 commands carry request chunks, 0x24 commands are status queries
// and 0x25 commands stop a request. Each 0x22 chunk is an 8-byte header (chunk count, then
// zero-based chunk index, four bytes each) followed by a slice of the payload, which is the
// request JSON, a NUL and the data bytes. tbsim_uds_script sets how the next answer comes back:
// its text, its data, its packet size, which packet to drop and whether to hold the answer. Tests
// that count log lines call VCI_Debug(0x20000000) first and capture stdout around the calls.
std::string UdsJson(size_t dataLength) {
    // Tests compare this text byte for byte with what the library sends, so field order, spacing
    // and the DateLen key must match exactly. Only the data length varies, and its digit count
    // changes the text's length.
    return "{\"ReqID\":4660,\"HwType\":0,\"Chn\":0,\"FrameType\":1,\"SrcAddr\":2016,\"DstAddr\":2024,"
           "\"SuppressResp\":0,\"SID\":34,\"DateLen\":" +
           std::to_string(dataLength) +
           ",\"SessionParam\":{\"Timeout\":50,\"EnhancedTimeout\":5000,\"ChkAnyNegResp\":1,"
           "\"WaitIfSuppressResp\":1},\"ISO15765Param\":{\"Version\":2,\"MaxDataLen\":8,\"LocalStMin\":0,"
           "\"BlockSize\":8,\"FillByte\":204,\"Ext\":0,\"IsModifyEcuStMin\":1,\"RemoteStMin\":20,"
           "\"FCTimeout\":1000,\"FillMode\":1}}";
}

// Adds a helper that collects the request chunks a single call produced, for use in the tests
// below.
class TarnbusUdsTest : public TarnbusCanTest {
  protected:
    // The 0x22 commands recorded since `from`, in order.
    std::vector<tbsim_cmd> Requests(int from) {
        std::vector<tbsim_cmd> out;
        tbsim_cmd c{};
        // FindCmd gives the index of the next matching command at or after its start index, or a
        // negative value when none is left. Resuming at i + 1 collects each chunk once, in the
        // order recorded.
        for (int i = FindCmd(adapter_, 0x22, from, &c); i >= 0; i = FindCmd(adapter_, 0x22, i + 1, &c))
            out.push_back(c);
        return out;
    }
};

TEST_F(TarnbusUdsTest, OneChunkRequestCarriesTheJsonANulAndTheDataAndTheEchoComesBack) {
    const std::vector<uint8_t> data = {0xF1, 0x90, 0x01};
    const TBUS_UDS_REQUEST req = UdsRequest(data);
    TBUS_UDS_RESPONSE resp;
    // Filling with 0xEE makes any byte the library leaves unwritten differ from the zeros expected
    // below.
    std::memset(&resp, 0xEE, sizeof resp);
    uint8_t buffer[8] = {};
    const int before = tbsim_cmd_count(adapter_);
    ASSERT_EQ(VCI_UDS_Request(kType, 0, &req, &resp, buffer, sizeof buffer), 1u);
    const std::vector<tbsim_cmd> cmds = Requests(before);
    ASSERT_EQ(cmds.size(), 1u);
    const std::string json = UdsJson(3);
    EXPECT_EQ(cmds[0].channel, 0);
    // Header, JSON, its NUL and three data bytes fit in one chunk, so the header reads count 1,
    // index 0.
    ASSERT_EQ(cmds[0].length, 8 + json.size() + 1 + 3);
    const uint8_t head[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(cmds[0].data, head, 8), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(cmds[0].data + 8)), json);
    EXPECT_EQ(std::memcmp(cmds[0].data + 8 + json.size() + 1, data.data(), 3), 0);
    // Byte 0 is the status and byte 7 is 1 for a positive answer. Byte 8 holds the answer's SID
    // (0x62 in the simulator's default echo), and bytes 9 and 10 hold the data length 3, low byte
    // first.
    const uint8_t expected[16] = {0, 0, 0, 0, 0, 0, 0, 1, 0x62, 3, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(&resp, expected, 16), 0);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 3), data);
}

// Each command carries at most 1016 payload bytes after its 8-byte header, so a 2033-byte payload
// becomes 1016 + 1016 + 1.
TEST_F(TarnbusUdsTest, PayloadsAreSplitIntoChunksOf1016Bytes) {
    const struct {
        size_t payload;
        std::vector<uint32_t> chunks;
    } cases[] = {{1016, {1016}}, {2032, {1016, 1016}}, {2033, {1016, 1016, 1}}};
    for (const auto& c : cases) {
        // The text's length depends on the data length it names.
        size_t dataLength = c.payload - UdsJson(100).size() - 1;
        dataLength = c.payload - UdsJson(dataLength).size() - 1;
        std::vector<uint8_t> data(dataLength);
        // A pattern that changes from byte to byte, so a shifted or reordered chunk fails the
        // comparison.
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
        const TBUS_UDS_REQUEST req = UdsRequest(data);
        TBUS_UDS_RESPONSE resp{};
        std::vector<uint8_t> buffer(2048);
        const int before = tbsim_cmd_count(adapter_);
        ASSERT_EQ(VCI_UDS_Request(kType, 0, &req, &resp, buffer.data(), static_cast<unsigned>(buffer.size())), 1u);
        const std::vector<tbsim_cmd> cmds = Requests(before);
        ASSERT_EQ(cmds.size(), c.chunks.size()) << c.payload;
        std::string payload;
        for (size_t i = 0; i < cmds.size(); ++i) {
            EXPECT_EQ(cmds[i].length, 8 + c.chunks[i]) << c.payload << " chunk " << i;
            uint32_t n = 0, index = 0;
            // The chunk count and the chunk index are read in host byte order; the header above
            // shows them little-endian.
            std::memcpy(&n, cmds[i].data, 4);
            std::memcpy(&index, cmds[i].data + 4, 4);
            EXPECT_EQ(n, c.chunks.size());
            EXPECT_EQ(index, i);
            // Joining the slices in index order must rebuild the JSON, the NUL and the data
            // without gaps.
            payload.append(reinterpret_cast<const char*>(cmds[i].data + 8), cmds[i].length - 8);
        }
        std::string expected = UdsJson(dataLength);
        expected.push_back('\0');
        expected.append(data.begin(), data.end());
        EXPECT_EQ(payload, expected);
        // The echo comes back in packets of 1000 bytes and is reassembled in order.
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<long>(data.size())), data);
        // The record's detail bytes report the echoed data length, low byte first.
        EXPECT_EQ(resp.detail[0] | (resp.detail[1] << 8), static_cast<int>(data.size()));
    }
}

// The answer's RespType picks the layout. Only 1 sets byte 7 and gives SID then length in bytes 8
// and 9. Any other value or a missing one gives NegCode, SID and NegErr in bytes 8 to 10. A
// nonzero Status keeps byte 0 and clears the detail bytes, and values of the wrong type or sign
// come out as 0.
TEST_F(TarnbusUdsTest, AnswersDecodeIntoTheResponseRecord) {
    const struct {
        const char* json;
        std::vector<uint8_t> data;
        std::vector<uint8_t> record;  // the 16 bytes
    } cases[] = {
        {"{\"Status\":0,\"RespType\":1,\"SID\":80,\"DateLen\":2}",
         {0xAA, 0xBB},
         {0, 0, 0, 0, 0, 0, 0, 1, 80, 2, 0, 0, 0, 0, 0, 0}},
        {"{\"Status\":0,\"RespType\":0,\"NegCode\":127,\"SID\":34,\"NegErr\":49}",
         {},
         {0, 0, 0, 0, 0, 0, 0, 0, 127, 34, 49, 0, 0, 0, 0, 0}},
        {"{\"Status\":0,\"RespType\":7,\"NegCode\":19}", {}, {0, 0, 0, 0, 0, 0, 0, 0, 19, 0, 0, 0, 0, 0, 0, 0}},
        {"{\"Status\":3,\"RespType\":1,\"SID\":80,\"NegCode\":5}",
         {},
         {3, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"{\"Status\":0,\"NegCode\":5,\"SID\":16}", {}, {0, 0, 0, 0, 0, 0, 0, 0, 5, 16, 0, 0, 0, 0, 0, 0}},
        {"{\"Status\":\"x\",\"RespType\":1,\"SID\":-5,\"DateLen\":0}",
         {},
         {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    const std::vector<uint8_t> none;
    for (const auto& c : cases) {
        // Arguments after the data are packet size 1000, no dropped packet (-1) and no hold (0).
        tbsim_uds_script(adapter_, c.json, c.data.data(), static_cast<int>(c.data.size()), 1000, -1, 0);
        const TBUS_UDS_REQUEST req = UdsRequest(none);
        TBUS_UDS_RESPONSE resp;
        // Every zero in the expected record must then have been written by the library.
        std::memset(&resp, 0xEE, sizeof resp);
        uint8_t buffer[4] = {};
        ASSERT_EQ(VCI_UDS_Request(kType, 0, &req, &resp, buffer, sizeof buffer), 1u) << c.json;
        EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&resp), reinterpret_cast<uint8_t*>(&resp) + 16),
                  c.record)
            << c.json;
        EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + c.data.size()), c.data) << c.json;
    }
    // Two answer bytes do not fit into one.
    const uint8_t two[2] = {1, 2};
    tbsim_uds_script(adapter_, cases[0].json, two, 2, 1000, -1, 0);
    const TBUS_UDS_REQUEST req = UdsRequest(none);
    TBUS_UDS_RESPONSE resp{};
    uint8_t one[1] = {0};
    // A one-byte buffer cannot take two answer bytes: the call fails, logs the overflow once and
    // leaves the buffer unchanged.
    VCI_Debug(0x20000000);
    StdoutCapture out;
    EXPECT_EQ(VCI_UDS_Request(kType, 0, &req, &resp, one, 1), 0u);
    EXPECT_EQ(Count(out.Text(), ">: uds respone data overflow\n"), 1);
    EXPECT_EQ(one[0], 0);
}

TEST_F(TarnbusUdsTest, AGapInTheAnswerEndsTheRequestThroughTheStatusQuery) {
    // The answer text and its NUL go in packet 0, the 40 data bytes in packets 1 to 4.
    const struct {
        // Index of the packet the simulator drops, so the next one to arrive has the wrong index.
        int drop;
        const char* line;
    } cases[] = {{2, ">: invalid can-uds pkt idx 3\n"}, {0, ">: invalid can-uds pkt idx 1\n"}};
    const std::vector<uint8_t> data(40, 0x5A);
    for (const auto& c : cases) {
        // A null text makes the simulator echo the request. A 10-byte packet size splits the
        // answer, and c.drop loses one packet: dropping 2 makes packet 3 the unexpected one, and
        // dropping 0 makes it packet 1.
        tbsim_uds_script(adapter_, nullptr, nullptr, 0, 10, c.drop, 0);
        const TBUS_UDS_REQUEST req = UdsRequest(data);
        TBUS_UDS_RESPONSE resp{};
        uint8_t buffer[64];
        VCI_Debug(0x20000000);
        const int before = tbsim_cmd_count(adapter_);
        StdoutCapture out;
        // The gap does not end the call at once: the library sends a status query, logs status 0
        // and then fails.
        EXPECT_EQ(VCI_UDS_Request(kType, 0, &req, &resp, buffer, sizeof buffer), 0u);
        const std::string log = out.Text();
        EXPECT_EQ(Count(log, c.line), 1) << log;
        EXPECT_EQ(Count(log, ">: GetUdsStatus status=0 \n\n"), 1) << log;
        EXPECT_EQ(Count(log, ">: request send failed!\n\n"), 1) << log;
        tbsim_cmd query{};
        ASSERT_GE(FindCmd(adapter_, 0x24, before, &query), 0);
        EXPECT_EQ(query.length, 4u);
        // The query's first two bytes are the request id 0x1234, the ReqID 4660 in the JSON.
        EXPECT_EQ(query.data[0] | (query.data[1] << 8), 0x1234);
    }
}

// With the last script argument set to 1, the answer waits for a status query. The request sends
// one query and waits again, and the call succeeds.
TEST_F(TarnbusUdsTest, AnAdapterStillWorkingGetsAnotherWaitPeriod) {
    tbsim_uds_script(adapter_, nullptr, nullptr, 0, 1000, -1, 1);
    const std::vector<uint8_t> data = {9};
    const TBUS_UDS_REQUEST req = UdsRequest(data);
    TBUS_UDS_RESPONSE resp{};
    uint8_t buffer[1] = {0};
    const int before = tbsim_cmd_count(adapter_);
    ASSERT_EQ(VCI_UDS_Request(kType, 0, &req, &resp, buffer, 1), 1u);
    EXPECT_EQ(buffer[0], 9);
    tbsim_cmd query{};
    const int first = FindCmd(adapter_, 0x24, before, &query);
    ASSERT_GE(first, 0);
    EXPECT_LT(FindCmd(adapter_, 0x24, first + 1, &query), 0);  // exactly one query
}

TEST_F(TarnbusUdsTest, ControlStopsARunningRequestByItsId) {
    VCI_Debug(0x20000000);
    // Request id 0x21 (33) and command 0. The first three calls fail: no running request has this
    // id, the request pointer is null, and device 1 is not open.
    TBUS_UDS_CTRL_REQ ctrl{0x21, 0};
    TBUS_UDS_CTRL_RESP ctrlResp;
    {
        StdoutCapture out;
        EXPECT_EQ(VCI_UDS_Control(kType, 0, &ctrl, &ctrlResp), 0u);
        EXPECT_EQ(Count(out.Text(), ">: req_id(33) no find chn!\n\n"), 1);
    }
    EXPECT_EQ(VCI_UDS_Control(kType, 0, nullptr, &ctrlResp), 0u);
    EXPECT_EQ(VCI_UDS_Control(kType, 1, &ctrl, &ctrlResp), 0u);

    tbsim_uds_script(adapter_, nullptr, nullptr, 0, 1000, -1, 1);
    const std::vector<uint8_t> data = {1};
    TBUS_UDS_REQUEST req = UdsRequest(data);
    req.req_id = 0x21;
    req.chn = 2;
    // A start value other than 0 and 1, so the checks after join read the value the request
    // returned.
    std::atomic<unsigned> result{7};
    StdoutCapture out;
    const int before = tbsim_cmd_count(adapter_);
    std::thread requester([&] {
        TBUS_UDS_RESPONSE resp{};
        uint8_t buffer[4];
        result = VCI_UDS_Request(kType, 0, &req, &resp, buffer, sizeof buffer);
    });
    tbsim_cmd cmd{};
    // Polls for up to 200 x 5 ms until the request's first chunk is recorded, so the stop finds a
    // running request.
    for (int i = 0; i < 200 && FindCmd(adapter_, 0x22, before, &cmd) < 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Only command 0 is handled. Command 3 is refused with a log line and sends nothing.
    ctrl.cmd = 3;
    EXPECT_EQ(VCI_UDS_Control(kType, 0, &ctrl, &ctrlResp), 0u);
    ctrl.cmd = 0;
    // Refilling with 0xEE proves that the successful stop zeroed the whole response.
    std::memset(&ctrlResp, 0xEE, sizeof ctrlResp);
    EXPECT_EQ(VCI_UDS_Control(kType, 0, &ctrl, &ctrlResp), 1u);
    const TBUS_UDS_CTRL_RESP zero{};
    EXPECT_EQ(std::memcmp(&ctrlResp, &zero, sizeof zero), 0);
    requester.join();
    EXPECT_EQ(result.load(), 0u);  // the stopped request ends through the status query
    const std::string log = out.Text();
    EXPECT_EQ(Count(log, ">: no support cmd 3\n"), 1) << log;
    EXPECT_EQ(Count(log, ">: GetUdsStatus status=0 \n\n"), 1) << log;
    // The stop goes out as 0x25 on the request's channel 2, with the 4-byte request id starting
    // with 0x21.
    const int stop = FindCmd(adapter_, 0x25, before, &cmd);
    ASSERT_GE(stop, 0);
    EXPECT_EQ(cmd.channel, 2);
    EXPECT_EQ(cmd.length, 4u);
    EXPECT_EQ(cmd.data[0], 0x21);
    // The request is gone: its id is no longer found.
    EXPECT_EQ(VCI_UDS_Control(kType, 0, &ctrl, &ctrlResp), 0u);
}

// One 0xF6 packet as the adapter sends it.
std::vector<uint8_t> UdsPacket(uint8_t chn, uint8_t index, const std::string& bytes) {
    // Frame layout: 0x55, type 0xF6, channel, packet index, 4-byte little-endian payload length,
    // payload, then a 16-bit CRC over all previous bytes, low byte first.
    std::vector<uint8_t> p = {0x55, 0xF6, chn, index};
    const auto n = static_cast<uint32_t>(bytes.size());
    for (int i = 0; i < 4; ++i) p.push_back(static_cast<uint8_t>(n >> (8 * i)));
    p.insert(p.end(), bytes.begin(), bytes.end());
    const uint16_t crc = Crc(p.data(), p.size());
    p.push_back(static_cast<uint8_t>(crc));
    p.push_back(static_cast<uint8_t>(crc >> 8));
    return p;
}

// No request is pending on channel 1, so each packet is dropped for a reason: a non-zero index
// with nothing started, a channel that does not match, text that cannot be parsed or has no NUL, a
// data length with no request, or an index out of order. Each drop logs one ERR line.
TEST_F(TarnbusUdsTest, UnexpectedResponsePacketsAreDroppedWithTheirReason) {
    VCI_Debug(0x20000000);
    const struct {
        std::vector<uint8_t> packet;
        const char* line;
    } cases[] = {
        {UdsPacket(1, 1, "xyz"), ">: invalid can-uds response chn1\n"},
        {UdsPacket(1, 0, std::string("{\"Chn\":2}\0", 10)), ">: uds_resp pkt chn:2 != req chn:1\n"},
        {UdsPacket(1, 0, std::string("{\"Chn\":1", 8)), ">: response json parse error\n\n"},
        {UdsPacket(1, 0, std::string("{\"Chn\":1}", 9)), ">: response json parse error\n\n"},  // no NUL
        {UdsPacket(1, 0, std::string("{\"Chn\":1,\"DateLen\":5}\0", 22)), ">: no uds request!\n\n"},
        {UdsPacket(1, 2, "ab"), ">: invalid can-uds pkt idx 2\n"},
    };
    for (const auto& c : cases) {
        StdoutCapture out;
        tbsim_inject_raw(adapter_, c.packet.data(), static_cast<int>(c.packet.size()));
        // Waits up to 10000 for the simulator to hand the injected bytes to the library, so the
        // log is complete before it is read.
        ASSERT_EQ(tbsim_wait_delivered(adapter_, 10000), 1);
        const std::string log = out.Text();
        EXPECT_EQ(Count(log, c.line), 1) << c.line << log;
        EXPECT_EQ(Count(log, "ERR: "), 1) << log;
    }
}

// Each bad argument fails before anything is sent: channel index 32, null request, null response,
// channel 4, null data (five invalid parameters), and device 1, which is not open.
TEST_F(TarnbusUdsTest, RequestArgumentsAreChecked) {
    const std::vector<uint8_t> data = {1};
    TBUS_UDS_REQUEST req = UdsRequest(data);
    TBUS_UDS_RESPONSE resp{};
    uint8_t buffer[4];
    VCI_Debug(0x20000000);
    const int before = tbsim_cmd_count(adapter_);
    StdoutCapture out;
    EXPECT_EQ(VCI_UDS_Request(kType, 32, &req, &resp, buffer, 4), 0u);
    EXPECT_EQ(VCI_UDS_Request(kType, 0, nullptr, &resp, buffer, 4), 0u);
    EXPECT_EQ(VCI_UDS_Request(kType, 0, &req, nullptr, buffer, 4), 0u);
    req.chn = 4;  // no answer can arrive on it
    EXPECT_EQ(VCI_UDS_Request(kType, 0, &req, &resp, buffer, 4), 0u);
    req.chn = 0;
    req.data = nullptr;
    EXPECT_EQ(VCI_UDS_Request(kType, 0, &req, &resp, buffer, 4), 0u);
    req.data = data.data();
    EXPECT_EQ(VCI_UDS_Request(kType, 1, &req, &resp, buffer, 4), 0u);
    const std::string log = out.Text();
    EXPECT_EQ(Count(log, ">: invalid parameters\n"), 5) << log;
    EXPECT_EQ(Count(log, ">: device not opened\n"), 1) << log;
    EXPECT_EQ(tbsim_cmd_count(adapter_), before);
}

TEST_F(TarnbusUdsTest, ARefusedChunkEndsTheRequestAtOnce) {
    // 1500 data bytes plus the JSON exceed one 1016-byte chunk, so the request needs two chunks.
    const std::vector<uint8_t> data(1500, 3);  // two chunks
    const TBUS_UDS_REQUEST req = UdsRequest(data);
    TBUS_UDS_RESPONSE resp{};
    std::vector<uint8_t> buffer(2048);
    VCI_Debug(0x20000000);
    const struct {
        int fault;
        uint32_t param;
        const char* line;
    } cases[] = {{TBSIM_ACK_ERR, 5, ">: ack err:5!\n"}, {TBSIM_ACK_SILENT, 0, ">: Cmd failed\n"}};
    for (const auto& c : cases) {
        // The first 0x22 acknowledgement is either an error with code 5 or never arrives. Either
        // way the call stops sending chunks and never queries the status.
        tbsim_set_ack_fault(adapter_, 0x22, c.fault, c.param, 1);
        const int before = tbsim_cmd_count(adapter_);
        StdoutCapture out;
        EXPECT_EQ(VCI_UDS_Request(kType, 0, &req, &resp, buffer.data(), 2048), 0u);
        const std::string log = out.Text();
        EXPECT_EQ(Count(log, c.line), 1) << log;
        EXPECT_EQ(Count(log, ">: request send failed!\n\n"), 1) << log;
        EXPECT_EQ(Requests(before).size(), 1u);  // the second chunk is never offered
        tbsim_cmd query{};
        EXPECT_LT(FindCmd(adapter_, 0x24, before, &query), 0);
    }
}

TEST_F(TarnbusUdsTest, StatusAndStopAnswersCountByErrAndLengthOnly) {
    // The status query and the stop are accepted even when their acknowledgement carries a wrong
    // index or a wrong id.
    for (const int fault : {TBSIM_ACK_WRONG_INDEX, TBSIM_ACK_WRONG_ID}) {
        // The held answer is released by the first status query, whose acknowledgement is off.
        tbsim_uds_script(adapter_, nullptr, nullptr, 0, 1000, -1, 1);
        // The faulty acknowledgement applies to the status query that releases the held answer,
        // and the request still succeeds.
        tbsim_set_ack_fault(adapter_, 0x24, fault, 0, 1);
        const std::vector<uint8_t> data = {7};
        const TBUS_UDS_REQUEST req = UdsRequest(data);
        TBUS_UDS_RESPONSE resp{};
        uint8_t buffer[1] = {0};
        EXPECT_EQ(VCI_UDS_Request(kType, 0, &req, &resp, buffer, 1), 1u) << fault;
        EXPECT_EQ(buffer[0], 7) << fault;

        tbsim_uds_script(adapter_, nullptr, nullptr, 0, 1000, -1, 1);
        // Now the stop's acknowledgement is faulty. VCI_UDS_Control still returns 1, and the
        // stopped request still ends with 0.
        tbsim_set_ack_fault(adapter_, 0x25, fault, 0, 1);
        TBUS_UDS_REQUEST held = UdsRequest(data);
        held.req_id = 0x42;
        std::atomic<unsigned> result{9};
        const int before = tbsim_cmd_count(adapter_);
        std::thread requester([&] {
            TBUS_UDS_RESPONSE r{};
            uint8_t b[4];
            result = VCI_UDS_Request(kType, 0, &held, &r, b, sizeof b);
        });
        tbsim_cmd cmd{};
        // Waits up to 2000 x 5 ms for the held request's first chunk before stopping it.
        for (int i = 0; i < 2000 && FindCmd(adapter_, 0x22, before, &cmd) < 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        TBUS_UDS_CTRL_REQ ctrl{0x42, 0};
        TBUS_UDS_CTRL_RESP ctrlResp;
        EXPECT_EQ(VCI_UDS_Control(kType, 0, &ctrl, &ctrlResp), 1u) << fault;
        requester.join();
        EXPECT_EQ(result.load(), 0u);
    }
}

TEST_F(TarnbusTest, AReportedLengthWithoutRoomForAUdsChunkFailsTheOpen) {
    const int a = AddAdapter();
    VCI_Debug(0x20000000);
    for (const uint32_t length : {11u, 17u, 18u}) {
        // Reported lengths 11, 17 and 18 leave no room for a chunk, so opening the device fails
        // with the MaxLen line.
        tbsim_set_protocol(a, 0x0124, length, 0);
        StdoutCapture out;
        EXPECT_EQ(VCI_OpenDevice(kType, 0, 0), 0u) << length;
        EXPECT_EQ(Count(out.Text(), ">: Get MaxLen failed\n"), 1) << length;
    }
    // The smallest workable length sends a request one payload byte per command.
    tbsim_set_protocol(a, 0x0124, 19, 0);
    // At length 19 each chunk carries one payload byte, so each command is 9 bytes long.
    ASSERT_EQ(VCI_OpenDevice(kType, 0, 0), 1u);
    const std::vector<uint8_t> data = {0xF1, 0x90};
    const TBUS_UDS_REQUEST req = UdsRequest(data);
    TBUS_UDS_RESPONSE resp{};
    uint8_t buffer[2] = {0, 0};
    const int before = tbsim_cmd_count(a);
    ASSERT_EQ(VCI_UDS_Request(kType, 0, &req, &resp, buffer, sizeof buffer), 1u);
    EXPECT_EQ(buffer[0], 0xF1);
    EXPECT_EQ(buffer[1], 0x90);
    tbsim_cmd cmd{};
    const int first = FindCmd(a, 0x22, before, &cmd);
    ASSERT_GE(first, 0);
    EXPECT_EQ(cmd.length, 9u);
    // Reads the low two bytes of the chunk count. At one byte per chunk it equals the whole
    // payload: JSON, NUL and two data bytes.
    const uint32_t n = cmd.data[0] | (cmd.data[1] << 8);
    EXPECT_EQ(n, UdsJson(2).size() + 1 + 2);
}

}  // namespace
