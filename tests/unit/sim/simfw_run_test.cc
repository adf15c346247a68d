// simfw-run end to end: a staged machine and a scenario directory, booting the loader of this build.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace {

namespace fs = std::filesystem;

// simfw-run of the same build tree as this test program.
std::string Runner() { return (fs::read_symlink("/proc/self/exe").parent_path() / "../firmware/sim/simfw-run").string(); }

struct Result {
  int code;
  std::string out;
};

Result RunRunner(const std::string &arguments) {
  Result r{-1, ""};
  FILE *p = popen((Runner() + " " + arguments + " 2>/dev/null").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int status = pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

nlohmann::json ReadJson(const std::string &path) {
  std::ifstream in(path);
  return nlohmann::json::parse(in, nullptr, false);
}

constexpr const char *kEnded = "simfw: loader ended: Exit EFI_ABORTED (0x8000000000000015)\n";

TEST(SimfwRun, BootsTheLoaderOnAStagedMachine) {
  ASSERT_TRUE(fs::exists(Runner())) << Runner();
  const std::string dir = testing::TempDir() + "simfw_run_test_" + std::to_string(::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir + "/p2/System/Library/CoreServices");
  std::ofstream(dir + "/p2/System/Library/CoreServices/quarn.efi") << "MZ";
  ASSERT_EQ(std::system(("truncate -s 4M " + dir + "/disk0.img && sgdisk -n 1:2048:+1M -t 1:ef00 -n 2:0:0 -c '2:Velmar HD' " +
                         dir + "/disk0.img >/dev/null")
                            .c_str()),
            0);
  nlohmann::json machine = {
      {"Disks", {{{"Image", dir + "/disk0.img"}, {"Partitions", {{{"Number", 1}}, {{"Number", 2}, {"Tree", dir + "/p2"}}}}}}},
      {"Boot", {{"Disk", 0}, {"Partition", 2}, {"Path", "\\System\\Library\\CoreServices\\quarn.efi"}, {"Options", "-v"}}},
      {"ConsoleMode", 1},
      {"Display", {{"Width", 1024}, {"Height", 768}}},
      {"Faults", nlohmann::json::array()}};
  std::ofstream(dir + "/machine.json") << machine.dump(2);

  // This machine has no kernel to load: the loader says why and leaves through Exit.
  Result r = RunRunner("--machine " + dir + "/machine.json --report " + dir + "/report.json --png " + dir + "/screen.png");
  EXPECT_EQ(r.code, 0) << r.out;
  nlohmann::json report = ReadJson(dir + "/report.json");
  ASSERT_TRUE(report.is_object());
  // stdout is the loader's console text, as written, then the summary line.
  std::string console = report["Console"].get<std::string>();
  EXPECT_NE(console.find("\r\n"), std::string::npos) << console;
  EXPECT_EQ(r.out, console + (console.back() == '\n' ? "" : "\n") + kEnded);
  EXPECT_EQ(report["Outcome"]["Kind"], "Exit");
  EXPECT_EQ(report["Outcome"]["Status"].get<uint64_t>(), 9223372036854775829ull);
  EXPECT_EQ(report["Outcome"]["StatusName"], "EFI_ABORTED");
  EXPECT_TRUE(report["VirtualTimeUs"].is_number_unsigned());
  EXPECT_TRUE(fs::exists(dir + "/screen.png"));

  // Harness errors are not outcomes: a missing boot file ends with a non-zero code and no report line.
  machine["Boot"]["Path"] = "\\missing.efi";
  std::ofstream(dir + "/bad.json") << machine.dump();
  Result bad = RunRunner("--machine " + dir + "/bad.json");
  EXPECT_NE(bad.code, 0);
  EXPECT_EQ(bad.out.find("simfw: loader ended"), std::string::npos);
  EXPECT_EQ(RunRunner("").code, 2);
  fs::remove_all(dir);
}

TEST(SimfwRun, StagesAScenarioDirectoryFirst) {
  const fs::path hello = "tests/scenarios/hello";  // ctest runs the unit tests from the tree's root
  Result r = RunRunner(hello.string());
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find(kEnded), std::string::npos) << r.out;
}

}  // namespace
