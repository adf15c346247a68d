// The kernel command line: the word grammar of the lookups, the configuration fallback, and the merge of the
// option sources.
#include "boot/command_line.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "boot/boot_globals.h"
#include "options_machine.h"

namespace {

std::optional<std::string> Find(const char *line, const char *name) {
  const CHAR8 *value = nullptr;
  UINTN length = 0;
  if (FindArgument(line, name, &value, &length) != EFI_SUCCESS) return std::nullopt;
  return std::string(value, length);
}

TEST(FindArgument, WordGrammar) {
  struct Row {
    const char *line;
    const char *name;
    std::optional<std::string> value;
  } rows[] = {
      {"-v", "-v", ""},
      {"  \t-x\n", "-x", ""},
      {"-V", "-v", ""},                         // names are compared ignoring case
      {"Debug=0x144", "debug", "0x144"},
      {"debug", "debug", ""},                   // a key without value reads as present and empty
      {"slide=3 -v slide=9", "slide", "9"},     // the last word wins
      {"a=1\tb=2\nc=3\r d=4", "d", "4"},        // every kind of whitespace separates
      {"-verbose", "-v", std::nullopt},         // a longer name is another name
      {"-v", "-verbose", std::nullopt},
      {"x-v", "-v", std::nullopt},
      {"\"Kernel Cache\"=\\a\\b -v", "Kernel Cache", "\\a\\b"},
      {"rd=\"a b\" -s", "rd", "a b"},           // a quoted value keeps its blanks
      {"rd=\"a b\" -s", "-s", ""},              // and the scan goes on after it
      {"rd=\"a -s", "-s", std::nullopt},        // an open quote runs to the end
      {"a=b=c", "a", "b"},                      // a value ends at "="
      {"slide=", "slide", ""},
      {"", "-v", std::nullopt},
      {"   ", "-v", std::nullopt},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(std::string("line \"") + r.line + "\", name " + r.name);
    EXPECT_EQ(Find(r.line, r.name), r.value);
  }
}

TEST(FindArgument, ValuesPointIntoTheLine) {
  const char *line = "slide=12 -v";
  const CHAR8 *value = nullptr;
  UINTN length = 99;
  ASSERT_EQ(FindArgument(line, "slide", &value, &length), EFI_SUCCESS);
  EXPECT_EQ(value, line + 6);
  EXPECT_EQ(length, 2u);
  EXPECT_EQ(FindArgument(nullptr, "slide", &value, &length), EFI_NOT_FOUND);
  EXPECT_EQ(FindArgument(line, nullptr, &value, &length), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FindArgument(line, "slide", nullptr, &length), EFI_INVALID_PARAMETER);
}

class ConfigLookups : public OptionsMachine {
 protected:
  void Parse(const std::string &text) {
    buffer_ = text;
    ASSERT_EQ(ParsePlist(buffer_.data(), buffer_.size(), &gConfigDictionary), EFI_SUCCESS);
  }
  std::string buffer_;
};

TEST_F(ConfigLookups, TheCommandLineComesBeforeTheDictionary) {
  Parse(
      "<plist><dict><key>slide</key><string>40</string><key>kcsuffix</key><string>development</string>"
      "<key>Background Color</key><integer>12632256</integer><key>cpu_subtype</key><integer>8</integer></dict></plist>");
  const CHAR8 *value = nullptr;
  UINTN length = 0;
  ASSERT_EQ(GetArgumentValue("slide=3", "slide", &value, &length), EFI_SUCCESS);
  EXPECT_EQ(std::string(value, length), "3");
  ASSERT_EQ(GetArgumentValue("-v", "kcsuffix", &value, &length), EFI_SUCCESS);
  EXPECT_EQ(std::string(value, length), "development");
  ASSERT_EQ(GetArgumentValue(nullptr, "slide", &value, &length), EFI_SUCCESS);
  EXPECT_EQ(std::string(value, length), "40");
  // Only strings stand in for command-line values; names are exact in the dictionary.
  EXPECT_EQ(GetArgumentValue("-v", "cpu_subtype", &value, &length), EFI_NOT_FOUND);
  EXPECT_EQ(GetArgumentValue("-v", "Slide", &value, &length), EFI_NOT_FOUND);

  UINT64 number = 0;
  ASSERT_EQ(GetConfigInteger("Background Color", &number), EFI_SUCCESS);
  EXPECT_EQ(number, 0xC0C0C0u);
  EXPECT_EQ(GetConfigInteger("slide", &number), EFI_NOT_FOUND);  // a string is no integer
  EXPECT_EQ(GetConfigInteger("missing", &number), EFI_NOT_FOUND);
  gConfigDictionary = nullptr;
  EXPECT_EQ(GetConfigInteger("Background Color", &number), EFI_NOT_FOUND);
  EXPECT_EQ(GetArgumentValue("-v", "slide", &value, &length), EFI_NOT_FOUND);
}

using CommandLineMerge = OptionsMachine;

TEST_F(CommandLineMerge, EarlierSourcesWinAndModesAreAppended) {
  struct Row {
    UINT64 flags;
    const char *options, *boot_args, *kernel_flags;
    const char *expected;
  } rows[] = {
      {0, "-v", "debug=1 -s", "debug=2 -x", "-v debug=1 -s -x"},
      {0, " \t-v ", nullptr, nullptr, "-v "},                 // leading whitespace only is dropped
      {0, "", "  a=1\t\tb=2\n", nullptr, "a=1 b=2"},
      {0, nullptr, nullptr, "-f", "-f"},
      {0, "slide=0", "slide=5 Slide=6", nullptr, "slide=0 Slide=6"},  // the merge compares names exactly
      {0, "-verbose", "-v", nullptr, "-verbose -v"},         // a longer name does not hide a shorter one
      {0, "rd=\"a b\"", "rd=\"c d\" x=\"1 2\"", nullptr, "rd=\"a b\" x=\"1 2\""},
      {kBootSafeMode | kBootSingleUser | kBootVerbose | kBootSrv, "", nullptr, nullptr, "-x -s -v srv=1"},
      {kBootVerbose | kBootSrv, "-v srv=0", nullptr, nullptr, "-v srv=0"},
      {kBootSafeMode, "-v", "-x", nullptr, "-v -x"},
      {kBootNetwork | kBootDebug, "-v", nullptr, nullptr, "-v"},  // other modes add nothing
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(std::string("options \"") + (r.options ? r.options : "(none)") + "\"");
    CHAR8 *line = BuildKernelCommandLine(r.flags, r.options, r.boot_args, r.kernel_flags);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, r.expected);
  }
}

TEST_F(CommandLineMerge, SafeModeIsAnnounced) {
  simfw::ClearConsoleText();
  BuildKernelCommandLine(kBootSafeMode, "-x", nullptr, nullptr);
  EXPECT_EQ(simfw::ConsoleText(), "Using Safe Mode\r\n");
  simfw::ClearConsoleText();
  BuildKernelCommandLine(kBootVerbose, "", nullptr, nullptr);
  EXPECT_EQ(simfw::ConsoleText(), "");
}

TEST(AppendArgumentIfAbsent, WritesOnlyWhatFits) {
  char line[12] = "-v";
  CHAR8 *end = line + 2;
  // "debug=1" needs a blank, seven characters and the NUL: nine bytes from offset 2.
  EXPECT_EQ(AppendArgumentIfAbsent(line, end, line + 10, "debug=1", 5, 7), end);
  EXPECT_STREQ(line, "-v");
  CHAR8 *after = AppendArgumentIfAbsent(line, end, line + 11, "debug=1", 5, 7);
  EXPECT_EQ(after, line + 10);
  EXPECT_STREQ(line, "-v debug=1");
  EXPECT_EQ(AppendArgumentIfAbsent(line, after, line + sizeof line, "debug", 5, 5), after);  // already there
  // The first word goes in without a blank.
  char empty[8] = "";
  EXPECT_EQ(AppendArgumentIfAbsent(empty, empty, empty + sizeof empty, "-s", 2, 2), empty + 2);
  EXPECT_STREQ(empty, "-s");
}

}  // namespace
