// Asks every window of one process (by _NET_WM_PID) whose title starts with the given
// text to close, the way a window manager's close button does (WM_DELETE_WINDOW), so a
// test can end a program's GUI loop from outside while other tests' windows share the
// display. A program that has logged its window may not have titled or shown it yet, so
// the display is looked at again until such a window is there, for at most a minute.
// Exits 0 once at least one window was asked, 1 (and says so) when none came.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// The window's title: _NET_WM_NAME (UTF-8, as GTK sets it), else WM_NAME.
std::string title_of(Display* display, Window window) {
    Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(display, window, net_wm_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr) {
        title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
        return title;
    }
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name != nullptr) {
        title = name;
        XFree(name);
    }
    return title;
}

long pid_of(Display* display, Window window) {
    Atom net_wm_pid = XInternAtom(display, "_NET_WM_PID", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long pid = -1;
    if (XGetWindowProperty(display, window, net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr) {
        if (count == 1) pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
        XFree(data);
    }
    return pid;
}

int ask_to_close(Display* display, Window window, long pid, const std::string& prefix, Atom protocols,
                 Atom delete_window) {
    int asked = 0;
    std::string name = title_of(display, window);
    {
        if (!name.empty() && name.compare(0, prefix.size(), prefix) == 0 && pid_of(display, window) == pid) {
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = window;
            event.xclient.message_type = protocols;
            event.xclient.format = 32;
            event.xclient.data.l[0] = static_cast<long>(delete_window);
            event.xclient.data.l[1] = CurrentTime;
            XSendEvent(display, window, False, NoEventMask, &event);
            ++asked;
        }
    }
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count; ++i) asked += ask_to_close(display, children[i], pid, prefix, protocols, delete_window);
        if (children != nullptr) XFree(children);
    }
    return asked;
}

// Windows of other programs come and go while the tree is walked: a request about one that
// is gone fails (BadWindow), which says nothing of the window looked for. Xlib's default
// handler would end this program on it, before it asked the window it came for.
int ignore_error(Display*, XErrorEvent*) { return 0; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: close_window pid title-prefix\n");
        return 2;
    }
    long pid = std::strtol(argv[1], nullptr, 10);
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return 3;
    XSetErrorHandler(ignore_error);
    Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int asked = 0;
    while ((asked = ask_to_close(display, DefaultRootWindow(display), pid, argv[2], protocols, delete_window)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    XSync(display, False);
    XCloseDisplay(display);
    if (asked == 0) std::fprintf(stderr, "close_window: no window of process %ld titled \"%s...\" within 60 s\n", pid, argv[2]);
    return asked > 0 ? 0 : 1;
}
