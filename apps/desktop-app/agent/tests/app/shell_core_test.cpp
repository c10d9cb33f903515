/*
 * Tests the shell core's page bridge, events, deep links and lifecycle against TestShell, a
 * ShellCore whose platform calls are recorded into maps and vectors and whose main thread is the
 * test itself. Work the core posts to the main thread waits in a queue until drain() or
 * drain_until() runs it, so each test chooses when replies, events and run events happen. Fixture
 * installs an invoke handler with three test commands and the hide-on-close window rule. Its
 * send() feeds one page message, joins any answering threads, drains, and returns what the pages
 * received. Records are guarded by record_mutex_ and the queue by queue_mutex_, so runtime threads
 * may post and record while the test reads.
 */
#include "shell/shell_core.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/deep_links.hpp"
#include "app/app_config.hpp"
#include "shell/app_pages.hpp"

namespace tessaryn {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using nlohmann::json;

// A shell whose "main thread" is the test: posted work waits in a queue until drain().
class TestShell final : public ShellCore {
 public:
  // One message handed to a page: the window label it went to and its wire text parsed back into
  // JSON.
  struct Delivery {
    std::string window;
    json message;
  };

  // The runtime is built before the base constructor runs, so a runtime failure throws here and no
  // shell is made; the default arguments are a launch with no extra parameters.
  TestShell(ShellBuilder builder, std::vector<std::string> start_arguments = {"tessaryn-desktop"})
      : ShellCore(std::move(builder), build_app_context(), std::move(start_arguments), runtime_or_throw()) {}
  // Stops the runtime while the queue and records still exist, since runtime threads may still
  // post or record into them.
  ~TestShell() override { shutdown_runtime(); }

  // Turns make_runtime's error result into an exception so the call can sit in a constructor's
  // initializer list.
  static std::unique_ptr<Runtime> runtime_or_throw() {
    auto runtime = make_runtime();
    if (!runtime) throw std::runtime_error(runtime.error());
    return std::move(*runtime);
  }

  // Runs posted work until none is left.
  std::size_t drain() {
    std::size_t ran = 0;
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(queue_mutex_);
        // Returns the count run, so a caller can tell an empty pass (0) from one that did work.
        if (queue_.empty()) return ran;
        // The task is taken under the lock but run outside it, because a task may post more work
        // and post_to_main takes the same mutex; work posted while it runs is picked up on the
        // next round.
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
      ++ran;
    }
  }

  // Drains until `done` holds; posted work may come from the runtime's threads.
  bool drain_until(const std::function<bool()>& done) {
    // A fixed 30-second limit keeps a test whose condition never holds from hanging; the limit is
    // checked after each round, so done is tested again after any work ran.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      // It waits only after a pass that ran nothing, for at most 50 ms or until post_to_main
      // signals a new task, so work from runtime threads is picked up without busy spinning.
      if (drain() == 0) {
        std::unique_lock lock(queue_mutex_);
        queue_changed_.wait_for(lock, std::chrono::milliseconds(50), [&] { return !queue_.empty(); });
      }
      if (std::chrono::steady_clock::now() > give_up) return false;
    }
    return true;
  }

  std::vector<Delivery> take_deliveries() {
    std::lock_guard lock(record_mutex_);
    // Hands over and clears the recorded deliveries, so each call sees only what arrived since the
    // previous one.
    return std::exchange(deliveries_, {});
  }
  std::vector<std::string> destroyed() {
    std::lock_guard lock(record_mutex_);
    // Returned by value, since the runtime may still append under the lock.
    return destroyed_;
  }
  std::optional<int> quit_code() {
    std::lock_guard lock(record_mutex_);
    return quit_code_;
  }
  bool visible(std::string_view label) {
    std::lock_guard lock(record_mutex_);
    auto found = windows_.find(std::string(label));
    // A label that was never created, or was destroyed, counts as not visible.
    return found != windows_.end() && found->second;
  }

  // A Status converts to false on failure: while this holds a failure, create_window returns it
  // and records no window; the default succeeds.
  Status fail_window_creation = {};
  // What autostart_is_enabled answers; autostart_enable sets it to true, which tests read back.
  Result<bool> autostart_state = false;

  // Shell: windows are a map of label to visibility.
  bool has_window(std::string_view label) override {
    std::lock_guard lock(record_mutex_);
    return windows_.contains(std::string(label));
  }
  Status create_window(const WindowSpec& spec) override {
    // Checked before touching the window map, so a failed creation leaves no window behind.
    if (!fail_window_creation) return fail_window_creation;
    std::lock_guard lock(record_mutex_);
    // A second spec with the same label overwrites its visibility instead of adding a window.
    windows_[spec.label] = spec.visible;
    return {};
  }
  Status show_window(std::string_view label) override { return set_visible(label, true); }
  Status hide_window(std::string_view label) override { return set_visible(label, false); }
  // Focusing is recorded as showing, since only visibility is modelled.
  Status focus_window(std::string_view label) override { return set_visible(label, true); }
  Result<bool> is_window_visible(std::string_view label) override {
    std::lock_guard lock(record_mutex_);
    // std::map::at throws std::out_of_range for an unknown label instead of returning a failed
    // Result.
    return windows_.at(std::string(label));
  }
  // Navigation, trays, notifications and URL opening succeed without recording anything; the path
  // getters return fixed paths.
  Status navigate_window(std::string_view, std::string_view) override { return {}; }
  Status create_tray(TraySpec) override { return {}; }
  bool has_tray(std::string_view) override { return false; }
  Status set_tray_image(std::string_view, std::optional<RgbaImage>) override { return {}; }
  std::optional<RgbaImage> default_window_icon() override { return std::nullopt; }
  Result<bool> autostart_is_enabled() override { return autostart_state; }
  Status autostart_enable() override {
    autostart_state = true;
    return {};
  }
  Status deep_link_register_all() override { return {}; }
  Status open_url(std::string_view) override { return {}; }
  Status notify(std::string_view, std::string_view) override { return {}; }
  Result<std::filesystem::path> executable_path() override { return std::filesystem::path("/opt/t/tessaryn-desktop"); }
  Result<std::filesystem::path> resource_dir() override { return std::filesystem::path("/opt/t"); }
  Result<std::filesystem::path> app_data_dir() override { return std::filesystem::path("/home/u/.config/x"); }

 protected:
  // May be called from any thread; notify_all after the lock is released wakes drain_until's wait.
  void post_to_main(std::function<void()> task) override {
    {
      std::lock_guard lock(queue_mutex_);
      queue_.push_back(std::move(task));
    }
    queue_changed_.notify_all();
  }
  void deliver_to_page(std::string_view window_label, const std::string& wire_text) override {
    std::lock_guard lock(record_mutex_);
    // Each page delivery must be a single valid JSON text, or json::parse throws.
    deliveries_.push_back(Delivery{std::string(window_label), json::parse(wire_text)});
  }
  void destroy_window(std::string_view window_label) override {
    std::lock_guard lock(record_mutex_);
    // Erasing the label is what makes has_window false after a close that was not prevented.
    windows_.erase(std::string(window_label));
    destroyed_.emplace_back(window_label);
  }
  void quit_loop(int code) override {
    std::lock_guard lock(record_mutex_);
    // Records the last code only; nothing in the test's queue stops.
    quit_code_ = code;
  }

 private:
  // Shared by show, hide and focus: an unknown label fails with a sentence naming it, and no
  // window is created.
  Status set_visible(std::string_view label, bool visible) {
    std::lock_guard lock(record_mutex_);
    auto found = windows_.find(std::string(label));
    if (found == windows_.end()) return fail("The window " + std::string(label) + " does not exist.");
    found->second = visible;
    return {};
  }

  // Guards queue_ only; queue_changed_ is signalled on each post.
  std::mutex queue_mutex_;
  std::condition_variable queue_changed_;
  std::deque<std::function<void()>> queue_;
  // Guards every record below.
  std::mutex record_mutex_;
  std::vector<Delivery> deliveries_;
  std::vector<std::string> destroyed_;
  std::optional<int> quit_code_;
  // Label to visibility; a key's presence means the window exists.
  std::map<std::string, bool> windows_;
};

// The agent's own window-event rule: a close becomes a hide.
void hide_on_close(const AppHandle& app, std::string_view label, WindowEvent& event) {
  // Events other than a close request pass untouched; a close request is cancelled and the window
  // hidden, and a failed hide is ignored.
  if (event.kind() != WindowEventKind::CloseRequested) return;
  event.prevent_close();
  (void)app->hide_window(label);
}

WindowSpec blocked_app_spec() {
  WindowSpec spec;
  spec.label = "blocked-app";
  spec.url = "index.html?view=blocked";
  return spec;
}

struct Fixture {
  // Threads started by answer_twice_later; send joins them before draining, and the destructor
  // joins any still running.
  std::vector<std::thread> answerers;
  std::shared_ptr<TestShell> shell;

  // Fills only what the builder leaves empty, so a test can supply its own invoke handler or
  // window rule; deep links are always switched on.
  explicit Fixture(ShellBuilder builder = {}, std::vector<std::string> start = {"tessaryn-desktop"}) {
    if (!builder.invoke) {
      // The handler captures this to reach answerers, so a Fixture must stay where it was built.
      builder.invoke = [this](const AppHandle&, Invocation& invocation) {
        if (invocation.command == "check_status") {
          // Echoes the window label the core attached and the arguments, letting tests see exactly
          // what reached the handler.
          invocation.responder.resolve({{"window", invocation.window_label}, {"args", invocation.arguments}});
          return true;
        }
        if (invocation.command == "fail_me") {
          invocation.responder.reject("It failed.");
          return true;
        }
        if (invocation.command == "answer_twice_later") {
          // Answers from another thread, twice: only the first may reach the page.
          answerers.emplace_back([responder = invocation.responder]() mutable {
            responder.resolve(1);
            responder.resolve(2);
          });
          return true;
        }
        // Returning false leaves the command untaken, which the core answers with its not-found
        // sentence.
        return false;
      };
    }
    if (!builder.window_event) builder.window_event = hide_on_close;
    builder.deep_link = true;
    // Held as a shared_ptr so tests can give listeners weak_ptrs and destroy the shell by
    // resetting it.
    shell = std::make_shared<TestShell>(std::move(builder), std::move(start));
  }
  ~Fixture() {
    for (auto& thread : answerers) thread.join();
  }

  // Sends one page message and returns what the page received.
  std::vector<TestShell::Delivery> send(std::string_view window, std::string_view text) {
    // Joining the answerers before drain makes sure replies they posted from their threads are
    // already queued when drain runs.
    shell->on_page_message(window, text);
    for (auto& thread : answerers) thread.join();
    answerers.clear();
    shell->drain();
    return shell->take_deliveries();
  }
  json send_one(std::string_view window, std::string_view text) {
    auto deliveries = send(window, text);
    EXPECT_EQ(deliveries.size(), 1u) << text;
    // The count failure is already recorded; JSON null is returned so the caller's comparison
    // fails instead of indexing out of range.
    if (deliveries.size() != 1) return nullptr;
    EXPECT_EQ(deliveries[0].window, window);
    return deliveries[0].message;
  }
};

TEST(ShellCoreWire, ReplyAndEventTextsAndTheReceiveScript) {
  // A reply carries id and ok plus value on success or error on failure; an event carries event
  // and payload.
  EXPECT_EQ(reply_wire_text(7, InvokeReply::success({{"a", 1}})), R"({"id":7,"ok":true,"value":{"a":1}})");
  EXPECT_EQ(reply_wire_text(8, InvokeReply::failure("No.")), R"({"id":8,"ok":false,"error":"No."})");
  EXPECT_EQ(event_wire_text("status", {{"b", true}}), R"({"event":"status","payload":{"b":true}})");
  // Bytes that are not UTF-8 are replaced instead of failing the whole reply.
  EXPECT_EQ(json::parse(reply_wire_text(1, InvokeReply::success(std::string("a\xff")))).at("value"), "a\xEF\xBF\xBD");

  // The script is one line of ASCII: quotes, backslashes, line and paragraph separators are escaped.
  const std::string script = page_receive_script("{\"x\":\"</script>\\\u2028\n\"}");
  // The quote, closing script tag, backslash, line separator and newline of the input all reappear
  // escaped inside a string literal passed to the page's receive function.
  EXPECT_EQ(script, R"(window.__tessaryn_receive("{\"x\":\"</script>\\\u2028\n\"}");)");
  // Every byte must be printable ASCII, 0x20 through 0x7e, so no raw newline or separator can
  // split the script.
  EXPECT_TRUE(std::all_of(script.begin(), script.end(), [](char c) { return c >= 0x20 && c < 0x7f; }));
}

TEST(ShellCoreBridge, ApplicationCommandsReachTheHandlerAndAnswerOnce) {
  Fixture f;
  json reply = f.send_one("main", R"({"id":1,"cmd":"check_status","args":{"q":[1,2]}})");
  // args is passed to the handler unchanged, nested array included.
  EXPECT_EQ(reply, json::parse(R"({"id":1,"ok":true,"value":{"window":"main","args":{"q":[1,2]}}})"));

  // The window is the one the message arrived on, not anything the message says.
  reply = f.send_one("blocked-app", R"({"id":2,"cmd":"check_status","args":{"window":"main"}})");
  // The args claim main, yet the handler sees the window the message arrived on.
  EXPECT_EQ(reply["value"]["window"], "blocked-app");

  // Missing args mean an empty object.
  EXPECT_EQ(f.send_one("main", R"({"id":3,"cmd":"check_status"})")["value"]["args"], json::object());

  // The handler's reject text becomes the error of an ok false reply.
  EXPECT_EQ(f.send_one("main", R"({"id":4,"cmd":"fail_me","args":{}})"),
            json::parse(R"({"id":4,"ok":false,"error":"It failed."})"));
  // The handler declined the command, so the error is the core's not-found sentence built from its
  // name.
  EXPECT_EQ(f.send_one("main", R"({"id":5,"cmd":"no_such_command","args":{}})"),
            json({{"id", 5}, {"ok", false}, {"error", command_not_found_sentence("no_such_command")}}));

  // An answer from another thread arrives through the main thread, and only the first one.
  EXPECT_EQ(f.send_one("main", R"({"id":6,"cmd":"answer_twice_later","args":{}})"),
            json::parse(R"({"id":6,"ok":true,"value":1})"));
}

TEST(ShellCoreBridge, MalformedMessagesAreAnsweredWhenTheyCarryAnIdAndDroppedOtherwise) {
  Fixture f;
  struct Case {
    const char* text;
    bool answered;
  };
  // The first ten have no usable id (not JSON, not an object, absent, a string, negative,
  // fractional, too large, repeated, or followed by trailing text), so no reply can be addressed;
  // the rest have id 1 but a missing, non-string or empty cmd, non-object args, or built-in
  // arguments of the wrong shape.
  const Case cases[] = {
      {"", false},
      {"not json", false},
      {"[1,2]", false},
      {R"({"cmd":"check_status","args":{}})", false},
      {R"({"id":"1","cmd":"check_status","args":{}})", false},
      {R"({"id":-1,"cmd":"check_status","args":{}})", false},
      {R"({"id":1.5,"cmd":"check_status","args":{}})", false},
      {R"({"id":9007199254740992,"cmd":"check_status","args":{}})", false},
      {R"({"id":1,"id":2,"cmd":"check_status","args":{}})", false},  // a member twice
      {R"({"id":1,"cmd":"check_status","args":{}} x)", false},
      {R"({"id":1,"args":{}})", true},
      {R"({"id":1,"cmd":5,"args":{}})", true},
      {R"({"id":1,"cmd":"","args":{}})", true},
      {R"({"id":1,"cmd":"check_status","args":[1]})", true},
      {R"({"id":1,"cmd":"check_status","args":"x"})", true},
      {R"({"id":1,"cmd":"shell:listen","args":{}})", true},
      {R"({"id":1,"cmd":"shell:listen","args":{"event":7}})", true},
      {R"({"id":1,"cmd":"shell:unlisten","args":{"listener":"x"}})", true},
  };
  for (const Case& c : cases) {
    auto deliveries = f.send("main", c.text);
    if (!c.answered) {
      // A dropped message produces no delivery at all.
      EXPECT_THAT(deliveries, IsEmpty()) << c.text;
      continue;
    }
    ASSERT_EQ(deliveries.size(), 1u) << c.text;
    // Every answered case gets the same sentence, with no detail about which member was wrong.
    EXPECT_EQ(deliveries[0].message, json({{"id", 1}, {"ok", false}, {"error", malformed_command_sentence}})) << c.text;
  }
}

TEST(ShellCoreBridge, BuiltinsFollowTheWindowGrants) {
  Fixture f;
  struct Case {
    const char* window;
    const char* command;
    bool allowed;
  };
  // main may use listen, unlisten and both autostart built-ins but not close_window; blocked-app
  // may use none of these, and an unknown window none at all.
  const Case cases[] = {
      {"main", "shell:listen", true},
      {"main", "shell:unlisten", true},
      {"main", "shell:autostart_is_enabled", true},
      {"main", "shell:autostart_enable", true},
      {"main", "shell:close_window", false},
      {"blocked-app", "shell:listen", false},
      {"blocked-app", "shell:unlisten", false},
      {"blocked-app", "shell:autostart_is_enabled", false},
      {"blocked-app", "shell:autostart_enable", false},
      {"other", "shell:listen", false},
  };
  for (const Case& c : cases) {
    // The args carry both an event name and a listener id so each built-in finds the member it
    // reads; listener 99 was never issued, yet unlisten from main still succeeds.
    const json message = {{"id", 10}, {"cmd", c.command}, {"args", {{"event", "e"}, {"listener", 99}}}};
    json reply = f.send_one(c.window, message.dump());
    if (c.allowed) {
      EXPECT_EQ(reply["ok"], true) << c.window << " " << c.command << " " << reply;
    } else {
      // A refusal's sentence names both the window and the command.
      EXPECT_EQ(reply, json({{"id", 10}, {"ok", false}, {"error", builtin_not_allowed_sentence(c.window, c.command)}}))
          << c.window << " " << c.command;
    }
  }
  // autostart_state is changed only by the override, so this shows the allowed call reached the
  // shell.
  EXPECT_EQ(f.shell->autostart_state, true) << "shell:autostart_enable from main enabled it";

  // Unknown built-ins are not found, in any window.
  EXPECT_EQ(f.send_one("main", R"({"id":11,"cmd":"shell:open_url","args":{"url":"https://x"}})")["error"],
            command_not_found_sentence("shell:open_url"));
}

TEST(ShellCoreBridge, BlockedAppClosesItselfAndTheCloseBecomesAHide) {
  Fixture f;
  // The window must exist before its page asks to close it.
  ASSERT_TRUE(f.shell->create_window(blocked_app_spec()));
  EXPECT_EQ(f.send_one("blocked-app", R"({"id":1,"cmd":"shell:close_window","args":{}})"),
            json::parse(R"({"id":1,"ok":true,"value":null})"));
  // hide_on_close prevented the close, so the window remains, hidden, and destroy_window was never
  // called.
  EXPECT_TRUE(f.shell->has_window("blocked-app"));
  EXPECT_FALSE(f.shell->visible("blocked-app"));
  EXPECT_THAT(f.shell->destroyed(), IsEmpty());

  // Without a handler that prevents it, the close destroys the window.
  ShellBuilder plain;
  // A window rule that does nothing leaves the close in place, so the core goes on to destroy the
  // window.
  plain.window_event = [](const AppHandle&, std::string_view, WindowEvent&) {};
  Fixture g(std::move(plain));
  ASSERT_TRUE(g.shell->create_window(blocked_app_spec()));
  g.send("blocked-app", R"({"id":1,"cmd":"shell:close_window","args":{}})");
  EXPECT_THAT(g.shell->destroyed(), ElementsAre("blocked-app"));
}

TEST(ShellCoreEvents, PagesGetTheEventsTheyListenToUntilTheyStop) {
  Fixture f;
  // Two subscriptions to status and one to other from the same window, each with its own unsigned
  // id.
  const json first = f.send_one("main", R"({"id":1,"cmd":"shell:listen","args":{"event":"status"}})");
  const json second = f.send_one("main", R"({"id":2,"cmd":"shell:listen","args":{"event":"status"}})");
  const json other = f.send_one("main", R"({"id":3,"cmd":"shell:listen","args":{"event":"other"}})");
  ASSERT_TRUE(first["value"].is_number_unsigned());
  EXPECT_NE(first["value"], second["value"]);
  EXPECT_NE(second["value"], other["value"]);
  // Subscriptions are counted per window, across all event names.
  EXPECT_EQ(f.shell->page_listener_count("main"), 3u);

  // Emitted from a worker thread; one delivery per window however many subscriptions it has.
  std::thread([&] { (void)f.shell->emit("status", {{"n", 1}}); }).join();
  f.shell->drain();
  auto deliveries = f.shell->take_deliveries();
  // Two status subscriptions in main still give a single delivery.
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].window, "main");
  EXPECT_EQ(deliveries[0].message, json::parse(R"({"event":"status","payload":{"n":1}})"));

  // Nobody listens to this one.
  (void)f.shell->emit("quiet", nullptr);
  f.shell->drain();
  EXPECT_THAT(f.shell->take_deliveries(), IsEmpty());

  // Another window cannot end main's subscriptions; main can.
  ASSERT_TRUE(f.shell->create_window(blocked_app_spec()));
  const json unlisten_first = {{"id", 4}, {"cmd", "shell:unlisten"}, {"args", {{"listener", first["value"]}}}};
  f.send("blocked-app", unlisten_first.dump());
  // blocked-app holds no grant for unlisten, so its request is refused and main keeps all three.
  EXPECT_EQ(f.shell->page_listener_count("main"), 3u);
  EXPECT_EQ(f.send_one("main", unlisten_first.dump())["ok"], true);
  const json unlisten_second = {{"id", 5}, {"cmd", "shell:unlisten"}, {"args", {{"listener", second["value"]}}}};
  EXPECT_EQ(f.send_one("main", unlisten_second.dump())["ok"], true);
  EXPECT_EQ(f.send_one("main", unlisten_second.dump())["ok"], true) << "ending an ended subscription is no failure";
  (void)f.shell->emit("status", 2);
  f.shell->drain();
  EXPECT_THAT(f.shell->take_deliveries(), IsEmpty());

  // A new document in the window starts with no subscriptions.
  f.shell->on_page_reset("main");
  // The reset drops the remaining other subscription as well, so the count falls from one to zero.
  EXPECT_EQ(f.shell->page_listener_count("main"), 0u);
  (void)f.shell->emit("other", 3);
  f.shell->drain();
  EXPECT_THAT(f.shell->take_deliveries(), IsEmpty());
}

TEST(ShellCoreEvents, AppListenersHearEmittedEvents) {
  Fixture f;
  std::vector<std::string> heard;
  // App listeners receive the payload as serialized JSON text.
  f.shell->listen("status", [&](const std::string& payload) { heard.push_back(payload); });
  f.shell->listen("status", [&](const std::string& payload) { heard.push_back("again " + payload); });
  (void)f.shell->emit("status", {{"a", 1}});
  (void)f.shell->emit("unheard", 1);
  // Listeners run inside emit, with no drain, in the order they were registered; the unheard event
  // calls neither.
  EXPECT_THAT(heard, ElementsAre(R"({"a":1})", R"(again {"a":1})"));
}

TEST(ShellCoreDeepLinks, StartLinksAndSecondLaunchesThroughTheAgentsHandling) {
  struct Case {
    std::vector<std::string> start;
    std::optional<std::vector<std::string>> current;
  };
  // Only a launch whose single extra argument is a link of the agent's scheme yields a current
  // link; no argument, a flag, another scheme, or a link followed by a further argument all give
  // none.
  const Case cases[] = {
      {{"tessaryn-desktop"}, std::nullopt},
      {{"tessaryn-desktop", "tessaryn://device-authorization?code=1"},
       std::vector<std::string>{"tessaryn://device-authorization?code=1"}},
      {{"tessaryn-desktop", "--autostart"}, std::nullopt},
      {{"tessaryn-desktop", "https://example.com/"}, std::nullopt},
      {{"tessaryn-desktop", "tessaryn://device-authorization", "extra"}, std::nullopt},
  };
  for (const Case& c : cases) {
    Fixture f({}, c.start);
    auto current = f.shell->deep_link_current();
    // deep_link_current is a Result that succeeds in every case, holding nullopt when there is no
    // link.
    ASSERT_TRUE(current);
    EXPECT_EQ(*current, c.current) << c.start.back();
  }

  std::mutex mutex;
  std::vector<std::string> completed;
  // Records each URL under the mutex, since the completion may run on a runtime thread while the
  // test reads.
  AuthorizationCompletion completion = [&](AppHandle, std::string url) -> Task<void> {
    std::lock_guard lock(mutex);
    completed.push_back(url);
    co_return;
  };
  auto completed_count = [&] {
    std::lock_guard lock(mutex);
    return completed.size();
  };

  ShellBuilder builder;
  builder.second_instance = [&](const AppHandle& app, const std::vector<std::string>& arguments, const std::string& cwd) {
    // Second launches go through the agent's own handle_second_instance with the recording
    // completion.
    handle_second_instance(app, arguments, cwd, completion);
  };
  Fixture f(std::move(builder));
  // The listener stored in the shell keeps only a weak_ptr to it, so it does not own the shell and
  // does nothing once the shell is gone.
  f.shell->listen(deep_link_event, [&, app = std::weak_ptr<Shell>(f.shell)](const std::string& payload) {
    if (auto shell = app.lock()) handle_deep_link_urls(shell, payload, completion);
  });
  ASSERT_TRUE(f.shell->create_window(main_window_spec(build_app_context().main_window)));
  // Hidden first so the test can see the second launch bring the main window forward.
  ASSERT_TRUE(f.shell->hide_window("main"));

  // Another program's link is no deep link; the main window still comes forward.
  std::thread([&] { f.shell->on_second_instance({"tessaryn-desktop", "mailto:x@y"}, "/"); }).join();
  f.shell->drain();
  EXPECT_TRUE(f.shell->visible("main"));
  // The mailto argument left the current link empty.
  EXPECT_EQ(*f.shell->deep_link_current(), std::nullopt);

  // A callback link becomes current and reaches the completion twice (the event and the arguments).
  f.shell->on_second_instance({"tessaryn-desktop", "tessaryn://device-authorization?code=2"}, "/");
  // The completion runs through the runtime, so drain_until keeps running posted work until both
  // calls land or 30 seconds pass.
  ASSERT_TRUE(f.shell->drain_until([&] { return completed_count() == 2; }));
  EXPECT_EQ(*f.shell->deep_link_current(), std::vector<std::string>{"tessaryn://device-authorization?code=2"});
  std::lock_guard lock(mutex);
  EXPECT_THAT(completed, ElementsAre("tessaryn://device-authorization?code=2", "tessaryn://device-authorization?code=2"));
}

TEST(ShellCoreLifecycle, StartCreatesTheMainWindowRunsSetupThenReady) {
  std::vector<std::string> order;
  ShellBuilder builder;
  // Records whether main already exists when setup runs.
  builder.setup = [&](const AppHandle& app) -> Status {
    order.push_back(app->has_window("main") ? "setup after main" : "setup without main");
    return {};
  };
  Fixture f(std::move(builder));
  // on_loop_started creates main, runs setup, then hands Ready to the run-event handler, returning
  // true when start succeeded.
  EXPECT_TRUE(f.shell->on_loop_started([&](const AppHandle&, const RunEvent& event) {
    order.push_back("run event " + std::to_string(static_cast<int>(event.kind)));
  }));
  // Ready converts to 0; on success no quit is requested.
  EXPECT_THAT(order, ElementsAre("setup after main", "run event 0"));
  EXPECT_EQ(f.shell->quit_code(), std::nullopt);
}

TEST(ShellCoreLifecycle, AFailedWindowOrSetupQuitsWith101) {
  // Setup always fails here; in the first round window creation fails too.
  for (bool window_fails : {true, false}) {
    bool ready = false;
    ShellBuilder builder;
    builder.setup = [](const AppHandle&) -> Status { return fail("Setup broke."); };
    Fixture f(std::move(builder));
    if (window_fails) f.shell->fail_window_creation = fail("No window.");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(f.shell->on_loop_started([&](const AppHandle&, const RunEvent&) { ready = true; }));
    // Only the first failure is printed: after a failed window, setup never runs, so its sentence
    // does not appear.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), window_fails ? "No window.\n" : "Setup broke.\n");
    // The ready handler never runs after a start failure, and both the loop's quit code and the
    // shell's exit code are the start-failure code.
    EXPECT_FALSE(ready);
    EXPECT_EQ(f.shell->quit_code(), start_failure_exit_code);
    EXPECT_EQ(f.shell->exit_code(), start_failure_exit_code);
  }
}

TEST(ShellCoreLifecycle, ExitRequestedThenExitThenTheLoopQuitsOnce) {
  Fixture f;
  std::vector<std::pair<RunEventKind, int>> events;
  // Ready is recorded by on_loop_started itself.
  ASSERT_TRUE(f.shell->on_loop_started(
      [&](const AppHandle&, const RunEvent& event) { events.emplace_back(event.kind, event.exit_code); }));
  // Asked from a worker, twice: the loop takes the first request only.
  std::thread([&] {
    // Both requests are only posted; code 4 never appears because the loop takes the first request
    // only.
    f.shell->request_exit(3);
    f.shell->request_exit(4);
  }).join();
  EXPECT_TRUE(events.size() == 1) << "nothing happens before the loop runs the request";
  f.shell->drain();
  // One ExitRequested and one Exit, both with code 3, follow Ready, then the loop quits with 3 and
  // the shell reports it is exiting.
  EXPECT_THAT(events, ElementsAre(std::pair{RunEventKind::Ready, 0}, std::pair{RunEventKind::ExitRequested, 3},
                                  std::pair{RunEventKind::Exit, 3}));
  EXPECT_EQ(f.shell->quit_code(), 3);
  EXPECT_EQ(f.shell->exit_code(), 3);
  EXPECT_TRUE(f.shell->exiting());
}

// Learns when the runtime's I/O context is destroyed.
class RuntimeGoneProbe final : public asio::execution_context::service {
 public:
  using key_type = RuntimeGoneProbe;
  // key_type and id are what asio::use_service needs to find or create this service in a context.
  static inline asio::execution_context::id id;
  static inline std::atomic<bool> destroyed{false};
  explicit RuntimeGoneProbe(asio::execution_context& context) : service(context) {}
  // Services are destroyed with their execution context, so this flag turns true when the
  // runtime's I/O context goes.
  ~RuntimeGoneProbe() override { destroyed.store(true); }
  // Nothing to stop; only the destructor matters.
  void shutdown() override {}
};

// The application's state can hold strands of the runtime (a supervisor run that outlived its
// abort does); those must go while the runtime exists, or their destructors touch freed memory.
TEST(ShellCoreLifecycle, TheStateGoesBeforeTheRuntime) {
  struct State {
    std::shared_ptr<std::optional<bool>> seen = std::make_shared<std::optional<bool>>();
    // Records whether the I/O context was already gone when State was destroyed.
    ~State() { *seen = RuntimeGoneProbe::destroyed.load(); }
  };
  // The flag is static, so it is reset before this test installs its probe.
  RuntimeGoneProbe::destroyed.store(false);
  auto state = std::make_shared<State>();
  auto seen = state->seen;
  ShellBuilder builder;
  // The shell becomes State's only owner; seen is kept apart so the result can be read after State
  // is gone.
  builder.managed_state = std::move(state);
  Fixture f(std::move(builder));
  // Installs the probe in the runtime's I/O context.
  asio::use_service<RuntimeGoneProbe>(f.shell->runtime().io_context());
  // Drops the only handle, destroying the shell with its state and its runtime.
  f.shell.reset();
  EXPECT_TRUE(RuntimeGoneProbe::destroyed.load());
  // false means State was destroyed while the I/O context still existed.
  EXPECT_EQ(*seen, std::optional<bool>(false));
}

// The plain-http form of the application's origin, where WebView2 serves the pages.
TEST(AppPages, TheHttpFormOfTheOrigin) {
  // Relative paths, queries with escapes, the custom app scheme and an http URL with a fragment
  // all map onto the same http origin.
  EXPECT_EQ(app_page_http_url("index.html"), Result<std::string>("http://tessaryn-app.localhost/index.html"));
  EXPECT_EQ(app_page_http_url("index.html?view=blocked&app=A%20B"),
            Result<std::string>("http://tessaryn-app.localhost/index.html?view=blocked&app=A%20B"));
  EXPECT_EQ(app_page_http_url("tessaryn-app://localhost/x.html"), Result<std::string>("http://tessaryn-app.localhost/x.html"));
  EXPECT_EQ(app_page_http_url("http://tessaryn-app.localhost/x.html#top"),
            Result<std::string>("http://tessaryn-app.localhost/x.html#top"));
  EXPECT_TRUE(is_app_http_origin_url("http://tessaryn-app.localhost/"));
  // The host is compared without regard to case; any path and query are allowed.
  EXPECT_TRUE(is_app_http_origin_url("http://TESSARYN-APP.localhost/assets/a.js?x=1"));
  // Rejected: another scheme, an explicit port, user info, a host that only starts with the
  // origin's, another localhost name, the custom scheme, and foreign URLs.
  for (const char* outside : {"https://tessaryn-app.localhost/", "http://tessaryn-app.localhost:8080/",
                              "http://user@tessaryn-app.localhost/", "http://tessaryn-app.localhost.example.com/",
                              "http://ipc.localhost/", "tessaryn-app://localhost/", "about:blank", "https://example.com/"}) {
    EXPECT_FALSE(is_app_http_origin_url(outside)) << outside;
  }
  for (const char* outside : {"https://example.com/", "http://tessaryn-app.localhost:8080/", "javascript:alert(1)",
                              "//example.com/x"}) {
    // The conversion fails for foreign origins, a port, a script URL and a scheme-relative URL.
    EXPECT_FALSE(app_page_http_url(outside)) << outside;
  }
}

}  // namespace
}  // namespace tessaryn
