/*
 * An interactive OpenCV editor where an operator clicks a polygon over a BGR image, then saves the
 * image as a JPEG reference plus a JSON document describing a "door" polygon. annotateDoorMask
 * builds an EditorState from the image, opens a window once an X display is reachable, and runs
 * runEditor's loop: the loop redraws every 20 ms, sends keys to handleKey, and receives clicks
 * through onMouse and handleMouse. Points are stored in image pixels and mapped to the smaller
 * display only for drawing. On save, writeFiles writes both files under temporary names and
 * renames them into place, deleting leftovers on failure. WindowPresence spots the window being
 * closed by combining OpenCV's visibility flag with its own X connection, which finds the window
 * by title and process id.
 */
#include "door_mask_annotator.hpp"

#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <system_error>

#ifdef SILLPEN_QT_VIEW
#include <QCoreApplication>
#include <QEvent>
#include <QGraphicsView>
#endif

namespace vys {
namespace fs = std::filesystem;

namespace {

const char* const kWindow = "Door Mask Annotator";
// Shown as the first status line; handleKey also accepts Backspace and Delete for undo and lower
// or upper case letters.
const char* const kHint = "Left click: add point   Right click/U: undo   R: reset   S/Enter: save   Esc/Q: cancel";
const cv::Scalar kBackground(24, 27, 32);
const cv::Scalar kPolygonFill(30, 180, 255);
const cv::Scalar kPolygonLine(20, 230, 255);
const cv::Scalar kPointColour(20, 20, 255);

// Halves away from zero, as the editor's display mapping has always rounded.
int roundAway(double value) { return static_cast<int>(std::lround(value)); }

// Maps one coordinate between two pixel ranges whose end pixels correspond.
int mapAxis(int value, int fromSize, int toSize) {
    // The divisor is at least 1, so a one-pixel axis maps everything to 0. Example: mapAxis(320,
    // 640, 1280) gives 1279 * 320 / 639 ≈ 640.5, which rounds to 641, and the clamp keeps results
    // within 0..toSize-1.
    const double mapped = static_cast<double>(toSize - 1) * value / std::max(1, fromSize - 1);
    return std::clamp(roundAway(mapped), 0, toSize - 1);
}

void text(cv::Mat& canvas, const std::string& line, cv::Point origin, double scale, const cv::Scalar& colour) {
    cv::putText(canvas, line, origin, cv::FONT_HERSHEY_SIMPLEX, scale, colour, 1, cv::LINE_AA);
}

void removeLastPoint(EditorState& state) {
    state.points.pop_back();
    state.status = "Last point removed.";
}

bool validPolygon(const std::vector<cv::Point>& points) {
    return points.size() >= 3 && std::abs(cv::contourArea(points)) >= 10.0;
}

// The void pointer is the EditorState registered in annotateDoorMask, which must stay alive while
// the window exists.
void onMouse(int event, int x, int y, int, void* state) { handleMouse(*static_cast<EditorState*>(state), event, x, y); }

// Runs the editor until the operator saves or cancels.
bool runEditor(EditorState& state, const DoorMaskAnnotationOptions& options) {
    WindowPresence window(kWindow);
    for (;;) {
        cv::imshow(kWindow, renderEditor(state));
        // Besides reading keys, waitKeyEx runs the window's event loop, so mouse callbacks fire
        // during this call. It returns -1 when no key arrives, and keyCharacter turns that into a
        // no-op.
        const int key = cv::waitKeyEx(20);
        // Closing the window counts as cancel. A throw from writeFiles on save leaves this loop
        // and reaches annotateDoorMask.
        if (window.closed()) return false;
        const EditorAction action = handleKey(state, key);
        if (action == EditorAction::cancel) return false;
        if (action == EditorAction::save) {
            writeFiles(state, options);
            return true;
        }
    }
}

// The temporary name of the reference image keeps its extension, so the image
// writer still picks JPEG: door_reference.jpg -> door_reference.tmp.jpg.
fs::path temporaryReference(const fs::path& reference) {
    return reference.parent_path() / (reference.stem().string() + ".tmp" + reference.extension().string());
}

void createParent(const fs::path& file) {
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
}

// Removes a temporary file this writer left behind; anything else at that path
// is not ours and stays.
void removeTemporary(const fs::path& temporary) {
    std::error_code ignored;
    // symlink_status means a symlink at this path is neither followed nor removed. The error_code
    // overloads keep cleanup from throwing.
    if (fs::is_regular_file(fs::symlink_status(temporary, ignored))) fs::remove(temporary, ignored);
}

// Renames `temporary` over `target`; with force an existing target is removed
// first.
void putInPlace(const fs::path& temporary, const fs::path& target, bool force) {
    std::error_code ignored;
    // A missing target is not an error here. If the rename fails, the temporary is removed and the
    // original exception is rethrown.
    if (force) fs::remove(target, ignored);
    try {
        fs::rename(temporary, target);
    } catch (...) {
        removeTemporary(temporary);
        throw;
    }
}

// Writes the reference image under its temporary name and returns that name.
fs::path writeReference(const cv::Mat& image, const fs::path& reference) {
    const fs::path temporary = temporaryReference(reference);
    bool written = false;
    try {
        // imwrite may either throw or return false, and both become one runtime_error naming the
        // final path. The quality setting only matters when the extension selects JPEG.
        written = cv::imwrite(temporary.string(), image, {cv::IMWRITE_JPEG_QUALITY, 95});
    } catch (const cv::Exception&) {
        written = false;
    }
    if (!written) {
        removeTemporary(temporary);
        throw std::runtime_error("Cannot write reference image: " + reference.string());
    }
    return temporary;
}

void writeText(const std::string& text, const fs::path& temporary) {
    std::ofstream out;
    // Exceptions are enabled before open, so a failed open, write or close throws instead of
    // leaving a silently short file. close sits inside the try, so a failed flush also removes the
    // temporary.
    out.exceptions(std::ios::failbit | std::ios::badbit);
    out.open(temporary, std::ios::binary | std::ios::trunc);
    try {
        out << text;
        out.close();
    } catch (...) {
        removeTemporary(temporary);
        throw;
    }
}

#ifdef SILLPEN_QT_VIEW
// OpenCV's Qt windows zoom the picture on the mouse wheel, which pushes the
// text band out of sight with no way back on screen; the tool's pictures stay
// at their own size. Only the picture views lose the wheel, not the trackbar.
class FixedViews : public QObject {
  public:
    using QObject::QObject;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Returning true swallows the wheel event, but only for a graphics view or a widget whose
        // direct parent is one, such as its viewport. Every other event passes through untouched.
        if (event->type() != QEvent::Wheel) return false;
        return qobject_cast<QGraphicsView*>(watched) != nullptr ||
               qobject_cast<QGraphicsView*>(watched->parent()) != nullptr;
    }
};

// Once per process: the window library keeps one application for all windows.
void keepViewsFixed() {
    static bool installed = false;
    QCoreApplication* application = QCoreApplication::instance();
    // If no Qt application exists yet, nothing is installed and installed stays false, so a later
    // call can still try.
    if (installed || application == nullptr) return;
    // The filter is parented to the application, so Qt deletes it together with the application.
    application->installEventFilter(new FixedViews(application));
    installed = true;
}
#else
// Window libraries without Qt do not zoom.
void keepViewsFixed() {}
#endif

}  // namespace

// A connection of our own to the X server that shows the tool's windows, to
// learn whether a window of ours still exists there.
class WindowPresence::XWatch {
  public:
    // xcb_connect reads the display from the environment, and a failed connection is detected with
    // xcb_connection_has_error rather than a null check.
    XWatch() : connection_(xcb_connect(nullptr, nullptr)) {}
    ~XWatch() { xcb_disconnect(connection_); }
    XWatch(const XWatch&) = delete;
    XWatch& operator=(const XWatch&) = delete;

    bool connected() const { return xcb_connection_has_error(connection_) == 0; }

    // False only once the window titled `name` has been found and is gone.
    bool exists(const std::string& name) {
        // While unconnected or not yet found, the window is presumed to exist, leaving closed() to
        // rely on OpenCV's visibility flag alone.
        if (!connected()) return true;
        // The id is cached once found, so the tree search runs only until the first hit.
        if (window_ == XCB_WINDOW_NONE) window_ = find(name);
        if (window_ == XCB_WINDOW_NONE) return true;
        xcb_get_window_attributes_reply_t* reply =
            xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window_), nullptr);
        // For a destroyed window the attributes request fails, so the reply is null.
        const bool found = reply != nullptr;
        std::free(reply);
        return found;
    }

  private:
    // This process's top-level window with that title: a child of the root, or
    // inside a window manager's frame (one or two levels below).
    xcb_window_t find(const std::string& name) {
        // Searches level by level from the first screen's root: its children, then grandchildren,
        // then great-grandchildren. Each level is checked before descending.
        std::vector<xcb_window_t> level{xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root};
        for (int depth = 0; depth < 3; ++depth) {
            std::vector<xcb_window_t> next;
            for (xcb_window_t parent : level) {
                xcb_query_tree_reply_t* tree =
                    xcb_query_tree_reply(connection_, xcb_query_tree(connection_, parent), nullptr);
                // A window that vanished between listing and querying is skipped.
                if (tree == nullptr) continue;
                const xcb_window_t* children = xcb_query_tree_children(tree);
                next.insert(next.end(), children, children + xcb_query_tree_children_length(tree));
                std::free(tree);
            }
            for (xcb_window_t window : next)
                if (ours(window, name)) return window;
            level = std::move(next);
        }
        return XCB_WINDOW_NONE;
    }

    bool ours(xcb_window_t window, const std::string& name) {
        // The raw bytes of the 32-bit CARDINAL must equal this process's pid as a uint32, byte for
        // byte, and WM_NAME must equal the title exactly.
        const std::string pid = property(window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL);
        const std::uint32_t self = static_cast<std::uint32_t>(getpid());
        return pid.size() == sizeof self && std::equal(pid.begin(), pid.end(), reinterpret_cast<const char*>(&self)) &&
               property(window, XCB_ATOM_WM_NAME, XCB_ATOM_ANY) == name;
    }

    xcb_atom_t atom(const char* text) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 1, static_cast<std::uint16_t>(std::strlen(text)), text), nullptr);
        const xcb_atom_t result = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return result;
    }

    std::string property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
        xcb_get_property_reply_t* reply =
            xcb_get_property_reply(connection_, xcb_get_property(connection_, 0, window, name, type, 0, 256), nullptr);
        std::string value;
        if (reply != nullptr)
            value.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                         static_cast<std::size_t>(xcb_get_property_value_length(reply)));
        std::free(reply);
        return value;
    }

    xcb_connection_t* connection_;
    xcb_window_t window_ = XCB_WINDOW_NONE;
};

WindowPresence::WindowPresence(std::string name) : name_(std::move(name)), x_(std::make_unique<XWatch>()) {}

WindowPresence::~WindowPresence() = default;

bool WindowPresence::closed() {
    // seen_ latches once the window has been visible, so a window not yet shown at start-up is
    // never reported as closed.
    const bool visible = cv::getWindowProperty(name_, cv::WND_PROP_VISIBLE) >= 1.0;
    seen_ = seen_ || visible;
    return seen_ && (!visible || !x_->exists(name_));
}

void openToolWindow(const std::string& name) {
    // Probing the display first turns a missing display into a runtime_error with a plain message
    // before any window is created.
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool reachable = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    if (!reachable) throw std::runtime_error("No graphical display is available for annotation");
    cv::namedWindow(name, cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL);
    keepViewsFixed();
}

int keyCharacter(int key) {
    switch (key) {
        case 0xFF08:  // BackSpace
        case 0xFF0D:  // Return
        case 0xFF1B:  // Escape
            // Maps the keysyms to their ASCII codes: 0xFF08 becomes 8, 0xFF0D becomes 13 and
            // 0xFF1B becomes 27.
            return key & 0xFF;
        case 0xFFFF:  // Delete
            return 127;
        default:
            // Other keysyms above 0xFF, such as arrows, and the -1 for no key all give -1.
            return key >= 0 && key <= 0xFF ? key : -1;
    }
}

bool pathExists(const fs::path& path) {
    std::error_code error;
    // A dangling symlink counts as existing. On a lookup error the status has no type, so the path
    // counts as absent.
    return fs::exists(fs::symlink_status(path, error));
}

EditorState makeEditorState(const cv::Mat& image) {
    if (image.empty() || image.type() != CV_8UC3)
        throw std::invalid_argument("Door mask annotation requires a non-empty BGR image");
    EditorState state;
    // Cloned so the editor holds its own pixels, independent of the caller's Mat.
    state.image = image.clone();
    // Shrinks to fit 1280x720 and never enlarges. Example: 1920x1080 gives min(0.667, 1, 0.667),
    // so the display is 1280x720; 4000x1000 gives 0.32, so it is 1280x320.
    const double scale = std::min({1280.0 / image.cols, 1.0, 720.0 / image.rows});
    state.displayWidth = std::max(1, roundAway(image.cols * scale));
    state.displayHeight = std::max(1, roundAway(image.rows * scale));
    state.status = kHint;
    return state;
}

cv::Point displayToImage(const EditorState& state, cv::Point display) {
    return {mapAxis(display.x, state.displayWidth, state.image.cols),
            mapAxis(display.y, state.displayHeight, state.image.rows)};
}

cv::Point imageToDisplay(const EditorState& state, cv::Point image) {
    return {mapAxis(image.x, state.image.cols, state.displayWidth),
            mapAxis(image.y, state.image.rows, state.displayHeight)};
}

EditorAction handleKey(EditorState& state, int key) {
    const int code = keyCharacter(key);
    if (code < 0) return EditorAction::none;
    const int letter = std::tolower(code);
    // 27 is Escape, and cancelling never touches the points.
    if (code == 27 || letter == 'q') return EditorAction::cancel;
    if (letter == 'r') {
        state.points.clear();
        state.status = "Polygon cleared.";
    } else if ((letter == 'u' || code == 127 || code == 8) && !state.points.empty()) {
        removeLastPoint(state);
    } else if (letter == 's' || code == 10 || code == 13) {
        // Validity is judged in image pixels. Three collinear points have area 0 and are refused,
        // as is any shape under 10 square pixels.
        if (validPolygon(state.points)) return EditorAction::save;
        state.status = "A valid door polygon needs at least 3 non-collinear points.";
    }
    return EditorAction::none;
}

void handleMouse(EditorState& state, int event, int x, int y) {
    if (event == cv::EVENT_LBUTTONDOWN) {
        // Clicks in the text band below the picture, where y >= displayHeight, are ignored.
        if (x < 0 || y < 0 || x >= state.displayWidth || y >= state.displayHeight) return;
        state.points.push_back(displayToImage(state, {x, y}));
        state.status = "Point added. Add at least 3 points, then press S or Enter.";
    } else if (event == cv::EVENT_RBUTTONDOWN && !state.points.empty()) {
        removeLastPoint(state);
    }
}

cv::Mat renderEditor(const EditorState& state) {
    cv::Mat display;
    cv::resize(state.image, display, {state.displayWidth, state.displayHeight}, 0, 0, cv::INTER_AREA);
    std::vector<cv::Point> points;
    for (const cv::Point& point : state.points) points.push_back(imageToDisplay(state, point));
    // The fill is blended at 25% over the picture, and only three or more points close the
    // outline. Two points draw one segment, and a single point is just a dot.
    if (points.size() >= 3) {
        cv::Mat filled = display.clone();
        cv::fillPoly(filled, std::vector<std::vector<cv::Point>>{points}, kPolygonFill, cv::LINE_8);
        cv::addWeighted(filled, 0.25, display, 0.75, 0.0, display);
        cv::polylines(display, points, true, kPolygonLine, 2, cv::LINE_AA);
    } else if (points.size() == 2) {
        cv::polylines(display, points, false, kPolygonLine, 2, cv::LINE_AA);
    }
    for (std::size_t i = 0; i < points.size(); ++i) {
        cv::circle(display, points[i], 5, kPointColour, cv::FILLED, cv::LINE_AA);
        text(display, std::to_string(i + 1), points[i] + cv::Point(7, -7), 0.45, {255, 255, 255});
    }
    // The canvas is 72 pixels taller than the picture to leave a band for the two text lines at
    // offsets 25 and 54.
    cv::Mat canvas(state.displayHeight + 72, state.displayWidth, CV_8UC3, kBackground);
    display.copyTo(canvas(cv::Rect(0, 0, state.displayWidth, state.displayHeight)));
    text(canvas, "Door polygon points: " + std::to_string(state.points.size()), {12, state.displayHeight + 25}, 0.62,
         {235, 235, 235});
    text(canvas, state.status, {12, state.displayHeight + 54}, 0.48, {180, 220, 255});
    return canvas;
}

nlohmann::ordered_json doorMaskDocument(const EditorState& state, const DoorMaskAnnotationOptions& options,
                                        const std::string& referenceName) {
    // Points are [x, y] pairs in image pixels, and ordered_json keeps keys in insertion order in
    // the output.
    nlohmann::ordered_json points = nlohmann::ordered_json::array();
    for (const cv::Point& point : state.points) points.push_back({point.x, point.y});
    nlohmann::ordered_json shape;
    shape["label"] = "door";
    shape["points"] = std::move(points);
    shape["group_id"] = nullptr;
    shape["shape_type"] = "polygon";
    shape["flags"] = nlohmann::ordered_json::object();
    nlohmann::ordered_json document;
    document["version"] = "x-anylabeling";
    document["flags"] = nlohmann::ordered_json::object();
    document["shapes"] = nlohmann::ordered_json::array({std::move(shape)});
    // Only the reference file's name is stored, not its directory.
    document["imagePath"] = referenceName;
    document["imageData"] = nullptr;
    document["imageHeight"] = state.image.rows;
    document["imageWidth"] = state.image.cols;
    document["constantDoorMask"] = true;
    if (options.sourceVideo) document["sourceVideo"] = *options.sourceVideo;
    if (options.sourceFrameIndex) document["sourceFrameIndex"] = *options.sourceFrameIndex;
    return document;
}

void writeFiles(const EditorState& state, const DoorMaskAnnotationOptions& options) {
    // Absolute paths ensure filename and parent_path give usable results even for a bare relative
    // name.
    const fs::path json = fs::absolute(options.outputPath);
    const fs::path reference = fs::absolute(options.referencePath);
    if (json.extension() != ".json") throw std::invalid_argument("Door mask output must use the .json extension");
    // Without force, either file already existing stops the save before anything is written.
    if (!options.force && (pathExists(json) || pathExists(reference)))
        throw std::runtime_error("Output already exists; use --force to replace it: " + json.string());
    // Serialised before anything is written: the JSON library refuses text
    // that is not UTF-8 (a video path can be any bytes).
    const std::string document = doorMaskDocument(state, options, reference.filename().string()).dump(2) + '\n';
    createParent(json);
    createParent(reference);
    // Order: image to its temporary, JSON to its temporary, image renamed into place, then JSON
    // renamed. Failure at any step removes what that step left behind.
    const fs::path temporaryImage = writeReference(state.image, reference);
    const fs::path temporaryDocument = json.string() + ".tmp";
    try {
        writeText(document, temporaryDocument);
        putInPlace(temporaryImage, reference, options.force);
    } catch (...) {
        removeTemporary(temporaryImage);
        removeTemporary(temporaryDocument);
        throw;
    }
    try {
        putInPlace(temporaryDocument, json, options.force);
    } catch (...) {
        // A reference image without its mask would only block the next run.
        std::error_code ignored;
        fs::remove(reference, ignored);
        throw;
    }
}

bool annotateDoorMask(const cv::Mat& image, const DoorMaskAnnotationOptions& options) {
    EditorState state = makeEditorState(image);
    // The image is checked before the paths, so a bad image is reported first.
    if (options.outputPath.empty() || options.referencePath.empty())
        throw std::invalid_argument("Door mask output paths cannot be empty");
    openToolWindow(kWindow);
    try {
        // &state stays valid because state lives in this frame until destroyWindow runs on both
        // exits.
        cv::setMouseCallback(kWindow, onMouse, &state);
        const bool saved = runEditor(state, options);
        cv::destroyWindow(kWindow);
        return saved;
    } catch (...) {
        cv::destroyWindow(kWindow);
        throw;
    }
}

}  // namespace vys
