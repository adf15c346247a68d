// Shared by the property-list tests: a machine whose node and text storage starts empty, Python's plistlib as
// the independent writer and reader, and one canonical text for trees on both sides.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/plist.h"
#include "lib/plist_storage.h"
#include "unit/lib/lib_machine.h"

class PlistMachine : public LibMachine {
 protected:
  void SetUp() override {
    PlistForgetStorage();
    LibMachine::SetUp();
  }
  void TearDown() override {
    LibMachine::TearDown();  // gives every node block and text back
    PlistForgetStorage();
  }

  // Parses a copy in a heap block of exactly the text's size, so that a read past it is caught by ASan.
  static EFI_STATUS Parse(const std::string &text, PlistNode **root) {
    std::unique_ptr<CHAR8[]> copy(new CHAR8[text.size() ? text.size() : 1]);
    __builtin_memcpy(copy.get(), text.data(), text.size());
    return ParsePlist(copy.get(), text.size(), root);
  }

  static TrackedMemoryCounts Counts() {
    TrackedMemoryCounts c;
    GetTrackedMemoryCounts(&c);
    return c;
  }
};

// One line per value: {"key":value,...}, [a,b], "text", integers in decimal, <hex> for data, true, false,
// date; a key without a value shows its value as -.
inline std::string CanonicalText(const PlistNode *node) {
  if (!node) return "-";
  std::string out;
  auto chain = [&out](const PlistNode *first) {
    for (const PlistNode *n = first; n; n = n->Sibling) {
      if (n != first) out += ",";
      out += CanonicalText(n);
    }
  };
  switch (node->Kind) {
    case kPlistDict:
      out = "{";
      chain(node->Child);
      return out + "}";
    case kPlistArray:
      out = "[";
      chain(node->Child);
      return out + "]";
    case kPlistKey:
      return "\"" + std::string(node->Text ? node->Text : "") + "\":" + CanonicalText(node->Child);
    case kPlistString:
      return "\"" + std::string(node->Text ? node->Text : "") + "\"";
    case kPlistInteger:
      return std::to_string(node->Integer);
    case kPlistData: {
      static const char kDigits[] = "0123456789abcdef";
      out = "<";
      for (UINT64 i = 0; i < node->DataLength; i++) {
        out += kDigits[node->Data[i] >> 4];
        out += kDigits[node->Data[i] & 15];
      }
      return out + ">";
    }
    case kPlistDate:
      return "date";
    case kPlistTrue:
      return "true";
    case kPlistFalse:
      return "false";
    default:
      return "kind" + std::to_string(node->Kind);
  }
}

// The same canonical text, in Python, for values plistlib reads and writes.
inline const char *kPythonCanonical = R"PY(
import base64, datetime, plistlib, re, sys
def canon(v):
    if isinstance(v, bool): return "true" if v else "false"
    if isinstance(v, int): return str(v - 2**64 if v >= 2**63 else v)
    if isinstance(v, str): return '"' + v + '"'
    if isinstance(v, bytes): return "<" + v.hex() + ">"
    if isinstance(v, datetime.datetime): return "date"
    if isinstance(v, dict): return "{" + ",".join('"%s":%s' % (k, canon(x)) for k, x in v.items()) + "}"
    if isinstance(v, list): return "[" + ",".join(canon(x) for x in v) + "]"
    raise TypeError(type(v))
)PY";

// Runs a Python program with Debian's interpreter and returns what it wrote; fails the test when it does not
// exit with 0.
inline std::string RunPython(const std::string &program) {
  char path[] = "/tmp/plist-test-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  if (fd < 0) return "";
  std::string source = std::string(kPythonCanonical) + program;
  EXPECT_EQ(write(fd, source.data(), source.size()), static_cast<ssize_t>(source.size()));
  close(fd);
  std::string output;
  FILE *pipe = popen(("/usr/bin/python3 " + std::string(path)).c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  if (pipe) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0) << output;
  }
  unlink(path);
  return output;
}

// plistlib's XML document for a Python expression, and the expression's canonical text.
struct PlistlibDocument {
  std::string Xml;
  std::string Canonical;
};
inline PlistlibDocument PlistlibWrite(const std::string &expression) {
  // In the expression's own key order, so that both sides list a dict's keys alike.
  std::string out = RunPython("v = " + expression + "\nxml = plistlib.dumps(v, sort_keys=False)\n"
                              "sys.stdout.buffer.write(xml + b'\\0' + canon(v).encode())\n");
  size_t split = out.find('\0');
  if (split == std::string::npos) return {out, ""};
  return {out.substr(0, split), out.substr(split + 1)};
}
