// What changes on a running simfw machine: SMC values taken from the schedule at their time, and the audio
// devices, whose recordings last as long as their data says.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/audio_device.h"
#include "sim/audio_protocols.h"
#include "sim/machine_file.h"
#include "sim/simfw.h"
#include "sim/smc_io_protocol.h"
#include "unit/loginwindow/wave_fixture.h"

namespace {

// Moves the simulated machine forward on its virtual clock and checks what has changed at a given
// moment. A description with a schedule is parsed and built into a machine, whose SMC values are
// then read between steps of AdvanceUs. The audio tests read a recording's length from wave data,
// then play recordings and count the completion events. The simulator's state is shared by the
// whole process, so a test that uses it calls simfw::Reset first.
TEST(SmcSchedule, ChangesArriveOnTheVirtualClock) {
  MachineDescription d;
  std::string error;
  // The later entry stands first, so the result must follow AtMs and not the order of the list.
  ASSERT_TRUE(ParseMachineDescription(R"({"SMC": {"BRSC": "0039"},
      "SmcSchedule": [{"AtMs": 3000, "SMC": {"BRSC": "0038", "BSIn": "03"}}, {"AtMs": 1000, "SMC": {"BRSC": "0037"}}]})",
                                      &d, &error))
      << error;
  ASSERT_EQ(d.SmcSchedule.size(), 2u);
  for (const char *bad : {R"({"SmcSchedule": {}})", R"({"SmcSchedule": [{"AtMs": 1}]})",
                          R"({"SmcSchedule": [{"AtMs": 1, "SMC": {"BRS": "00"}}]})",
                          R"({"SmcSchedule": [{"AtMs": -1, "SMC": {}}]})"}) {
    MachineDescription m;
    EXPECT_FALSE(ParseMachineDescription(bad, &m, &error)) << bad;
  }

  simfw::Reset();
  const std::string dir = testing::TempDir() + "smc_schedule_" + std::to_string(::getpid());
  // BuildMachine looks for the default boot path on a volume, so the tree must hold this file.
  std::filesystem::create_directories(dir + "/p/System/Library/CoreServices");
  std::ofstream(dir + "/p/System/Library/CoreServices/quarn.efi") << "MZ";
  const std::string image = dir + "/disk0.img";
  ASSERT_EQ(std::system(("truncate -s 4M " + image + " && sgdisk -n 1:2048:0 -t 1:af00 " + image + " >/dev/null").c_str()), 0);
  d.Disks = {{image, {{1, dir + "/p"}}}};
  SimMachine machine;
  ASSERT_TRUE(BuildMachine(d, &machine, &error)) << error;
  std::vector<uint8_t> value;
  // The second byte of the value is compared; a missing key gives 0, which matches none of the
  // expected values.
  auto brsc = [&] { return simfw::SmcValue("BRSC", &value) ? value[1] : 0; };
  EXPECT_EQ(brsc(), 0x39);
  simfw::AdvanceUs(1'000'000);
  EXPECT_EQ(brsc(), 0x37);
  EXPECT_FALSE(simfw::SmcValue("BSIn"));
  // Steps add up: 1,000,000 + 2,000,000 us is 3000 ms, when the other entry is due.
  simfw::AdvanceUs(2'000'000);
  EXPECT_EQ(brsc(), 0x38);
  EXPECT_TRUE(simfw::SmcValue("BSIn"));
  std::filesystem::remove_all(dir);
}

TEST(AudioDevice, WaveInfoIsReadOnlyFromWellFormedFiles) {
  WaveInfo info;
  std::vector<uint8_t> good = Wave("Password", 250);
  ASSERT_TRUE(ReadWaveInfo(good.data(), good.size(), &info));
  EXPECT_EQ(info.milliseconds, 250u);
  EXPECT_STREQ(info.name, "Password");
  std::vector<uint8_t> untitled = Wave("", 40);
  ASSERT_TRUE(ReadWaveInfo(untitled.data(), untitled.size(), &info));
  EXPECT_STREQ(info.name, "");

  // Offsets follow the RIFF layout: bytes 28 to 31 are the byte rate, which turns the data size
  // into a length, and the first 36 bytes end just before the data chunk.
  struct Row {
    const char *what;
    std::vector<uint8_t> data;
  } rows[] = {
      {"too short", {'R', 'I', 'F', 'F'}},
      {"not RIFF", [&] { auto d = good; d[0] = 'X'; return d; }()},
      {"chunk past the end", [&] { auto d = good; d.resize(d.size() - 10); return d; }()},
      {"no byte rate", [&] { auto d = good; d[28] = d[29] = d[30] = d[31] = 0; return d; }()},
      {"no data chunk", std::vector<uint8_t>(good.begin(), good.begin() + 36)},
  };
  for (const Row &row : rows) EXPECT_FALSE(ReadWaveInfo(row.data.data(), row.data.size(), &info)) << row.what;
}

int gCompleted = 0;
VOID EFIAPI Completed(EFI_EVENT, VOID *) { gCompleted++; }

TEST(AudioDevice, PlayingEndsAfterTheRecordingsLength) {
  simfw::Reset();
  ASSERT_EQ(simfw::InstallAudio(), EFI_SUCCESS);
  ORVEL_HD_AUDIO_PROTOCOL *audio = nullptr;
  ASSERT_EQ(simfw::BootServices()->LocateProtocol(&gOrvelHighDefinitionAudioProtocolGuid, nullptr,
                                                  reinterpret_cast<VOID **>(&audio)),
            EFI_SUCCESS);
  EFI_EVENT done = nullptr;
  ASSERT_EQ(simfw::BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Completed, nullptr, &done), EFI_SUCCESS);
  // The counter is a global of this test, so simfw::Reset does not clear it.
  gCompleted = 0;
  std::vector<uint8_t> sound = Wave("Username", 400);
  ASSERT_EQ(audio->Play(audio, sound.data(), sound.size(), done), EFI_SUCCESS);
  EXPECT_EQ(audio->Play(audio, sound.data(), sound.size(), done), EFI_NOT_READY);
  // 399 ms of 400 have passed here and 401 after the next step, which pins the end to within 2 ms.
  simfw::AdvanceUs(399'000);
  EXPECT_EQ(gCompleted, 0);
  simfw::AdvanceUs(2'000);
  EXPECT_EQ(gCompleted, 1);
  std::vector<uint8_t> junk = {1, 2, 3};  // unreadable: played for a short default time
  ASSERT_EQ(audio->Play(audio, junk.data(), junk.size(), done), EFI_SUCCESS);
  simfw::AdvanceUs(kAudioUnreadableMs * 1000 + 1000);
  EXPECT_EQ(gCompleted, 2);
  std::vector<simfw::CallRecord> plays = simfw::CallsTo("HdAudio.Play");
  // Play was called three times; the call refused with EFI_NOT_READY is not in the log.
  ASSERT_EQ(plays.size(), 2u);
  EXPECT_EQ(plays[0].detail, "Username");
  EXPECT_EQ(plays[1].detail, "?");
  EXPECT_EQ(audio->Beep(audio, 1, 200, 150, 1), EFI_INVALID_PARAMETER);
  simfw::BootServices()->CloseEvent(done);
}

}  // namespace
