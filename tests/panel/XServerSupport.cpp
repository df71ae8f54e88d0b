// XServerSupport.cpp - see XServerSupport.h. Test code (host).
#include "XServerSupport.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace panel_test {

// Shared state behind XServer: the one Xlib connection that every query and request goes through,
// plus the window that holds the tray selection while ownSystemTray(true) is in force.
struct XServer::Impl {
    Display *display = nullptr;
    // 0 while no tray selection is held. ownSystemTray uses it so that asking twice for the same
    // state creates or destroys nothing more.
    Window trayOwner = 0;

    Atom atom(const char *name) { return XInternAtom(display, name, False); }

    // Reads one 32-bit item of a property. It succeeds only when exactly one item of format 32
    // came back. Xlib hands format-32 items back as C longs, which is why the value is read as an
    // unsigned long.
    bool cardinal(Window window, const char *property, unsigned long *value)
    {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char *data = nullptr;
        const bool found = XGetWindowProperty(display, window, atom(property), 0, 1, False, AnyPropertyType, &type,
                                              &format, &items, &after, &data) == Success &&
                           data != nullptr && items == 1 && format == 32;
        if (found)
            *value = *reinterpret_cast<unsigned long *>(data);
        // The returned buffer is freed whether or not it had the expected shape.
        if (data != nullptr)
            XFree(data);
        return found;
    }

    // _NET_WM_NAME, else WM_NAME (the framework writes both as UTF-8).
    std::string name(Window window)
    {
        // Tries _NET_WM_NAME first. An absent or empty value falls through to WM_NAME, and an
        // empty string comes back when both are empty. Each read asks for 256 32-bit units, so at
        // most 1024 bytes of a name are seen.
        for (const char *property : {"_NET_WM_NAME", "WM_NAME"}) {
            Atom type = 0;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char *data = nullptr;
            std::string text;
            // For format 8, items is the byte count, so the text is taken as raw bytes with no
            // terminator needed.
            if (XGetWindowProperty(display, window, atom(property), 0, 256, False, AnyPropertyType, &type, &format,
                                   &items, &after, &data) == Success &&
                data != nullptr && format == 8)
                text.assign(reinterpret_cast<char *>(data), items);
            if (data != nullptr)
                XFree(data);
            if (!text.empty())
                return text;
        }
        return {};
    }

    // XQueryTree lists children bottom to top in stacking order, and topLevels relies on that
    // order for stackIndex. Any failure, such as a window that has gone, gives an empty list.
    std::vector<Window> children(Window window)
    {
        Window root = 0, parent = 0, *list = nullptr;
        unsigned int count = 0;
        std::vector<Window> result;
        if (XQueryTree(display, window, &root, &parent, &list, &count) != 0 && list != nullptr) {
            result.assign(list, list + count);
            XFree(list);
        }
        return result;
    }

    // The client window with this pid at or below the window, depth first.
    Window clientOf(Window window, unsigned long pid, int depth)
    {
        unsigned long found = 0;
        if (cardinal(window, "_NET_WM_PID", &found))
            return found == pid ? window : 0;
        if (depth == 0)
            return 0;
        for (Window child : children(window))
            if (Window client = clientOf(child, pid, depth - 1))
                return client;
        return 0;
    }
};

namespace {

// Windows come and go while the tree is read: an error on this connection
// is a window that has gone, and the reads then report nothing for it.
int ignoreXError(Display *, XErrorEvent *)
{
    // Xlib's default handler ends the process on an X error. Returning here drops the error, and
    // the failed request's outputs stay at their defaults.
    return 0;
}

}  // namespace

// XOpenDisplay(nullptr) connects to $DISPLAY and gives null on failure. Only topLevels checks for
// that; the other methods need a working connection.
XServer::XServer() : impl_(std::make_unique<Impl>())
{
    impl_->display = XOpenDisplay(nullptr);
    // The handler is process-wide in Xlib, so it also covers any other connection in this process.
    XSetErrorHandler(ignoreXError);
}

XServer::~XServer()
{
    if (impl_->display != nullptr)
        XCloseDisplay(impl_->display);
}

// Walks the root's children bottom first. A child that holds a client with this pid yields one
// entry, so stackIndex counts all root children, not only the matching ones.
std::vector<XTopLevel> XServer::topLevels(pid_t pid)
{
    std::vector<XTopLevel> result;
    Display *display = impl_->display;
    if (display == nullptr)
        return result;
    const Window root = DefaultRootWindow(display);
    const std::vector<Window> frames = impl_->children(root);
    for (size_t i = 0; i < frames.size(); ++i) {
        const Window client = impl_->clientOf(frames[i], static_cast<unsigned long>(pid), 3);
        if (client == 0)
            continue;
        XTopLevel top;
        top.window = client;
        top.frame = frames[i];
        top.stackIndex = static_cast<int>(i);
        top.name = impl_->name(client);
        XWindowAttributes attributes{};
        // If the client vanished after it was found, the entry is still added, unmapped and with
        // zero geometry.
        if (XGetWindowAttributes(display, client, &attributes) != 0) {
            // IsViewable needs every ancestor mapped too, so a client inside an unmapped frame
            // counts as not mapped.
            top.mapped = attributes.map_state == IsViewable;
            top.width = attributes.width;
            top.height = attributes.height;
            Window child = 0;
            // Translating the client's origin to the root gives the client area's screen position,
            // inside any frame decorations.
            XTranslateCoordinates(display, client, root, 0, 0, &top.x, &top.y, &child);
        }
        result.push_back(top);
    }
    return result;
}

std::vector<std::string> XServer::mappedNames(pid_t pid)
{
    std::vector<std::string> names;
    for (const XTopLevel &top : topLevels(pid))
        if (top.mapped)
            names.push_back(top.name);
    // Sorting lets callers compare against a fixed expected list; duplicate names are kept.
    std::sort(names.begin(), names.end());
    return names;
}

XTopLevel XServer::find(pid_t pid, const std::string &name)
{
    // The first match in bottom-to-top order wins. When nothing matches, the default XTopLevel
    // comes back with window 0.
    for (const XTopLevel &top : topLevels(pid))
        if (top.name == name)
            return top;
    return {};
}

long XServer::pixel(unsigned long window, int x, int y)
{
    // A 1x1 read. It returns null when the server refuses the area, and the error handler drops
    // that error.
    XImage *image = XGetImage(impl_->display, window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr)
        return -1;
    // The low 24 bits are taken as 0xRRGGBB.
    const long value = static_cast<long>(XGetPixel(image, 0, 0) & 0xFFFFFF);
    XDestroyImage(image);
    return value;
}

void XServer::sendDeleteWindow(unsigned long window)
{
    // Zero-initialised, so unused data slots are 0. With no event mask, XSendEvent delivers to the
    // client that created the window, which is where a window manager's close request goes.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = impl_->atom("WM_PROTOCOLS");
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(impl_->atom("WM_DELETE_WINDOW"));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(impl_->display, window, False, NoEventMask, &event);
    XFlush(impl_->display);
}

void XServer::requestResize(unsigned long window, int width, int height)
{
    // _NET_MOVERESIZE_WINDOW with the width and height flags, from a pager
    // (source 2): the window manager resizes the frame itself.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = impl_->atom("_NET_MOVERESIZE_WINDOW");
    event.xclient.format = 32;
    // Per _NET_MOVERESIZE_WINDOW: gravity 0 in bits 0-7, width and height present in bits 10 and
    // 11, source 2 in bits 12-15. That is 1024 + 2048 + 8192 = 11264. x and y (l[1], l[2]) are not
    // flagged.
    event.xclient.data.l[0] = (1 << 10) | (1 << 11) | (2 << 12);
    event.xclient.data.l[3] = width;
    event.xclient.data.l[4] = height;
    // Messages to the window manager go to the root with the substructure masks, which the window
    // manager selects.
    XSendEvent(impl_->display, DefaultRootWindow(impl_->display), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(impl_->display);
}

bool XServer::hasWindowState(unsigned long window, const char *state)
{
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char *data = nullptr;
    bool found = false;
    // At most 64 atoms of type ATOM are read; a state past the 64th is not found.
    if (XGetWindowProperty(impl_->display, window, impl_->atom("_NET_WM_STATE"), 0, 64, False, XA_ATOM, &type,
                           &format, &items, &after, &data) == Success &&
        data != nullptr && format == 32) {
        const Atom wanted = impl_->atom(state);
        const auto *atoms = reinterpret_cast<const Atom *>(data);
        found = std::find(atoms, atoms + items, wanted) != atoms + items;
    }
    if (data != nullptr)
        XFree(data);
    return found;
}

XArea XServer::area(unsigned long window)
{
    XArea result;
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(impl_->display, window, &attributes) == 0)
        return result;
    Window child = 0;
    // Translating (-border, -border) gives the outer top-left corner. With border 1 and width 500,
    // the reported width is 502 and the origin sits one pixel up and left of the inside.
    XTranslateCoordinates(impl_->display, window, DefaultRootWindow(impl_->display), -attributes.border_width,
                          -attributes.border_width, &result.x, &result.y, &child);
    result.width = attributes.width + 2 * attributes.border_width;
    result.height = attributes.height + 2 * attributes.border_width;
    return result;
}

bool XServer::pointerDrag(const std::vector<std::pair<int, int>> &points)
{
    if (points.empty())
        return false;
    // Builds one xdotool command line, run by the shell. For the points (10,20) and (30,40) it is:
    // xdotool mousemove 10 20 sleep 0.2 mousedown 1 sleep 0.2 mousemove 30 40 sleep 0.2 mouseup 1.
    // Only exit status 0 gives true.
    std::string command = "xdotool";
    const auto moveTo = [&](const std::pair<int, int> &point) {
        command += " mousemove " + std::to_string(point.first) + " " + std::to_string(point.second) + " sleep 0.2";
    };
    moveTo(points.front());
    command += " mousedown 1 sleep 0.2";
    for (size_t i = 1; i < points.size(); ++i)
        moveTo(points[i]);
    command += " mouseup 1";
    return std::system(command.c_str()) == 0;
}

void XServer::moveWindow(unsigned long window, int x, int y)
{
    XMoveWindow(impl_->display, window, x, y);
    // The sync makes the server carry out the move before this returns, so a read right after sees
    // it.
    XSync(impl_->display, False);
}

void XServer::ownSystemTray(bool own)
{
    Display *display = impl_->display;
    // The selection is named per screen: screen 0 gives _NET_SYSTEM_TRAY_S0.
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
    if (own && impl_->trayOwner == 0) {
        // An unmapped 1x1 window is enough to own the selection.
        impl_->trayOwner = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(display, impl_->atom(name.c_str()), impl_->trayOwner, CurrentTime);
    } else if (!own && impl_->trayOwner != 0) {
        // The X server gives up a selection when its owner window is destroyed.
        XDestroyWindow(display, impl_->trayOwner);
        impl_->trayOwner = 0;
    }
    XSync(display, False);
}

void XServer::sync()
{
    XSync(impl_->display, False);
}

// ---- system tray ------------------------------------------------------------------------

SystemTray::SystemTray(bool keepIconsOnExit) : keepIconsOnExit_(keepIconsOnExit)
{
    // A connection of its own, so that closing it in the destructor removes the tray just as a
    // tray's exit would. If the connection fails, everything stays 0 and serve returns the empty
    // list.
    Display *display = XOpenDisplay(nullptr);
    display_ = display;
    if (display == nullptr)
        return;
    const Window root = DefaultRootWindow(display);
    // An unmapped, off-screen window that only owns the selection and receives dock requests.
    manager_ = XCreateSimpleWindow(display, root, -10, -10, 1, 1, 0, 0, 0);
    // The strip the icons sit in: a window no window manager frames.
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = 0x202020;
    strip_ = XCreateWindow(display, root, 0, 0, 200, 24, 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect | CWBackPixel, &attributes);
    XMapWindow(display, strip_);
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
    const Atom selection = XInternAtom(display, name.c_str(), False);
    // Taking the selection, then broadcasting MANAGER on the root with timestamp, selection atom
    // and owner, tells clients waiting for a tray that one has appeared.
    XSetSelectionOwner(display, selection, manager_, CurrentTime);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = root;
    event.xclient.message_type = XInternAtom(display, "MANAGER", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = static_cast<long>(selection);
    event.xclient.data.l[2] = static_cast<long>(manager_);
    XSendEvent(display, root, False, StructureNotifyMask, &event);
    XSync(display, False);
}

SystemTray::~SystemTray()
{
    if (display_ != nullptr)
        XCloseDisplay(static_cast<Display *>(display_));
}

std::vector<unsigned long> SystemTray::serve()
{
    auto *display = static_cast<Display *>(display_);
    if (display == nullptr)
        return icons_;
    const Atom opcode = XInternAtom(display, "_NET_SYSTEM_TRAY_OPCODE", False);
    // The sync brings in everything already sent, and the loop drains the queue without blocking.
    // Other events are dropped.
    XSync(display, False);
    while (XPending(display) > 0) {
        XEvent event{};
        XNextEvent(display, &event);
        // SYSTEM_TRAY_REQUEST_DOCK (0) with the icon's window.
        if (event.type != ClientMessage || event.xclient.message_type != opcode || event.xclient.data.l[1] != 0)
            continue;
        const Window icon = static_cast<Window>(event.xclient.data.l[2]);
        // Save-set windows are reparented to the root and mapped when this connection closes; the
        // others go with the strip.
        if (keepIconsOnExit_)
            XAddToSaveSet(display, icon);
        // Icons sit 24 pixels apart in order of docking, so the third icon goes at x=48.
        XReparentWindow(display, icon, strip_, 24 * static_cast<int>(icons_.size()), 0);
        XMapWindow(display, icon);
        icons_.push_back(icon);
    }
    // The reparent and map are done before the list is returned.
    XSync(display, False);
    return icons_;
}

// ---- window manager ---------------------------------------------------------------------

WindowManager::WindowManager()
{
    // The child asks to be killed when its parent dies. The getppid check covers a parent that
    // died before the prctl took effect. Output goes to /dev/null, and exit code 127 means exec
    // failed.
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(1);
        const int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, STDOUT_FILENO);
        dup2(devNull, STDERR_FILENO);
        execlp("openbox", "openbox", "--sm-disable", static_cast<char *>(nullptr));
        _exit(127);
    }
    // When fork fails, pid_ stays -1, so running() is false.
    if (child < 0)
        return;
    pid_ = child;
    // Running once it frames a window. It announces itself on the root
    // window early in its start-up and drops the map requests that come
    // before the start-up is done (on a loaded machine, many seconds later):
    // the probe window asks again until it is framed.
    Display *display = XOpenDisplay(nullptr);
    bool managing = false;
    Window probe = 0;
    int looks = 0;
    // Polls every 50 ms for up to 60 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (display != nullptr && !managing && std::chrono::steady_clock::now() < deadline) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char *data = nullptr;
        // Announced once _NET_SUPPORTING_WM_CHECK holds one window.
        const bool announced = XGetWindowProperty(display, DefaultRootWindow(display),
                                                  XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False), 0, 1,
                                                  False, XA_WINDOW, &type, &format, &items, &after, &data) == Success &&
                               items == 1;
        if (data != nullptr)
            XFree(data);
        if (announced && probe == 0)
            probe = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
        XWindowAttributes attributes{};
        // Under a window manager, a map request is redirected, so the probe becomes viewable only
        // once the manager has framed and mapped it.
        managing = probe != 0 && XGetWindowAttributes(display, probe, &attributes) != 0 &&
                   attributes.map_state == IsViewable;
        // The remap runs on looks 1, 6, 11 and so on, about every 250 ms, repeating requests a
        // starting openbox may have dropped.
        if (probe != 0 && !managing && ++looks % 5 == 1) {
            XUnmapWindow(display, probe);
            XMapWindow(display, probe);
        }
        if (!managing)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        int status = 0;
        // An openbox that exited is reaped here; pid_ -1 ends the wait and means not running.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
    }
    if (display != nullptr && probe != 0) {
        XDestroyWindow(display, probe);
        XSync(display, False);
    }
    if (display != nullptr)
        XCloseDisplay(display);
    // A timeout, or no display, leaves openbox not managing: it is stopped and reaped so running()
    // reports false.
    if (!managing && pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

WindowManager::~WindowManager()
{
    // Nothing to stop when openbox never started or was already reaped.
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
}

}  // namespace panel_test
