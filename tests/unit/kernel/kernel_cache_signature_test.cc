// Detached kernel-cache signatures through the search itself: what each Secure Boot state does with a missing,
// good, wrong, malformed or outdated signature; that a refused candidate lets the search go on, on the volume,
// by the variable's device path and over the network; and that a signature is looked for only beside a file
// that opened.
#include <gmock/gmock.h>
#include <openssl/pem.h>

#include <algorithm>
#include <filesystem>

#include "boot/options.h"
#include "kernel/kernel_cache.h"
#include "kernel/kernel_container.h"
#include "lib/firmware_services.h"
#include "sim/host_directory_fs.h"
#include "sim/load_file_device.h"
#include "unit/crypto/openssl_rsa.h"
#include "unit/kernel/kernel_cache_volume.h"

namespace {

using namespace kerneltest;
namespace ossl = opensslrsa;

// Drives LoadKernelCache over a scratch volume or a simulated network server and checks its
// status, the remembered path, the console text and the names asked for. The fixture loads the
// signing key and builds one kernel, and the tests place that kernel and its signatures as files
// and set the SecureBoot variable. The search keeps its results in globals, so Reset must run
// between two loads of one test. Files, variables and boot options outlive Reset and are changed
// separately.
const std::string kP = "System\\Library\\PrelinkedKernels\\prelinkedkernel";
const char kKernel[] = R"({"Segments": [{"Name": "__TEXT"}]})";

// Gives an empty key both when the file cannot be opened and when its PEM cannot be parsed, so
// SetUp's assertion catches either failure. The returned Key owns the EVP_PKEY.
ossl::Key TrustedPrivateKey() {
  FILE *f = fopen(VELMAR_KERNEL_CACHE_SIGNING_KEY, "r");
  EVP_PKEY *key = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) fclose(f);
  return ossl::Key(key, EVP_PKEY_free);
}

// Recording signatures puts the .sig names into gOpened beside the candidates, so a test can
// assert which file each lookup followed.
class KernelCacheSignature : public KernelCacheVolume {
 protected:
  KernelCacheSignature() : KernelCacheVolume(/*record_signatures=*/true) {}

  void SetUp() override {
    KernelCacheVolume::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone; without this check the
    // setup would go on with a half-built volume.
    if (HasFatalFailure()) return;
    trusted_ = TrustedPrivateKey();
    ASSERT_TRUE(trusted_) << "no signing key at " << VELMAR_KERNEL_CACHE_SIGNING_KEY;
    kernel_ = BuildKernel(kKernel);
  }
  // Takes '\' separators as Place does. A missing file is no error to std::filesystem::remove, so
  // a test may call this before any signature was placed.
  void Remove(const std::string &relative) {
    std::string path = dir_.path + "/" + relative;
    std::replace(path.begin(), path.end(), '\\', '/');
    std::filesystem::remove(path);
  }
  // Writes the bytes as given, with no check of their count, which lets a case store a two-byte
  // value.
  void SecureBoot(const Bytes &value) {
    simfw::PutVariable(EFI_GLOBAL_VARIABLE, u"SecureBoot", EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                       value);
  }
  // Puts the globals back as they were before a load. The checksum block is tracked memory, so its
  // pointer must be cleared once FreeAllTracked has run, and a path left from the last load would
  // make a refused one look remembered.
  void Reset() {
    FreeAllTracked();
    ResetKernelMemory();
    gKernelCachePath = nullptr;
    kernelCacheChecksum = nullptr;
    simfw::ClearConsoleText();
    simfw::ClearCallLog();
    gOpened.clear();
  }
  // The console with line ends as the loader wrote them ("\n"); reads put their progress dots in it too.
  static std::string Console() {
    std::string text;
    for (char c : simfw::ConsoleText())
      if (c != '\r') text += c;
    return text;
  }

  ossl::Key trusted_{nullptr, EVP_PKEY_free};
  Bytes kernel_;
};

TEST_F(KernelCacheSignature, EachSecureBootStateTreatsEachSignatureAsItShould) {
  // An RSA signature is as long as its key's modulus: 384 bytes for 3072 bits, 256 for 2048. The
  // cases expect the first to be reported as a mismatch and the second as malformed.
  ossl::Key stranger = ossl::Generate(3072), short_key = ossl::Generate(2048);
  Bytes good = ossl::Sign(trusted_.get(), kernel_);
  Bytes changed_kernel = kernel_;
  changed_kernel.back() ^= 1;  // after signing: the cache still loads, the signature no longer matches
  // kNone leaves no kc.sig while kEmpty leaves one of zero bytes: with Secure Boot off the first
  // loads silently and the second with a warning. kOutdated pairs the good signature with the
  // changed kernel.
  enum Sig { kNone, kGood, kStranger, kShortKey, kCut, kOutdated, kEmpty };
  struct Case {
    Bytes secure_boot;  // empty: no variable
    Sig signature;
    EFI_STATUS status;
    const char *console;  // nullptr: nothing about signatures
  } cases[] = {
      {{}, kNone, EFI_SUCCESS, nullptr},
      {{0}, kNone, EFI_SUCCESS, nullptr},
      {{}, kGood, EFI_SUCCESS, "Signature of kernel cache kc verified"},
      {{}, kStranger, EFI_SUCCESS,
       "Warning: kernel cache kc does not match its signature; loading it anyway, since Secure Boot is off\n"},
      {{0}, kShortKey, EFI_SUCCESS,
       "Warning: kernel cache kc has a malformed signature; loading it anyway, since Secure Boot is off\n"},
      {{}, kOutdated, EFI_SUCCESS,
       "Warning: kernel cache kc does not match its signature; loading it anyway, since Secure Boot is off\n"},
      {{1}, kGood, EFI_SUCCESS, "Signature of kernel cache kc verified"},
      {{1}, kNone, EFI_SECURITY_VIOLATION, "Secure Boot: kernel cache kc has no signature; not loading it\n"},
      {{1}, kStranger, EFI_SECURITY_VIOLATION,
       "Secure Boot: kernel cache kc does not match its signature; not loading it\n"},
      {{1}, kShortKey, EFI_SECURITY_VIOLATION,
       "Secure Boot: kernel cache kc has a malformed signature; not loading it\n"},
      {{1}, kCut, EFI_SECURITY_VIOLATION, "Secure Boot: kernel cache kc has a malformed signature; not loading it\n"},
      {{}, kEmpty, EFI_SUCCESS,
       "Warning: kernel cache kc has a malformed signature; loading it anyway, since Secure Boot is off\n"},
      {{1}, kEmpty, EFI_SECURITY_VIOLATION,
       "Secure Boot: kernel cache kc has a malformed signature; not loading it\n"},
      {{1}, kOutdated, EFI_SECURITY_VIOLATION,
       "Secure Boot: kernel cache kc does not match its signature; not loading it\n"},
      // A variable of another size is not a state the firmware writes: it does not turn checks off.
      {{0, 0}, kNone, EFI_SECURITY_VIOLATION, "Secure Boot: kernel cache kc has no signature; not loading it\n"},
  };
  // A configured path is the sole candidate, so a refusal comes back as EFI_SECURITY_VIOLATION
  // itself and gOpened holds just this file and its signature. The options keep a bare pointer, so
  // the string must outlive the loop.
  std::u16string configured = u"kc";
  gBootOptions.KernelCachePath = configured.data();
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "SecureBoot " << testing::PrintToString(c.secure_boot) << ", signature "
                                    << c.signature);
    Reset();
    simfw::RemoveVariable(EFI_GLOBAL_VARIABLE, u"SecureBoot");
    if (!c.secure_boot.empty()) SecureBoot(c.secure_boot);
    // Written anew for each case, since a kOutdated case leaves the changed kernel behind; the old
    // signature is removed next for the same reason.
    Place("kc", c.signature == kOutdated ? changed_kernel : kernel_);
    Remove("kc.sig");
    Bytes cut(good.begin(), good.end() - 1);
    if (c.signature == kGood || c.signature == kOutdated) Place("kc.sig", good);
    if (c.signature == kStranger) Place("kc.sig", ossl::Sign(stranger.get(), kernel_));
    if (c.signature == kShortKey) Place("kc.sig", ossl::Sign(short_key.get(), kernel_));
    if (c.signature == kCut) Place("kc.sig", cut);
    if (c.signature == kEmpty) Place("kc.sig", {});

    EXPECT_EQ(LoadKernelCache(nullptr, &root_, &info_), c.status);
    EXPECT_EQ(RememberedPath(), c.status == EFI_SUCCESS ? "kc" : "<none>");
    if (c.console) {
      EXPECT_THAT(Console(), testing::HasSubstr(c.console));
    } else {
      // Without its first letter the word matches both "Signature" and "signature".
      EXPECT_EQ(Console().find("ignature"), std::string::npos) << Console();
    }
    // RecordingOpen notes a name before passing the call on, so kc.sig is listed even where no
    // such file exists, and also with Secure Boot off.
    EXPECT_THAT(gOpened, testing::ElementsAre("kc", "kc.sig"));
  }
}

TEST_F(KernelCacheSignature, ARefusedCandidateLetsTheSearchGoOn) {
  SecureBoot({1});
  Place(kP + ".development", kernel_);
  Place(kP, kernel_);
  Place(kP + ".sig", ossl::Sign(trusted_.get(), kernel_));
  ASSERT_EQ(LoadKernelCache(nullptr, &root_, &info_), EFI_SUCCESS);
  EXPECT_EQ(RememberedPath(), kP);
  EXPECT_THAT(Console(), testing::HasSubstr("Secure Boot: kernel cache " + kP +
                                                       ".development has no signature; not loading it\n"));
  EXPECT_THAT(Console(), testing::HasSubstr("Signature of kernel cache " + kP + " verified\n"));
  // Signatures are looked for only beside the candidates that opened.
  std::string kK = "System\\Library\\Caches\\com.orvel.kext.caches\\Startup\\kernelcache";
  // The second name was tried but did not open, so no .sig follows it; the search ends at the
  // signed file and does not reach the plain kK.
  EXPECT_THAT(gOpened, testing::ElementsAre(kP + ".development", kP + ".development.sig", kK + ".development", kP,
                                            kP + ".sig"));

  // With nothing signed, every candidate is refused and the search ends as it does when none loads.
  Reset();
  Remove(kP + ".sig");
  // Unlike the single configured path, a search through several names does not return the
  // refusal's own status.
  EXPECT_EQ(LoadKernelCache(nullptr, &root_, &info_), EFI_NOT_FOUND);
  EXPECT_EQ(RememberedPath(), "<none>");
}

TEST_F(KernelCacheSignature, TheVariablesDevicePathFindsItsSignatureBesideIt) {
  SecureBoot({1});
  Place("Alt\\kc", kernel_);
  // The node's length is its 4-byte header plus 8 UTF-16 units, the 7 characters of \Alt\kc and a
  // terminating zero: 20 bytes, so the high length byte is 0.
  Bytes path = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 4 + 2 * 8, 0};
  for (char16_t c : std::u16string(u"\\Alt\\kc")) path.insert(path.end(), {uint8_t(c), uint8_t(c >> 8)});
  path.insert(path.end(), {0, 0, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  gBootOptions.KernelCacheData = path.data();
  gBootOptions.KernelCacheDataSize = path.size();

  // After the refusal the search falls back to the default names, and none of those exist here.
  EXPECT_EQ(LoadKernelCache(nullptr, &root_, &info_), EFI_NOT_FOUND);
  EXPECT_THAT(Console(), testing::HasSubstr("Secure Boot: kernel cache \\Alt\\kc has no signature"));

  Reset();
  Place("Alt\\kc.sig", ossl::Sign(trusted_.get(), kernel_));
  ASSERT_EQ(LoadKernelCache(nullptr, &root_, &info_), EFI_SUCCESS);
  EXPECT_EQ(RememberedPath(), "\\Alt\\kc");
  EXPECT_THAT(gOpened, testing::ElementsAre("\\Alt\\kc", "\\Alt\\kc.sig"));
}

TEST_F(KernelCacheSignature, ANetworkCacheIsCheckedWithTheSignatureTheServerGives) {
  SecureBoot({1});
  Place("x86_64\\kernelcache", kernel_);
  std::string error;
  // The server hands out files from the same folder as the volume, so Place also puts files on the
  // server.
  std::unique_ptr<SimLoadFileDevice> network = SimLoadFileDeviceCreate(dir_.path, "net0", &error);
  ASSERT_TRUE(network) << error;
  ASSERT_EQ(SimLoadFileDeviceInstall(gFirmware.BootServices, network.get()), EFI_SUCCESS);
  gBoot.BootFlags |= kBootNetwork;
  EFI_LOAD_FILE_PROTOCOL *load_file = &network->LoadFile.Protocol;

  // A network boot has one name to try, so here too the refusal is the result.
  EXPECT_EQ(LoadKernelCache(load_file, nullptr, &info_), EFI_SECURITY_VIOLATION);
  Reset();
  Place("x86_64\\kernelcache.sig", ossl::Sign(trusted_.get(), kernel_));
  ASSERT_EQ(LoadKernelCache(load_file, nullptr, &info_), EFI_SUCCESS);
  EXPECT_EQ(RememberedPath(), "x86_64\\kernelcache");
  std::vector<std::string> asked;
  // One file can take several LoadFile calls, such as one for the size and one for the contents,
  // so repeats in a row count once.
  for (const simfw::CallRecord &call : simfw::CallsTo("LoadFile.LoadFile"))
    if (asked.empty() || asked.back() != call.detail) asked.push_back(call.detail);
  EXPECT_THAT(asked, testing::Contains("net0:x86_64\\kernelcache.sig"));
}

}  // namespace
