#pragma once
// Values chosen once for the whole product.
#include <string_view>

namespace tessaryn::constants {

inline constexpr std::string_view reverse_domain_prefix = "com.tessaryn";
inline constexpr std::string_view application_identifier = "com.tessaryn.desktop";
inline constexpr std::string_view product_name = "Tessaryn";

inline constexpr std::string_view control_plane_origin = "https://app.tessaryn.com";
inline constexpr std::string_view production_host = "app.tessaryn.com";
inline constexpr std::string_view production_apex_host = "tessaryn.com";
inline constexpr std::string_view ingest_origin = "https://ingest.tessaryn.com";

inline constexpr std::string_view log_filter_variable = "TESSARYN_LOG";
inline constexpr std::string_view url_scheme = "tessaryn";

// Hashed with the machine's identifier into the immutable device id; changing it changes every
// derived id.
inline constexpr std::string_view device_id_label = "tessaryn-endpoint-device-id-v1";
static_assert(device_id_label.size() == 30);
// What the control plane puts in front of every service credential it issues.
inline constexpr std::string_view service_credential_prefix = "tessaryn_sk_";
static_assert(service_credential_prefix.size() == 12);

// Shared with the control plane: enrolment tokens it issues start with this (the setup view shows it).
inline constexpr std::string_view enrolment_token_prefix = "tse_";
// The local policy service names native desktop applications by this identifier; the dashboard
// shows it as "Desktop application".
inline constexpr std::string_view native_application_identifier = "desktop-application.invalid";

// Front-end origins by role.
inline constexpr std::string_view page_origin = "tessaryn-app://localhost";
inline constexpr std::string_view page_origin_http = "http://tessaryn-app.localhost";
inline constexpr std::string_view ipc_origin = "ipc://localhost";
inline constexpr std::string_view ipc_origin_http = "http://ipc.localhost";
inline constexpr std::string_view asset_origin = "asset://localhost";
inline constexpr std::string_view asset_origin_http = "http://asset.localhost";

}  // namespace tessaryn::constants
