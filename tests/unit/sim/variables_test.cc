// simfw variables: size queries, namespaces, deletion, attribute rules, enumeration and run-time visibility.
#include <gtest/gtest.h>

#include <string.h>

#include "sim/simfw.h"

namespace {

// Exercises the variable calls of the runtime services table, with simfw helpers planting
// variables, injecting a failure and reading the call log. The fixture resets the firmware before
// each test, so no test sees another's variables. Set and Get reduce the calls to strings, so one
// comparison covers either a value or a failure status. The last test crosses ExitBootServices,
// after which fewer variables are visible and fewer attributes are accepted.
constexpr EFI_GUID kMaker = {0x5C3B3F1E, 0x0F0A, 0x4D2B, {0x9A, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};
constexpr UINT32 kBs = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

class VariablesTest : public ::testing::Test {
 protected:
  void SetUp() override { simfw::Reset(); }
  EFI_RUNTIME_SERVICES *rt() { return simfw::RuntimeServices(); }

  EFI_STATUS Set(const char16_t *name, const EFI_GUID &vendor, UINT32 attributes, const std::string &data) {
    // The size is that of the string without a terminating NUL, so empty data makes this a delete
    // request.
    return rt()->SetVariable(name, &vendor, attributes, data.size(), data.data());
  }
  // The value, or the status text when it cannot be read.
  std::string Get(const char16_t *name, const EFI_GUID &vendor) {
    char buffer[256];
    UINTN size = sizeof buffer;
    EFI_STATUS status = rt()->GetVariable(name, &vendor, nullptr, &size, buffer);
    // Masking with 0xFF drops the error bit at the top of the status: EFI_NOT_FOUND,
    // 0x800000000000000E, reads as "status 14". A value longer than the 256-byte buffer would
    // likewise come back as a status text.
    return status == EFI_SUCCESS ? std::string(buffer, size) : "status " + std::to_string(status & 0xFF);
  }

  // The ASSERT macros need a void function, and a failure here returns from this helper only, not
  // from the test that called it.
  void LeaveBootServices() {
    UINTN size = 0, key = 0, descriptor_size = 0;
    UINT32 version = 0;
    simfw::BootServices()->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version);
    std::vector<uint8_t> map(size);
    ASSERT_EQ(simfw::BootServices()->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data()), &key,
                                                  &descriptor_size, &version),
              EFI_SUCCESS);
    ASSERT_EQ(simfw::BootServices()->ExitBootServices(simfw::FirmwareImageHandle(), key), EFI_SUCCESS);
  }
};

TEST_F(VariablesTest, SizeQueryAnswersBufferTooSmallWithTheSize) {
  ASSERT_EQ(Set(u"boot-args", EFI_GLOBAL_VARIABLE, kNvBsRt, "-v debug=0x144"), EFI_SUCCESS);
  UINTN size = 0;
  UINT32 attributes = 0;
  // With size 0 a null buffer is allowed, and the attributes are filled in even though the call
  // reports a failure.
  EXPECT_EQ(rt()->GetVariable(u"boot-args", &EFI_GLOBAL_VARIABLE, &attributes, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 14u);
  EXPECT_EQ(attributes, kNvBsRt);
  char exact[14];
  // One byte short of the 14 stored. The failed call raises size to 14, and the successful call
  // after it relies on that.
  size = 13;
  EXPECT_EQ(rt()->GetVariable(u"boot-args", &EFI_GLOBAL_VARIABLE, nullptr, &size, exact), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 14u);
  EXPECT_EQ(rt()->GetVariable(u"boot-args", &EFI_GLOBAL_VARIABLE, nullptr, &size, exact), EFI_SUCCESS);
  EXPECT_EQ(std::string(exact, size), "-v debug=0x144");
  // Once the size is large enough, the null buffer itself becomes the error.
  size = 100;
  EXPECT_EQ(rt()->GetVariable(u"boot-args", &EFI_GLOBAL_VARIABLE, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt()->GetVariable(u"boot-arg", &EFI_GLOBAL_VARIABLE, nullptr, &size, exact), EFI_NOT_FOUND);

  std::vector<simfw::CallRecord> calls = simfw::CallsTo("GetVariable");
  ASSERT_FALSE(calls.empty());
  // The log keeps failed calls too, in call order, so entry 0 is the sizing query at the top of
  // this test.
  EXPECT_EQ(calls[0].detail, "boot-args global");
  EXPECT_EQ(calls[0].status, EFI_BUFFER_TOO_SMALL);
}

TEST_F(VariablesTest, NamespacesAreKeptApartAndDeletesWork) {
  ASSERT_EQ(Set(u"ROM", EFI_GLOBAL_VARIABLE, kBs, "global"), EFI_SUCCESS);
  ASSERT_EQ(Set(u"ROM", kMaker, kBs, "maker"), EFI_SUCCESS);
  EXPECT_EQ(Get(u"ROM", EFI_GLOBAL_VARIABLE), "global");
  EXPECT_EQ(Get(u"ROM", kMaker), "maker");

  // Size 0 deletes, and so do attributes 0; a second delete finds nothing. The other namespace is untouched.
  EXPECT_EQ(rt()->SetVariable(u"ROM", &kMaker, kBs, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Get(u"ROM", kMaker), "status 14");
  EXPECT_EQ(rt()->SetVariable(u"ROM", &kMaker, kBs, 0, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(Get(u"ROM", EFI_GLOBAL_VARIABLE), "global");
  // Attributes 0 delete even though data is supplied.
  EXPECT_EQ(Set(u"ROM", EFI_GLOBAL_VARIABLE, 0, "ignored"), EFI_SUCCESS);
  EXPECT_FALSE(simfw::FindVariable(EFI_GLOBAL_VARIABLE, u"ROM"));
}

TEST_F(VariablesTest, AttributeRules) {
  ASSERT_EQ(Set(u"MLB", kMaker, kBs | EFI_VARIABLE_RUNTIME_ACCESS, "C0"), EFI_SUCCESS);
  struct Case {
    UINT32 attributes;
    EFI_STATUS expected;
    const char *why;
  };
  // The cases run in order against the same variable. The first four must leave "C0" untouched, so
  // that the final append gives exactly "C0X1".
  const Case cases[] = {
      {EFI_VARIABLE_RUNTIME_ACCESS, EFI_INVALID_PARAMETER, "run-time access needs boot-service access"},
      {kBs, EFI_INVALID_PARAMETER, "rewriting with other attributes"},
      {kBs | EFI_VARIABLE_RUNTIME_ACCESS | 0x20, EFI_UNSUPPORTED, "authenticated writes"},
      {kBs | 0x1000, EFI_INVALID_PARAMETER, "an unknown attribute"},
      {kBs | EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_APPEND_WRITE, EFI_SUCCESS, "appending"},
  };
  for (const Case &c : cases) EXPECT_EQ(Set(u"MLB", kMaker, c.attributes, "X1"), c.expected) << c.why;
  EXPECT_EQ(Get(u"MLB", kMaker), "C0X1");

  EXPECT_EQ(rt()->SetVariable(u"MLB", &kMaker, kBs, 4, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt()->SetVariable(u"", &kMaker, kBs, 1, "x"), EFI_INVALID_PARAMETER);
  // The value alone is exactly max_variable_size bytes long, and that is already too much.
  std::string huge(simfw::Config().max_variable_size, 'x');
  EXPECT_EQ(Set(u"big", kMaker, kBs, huge), EFI_OUT_OF_RESOURCES);

  // The injected failure applies to one write: the first Set gets the device error, the second
  // goes through. Without the append attribute it replaces "C0X1" by "Z".
  simfw::FailSetVariable(u"MLB", EFI_DEVICE_ERROR);
  EXPECT_EQ(Set(u"MLB", kMaker, kBs | EFI_VARIABLE_RUNTIME_ACCESS, "Z"), EFI_DEVICE_ERROR);
  EXPECT_EQ(Set(u"MLB", kMaker, kBs | EFI_VARIABLE_RUNTIME_ACCESS, "Z"), EFI_SUCCESS);
  EXPECT_EQ(Get(u"MLB", kMaker), "Z");
}

TEST_F(VariablesTest, EnumerationWalksEveryVariableOnce) {
  simfw::PutVariableString(EFI_GLOBAL_VARIABLE, u"A", kBs, "1");
  simfw::PutVariableString(kMaker, u"Longer-name", kBs, "2");
  simfw::PutVariableString(kMaker, u"A", kBs, "3");
  // An empty name starts the enumeration. After that, name and vendor together are the cursor, so
  // both must be passed back unchanged.
  CHAR16 name[64] = {0};
  EFI_GUID vendor = {};
  std::vector<std::pair<std::u16string, bool>> seen;
  for (;;) {
    // The call overwrites size with the length of the name it returned, so the full buffer size is
    // restored on each round; otherwise a longer name after "A" would not fit.
    UINTN size = sizeof name;
    EFI_STATUS status = rt()->GetNextVariableName(&size, name, &vendor);
    if (status == EFI_NOT_FOUND) break;
    ASSERT_EQ(status, EFI_SUCCESS);
    seen.push_back({name, EfiGuidEqual(vendor, kMaker)});
  }
  // Variables come back in the order they were put, and the two named "A" are told apart by
  // vendor.
  EXPECT_EQ(seen, (std::vector<std::pair<std::u16string, bool>>{{u"A", false}, {u"Longer-name", true}, {u"A", true}}));

  // A short buffer gets the size; a name that is not there is refused.
  CHAR16 small[4] = {u'A', 0};
  vendor = EFI_GLOBAL_VARIABLE;
  UINTN size = sizeof small;
  EXPECT_EQ(rt()->GetNextVariableName(&size, small, &vendor), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, sizeof(u"Longer-name"));
  CHAR16 missing[8] = {u'Q', 0};
  size = sizeof missing;
  EXPECT_EQ(rt()->GetNextVariableName(&size, missing, &vendor), EFI_INVALID_PARAMETER);
}

TEST_F(VariablesTest, OnlyRuntimeVariablesRemainAfterExitBootServices) {
  simfw::PutVariableString(kMaker, u"boot-only", kBs, "b");
  simfw::PutVariableString(kMaker, u"runtime", kNvBsRt, "r");
  LeaveBootServices();
  EXPECT_EQ(Get(u"boot-only", kMaker), "status 14");
  EXPECT_EQ(Get(u"runtime", kMaker), "r");
  CHAR16 name[32] = {0};
  EFI_GUID vendor = {};
  UINTN size = sizeof name;
  // "boot-only" was put first, yet the walk starts at "runtime": hidden variables are skipped in
  // enumeration as well as in GetVariable.
  ASSERT_EQ(rt()->GetNextVariableName(&size, name, &vendor), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"runtime");
  size = sizeof name;
  EXPECT_EQ(rt()->GetNextVariableName(&size, name, &vendor), EFI_NOT_FOUND);

  // Writes at run time need run-time, non-volatile attributes.
  EXPECT_EQ(Set(u"new", kMaker, kBs, "x"), EFI_INVALID_PARAMETER);
  // This one has run-time access but lacks the non-volatile attribute.
  EXPECT_EQ(Set(u"new", kMaker, kBs | EFI_VARIABLE_RUNTIME_ACCESS, "x"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(u"new", kMaker, kNvBsRt, "x"), EFI_SUCCESS);
  UINT64 maximum = 0, remaining = 0, largest = 0;
  EXPECT_EQ(rt()->QueryVariableInfo(kBs, &maximum, &remaining, &largest), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt()->QueryVariableInfo(kNvBsRt, &maximum, &remaining, &largest), EFI_SUCCESS);
  // The variables stored by now take up space, so less than the maximum must remain.
  EXPECT_LT(remaining, maximum);
  EXPECT_TRUE(simfw::FirmwareErrors().empty());
}

}  // namespace
