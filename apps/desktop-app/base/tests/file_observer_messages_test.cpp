/*
 * Checks the writer and reader of two JSON-line record kinds: a file open with process id, name
 * and path, and a process start with a kind in place of the path. Writing is pinned to exact
 * bytes. Reading is checked for the forms it accepts and refuses, and neither kind may parse as
 * the other. Executable-name extraction and process classing are checked alongside.
 */
#include "base/file_observer_messages.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessaryn {
namespace {

// Key order is fixed, with schemaVersion first. 4294967295, the largest 32-bit unsigned value, is
// written in full.
TEST(ObservedRecordWriting, ExactBytesOfBothRecords) {
  ObservedOpen open{1, 4242, "winword.exe", "C:\\Users\\ann\\Documents\\Plan \"Q1\".docx"};
  EXPECT_EQ(serialize_observed_open(open).value(),
            R"({"schemaVersion":1,"processId":4242,"processName":"winword.exe","path":"C:\\Users\\ann\\Documents\\Plan \"Q1\".docx"})");

  // Fields left unset still serialize as schemaVersion 1 and kind processStart.
  ObservedProcessStart start;
  start.process_id = 4294967295u;
  start.process_name = "claude.exe";
  EXPECT_EQ(serialize_observed_process_start(start).value(),
            R"({"schemaVersion":1,"kind":"processStart","processId":4294967295,"processName":"claude.exe"})");
}

TEST(ObservedRecordWriting, EscapesControlsAndKeepsUtf8) {
  ObservedOpen open{1, 7, "a\tb.exe", std::string("D:\\r\xC3\xA9sum\xC3\xA9\x01\x7F.txt")};
  EXPECT_EQ(serialize_observed_open(open).value(),
            "{\"schemaVersion\":1,\"processId\":7,\"processName\":\"a\\tb.exe\",\"path\":\"D:\\\\r\xC3\xA9sum\xC3\xA9\\u0001\x7F.txt\"}");
  // A lone 0xFF byte is not valid UTF-8, so the writer returns no value instead of a line.
  open.path = "C:\\bad\xFF";
  EXPECT_FALSE(serialize_observed_open(open).has_value());
}

TEST(ObservedRecordReading, AcceptedForms) {
  // Key order is free, and unknown keys with nested values are skipped. A four-element array is
  // read by position, and trailing white space is allowed.
  const char* const accepted[] = {
      R"({"schemaVersion":1,"processId":5,"processName":"a.exe","path":"C:\\x.txt"})",
      R"({"path":"C:\\x.txt","processName":"a.exe","processId":5,"schemaVersion":1})",
      R"({"schemaVersion":1,"processId":5,"processName":"a.exe","path":"C:\\x.txt","extra":{"deep":[1,2]}})",
      R"([1,5,"a.exe","C:\\x.txt"])",
      "{\"schemaVersion\":1,\"processId\":5,\"processName\":\"a.exe\",\"path\":\"C:\\\\x.txt\"} \t\r\n",
  };
  for (const char* line : accepted) {
    auto open = parse_observed_open(line);
    ASSERT_TRUE(open.has_value()) << line << ": " << open.error();
    EXPECT_EQ(*open, (ObservedOpen{1, 5, "a.exe", "C:\\x.txt"})) << line;
  }
}

TEST(ObservedRecordReading, RefusedForms) {
  std::string deep = R"({"schemaVersion":1,"processId":5,"processName":"a.exe","path":"p","x":)";
  // 128 nested arrays under an unknown key are refused, so even skipped values are bounded in
  // depth.
  deep += std::string(128, '[') + std::string(128, ']') + "}";
  // Refused: a duplicate key, a missing processId, and a processId that is negative, equal to
  // 2^32, fractional or a string. Also refused are schemaVersion 256, a null name, text after the
  // object, arrays of three or five elements, and blank lines.
  const std::string refused[] = {
      R"({"schemaVersion":1,"schemaVersion":1,"processId":5,"processName":"a.exe","path":"p"})",
      R"({"schemaVersion":1,"processName":"a.exe","path":"p"})",
      R"({"schemaVersion":1,"processId":-1,"processName":"a.exe","path":"p"})",
      R"({"schemaVersion":1,"processId":4294967296,"processName":"a.exe","path":"p"})",
      R"({"schemaVersion":1,"processId":1.0,"processName":"a.exe","path":"p"})",
      R"({"schemaVersion":1,"processId":"1","processName":"a.exe","path":"p"})",
      R"({"schemaVersion":256,"processId":1,"processName":"a.exe","path":"p"})",
      R"({"schemaVersion":1,"processId":1,"processName":null,"path":"p"})",
      R"({"schemaVersion":1,"processId":1,"processName":"a.exe","path":"p"} x)",
      R"([1,5,"a.exe"])",
      R"([1,5,"a.exe","p",0])",
      deep,
      "",
      "\r",
  };
  for (const auto& line : refused) EXPECT_FALSE(parse_observed_open(line).has_value()) << line;
}

// The open line has a path and no kind, and the start line has a kind and no path.
// parse_observed_record picks the variant alternative from the line itself.
TEST(ObservedRecordReading, TheTwoKindsNeverReadAsEachOther) {
  const std::string open_line = R"({"schemaVersion":1,"processId":5,"processName":"a.exe","path":"C:\\x.txt"})";
  const std::string start_line = R"({"schemaVersion":1,"kind":"processStart","processId":5,"processName":"a.exe"})";
  EXPECT_FALSE(parse_observed_process_start(open_line).has_value());
  EXPECT_FALSE(parse_observed_open(start_line).has_value());
  EXPECT_TRUE(std::holds_alternative<ObservedOpen>(parse_observed_record(open_line).value()));
  EXPECT_TRUE(std::holds_alternative<ObservedProcessStart>(parse_observed_record(start_line).value()));
  // Another kind still reads as a process-start record; the reader decides what it takes.
  EXPECT_EQ(parse_observed_process_start(R"([2,"other",6,"b.exe"])").value().kind, "other");
}

// The name is the last component after either separator, with surrounding spaces trimmed and ASCII
// letters lowercased, while É stays as it is. A path ending in a separator, with only spaces after
// it, or empty gives no name.
TEST(ExeName, Rule) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"C:\\Program Files\\App\\ChatGPT.exe", "chatgpt.exe"},
      {"C:\\x\\ Tool.EXE ", "tool.exe"},
      {"\\Device\\HarddiskVolume2\\Windows\\System32\\Notepad.exe", "notepad.exe"},
      {"a/b.exe", "b.exe"},
      {"plain.EXE", "plain.exe"},
      {"C:\\dir\\", std::nullopt},
      {"C:\\dir\\   ", std::nullopt},
      {"", std::nullopt},
      {"C:\\x\\\xC3\x89" "DIT.exe", "\xC3\x89" "dit.exe"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(extract_exe_name(path), name) << path;
}

// Names are matched after trimming and without regard to ASCII case, but otherwise whole, so a
// known name with an extra suffix is Other. Blank and empty names are Ignored.
TEST(ProcessClass, Table) {
  EXPECT_EQ(classify_observed_process("  Claude.EXE "), ObservedProcessClass::AiApplication);
  EXPECT_EQ(classify_observed_process("lm studio.exe"), ObservedProcessClass::AiApplication);
  EXPECT_EQ(classify_observed_process("msedgewebview2.exe"), ObservedProcessClass::Ignored);
  EXPECT_EQ(classify_observed_process("OneDrive.exe"), ObservedProcessClass::Ignored);
  EXPECT_EQ(classify_observed_process("System"), ObservedProcessClass::Ignored);
  EXPECT_EQ(classify_observed_process("   "), ObservedProcessClass::Ignored);
  EXPECT_EQ(classify_observed_process(""), ObservedProcessClass::Ignored);
  EXPECT_EQ(classify_observed_process("winword.exe"), ObservedProcessClass::Other);
  EXPECT_EQ(classify_observed_process("claude.exe.bak"), ObservedProcessClass::Other);
}

}  // namespace
}  // namespace tessaryn
