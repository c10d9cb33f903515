#pragma once
// What the system says about the machine's own identifier, as the report of the registry tool:
// the caller looks for the "MachineGuid" line and takes its last token.
//
// Windows: "{system folder}\reg.exe query HKLM\SOFTWARE\Microsoft\Cryptography /v MachineGuid
// /reg:64", without a console window, standard input empty, its standard output returned (the
// exit code is not examined). A tool that has not finished within the wait is stopped, and the
// result is its failure.
// Linux: /etc/machine-id stands in, reported as the registry tool would print it.
#include <chrono>
#include <filesystem>

#include "base/result.hpp"

namespace tessaryn::platform {

inline constexpr std::chrono::milliseconds machine_guid_query_timeout{10'000};

Result<std::string> read_machine_guid_report(
    std::chrono::milliseconds timeout = machine_guid_query_timeout);

#if !defined(_WIN32)
// The report made from a machine-id file: its first line, as the MachineGuid value.
Result<std::string> read_machine_guid_report_from(const std::filesystem::path& machine_id_file);
#endif

}  // namespace tessaryn::platform
