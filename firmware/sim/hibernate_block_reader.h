// simfw's hibernation block reader: reads on a disk that complete in the background after a transfer time
// on the virtual clock, so that a loader can decrypt what it has while the next chunk arrives.
#pragma once

#include <cstdint>

#include "platform/hibernate_block_reader.h"
#include "sim/block_device.h"

namespace simfw {

struct HibernateBlockReaderConfig {
  uint64_t bytes_per_second = 400ull << 20;  // transfer rate
  uint64_t latency_ns = 20'000;               // added to every read
  uint64_t poll_cost_ns = 1'000;              // virtual time one poll of an unfinished read costs
  // Each call first moves the virtual clock on by the host time the caller spent since the previous call
  // returned, so that its own work between polls counts as time in which the transfer progresses (for
  // measurements); the reader's copying is not counted.
  bool follow_host_clock = false;
};

struct HibernateBlockReaderStats {
  uint64_t reads = 0, bytes = 0;
  uint64_t first_start_ns = 0, last_done_ns = 0;  // virtual time
  uint64_t polls = 0;
};

// Installs the reader on the device's handle (a whole disk: block numbers count from the disk's start).
// The read's bytes land in the buffer only when the read completes; until then the buffer holds 0xAF.
//   StartRead: EFI_NOT_READY while a read is outstanding, EFI_MEDIA_CHANGED for another media id,
//              EFI_BAD_BUFFER_SIZE for a size that is not whole blocks, EFI_INVALID_PARAMETER for a null
//              buffer or a range past the disk's end, or a planned read fault (FailReadAt, SimFailNthRead).
//   PollRead:  EFI_SUCCESS when no read is outstanding or it has completed, EFI_NOT_READY while it runs.
// Calls are logged as "HibernateReader.StartRead" (media id, block, size, buffer) and, when a read completes,
// "HibernateReader.Done" (block, size). The reader lasts until the next Reset().
EFI_STATUS InstallHibernateBlockReader(SimBlockDevice *device, const HibernateBlockReaderConfig &config = {});
HibernateBlockReaderStats HibernateBlockReaderStatistics();

}  // namespace simfw
