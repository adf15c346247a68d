// Hibernation: deciding at start whether a sleep image is to be resumed, the resume itself (at once with the
// SMC's key, or after the login window produced the volume key), the persistent-memory save into the image's
// space, and the hibernation record stored again when the login window ends the boot.
#pragma once

#include "efi/block_io.h"
#include "efi/device_path.h"
#include "efi/system_table.h"
#include "platform/hibernate_block_reader.h"

// What CheckHibernate keeps of a valid image for the resume after the volume key is known: the UUID of the
// volume whose key unmasks the image key, in the order written.
struct HibernateDescriptor {
  UINT8 Bytes[16];
};

// The hibernation record: as "boot-switch-vars" holds it, or assembled from "boot-signature" and
// "boot-image-key".
struct HibernateRtcRecord {
  UINT8 Signature[4];  // "ORVL" when assembled here
  UINT32 Revision;     // 1 when assembled here
  UINT8 BooterSignature[20];
  UINT8 MaskedKey[16];
};
static_assert(sizeof(HibernateRtcRecord) == 44);

// "IOScreenLockState" on "/chosen".
enum ScreenLockState : UINT32 {
  kScreenLockNone = 1,
  kScreenUnlocked = 2,
  kScreenLocked = 3,
  kScreenUnlockedAtLoader = 4,  // the user already typed a password at the login window
};

// True when a resume waits for the volume key (the descriptor names it). False when there is nothing to
// resume: safe mode, or no complete hibernation record. Otherwise it does not return: the resume succeeded, or
// it failed and the machine was reset, so that the consumed variables make the next start an ordinary one.
bool CheckHibernate(HibernateDescriptor *descriptor);

// Unmasks the image key with the volume key (key_length must match the record's key length) and resumes.
// Never returns: a resume that fails, or no key, resets the machine. The given key is wiped.
[[noreturn]] void FinishFDEHibernate(UINT8 *volume_key, UINTN key_length);

// Serves "Persistent-memory-note": writes the region into the sleep image's extents and marks its header.
//   EFI_SUCCESS            written; the note now reads "sleepimage"
//   EFI_INVALID_PARAMETER  no usable note, or an image header that does not accept the region
//   EFI_ABORTED            no memory
//   EFI_VOLUME_FULL        the image's extents end before the region does: nothing is written
//   other                  locating the image, reading or writing it
// "boot-image" is deleted in every case in which a note was found.
EFI_STATUS SavePersistentMemory();

// Stores the record consumed at this start as "IOHibernateRTCVariables" (boot namespace, attributes 7), so that
// a restart or shut-down from the login window keeps the hibernation. EFI_SUCCESS when none was consumed.
EFI_STATUS SaveHibernateRtcVariables();

// Where "boot-image" says the sleep image is.
struct BootImageLocation {
  EFI_BLOCK_IO_PROTOCOL *BlockIo;
  EFI_DISK_IO_PROTOCOL *DiskIo;
  EFI_DEVICE_PATH_PROTOCOL *DevicePath;  // the variable's path, a pool block owned by the caller
  UINT64 Offset;                         // byte offset of the image on its partition
  bool HasVolumeUuid;                    // the image key is masked with that volume's key
  UINT8 VolumeUuid[16];
};

// Reads "boot-image" (boot namespace) and finds the block device it names, connecting the drivers once when
// it is not there at first.
//   EFI_SUCCESS    located; free location->DevicePath with FreePool
//   EFI_ABORTED    the variable is missing, empty or unreadable
//   EFI_NOT_FOUND  no media file-path node before the path's end
//   other          no device, or the device has no block or disk I/O
EFI_STATUS LocateBootImage(BootImageLocation *location);

// Parses the file-path text of "boot-image": hexadecimal digits, then optionally ":" and a 36-character UUID.
// A UUID that does not parse counts as none. False when the text holds no digit.
bool ParseBootImageText(const CHAR8 *text, UINT64 *offset, bool *has_uuid, UINT8 uuid[16]);

// Reads image1, decrypts it, hands the machine to the image's restore code and does not come back on
// success. Returns the reason the resume stopped (before boot services were left).
EFI_STATUS RestoreHibernationImage(EFI_BLOCK_IO_PROTOCOL *block_io, EFI_DISK_IO_PROTOCOL *disk_io,
                                   ORVEL_HIBERNATE_BLOCK_READER_PROTOCOL *reader, UINT64 image_offset,
                                   UINT8 *key, UINTN key_length, bool after_unlock);

// The screen-lock state the resumed system gets: at the loader when after_unlock; else none without a lock
// time; locked when the clock is unknown (0) or past the lock time; else unlocked.
ScreenLockState ScreenLockStateFor(bool after_unlock, UINT32 lock_time, UINT64 now);

// Seconds since 1970-01-01 for a firmware time (time zone ignored, every fourth year a leap year).
UINT64 HibernateEpochSeconds(const EFI_TIME *time);
