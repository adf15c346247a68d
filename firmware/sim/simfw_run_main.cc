// simfw-run: boots the loader on a simulated machine and reports how the run ended.
//
//   simfw-run --machine machine.json [--report report.json] [--png out.png] [--echo]
//             [--time-limit SECONDS] [--virtual-time-limit SECONDS] [--count-calls-until SECONDS]
//   simfw-run SCENARIO_DIR [--work DIR] [same options]
//
// The loader runs in a child process, so that a crash or a hang ends the child and not the report. The child
// sends its report to the parent through a pipe; its console text also goes, as it is written, into memory
// shared with the parent, so that the text before a crash is not lost.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "efi/simple_text_out.h"
#include "efi/status_names.h"
#include "lib/tracked_memory.h"
#include "sim/block_device.h"
#include "sim/frame_buffer.h"
#include "sim/handoff_dump.h"
#include "sim/machine_file.h"
#include "sim/simfw.h"
#include "sim/tcg2_protocol.h"

// The loader is linked into this program, so its entry point is an ordinary function. RunChild
// registers it under the machine's boot path, and it then runs as native code in the child
// process.
extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table);

namespace {

using nlohmann::json;

// Exit code for a run that could not be carried out or written down. A loader that crashes, hangs
// or exits with an error is still a successful run and gives 0, so callers must read the outcome
// and not the exit code.
constexpr int kHarnessError = 1;
constexpr int kUsageError = 2;

struct Options {
  // Exactly one of machine and scenario is given. An empty work means a temporary directory, and
  // an empty report or png means that output is not written.
  std::string machine, scenario, work, report, png;
  bool echo = false;
  // Real seconds, enforced by the parent, which kills the child. The virtual limit below counts
  // simulated time and is enforced inside the child, so only this one ends a loader that spins
  // without advancing the simulated clock.
  double wall_limit_s = 120;
  double virtual_limit_s = 600;
  double count_until_s = 0;  // > 0: the report's CallsUntil holds the call counts at this virtual time
};

void Usage() {
  std::fprintf(stderr,
               "usage: simfw-run --machine machine.json [--report report.json] [--png out.png] [--echo]\n"
               "                 [--time-limit SECONDS] [--virtual-time-limit SECONDS] [--count-calls-until SECONDS]\n"
               "       simfw-run SCENARIO_DIR [--work DIR] [the same options]\n");
}

// Fills the options over their defaults, and returns false for an argument it cannot use or a
// wrong choice of mode. A repeated option overwrites the earlier value.
bool ParseOptions(int argc, char **argv, Options *o) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Takes the next argument as the value and advances the loop's index past it. It is taken
    // whatever it looks like, so "--report --echo" names a report file "--echo".
    auto value = [&](std::string *out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    auto seconds = [&](double *out) {
      std::string text;
      if (!value(&text)) return false;
      char *end = nullptr;
      *out = std::strtod(text.c_str(), &end);
      // The whole text must be a number above zero: "5s" stops at the "s" and is refused, and so
      // is "0". That leaves 0 in count_until_s free to mean that no count was asked for.
      return end && *end == 0 && *out > 0;
    };
    bool ok = true;
    if (a == "--machine") ok = value(&o->machine);
    else if (a == "--report") ok = value(&o->report);
    else if (a == "--png") ok = value(&o->png);
    else if (a == "--work") ok = value(&o->work);
    else if (a == "--echo") o->echo = true;
    else if (a == "--time-limit") ok = seconds(&o->wall_limit_s);
    else if (a == "--virtual-time-limit") ok = seconds(&o->virtual_limit_s);
    else if (a == "--count-calls-until") ok = seconds(&o->count_until_s);
    else if (!a.empty() && a[0] != '-' && o->scenario.empty()) o->scenario = a;
    else ok = false;
    if (!ok) {
      std::fprintf(stderr, "simfw-run: bad argument %s\n", a.c_str());
      return false;
    }
  }
  // True when one of the two modes was chosen; both or neither fail here without a message of
  // their own, and main prints the usage.
  return o->machine.empty() != o->scenario.empty();
}

// ---- Staging -------------------------------------------------------------------------------------------------

// Runs the scenario stager into `work`; its chatter goes to stderr so that stdout keeps only the run.
bool Stage(const std::string &scenario, const std::string &work) {
  std::string stager = std::string(VELMAR_ROOT) + "/tests/scenarios/stage.py";
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Must come before execl, since the stager inherits the descriptors as they stand.
    dup2(STDERR_FILENO, STDOUT_FILENO);
    execl(VELMAR_PYTHON, VELMAR_PYTHON, stager.c_str(), "--target", "sim", "--host-build", VELMAR_HOST_BUILD, "--work",
          work.c_str(), scenario.c_str(), static_cast<char *>(nullptr));
    std::fprintf(stderr, "simfw-run: cannot run %s: %s\n", VELMAR_PYTHON, strerror(errno));
    // Reached only when execl failed. _exit ends the forked copy without flushing stdio buffers
    // inherited from the parent, and the nonzero code makes Stage return false.
    _exit(127);
  }
  int status = 0;
  // A signal can interrupt the wait before the stager has ended, and status would then still hold
  // its initial 0 and read as success.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---- The console, shared with the parent ---------------------------------------------------------------------

// Text the child's console has received so far; survives the child.
struct SharedConsole {
  // Bytes of text that are complete. It is written by the child and read by the parent, and it
  // never goes down during a run.
  std::atomic<uint64_t> length;
  // First byte of the text, which runs on through the rest of the mapping. It is not terminated;
  // length alone tells where it ends.
  char text[1];
};
constexpr size_t kSharedConsoleBytes = 16u << 20;
// Set by Run before the fork, so parent and child reach the same pages through the same pointer.
SharedConsole *gShared = nullptr;
// The console's own OutputString, saved when RunChild puts TeeOutputString in its place.
EFI_STATUS(EFIAPI *gFirmwareOutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *) = nullptr;

// Adds text behind what is already there and drops what does not fit. With a 16-byte SharedConsole
// and 16777190 bytes stored, room is 16777216 - 16 - 16777190 = 10, so a 25-byte string keeps its
// first 10 bytes.
void AppendShared(const std::string &utf8) {
  // A relaxed load is enough because the child is the only writer once the run has started.
  uint64_t at = gShared->length.load(std::memory_order_relaxed);
  size_t room = kSharedConsoleBytes - sizeof(SharedConsole) - at;
  size_t n = utf8.size() < room ? utf8.size() : room;
  std::memcpy(gShared->text + at, utf8.data(), n);
  // Published after the copy with release order, which pairs with the acquire load in Run: a
  // parent that sees the new length also sees the bytes below it.
  gShared->length.store(at + n, std::memory_order_release);
}

// Stands in for the console's OutputString. The text is saved before the call is passed on, so a
// crash inside the real output function still leaves it in shared memory. A null string is not
// copied but is still passed on, so the firmware decides the status.
EFI_STATUS EFIAPI TeeOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String) {
  if (String) {
    std::u16string text;
    for (const CHAR16 *p = String; *p; p++) text.push_back(*p);
    AppendShared(simfw::Utf16ToUtf8(text));
  }
  return gFirmwareOutputString(This, String);
}

// ---- The child: one boot ---------------------------------------------------------------------------------------

std::string StatusName(EFI_STATUS status) {
  const char *name = EfiStatusNameOf(status);
  // An unknown status gives an empty name, for which SummaryLine prints the word "status" beside
  // the number.
  return name ? name : "";
}

const char *ResetTypeName(EFI_RESET_TYPE type) {
  switch (type) {
    case EfiResetCold: return "Cold";
    case EfiResetWarm: return "Warm";
    case EfiResetShutdown: return "Shutdown";
    default: return "PlatformSpecific";
  }
}

// Two lower-case digits per byte, high half first and without separators: the bytes 0x0A 0xF3
// become "0af3".
std::string Hex(const uint8_t *bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; i++) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

// The TPM as the boot left it: PCRs 9 and 12 of its SHA-256 bank and its event log.
json Tcg2Json() {
  json pcrs = json::object();
  for (uint32_t pcr : {9u, 12u}) {
    const auto value = simfw::Tcg2Pcr(pcr);
    pcrs[std::to_string(pcr)] = Hex(value.data(), value.size());
  }
  const auto &log = simfw::Tcg2EventLog();
  // A braced list of pairs that each begin with a string becomes a JSON object, here with the
  // members Pcrs and Log.
  return {{"Pcrs", pcrs}, {"Log", Hex(log.data(), log.size())}};
}

// Turns the simulator's outcome into the Outcome object that SummaryLine and report readers use.
// Several kinds share a name: a return from the entry and a call to Exit are both "Exit", and both
// simulated timeouts are "Timeout" with a different Limit. Run adds "Crash" and the "wall" limit
// itself, since a child that died or was killed sends no outcome.
json OutcomeJson(const simfw::Outcome &o) {
  json out;
  switch (o.kind) {
    case simfw::Outcome::Returned:
    case simfw::Outcome::Exit:
      out["Kind"] = "Exit";
      out["Status"] = o.status;
      out["StatusName"] = StatusName(o.status);
      out["Returned"] = o.kind == simfw::Outcome::Returned;  // returned from the entry rather than calling Exit
      if (!o.exit_data.empty()) out["ExitData"] = simfw::Utf16ToUtf8(o.exit_data);
      break;
    case simfw::Outcome::Reset:
      out["Kind"] = "Reset";
      out["ResetType"] = ResetTypeName(o.reset_type);
      out["Status"] = o.status;
      out["StatusName"] = StatusName(o.status);
      break;
    case simfw::Outcome::Kernel:
      out["Kind"] = "Kernel";
      out["BootArgs"] = o.boot_args;
      out["Entry"] = o.entry;
      out["Gate"] = o.gate;
      out["InterruptsEnabled"] = o.interrupts_enabled_at_entry;
      {  // what the kernel would find, for the same checks as the test kernel's report on real firmware
        // Gathered here because the booted machine exists only in the child's memory and is gone
        // once the child exits.
        out["HandOff"] = simfw::HandOffBlocks(o.boot_args);
        simfw::HandOffFirmwareState firmware = simfw::HandOffFirmware(o.boot_args);
        out["Firmware"] = {{"VirtualAddressMap", firmware.virtual_address_map},
                           {"RuntimeServices", firmware.runtime_services},
                           {"SystemTableCrcValid", firmware.system_table_crc_valid}};
      }
      break;
    case simfw::Outcome::Hung:
      out["Kind"] = "Timeout";
      out["Limit"] = "hung";  // waiting for an event that nothing can signal
      break;
    case simfw::Outcome::TimedOut:
      out["Kind"] = "Timeout";
      out["Limit"] = "virtual";
      break;
    case simfw::Outcome::StartFailed:
      out["Kind"] = "StartFailed";
      out["Status"] = o.status;
      out["StatusName"] = StatusName(o.status);
      break;
  }
  return out;
}

// Writes the whole string, going on from where a partial write stopped and repeating one that a
// signal interrupted. False means the rest was not sent.
bool WriteAll(int fd, const std::string &data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// How many of each faultable call the boot has made so far: what a fault sweep counts through.
json FaultableCallCounts() {
  return {{"AllocatePages", simfw::CallsTo("AllocatePages").size()},
          {"AllocatePool", simfw::CallsTo("AllocatePool").size()},
          {"GetVariable", simfw::CallsTo("GetVariable").size()},
          {"SetVariable", simfw::CallsTo("SetVariable").size()},
          {"DeviceReads", SimDeviceReadCount()}};
}

// Boots the machine and sends {"Report": ...} or {"Error": ...} to `fd`.
int RunChild(const Options &o, const MachineDescription &description, int fd) {
  auto fail = [&](const std::string &why) {
    WriteAll(fd, json{{"Error", why}}.dump());
    return kHarnessError;
  };
  simfw::MachineConfig config = MachineConfigFor(description);
  config.console_echo = o.echo;
  // Seconds to microseconds: the default of 600 becomes 600000000.
  config.time_limit_us = static_cast<uint64_t>(o.virtual_limit_s * 1e6);
  // Starts the simulated firmware afresh, so it has to come before the console hook and everything
  // else that is set up on the machine.
  simfw::Reset(config);

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = simfw::SystemTable()->ConOut;
  // Hooked before the machine is built and the loader starts, so that no loader output is missed.
  // The comparison keeps the tee from being saved as its own target, which would make it call
  // itself without end.
  if (out && out->OutputString != TeeOutputString) {
    gFirmwareOutputString = out->OutputString;
    out->OutputString = TeeOutputString;
  }

  SimMachine machine;
  std::string error;
  if (!BuildMachine(description, &machine, &error)) return fail(error);
  // Ties the boot path to efi_main before LoadImage is asked for that same path.
  simfw::RegisterImage(description.BootPath, efi_main);
  EFI_HANDLE image = nullptr;
  EFI_STATUS status = simfw::LoadImage(machine.BootDevice, description.BootPath, &image);
  if (EFI_ERROR(status))
    return fail("LoadImage of " + simfw::Utf16ToUtf8(description.BootPath) + " failed: " + StatusName(status));
  if (!description.BootOptions.empty()) simfw::SetLoadOptions(image, description.BootOptions);
  // Armed only after the image has been loaded, so that faults fall on the loader's run and not on
  // the harness's own LoadImage.
  ArmMachineFaults(description);
  // The counts at a moment of the boot, so that a sweep can fail only the calls made before it.
  json calls_until;
  // The time is given in nanoseconds, so 1.5 seconds becomes 1500000000. The callback writes to a
  // local by reference, which holds because RunImage returns before calls_until goes out of scope.
  if (o.count_until_s > 0)
    simfw::ScheduleAt(static_cast<uint64_t>(o.count_until_s * 1e9), [&calls_until] { calls_until = FaultableCallCounts(); });

  simfw::Outcome outcome = simfw::RunImage(image);
  // An image that never started says nothing about the loader, so it is sent as a harness error
  // and not as a report.
  if (outcome.kind == simfw::Outcome::StartFailed) return fail("StartImage failed: " + StatusName(outcome.status));

  json report;
  // The simulator's own complete text, not the shared copy, so the size of the shared buffer does
  // not limit it.
  report["Console"] = simfw::ConsoleText();
  report["Outcome"] = OutcomeJson(outcome);
  report["VirtualTimeUs"] = outcome.time_us;
  report["FirmwareErrors"] = simfw::FirmwareErrors();
  // The variable store as the run left it, so that a harness can start the machine again on it.
  json variables = json::array();
  for (const simfw::Variable &v : simfw::Variables()) {
    std::string hex;
    for (uint8_t b : v.data) {
      char pair[3];
      std::snprintf(pair, sizeof pair, "%02x", b);
      hex += pair;
    }
    variables.push_back({{"Namespace", simfw::GuidText(v.vendor)}, {"Name", simfw::Utf16ToUtf8(v.name)},
                         {"Attributes", v.attributes}, {"Data", hex}});
  }
  report["Variables"] = variables;
  if (simfw::Tcg2Installed()) report["Tpm"] = Tcg2Json();
  // What fault sweeps need: how many of each faultable call the boot made, and what it left tracked.
  TrackedMemoryCounts tracked = {};
  GetTrackedMemoryCounts(&tracked);
  report["Tracked"] = {{"Pools", tracked.Pools}, {"PageRanges", tracked.PageRanges}};
  report["Calls"] = FaultableCallCounts();
  // Null means the run ended before the chosen moment. Every call then came before it, so the
  // final counts are the right answer.
  if (o.count_until_s > 0) report["CallsUntil"] = calls_until.is_null() ? report["Calls"] : calls_until;
  if (!o.png.empty()) {
    std::string png_error;
    // A picture that cannot be saved is noted in the report and does not spoil the run.
    if (!SaveFrameBufferPng(o.png, &png_error)) report["PngError"] = png_error;
  }
  WriteAll(fd, json{{"Report", report}}.dump());
  return 0;
}

// ---- The parent ------------------------------------------------------------------------------------------------

double Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

std::string Hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
  return text;
}

// Builds the one line printed after the console text. Status is tested first because several kinds
// carry one; the remaining kinds are told apart by name. Exit with status 0 gives "simfw: loader
// ended: Exit", then the status name and "(0x0)".
std::string SummaryLine(const json &outcome) {
  std::string kind = outcome.value("Kind", "?");
  std::string line = "simfw: loader ended: " + kind;
  if (outcome.contains("Status")) {
    uint64_t status = outcome["Status"].get<uint64_t>();
    std::string name = outcome.value("StatusName", "");
    if (kind == "Reset") line += " " + outcome.value("ResetType", "?");
    line += " " + (name.empty() ? std::string("status") : name) + " (" + Hex(status) + ")";
  } else if (kind == "Kernel") {
    line += " entry " + Hex(outcome["Entry"].get<uint64_t>()) + " boot-args " + Hex(outcome["BootArgs"].get<uint64_t>());
  } else if (kind == "Crash") {
    if (outcome.contains("Signal") && outcome["Signal"].get<int>() != 0) {
      int signal = outcome["Signal"].get<int>();
      line += " signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
    } else {
      line += " exit code " + std::to_string(outcome.value("ExitCode", 0));
    }
  } else if (kind == "Timeout") {
    line += " (" + outcome.value("Limit", "?") + ")";
  }
  return line;
}

// Forks the child, collects its message until the pipe closes or the wall limit passes, reaps it,
// then prints and saves the report. Returns 0 for any outcome of the loader.
int Run(const Options &o, const MachineDescription &description) {
  void *shared = mmap(nullptr, kSharedConsoleBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    std::fprintf(stderr, "simfw-run: cannot map the console buffer: %s\n", strerror(errno));
    return kHarnessError;
  }
  gShared = static_cast<SharedConsole *>(shared);
  gShared->length.store(0);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "simfw-run: pipe: %s\n", strerror(errno));
    return kHarnessError;
  }
  // Text still buffered at the fork would exist in both processes and be printed twice.
  std::fflush(nullptr);
  pid_t child = fork();
  if (child < 0) {
    std::fprintf(stderr, "simfw-run: fork: %s\n", strerror(errno));
    return kHarnessError;
  }
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the harness
    close(fds[0]);
    int code = RunChild(o, description, fds[1]);
    close(fds[1]);
    // _exit does not flush stdio, so anything the child still has buffered must go out here.
    std::fflush(nullptr);
    _exit(code);  // the machine may be in any state; no destructors
  }
  // While the parent holds a write end of its own, read would never see the end of the pipe, even
  // after the child died.
  close(fds[1]);

  std::string message;
  bool timed_out = false;
  const double deadline = Now() + o.wall_limit_s;
  // The pipe is drained before waitpid because a report larger than the pipe's capacity blocks the
  // child until someone reads; waiting first would leave both stuck.
  for (;;) {
    double left = deadline - Now();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // The cast rounds down, so with 0.4 ms left it gives 0; the added millisecond keeps poll from
    // returning at once and spinning until the deadline.
    int ready = poll(&p, 1, static_cast<int>(left * 1000) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[65536];
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the child's end is closed, either after its message or because it died.
    if (n <= 0) break;
    message.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  // Without this the waitpid below would block on a hung child. The pid cannot have passed to
  // another process, since the child has not been reaped.
  if (timed_out) kill(child, SIGKILL);
  int wait_status = 0;
  while (waitpid(child, &wait_status, 0) < 0 && errno == EINTR) {
  }

  json report;
  // Parsing without exceptions turns a message cut off by a crash into a discarded value, which is
  // not an object and so falls through to the shared console text.
  json received = message.empty() ? json() : json::parse(message, nullptr, false);
  if (received.is_object() && received.contains("Error")) {
    std::fprintf(stderr, "simfw-run: %s\n", received["Error"].get<std::string>().c_str());
    return kHarnessError;
  }
  // The message counts for more than the way the child ended: a complete report is used even if
  // the deadline passed before the pipe closed.
  if (received.is_object() && received.contains("Report")) {
    report = received["Report"];
  } else {
    // The child died before reporting: what its console received is all there is.
    uint64_t length = gShared->length.load(std::memory_order_acquire);
    report["Console"] = std::string(gShared->text, length);
    json outcome;
    // Tested before the wait status, because a child killed at the deadline died of SIGKILL and
    // would otherwise be reported as a crash.
    if (timed_out) {
      outcome["Kind"] = "Timeout";
      outcome["Limit"] = "wall";
    } else {
      outcome["Kind"] = "Crash";
      // Signal 0 means the child exited by itself without a report, for instance because the
      // loader's code called exit; ExitCode then tells with what.
      outcome["Signal"] = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
      if (WIFEXITED(wait_status)) outcome["ExitCode"] = WEXITSTATUS(wait_status);
    }
    report["Outcome"] = outcome;
    report["VirtualTimeUs"] = nullptr;
  }
  munmap(shared, kSharedConsoleBytes);

  std::string console = report.value("Console", "");
  std::fwrite(console.data(), 1, console.size(), stdout);
  // Ends an unfinished last line so that the summary starts on a line of its own.
  if (!console.empty() && console.back() != '\n') std::fputc('\n', stdout);
  std::printf("%s\n", SummaryLine(report["Outcome"]).c_str());
  std::fflush(stdout);
  if (!o.report.empty()) {
    std::ofstream file(o.report);
    file << report.dump(2) << "\n";
    if (!file) {
      std::fprintf(stderr, "simfw-run: cannot write %s\n", o.report.c_str());
      return kHarnessError;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    Usage();
    return kUsageError;
  }
  std::string staged_dir;
  if (!o.scenario.empty()) {
    if (o.work.empty()) {
      // A writable array, since mkdtemp puts the chosen name in place of the X characters.
      char pattern[] = "/tmp/simfw-run-XXXXXX";
      if (!mkdtemp(pattern)) {
        std::fprintf(stderr, "simfw-run: cannot make a work directory: %s\n", strerror(errno));
        return kHarnessError;
      }
      // Set only for a directory made here, and it alone decides the removal below; a directory
      // given with --work is kept.
      staged_dir = pattern;
      o.work = staged_dir;
    }
    if (!Stage(o.scenario, o.work)) {
      std::fprintf(stderr, "simfw-run: staging %s failed\n", o.scenario.c_str());
      if (!staged_dir.empty()) std::filesystem::remove_all(staged_dir);
      return kHarnessError;
    }
    o.machine = o.work + "/machine.json";
  }
  MachineDescription description;
  std::string error;
  int code = kHarnessError;
  if (!ReadMachineFile(o.machine, &description, &error)) std::fprintf(stderr, "simfw-run: %s\n", error.c_str());
  else code = Run(o, description);
  // Run has reaped the child by now, so the booted loader no longer needs the staged files.
  if (!staged_dir.empty()) std::filesystem::remove_all(staged_dir);
  return code;
}
