#pragma once
// Second launches and links of the agent's own scheme. The browser finishes a device
// authorization by opening "tessaryn://device-authorization?..."; the link reaches the running
// agent as a second launch's argument, through the deep-link event, or as a start argument,
// and each road hands it to the enrolment completion.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime.hpp"
#include "base/url.hpp"
#include "core/agent_operations.hpp"
#include "shell/shell.hpp"
#include "trust/browser_enrollment.hpp"

namespace tessaryn {

// is_device_authorization_callback: with the enrolment completion, which checks callbacks too.


// Starts `completion` with the URL text on the app's runtime and forgets it.
void spawn_authorization_callback(const AppHandle& app, std::string callback_url,
                                  const AuthorizationCompletion& completion);

// The single-instance callback: forwards the arguments to the deep-link facility, brings the
// main window forward, then hands every argument that is a callback URL to the completion (so
// a launch whose one argument is a callback hands it over twice: here and through the event).
void handle_second_instance(const AppHandle& app, const std::vector<std::string>& arguments, const std::string& cwd,
                            const AuthorizationCompletion& completion);

// The listener of "deep-link://new-url": the payload must be a JSON array of URL strings, all
// of them valid, with nothing but white space after it; otherwise the whole event is dropped
// silently. Callback URLs are handed on in array order.
void handle_deep_link_urls(const AppHandle& app, const std::string& payload,
                           const AuthorizationCompletion& completion);

// The callback URLs among the links the process started with (setup's fourth step): each is
// handed on; other links are ignored.
void handle_start_links(const AppHandle& app, const std::vector<std::string>& links,
                        const AuthorizationCompletion& completion);

}  // namespace tessaryn
