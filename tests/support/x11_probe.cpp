// x11_probe: what window tests need from the X server beyond xdotool.
//   x11_probe shot OUT.png       saves the whole screen (the root window)
//   x11_probe close WINDOW_ID    asks the window to close, as a window manager does
//   x11_probe wmclose WINDOW_ID  asks the running window manager to close the window
//   x11_probe destroy WINDOW_ID  destroys the window outright, behind its program's back
//   x11_probe wmready -          succeeds once a window manager has announced itself
// Works on the display named by DISPLAY; exit status 0 on success, 1 otherwise.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <string>

namespace {

using DisplayPtr = std::unique_ptr<Display, decltype(&XCloseDisplay)>;

// Position of the lowest set bit of a colour mask.
int shiftOf(unsigned long mask) {
    int shift = 0;
    while (mask != 0 && (mask & 1) == 0) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

int shot(Display* display, const char* out) {
    const Window root = DefaultRootWindow(display);
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, root, &attributes)) return 1;
    XImage* image = XGetImage(display, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (image == nullptr) return 1;
    const int redShift = shiftOf(image->red_mask);
    const int greenShift = shiftOf(image->green_mask);
    const int blueShift = shiftOf(image->blue_mask);
    cv::Mat bgr(attributes.height, attributes.width, CV_8UC3);
    for (int y = 0; y < bgr.rows; ++y) {
        auto* row = bgr.ptr<cv::Vec3b>(y);
        for (int x = 0; x < bgr.cols; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            row[x] = cv::Vec3b(static_cast<uchar>((pixel & image->blue_mask) >> blueShift),
                               static_cast<uchar>((pixel & image->green_mask) >> greenShift),
                               static_cast<uchar>((pixel & image->red_mask) >> redShift));
        }
    }
    XDestroyImage(image);
    return cv::imwrite(out, bgr) ? 0 : 1;
}

// A window manager sends WM_DELETE_WINDOW only to windows that take part in
// that protocol; the others it would kill, which is not what tests want.
// A window id as xdotool prints it; 0 when the text is not one.
Window windowId(const char* id) {
    char* end = nullptr;
    const Window window = std::strtoul(id, &end, 0);
    return end == id || *end != '\0' ? 0 : window;
}

int close(Display* display, const char* id) {
    const Window window = windowId(id);
    if (window == 0) return 1;
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
    Atom* offered = nullptr;
    int count = 0;
    bool supported = false;
    if (XGetWMProtocols(display, window, &offered, &count)) {
        for (int i = 0; i < count; ++i) supported = supported || offered[i] == deleteWindow;
        XFree(offered);
    }
    if (!supported) return 1;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(deleteWindow);
    event.xclient.data.l[1] = CurrentTime;
    if (!XSendEvent(display, window, False, NoEventMask, &event)) return 1;
    XSync(display, False);
    return 0;
}

// The request a pager or a title bar button sends: the window manager decides
// how to close the window (for a window that offers it, WM_DELETE_WINDOW).
int wmClose(Display* display, const char* id) {
    const Window window = windowId(id);
    if (window == 0) return 1;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "_NET_CLOSE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = 2;  // source: a pager, which window managers always obey
    if (!XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
                    &event))
        return 1;
    XSync(display, False);
    return 0;
}

int destroy(Display* display, const char* id) {
    const Window window = windowId(id);
    if (window == 0) return 1;
    XDestroyWindow(display, window);
    XSync(display, False);
    return 0;
}

// An EWMH window manager names its check window on the root once it manages
// the screen.
int wmReady(Display* display) {
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
    if (check == None) return 1;
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* value = nullptr;
    const int status = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type,
                                          &format, &items, &after, &value);
    if (value != nullptr) XFree(value);
    return status == Success && items == 1 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc == 3 ? argv[1] : "";
    if (command != "shot" && command != "close" && command != "wmclose" && command != "destroy" &&
        command != "wmready") {
        std::fprintf(
            stderr,
            "usage: x11_probe shot OUT.png | x11_probe close|wmclose|destroy WINDOW_ID | x11_probe wmready -\n");
        return 2;
    }
    DisplayPtr display(XOpenDisplay(nullptr), XCloseDisplay);
    if (!display) {
        std::fprintf(stderr, "x11_probe: cannot open the display\n");
        return 1;
    }
    if (command == "shot") return shot(display.get(), argv[2]);
    if (command == "wmclose") return wmClose(display.get(), argv[2]);
    if (command == "destroy") return destroy(display.get(), argv[2]);
    if (command == "wmready") return wmReady(display.get());
    return close(display.get(), argv[2]);
}
