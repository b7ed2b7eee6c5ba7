// xdnd_drop_target X Y WIDTH HEIGHT: a drop target of its own on the X server of DISPLAY, for the
// panel tests. It shows a window at that place that takes drops (XDND, version 5) and says what it
// sees on standard output, a line each:
//   ready             the window is shown and takes drops
//   over              a drag is over it and has been told that a copy is welcome
//   offer TYPE        a type the dropped data is offered in
//   data TYPE HEX     the data of each offered type, read from the drag's source, as hexadecimal
//   done              the drop is read and the source told; the program ends with status 0
// Anything that goes wrong ends it with status 1 and a line on standard error; so does a drop that
// has not come within 60 s.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

Display* display = nullptr;
Window window = 0;
const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);

Atom atom(const char* name) { return XInternAtom(display, name, False); }

std::string atomName(Atom a) {
  char* name = XGetAtomName(display, a);
  std::string result = name != nullptr ? name : "?";
  if (name != nullptr) XFree(name);
  return result;
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "xdnd_drop_target: %s\n", why.c_str());
  std::exit(1);
}

// The next event, waiting for it until the deadline.
XEvent nextEvent() {
  while (XPending(display) == 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) fail("no drop came within 60 s");
    pollfd connection{ConnectionNumber(display), POLLIN, 0};
    poll(&connection, 1, static_cast<int>(left.count()));
  }
  XEvent event;
  XNextEvent(display, &event);
  return event;
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void sendToSource(Window source, Atom type, long l1, long l2, long l3, long l4) {
  XEvent reply{};
  reply.xclient.type = ClientMessage;
  reply.xclient.display = display;
  reply.xclient.window = source;
  reply.xclient.message_type = type;
  reply.xclient.format = 32;
  reply.xclient.data.l[0] = static_cast<long>(window);
  reply.xclient.data.l[1] = l1;
  reply.xclient.data.l[2] = l2;
  reply.xclient.data.l[3] = l3;
  reply.xclient.data.l[4] = l4;
  XSendEvent(display, source, False, NoEventMask, &reply);
  XSync(display, False);
}

// The types a drag offers: three in its enter message, or all of them in its source's type list.
std::vector<Atom> offeredTypes(const XClientMessageEvent& enter) {
  const auto source = static_cast<Window>(enter.data.l[0]);
  std::vector<Atom> types;
  if ((enter.data.l[1] & 1) == 0) {
    for (int i = 2; i < 5; ++i) {
      if (enter.data.l[i] != None) types.push_back(static_cast<Atom>(enter.data.l[i]));
    }
    return types;
  }
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* value = nullptr;
  if (XGetWindowProperty(display, source, atom("XdndTypeList"), 0, 1024, False, XA_ATOM, &actualType, &format, &count,
                         &after, &value) != Success || value == nullptr) {
    fail("the source's type list could not be read");
  }
  const auto* list = reinterpret_cast<const Atom*>(value);
  types.assign(list, list + count);
  XFree(value);
  return types;
}

// The dropped data in `type`, asked of the source through the drag's selection.
std::string dropData(Atom type, Time time) {
  const Atom into = atom("WAYFERRY_DROP");
  XConvertSelection(display, atom("XdndSelection"), type, into, window, time);
  XFlush(display);
  for (;;) {
    const XEvent event = nextEvent();
    if (event.type != SelectionNotify) continue;
    if (event.xselection.property == None) fail("the source refused the type " + atomName(type));
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* value = nullptr;
    if (XGetWindowProperty(display, window, into, 0, 1 << 20, True, AnyPropertyType, &actualType, &format, &count, &after,
                           &value) != Success) {
      fail("the data in " + atomName(type) + " could not be read");
    }
    if (actualType == atom("INCR")) fail("the data in " + atomName(type) + " came in parts");
    std::string bytes;
    if (value != nullptr) {
      bytes.assign(reinterpret_cast<const char*>(value), count * static_cast<unsigned long>(format / 8));
      XFree(value);
    }
    return bytes;
  }
}

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char c : bytes) {
    text += digits[c >> 4];
    text += digits[c & 15];
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: xdnd_drop_target X Y WIDTH HEIGHT\n");
    return 2;
  }
  display = XOpenDisplay(nullptr);
  if (display == nullptr) fail("the display could not be opened");
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = WhitePixel(display, DefaultScreen(display));
  attributes.event_mask = StructureNotifyMask;
  window = XCreateWindow(display, DefaultRootWindow(display), std::atoi(argv[1]), std::atoi(argv[2]),
                         static_cast<unsigned>(std::atoi(argv[3])), static_cast<unsigned>(std::atoi(argv[4])), 0,
                         CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask,
                         &attributes);
  const long version = 5;
  XChangeProperty(display, window, atom("XdndAware"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&version), 1);
  XMapRaised(display, window);
  for (;;) {
    const XEvent event = nextEvent();
    if (event.type == MapNotify) break;
  }
  say("ready");

  const Atom copy = atom("XdndActionCopy");
  std::vector<Atom> types;
  bool over = false;
  for (;;) {
    const XEvent event = nextEvent();
    if (event.type != ClientMessage) continue;
    const XClientMessageEvent& message = event.xclient;
    const auto source = static_cast<Window>(message.data.l[0]);
    if (message.message_type == atom("XdndEnter")) {
      types = offeredTypes(message);
    } else if (message.message_type == atom("XdndPosition")) {
      // Accepted, as a copy, and more positions are welcome.
      sendToSource(source, atom("XdndStatus"), 3, 0, 0, static_cast<long>(copy));
      if (!over) say("over");
      over = true;
    } else if (message.message_type == atom("XdndLeave")) {
      over = false;
    } else if (message.message_type == atom("XdndDrop")) {
      const auto time = static_cast<Time>(message.data.l[2]);
      for (const Atom type : types) say("offer " + atomName(type));
      for (const Atom type : types) say("data " + atomName(type) + " " + hex(dropData(type, time)));
      sendToSource(source, atom("XdndFinished"), 1, static_cast<long>(copy), 0, 0);
      say("done");
      XCloseDisplay(display);
      return 0;
    }
  }
}
