// The drawing utilities against memcpy of the same bytes: a full redraw of a 2880 x 1800 screen holding 20
// views (composited, then copied to the display), and Catmull-Rom scaling of 1440 x 900 to 2880 x 1800. The
// summary prints each rate as a share of memcpy's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "boot/boot_globals.h"
#include "efi/graphics_output.h"
#include "lib/driver_lib.h"
#include "lib/pool.h"
#include "ratio_reporter.h"
#include "sim/frame_buffer.h"
#include "sim/simfw.h"
#include "ui/drawing/image_scaler.h"
#include "ui/drawing/screen.h"

namespace {

// Measures two drawing operations on a simulated machine and sets them against a plain copy of one
// screen's bytes. Shared() brings up the firmware, a frame buffer and a screen of 20 views once,
// for both drawing benchmarks. The three benchmarks credit the same kScreenBytes per iteration, so
// a throughput ratio is directly a ratio of times.
constexpr int kWidth = 2880, kHeight = 1800;
// 2880 x 1800 x 4 = 20,736,000 bytes.
constexpr size_t kScreenBytes = size_t(kWidth) * kHeight * 4;

// A null screen tells the benchmarks to skip, with error as the text.
struct Machine {
  std::unique_ptr<SimFrameBuffer> display;
  DUScreen *screen = nullptr;
  std::string error;
};

Machine &Shared() {
  static Machine m;
  static bool made = false;
  if (made) return m;
  // Set before the work, so a failed setup is not tried again; later callers get the same machine
  // and its error.
  made = true;
  simfw::MachineConfig config;
  config.ram_top = 0x60000000;
  simfw::Reset(config);
  EfiInitializeDriverLib(simfw::FirmwareImageHandle(), simfw::SystemTable());
  m.display = SimFrameBufferCreate(kWidth, kHeight, &m.error);
  if (!m.display) return m;
  EFI_HANDLE console = simfw::ConsoleOutHandle();
  simfw::BootServices()->InstallProtocolInterface(&console, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                                  &m.display->Gop.Protocol);
  if (EFI_ERROR(DUInitialize()) || EFI_ERROR(DUScreenCreate(&m.screen, DUColor(40, 40, 40, 0)))) {
    m.error = "no screen";
    return m;
  }
  // Twenty overlapping views of 640 x 400, half of them partly transparent, one a full-screen backdrop.
  for (int i = 0; i < 20; i++) {
    // The remainders keep the views on the screen: view 19 lies at x = 2489 % 2240 = 249 and y =
    // 1691 % 1400 = 291, leaving room for its 640 x 400.
    DURect frame = i == 0 ? DURectMake(0, 0, kWidth, kHeight) : DURectMake((i * 131) % (kWidth - 640), (i * 89) % (kHeight - 400), 640, 400);
    DUView *view = nullptr;
    DUViewCreate(&view, frame);
    size_t n = size_t(frame.width) * frame.height;
    view->pixels = static_cast<DUPixel *>(AllocatePoolUntracked(n * sizeof(DUPixel)));
    // Odd views get a fourth component running from 0 to 199; even ones, the backdrop included,
    // get 0.
    for (size_t p = 0; p < n; p++)
      view->pixels[p] = DUColor(UINT8(p * 7 + i), UINT8(p >> 5), UINT8(i * 12), UINT8(i % 2 ? (p % 200) : 0));
    // Height comes first in this size, as in the sizes given to DUScaleImageWithMethod.
    view->imageSize = {frame.height, frame.width};
    DUScreenAddView(m.screen, view);
  }
  return m;
}

void FullRedraw(benchmark::State &state) {
  Machine &m = Shared();
  if (!m.screen) return state.SkipWithError(m.error.c_str());
  for (auto _ : state) {
    // Makes each iteration count as the first draw, so that the whole screen is redrawn and not
    // just what changed.
    m.screen->drawnOnce = false;
    if (EFI_ERROR(DUScreenDraw(m.screen))) return state.SkipWithError("draw failed");
    benchmark::ClobberMemory();
  }
  // Counts the screen once, however many views overlap on it, so the cost of compositing shows as
  // a lower rate.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kScreenBytes));
}

void ScaleCatmullRom(benchmark::State &state) {
  Machine &m = Shared();
  if (!m.screen) return state.SkipWithError(m.error.c_str());
  std::vector<DUPixel> src(size_t(kWidth / 2) * (kHeight / 2)), dst(size_t(kWidth) * kHeight);
  for (size_t i = 0; i < src.size(); i++) src[i] = DUColor(UINT8(i), UINT8(i >> 8), UINT8(i >> 3), 0);
  for (auto _ : state) {
    if (EFI_ERROR(DUScaleImageWithMethod(dst.data(), src.data(), {kHeight / 2, kWidth / 2}, {kHeight, kWidth}, kDUScaleCatmullRom)))
      return state.SkipWithError("scale failed");
    benchmark::ClobberMemory();
  }
  // Counts the destination's bytes, four times the source's 5,184,000.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kScreenBytes));
}

void Copy(benchmark::State &state) {
  // Both buffers are written here, so their pages are already mapped when timing starts.
  std::vector<uint8_t> a(kScreenBytes, 1), b(kScreenBytes);
  for (auto _ : state) {
    uint8_t *to = b.data();
    const uint8_t *from = a.data();
    // Hides the pointers from the optimiser, which could otherwise reason about the constant
    // contents and simplify the copy.
    benchmark::DoNotOptimize(to);
    benchmark::DoNotOptimize(from);
    std::memcpy(to, from, kScreenBytes);
    benchmark::DoNotOptimize(to);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kScreenBytes));
}

// A goal of 0 prints the ratio without judging it.
const std::vector<bench::Comparison> kComparisons = {
    {"redraw-20-views", "memcpy", 0},
    {"scale-catmull-rom", "memcpy", 0},
};

}  // namespace

int main(int argc, char **argv) {
  std::vector<char *> args = bench::WithInterleaving(argc, argv);
  argc = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&argc, args.data());
  bench::Measured(benchmark::RegisterBenchmark("redraw-20-views", FullRedraw));
  bench::Measured(benchmark::RegisterBenchmark("scale-catmull-rom", ScaleCatmullRom));
  bench::Measured(benchmark::RegisterBenchmark("memcpy", Copy));
  bench::RatioReporter reporter("screen bytes per second / memcpy", kComparisons);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();
  benchmark::Shutdown();
  return 0;
}
