// A whole boot on simfw against the sum of its unavoidable parts.
//
// The machine: a boot volume served from a host directory with the loader and a kernel cache, an LZVN "comp"
// container (the encoder's default level) around a Mach-O kernel whose data segment holds the first 18 MiB of
// libLLVM-14, real code and data, so that the stream decodes as a kernel's would. The boot runs efi_main from
// its start through LoadKernelCache to the kernel's entry, with no login window; its host time is the loader's
// time.
//
// Each unavoidable part is measured alone in the same run: reading the file through simfw's file system in
// one request, decoding the stream, copying the kernel's segment bytes, and building and flattening a device
// tree of the boot's own nodes and properties (read back from the tree it handed over). Goal: the boot within
// 1.5 times their sum. Each boot is compared with the sum of the parts measured right after it, paired as in
// the hibernation benchmark, because a shared machine's speed drifts between runs by more than that margin.
//
// What only the host pays is kept out of the boot: simfw's scribbling of fresh memory, and the host's page
// faults on the RAM arena (which simfw gives back at every reset; the kernel's pages are touched again before
// the clock starts, which is why the kernel is linked to run where it is linked, not slid) and on large pool
// blocks (which the host allocator is told to keep).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "boot/boot_globals.h"
#include "boot/options.h"
#include "handoff/boot_args.h"
#include "handoff/device_tree.h"
#include "kernel/kernel_container.h"
#include "kernel/lzvn.h"
#include "kernel/macho_format.h"
#include "lib/driver_lib.h"
#include "lib/firmware_services.h"
#include "lib/tracked_memory.h"
#include "lzcodec/lzvn_encode.h"
#include "platform/settings.h"
#include "ratio_reporter.h"
#include "sim/gpt.h"
#include "sim/host_directory_fs.h"
#include "sim/maker_protocols.h"
#include "sim/simfw.h"

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE, EFI_SYSTEM_TABLE *);


namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr const char *kContent = "/usr/lib/x86_64-linux-gnu/libLLVM-14.so.1";
constexpr size_t kKernelData = 18u << 20;
constexpr const char *kKernelCachePath = "System/Library/PrelinkedKernels/prelinkedkernel";
constexpr const char16_t *kKernelCacheName = u"System\\Library\\PrelinkedKernels\\prelinkedkernel";
constexpr double kGoal = 1.5;
// The low RAM the kernel is placed in (it is linked at 2 MiB).
constexpr uint64_t kPrefaulted = 64u << 20;

// gBoot as a freshly loaded image has it.
const BootGlobals kPristineBootGlobals = gBoot;
const FirmwareServices kPristineFirmware = gFirmware;

struct Segment {
  uint64_t FileOffset, FileSize;
};

struct Setup {
  std::string Error;
  std::string Tree;
  Bytes Kernel, Cache;  // the Mach-O image and the container file
  std::vector<Segment> Segments;
  // The boot's device tree as handed over, for the tree part.
  Bytes FlatTree;
};

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

Bytes ReadHostFile(const std::string &path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  Bytes b(std::istreambuf_iterator<char>(in), {});
  if (b.size() > limit) b.resize(limit);
  return b;
}

bool WriteHostFile(const std::string &path, const Bytes &data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

// A kernel from tools/kcache whose data section is a fill, which is then replaced by real content.
std::string BuildKernel(Setup &s) {
  const std::string desc = s.Tree + "/kernel.json", out = s.Tree + "/kernel";
  std::filesystem::create_directories(s.Tree);
  std::ofstream(desc) << R"({"Base": "0xffffff8000200000", "Pie": false, "Entry": {"Symbol": "_start"},
    "Segments": [
      {"Name": "__TEXT", "Protection": "rx", "Sections": [{"Name": "__text", "Contents": {"Hex": "f4ebfd"}}]},
      {"Name": "__DATA", "Protection": "rw",
       "Sections": [{"Name": "__const", "Contents": {"Fill": "0x5a", "Size": )"
                      << kKernelData << R"(}}]}],
    "Symbols": [{"Name": "_start", "Value": {"Section": "__TEXT,__text"}}]})";
  const std::string command =
      "/usr/bin/python3 " VELMAR_SOURCE_DIR "/tools/kcache/kcache.py macho '" + desc + "' -o '" + out + "'";
  if (std::system(command.c_str()) != 0) return "tools/kcache/kcache.py could not build the kernel";
  s.Kernel = ReadHostFile(out, SIZE_MAX);
  std::filesystem::remove(desc);
  std::filesystem::remove(out);
  const Bytes content = ReadHostFile(kContent, kKernelData);
  if (content.size() != kKernelData) return std::string("cannot read ") + kContent;

  // The segments' file ranges, and the fill's place to put the content in.
  if (s.Kernel.size() < sizeof(mach_header_64)) return "no kernel written";
  mach_header_64 header;
  std::memcpy(&header, s.Kernel.data(), sizeof header);
  size_t at = sizeof header;
  bool filled = false;
  for (uint32_t i = 0; i < header.ncmds && at + 8 <= s.Kernel.size(); ++i) {
    uint32_t cmd, size;
    std::memcpy(&cmd, &s.Kernel[at], 4);
    std::memcpy(&size, &s.Kernel[at + 4], 4);
    if (cmd == LC_SEGMENT_64) {
      segment_command_64 segment;
      std::memcpy(&segment, &s.Kernel[at], sizeof segment);
      if (segment.filesize) s.Segments.push_back({segment.fileoff, segment.filesize});
      for (uint32_t k = 0; k < segment.nsects; ++k) {
        section_64 section;
        std::memcpy(&section, &s.Kernel[at + sizeof segment + k * sizeof section], sizeof section);
        if (std::strncmp(section.sectname, "__const", 16) == 0 && section.size == kKernelData &&
            section.offset + kKernelData <= s.Kernel.size()) {
          std::memcpy(&s.Kernel[section.offset], content.data(), kKernelData);
          filled = true;
        }
      }
    }
    at += size;
  }
  return filled ? "" : "the kernel has no data section to fill";
}

uint32_t BigEndian(uint32_t v) { return __builtin_bswap32(v); }

Bytes Container(const Bytes &image) {
  const Bytes stream = lzcodec::LzvnEncode(image.data(), image.size());
  CompressedKernelHeader header = {};
  std::memcpy(header.signature, "comp", 4);
  std::memcpy(header.compressionType, "lzvn", 4);
  header.adler32 = BigEndian(Adler32(image.data(), image.size()));
  header.uncompressedSize = BigEndian(static_cast<uint32_t>(image.size()));
  header.compressedSize = BigEndian(static_cast<uint32_t>(stream.size()));
  header.slideVersion = BigEndian(1);
  Bytes file(sizeof header);
  std::memcpy(file.data(), &header, sizeof header);
  file.insert(file.end(), stream.begin(), stream.end());
  return file;
}

Setup *gSetup = nullptr;

Setup &Shared() {
  static Setup *setup = gSetup = [] {
    auto *s = new Setup;
    s->Tree = "/tmp/velmar-boot-bench-" + std::to_string(::getpid());
    std::filesystem::remove_all(s->Tree);
    s->Error = BuildKernel(*s);
    if (!s->Error.empty()) return s;
    s->Cache = Container(s->Kernel);
    if (!WriteHostFile(s->Tree + "/System/Library/CoreServices/quarn.efi", {'M', 'Z'}) ||
        !WriteHostFile(s->Tree + "/" + kKernelCachePath, s->Cache)) {
      s->Error = "cannot write the boot volume in " + s->Tree;
    }
    return s;
  }();
  return *setup;
}

// A fresh machine with the boot volume; its handle, or null.
EFI_HANDLE FreshMachine(std::unique_ptr<HostDirectoryVolume> *volume) {
  simfw::MachineConfig config;
  config.call_log_limit = 0;
  // simfw's scribbling of fresh memory is its own checking, no part of a boot on firmware.
  config.fill_allocations = false;
  simfw::Reset(config);
  // Reset gives the arena's pages back to the host; the kernel's pages are touched again here, outside the
  // timing, since the host's page faults on first use are no part of a boot on firmware either.
  std::memset(reinterpret_cast<void *>(config.ram_base), 0, kPrefaulted - config.ram_base);
  FreeAllTracked();
  gBoot = kPristineBootGlobals;
  gFirmware = kPristineFirmware;
  gBootOptions = {};
  EfiInitializeDriverLib(nullptr, simfw::SystemTable());
  simfw::InstallMakerProtocols({.console_mode = EfiConsoleControlScreenGraphics});
  std::string error;
  *volume = HostDirectoryFsCreate(Shared().Tree, "disk0p2", &error);
  if (!*volume) return nullptr;
  static std::vector<uint8_t> path;
  GptPartitionRecord partition = {2, {}, {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}}, 2048, 8191, 0, u""};
  path = GptPartitionDevicePath(SimSataDiskDevicePath(0), partition);
  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(simfw::BootServices()->InstallProtocolInterface(&handle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                                 EFI_NATIVE_INTERFACE, path.data())) ||
      EFI_ERROR(HostDirectoryFsInstall(simfw::BootServices(), volume->get(), &handle))) {
    return nullptr;
  }
  return handle;
}

// One whole boot; host seconds, or a negative value when it did not reach the kernel.
double Boot(std::string *why) {
  std::unique_ptr<HostDirectoryVolume> volume;
  EFI_HANDLE device = FreshMachine(&volume);
  EFI_HANDLE image = nullptr;
  if (!device || EFI_ERROR(simfw::CreateImage(efi_main, &image, device, u"\\System\\Library\\CoreServices\\quarn.efi"))) {
    *why = "no machine to boot";
    return -1;
  }
  const auto start = Clock::now();
  const simfw::Outcome outcome = simfw::RunImage(image);
  const double seconds = Seconds(start);
  if (outcome.kind != simfw::Outcome::Kernel) {
    *why = std::string("the boot ended in ") + simfw::OutcomeKindName(outcome.kind) + ": " + simfw::ConsoleText();
    return -1;
  }
  Setup &s = Shared();
  if (s.FlatTree.empty()) {
    const auto *args = reinterpret_cast<const BootArgs *>(static_cast<uintptr_t>(outcome.boot_args));
    const auto *tree = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(args->deviceTree));
    s.FlatTree.assign(tree, tree + args->deviceTreeLength);
  }
  return seconds;
}

// ---- The parts, each alone ----------------------------------------------------------------------------------

double ReadPart(Bytes &into) {
  std::unique_ptr<HostDirectoryVolume> volume;
  EFI_HANDLE device = FreshMachine(&volume);
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
  if (!device || EFI_ERROR(simfw::BootServices()->HandleProtocol(device, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                                                 reinterpret_cast<void **>(&fs)))) {
    return -1;
  }
  into.resize(Shared().Cache.size());
  const auto start = Clock::now();
  EFI_FILE_PROTOCOL *root = nullptr, *file = nullptr;
  if (EFI_ERROR(fs->OpenVolume(fs, &root))) return -1;
  EFI_STATUS status = root->Open(root, &file, const_cast<CHAR16 *>(kKernelCacheName), EFI_FILE_MODE_READ, 0);
  UINTN size = into.size();
  if (!EFI_ERROR(status)) status = file->Read(file, &size, into.data());
  if (file) file->Close(file);
  root->Close(root);
  const double seconds = Seconds(start);
  return !EFI_ERROR(status) && size == into.size() ? seconds : -1;
}

double DecodePart(const Bytes &cache, Bytes &out) {
  out.resize(Shared().Kernel.size());
  const auto start = Clock::now();
  const size_t n = DecompressLZVN(out.data(), out.size(), cache.data() + sizeof(CompressedKernelHeader),
                                  cache.size() - sizeof(CompressedKernelHeader));
  const double seconds = Seconds(start);
  return n == out.size() ? seconds : -1;
}

double CopyPart(const Bytes &image, Bytes &to) {
  to.resize(image.size());
  const auto start = Clock::now();
  for (const Segment &segment : Shared().Segments)
    std::memcpy(to.data() + segment.FileOffset, image.data() + segment.FileOffset, segment.FileSize);
  benchmark::ClobberMemory();
  return Seconds(start);
}

uint32_t Load32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Recreates the flattened node at `at` under parent (the root itself when parent is null); the position after
// it, or null when the tree cannot be read or built.
const uint8_t *RebuildNode(const uint8_t *at, const uint8_t *end, DTNode *parent, std::vector<std::string> &names) {
  if (end - at < 8) return nullptr;
  const uint32_t properties = Load32(at), children = Load32(at + 4);
  at += 8;
  DTNode *node = parent ? nullptr : DTLookup("/", false);
  for (uint32_t i = 0; i < properties; ++i) {
    if (end - at < 36) return nullptr;
    const char *name = reinterpret_cast<const char *>(at);
    const uint32_t length = Load32(at + 32);
    const uint8_t *value = at + 36;
    if (static_cast<size_t>(end - value) < ((length + 3) & ~3u)) return nullptr;
    if (!node) {
      if (std::strcmp(name, "name") != 0) return nullptr;  // the name comes first
      node = DTCreateNode(parent, reinterpret_cast<const CHAR8 *>(value));
      if (!node) return nullptr;
    } else if (std::strcmp(name, "name") != 0) {
      names.emplace_back(name);
      if (!DTAddProperty(node, reinterpret_cast<const CHAR8 *>(names.back().c_str()), length, value, true))
        return nullptr;
    }
    at = value + ((length + 3) & ~3u);
  }
  for (uint32_t i = 0; i < children && at; ++i) at = RebuildNode(at, end, node, names);
  return at;
}

double TreePart() {
  const Bytes &flat = Shared().FlatTree;
  std::vector<std::string> names;
  names.reserve(flat.size() / 36 + 1);  // property names stay where the tree points at them
  const auto start = Clock::now();
  if (EFI_ERROR(DTInit())) return -1;
  const uint8_t *end = RebuildNode(flat.data(), flat.data() + flat.size(), nullptr, names);
  void *buffer = nullptr;
  UINT32 length = 0;
  const EFI_STATUS status = end ? DTFlatten(&buffer, &length) : EFI_ABORTED;
  const double seconds = Seconds(start);
  if (buffer) FreeTrackedPool(buffer);
  DTFree();
  return !EFI_ERROR(status) && length == flat.size() ? seconds : -1;
}

// ---- Benchmarks ---------------------------------------------------------------------------------------------

struct Parts {
  double Read = 0, Decode = 0, Copy = 0, Tree = 0;
  double Sum() const { return Read + Decode + Copy + Tree; }
};

// Each part once, into buffers kept between runs; false when one failed.
bool MeasureParts(Parts *parts) {
  static Bytes file, expanded, copy;
  parts->Read = ReadPart(file);
  parts->Decode = DecodePart(Shared().Cache, expanded);
  parts->Copy = CopyPart(Shared().Kernel, copy);
  parts->Tree = TreePart();
  return parts->Read >= 0 && parts->Decode >= 0 && parts->Copy >= 0 && parts->Tree >= 0;
}

std::vector<double> &PairedRatios() {
  static std::vector<double> ratios;
  return ratios;
}

Parts &BestParts() {
  static Parts best = {1e9, 1e9, 1e9, 1e9};
  return best;
}

void WholeBoot(benchmark::State &state) {
  Setup &s = Shared();
  if (!s.Error.empty()) {
    state.SkipWithError(s.Error.c_str());
    return;
  }
  std::string why;
  for (auto _ : state) {
    const double boot = Boot(&why);
    if (boot < 0) {
      state.SkipWithError(why.c_str());
      return;
    }
    state.SetIterationTime(boot);
    state.PauseTiming();
    Parts parts;
    if (MeasureParts(&parts)) PairedRatios().push_back(boot / parts.Sum());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.Kernel.size()));
}

void PartsAlone(benchmark::State &state) {
  Setup &s = Shared();
  if (!s.Error.empty()) {
    state.SkipWithError(s.Error.c_str());
    return;
  }
  if (s.FlatTree.empty()) {
    std::string why;
    if (Boot(&why) < 0) {
      state.SkipWithError(why.c_str());
      return;
    }
  }
  for (auto _ : state) {
    Parts parts;
    if (!MeasureParts(&parts)) {
      state.SkipWithError("a part failed on its own");
      return;
    }
    Parts &best = BestParts();
    best = {std::min(best.Read, parts.Read), std::min(best.Decode, parts.Decode), std::min(best.Copy, parts.Copy),
            std::min(best.Tree, parts.Tree)};
    state.SetIterationTime(parts.Sum());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.Kernel.size()));
}

void PrintSummary() {
  if (!gSetup) return;  // nothing ran
  std::vector<double> r = PairedRatios();
  if (!r.empty()) {
    std::sort(r.begin(), r.end());
    const double median = r[r.size() / 2];
    std::printf("%-48s %8.3f %6.2f %s  (median of %zu paired runs)\n", "boot / sum of its parts, paired", median, kGoal,
                median <= kGoal ? "" : "above goal", r.size());
  }
  const Parts &p = BestParts();
  const Setup &s = Shared();
  if (p.Read < 1e9) {
    std::printf("\nparts, best of each: read %.2f ms, decode %.2f ms, segment copy %.2f ms, device tree %.3f ms\n",
                p.Read * 1e3, p.Decode * 1e3, p.Copy * 1e3, p.Tree * 1e3);
  }
  std::printf("kernel %zu bytes, kernel cache %zu bytes (LZVN at level %d), device tree %zu bytes\n", s.Kernel.size(),
              s.Cache.size(), lzcodec::kLzvnDefaultLevel, s.FlatTree.size());
  std::fflush(stdout);
}

const std::vector<bench::Comparison> kComparisons = {{"boot", "parts alone", 0}};

}  // namespace

int main(int argc, char **argv) {
  // simfw's pool comes from the host's allocator: large blocks stay in its heap when freed, so that a boot does
  // not pay the host's page faults on them again.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  std::vector<char *> args = bench::WithInterleaving(argc, argv);
  argc = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&argc, args.data());
  bench::Measured(benchmark::RegisterBenchmark("boot", WholeBoot))->UseManualTime();
  bench::Measured(benchmark::RegisterBenchmark("parts alone", PartsAlone))->UseManualTime();
  bench::RatioReporter reporter("throughput ratio (boot / sum of its parts)", kComparisons);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();
  PrintSummary();
  if (gSetup) std::filesystem::remove_all(gSetup->Tree);
  benchmark::Shutdown();
  return 0;
}
