// Kernel-loading tests: a fresh simulated machine per test, kernels built by tools/kcache from JSON, in-memory
// files over their bytes, and a little Mach-O reading to find what to check or to corrupt.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "boot/boot_globals.h"
#include "boot/file_access.h"
#include "kernel/macho_format.h"
#include "lib/driver_lib.h"
#include "lib/firmware_services.h"
#include "lib/kernel_memory.h"
#include "lib/tracked_memory.h"
#include "sim/simfw.h"

namespace kerneltest {

using Bytes = std::vector<uint8_t>;

// Where the tools link the test kernels unless a description says otherwise; its low 30 bits are free RAM on
// the default simulated machine.
constexpr uint64_t kBase = 0xFFFFFF8000200000ull;

inline Bytes ReadHostFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteHostFile(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A scratch directory removed with the object.
struct ScratchDir {
  std::string path;
  ScratchDir() {
    char name[] = "/tmp/kcache-test-XXXXXX";
    path = mkdtemp(name);
  }
  ~ScratchDir() { (void)system(("rm -rf '" + path + "'").c_str()); }
};

// Runs tools/kcache/kcache.py (tests run from the tree's root) with the description as its DESC argument and
// returns what it wrote; an empty result (and a test failure) when the tool fails.
inline Bytes Kcache(const std::string &command, const std::string &description, const std::string &options = "") {
  ScratchDir dir;
  std::string desc = dir.path + "/desc.json", out = dir.path + "/out";
  WriteHostFile(desc, description);
  std::string line = "/usr/bin/python3 tools/kcache/kcache.py " + command + " " + options + " '" + desc + "' -o '" +
                     out + "' 2>&1";
  FILE *pipe = popen(line.c_str(), "r");
  std::string output;
  char buffer[256];
  while (pipe && fgets(buffer, sizeof buffer, pipe)) output += buffer;
  int rc = pipe ? pclose(pipe) : -1;
  EXPECT_EQ(rc, 0) << line << "\n" << output;
  return rc == 0 ? ReadHostFile(out) : Bytes();
}
// Built once per description: the tables of cases share their kernels.
inline Bytes BuildKernel(const std::string &description) {
  static std::map<std::string, Bytes> built;
  auto found = built.find(description);
  if (found != built.end()) return found->second;
  Bytes image = Kcache("macho", description);
  if (!image.empty()) built[description] = image;
  return image;
}

// The byte offset of the nth load command (from 0) of a thin image; the image must hold it.
inline size_t CommandOffset(const Bytes &image, uint32_t index) {
  size_t offset = sizeof(mach_header_64);
  for (uint32_t i = 0; i < index; i++) {
    uint32_t cmdsize;
    std::memcpy(&cmdsize, image.data() + offset + 4, 4);
    offset += cmdsize;
  }
  return offset;
}
// The offset of the first command of that type, or 0.
inline size_t FindCommand(const Bytes &image, uint32_t cmd, uint32_t nth = 0) {
  mach_header_64 header;
  std::memcpy(&header, image.data(), sizeof header);
  for (uint32_t i = 0; i < header.ncmds; i++) {
    size_t offset = CommandOffset(image, i);
    uint32_t type;
    std::memcpy(&type, image.data() + offset, 4);
    if (type == cmd && nth-- == 0) return offset;
  }
  return 0;
}
template <typename T>
T Get(const Bytes &image, size_t offset) {
  T value;
  std::memcpy(&value, image.data() + offset, sizeof value);
  return value;
}
template <typename T>
void Put(Bytes *image, size_t offset, T value) {
  std::memcpy(image->data() + offset, &value, sizeof value);
}
// The link address of a segment's first section.
inline uint64_t FirstSectionAddress(const Bytes &image, uint32_t segment = 0) {
  size_t at = FindCommand(image, LC_SEGMENT_64, segment) + sizeof(segment_command_64);
  uint64_t address;
  std::memcpy(&address, image.data() + at + __builtin_offsetof(section_64, addr), sizeof address);
  return address;
}
template <typename T>
T AtPhysical(uint64_t address) {
  T value;
  std::memcpy(&value, reinterpret_cast<const void *>(uintptr_t(address)), sizeof value);
  return value;
}

// A whole-file handle over bytes the test owns: no protocol, so CloseFile leaves the buffer alone.
inline FileHandle MemoryFile(Bytes *bytes) {
  FileHandle file = {};
  file.Buffer = bytes->data();
  file.Size = bytes->size();
  return file;
}

// The loader's runtime on a fresh machine; tracked memory, the kernel region and the globals are given back
// after each test.
class KernelMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = gBoot;
    saved_firmware_ = gFirmware;
    simfw::Reset();
    ASSERT_EQ(EfiInitializeDriverLib(nullptr, simfw::SystemTable()), EFI_SUCCESS);
    gBoot.BootFlags &= ~kBootSlideEnabled;
    gBoot.KernelSlide = 0;
    gBoot.SlideLocked = false;
    gBoot.KernelCpuSubtype = CPU_SUBTYPE_X86_64_ALL;
    simfw::ClearCallLog();
  }
  void TearDown() override {
    FreeAllTracked();
    ResetKernelMemory();
    EXPECT_TRUE(simfw::FirmwareErrors().empty()) << simfw::FirmwareErrors().front();
    gBoot = saved_;
    gFirmware = saved_firmware_;
  }
  void EnableSlide(uint64_t slide) {
    gBoot.BootFlags |= kBootSlideEnabled;
    gBoot.KernelSlide = slide;
  }
  BootGlobals saved_;
  FirmwareServices saved_firmware_;
};

}  // namespace kerneltest
