// The door polygon editor window and the writer of the door mask file and its
// reference image.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vys {

struct DoorMaskAnnotationOptions {
    std::filesystem::path outputPath;     // the mask JSON
    std::filesystem::path referencePath;  // the reference JPEG
    bool force = false;                   // replace existing files
    std::optional<std::string> sourceVideo;
    std::optional<std::int64_t> sourceFrameIndex;
};

// Shows the frame, lets the operator click the door polygon and writes both
// files on saving. True when saved, false when the operator cancelled.
bool annotateDoorMask(const cv::Mat& image, const DoorMaskAnnotationOptions& options);

// Creates one of the tool's windows (auto-size, the picture at its own size:
// the mouse wheel does not zoom it). Fails with the no-display message when the
// X server cannot be reached, where the window library would abort instead.
void openToolWindow(const std::string& name);

// Tells when the operator has closed a window. The window system shows a new
// window some time after the first imshow, so a window counts as closed only
// once it has been seen on screen. A window that another X client destroyed
// outright counts as closed too: the window library keeps reporting it visible.
class WindowPresence {
  public:
    explicit WindowPresence(std::string name);
    ~WindowPresence();
    WindowPresence(const WindowPresence&) = delete;
    WindowPresence& operator=(const WindowPresence&) = delete;
    bool closed();

  private:
    class XWatch;
    std::string name_;
    bool seen_ = false;
    std::unique_ptr<XWatch> x_;
};

// The character a key code of cv::waitKeyEx stands for, or -1 for none. Keys
// without a character (dead keys, Num Lock, function keys) arrive as X key
// codes above 0xFF whose low byte would read as an unrelated character; of
// those only BackSpace, Return, Escape and Delete mean their character.
int keyCharacter(int key);

// The editor without its window, so the drawing and the event handling can be
// exercised directly.
struct EditorState {
    cv::Mat image;                  // private copy of the frame
    std::vector<cv::Point> points;  // image pixels, in click order
    int displayWidth = 0;
    int displayHeight = 0;
    std::string status;  // the hint line
};

enum class EditorAction { none, save, cancel };

// Validates the frame (8-bit BGR, not empty) and computes the display size.
EditorState makeEditorState(const cv::Mat& image);

cv::Point displayToImage(const EditorState& state, cv::Point display);
cv::Point imageToDisplay(const EditorState& state, cv::Point image);

// One key code as returned by cv::waitKeyEx (-1 for none). Returns save only
// for a valid polygon.
EditorAction handleKey(EditorState& state, int key);
// One mouse event in display pixels (cv::MouseEventTypes).
void handleMouse(EditorState& state, int event, int x, int y);

// The window's picture: the scaled frame with the polygon, then the text band.
cv::Mat renderEditor(const EditorState& state);

// The mask document for the state's polygon; `referenceName` is the file name of
// the reference image.
nlohmann::ordered_json doorMaskDocument(const EditorState& state, const DoorMaskAnnotationOptions& options,
                                        const std::string& referenceName);

// Writes the reference image and the mask document under temporary names and
// renames them into place, the reference first, once both are written; throws
// on failure, leaving neither final file behind.
void writeFiles(const EditorState& state, const DoorMaskAnnotationOptions& options);

// True when something exists at `path`, whatever its type (dangling links too).
bool pathExists(const std::filesystem::path& path);

}  // namespace vys
