// send_close WINDOW: asks an X window to close the way a window manager does when the close
// button is pressed (a WM_DELETE_WINDOW message), since no window manager runs under Xvfb.

#include <cstdlib>
#include <iostream>

#include <X11/Xlib.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: send_close WINDOW\n";
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::cerr << "send_close: cannot open the display\n";
        return 1;
    }
    const Window window = std::strtoul(argv[1], nullptr, 0);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XCloseDisplay(display);
    return 0;
}
