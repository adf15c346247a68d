// The start-up check: which variables are consumed, when the machine resets, when a resume waits for the
// volume key, and the record stored again for a later start.
#include "lib/firmware_services.h"
#include "unit/hibernate/hibernate_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

class HibernateCheckTest : public HibernateTest {};

TEST_F(HibernateCheckTest, SafeModeLeavesTheVariablesAlone) {
  SetRecord(DefaultSpec().key);
  simfw::PutVariable(kOrvelBootVariableGuid, u"boot-signature", 7, Bytes(20, 1));
  simfw::PutVariable(kOrvelBootVariableGuid, u"boot-image-key", 7, Bytes(16, 2));
  SetBootImage("10000");
  gBoot.BootFlags |= kBootSafeMode;
  bool waits = true;
  simfw::Outcome o = RunAsImage([&] {
    gBoot.BootFlags |= kBootSafeMode;
    waits = CheckHibernate(nullptr);
  });
  EXPECT_EQ(o.kind, simfw::Outcome::Returned);
  EXPECT_FALSE(waits);
  for (const char16_t *name : {u"boot-switch-vars", u"boot-signature", u"boot-image-key", u"boot-image"})
    EXPECT_TRUE(HasBootVariable(name)) << simfw::Utf16ToUtf8(name);
  EXPECT_EQ(SaveHibernateRtcVariables(), EFI_SUCCESS);
  EXPECT_FALSE(simfw::FindVariable(kOrvelBootVariableGuid, u"IOHibernateRTCVariables"));
}

// Without "boot-switch-vars" the record is assembled from the two variables; each is consumed only when it
// was read, and a record with anything missing resumes nothing. A complete record without "boot-image"
// cannot be resumed: the machine resets with the record consumed.
TEST_F(HibernateCheckTest, RecordFromPartialVariables) {
  struct Row {
    bool signature, key;
    simfw::Outcome::Kind outcome;
    bool signature_left, key_left;
  } rows[] = {
      {false, false, simfw::Outcome::Returned, false, false},
      {true, false, simfw::Outcome::Returned, false, false},
      {false, true, simfw::Outcome::Returned, false, true},
      {true, true, simfw::Outcome::Reset, false, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << "signature " << row.signature << " key " << row.key);
    FreshMachine();
    if (row.signature) simfw::PutVariable(kOrvelBootVariableGuid, u"boot-signature", 7, Bytes(20, 1));
    if (row.key) simfw::PutVariable(kOrvelBootVariableGuid, u"boot-image-key", 7, Bytes(16, 2));
    bool waits = true;
    simfw::Outcome o = RunCheck(&waits);
    EXPECT_EQ(o.kind, row.outcome) << simfw::OutcomeKindName(o.kind);
    if (o.kind == simfw::Outcome::Returned) EXPECT_FALSE(waits);
    EXPECT_EQ(HasBootVariable(u"boot-signature"), row.signature_left);
    EXPECT_EQ(HasBootVariable(u"boot-image-key"), row.key_left);
    if (o.kind == simfw::Outcome::Reset) {
      EXPECT_EQ(o.reset_type, EfiResetCold);
      // An assembled record carries the loader's signature and revision.
      EXPECT_EQ(std::memcmp(gHibernate.Record.Signature, "ORVL", 4), 0);
      EXPECT_EQ(gHibernate.Record.Revision, 1u);
    }
  }
}

TEST_F(HibernateCheckTest, ConsumedRecordIsStoredAgainForTheLoginWindowsRestart) {
  const sleep_image::Spec spec = DefaultSpec();
  SetRecord(spec.key);
  WriteImage(spec);
  SetBootImage(Hex(spec.image_offset) + ":" + kVolumeUuidText);
  bool waits = false;
  HibernateDescriptor descriptor = {};
  simfw::Outcome o = RunCheck(&waits, &descriptor);
  ASSERT_EQ(o.kind, simfw::Outcome::Returned) << simfw::OutcomeKindName(o.kind);
  EXPECT_TRUE(waits);
  EXPECT_EQ(Bytes(descriptor.Bytes, descriptor.Bytes + 16), Bytes(kVolumeUuid, kVolumeUuid + 16));
  EXPECT_FALSE(HasBootVariable(u"boot-switch-vars"));

  // The record is stored non-volatile with boot and runtime access: with no access rights at all (attributes
  // 1), standard firmware would refuse it or take it as a deletion, and the record would be lost.
  ASSERT_EQ(SaveHibernateRtcVariables(), EFI_SUCCESS);
  simfw::Variable stored;
  ASSERT_TRUE(simfw::FindVariable(kOrvelBootVariableGuid, u"IOHibernateRTCVariables", &stored));
  EXPECT_EQ(stored.attributes, 7u);
  EXPECT_EQ(stored.data.size(), 44u);
  EXPECT_EQ(std::memcmp(gHibernate.Record.Signature, "ORVL", 4), 0);
  EXPECT_EQ(std::memcmp(gHibernate.Record.MaskedKey, spec.key.data(), 16), 0);  // still masked
}

// "HBKP" of zeros does not unmask the key: the resume waits for the volume key, and the SMC's copy is
// rewritten with zeros anyway. A non-zero mask resumes at once and is cleared from the SMC.
TEST_F(HibernateCheckTest, SmcMaskDecidesBetweenWaitingAndResumingAtOnce) {
  const sleep_image::Spec spec = DefaultSpec();
  uint8_t mask[32] = {};
  for (int i = 0; i < 16; i++) mask[i] = static_cast<uint8_t>(0x5A + 3 * i);
  for (bool zero_mask : {true, false}) {
    SCOPED_TRACE(zero_mask ? "zero mask" : "mask");
    FreshMachine();
    UseSmc({{"HBKP", zero_mask ? Bytes(32, 0) : Bytes(mask, mask + 32)}});
    SetRecord(spec.key, zero_mask ? nullptr : mask);
    WriteImage(spec);
    SetBootImage(Hex(spec.image_offset) + ":" + kVolumeUuidText);
    bool waits = false;
    simfw::Outcome o = RunCheck(&waits);
    Bytes hbkp;
    ASSERT_TRUE(simfw::SmcValue("HBKP", &hbkp));
    EXPECT_EQ(hbkp, Bytes(32, 0));
    EXPECT_EQ(simfw::CallsTo("SmcIo.SmcWriteValue").size() >= 1, true);
    if (zero_mask) {
      EXPECT_EQ(o.kind, simfw::Outcome::Returned);
      EXPECT_TRUE(waits);
    } else {
      ASSERT_EQ(o.kind, simfw::Outcome::Kernel) << simfw::OutcomeKindName(o.kind);
      EXPECT_EQ(BufferImage(o, image_.header.HeaderAreaSize, image_.plain.size()),
                PlainImage(image_.header.HeaderAreaSize, image_.plain.size()));
    }
  }
}

TEST_F(HibernateCheckTest, BootImageText) {
  struct Row {
    const char *text;
    bool parses;
    uint64_t offset;
    bool uuid;
  } rows[] = {
      {"1f000", true, 0x1F000, false},
      {"1F000:6A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", true, 0x1F000, true},
      {"1f000:6A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F", true, 0x1F000, false},    // one digit short
      {"1f000:6A1B2C3D-4E5F-6071-8293-A4B5C6D7E8FX", true, 0x1F000, false},   // not a digit
      {"1f000:6A1B2C3D+4E5F-6071-8293-A4B5C6D7E8F9", true, 0x1F000, false},   // no dash
      {"1f000;6A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", true, 0x1F000, false},   // no colon
      {":6A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", false, 0, false},
      {"12345678123456789", false, 0, false},                                 // more than 64 bits
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.text);
    UINT64 offset = 0;
    bool uuid = true;
    UINT8 bytes[16] = {};
    EXPECT_EQ(ParseBootImageText(row.text, &offset, &uuid, bytes), row.parses);
    if (!row.parses) continue;
    EXPECT_EQ(offset, row.offset);
    EXPECT_EQ(uuid, row.uuid);
    if (row.uuid) EXPECT_EQ(Bytes(bytes, bytes + 16), Bytes(kVolumeUuid, kVolumeUuid + 16));
  }
}

TEST_F(HibernateCheckTest, LocateBootImageFindsThePartitionAndRefusesBrokenPaths) {
  simfw::Outcome o = RunAsImage([&] {
    BootImageLocation location;
    EXPECT_EQ(LocateBootImage(&location), EFI_ABORTED);  // no variable
    SetBootImage("2a000");
    ASSERT_EQ(LocateBootImage(&location), EFI_SUCCESS);
    EXPECT_EQ(location.BlockIo, &partition_->BlockIo.Protocol);
    EXPECT_EQ(location.DiskIo, &partition_->DiskIo.Protocol);
    EXPECT_EQ(location.Offset, 0x2A000u);
    EXPECT_FALSE(location.HasVolumeUuid);
    gFirmware.BootServices->FreePool(location.DevicePath);
    // The partition's path alone names no offset.
    simfw::PutVariable(kOrvelBootVariableGuid, u"boot-image", 7, partition_->DevicePath);
    EXPECT_EQ(LocateBootImage(&location), EFI_NOT_FOUND);
    // A path that runs past the variable's bytes.
    Bytes cut(partition_->DevicePath.begin(), partition_->DevicePath.end() - 6);
    simfw::PutVariable(kOrvelBootVariableGuid, u"boot-image", 7, cut);
    EXPECT_EQ(LocateBootImage(&location), EFI_ABORTED);
  });
  EXPECT_EQ(o.kind, simfw::Outcome::Returned);
}

TEST(HibernateClock, EpochSeconds) {
  struct Row {
    EFI_TIME time;
    UINT64 seconds;
  } rows[] = {
      {{1970, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {{2024, 5, 1, 12, 0, 0, 0, 0, 0, 0, 0}, 1714564800},
      {{2024, 2, 29, 23, 59, 59, 0, 0, 0, 0, 0}, 1709251199},
      {{2023, 3, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 1677628800},
      {{1969, 12, 31, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
  };
  for (const Row &row : rows) EXPECT_EQ(HibernateEpochSeconds(&row.time), row.seconds) << row.time.Year << "-" << int(row.time.Month);
}

TEST(HibernateLock, StateFromTheTimes) {
  struct Row {
    bool after_unlock;
    UINT32 lock_time;
    UINT64 now;
    ScreenLockState state;
  } rows[] = {
      {true, 1000, 500, kScreenUnlockedAtLoader},
      {false, 0, 500, kScreenLockNone},
      {false, 1000, 0, kScreenLocked},  // clock unknown, or earlier than the sleep time
      {false, 1000, 1001, kScreenLocked},
      {false, 1000, 1000, kScreenUnlocked},
      {false, 1000, 999, kScreenUnlocked},
  };
  for (const Row &row : rows)
    EXPECT_EQ(ScreenLockStateFor(row.after_unlock, row.lock_time, row.now), row.state)
        << row.after_unlock << " " << row.lock_time << " " << row.now;
}

}  // namespace
