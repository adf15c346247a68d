// A fresh simulated machine per test, with the runtime library pointed at it and its tracked memory and
// kernel region given back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "lib/driver_lib.h"
#include "lib/firmware_services.h"
#include "lib/kernel_memory.h"
#include "lib/tracked_memory.h"
#include "sim/simfw.h"

class LibMachine : public ::testing::Test {
 protected:
  virtual simfw::MachineConfig Machine() { return simfw::MachineConfig(); }

  void SetUp() override {
    saved_ = gFirmware;
    simfw::Reset(Machine());
    ASSERT_EQ(EfiInitializeDriverLib(nullptr, simfw::SystemTable()), EFI_SUCCESS);
    simfw::ClearCallLog();
  }
  void TearDown() override {
    FreeAllTracked();
    ResetKernelMemory();
    EXPECT_TRUE(simfw::FirmwareErrors().empty()) << simfw::FirmwareErrors().front();
    gFirmware = saved_;
  }

  static bool PoolOutstanding(const void *block) {
    for (const simfw::PoolBlock &b : simfw::OutstandingPool())
      if (b.address == block) return true;
    return false;
  }
  // The type of the memory-map descriptor holding the address, or EfiMaxMemoryType when none does.
  static UINT32 MapTypeAt(UINT64 address) {
    for (const EFI_MEMORY_DESCRIPTOR &d : simfw::MemoryMap())
      if (address >= d.PhysicalStart && address < d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE) return d.Type;
    return EfiMaxMemoryType;
  }

  FirmwareServices saved_;
};
