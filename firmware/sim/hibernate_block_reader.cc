/*
 * Simulates a disk that reads in the background, with one shared Reader holding the single read
 * that may be in flight. StartRead checks a request, fills the buffer with 0xAF and sets a finish
 * time on the virtual clock. PollRead moves that clock on, and once the time is reached Complete
 * copies the data from the device. The bytes therefore arrive only inside a later StartRead or
 * PollRead call, so the caller must keep the buffer alive until then.
 */
#include "sim/hibernate_block_reader.h"

#include <chrono>
#include <cstring>

#include "sim/simfw.h"

namespace simfw {
namespace {

// Block, Size, DoneNs and Buffer describe the read in flight and count only while Outstanding is
// true.
struct Reader {
  ORVEL_HIBERNATE_BLOCK_READER_PROTOCOL Protocol{};
  SimBlockDevice *Device = nullptr;
  HibernateBlockReaderConfig Config;
  bool Outstanding = false;
  uint64_t Block = 0, Size = 0, DoneNs = 0;
  void *Buffer = nullptr;
  std::chrono::steady_clock::time_point LastCall;
  HibernateBlockReaderStats Stats;
};

Reader *gReader = nullptr;

// The caller's time since the reader last returned; the reader's own copying is a device's work, which a
// real controller does without the processor, so it is not counted.
void FollowHostClock(Reader &r) {
  if (!r.Config.follow_host_clock) return;
  auto now = std::chrono::steady_clock::now();
  uint64_t spent = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - r.LastCall).count());
  if (spent) AdvanceNs(spent);
}
void Leave(Reader &r) { r.LastCall = std::chrono::steady_clock::now(); }

// True means that nothing is in flight any more, including when nothing was to begin with.
bool Complete(Reader &r) {
  if (!r.Outstanding) return true;
  if (NowNs() < r.DoneNs) return false;
  SimBlockDeviceReadBytes(*r.Device, r.Block * kSimBlockSize, r.Buffer, r.Size);
  r.Outstanding = false;
  // The time at which completion was noticed, which can be later than DoneNs.
  r.Stats.last_done_ns = NowNs();
  LogCall("HibernateReader.Done", {r.Block, r.Size}, EFI_SUCCESS, r.Device->Name);
  return true;
}

EFI_STATUS EFIAPI StartRead(ORVEL_HIBERNATE_BLOCK_READER_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN ByteCount,
                            VOID *Buffer) {
  Reader *r = gReader;
  if (!r || This != &r->Protocol) return EFI_INVALID_PARAMETER;
  FollowHostClock(*r);
  const SimBlockDevice &d = *r->Device;
  EFI_STATUS status = EFI_SUCCESS;
  const uint64_t blocks = d.Media.LastBlock + 1;
  // A read that is already due is delivered here, so the next one can start without a poll in
  // between.
  if (r->Outstanding && !Complete(*r)) status = EFI_NOT_READY;
  else if (MediaId != d.Media.MediaId) status = EFI_MEDIA_CHANGED;
  else if (ByteCount == 0 || ByteCount % d.Media.BlockSize) status = EFI_BAD_BUFFER_SIZE;
  else if (!Buffer || Lba >= blocks || ByteCount / d.Media.BlockSize > blocks - Lba) status = EFI_INVALID_PARAMETER;
  else SimTakeDeviceReadFault(d.Storage->Name, (d.FirstBlock + Lba) * kSimBlockSize, ByteCount, &status);
  LogCall("HibernateReader.StartRead", {MediaId, Lba, ByteCount, reinterpret_cast<uint64_t>(Buffer)}, status, d.Name);
  if (EFI_ERROR(status)) {
    Leave(*r);
    return status;
  }
  std::memset(Buffer, 0xAF, ByteCount);
  r->Outstanding = true;
  r->Block = Lba;
  r->Size = ByteCount;
  r->Buffer = Buffer;
  // 4 MiB at 400 MiB/s takes 4194304 * 1000000000 / 419430400 = 10000000 ns; a rate of 0 counts as
  // 1 byte per second.
  const uint64_t transfer = ByteCount * 1'000'000'000ull / (r->Config.bytes_per_second ? r->Config.bytes_per_second : 1);
  r->DoneNs = NowNs() + r->Config.latency_ns + transfer;
  if (r->Stats.reads++ == 0) r->Stats.first_start_ns = NowNs();
  r->Stats.bytes += ByteCount;
  Leave(*r);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PollRead(UINTN, UINT64, UINT8 *) {
  Reader *r = gReader;
  if (!r) return EFI_SUCCESS;
  FollowHostClock(*r);
  r->Stats.polls++;
  bool done = Complete(*r);
  if (!done && !r->Config.follow_host_clock) {
    const uint64_t left = r->DoneNs - NowNs();
    // The step never passes DoneNs: with 300 ns left and a poll cost of 1000, the clock moves 300
    // and the read completes in this same call.
    AdvanceNs(left < r->Config.poll_cost_ns ? left : r->Config.poll_cost_ns);
    done = Complete(*r);
  }
  Leave(*r);
  return done ? EFI_SUCCESS : EFI_NOT_READY;
}

}  // namespace

EFI_STATUS InstallHibernateBlockReader(SimBlockDevice *device, const HibernateBlockReaderConfig &config) {
  static bool hooked = false;
  // The reset hook is registered once per process, however often a reader is installed.
  if (!hooked) {
    hooked = true;
    OnReset([] {
      delete gReader;
      gReader = nullptr;
    });
  }
  // Only one reader can exist until a reset, because the protocol functions find their state
  // through gReader.
  if (!device || !device->Handle || gReader) return EFI_INVALID_PARAMETER;
  auto *r = new Reader;
  r->Protocol.StartRead = StartRead;
  r->Protocol.PollRead = PollRead;
  r->Device = device;
  r->Config = config;
  r->LastCall = std::chrono::steady_clock::now();
  EFI_HANDLE handle = device->Handle;
  EFI_STATUS status = BootServices()->InstallProtocolInterface(&handle, &gOrvelHibernateBlockReaderProtocolGuid,
                                                               EFI_NATIVE_INTERFACE, &r->Protocol);
  if (EFI_ERROR(status)) {
    delete r;
    return status;
  }
  // Published only after the install succeeded, so a failed install leaves no reader behind and
  // can be tried again.
  gReader = r;
  return EFI_SUCCESS;
}

HibernateBlockReaderStats HibernateBlockReaderStatistics() { return gReader ? gReader->Stats : HibernateBlockReaderStats(); }

}  // namespace simfw
