/*
 * Compiled only in builds with TESSARYN_TEST_HOOKS: runs the real agent so an outside test can
 * drive it over a loopback line channel. Settings come from hooks.json in the directory named by
 * TESSARYN_TEST_HOOKS_DIR. Outbound requests to the control-plane and ingest origins are rerouted
 * to the configured origin. HookedShell forwards to the real shell, except that opened URLs are
 * only recorded and every emitted event is copied to the channel. serve_channel publishes its port
 * in the same directory, runs each incoming line as a page command on the main thread and sends
 * the reply back as a line.
 */
#include "app/test_hooks.hpp"

#ifdef TESSARYN_TEST_HOOKS

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "app/agent_shell.hpp"
#include "base/constants.hpp"
#include "lib.hpp"
#include "platform/http_transport.hpp"
#include "platform/known_folders.hpp"
#include "shell/shell_core.hpp"
#include "testing/fake_control_plane/rerouting_transport.hpp"

namespace tessaryn {

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

struct HookSettings {
  fs::path dir;
  std::string origin;
  std::string policy_trust_anchors_json;
};

Result<HookSettings> read_hook_settings() {
  // An empty value counts as unset.
  auto dir = platform::system_environment_variable("TESSARYN_TEST_HOOKS_DIR");
  if (!dir || dir->empty()) return fail("TESSARYN_TEST_HOOKS_DIR is not set.");
  HookSettings settings;
  settings.dir = fs::path(*dir);
  // When the file is missing or unreadable, the parse below is discarded, so it fails as having no
  // origin.
  std::ifstream file(settings.dir / "hooks.json", std::ios::binary);
  const auto json = nlohmann::json::parse(file, nullptr, false);
  if (!json.is_object() || !json.contains("origin") || !json["origin"].is_string()) {
    return fail("hooks.json has no origin.");
  }
  settings.origin = json["origin"].get<std::string>();
  // When policyTrustAnchors is absent, the anchors stay an empty string.
  settings.policy_trust_anchors_json = json.value("policyTrustAnchors", "");
  return settings;
}

// The lines to the test: everything said so far goes to each new connection first, so that no
// event raised before the test connected is lost.
class LineChannel {
 public:
  // The line is stored under the mutex before any write, so a concurrent attach replays it or this
  // call writes it, and never both.
  void send(std::string line) {
    line += '\n';
    std::lock_guard lock(mutex_);
    history_.push_back(line);
    if (peer_) write(line);
  }
  void attach(std::shared_ptr<asio::ip::tcp::socket> peer) {
    std::lock_guard lock(mutex_);
    peer_ = std::move(peer);
    // The whole history is replayed in order. It is never trimmed, so it grows for the life of the
    // process.
    for (const auto& line : history_) write(line);
  }
  void detach() {
    std::lock_guard lock(mutex_);
    peer_.reset();
  }

 private:
  void write(const std::string& line) {
    boost::system::error_code ignored;
    // Write errors are ignored; a lost peer is noticed only by the reading thread, which then
    // detaches it.
    asio::write(*peer_, asio::buffer(line), ignored);
  }

  std::mutex mutex_;
  std::vector<std::string> history_;
  std::shared_ptr<asio::ip::tcp::socket> peer_;
};

// The shell as the agent sees it in this build: the real one, with the URL opener recorded
// instead of starting a browser and every event to the pages copied to the channel.
class HookedShell final : public Shell {
 public:
  // The builder's managed state is registered on this wrapper, the shell the handlers receive.
  HookedShell(std::shared_ptr<LineChannel> channel, std::shared_ptr<void> state) : channel_(std::move(channel)) {
    manage(std::move(state));
  }
  // Must be called before any forwarding method; until then inner_ is empty.
  void attach(AppHandle inner) { inner_ = std::move(inner); }
  Shell& inner() { return *inner_; }

  Runtime& runtime() override { return inner_->runtime(); }
  AsyncClock& clock() override { return inner_->clock(); }
  bool has_window(std::string_view label) override { return inner_->has_window(label); }
  Status create_window(const WindowSpec& spec) override { return inner_->create_window(spec); }
  Status show_window(std::string_view label) override { return inner_->show_window(label); }
  Status hide_window(std::string_view label) override { return inner_->hide_window(label); }
  Status focus_window(std::string_view label) override { return inner_->focus_window(label); }
  Result<bool> is_window_visible(std::string_view label) override { return inner_->is_window_visible(label); }
  Status navigate_window(std::string_view label, std::string_view url) override {
    return inner_->navigate_window(label, url);
  }
  // Copied to the channel before the real emit, whatever that emit returns.
  Status emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    channel_->send(event_wire_text(event, payload));
    return inner_->emit(event, payload);
  }
  void listen(std::string_view event, EventListener listener) override { inner_->listen(event, std::move(listener)); }
  Status create_tray(TraySpec spec) override {
    // The tray's handlers get this shell, as every other handler does.
    auto self = std::static_pointer_cast<HookedShell>(shared_from_this());
    if (spec.on_menu_event) {
      spec.on_menu_event = [self, handler = std::move(spec.on_menu_event)](const AppHandle&, const MenuEvent& event) {
        handler(self, event);
      };
    }
    if (spec.on_icon_event) {
      spec.on_icon_event = [self, handler = std::move(spec.on_icon_event)](const AppHandle&,
                                                                           const TrayIconEvent& event) {
        handler(self, event);
      };
    }
    return inner_->create_tray(std::move(spec));
  }
  bool has_tray(std::string_view id) override { return inner_->has_tray(id); }
  Status set_tray_image(std::string_view id, std::optional<RgbaImage> image) override {
    return inner_->set_tray_image(id, std::move(image));
  }
  std::optional<RgbaImage> default_window_icon() override { return inner_->default_window_icon(); }
  Result<bool> autostart_is_enabled() override { return inner_->autostart_is_enabled(); }
  Status autostart_enable() override { return inner_->autostart_enable(); }
  bool has_deep_link() override { return inner_->has_deep_link(); }
  Status deep_link_register_all() override { return inner_->deep_link_register_all(); }
  Result<std::optional<std::vector<std::string>>> deep_link_current() override { return inner_->deep_link_current(); }
  void deep_link_handle_cli_args(const std::vector<std::string>& arguments) override {
    inner_->deep_link_handle_cli_args(arguments);
  }
  // Only a line is recorded; no browser starts, and the call always reports success.
  Status open_url(std::string_view url) override {
    nlohmann::ordered_json line;
    line["openedUrl"] = std::string(url);
    channel_->send(line.dump());
    return {};
  }
  Status notify(std::string_view title, std::string_view body) override { return inner_->notify(title, body); }
  Result<fs::path> executable_path() override { return inner_->executable_path(); }
  Result<fs::path> resource_dir() override { return inner_->resource_dir(); }
  Result<fs::path> app_data_dir() override { return inner_->app_data_dir(); }
  void request_exit(int code) override { inner_->request_exit(code); }

 private:
  std::shared_ptr<LineChannel> channel_;
  AppHandle inner_;
};

// One page message from the test, handled on the main thread as the bridge handles a page's.
void dispatch_line(const std::shared_ptr<HookedShell>& shell, const InvokeHandler& invoke,
                   const std::shared_ptr<LineChannel>& channel, const std::string& line) {
  PageMessage message = read_page_message(line);
  // Lines that are not objects or carry no valid id are dropped, since no reply could be matched
  // to them.
  if (message.kind == PageMessage::Kind::not_an_object || message.kind == PageMessage::Kind::no_valid_id) return;
  const nlohmann::json id = message.id;
  // Each reply goes back on the channel tagged with the request's id.
  InvokeResponder responder([channel, id](InvokeReply reply) { channel->send(reply_wire_text(id, reply)); });
  if (message.kind == PageMessage::Kind::malformed) {
    responder.reject(std::string(malformed_command_sentence));
    return;
  }
  // Only a ShellCore can run work on the main thread, so any other inner shell rejects the
  // command.
  auto* core = dynamic_cast<ShellCore*>(&shell->inner());
  if (core == nullptr) {
    responder.reject("The window shell cannot run page messages.");
    return;
  }
  // The command runs on the main thread under the main window's label, as a page's command would.
  core->run_on_main([shell, invoke, responder, message = std::move(message)]() mutable {
    Invocation invocation{std::move(message.command), std::move(message.arguments), std::string(main_window_label),
                          responder};
    // Rejected when no handler exists or the handler does not claim the command.
    if (!invoke || !invoke(shell, invocation)) responder.reject(command_not_found_sentence(invocation.command));
  });
}

// Serves the line channel on loopback for the life of the process, one test connection at a time.
void serve_channel(const std::shared_ptr<HookedShell>& shell, InvokeHandler invoke,
                   std::shared_ptr<LineChannel> channel, const fs::path& dir) {
  auto io = std::make_shared<asio::io_context>();
  // Port 0 lets the system pick a free loopback port.
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
      *io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  {
    // The port is written to a partial file and then renamed, so the test never reads a
    // half-written number. A failed rename is ignored.
    const fs::path partial = dir / "bridge-port.partial";
    std::ofstream(partial, std::ios::binary | std::ios::trunc) << acceptor->local_endpoint().port();
    std::error_code ignored;
    fs::rename(partial, dir / "bridge-port", ignored);
  }
  // The detached thread holds the io context and the acceptor by shared_ptr, so they live as long
  // as it does.
  std::thread([shell, invoke = std::move(invoke), channel, io, acceptor] {
    for (;;) {
      auto peer = std::make_shared<asio::ip::tcp::socket>(*io);
      boost::system::error_code error;
      // A blocking accept; the next connection is accepted only after the current peer goes away.
      acceptor->accept(*peer, error);
      if (error) return;  // the channel is gone; the program runs on without it
      channel->attach(peer);
      asio::streambuf buffer;
      for (;;) {
        // read_until may buffer bytes past the newline. getline takes one line, and the next
        // read_until returns at once if another full line is already buffered.
        asio::read_until(*peer, buffer, '\n', error);
        if (error) break;
        std::istream in(&buffer);
        std::string line;
        std::getline(in, line);
        dispatch_line(shell, invoke, channel, line);
      }
      // After a disconnect, lines go only into the history until the next test connects.
      channel->detach();
    }
  }).detach();
}

// The real shell factory, with every handler handed the hooked shell and the channel started
// once the shell exists.
ShellFactory hooked_shell_factory(HookSettings settings) {
  return [settings](ShellBuilder builder, const AppContext& context) -> Result<BuiltShell> {
    auto channel = std::make_shared<LineChannel>();
    // The handlers below capture this shell, and that keeps it alive for the process.
    auto shell = std::make_shared<HookedShell>(channel, builder.managed_state);
    const InvokeHandler invoke = builder.invoke;
    // The shell lives as long as the process: the handlers keep it.
    if (builder.second_instance) {
      builder.second_instance = [shell, handler = builder.second_instance](
                                    const AppHandle&, const std::vector<std::string>& arguments, const std::string& cwd) {
        handler(shell, arguments, cwd);
      };
    }
    if (builder.window_event) {
      builder.window_event = [shell, handler = builder.window_event](const AppHandle&, std::string_view label,
                                                                     WindowEvent& event) { handler(shell, label, event); };
    }
    if (builder.invoke) {
      builder.invoke = [shell, invoke](const AppHandle&, Invocation& invocation) { return invoke(shell, invocation); };
    }
    if (builder.setup) {
      builder.setup = [shell, handler = builder.setup](const AppHandle&) { return handler(shell); };
    }
    // The real factory is built from the builder with its handlers already wrapped.
    auto built = platform_shell_factory()(std::move(builder), context);
    if (!built) return built;
    // An empty app means the launch was handed to a running instance, so no channel is served.
    if (!built->app) return built;  // a second launch, handed over
    // Attached before serving, because page commands go through inner().
    shell->attach(built->app);
    serve_channel(shell, invoke, channel, settings.dir);
    // Run events are also passed the hooked shell.
    return BuiltShell{shell, [shell, run = std::move(built->run)](RunEventHandler handler) {
                        run([shell, handler = std::move(handler)](const AppHandle&, const RunEvent& event) {
                          handler(shell, event);
                        });
                      }};
  };
}

}  // namespace

int test_hooks_main(int argc, char** argv) {
  auto settings = read_hook_settings();
  if (!settings) {
    // A missing directory or origin ends the process with exit code 2 before the agent starts.
    std::fprintf(stderr, "tessaryn test hooks: %s\n", settings.error().c_str());
    return 2;
  }
  const std::string origin = settings->origin;
  AgentOutbound outbound;
  outbound.policy_trust_anchors_json = settings->policy_trust_anchors_json;
  // Only the fake is reachable: a request to any other origin fails as a refused connection.
  outbound.make_transport = [origin](const HttpClientSettings& client) -> Result<std::unique_ptr<HttpTransport>> {
    auto inner = make_http_transport(client);
    if (!inner) return inner;
    return testing::reroute(std::move(*inner),
                            {{std::string(constants::control_plane_origin), origin},
                             {std::string(constants::ingest_origin), origin}},
                            /*only_mapped=*/true);
  };
  return agent_main(argc, argv, make_agent_operations(outbound), hooked_shell_factory(*settings));
}

}  // namespace tessaryn

#endif
