// The order in which kernel-cache files are tried on a volume and over the network, and what a load remembers.
#include <gmock/gmock.h>

#include <algorithm>
#include <filesystem>

#include "boot/options.h"
#include "kernel/kernel_cache.h"
#include "kernel/kernel_container.h"
#include "lib/firmware_services.h"
#include "sim/host_directory_fs.h"
#include "sim/load_file_device.h"
#include "unit/kernel/kernel_cache_volume.h"

namespace {

using namespace kerneltest;

// The two base names, with the backslashes the loader uses. A variant is the base name plus a dot
// and a suffix, and each variant is tried under kP before kK.
const std::string kP = "System\\Library\\PrelinkedKernels\\prelinkedkernel";
const std::string kK = "System\\Library\\Caches\\com.orvel.kext.caches\\Startup\\kernelcache";
const char kKernel[] = R"({"Segments": [{"Name": "__TEXT"}]})";

// A device path of a file-path node for `name`, after an optional MAC-address node, and the end node.
Bytes FileDevicePath(const std::u16string &name, bool mac = false) {
  Bytes path;
  if (mac) {
    Bytes node(37, 0);
    node[0] = MESSAGING_DEVICE_PATH;
    node[1] = MSG_MAC_ADDR_DP;
    node[2] = 37;
    path = node;
  }
  // The node length counts the 4-byte node header and the name with its terminator, two bytes per
  // character. The 7 characters of \Alt\kc give 4 + 2 * 8 = 20, and the end node makes the path 24
  // bytes.
  size_t length = 4 + 2 * (name.size() + 1);
  path.insert(path.end(), {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, uint8_t(length), uint8_t(length >> 8)});
  for (char16_t c : name) path.insert(path.end(), {uint8_t(c), uint8_t(c >> 8)});
  // The first two zeros are the name's terminator, already counted in the node length; the last
  // four bytes are the end node.
  path.insert(path.end(), {0, 0, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return path;
}

// The root directory as the loader sees it records every candidate name opened on it; the signature looked
// for beside a candidate is not one (kernel_cache_signature_test.cc follows those).
class KernelCache : public KernelCacheVolume {
 protected:
  KernelCache() : KernelCacheVolume(/*record_signatures=*/false) {}

  SimLoadFileDevice *Network() {
    std::string error;
    network_ = SimLoadFileDeviceCreate(dir_.path, "net0", &error);
    EXPECT_TRUE(network_) << error;
    EXPECT_EQ(SimLoadFileDeviceInstall(gFirmware.BootServices, network_.get()), EFI_SUCCESS);
    gBoot.BootFlags |= kBootNetwork;
    return network_.get();
  }
  std::vector<std::string> NetworkNamesAsked() {
    std::vector<std::string> names;
    for (const simfw::CallRecord &call : simfw::CallsTo("LoadFile.LoadFile"))
      if ((names.empty() || names.back() != call.detail) && !call.detail.ends_with(".sig"))
        names.push_back(call.detail);
    return names;
  }

  std::unique_ptr<SimLoadFileDevice> network_;
};

TEST_F(KernelCache, NamesAreTriedInOrderOfFlagsAndSuffix) {
  struct Case {
    bool plain;
    const char16_t *suffix;
    std::vector<std::string> names;
  } cases[] = {
      {false, nullptr, {kP + ".development", kK + ".development", kP, kK}},
      {true, nullptr, {kP, kK, kP + ".development", kK + ".development"}},
      {false, u"debug", {kP + ".debug", kK + ".debug", kP + ".development", kK + ".development", kP, kK}},
      {true, u"debug", {kP, kK, kP + ".debug", kK + ".debug", kP + ".development", kK + ".development"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "plain " << c.plain << ", suffix " << (c.suffix ? "set" : "none"));
    gOpened.clear();
    gBoot.BootFlags = c.plain ? gBoot.BootFlags | kBootPlainKernelCache : gBoot.BootFlags & ~kBootPlainKernelCache;
    // KernelCacheSuffix points into this string, so it must stay alive until the load returns.
    std::u16string suffix = c.suffix ? c.suffix : u"";
    gBoot.KernelCacheSuffix = c.suffix ? suffix.data() : nullptr;
    // No file has been placed, so the search runs through all its candidates and gOpened shows the
    // full order.
    EXPECT_EQ(LoadKernelCache(nullptr, &root_, &info_), EFI_NOT_FOUND);
    EXPECT_EQ(gOpened, c.names);
    EXPECT_EQ(gKernelCachePath, nullptr);
  }
}

TEST_F(KernelCache, TheFirstCacheThatLoadsEndsTheSearchAndIsRemembered) {
  Bytes kernel = BuildKernel(kKernel);
  Place(kK + ".development", kernel);
  // This file would load too, but it is third in the order and must not be opened once the second
  // has loaded.
  Place(kP, kernel);
  ASSERT_EQ(LoadKernelCache(nullptr, &root_, &info_), EFI_SUCCESS);
  EXPECT_THAT(gOpened, testing::ElementsAre(kP + ".development", kK + ".development"));
  EXPECT_EQ(RememberedPath(), kK + ".development");
  EXPECT_EQ(info_.virtStart, kBase);
  ASSERT_NE(kernelCacheChecksum, nullptr);
}

// The kernel with its entry point moved outside its segments: the load fails after every segment was placed.
Bytes WithEntryOutside(Bytes kernel) {
  uint32_t ncmds = 0, offset = sizeof(mach_header_64);
  std::memcpy(&ncmds, &kernel[16], 4);
  for (uint32_t i = 0; i < ncmds; i++) {
    uint32_t cmd = 0, size = 0;
    std::memcpy(&cmd, &kernel[offset], 4);
    std::memcpy(&size, &kernel[offset + 4], 4);
    if (cmd == LC_UNIXTHREAD) {
      const uint64_t rip = 0x1000;
      std::memcpy(&kernel[offset + 16 + offsetof(x86_thread_state64, rip)], &rip, 8);
    }
    offset += size;
  }
  return kernel;
}

TEST_F(KernelCache, AFailedCandidateGivesItsPagesBackToTheNext) {
  const Bytes kernel = BuildKernel(kKernel);
  Place(kP + ".development", WithEntryOutside(kernel));  // linked at the same addresses as the good one
  Place(kP, kernel);
  UINT64 start_before = 0, end_before = 0;
  GetKernelMemoryRange(&start_before, &end_before);
  ASSERT_EQ(LoadKernelCache(nullptr, &root_, &info_), EFI_SUCCESS);
  EXPECT_THAT(gOpened, testing::ElementsAre(kP + ".development", kK + ".development", kP));
  EXPECT_EQ(RememberedPath(), kP);
  EXPECT_EQ(info_.virtStart, kBase);
  // The region holds the good kernel alone.
  UINT64 start = 0, end = 0;
  GetKernelMemoryRange(&start, &end);
  EXPECT_EQ(start, info_.physStart);
  EXPECT_EQ(end, info_.physEnd);
}

TEST_F(KernelCache, AConfiguredPathIsTheOnlyCandidate) {
  // A loadable cache under a default name shows that the search does not fall back to it when the
  // configured file is missing.
  Place(kP, BuildKernel(kKernel));
  std::u16string configured = u"Custom\\kernelcache";
  gBootOptions.KernelCachePath = configured.data();
  EXPECT_EQ(LoadKernelCache(nullptr, &root_, &info_), EFI_NOT_FOUND);
  EXPECT_THAT(gOpened, testing::ElementsAre("Custom\\kernelcache"));
}

TEST_F(KernelCache, TheVariablesDevicePathComesFirstAndIsRememberedAsText) {
  Bytes kernel = BuildKernel(kKernel);
  Place("Alt\\kc", kernel);
  Bytes path = FileDevicePath(u"\\Alt\\kc");
  gBootOptions.KernelCacheData = path.data();
  gBootOptions.KernelCacheDataSize = path.size();
  ASSERT_EQ(LoadKernelCache(nullptr, &root_, &info_), EFI_SUCCESS);
  EXPECT_THAT(gOpened, testing::ElementsAre("\\Alt\\kc"));
  EXPECT_EQ(RememberedPath(), "\\Alt\\kc");

  // A path cut short inside the variable is not used; neither is one whose file fails to load, which is
  // remembered all the same.
  FreeAllTracked();
  // The successful load above left memory and globals behind; they are cleared so that the next
  // results come from the next loads alone.
  ResetKernelMemory();
  gKernelCachePath = nullptr;
  kernelCacheChecksum = nullptr;
  // The shortened size goes first, while the remembered path is still null from the reset above.
  // It cuts the last byte off the end node.
  for (size_t size : {path.size() - 1, path.size()}) {
    SCOPED_TRACE(size);
    // The file exists and can be opened, but its bytes are no kernel, so the failure comes from
    // loading it.
    Place("Alt\\kc", Bytes(64, 0x41));
    gOpened.clear();
    gBootOptions.KernelCacheDataSize = size;
    EXPECT_EQ(LoadKernelCache(nullptr, &root_, &info_), EFI_NOT_FOUND);
    // The four default names are tried in both rounds; the full path adds its own file as the
    // fifth.
    EXPECT_EQ(gOpened.size(), size == path.size() ? 5u : 4u);
    EXPECT_EQ(RememberedPath(), size == path.size() ? "\\Alt\\kc" : "<none>");
  }
}

TEST_F(KernelCache, ANetworkBootAsksTheServer) {
  Bytes kernel = BuildKernel(kKernel);
  Place("x86_64\\kernelcache", kernel);
  Place("net\\kc", kernel);
  SimLoadFileDevice *network = Network();
  EFI_LOAD_FILE_PROTOCOL *load_file = &network->LoadFile.Protocol;

  // The variable's path is used on a network boot only when it names a network device.
  Bytes path = FileDevicePath(u"\\net\\kc");
  gBootOptions.KernelCacheData = path.data();
  gBootOptions.KernelCacheDataSize = path.size();
  // The root is null here, so the cache can come only from the server. \net\kc exists there too,
  // but its path has no network node and is passed over.
  ASSERT_EQ(LoadKernelCache(load_file, nullptr, &info_), EFI_SUCCESS);
  EXPECT_THAT(NetworkNamesAsked(), testing::ElementsAre("net0:x86_64\\kernelcache"));
  EXPECT_EQ(RememberedPath(), "x86_64\\kernelcache");

  FreeAllTracked();
  ResetKernelMemory();
  gKernelCachePath = nullptr;
  kernelCacheChecksum = nullptr;
  // NetworkNamesAsked reads the whole call log, so without this the first load's name would be
  // listed again.
  simfw::ClearCallLog();
  Bytes network_path = FileDevicePath(u"\\net\\kc", true);
  gBootOptions.KernelCacheData = network_path.data();
  gBootOptions.KernelCacheDataSize = network_path.size();
  ASSERT_EQ(LoadKernelCache(load_file, nullptr, &info_), EFI_SUCCESS);
  EXPECT_THAT(NetworkNamesAsked(), testing::ElementsAre("net0:\\net\\kc"));
  // Only the ending is compared, because the text of the path may begin with its MAC-address node.
  EXPECT_THAT(RememberedPath(), testing::EndsWith("\\net\\kc"));

  // Without the file on the server the network name is the only one tried.
  FreeAllTracked();
  ResetKernelMemory();
  gKernelCachePath = nullptr;
  kernelCacheChecksum = nullptr;
  simfw::ClearCallLog();
  // The null pointer alone switches the variable's path off; the size keeps its old value.
  gBootOptions.KernelCacheData = nullptr;
  std::filesystem::remove(dir_.path + "/x86_64/kernelcache");
  EXPECT_EQ(LoadKernelCache(load_file, nullptr, &info_), EFI_NOT_FOUND);
  // No suffixed name is tried on the server, unlike on a volume.
  EXPECT_THAT(NetworkNamesAsked(), testing::ElementsAre("net0:x86_64\\kernelcache"));
}

}  // namespace
