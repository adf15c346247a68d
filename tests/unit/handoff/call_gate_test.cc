// The kernel call gate as linked: its size, its descriptor table and, read back by llvm-objdump from this very
// program, the instructions of the switch from long mode to the kernel.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "handoff/call_gate.h"

namespace {

uint64_t Descriptor(UINTN index) {
  uint64_t d;
  memcpy(&d, kKernelCallGateCode + kKernelCallGateTableOffset + index * 8, 8);
  return d;
}

TEST(KernelCallGate, DescriptorTableHoldsFlat32BitCodeAndData) {
  ASSERT_EQ(kKernelCallGateSize, 134u);
  EXPECT_EQ(Descriptor(0), 0u);
  struct Row {
    UINTN index;
    uint8_t access;
  } rows[] = {{kKernelCallGateCodeSelector / 8, 0x9E}, {kKernelCallGateDataSelector / 8, 0x92}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.index);
    uint64_t d = Descriptor(row.index);
    uint32_t base = uint32_t((d >> 16) & 0xFFFFFF) | uint32_t((d >> 56) << 24);
    uint32_t limit = uint32_t(d & 0xFFFF) | uint32_t(((d >> 48) & 0xF) << 16);
    EXPECT_EQ(base, 0u);
    EXPECT_EQ(limit, 0xFFFFFu);
    EXPECT_EQ((d >> 40) & 0xFF, row.access);
    EXPECT_EQ((d >> 52) & 0xF, 0xCu);  // 4 KiB granularity, 32-bit default size, not a 64-bit segment
  }
  uint16_t table_limit, far_selector;
  memcpy(&table_limit, kKernelCallGateCode + kKernelCallGateTablePointerOffset, 2);
  memcpy(&far_selector, kKernelCallGateCode + kKernelCallGateFarPointerOffset + 4, 2);
  EXPECT_EQ(table_limit, 0x18);
  EXPECT_EQ(far_selector, kKernelCallGateCodeSelector);
}

// The instruction lines ("mnemonic operands  # target") of the named symbols in this executable.
std::vector<std::string> Disassemble(const std::string &symbols, const std::string &triple = "") {
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return {};
  std::string command = "llvm-objdump -d --no-show-raw-insn --disassemble-symbols=" + symbols +
                        (triple.empty() ? "" : " --triple=" + triple) + " '" + std::string(self) + "' 2>&1";
  std::vector<std::string> lines;
  FILE *pipe = popen(command.c_str(), "r");
  if (!pipe) return lines;
  char buffer[512];
  static const std::regex instruction(R"(^\s*[0-9a-f]+:\s+(.*\S)\s*$)");
  while (fgets(buffer, sizeof buffer, pipe)) {
    std::smatch m;
    std::string line(buffer);
    if (std::regex_match(line, m, instruction)) lines.push_back(m[1]);
  }
  pclose(pipe);
  return lines;
}

// Each pattern must match a line, in order, with nothing else in between.
void ExpectSequence(const std::vector<std::string> &lines, const std::vector<std::string> &patterns) {
  ASSERT_GE(lines.size(), patterns.size());
  for (size_t i = 0; i < patterns.size(); i++)
    EXPECT_TRUE(std::regex_search(lines[i], std::regex(patterns[i]))) << "instruction " << i << ": " << lines[i]
                                                                       << "\nexpected: " << patterns[i];
}

TEST(KernelCallGate, LongModePartPatchesItselfLoadsItsTableAndFarJumps) {
  std::vector<std::string> lines = Disassemble("kKernelCallGateCode");
  ExpectSequence(lines, {
      R"(^cli$)",
      R"(^movl\s+%ecx, %esi$)",                                    // boot arguments (first argument)
      R"(^movl\s+%edx, %edi$)",                                    // kernel entry (second argument)
      R"(^leaq\s+\w+\(%rip\), %rax\s+# .*<KernelCallGateCompat>)",  // 1: run-time address of the 32-bit code
      R"(^movl\s+%eax, \w+\(%rip\)\s+# .*<KernelCallGateFarPointer>)",
      R"(^leaq\s+\w+\(%rip\), %rax\s+# .*<KernelCallGateTable>)",   //    and of the table
      R"(^movq\s+%rax, \w+\(%rip\)\s+# .*<KernelCallGateTablePointer\+0x2>)",
      R"(^lgdtq?\s+\w+\(%rip\)\s+# .*<KernelCallGateTablePointer>)",  // 2
      R"(^movl\s+\$16, %eax$)",
      R"(^movl\s+%eax, %ds$)",
      R"(^movl\s+%eax, %es$)",
      R"(^movl\s+%eax, %fs$)",
      R"(^movl\s+%eax, %gs$)",
      R"(^ljmpl\s+\*\w+\(%rip\)\s+# .*<KernelCallGateFarPointer>)",  // 3: m16:32 through the far pointer
  });
  EXPECT_EQ(lines.size(), 14u);
}

TEST(KernelCallGate, CompatibilityPartLeavesPagingAndLongModeThenEntersTheKernel) {
  std::vector<std::string> lines = Disassemble("KernelCallGateCompat,KernelCallGateHalt", "i386");
  ExpectSequence(lines, {
      R"(^movl\s+%cr0, %eax$)",  // 4: paging off first
      R"(^andl\s+\$2147483647, %eax\b)",
      R"(^movl\s+%eax, %cr0$)",
      R"(^movl\s+\$3221225600, %ecx\b)",  // then EFER.LME
      R"(^rdmsr$)",
      R"(^andl\s+\$4294967039, %eax\b)",
      R"(^wrmsr$)",
      R"(^movl\s+%esi, %eax$)",  // 5: boot arguments in EAX, jump to the entry
      R"(^jmpl\s+\*%edi$)",
      R"(^hlt$)",  // the guard
      R"(^jmp\s)",
  });
}

}  // namespace
