#pragma once
// The enrolment side of the fake control plane: browser authorization and its exchange, token
// enrolment, and the three grant steps, with the checks a control plane makes. Codes are single
// use and bound to the PKCE challenge, the redirect URI and the state; every grant proof is
// verified against the device's Ed25519 key and its counter must rise. The test plays the
// browser with approve() or refuse().
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/fake_control_plane/device_trust_routes.hpp"
#include "testing/fake_control_plane/fake_control_plane.hpp"

namespace tessaryn::testing {

struct FakeGrantCall {
  std::string operation;  // "PREPARE", "ACTIVATE", "CANCEL"
  std::string device_id;
  std::string service;
  std::string grant_id;   // empty for PREPARE
  std::string counter;
  bool proof_valid = false;
  std::string refusal;    // why the fake refused it, empty when accepted
};

class FakeEnrollmentRoutes {
 public:
  // Registers the routes on `fake`; the object must outlive the fake's use.
  explicit FakeEnrollmentRoutes(FakeControlPlane& fake);
  FakeEnrollmentRoutes(const FakeEnrollmentRoutes&) = delete;
  FakeEnrollmentRoutes& operator=(const FakeEnrollmentRoutes&) = delete;

  // What the control plane assigns.
  void set_device_id(std::string id);
  void set_organization_id(std::string id);
  void set_approved_services(std::vector<std::string> services);
  // The expiry of new authorizations (RFC 3339); by default ten minutes after the real time.
  void set_expires_at(std::function<std::string()> expires_at);
  // Tokens the enrol endpoint accepts; empty: any of the right form.
  void accept_tokens(std::vector<std::string> tokens);
  // Replaces the reply of one grant step ("PREPARE", "ACTIVATE", "CANCEL") for the next calls;
  // none restores the normal answer.
  void override_grant_reply(const std::string& operation, std::optional<FakeReply> reply);

  // The browser's part for the last authorization: its redirect URI (or the agent's scheme)
  // with the code and the state, or with a refusal.
  std::string approve(bool custom_scheme = false);
  std::string refuse(const std::string& error, const std::optional<std::string>& description,
                     bool custom_scheme = false);

  // Records.
  std::optional<nlohmann::json> last_authorization_request() const;
  std::optional<std::string> last_redirect_uri() const;
  std::vector<FakeGrantCall> grant_calls() const;
  // Credentials handed out by PREPARE, by service.
  std::map<std::string, std::string> issued_credentials() const;
  std::size_t exchanges() const;
  std::size_t enrolments() const;
  // Registers a device's key directly (grant tests without an enrolment).
  void register_device(const std::string& device_id, const std::string& public_key_pem);
  // The keys of the devices enrolled so far, for the data-plane endpoints' proof checks.
  DeviceKeyLookup device_keys() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tessaryn::testing
