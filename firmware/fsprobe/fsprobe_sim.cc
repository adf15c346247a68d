// The file-system probe on simfw: `fsprobe-sim TREE` runs every row of the probe table on simfw's volume over
// the host directory TREE and prints the report fsprobe.efi writes on real firmware; `fsprobe-sim --files`
// prints the files the table expects, as a scenario's "Files" (path to {"Text": ...}).
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "fsprobe/file_probe.h"
#include "fsprobe/probe_report.h"
#include "sim/host_directory_fs.h"

int main(int argc, char **argv) {
  std::string arg = argc == 2 ? argv[1] : "";
  if (arg.empty() || arg == "--help") {
    std::fprintf(stderr, "usage: fsprobe-sim TREE | --files\n");
    return 2;
  }
  if (arg == "--files") {
    nlohmann::json files = nlohmann::json::object();
    for (const FileProbeFile &f : kFileProbeFiles) files[f.Path] = {{"Text", f.Text}};
    std::printf("%s\n", files.dump(2).c_str());
    return 0;
  }
  std::string error;
  std::unique_ptr<HostDirectoryVolume> volume = HostDirectoryFsCreate(arg, "probe", &error);
  if (!volume) {
    std::fprintf(stderr, "fsprobe-sim: %s\n", error.c_str());
    return 1;
  }
  for (UINTN i = 0; i < kFileProbeRowCount; i++) {
    FileProbeResult result = RunFileProbeRow(&volume->FileSystem.Protocol, kFileProbeRows[i]);
    std::printf(kProbeRowFormat, i, result.Status, result.Detail, kFileProbeRows[i].What);
  }
  std::printf(kProbeEndFormat, kFileProbeRowCount);
  return 0;
}
