// demo_summary SESSION_DIR TX_LOG: what the demo's live run did, in a few lines:
// frames processed, the risk levels with their frame ranges, every 0x1F6 frame
// the simulated adapter received (with the frame whose verdict triggered it),
// and the door positions that came in on CAN.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "inference_session.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

struct Frame {
    int index = 0;
    std::string level;
    bool withheld = false;
    int door = -1;  // byte 0 of the last door position, -1 before the first
};

std::vector<Frame> readFrames(const fs::path& session) {
    std::vector<Frame> frames;
    std::ifstream index(session / "frames.txt");
    if (!index) throw std::runtime_error("Cannot open session frame index");
    for (std::string name; std::getline(index, name);) {
        const Json record = vys::readJson(session / "frames" / (name + ".json"));
        const Json& result = record.at("result");
        Frame frame;
        frame.index = record.at("frame_index").get<int>();
        frame.level = result.at("risk").at("risk_level").get<std::string>();
        frame.withheld = result.at("risk").at("decision") == "BRIGHTNESS_GATE";
        frame.door = result.at("can").at("channels").at(0).at("positions").at(0).get<int>();
        frames.push_back(frame);
    }
    return frames;
}

// Byte 0 of every 0x1F6 frame sent on CH1, in order.
std::vector<int> sentRisk(const fs::path& log) {
    std::vector<int> values;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string tx, adapter, channel, id, fd, extended, length, data;
        fields >> tx >> adapter >> channel >> id >> fd >> extended >> length >> data;
        if (tx == "tx" && channel == "1" && id == "0x1F6") values.push_back(std::stoi(data, nullptr, 16));
    }
    return values;
}

bool asserted(const std::string& level) { return level != "clear" && level != "watch" && level != "unavailable"; }

// Prints runs of equal values of `key` as "first-last: value".
template <typename Key>
void printRuns(const std::vector<Frame>& frames, Key key, const char* indent) {
    for (std::size_t begin = 0; begin < frames.size();) {
        std::size_t end = begin;
        while (end + 1 < frames.size() && key(frames[end + 1]) == key(frames[begin])) ++end;
        std::printf("%sframes %5d-%-5d %s\n", indent, frames[begin].index, frames[end].index,
                    key(frames[begin]).c_str());
        begin = end + 1;
    }
}

// The door's travel as the results saw it: first and last position, range and
// how often it changed.
void printDoor(const std::vector<Frame>& frames) {
    const Frame* first = nullptr;
    const Frame* previous = nullptr;
    int low = 256, high = -1, changes = 0;
    for (const Frame& frame : frames) {
        if (frame.door < 0) continue;
        if (!first) first = &frame;
        if (previous && previous->door != frame.door) ++changes;
        low = std::min(low, frame.door);
        high = std::max(high, frame.door);
        previous = &frame;
    }
    if (!first) {
        std::printf("Door position (0x391): none received\n");
        return;
    }
    std::printf(
        "Door position (0x391 byte 0) in the results: %d at frame %d ... %d at frame %d, range %d-%d, %d "
        "changes\n",
        first->door, first->index, previous->door, previous->index, low, high, changes);
}

// The demo scene's story: the person is seen, comes closer, reaches into the
// door and out again, then the light goes. True when the verdicts told it.
bool toldTheStory(const std::vector<Frame>& frames) {
    const std::vector<std::string> story{"clear", "watch", "warning", "danger", "clear", "unavailable"};
    std::size_t next = 0;
    for (const Frame& frame : frames) {
        if (next == story.size()) break;
        const bool dark = next + 1 == story.size();
        if (frame.level == story[next] && frame.withheld == dark) ++next;
    }
    return next == story.size();
}

}  // namespace

int main(int argc, char** argv) try {
    if (argc != 3) throw std::invalid_argument("usage: demo_summary SESSION_DIR TX_LOG");
    const std::vector<Frame> frames = readFrames(argv[1]);
    std::printf("Frames processed: %zu\n", frames.size());
    std::printf("Risk levels:\n");
    printRuns(
        frames, [](const Frame& f) { return f.level; }, "  ");

    // A risk frame goes out for the first verdict and then on every change of the
    // binary risk; withheld frames send nothing.
    std::vector<int> triggers;
    int last = -1;
    for (const Frame& frame : frames) {
        if (frame.withheld) continue;
        const int value = asserted(frame.level) ? 0x11 : 0x00;
        if (value != last) triggers.push_back(frame.index);
        last = value;
    }
    const std::vector<int> sent = sentRisk(argv[2]);
    std::printf("0x1F6 frames received by the adapter on CH1: %zu\n", sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        if (i < triggers.size())
            std::printf("  after frame %5d: byte 0 = 0x%02X\n", triggers[i], sent[i]);
        else
            std::printf("  (no verdict change for this one): byte 0 = 0x%02X\n", sent[i]);
    }
    printDoor(frames);
    if (!toldTheStory(frames)) {
        std::fprintf(stderr,
                     "demo_summary: the verdicts did not go clear, watch, warning, danger, clear and then "
                     "unavailable in low light\n");
        return 1;
    }
    return 0;
} catch (const std::exception& e) {
    std::cerr << "demo_summary: " << e.what() << '\n';
    return 1;
}
