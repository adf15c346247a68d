// Display gamma from "boot-gamma": the display check, the curve tables, and the fades as the graphics driver
// sees them.
#include <gtest/gtest.h>

#include "graphics/gamma.h"
#include "platform/settings.h"
#include "sim/graphics_protocols.h"
#include "unit/graphics/graphics_test_support.h"

namespace {

// Supplies boot-gamma records and a matching EDID, then checks either the computed tables or the
// calls that reach the simulated graphics driver. Record builds the variable's bytes from three
// curves, with arguments that spoil one field at a time. A refused record shows up as the plain
// ramp, so many checks compare with Ramp. ForgetBootGamma runs before a record is replaced within
// a test, and UseDisplay clears that state too, along with the installed protocols.
constexpr uint16_t kVendor = 0x4C2D, kProduct = 0x0A31;
constexpr uint32_t kSerial = 0x01020304;

struct Curve {
  // Each pair is input, then output, on a 16-bit scale. The table index is the input divided by
  // 64, so an input of 32768 lands on entry 512.
  std::vector<std::pair<uint16_t, uint16_t>> points;
};

void Put16(std::vector<uint8_t> &out, uint32_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}
void Put32(std::vector<uint8_t> &out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

// The defaults match the EDID that SetUp installs. A serial of 0 is accepted although that display
// reports kSerial, while another nonzero serial is refused. size_error changes only the stored
// size field, not the number of bytes produced.
std::vector<uint8_t> Record(const Curve (&curves)[3], uint32_t vendor = kVendor, uint32_t product = kProduct,
                            uint32_t serial = 0, int size_error = 0) {
  std::vector<uint8_t> out;
  Put32(out, vendor);
  Put32(out, product);
  Put32(out, serial);
  size_t points = 0;
  for (const Curve &c : curves) points += c.points.size();
  // Five 32-bit words and three 16-bit point counts make 26 bytes, and each point adds 4. Three
  // curves of one point give 38.
  Put32(out, uint32_t(26 + 4 * points + size_error));
  Put32(out, 0);
  for (const Curve &c : curves) {
    Put16(out, uint32_t(c.points.size()));
    for (auto [in, outv] : c.points) {
      Put16(out, in);
      Put16(out, outv);
    }
  }
  return out;
}

class Gamma : public GraphicsTest {
 protected:
  void SetUp() override {
    // The base set-up resets the machine, so the protocols can only be installed after it. A test
    // that calls UseDisplay again loses both.
    GraphicsTest::SetUp();
    ASSERT_EQ(simfw::InstallGraphicsConfig(), EFI_SUCCESS);
    ASSERT_EQ(simfw::InstallEdidActive(simfw::MakeEdid(kVendor, kProduct, kSerial)), EFI_SUCCESS);
  }
  void PutRecord(const std::vector<uint8_t> &record) {
    simfw::PutVariable(kOrvelBootVariableGuid, u"boot-gamma", EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
                       record);
  }
  static std::vector<uint16_t> Ramp() {
    std::vector<uint16_t> ramp(1024);
    // The last entry is 1023 * 64 = 0xFFC0, not 0xFFFF, which tells this ramp apart from a curve
    // without points.
    for (int i = 0; i < 1024; i++) ramp[i] = uint16_t(i * 64);
    return ramp;
  }
  static std::vector<uint16_t> Table(int which) {
    const UINT16 *t = BootGammaTable(which);
    return std::vector<uint16_t>(t, t + 1024);
  }
};

const Curve kOnePoint = {{{32768, 16384}}};

TEST_F(Gamma, WithoutARecordTheDefaultRampIsSet) {
  ApplyBootGamma();
  ASSERT_EQ(simfw::GammaCalls().size(), 1u);
  const simfw::GammaCall &call = simfw::GammaCalls()[0];
  EXPECT_EQ(call.request, 2u);
  EXPECT_EQ(call.entries, 1024u);
  for (int t = 0; t < 3; t++) EXPECT_EQ(call.tables[t], Ramp()) << t;
  EXPECT_EQ(call.tables[0][1023], 0xFFC0);
}

TEST_F(Gamma, OnePointCurveRisesInTwoStraightSegments) {
  const Curve curves[3] = {kOnePoint, {}, {{{16384, 1000}, {49152, 60000}}}};
  PutRecord(Record(curves));
  const std::vector<uint16_t> first = Table(0);
  EXPECT_EQ(first[0], 0);
  EXPECT_EQ(first[256], 8192);
  EXPECT_EQ(first[512], 16384);
  // The second segment climbs 65535 - 16384 = 49151 over the 511 steps from entry 512 to 1023, so
  // the first step adds 96. The first segment rises by 32 per entry.
  EXPECT_EQ(first[513], 16384 + 49151 / 511);
  EXPECT_EQ(first[1023], 0xFFFF);
  for (int i = 1; i < 1024; i++) ASSERT_GE(first[i], first[i - 1]) << i;
  // No points: one segment from (0, 0) to (1023, 0xFFFF).
  EXPECT_EQ(Table(1)[1023], 0xFFFF);
  EXPECT_EQ(Table(1)[511], 0xFFFFu * 511 / 1023);
  EXPECT_EQ(Table(2)[256], 1000);
  EXPECT_EQ(Table(2)[768], 60000);
}

TEST_F(Gamma, RecordsThatDoNotFitFallBackToTheRamp) {
  const Curve good[3] = {kOnePoint, kOnePoint, kOnePoint};
  const Curve repeated_index[3] = {{{{32768, 100}, {32800, 200}}}, kOnePoint, kOnePoint};  // both index 512
  const Curve falling[3] = {{{{16384, 5000}, {32768, 4000}}}, kOnePoint, kOnePoint};
  struct {
    const char *what;
    std::vector<uint8_t> record;
  } cases[] = {
      {"another vendor", Record(good, kVendor + 1)},
      {"another product", Record(good, kVendor, kProduct + 1)},
      {"another serial", Record(good, kVendor, kProduct, kSerial + 1)},
      {"size field off by 2", Record(good, kVendor, kProduct, 0, 2)},
      {"size field short by 2", Record(good, kVendor, kProduct, 0, -2)},
      {"curves run past the record", [&] {
         auto r = Record(good);
         // Drops the last point but leaves the size field and the point count as they were.
         r.resize(r.size() - 4);
         return r;
       }()},
      {"equal table indices", Record(repeated_index)},
      {"a falling output", Record(falling)},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    ForgetBootGamma();
    PutRecord(c.record);
    EXPECT_EQ(Table(0), Ramp());
  }
  ForgetBootGamma();
  // Shows that the refusals above come from the altered fields and not from the curves themselves.
  PutRecord(Record(good, kVendor, kProduct, kSerial));
  EXPECT_EQ(Table(0)[512], 16384) << "the matching serial is accepted";
}

TEST_F(Gamma, WithoutEdidTheRecordIsNotTrusted) {
  // The new machine gets the graphics protocol back but no EDID, so the record has nothing to be
  // matched against.
  UseDisplay(1024, 768);
  ASSERT_EQ(simfw::InstallGraphicsConfig(), EFI_SUCCESS);
  const Curve curves[3] = {kOnePoint, kOnePoint, kOnePoint};
  PutRecord(Record(curves));
  EXPECT_EQ(Table(0), Ramp());
}

TEST_F(Gamma, FadeInStepsUpToTheTablesOverTheGivenTime) {
  const uint64_t start = simfw::NowUs();
  ASSERT_EQ(FadeGamma(500, 10, true), EFI_SUCCESS);
  const auto &calls = simfw::GammaCalls();
  ASSERT_EQ(calls.size(), 10u) << "nine intermediate settings and the full tables";
  for (size_t i = 0; i < 9; i++) {
    SCOPED_TRACE(i);
    // Each step adds 65472 / 10 = 6547, so call 3 tops out at 19641. The tenth call sets the
    // tables themselves, since ten rounded steps would reach only 65470.
    EXPECT_EQ(calls[i].tables[0][1023], uint16_t(i * (0xFFC0 / 10)));
    EXPECT_NEAR(double(calls[i].time_us - start), 50'000.0 * i, 1'000.0);
  }
  EXPECT_EQ(calls[9].tables[2], Ramp());
  // Ten settings have nine waits of 50 ms between them, and no wait is required after the last.
  EXPECT_GE(simfw::NowUs() - start, 450'000u);
}

TEST_F(Gamma, FadeOutEndsBlackAndNeedsTheProtocol) {
  ASSERT_EQ(FadeGamma(100, 4, false), EFI_SUCCESS);
  const auto &calls = simfw::GammaCalls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].tables[1], Ramp());
  // One quarter is 16368, so the second call peaks at 49104. The last call must be all zero, not
  // the 16368 that three equal steps would leave.
  EXPECT_EQ(calls[1].tables[1][1023], 0xFFC0 - 0xFFC0 / 4);
  EXPECT_EQ(calls[3].tables[1], std::vector<uint16_t>(1024, 0));

  UseDisplay(1024, 768);
  EXPECT_EQ(FadeGamma(100, 4, false), EFI_NOT_FOUND);
  BlackGamma();  // nothing to call: must not fail
}

}  // namespace
