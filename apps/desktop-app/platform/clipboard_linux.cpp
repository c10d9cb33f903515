// The Linux stand-in: the X11 CLIPBOARD selection. X has no clipboard sequence number, so each
// owner change that XFixes reports counts as one. Every request runs on one thread that owns
// the connection, drains the pending events first (so the count is current) and serves the
// selection while the agent owns it (after a redaction).
#include "platform/clipboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <unistd.h>
// Xlib names its result type Status, as a macro.
#undef Status

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "base/secret.hpp"
#include "base/text.hpp"
#include "platform/shared_library.hpp"

namespace tessaryn::platform {
namespace {

using namespace std::chrono_literals;

// How long a read waits for the owner's answer, as long as the Win32 open retries may take.
constexpr auto selection_wait = 550ms;

// The functions of Xlib and XFixes used here, opened on first use: a process that never touches
// the clipboard (the proxy mode) does not load them.
struct X11Api {
  decltype(&::XChangeProperty) XChangeProperty = nullptr;
  decltype(&::XCloseDisplay) XCloseDisplay = nullptr;
  decltype(&::XConvertSelection) XConvertSelection = nullptr;
  decltype(&::XCreateSimpleWindow) XCreateSimpleWindow = nullptr;
  decltype(&::XDeleteProperty) XDeleteProperty = nullptr;
  decltype(&::XDestroyWindow) XDestroyWindow = nullptr;
  decltype(&::XExtendedMaxRequestSize) XExtendedMaxRequestSize = nullptr;
  decltype(&::XFixesQueryExtension) XFixesQueryExtension = nullptr;
  decltype(&::XFixesSelectSelectionInput) XFixesSelectSelectionInput = nullptr;
  decltype(&::XFlush) XFlush = nullptr;
  decltype(&::XFree) XFree = nullptr;
  decltype(&::XGetSelectionOwner) XGetSelectionOwner = nullptr;
  decltype(&::XGetWindowProperty) XGetWindowProperty = nullptr;
  decltype(&::XInternAtom) XInternAtom = nullptr;
  decltype(&::XMaxRequestSize) XMaxRequestSize = nullptr;
  decltype(&::XNextEvent) XNextEvent = nullptr;
  decltype(&::XOpenDisplay) XOpenDisplay = nullptr;
  decltype(&::XPending) XPending = nullptr;
  decltype(&::XSelectInput) XSelectInput = nullptr;
  decltype(&::XSendEvent) XSendEvent = nullptr;
  decltype(&::XSetSelectionOwner) XSetSelectionOwner = nullptr;
  decltype(&::XSync) XSync = nullptr;
};

// None when either library or one of its functions is missing.
const X11Api* x11_api() {
  // A function-local static: the libraries are opened and bound once, on the first call, and every
  // later call returns the same pointer. A failed load is remembered too, so it is not retried.
  static const X11Api* const api = []() -> const X11Api* {
    auto xlib = SharedLibrary::open("libX11.so.6");
    auto xfixes = SharedLibrary::open("libXfixes.so.3");
    if (!xlib || !xfixes) return nullptr;
    // The table is static so its pointers outlive this lambda. Binding stops at the first missing
    // symbol, and the whole table is then withheld.
    static X11Api loaded;
    const bool bound = xlib->bind(loaded.XChangeProperty, "XChangeProperty") &&
                       xlib->bind(loaded.XCloseDisplay, "XCloseDisplay") &&
                       xlib->bind(loaded.XConvertSelection, "XConvertSelection") &&
                       xlib->bind(loaded.XCreateSimpleWindow, "XCreateSimpleWindow") &&
                       xlib->bind(loaded.XDeleteProperty, "XDeleteProperty") &&
                       xlib->bind(loaded.XDestroyWindow, "XDestroyWindow") &&
                       xlib->bind(loaded.XExtendedMaxRequestSize, "XExtendedMaxRequestSize") &&
                       xfixes->bind(loaded.XFixesQueryExtension, "XFixesQueryExtension") &&
                       xfixes->bind(loaded.XFixesSelectSelectionInput, "XFixesSelectSelectionInput") &&
                       xlib->bind(loaded.XFlush, "XFlush") &&
                       xlib->bind(loaded.XFree, "XFree") &&
                       xlib->bind(loaded.XGetSelectionOwner, "XGetSelectionOwner") &&
                       xlib->bind(loaded.XGetWindowProperty, "XGetWindowProperty") &&
                       xlib->bind(loaded.XInternAtom, "XInternAtom") &&
                       xlib->bind(loaded.XMaxRequestSize, "XMaxRequestSize") &&
                       xlib->bind(loaded.XNextEvent, "XNextEvent") &&
                       xlib->bind(loaded.XOpenDisplay, "XOpenDisplay") &&
                       xlib->bind(loaded.XPending, "XPending") &&
                       xlib->bind(loaded.XSelectInput, "XSelectInput") &&
                       xlib->bind(loaded.XSendEvent, "XSendEvent") &&
                       xlib->bind(loaded.XSetSelectionOwner, "XSetSelectionOwner") &&
                       xlib->bind(loaded.XSync, "XSync");
    return bound ? &loaded : nullptr;
  }();
  return api;
}

// Only reached once x11_api() gave the libraries.
const X11Api& x11() { return *x11_api(); }

// Used when there is no X library or display. It reports an empty clipboard that never changes,
// refuses both writes with the shared failure messages, and lets every focus count as taking text.
class NoClipboard final : public ClipboardPort {
 public:
  std::uint32_t sequence_number() override { return 0; }
  bool has_unicode_text() override { return false; }
  std::optional<ClipboardText> read_unicode_text() override { return std::nullopt; }
  std::optional<ClipboardFileList> read_file_list() override { return std::nullopt; }
  Result<std::optional<std::uint32_t>> clear(std::uint32_t) override { return fail(clipboard_clear_failure); }
  Result<std::optional<std::uint32_t>> replace_text(std::uint32_t, std::string_view) override {
    return fail(clipboard_update_failure);
  }
  std::optional<ForegroundProcess> foreground_process() override { return std::nullopt; }
  bool focused_element_takes_text() override { return true; }
};

class X11Clipboard final : public ClipboardPort {
 public:
  // Returns null when the libraries, the display or the XFixes extension are missing; the display
  // is closed on that last failure. event_base is kept because XFixes event types are numbered
  // from it.
  static std::shared_ptr<X11Clipboard> open(ClipboardConnectionOptions options = {}) {
    if (x11_api() == nullptr) return nullptr;
    Display* display = x11().XOpenDisplay(nullptr);
    if (!display) return nullptr;
    int event_base = 0;
    int error_base = 0;
    if (!x11().XFixesQueryExtension(display, &event_base, &error_base)) {
      x11().XCloseDisplay(display);
      return nullptr;
    }
    return std::shared_ptr<X11Clipboard>(new X11Clipboard(display, event_base, std::move(options)));
  }

  // Raises the stop flag under the lock and writes to the pipe so the thread leaves its poll.
  // Joining comes before any X call, so the thread no longer uses the display when it is closed.
  // The agent's text is cleared before the connection goes.
  ~X11Clipboard() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake();
    thread_.join();
    text_.clear();
    x11().XDestroyWindow(display_, window_);
    x11().XCloseDisplay(display_);
    ::close(wake_pipe_[0]);
    ::close(wake_pipe_[1]);
  }

  // Called on the connection's thread after every owner change.
  void add_change_listener(std::function<void()>* listener) {
    // Stored as raw pointers, so the caller must keep each function alive until
    // remove_change_listener has returned.
    std::lock_guard lock(mutex_);
    listeners_.push_back(listener);
  }
  void remove_change_listener(std::function<void()>* listener) {
    std::lock_guard lock(mutex_);
    std::erase(listeners_, listener);
  }

  // Read on the connection's thread, which drains pending events before each request. The count
  // therefore includes every owner change the server had reported up to that moment.
  std::uint32_t sequence_number() override {
    return run([this] { return sequence_; });
  }

  bool has_unicode_text() override {
    return run([this] {
      // While the agent owns the selection it holds text itself. Otherwise the owner is asked for
      // its TARGETS, and no owner, or no answer within the wait, counts as no text.
      if (owned()) return true;
      auto targets = convert(atom("TARGETS"));
      if (!targets) return false;
      // TARGETS arrives as format 32, which Xlib hands back as one long per atom. The byte count
      // divided by sizeof(Atom) is therefore the number of targets.
      const auto* atoms = reinterpret_cast<const Atom*>(targets->data());
      for (std::size_t i = 0; i < targets->size() / sizeof(Atom); ++i)
        if (atoms[i] == atom("UTF8_STRING") || atoms[i] == XA_STRING) return true;
      return false;
    });
  }

  std::optional<ClipboardText> read_unicode_text() override {
    return run([this]() -> std::optional<ClipboardText> {
      // The count is taken before the transfer, so a change during the read makes the returned
      // sequence stale, and a later clear or replace_text with it does nothing.
      const std::uint32_t sequence = sequence_;
      std::optional<std::string> bytes;
      if (owned()) {
        bytes = std::string(text_.expose());
      } else {
        bytes = convert(atom("UTF8_STRING"));
      }
      if (!bytes) return std::nullopt;
      // Adopted at once, so from here the copied bytes live in the wiping type.
      SecretString text = SecretString::adopt(std::move(*bytes));
      // The same limits as a Unicode text block: strict decoding, at most 0x80000 UTF-16 units.
      auto wide = utf8_to_utf16(text.expose());
      // Mirrors the block limit: n units plus the NUL must fit in 0x100002 bytes, so 0x80000 units
      // pass and 0x80001 (0x100004 bytes) do not. Ill-formed UTF-8 is refused too, and the
      // temporary UTF-16 copy is zeroed on both paths.
      if (!wide || (wide->size() + 1) * 2 > clipboard_max_text_block) {
        if (wide) std::fill(wide->begin(), wide->end(), u'\0');
        return std::nullopt;
      }
      std::fill(wide->begin(), wide->end(), u'\0');
      // The text ends at the first NUL, as on Windows.
      const auto nul = text.expose().find('\0');
      // The cut comes after the size check, so the limit applies to the whole transfer, bytes
      // after a NUL included.
      if (nul != std::string_view::npos) text = SecretString(text.expose().substr(0, nul));
      return ClipboardText{std::move(text), sequence};
    });
  }

  std::optional<ClipboardFileList> read_file_list() override {
    return run([this]() -> std::optional<ClipboardFileList> {
      // The agent only ever puts text on the clipboard, so while it owns the selection there is no
      // file list to read.
      if (owned()) return std::nullopt;
      const std::uint32_t sequence = sequence_;
      auto bytes = convert(atom("text/uri-list"));
      if (!bytes) return std::nullopt;
      auto list = parse_uri_list(*bytes);
      if (list) list->sequence = sequence;
      return list;
    });
  }

  Result<std::optional<std::uint32_t>> clear(std::uint32_t sequence) override {
    return run([this, sequence]() -> Result<std::optional<std::uint32_t>> {
      // A count that moved since the caller read the clipboard means another copy happened. The
      // empty optional reports that nothing was done.
      if (sequence_ != sequence) return std::optional<std::uint32_t>{};
      // Taken before the test hook runs, so a copy the hook makes carries a later time and
      // prevails over this take.
      const Time taken = take_time();
      if (options_.between_check_and_take) options_.between_check_and_take();
      x11().XSetSelectionOwner(display_, atom("CLIPBOARD"), None, taken);
      text_.clear();
      // A remaining owner means the server refused the take because someone became owner after the
      // recorded time. That is reported like a stale sequence, not as an error.
      if (x11().XGetSelectionOwner(display_, atom("CLIPBOARD")) != None) return std::optional<std::uint32_t>{};
      // Waits until XFixes reports this very change, so sequence_ then counts it and the number
      // returned is the one the caller compares next.
      if (!await_own_change(sequence, None)) return fail(clipboard_clear_failure);
      return std::optional<std::uint32_t>(sequence_);
    });
  }

  Result<std::optional<std::uint32_t>> replace_text(std::uint32_t sequence, std::string_view text) override {
    return run([this, sequence, text]() -> Result<std::optional<std::uint32_t>> {
      if (sequence_ != sequence) return std::optional<std::uint32_t>{};
      const Time taken = take_time();
      if (options_.between_check_and_take) options_.between_check_and_take();
      // Stored before the take, because other programs may request the text as soon as ownership
      // is granted, and those requests are served from text_ while await_own_change handles
      // events.
      text_ = SecretString(text);
      x11().XSetSelectionOwner(display_, atom("CLIPBOARD"), window_, taken);
      // A refused take leaves the clipboard to its newer owner. The stored text is dropped so
      // owned() stays false.
      if (x11().XGetSelectionOwner(display_, atom("CLIPBOARD")) != window_) {
        text_.clear();
        return std::optional<std::uint32_t>{};
      }
      if (!await_own_change(sequence, window_)) {
        text_.clear();
        return fail(clipboard_update_failure);
      }
      return std::optional<std::uint32_t>(sequence_);
    });
  }

  std::optional<ForegroundProcess> foreground_process() override {
    return run([this]() -> std::optional<ForegroundProcess> {
      // The root window's _NET_ACTIVE_WINDOW names the active window, and that window's
      // _NET_WM_PID names its process. Any missing or malformed property yields no answer.
      auto active = window_property(DefaultRootWindow(display_), atom("_NET_ACTIVE_WINDOW"), XA_WINDOW);
      if (!active || active->size() < sizeof(long)) return std::nullopt;
      // Xlib returns format-32 items as longs, so the window id is read as a long.
      const Window window = static_cast<Window>(*reinterpret_cast<const long*>(active->data()));
      if (window == None) return std::nullopt;
      auto pid = window_property(window, atom("_NET_WM_PID"), XA_CARDINAL);
      if (!pid || pid->size() < sizeof(long)) return std::nullopt;
      const long id = *reinterpret_cast<const long*>(pid->data());
      // Only ids that fit the 32-bit field are kept; 0 and negative values are refused.
      if (id <= 0 || id > static_cast<long>(UINT32_MAX)) return std::nullopt;
      ForegroundProcess foreground{static_cast<std::uint32_t>(id), std::nullopt};
      std::error_code ec;
      // The executable's name comes from the /proc link. When the link cannot be read, the process
      // id is still returned, without a name.
      const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(id) + "/exe", ec);
      if (ec) return foreground;
      std::string name = ascii_lower(exe.filename().string());
      if (!name.empty()) foreground.image_name = std::move(name);
      return foreground;
    });
  }

  bool focused_element_takes_text() override { return true; }

 private:
  X11Clipboard(Display* display, int event_base, ClipboardConnectionOptions options)
      : display_(display), event_base_(event_base), options_(std::move(options)) {
    // The window is never mapped. It only owns the selection, receives converted properties and
    // gets the XFixes events.
    window_ = x11().XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    // PropertyChangeMask is needed because INCR transfers and server_time() both wait for
    // PropertyNotify on this window.
    x11().XSelectInput(display_, window_, PropertyChangeMask);
    x11().XFixesSelectSelectionInput(display_, window_, atom("CLIPBOARD"),
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    // The round trip ensures the selection input is registered before the time is taken, so no
    // owner change can fall in between unseen.
    x11().XSync(display_, False);
    // What the clipboard held before this connection saw a change was set before now.
    owner_time_ = server_time();
    // Without a pipe, wake() does nothing, and the loop relies on its one-second poll timeout;
    // poll skips the negative descriptor.
    if (::pipe(wake_pipe_) != 0) wake_pipe_[0] = wake_pipe_[1] = -1;
    // The thread starts last, once every member it reads is set.
    thread_ = std::thread([this] { loop(); });
  }

  Atom atom(const char* name) { return x11().XInternAtom(display_, name, False); }
  // The owner query also catches a loss of ownership whose SelectionClear has not been handled
  // yet.
  bool owned() { return !text_.empty() && x11().XGetSelectionOwner(display_, atom("CLIPBOARD")) == window_; }

  // Runs `fn` on the connection's thread and waits for it.
  template <class F>
  auto run(F fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    // The caller blocks on the future until the connection's thread runs the task, so the task
    // queued by reference stays alive while it runs. The result or exception comes back through
    // the future.
    std::packaged_task<R()> task(std::move(fn));
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      requests_.emplace_back([&task] { task(); });
    }
    wake();
    return result.get();
  }

  void wake() {
    const char byte = 1;
    // One byte per wake-up is enough, since the loop only needs the pipe readable and drains up to
    // 64 bytes at a time.
    if (wake_pipe_[1] >= 0) (void)::write(wake_pipe_[1], &byte, 1);
  }

  void loop() {
    for (;;) {
      // Events are handled before the stop check and before each request, so sequence_ is current
      // whenever a request reads it.
      drain_events();
      std::deque<std::function<void()>> requests;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        requests.swap(requests_);
      }
      for (auto& request : requests) {
        // The sync round trip brings events the server produced before this request into the
        // queue, such as another program's copy, so they are counted before the request runs.
        x11().XSync(display_, False);
        drain_events();
        request();
      }
      // After running requests the loop turns at once, to pick up any queued meanwhile, instead of
      // sleeping.
      if (!requests.empty()) continue;
      pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
      // Sleeps only when Xlib has nothing buffered, since poll on the socket cannot see events
      // Xlib has already read. The one-second timeout bounds the sleep when no wake-up comes.
      if (x11().XPending(display_) == 0) ::poll(fds, 2, 1000);
      // Empties the pipe so the next poll blocks again.
      if (fds[1].revents & POLLIN) {
        char buffer[64];
        (void)::read(wake_pipe_[0], buffer, sizeof buffer);
      }
    }
  }

  void drain_events() {
    while (x11().XPending(display_) > 0) {
      XEvent event;
      x11().XNextEvent(display_, &event);
      handle(event);
    }
  }

  void handle(XEvent& event) {
    // XFixes event types are offsets from the extension's event base. Every owner change bumps the
    // count, the agent's own takes included.
    if (event.type == event_base_ + XFixesSelectionNotify) {
      const auto& change = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
      ++sequence_;
      owner_time_ = change.selection_timestamp;
      last_owner_ = change.owner;
      // Under the lock, so that a listener being removed is never called afterwards.
      std::lock_guard lock(mutex_);
      for (auto* listener : listeners_) (*listener)();
    } else if (event.type == SelectionRequest) {
      serve(event.xselectionrequest);
    } else if (event.type == SelectionClear) {
      // Another client became owner, so the agent stops serving its text.
      text_.clear();
    }
  }

  // Answers another program's request for the text the agent put on the clipboard.
  void serve(const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = request.display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    // A requestor that names no property gets the answer in a property named after the target, the
    // ICCCM fallback.
    const Atom property = request.property == None ? request.target : request.property;
    const Atom utf8 = atom("UTF8_STRING");
    if (!text_.empty() && request.target == atom("TARGETS")) {
      // TARGETS lists the four forms served below, written as 32-bit atoms.
      const Atom targets[] = {atom("TARGETS"), utf8, XA_STRING, atom("text/plain;charset=utf-8")};
      x11().XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(targets), 4);
      reply.property = property;
    } else if (!text_.empty() && (request.target == utf8 || request.target == XA_STRING ||
                                  request.target == atom("text/plain;charset=utf-8"))) {
      // Large texts would need the incremental transfer; the server's request limit covers the
      // texts the agent writes (redactions of at most 1 MiB).
      const auto max_bytes = static_cast<std::size_t>(x11().XExtendedMaxRequestSize(display_) ? x11().XExtendedMaxRequestSize(display_)
                                                                                         : x11().XMaxRequestSize(display_)) * 4 - 1024;
      // The limit is the request size in 4-byte units, times 4, less 1024 bytes of headroom. With
      // 262144 units that is 1048576 - 1024 = 1047552 bytes. A longer text is answered with
      // property None.
      if (text_.size() <= max_bytes) {
        x11().XChangeProperty(display_, request.requestor, property, request.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text_.expose().data()),
                        static_cast<int>(text_.size()));
        reply.property = property;
      }
    }
    // The SelectionNotify is sent in every case, with property None for an unsupported target or
    // an oversized text, so the requestor gets an answer either way.
    x11().XSendEvent(display_, request.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
    x11().XFlush(display_);
  }

  // Waits (bounded) until XFixes reports the change the agent just made (the new owner is
  // `owner`). Events are taken one at a time up to that change: another program's copy queued
  // right behind it must keep a number of its own, or it would pass for the agent's write and
  // never be inspected.
  bool await_own_change(std::uint32_t before, Window owner) {
    // Syncing first means the server has processed the take, and any XFixes event for it is
    // already on its way.
    x11().XSync(display_, False);
    const auto until = std::chrono::steady_clock::now() + selection_wait;
    // Both must hold: the count has moved past `before`, and the latest owner is the one just set.
    // An unrelated change alone does not end the wait.
    auto seen = [&] { return sequence_ != before && last_owner_ == owner; };
    while (!seen()) {
      while (!seen() && x11().XPending(display_) > 0) {
        XEvent event;
        x11().XNextEvent(display_, &event);
        handle(event);
      }
      if (seen()) break;
      if (std::chrono::steady_clock::now() >= until) return false;
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      // Polls in 10 ms steps until the 550 ms deadline passes, then reports failure.
      if (x11().XPending(display_) == 0) ::poll(&fd, 1, 10);
    }
    return true;
  }

  Time take_time() const { return options_.takes_at_current_time ? CurrentTime : owner_time_; }

  // The server's time now: X tells it only with an event, here the change of a property of
  // the connection's own window. CurrentTime when no answer comes.
  Time server_time() {
    const Atom property = atom("TESSARYN_CLIPBOARD_TIME");
    // Appending zero bytes leaves the property unchanged, but the server still sends a
    // PropertyNotify carrying its timestamp.
    x11().XChangeProperty(display_, window_, property, XA_STRING, 8, PropModeAppend, nullptr, 0);
    x11().XFlush(display_);
    const auto until = std::chrono::steady_clock::now() + selection_wait;
    while (std::chrono::steady_clock::now() < until) {
      while (x11().XPending(display_) > 0) {
        XEvent event;
        x11().XNextEvent(display_, &event);
        // Other events met while waiting are handled as usual, so none is lost.
        if (event.type == PropertyNotify && event.xproperty.window == window_ && event.xproperty.atom == property)
          return event.xproperty.time;
        handle(event);
      }
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&fd, 1, 10);
    }
    return CurrentTime;
  }

  std::optional<std::string> window_property(Window window, Atom property, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // Asks for exactly one 32-bit item of the given type; a property of another type or shape
    // yields nothing.
    if (x11().XGetWindowProperty(display_, window, property, 0, 1, False, type, &actual, &format, &items, &after, &data) !=
            Success ||
        !data)
      return std::nullopt;
    std::optional<std::string> out;
    // Xlib returns format-32 data as longs, so sizeof(long) bytes hold the one item.
    if (actual == type && format == 32 && items == 1) out = std::string(reinterpret_cast<const char*>(data), sizeof(long));
    x11().XFree(data);
    return out;
  }

  // Xlib's copy of a property is copied content: wiped before Xlib frees it.
  void free_property(unsigned char* data, unsigned long items, int format) {
    // Format 32 takes a long per item in Xlib's copy, so with 8-byte longs 3 items wipe 24 bytes,
    // not 12.
    const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
    wipe_memory(data, items * unit);
    x11().XFree(data);
  }

  // Reads the whole property, wiping the server's copy; INCR transfers are followed.
  std::optional<std::string> take_property(Atom property, bool* incremental) {
    std::string out;
    Atom actual = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // Asks for up to 0x1FFFFFFF 32-bit units, beyond any accepted text. The delete flag is False
    // because the property is deleted separately below.
    if (x11().XGetWindowProperty(display_, window_, property, 0, 0x1FFFFFFF, False, AnyPropertyType, &actual, &format, &items,
                           &after, &data) != Success)
      return std::nullopt;
    // The owner announced an incremental transfer. Deleting the property tells the owner to send
    // the first chunk, and the empty string returned here is ignored by convert().
    if (actual == atom("INCR")) {
      if (data) free_property(data, items, format);
      *incremental = true;
      x11().XDeleteProperty(display_, window_, property);
      x11().XFlush(display_);
      return std::string();
    }
    if (data) {
      const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
      out.append(reinterpret_cast<const char*>(data), items * unit);
      free_property(data, items, format);
    }
    // None means the property did not exist. Otherwise deleting it tells an incremental owner to
    // send the next chunk.
    if (actual == None) return std::nullopt;
    x11().XDeleteProperty(display_, window_, property);
    x11().XFlush(display_);
    return out;
  }

  // Appends to a buffer of copied content; the buffer it outgrows is wiped, not just freed.
  static void append_wiped(std::string& to, std::string_view more) {
    // Grows by hand instead of letting std::string reallocate, so the outgrown buffer is wiped
    // before it is released. The capacity at least doubles, which keeps the copies few.
    if (to.size() + more.size() > to.capacity()) {
      std::string larger;
      larger.reserve(std::max(to.capacity() * 2, to.size() + more.size()));
      larger.append(to);
      wipe(to);
      to = std::move(larger);
    }
    to.append(more);
  }

  // Asks the owner for the selection as `target` and waits for the answer, serving meanwhile.
  std::optional<std::string> convert(Atom target) {
    // No owner: nothing to convert and no wait.
    if (x11().XGetSelectionOwner(display_, atom("CLIPBOARD")) == None) return std::nullopt;
    const Atom property = atom("TESSARYN_CLIPBOARD");
    // Deleting first clears any leftover from an earlier transfer, so a new value on this property
    // belongs to this request.
    x11().XDeleteProperty(display_, window_, property);
    x11().XConvertSelection(display_, atom("CLIPBOARD"), target, property, window_, CurrentTime);
    x11().XFlush(display_);
    const auto until = std::chrono::steady_clock::now() + selection_wait;
    bool incremental = false;
    std::string collected;
    while (std::chrono::steady_clock::now() < until) {
      while (x11().XPending(display_) > 0) {
        XEvent event;
        x11().XNextEvent(display_, &event);
        // Once an INCR transfer has started, a further SelectionNotify is not taken as an answer;
        // the chunks arrive as PropertyNewValue events on the same property.
        if (event.type == SelectionNotify && event.xselection.requestor == window_ && !incremental) {
          if (event.xselection.property == None) return std::nullopt;
          auto data = take_property(property, &incremental);
          if (!incremental) return data;
        } else if (incremental && event.type == PropertyNotify && event.xproperty.window == window_ &&
                   event.xproperty.atom == property && event.xproperty.state == PropertyNewValue) {
          bool nested = false;
          auto chunk = take_property(property, &nested);
          if (!chunk) {
            wipe(collected);
            return std::nullopt;
          }
          // A zero-length chunk ends an incremental transfer.
          if (chunk->empty()) return collected;
          append_wiped(collected, *chunk);
          wipe(*chunk);
          // Collection stops past 4 * 0x100002 = 0x400008 bytes, and what was gathered is wiped.
          if (collected.size() > clipboard_max_text_block * 4) {
            wipe(collected);
            return std::nullopt;
          }
        } else {
          // Events outside this transfer are handled meanwhile, including other programs' requests
          // for the agent's own text.
          handle(event);
        }
      }
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&fd, 1, 10);
    }
    // The single 550 ms deadline covers the whole transfer. When it passes, partial data is wiped
    // and nothing is returned.
    wipe(collected);
    return std::nullopt;
  }

  Display* display_;
  int event_base_;
  Window window_ = None;
  // Starts at 1 and grows by one per XFixes owner change.
  std::uint32_t sequence_ = 1;  // touched on the connection's thread only
  // The server time of the owner change that `sequence_` counts, and its new owner: a take of
  // the selection carries that time, so the server refuses it once anything changed since.
  Time owner_time_ = CurrentTime;
  Window last_owner_ = None;
  ClipboardConnectionOptions options_;
  SecretString text_;           // what the agent put on the clipboard, while it owns it
  int wake_pipe_[2] = {-1, -1};
  std::mutex mutex_;
  bool stopping_ = false;
  std::deque<std::function<void()>> requests_;
  std::vector<std::function<void()>*> listeners_;
  std::thread thread_;
};

// Falls back to NoClipboard when X is unavailable, so callers always get a port.
std::shared_ptr<ClipboardPort> open_clipboard(ClipboardConnectionOptions options = {}) {
  if (auto x11 = X11Clipboard::open(std::move(options))) return x11;
  return std::make_shared<NoClipboard>();
}

}  // namespace

std::shared_ptr<ClipboardPort> system_clipboard() {
  // Opened once, on the first call, and every caller shares this one connection.
  static const std::shared_ptr<ClipboardPort> clipboard = open_clipboard();
  return clipboard;
}

std::shared_ptr<ClipboardPort> open_clipboard_connection(ClipboardConnectionOptions options) {
  return open_clipboard(std::move(options));
}

Status run_clipboard_monitor(const ClipboardMonitorHandlers& handlers, ClipboardMonitorStop& stop) {
  // Only the X11 port can deliver change notifications. When the system clipboard fell back to
  // NoClipboard, the monitor fails at once.
  auto x11 = std::dynamic_pointer_cast<X11Clipboard>(system_clipboard());
  if (!x11) return fail("Clipboard change notifications were refused.");
  std::mutex mutex;
  std::condition_variable woken;
  bool changed = false;
  // Runs on the connection's thread and only sets a flag and wakes this thread. The handlers then
  // run here, because a port call made from the connection's own thread would wait on itself.
  std::function<void()> listener = [&] {
    std::lock_guard lock(mutex);
    changed = true;
    woken.notify_all();
  };
  x11->add_change_listener(&listener);
  // The waker only notifies, and stop.requested() is part of the wait predicate. A stop requested
  // before set_waker is therefore still seen at the first wait.
  stop.set_waker([&] {
    std::lock_guard lock(mutex);
    woken.notify_all();
  });
  if (handlers.ready) handlers.ready();
  std::unique_lock lock(mutex);
  auto next_tick = std::chrono::steady_clock::now() + 1s;
  while (!stop.requested()) {
    // Wakes on a change, a stop request or the one-second tick, whichever comes first.
    woken.wait_until(lock, next_tick, [&] { return changed || stop.requested(); });
    if (stop.requested()) break;
    // Several changes between rounds collapse into one call. A change that arrives while handlers
    // run sets the flag again and is handled in the next round.
    const bool update = std::exchange(changed, false);
    const bool tick = std::chrono::steady_clock::now() >= next_tick;
    if (tick) next_tick = std::chrono::steady_clock::now() + 1s;
    // The handlers run unlocked, so the listener on the connection's thread never waits for them.
    lock.unlock();
    if (update && handlers.clipboard_changed) handlers.clipboard_changed();
    if (tick && handlers.focus_recheck) handlers.focus_recheck();
    lock.lock();
  }
  lock.unlock();
  // The waker and the listener capture locals of this function, so both are unregistered before it
  // returns.
  stop.set_waker(nullptr);
  x11->remove_change_listener(&listener);
  return {};
}

}  // namespace tessaryn::platform
