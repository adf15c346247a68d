// The ProcessOptions phase on simfw: where the command line's words come from, the configuration file's place,
// and the modes and settings read from the result.
#include "boot/options.h"

#include <gtest/gtest.h>

#include <string>

#include "boot/boot_globals.h"
#include "boot/command_line.h"
#include "efi/device_path.h"
#include "options_machine.h"
#include "platform/settings.h"

namespace {

// Without the non-volatile attribute a variable is lost at the next reset. kStored adds it for
// settings that persist, such as boot-args.
constexpr uint32_t kVolatile = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t kStored = kVolatile | EFI_VARIABLE_NON_VOLATILE;

// Keeps the low byte of each character, which is enough for the ASCII texts used here. A null
// pointer gives an empty string, so tests that care about null compare the pointer itself.
std::string Narrow(const CHAR16 *text) {
  std::string out;
  for (; text && *text; text++) out += static_cast<char>(*text);
  return out;
}

class ProcessOptionsTest : public OptionsMachine {
 protected:
  // The entry point's state before the phase: sliding on with some random slide.
  void SetUp() override {
    // The base has to run first: it puts gBoot back to its initial state and would wipe out the
    // two settings below.
    OptionsMachine::SetUp();
    gBoot.BootFlags |= kBootSlideEnabled;
    gBoot.KernelSlide = kRandomSlide;
  }
  // Runs the phase on the current globals and returns the command line it stored, or "(none)" when
  // there is none, which differs from an empty line. Nothing is reset between two runs, so tests
  // with several rows restore the flags they depend on.
  std::string Run(const std::u16string &load_options) {
    EXPECT_EQ(ProcessOptions(gBoot.LoadFile, gBoot.RootDirectory, load_options.c_str()), EFI_SUCCESS);
    return gBoot.KernelCommandLine ? gBoot.KernelCommandLine : "(none)";
  }
  void BootArgs(const std::string &text) { simfw::PutVariableString(kOrvelBootVariableGuid, u"boot-args", kStored, text); }
  // Looks through the calls logged since the last clear. The space after the name makes it a match
  // of the whole name, so a longer variable name that starts the same way does not count.
  bool Asked(const std::string &variable) {
    for (const simfw::CallRecord &call : simfw::CallsTo("GetVariable"))
      if (call.detail.rfind(variable + " ", 0) == 0) return true;
    return false;
  }
  // 0x2A00000 is 21 steps of 2 MiB, a slide that no option in these tests asks for. Finding it
  // afterwards means the phase left the slide alone.
  static constexpr UINT64 kRandomSlide = 0x2A00000;
};

// Firmware may put the loader's path in front of the real options. The first word is dropped when
// it begins with a letter or a separator and has no "=". Spaces and tabs before and after it go as
// well, so "  \t/quarn.efi\t-s" leaves "-s".
TEST_F(ProcessOptionsTest, TheLoadersOwnPathIsDroppedFromTheLoadOptions) {
  SetLoader(kLoaderPath);
  struct Row {
    std::u16string options;
    std::string line;
  } rows[] = {
      {u"\\System\\Library\\CoreServices\\quarn.efi -v", "-v"},
      {u"  \t/quarn.efi\t-s", "-s"},
      {u"quarn.efi", ""},
      {u"slide=3 -v", "slide=3 -v"},        // a first word with "=" is an option
      {u"-v quarn.efi", "-v quarn.efi"},    // so is one that starts with neither a letter nor a separator
      {u"", ""},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE("load options \"" + Narrow(r.options.c_str()) + "\"");
    // Flags set by one row's words, such as -v, must not carry over into the next.
    gBoot.BootFlags = kBootSlideEnabled;
    EXPECT_EQ(Run(r.options), r.line);
  }
}

TEST_F(ProcessOptionsTest, LoadOptionsThenBootArgsThenKernelFlags) {
  WriteFile("System\\Library\\CoreServices\\com.orvel.Boot.plist", Plist({{"Kernel Flags", "debug=2 -kf -lo"}}));
  MountVolume();
  BootArgs("debug=1 -ba");
  // Earlier sources win. From "debug=2 -kf -lo" just -kf is added, because debug already has a
  // value from boot-args and -lo is already in the load options.
  EXPECT_EQ(Run(u"quarn.efi -lo"), "-lo debug=1 -ba -kf");
  EXPECT_TRUE(gBoot.BootFlags & kBootDebug);
  const CHAR8 *value = nullptr;
  UINTN length = 0;
  ASSERT_EQ(FindArgument(gBoot.KernelCommandLine, "debug", &value, &length), EFI_SUCCESS);
  // The value is a pointer into the command line, where " -ba" follows it, so it has to be cut at
  // the returned length.
  EXPECT_EQ(std::string(value, length), "1");
}

// -x stands in the load options, which are read first, so it can keep the two later sources out.
// Both hold a word that would show up in the line if they were used.
TEST_F(ProcessOptionsTest, SafeModeReadsNeitherBootArgsNorKernelFlags) {
  WriteFile("System\\Library\\CoreServices\\com.orvel.Boot.plist",
            Plist({{"Kernel Flags", "-kf"}, {"kcsuffix", "development"}}));
  MountVolume();
  BootArgs("-ba");
  EXPECT_EQ(Run(u"-x slide=5"), "-x slide=5");
  EXPECT_FALSE(Asked("boot-args"));
  EXPECT_TRUE(gBoot.BootFlags & kBootSafeMode);
  EXPECT_TRUE(gBoot.BootFlags & kBootPlainKernelCache);
  // The random slide is switched off for good: the "slide" word does not bring it back.
  EXPECT_FALSE(gBoot.BootFlags & kBootSlideEnabled);
  EXPECT_TRUE(gBoot.SlideLocked);
  // Just the flag is cleared. The value keeps the earlier random slide, and neither 0 nor slide=5
  // replaces it.
  EXPECT_EQ(gBoot.KernelSlide, kRandomSlide);
  // The rest of the configuration still counts.
  EXPECT_EQ(Narrow(gBoot.KernelCacheSuffix), "development");
}

// A slide is counted in steps of 2 MiB, so slide=7 gives 7 << 21 = 0xE00000, and 1 to 255 are
// accepted. The last "slide" word wins, and one without a number asks for a new random slide.
// Exactly 255 << 21 is right for the default processor, which is not one of the two models that
// get an extra offset.
TEST_F(ProcessOptionsTest, SlideRules) {
  struct Row {
    std::u16string options;
    bool locked_before;
    bool enabled;
    UINT64 slide;  // 0: a new random slide
  } rows[] = {
      {u"-v", false, true, kRandomSlide},
      {u"slide=0", false, false, kRandomSlide},
      {u"slide=7", false, true, 7ull << 21},
      {u"slide=255", false, true, 255ull << 21},
      {u"slide=300", false, true, kRandomSlide},  // out of range: the random slide stays
      {u"slide=4294967297", false, true, kRandomSlide},  // 2^32 + 1 is out of range too, not slide 1
      {u"slide=4294967296", false, true, kRandomSlide},  // nor is 2^32 a 0 that turns sliding off
      {u"slide=2 slide=9", false, true, 9ull << 21},
      {u"slide=", false, true, 0},
      {u"slide=7", true, false, kRandomSlide},    // locked by a start-up key
      {u"-x slide=7", false, false, kRandomSlide},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE("load options \"" + Narrow(r.options.c_str()) + "\"");
    // A start-up key both locks the slide and switches it off, so the row sets up both. The word
    // slide=7 must then change neither.
    gBoot.BootFlags = r.locked_before ? 0 : kBootSlideEnabled;
    gBoot.SlideLocked = r.locked_before;
    gBoot.KernelSlide = kRandomSlide;
    Run(r.options);
    EXPECT_EQ((gBoot.BootFlags & kBootSlideEnabled) != 0, r.enabled);
    if (r.slide) {
      EXPECT_EQ(gBoot.KernelSlide, r.slide);
    } else {
      // A random result can be checked just by its rules: a multiple of 2 MiB from 1 to 255 steps.
      // It is not compared with kRandomSlide, since the draw may happen to give the same value.
      EXPECT_NE(gBoot.KernelSlide, 0u);
      EXPECT_EQ(gBoot.KernelSlide % (2u << 20), 0u);
      EXPECT_LE(gBoot.KernelSlide, 255ull << 21);
    }
  }
}

// The word "release" has to match in full to select the plain cache: "releases" is an ordinary
// suffix. An empty suffix also selects the plain cache but stores nothing.
TEST_F(ProcessOptionsTest, KernelCacheSuffix) {
  struct Row {
    std::u16string options;
    const char *suffix;  // null: none stored
    bool plain;
  } rows[] = {
      {u"kcsuffix=development", "development", false},
      {u"kcsuffix=release", "release", true},
      {u"kcsuffix=releases", "releases", false},
      {u"kcsuffix=", nullptr, true},
      {u"-v", nullptr, false},
      {u"-x kcsuffix=development", "development", true},  // safe mode loads the plain cache anyway
  };
  for (const Row &r : rows) {
    SCOPED_TRACE("load options \"" + Narrow(r.options.c_str()) + "\"");
    // Both results outlive a run, so a suffix or flag from the row before would otherwise satisfy
    // a row that sets none.
    gBoot.BootFlags = 0;
    gBoot.KernelCacheSuffix = nullptr;
    Run(r.options);
    if (r.suffix) EXPECT_EQ(Narrow(gBoot.KernelCacheSuffix), r.suffix);
    else EXPECT_EQ(gBoot.KernelCacheSuffix, nullptr);
    EXPECT_EQ((gBoot.BootFlags & kBootPlainKernelCache) != 0, r.plain);
  }
}

TEST_F(ProcessOptionsTest, FlagsOfTheCommandLine) {
  BootArgs("-no_compat_check debug=0x144");
  EXPECT_EQ(Run(u"-S -no_panic_dialog"), "-S -no_panic_dialog -no_compat_check debug=0x144");
  // The mask is compared as a whole, so all three flags must be set. Verbose is among them
  // although the line has no -v.
  EXPECT_EQ(gBoot.BootFlags & (kBootSingleUser | kBootVerbose | kBootDebug), kBootSingleUser | kBootVerbose | kBootDebug);
  // This check is turned off by a word from boot-args and the next one by a word from the load
  // options, so both sources reach the flags.
  EXPECT_FALSE(gBoot.PlatformCheckEnabled);
  EXPECT_FALSE(gBoot.PanicLoopCheckEnabled);
  EXPECT_FALSE(gBoot.BootFlags & kBootSafeMode);
  EXPECT_FALSE(gBoot.BootFlags & kBootPlainKernelCache);
}

TEST_F(ProcessOptionsTest, ARecoveryBootModeVariableRequestsRecovery) {
  // Its value does not matter, only that it exists, even when it is larger than the probe.
  simfw::PutVariable(kOrvelBootVariableGuid, u"recovery-boot-mode", kStored, std::vector<uint8_t>(40, 'r'));
  // Set by hand to show that a recovery request takes single-user mode away again.
  gBoot.BootFlags |= kBootSingleUser;
  Run(u"");
  EXPECT_TRUE(gBoot.BootFlags & kBootRecoveryRequested);
  EXPECT_FALSE(gBoot.BootFlags & kBootSingleUser);

  // Neither a hibernation resume nor a network boot looks at it.
  gBoot.BootFlags = kBootHibernateResume;
  simfw::ClearCallLog();
  Run(u"");
  EXPECT_FALSE(gBoot.BootFlags & kBootRecoveryRequested);
  EXPECT_FALSE(Asked("recovery-boot-mode"));
}

TEST_F(ProcessOptionsTest, ANetworkBootLoadsThePlainCacheAndNeverAsksForRecovery) {
  simfw::PutVariable(kOrvelBootVariableGuid, u"recovery-boot-mode", kStored, {1});
  // PCI, then a MAC address node, then the end.
  std::vector<uint8_t> path = {HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, 0, 0x19};
  // The node is 37 bytes long, 4 of header and 33 of payload. The high byte of its length is
  // already 0.
  std::vector<uint8_t> mac(37, 0);
  mac[0] = MESSAGING_DEVICE_PATH, mac[1] = MSG_MAC_ADDR_DP, mac[2] = 37;
  path.insert(path.end(), mac.begin(), mac.end());
  path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  // The global points into the local vector, so the path must stay alive and unchanged while the
  // phase runs.
  gBoot.BootDevicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data());
  SetLoader(kLoaderPath);
  // The option's name contains a space, and the quotes keep it together as one word.
  Run(u"\"RAM Disk\"=\\images\\net.dmg");
  EXPECT_TRUE(gBoot.BootFlags & kBootNetwork);
  EXPECT_TRUE(gBoot.BootFlags & kBootPlainKernelCache);
  EXPECT_FALSE(gBoot.BootFlags & kBootRecoveryRequested);
  EXPECT_FALSE(Asked("recovery-boot-mode"));
  EXPECT_EQ(Narrow(gBootOptions.RamDiskPath), "\\images\\net.dmg");
  EXPECT_NE(gBootOptions.RamDiskDevicePath, nullptr);

  // The end node ends the search: a MAC node after it does not count.
  std::vector<uint8_t> ended = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  // A valid MAC node lies right behind the end node, so a walk that went too far would find it and
  // report a network boot.
  ended.insert(ended.end(), mac.begin(), mac.end());
  EXPECT_FALSE(IsNetworkBootPath(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(ended.data())));
  // So does a node whose length could not be walked.
  std::vector<uint8_t> broken = {HARDWARE_DEVICE_PATH, HW_PCI_DP, 0, 0};
  // The first node claims a length of 0. Stepping by it would stay on the same node forever, so
  // the walk has to give up and answer no.
  broken.insert(broken.end(), mac.begin(), mac.end());
  EXPECT_FALSE(IsNetworkBootPath(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(broken.data())));
}

// The search tries the loader's own directory, then the SystemConfiguration directory under the
// name given by "config", or com.orvel.Boot if there is none. A name that starts with a separator
// is used as a path of its own. ".plist" is added in both cases, so config=\Other\lab opens
// \Other\lab.plist.
TEST_F(ProcessOptionsTest, WhereTheConfigurationFileIsFound) {
  struct Row {
    const char *file;
    std::u16string options;
  } rows[] = {
      {"System\\Library\\CoreServices\\com.orvel.Boot.plist", u"config=ignored"},  // beside the loader first
      {"Library\\Preferences\\SystemConfiguration\\com.orvel.Boot.plist", u""},
      {"Library\\Preferences\\SystemConfiguration\\lab.plist", u"config=lab"},
      {"Other\\lab.plist", u"config=\\Other\\lab"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.file);
    // Each row leaves one configuration file on the volume, so finding "-found" proves that this
    // very place was searched.
    std::filesystem::remove_all(dir_);
    WriteFile(r.file, Plist({{"Kernel Flags", "-found"}}));
    // One mount serves all rows: the later files are written to the host directory under the
    // mounted volume and read through the root that is already open.
    if (!volume_) MountVolume();
    gBoot.BootFlags = kBootSlideEnabled;
    std::string line = Run(r.options);
    EXPECT_NE(line.find("-found"), std::string::npos) << line;
    EXPECT_NE(gConfigDictionary, nullptr);
  }
  // Without any, there is no dictionary and that is no error.
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
  EXPECT_EQ(Run(u"-v"), "-v");
  // The last row left a dictionary behind, so the phase itself has to clear it when no file is
  // found.
  EXPECT_EQ(gConfigDictionary, nullptr);
}

// The file beside the loader ends before its dict is closed. The search must go on to the next
// place, just as if the first file were not there.
TEST_F(ProcessOptionsTest, AConfigurationThatDoesNotParseCountsAsMissing) {
  WriteFile("System\\Library\\CoreServices\\com.orvel.Boot.plist", "<plist><dict><key>Kernel Flags</key>");
  WriteFile("Library\\Preferences\\SystemConfiguration\\com.orvel.Boot.plist", Plist({{"Kernel Flags", "-second"}}));
  MountVolume();
  EXPECT_EQ(Run(u""), "-second");
}

TEST_F(ProcessOptionsTest, PathsAndKernelCacheData) {
  WriteFile("System\\Library\\CoreServices\\com.orvel.Boot.plist",
            Plist({{"Kernel Cache", "/System/Library/Caches/kernelcache"}, {"RAM Disk", "\\from\\config.dmg"}}));
  MountVolume();
  simfw::PutVariable(kOrvelBootVariableGuid, u"efi-boot-kernelcache-data", kVolatile, {1, 2, 3, 4, 5});
  Run(u"\"RAM Disk\"=\\from\\options.dmg");
  // The configuration wrote this path with forward slashes. It is stored with "\", the separator
  // that UEFI file paths use.
  EXPECT_EQ(Narrow(gBootOptions.KernelCachePath), "\\System\\Library\\Caches\\kernelcache");
  // Both sources name a RAM disk, and the command line takes precedence over the configuration.
  EXPECT_EQ(Narrow(gBootOptions.RamDiskPath), "\\from\\options.dmg");
  EXPECT_EQ(gBootOptions.RamDiskDevicePath, nullptr);  // only a network boot names it by device path
  ASSERT_EQ(gBootOptions.KernelCacheDataSize, 5u);
  EXPECT_EQ(std::vector<uint8_t>(gBootOptions.KernelCacheData, gBootOptions.KernelCacheData + 5),
            (std::vector<uint8_t>{1, 2, 3, 4, 5}));
}

class SlideSteps : public OptionsMachine {
 protected:
  simfw::MachineConfig Machine() override { return config_; }
  // Starts a new machine with another processor in the middle of a test. The configuration must be
  // stored before SetUp, which reads it through Machine(), and TearDown has to release what the
  // old machine still holds.
  void Processor(const simfw::ProcessorConfig &processor) {
    config_.processor = processor;
    TearDown();
    SetUp();
  }
  simfw::MachineConfig config_;
};

// From step 128 on, two models of family 6 add 0x10200000. There 128 gives 0x10000000 + 0x10200000
// = 0x20200000, while 127 stays at 0xFE00000. The last row has one of the two model numbers in
// another family, so the family has to be compared as well.
TEST_F(SlideSteps, LargeSlidesStepOverTheReservedRangeOnTwoModels) {
  struct Row {
    uint32_t family, model;
    bool extra;
  } rows[] = {{6, 0x2A, true}, {6, 0x3A, true}, {6, 0x9E, false}, {6, 0x2D, false}, {0xF, 0x2A, false}};
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::Message() << "family " << r.family << " model " << std::hex << r.model);
    simfw::ProcessorConfig processor;
    processor.family = r.family;
    processor.model = r.model;
    Processor(processor);
    EXPECT_EQ(SlideToBytes(1), 0x200000u);
    EXPECT_EQ(SlideToBytes(127), 127ull << 21);
    EXPECT_EQ(SlideToBytes(128), (128ull << 21) + (r.extra ? 0x10200000u : 0));
    EXPECT_EQ(SlideToBytes(255), (255ull << 21) + (r.extra ? 0x10200000u : 0));
  }
}

// A processor may lack RDRAND, or have it and never deliver a number. In both cases another source
// must take over, and the result must keep to the same range instead of hanging or ending at 0.
TEST_F(SlideSteps, ARandomSlideWithOrWithoutRdrand) {
  struct Row {
    const char *what;
    bool rdrand, broken;
  } rows[] = {{"RDRAND", true, false}, {"RDRAND that never delivers", true, true}, {"no RDRAND", false, false}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    simfw::ProcessorConfig processor;
    processor.rdrand = r.rdrand;
    processor.rdrand_broken = r.broken;
    Processor(processor);
    // One draw could meet the rules by luck, so several are checked.
    for (int i = 0; i < 20; i++) {
      UINT64 slide = ChooseRandomSlide();
      // The chosen slide is both returned and stored in gBoot, and callers may use either.
      EXPECT_EQ(slide, gBoot.KernelSlide);
      EXPECT_NE(slide, 0u);
      EXPECT_EQ(slide % (2u << 20), 0u);
      EXPECT_LE(slide, 255ull << 21);
    }
  }
}

class CpuSubtypeOption : public ProcessOptionsTest {
 protected:
  simfw::MachineConfig Machine() override {
    simfw::MachineConfig config;
    config.processor.haswell_features = haswell_;
    return config;
  }
  // Initialised with the fixture, before SetUp asks Machine() for the configuration. A derived
  // fixture that wants the older processor has to change it before calling the base SetUp.
  bool haswell_ = true;
};

// The value is compared as a prefix of the plain name, so even an empty one selects it. "x86_64h"
// is longer than the plain name and has to match the newer name, and "x86_64hx" matches neither.
TEST_F(CpuSubtypeOption, NamesAndPrefixes) {
  struct Row {
    std::u16string options;
    UINT32 subtype;
  } rows[] = {
      {u"-v", kCpuSubtypeX86_64H},
      {u"cpu_subtype=x86_64", kCpuSubtypeX86_64},
      {u"cpu_subtype=x86", kCpuSubtypeX86_64},     // every prefix of the plain name selects it
      {u"cpu_subtype=", kCpuSubtypeX86_64},
      {u"cpu_subtype=x86_64h", kCpuSubtypeX86_64H},
      {u"cpu_subtype=x86_64hx", kCpuSubtypeX86_64H},  // no name: the subtype stays
  };
  for (const Row &r : rows) {
    SCOPED_TRACE("load options \"" + Narrow(r.options.c_str()) + "\"");
    // Puts back the subtype that fits the processor. Without it the plain subtype chosen by an
    // earlier row would remain, and the last row could not show that an unknown name changes
    // nothing.
    SelectKernelCpuSubtype();
    Run(r.options);
    EXPECT_EQ(gBoot.KernelCpuSubtype, r.subtype);
  }
}

class OlderProcessor : public CpuSubtypeOption {
 protected:
  void SetUp() override {
    // Has to come before the base SetUp, which builds the machine from this value.
    haswell_ = false;
    CpuSubtypeOption::SetUp();
  }
};

TEST_F(OlderProcessor, KeepsThePlainSubtypeWhenTheNewerIsAskedFor) {
  SelectKernelCpuSubtype();
  EXPECT_EQ(gBoot.KernelCpuSubtype, kCpuSubtypeX86_64);
  // The option can step down to the plain subtype but not up to one the processor does not
  // support.
  Run(u"cpu_subtype=x86_64h");
  EXPECT_EQ(gBoot.KernelCpuSubtype, kCpuSubtypeX86_64);
}

TEST_F(ProcessOptionsTest, NoMemoryForBootArgsEndsThePhase) {
  BootArgs("-ba");
  // Find which pool allocation holds boot-args (its size plus the NUL), then fail that one on a fresh run.
  simfw::ClearCallLog();
  Run(u"-v");
  int nth = 0, index = 0;
  for (const simfw::CallRecord &call : simfw::CallsTo("AllocatePool")) {
    index++;
    // "-ba" and its NUL make 4 bytes. The first allocation of that size is taken, and its position
    // counts from 1.
    if (call.args.size() > 1 && call.args[1] == 4 && !nth) nth = index;
  }
  ASSERT_GT(nth, 0);
  // The second run has to make the same allocations in the same order, or the number found above
  // would hit another one. The pointer is cleared too, since it refers to freed memory and the
  // last check expects null.
  FreeAllTracked();
  gBoot.KernelCommandLine = nullptr;
  simfw::ClearCallLog();
  simfw::FailAllocatePool(nth);
  // Called directly because Run expects success. The failure has to end the phase rather than go
  // on without boot-args, and no partial command line may be stored.
  EXPECT_EQ(ProcessOptions(nullptr, nullptr, u"-v"), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(gBoot.KernelCommandLine, nullptr);
}

}  // namespace
