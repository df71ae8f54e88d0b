// XServerSupport.h - what the X server shows, read through Xlib on a
// connection of the test's own: the top-level windows of a process (mapped
// or not, with or without a window manager's frames), their place on the
// screen and their stacking order, and a window manager (openbox) on the
// test's display.
//
// Test code (host): Xlib and POSIX only.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace panel_test {

struct XTopLevel {
    unsigned long window = 0; // the client window (inside its frame under a window manager)
    unsigned long frame = 0;  // the child of the root that holds it (the window itself without one)
    std::string name;
    bool mapped = false;
    int x = 0, y = 0, width = 0, height = 0; // the client area on the screen
    int stackIndex = 0;                      // position among the root's children, bottom first
};

struct XArea {
    int x = 0, y = 0, width = 0, height = 0;
};

class XServer {
public:
    XServer(); // connects to $DISPLAY
    ~XServer();
    XServer(const XServer &) = delete;
    XServer &operator=(const XServer &) = delete;

    // Every top-level client window whose _NET_WM_PID is this process.
    std::vector<XTopLevel> topLevels(pid_t pid);
    // The names of the mapped ones, sorted.
    std::vector<std::string> mappedNames(pid_t pid);
    // The window of that name, or one with window == 0.
    XTopLevel find(pid_t pid, const std::string &name);

    // The colour the X server shows at a point of a window (0xRRGGBB), or
    // -1 when it cannot be read.
    long pixel(unsigned long window, int x, int y);
    // What a window manager sends when the title bar's close button is clicked.
    void sendDeleteWindow(unsigned long window);
    // Asks the window manager to resize the client window (as a user's
    // drag of the frame does), and to move it.
    void requestResize(unsigned long window, int width, int height);
    // Whether the window's _NET_WM_STATE holds this state (e.g. "_NET_WM_STATE_ABOVE").
    bool hasWindowState(unsigned long window, const char *state);
    // Where a window is on the screen, border included (a frame: all of it).
    XArea area(unsigned long window);
    // A real pointer (xdotool): presses the left button at the first point,
    // moves through the others and releases it at the last, with time
    // between the steps for the window manager to follow. False when
    // xdotool fails.
    bool pointerDrag(const std::vector<std::pair<int, int>> &points);
    // Moves a top-level window (the bare window without a window manager).
    void moveWindow(unsigned long window, int x, int y);
    // Owns the system tray selection of the screen, as a panel of the
    // desktop does, while the object lives (false: give it up).
    void ownSystemTray(bool own);
    void sync();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A system tray of the desktop on a connection of its own: it owns the
// tray selection of the screen, announces itself, and docks the icons that
// ask for it in a strip of its own (adding them to its save set, as the
// usual trays do, when asked to). It goes away with its connection, as a
// tray that exits or crashes does: the X server then puts the icons of its
// save set back on the root window, mapped, and destroys the others.
class SystemTray {
public:
    explicit SystemTray(bool keepIconsOnExit);
    ~SystemTray(); // goes away
    // Docks the icons that asked since the last call; the icons it holds.
    std::vector<unsigned long> serve();
    unsigned long strip() const { return strip_; }

private:
    void *display_ = nullptr;
    unsigned long manager_ = 0, strip_ = 0;
    bool keepIconsOnExit_ = false;
    std::vector<unsigned long> icons_;
};

// openbox on $DISPLAY until destroyed; running() once it manages the screen.
class WindowManager {
public:
    WindowManager();
    ~WindowManager();
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

}  // namespace panel_test
