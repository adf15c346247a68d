// The hibernation read on simfw: image1 of a 128 MiB encrypted sleep image read through the background block
// reader and decrypted in place, against reading alone and decrypting alone.
//
// Method. The block reader's transfers take virtual time (a rate and a latency per read); decryption takes
// real processor time. The reader runs in the mode in which each of its calls first moves the virtual clock
// on by the host time spent since its previous call, so between two polls the clock advances by exactly the
// time the loader spent decrypting, and a transfer completes when enough of that time (plus waiting) has
// passed. Virtual time from the first call to a final clock-syncing poll is then the restore's total: read
// and decryption overlap only as far as the loader really overlaps them. Pure reading is the same loop over
// an unencrypted image (virtual time); pure decrypting is the same 128 KiB pieces over the same bytes (host
// time). The processor is probed first, as efi_main does, so decryption runs on the path a boot takes (the
// AES instructions where the processor has them). The reader runs at two rates, one pass each: the decryption
// rate measured at start, the case in which overlap matters most (without it the total would be twice
// either, and even with it the first chunk's read and the last chunk's decryption, 1 MiB each, cannot overlap
// anything, under 2 % of this image), and a fast disk of 3 GB/s.
// Goal: total time within 10 % of the larger of the two. Decryption speed drifts on a shared machine by more
// than that between runs, so each restore run is paired with a pure decryption of the same bytes right after
// it, and the run's total is compared with the larger of that and the reader's transfer time (bytes over its
// rate plus its latency per read); the summary gives the median of these pairs beside the goal. The
// throughput ratios of the three benchmarks follow for information.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/aes.h"
#include "crypto/cbc.h"
#include "crypto/cpu_capabilities.h"
#include "hibernate/hibernate_read_plan.h"
#include "lib/driver_lib.h"
#include "ratio_reporter.h"
#include "sim/block_device.h"
#include "sim/hibernate_block_reader.h"
#include "sim/simfw.h"
#include "unit/hibernate/sleep_image_writer.h"

namespace {

constexpr uint64_t kPayload = 128u << 20;
constexpr uint64_t kImageOffset = 0x10000;
constexpr uint64_t kFastDiskBytesPerSecond = 3'000'000'000ull;

struct Machine {
  std::string Error;
  std::shared_ptr<SimDiskStorage> Disk;
  std::unique_ptr<SimBlockDevice> Device;
  sleep_image::Image Encrypted, Plain;
  uint64_t PlainOffset = 0;  // where the unencrypted copy lies on the disk
  UINT8 *Buffer = nullptr;
  AesKeySchedule Schedule;
  ORVEL_HIBERNATE_BLOCK_READER_PROTOCOL *Reader = nullptr;
  double DecryptBytesPerSecond = 0;
  double ReaderBytesPerSecond = 0;
};

void WriteExtents(Machine &m, const sleep_image::Image &im) {
  uint64_t k = 0;
  for (const HibernateExtent &e : im.extents) {
    if (!e.Length) continue;
    SimBlockDeviceWriteBytes(*m.Device, e.Offset, im.stored.data() + k, e.Length);
    k += e.Length;
  }
}

// Decrypts the range in the loader's pieces; host seconds.
double DecryptInPieces(UINT8 *data, uint64_t size, const AesKeySchedule &schedule) {
  UINT8 chain[16];
  std::memcpy(chain, kHibernateCbcInitialVector, 16);
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t at = 0; at < size; at += kHibernateDecryptPiece) {
    const uint64_t piece = std::min<uint64_t>(kHibernateDecryptPiece, size - at);
    UINT8 next[16];
    std::memcpy(next, data + at + piece - 16, 16);
    AesCbcDecrypt(data + at, chain, static_cast<int32_t>(piece / 16), data + at, &schedule);
    std::memcpy(chain, next, 16);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The reader's rate of the pass that runs: 0 for the decryption rate.
uint64_t gReaderRate = 0;

Machine gMachine;
bool gMachineReady = false;

// The next pass builds a fresh machine.
void ResetShared() { gMachineReady = false; }

// The machine of the pass that runs, built on first use.
Machine &Shared() {
  Machine &m = gMachine;
  if (gMachineReady) return m;
  gMachineReady = true;
  simfw::MachineConfig config;
  config.call_log_limit = 0;
  config.ram_top = 0x40000000;
  // The simulated processor reports the AES instructions only where the host has them to run.
  config.processor.aes_ni = __builtin_cpu_supports("aes");
  simfw::Reset(config);
  m = Machine();
  CpuCapabilitiesProbe();
  EfiInitializeDriverLib(simfw::FirmwareImageHandle(), simfw::SystemTable());

  sleep_image::Spec spec;
  spec.payload = kPayload;
  spec.image_offset = kImageOffset;
  spec.extent_lengths = {48u << 20, 36u << 20};
  m.Encrypted = sleep_image::Build(spec);
  spec.encrypt = false;
  m.PlainOffset = (m.Encrypted.extents.back().Offset + m.Encrypted.extents.back().Length + 0xFFFFF) & ~0xFFFFFull;
  spec.image_offset = m.PlainOffset;
  m.Plain = sleep_image::Build(spec);

  m.Disk = SimDiskInMemory(m.PlainOffset + m.Plain.plain.size() + (4u << 20), "disk0");
  m.Device = SimBlockDeviceCreate(m.Disk, "disk0", 0, 0, false);
  m.Device->DevicePath = SimSataDiskDevicePath(0);
  if (EFI_ERROR(SimBlockDeviceInstall(simfw::BootServices(), m.Device.get()))) m.Error = "no disk";
  WriteExtents(m, m.Encrypted);
  WriteExtents(m, m.Plain);

  EFI_PHYSICAL_ADDRESS buffer = 0;
  const uint64_t pages = HibernateImageBufferSize(&m.Encrypted.header) / 4096;
  if (EFI_ERROR(simfw::BootServices()->AllocatePages(AllocateAnyPages, EfiLoaderData, pages, &buffer)))
    m.Error = "no memory for the image buffer";
  m.Buffer = reinterpret_cast<UINT8 *>(buffer);
  AesDecryptKey(spec.key.data(), 16, &m.Schedule);

  // The decryption rate, best of a few runs over the image's encrypted range.
  const uint64_t range = m.Encrypted.header.EncryptedEnd - m.Encrypted.header.EncryptedStart & ~15ull;
  double best = 1e9;
  for (int i = 0; i < 5; i++) best = std::min(best, DecryptInPieces(m.Buffer + 512, range, m.Schedule));
  m.DecryptBytesPerSecond = range / best;

  m.ReaderBytesPerSecond = gReaderRate ? static_cast<double>(gReaderRate) : m.DecryptBytesPerSecond;
  simfw::HibernateBlockReaderConfig reader;
  reader.bytes_per_second = static_cast<uint64_t>(m.ReaderBytesPerSecond);
  reader.latency_ns = 20'000;
  reader.follow_host_clock = true;
  if (EFI_ERROR(simfw::InstallHibernateBlockReader(m.Device.get(), reader))) m.Error = "no block reader";
  void *protocol = nullptr;
  simfw::BootServices()->HandleProtocol(m.Device->Handle, &gOrvelHibernateBlockReaderProtocolGuid, &protocol);
  m.Reader = static_cast<ORVEL_HIBERNATE_BLOCK_READER_PROTOCOL *>(protocol);
  return m;
}

// One read of image1 as the restore runs it; virtual seconds.
double ReadImage(Machine &m, const sleep_image::Image &im, bool *ok) {
  std::memcpy(m.Buffer, &im.header, sizeof im.header);
  HibernateReadContext read = {};
  read.BlockIo = &m.Device->BlockIo.Protocol;
  read.Reader = m.Reader;
  read.Buffer = m.Buffer;
  read.Schedule = &m.Schedule;
  std::memcpy(read.Chain, kHibernateCbcInitialVector, 16);
  UINT8 scratch[16] = {};
  m.Reader->PollRead(0, 0, scratch);  // the clock starts from here
  const uint64_t start = simfw::NowNs();
  EFI_STATUS status = HibernateReadImage(&read);
  m.Reader->PollRead(0, 0, scratch);  // and counts the decryption after the last read
  const double seconds = (simfw::NowNs() - start) * 1e-9;
  *ok = !EFI_ERROR(status);
  return seconds;
}

const std::vector<bench::Comparison> kComparisons = {
    {"restore/read+decrypt", "read only", 0},
    {"restore/read+decrypt", "decrypt only", 0},
};
constexpr double kGoal = 1.10;

// Restore total over the larger of its parts, one entry per paired run.
std::vector<double> &PairedRatios() {
  static std::vector<double> ratios;
  return ratios;
}

double TransferSeconds(const Machine &m, const sleep_image::Image &im) {
  const uint64_t bytes = im.header.Image1Size - im.header.HeaderAreaSize;
  const uint64_t reads = (im.extents[0].Length - im.header.HeaderAreaSize + (1 << 20) - 1) / (1 << 20) +
                         (im.extents[1].Length + (1 << 20) - 1) / (1 << 20) +
                         (im.extents[2].Length + (1 << 20) - 1) / (1 << 20);
  return static_cast<double>(bytes) / static_cast<uint64_t>(m.ReaderBytesPerSecond) + reads * 20e-6;
}

void PrintPairedSummary() {
  std::vector<double> r = PairedRatios();
  if (r.empty()) return;
  std::sort(r.begin(), r.end());
  const double median = r[r.size() / 2];
  std::printf("%-48s %8.3f %6.2f %s  (median of %zu paired runs)\n", "restore / larger part, paired", median, kGoal,
              median <= kGoal ? "" : "above goal", r.size());
}

void Restore(benchmark::State &state, bool encrypted) {
  Machine &m = Shared();
  if (!m.Error.empty()) {
    state.SkipWithError(m.Error.c_str());
    return;
  }
  const sleep_image::Image &im = encrypted ? m.Encrypted : m.Plain;
  bool ok = false;
  ReadImage(m, im, &ok);
  const uint64_t area = im.header.HeaderAreaSize;
  if (!ok || std::memcmp(m.Buffer + 512, im.plain.data() + area, im.plain.size() - area) != 0) {
    state.SkipWithError("the image read back differs from what was written");
    return;
  }
  const uint64_t range = im.header.EncryptedEnd - im.header.EncryptedStart;
  for (auto _ : state) {
    const double total = ReadImage(m, im, &ok);
    state.SetIterationTime(total);
    if (!encrypted) continue;
    state.PauseTiming();
    const double decrypt = DecryptInPieces(m.Buffer + 512 - area + im.header.EncryptedStart, range, m.Schedule);
    PairedRatios().push_back(total / std::max(decrypt, TransferSeconds(m, im)));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * im.header.Image1Size));
}

void Decrypt(benchmark::State &state) {
  Machine &m = Shared();
  if (!m.Error.empty()) {
    state.SkipWithError(m.Error.c_str());
    return;
  }
  const uint64_t range = m.Encrypted.header.EncryptedEnd - m.Encrypted.header.EncryptedStart;
  for (auto _ : state) state.SetIterationTime(DecryptInPieces(m.Buffer + 512, range, m.Schedule));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.Encrypted.header.Image1Size));
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<char *> args = bench::WithInterleaving(argc, argv);
  argc = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&argc, args.data());
  for (uint64_t rate : {uint64_t{0}, kFastDiskBytesPerSecond}) {
    gReaderRate = rate;
    PairedRatios().clear();
    benchmark::ClearRegisteredBenchmarks();
    bench::Measured(benchmark::RegisterBenchmark("restore/read+decrypt", Restore, true))->UseManualTime();
    bench::Measured(benchmark::RegisterBenchmark("read only", Restore, false))->UseManualTime();
    bench::Measured(benchmark::RegisterBenchmark("decrypt only", Decrypt))->UseManualTime();
    const std::string title = std::string("throughput ratio, reader at ") +
                              (rate ? "3 GB/s (a fast disk)" : "the decryption rate");
    std::printf("\n%s\n", title.c_str());
    bench::RatioReporter reporter(title.c_str(), kComparisons);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintSummary();
    PrintPairedSummary();
    const Machine &m = Shared();
    std::printf("\nimage1 %llu bytes; decryption on the %s at %.0f MiB/s, reader at %.0f MiB/s\n",
                static_cast<unsigned long long>(m.Encrypted.header.Image1Size),
                (CpuCapabilities & kCpuCapabilityAes) ? "AES instructions" : "table path",
                m.DecryptBytesPerSecond / (1 << 20), m.ReaderBytesPerSecond / (1 << 20));
    ResetShared();
  }
  benchmark::Shutdown();
  return 0;
}
