/*
 * Routes links of the agent's own scheme from three sources to the enrolment completion: a second
 * launch's arguments, the deep-link event's JSON payload, and the links the process started with.
 * Each path parses a candidate with Url::parse and keeps it only if
 * is_device_authorization_callback accepts it. The parsed URL's href text then goes to
 * spawn_authorization_callback, which starts the completion detached on the app's executor.
 * Nothing here waits for a completion, so several can be running at once.
 */
#include "app/deep_links.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/constants.hpp"
#include "base/json_reader.hpp"

namespace tessaryn {

void spawn_authorization_callback(const AppHandle& app, std::string callback_url,
                                  const AuthorizationCompletion& completion) {
  // The completion is called at once to build its task, and spawn_detached runs it on the app's
  // executor; this function neither awaits nor keeps that task.
  spawn_detached(app->executor(), completion(app, std::move(callback_url)));
}

void handle_second_instance(const AppHandle& app, const std::vector<std::string>& arguments, const std::string& cwd,
                            const AuthorizationCompletion& completion) {
  (void)cwd;
  if (app->has_deep_link()) app->deep_link_handle_cli_args(arguments);

  // The window is only shown and focused when it exists; both results are ignored, so a failure to
  // raise it does not stop the callback from being handed on.
  if (app->has_window(main_window_label)) {
    (void)app->show_window(main_window_label);
    (void)app->focus_window(main_window_label);
  }

  // The program path is looked at too; it never parses as a callback of our scheme.
  for (const std::string& argument : arguments) {
    auto url = Url::parse(argument);
    // Arguments that are not URLs, such as flags, fail to parse and are skipped.
    if (url && is_device_authorization_callback(*url)) spawn_authorization_callback(app, url->href(), completion);
  }
}

void handle_deep_link_urls(const AppHandle& app, const std::string& payload,
                           const AuthorizationCompletion& completion) {
  // Nesting is limited to 128 levels and duplicate object members are refused. Any parse failure,
  // or a root that is not an array, returns before anything is handed on.
  auto parsed = parse_json_strict(payload, JsonLimits{.max_depth = 128, .duplicates = DuplicateMembers::refuse});
  if (!parsed || !parsed->is_array()) return;
  // All or nothing: one entry that is not a URL drops the whole event, so read them all first.
  std::vector<Url> urls;
  urls.reserve(parsed->size());
  for (const auto& element : *parsed) {
    if (!element.is_string()) return;
    auto url = Url::parse(element.get_ref<const std::string&>());
    if (!url) return;
    urls.push_back(std::move(*url));
  }
  for (const Url& url : urls) {
    if (is_device_authorization_callback(url)) spawn_authorization_callback(app, url.href(), completion);
  }
}

void handle_start_links(const AppHandle& app, const std::vector<std::string>& links,
                        const AuthorizationCompletion& completion) {
  for (const std::string& link : links) {
    auto url = Url::parse(link);
    if (url && is_device_authorization_callback(*url)) spawn_authorization_callback(app, url->href(), completion);
  }
}

}  // namespace tessaryn
