// libtarnbus: the firmware update.
#include "tarnbus_fixture.hpp"

using namespace tarnbus_test;

namespace {

// Adds helpers to the CAN fixture that read back the adapter's firmware commands and start an
// update. Also holds a temporary directory for the image files.
class TarnbusFirmwareTest : public TarnbusCanTest {
  protected:
    // The firmware commands (id 0xFF) recorded since `from`, as (sub-command, length) pairs.
    std::vector<std::pair<int, uint32_t>> FirmwareCommands(int from) {
        std::vector<std::pair<int, uint32_t>> out;
        tbsim_cmd c{};
        // FindCmd gives the index of the next 0xFF command at or after its start, or a negative
        // value when none is left. Restarting at i + 1 reports each command once, with its channel
        // field as the sub-command.
        for (int i = FindCmd(adapter_, 0xFF, from, &c); i >= 0; i = FindCmd(adapter_, 0xFF, i + 1, &c))
            out.emplace_back(c.channel, c.length);
        return out;
    }
    unsigned Update(const std::string& path) {
        // Reference code 255 on card 0, port 0 takes the image path. The tests expect 1 for a
        // finished update and 0 for any failure.
        return VCI_SetReference(kType, 0, 0, 255, const_cast<char*>(path.c_str()));
    }
    testing_support::TempDir dir_;
};

TEST_F(TarnbusFirmwareTest, ImageGoesOutIn512BytePiecesBetweenStartAndComplete) {
    // Sub-command 1 opens the update, each 2 carries up to 512 image bytes, and 3 completes it. So
    // 1300 bytes go out as 512, 512 and 276, and an empty image sends only 1 and 3.
    const struct {
        size_t size;
        std::vector<std::pair<int, uint32_t>> commands;
    } cases[] = {
        {1300, {{1, 0}, {2, 512}, {2, 512}, {2, 276}, {3, 0}}},
        {1024, {{1, 0}, {2, 512}, {2, 512}, {3, 0}}},
        {512, {{1, 0}, {2, 512}, {3, 0}}},
        {1, {{1, 0}, {2, 1}, {3, 0}}},
        {0, {{1, 0}, {3, 0}}},
    };
    VCI_Debug(0x80000000);
    for (const auto& c : cases) {
        std::string image(c.size, '\0');
        // The bytes depend on position and size, so a dropped, repeated or reordered piece changes
        // what the adapter receives.
        for (size_t i = 0; i < c.size; ++i) image[i] = static_cast<char>(i * 13 + c.size);
        const std::string path = dir_.write("fw" + std::to_string(c.size) + ".bin", image).string();
        const int before = tbsim_cmd_count(adapter_);
        StdoutCapture out;
        ASSERT_EQ(Update(path), 1u) << c.size;
        const std::string log = out.Text();
        EXPECT_EQ(FirmwareCommands(before), c.commands) << c.size;
        EXPECT_EQ(tbsim_cmd_count(adapter_) - before, static_cast<int>(c.commands.size()));  // nothing else between
        std::vector<uint8_t> received(2048);
        int state = 0;
        // The adapter must hold exactly the image's bytes and report state 2 after the sequence.
        ASSERT_EQ(tbsim_firmware(adapter_, received.data(), 2048, &state), static_cast<int>(c.size));
        EXPECT_EQ(state, 2);
        EXPECT_EQ(std::string(received.begin(), received.begin() + static_cast<long>(c.size)), image);
        // Mask 0x80000000 gives info lines, one each for the open, enter, start and complete
        // steps, so four in all.
        for (const char* line :
             {"INF: ", ">: enter upgrade\n\n", ">: start send firmware\n\n", ">: upgrade complete!\n\n"})
            EXPECT_EQ(Count(log, line), std::string(line) == "INF: " ? 4 : 1) << line << log;
        EXPECT_EQ(Count(log, ">: firmware open " + path + "\n\n"), 1) << log;
    }
}

TEST_F(TarnbusFirmwareTest, EachFailureEndsTheSequenceWithItsMessage) {
    const std::string path = dir_.write("fw.bin", std::string(1100, 'x')).string();
    const struct {
        int faultAt;  // firmware command that is refused (-1 none)
        std::string file;
        std::string line;
        std::vector<int> sent;  // sub-commands
    } cases[] = {
        // An image that cannot be read whole is refused before the adapter hears of it.
        {-1, (dir_.path() / "missing.bin").string(), ">: firmware file open failed!\n\n", {}},
        {-1, dir_.path().string(), ">: firmware file read failed: " + dir_.path().string() + "\n\n", {}},
        {0, path, ">: firmware start send failed!\n\n", {1}},
        {2, path, ">: firmware send data failed!\n\n", {1, 2, 2}},
        {4, path, ">: firmware complete failed!\n\n", {1, 2, 2, 2, 3}},
    };
    VCI_Debug(0x20000000);
    for (const auto& c : cases) {
        const int before = tbsim_cmd_count(adapter_);
        // faultAt counts the 0xFF commands from zero. The 1100-byte image sends 1, three pieces of
        // 2 (512, 512, 76) and then 3, so 0 refuses the start, 2 the second piece and 4 the
        // complete.
        if (c.faultAt >= 0) tbsim_set_ack_fault_after(adapter_, 0xFF, TBSIM_ACK_ERR, 9, c.faultAt, 1);
        StdoutCapture out;
        EXPECT_EQ(Update(c.file), 0u) << c.line;
        const std::string log = out.Text();
        EXPECT_EQ(Count(log, c.line), 1) << log;
        // Whichever step fails, the update logs exactly one error line and sends no 0xFF command
        // after the refused one.
        EXPECT_EQ(Count(log, "ERR: "), 1) << log;
        std::vector<int> sent;
        for (const auto& [sub, length] : FirmwareCommands(before)) sent.push_back(sub);
        EXPECT_EQ(sent, c.sent) << c.line;
    }
}

// A null path and a port of 4 are both refused before any command reaches the adapter.
TEST_F(TarnbusFirmwareTest, PathAndPortAreChecked) {
    VCI_Debug(0x20000000);
    const int before = tbsim_cmd_count(adapter_);
    StdoutCapture out;
    EXPECT_EQ(VCI_SetReference(kType, 0, 0, 255, nullptr), 0u);
    EXPECT_EQ(VCI_SetReference(kType, 0, 4, 255, const_cast<char*>("x")), 0u);
    EXPECT_EQ(Count(out.Text(), ">: invalid parameters\n"), 2);
    EXPECT_EQ(tbsim_cmd_count(adapter_), before);
}

}  // namespace
