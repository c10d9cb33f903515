/*
 * Builds the MachineGuid report from a machine-id file, shaped like the registry tool's output so
 * callers parse one format.
 */
#include <fstream>
#include <iterator>
#include <string>

#include "platform/machine_guid.hpp"

namespace tessaryn::platform {

Result<std::string> read_machine_guid_report_from(const std::filesystem::path& machine_id_file) {
  std::ifstream in(machine_id_file, std::ios::binary);
  if (!in) return fail("The machine identifier could not be read.");
  // The file holds 32 hexadecimal digits and a line feed; anything far longer is not one.
  std::string text(512, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets eof and fail but not bad, so only bad counts as a read
  // error.
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return fail("The machine identifier could not be read.");
  const auto end = text.find('\n');
  // With no line feed, all the bytes read, up to 512, become the value.
  if (end != std::string::npos) text.resize(end);
  return "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n    MachineGuid    REG_SZ    " +
         text + "\r\n\r\n";
}

Result<std::string> read_machine_guid_report(std::chrono::milliseconds) {
  return read_machine_guid_report_from("/etc/machine-id");
}

}  // namespace tessaryn::platform
