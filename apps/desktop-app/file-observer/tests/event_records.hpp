#pragma once
// Event data laid out as the two kernel providers write it, for tests that decode records.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tessaryn::observer::testing_records {

inline void put(std::vector<std::byte>& out, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) out.push_back(static_cast<std::byte>((value >> (8 * i)) & 0xFF));
}

inline std::vector<std::byte> utf16_bytes(const std::u16string& text, bool terminated) {
  std::vector<std::byte> out;
  for (char16_t unit : text) put(out, unit, 2);
  if (terminated) put(out, 0, 2);
  return out;
}

inline void append(std::vector<std::byte>& out, const std::vector<std::byte>& more) {
  out.insert(out.end(), more.begin(), more.end());
}

// Kernel-File create (id 12), as the provider's manifest lays out each template version:
//   0: Irp, ThreadId, FileObject (pointers), CreateOptions, CreateAttributes, ShareAccess, FileName
//   1: Irp, FileObject (pointers), IssuingThreadId, CreateOptions, CreateAttributes, ShareAccess,
//      FileName
inline std::vector<std::byte> file_create_data(const std::u16string& file_name, std::size_t pointer_size,
                                               std::uint8_t version = 1) {
  std::vector<std::byte> out;
  put(out, 0xABABABABABABABABull, pointer_size);      // Irp
  if (version == 0) put(out, 0x1234, pointer_size);   // ThreadId
  put(out, 0xCDCDCDCDCDCDCDCDull, pointer_size);      // FileObject
  if (version >= 1) put(out, 1234, 4);                // IssuingThreadId
  put(out, 0x01000060, 4);                            // CreateOptions
  put(out, 0x80, 4);                                  // CreateAttributes
  put(out, 7, 4);                                     // ShareAccess
  append(out, utf16_bytes(file_name, true));
  return out;
}

// Kernel-Process start (id 1), as the provider's manifest lays out each template version:
//   0: ProcessID, CreateTime, ParentProcessID, SessionID, ImageName
//   1 and 2: ProcessID, CreateTime, ParentProcessID, SessionID, Flags, ImageName, ImageChecksum,
//      TimeDateStamp, PackageFullName, PackageRelativeAppId
//   3: ProcessID, ProcessSequenceNumber, CreateTime, ParentProcessID, ParentProcessSequenceNumber,
//      SessionID, Flags, ProcessTokenElevationType, ProcessTokenIsElevated, MandatoryLabel,
//      ImageName, and the four of version 1 after it
inline std::vector<std::byte> process_start_data(std::uint32_t process_id, const std::u16string& image,
                                                 std::uint8_t version) {
  std::vector<std::byte> out;
  const bool sequenced = version >= 3;
  put(out, process_id, 4);
  if (sequenced) put(out, 77, 8);                     // ProcessSequenceNumber
  put(out, 0x01DB000000000000ull, 8);                 // CreateTime
  put(out, 4, 4);                                     // ParentProcessID
  if (sequenced) put(out, 3, 8);                      // ParentProcessSequenceNumber
  put(out, 1, 4);                                     // SessionID
  if (version >= 1) put(out, 0, 4);                   // Flags
  if (sequenced) {
    put(out, 1, 4);                                   // ProcessTokenElevationType
    put(out, 0, 4);                                   // ProcessTokenIsElevated
    const std::uint8_t label[] = {1, 1, 0, 0, 0, 0, 0, 16, 0x00, 0x30, 0x00, 0x00};  // S-1-16-12288
    for (auto b : label) out.push_back(static_cast<std::byte>(b));
  }
  append(out, utf16_bytes(image, true));
  if (version >= 1) {
    put(out, 0x1234, 4);                              // ImageChecksum
    put(out, 0x5678, 4);                              // TimeDateStamp
    append(out, utf16_bytes(u"", true));              // PackageFullName
    append(out, utf16_bytes(u"", true));              // PackageRelativeAppId
  }
  return out;
}

}  // namespace tessaryn::observer::testing_records
