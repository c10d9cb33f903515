// Watches for a program's window to show its page, the same way for the floor and the agent,
// without help from either: it finds the viewable top-level window with a given title owned by a
// given process, then reads its pixels until they hold more colours than a blank or single-colour
// window does. A painted frame may still be a placeholder (a spinner, a view before its data), so
// it goes on reading frames for a settling time after that, takes the last one as the settled view
// and reports the first frame identical to it. It writes, each once:
//   mapped <milliseconds since the Unix epoch>
//   painted <milliseconds since the Unix epoch>
//   settled <milliseconds since the Unix epoch>
// and exits 0 after "settled", 1 on a timeout or without a display.
//
//   window-paint-watch <title> <pid> <timeout in ms> [<settling time in ms>, 2000 by default]
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

// Anti-aliased text alone gives dozens of shades; a window before its first frame has one or two.
constexpr std::size_t painted_colours = 16;

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Windows come and go while we look; a vanished window is simply not the one.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

std::string window_title(Display* display, Window window) {
  static const Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
  static const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type{};
  int format{};
  unsigned long count{}, after{};
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(display, window, net_wm_name, 0, 1024, False, utf8, &type, &format,
                         &count, &after, &data) == Success &&
      data != nullptr) {
    title.assign(reinterpret_cast<char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  if (title.empty()) {
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name != nullptr) title = name;
    if (name != nullptr) XFree(name);
  }
  return title;
}

long window_pid(Display* display, Window window) {
  static const Atom net_wm_pid = XInternAtom(display, "_NET_WM_PID", False);
  Atom type{};
  int format{};
  unsigned long count{}, after{};
  unsigned char* data = nullptr;
  long pid = -1;
  if (XGetWindowProperty(display, window, net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format,
                         &count, &after, &data) == Success &&
      data != nullptr && count == 1 && format == 32) {
    pid = *reinterpret_cast<long*>(data);
  }
  if (data != nullptr) XFree(data);
  return pid;
}

bool viewable(Display* display, Window window) {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(display, window, &attributes) &&
         attributes.map_state == IsViewable;
}

// The top-level windows: children of the root, and their children when a window manager
// reparents them into frames.
Window find_window(Display* display, const std::string& title, long pid) {
  Window root_return{}, parent{};
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) {
    return None;
  }
  Window found = None;
  for (unsigned i = 0; i < count && found == None; ++i) {
    Window candidates[8] = {children[i]};
    unsigned n = 1;
    Window* inner = nullptr;
    unsigned inner_count = 0;
    if (XQueryTree(display, children[i], &root_return, &parent, &inner, &inner_count)) {
      for (unsigned j = 0; j < inner_count && n < 8; ++j) candidates[n++] = inner[j];
    }
    for (unsigned j = 0; j < n && found == None; ++j) {
      if (window_title(display, candidates[j]) == title && window_pid(display, candidates[j]) == pid &&
          viewable(display, candidates[j])) {
        found = candidates[j];
      }
    }
    if (inner != nullptr) XFree(inner);
  }
  if (children != nullptr) XFree(children);
  return found;
}

struct Frame {
  bool painted = false;
  std::uint64_t hash = 0;  // of every pixel and the size: equal frames, equal hashes
};

std::optional<Frame> read_frame(Display* display, Window window) {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display, window, &attributes)) return std::nullopt;
  XImage* image = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes,
                            ZPixmap);
  if (image == nullptr) return std::nullopt;
  std::unordered_set<unsigned long> colours;
  std::uint64_t hash = 1469598103934665603ull ^ (static_cast<std::uint64_t>(image->width) << 32) ^
                       static_cast<std::uint64_t>(image->height);
  for (int y = 0; y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      if (colours.size() <= painted_colours) colours.insert(pixel);
      hash = (hash ^ pixel) * 1099511628211ull;
    }
  }
  XDestroyImage(image);
  return Frame{colours.size() > painted_colours, hash};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s <title> <pid> <timeout in ms> [<settling time in ms>]\n", argv[0]);
    return 2;
  }
  const std::string title = argv[1];
  const long pid = std::strtol(argv[2], nullptr, 10);
  const long long deadline = now_ms() + std::strtoll(argv[3], nullptr, 10);
  const long long settling = argc == 5 ? std::strtoll(argv[4], nullptr, 10) : 2000;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "window-paint-watch: no display\n");
    return 1;
  }
  XSetErrorHandler(ignore_errors);
  bool mapped = false;
  long long painted_at = -1;
  // Each change of the picture after the first painted frame: when it was first seen, and its hash.
  std::vector<std::pair<long long, std::uint64_t>> changes;
  while (now_ms() < deadline) {
    const long long at = now_ms();
    if (Window window = find_window(display, title, pid); window != None) {
      if (!mapped) {
        std::printf("mapped %lld\n", at);
        std::fflush(stdout);
        mapped = true;
      }
      if (auto frame = read_frame(display, window); frame && (frame->painted || painted_at >= 0)) {
        if (painted_at < 0) {
          // The frame was on screen no later than the moment this look began.
          painted_at = at;
          std::printf("painted %lld\n", at);
          std::fflush(stdout);
        }
        if (changes.empty() || changes.back().second != frame->hash) changes.emplace_back(at, frame->hash);
        if (at - changes.back().first >= settling) {
          // Still for the whole settling time: this is the settled view; the first look at the
          // same picture is when it first showed.
          const std::uint64_t settled = changes.back().second;
          for (const auto& [seen, hash] : changes) {
            if (hash != settled) continue;
            std::printf("settled %lld\n", seen);
            break;
          }
          std::fflush(stdout);
          XCloseDisplay(display);
          return 0;
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  XCloseDisplay(display);
  return 1;
}
