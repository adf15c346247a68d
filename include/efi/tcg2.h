// The TCG2 protocol (TPM 2.0 EFI protocol): measuring data into PCRs with an event in the firmware's log, and the
// crypto-agile log records it keeps. Records are byte-packed as the TCG standards lay them out.
#pragma once

#include "efi/types.h"

inline constexpr EFI_GUID EFI_TCG2_PROTOCOL_GUID = {0x607F766C, 0x7455, 0x42BE, {0x93, 0x0B, 0xE4, 0xD7, 0x6D, 0xB2, 0x72, 0x0F}};
inline constexpr EFI_GUID EFI_TCG2_FINAL_EVENTS_TABLE_GUID = {0x1E2ED096, 0x30E2, 0x4254, {0xBD, 0x89, 0x86, 0x3B, 0xBE, 0xF8, 0x23, 0x25}};

typedef UINT32 EFI_TCG2_EVENT_LOG_FORMAT;
typedef UINT32 EFI_TCG2_EVENT_ALGORITHM_BITMAP;
constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 0x00000001;
constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 0x00000002;
constexpr EFI_TCG2_EVENT_ALGORITHM_BITMAP EFI_TCG2_BOOT_HASH_ALG_SHA256 = 0x00000002;

constexpr UINT16 EFI_TCG2_EVENT_HEADER_VERSION = 1;
// HashLogExtendEvent flags.
constexpr UINT64 EFI_TCG2_EXTEND_ONLY = 0x0000000000000001;
constexpr UINT64 EFI_TCG2_PE_COFF_IMAGE = 0x0000000000000010;

// Event types (TCG PC Client Platform Firmware Profile).
constexpr UINT32 EV_NO_ACTION = 0x00000003;
constexpr UINT32 EV_IPL = 0x0000000D;

// TPM 2.0 algorithm identifiers (TCG Algorithm Registry).
constexpr UINT16 TPM_ALG_SHA1 = 0x0004;
constexpr UINT16 TPM_ALG_SHA256 = 0x000B;

#pragma pack(push, 1)

struct EFI_TCG2_VERSION {
  UINT8 Major;
  UINT8 Minor;
};

struct EFI_TCG2_BOOT_SERVICE_CAPABILITY {
  UINT8 Size;  // the caller's size of this record
  EFI_TCG2_VERSION StructureVersion;
  EFI_TCG2_VERSION ProtocolVersion;
  EFI_TCG2_EVENT_ALGORITHM_BITMAP HashAlgorithmBitmap;
  UINT32 SupportedEventLogs;
  BOOLEAN TPMPresentFlag;
  UINT16 MaxCommandSize;
  UINT16 MaxResponseSize;
  UINT32 ManufacturerID;
  UINT32 NumberOfPCRBanks;
  EFI_TCG2_EVENT_ALGORITHM_BITMAP ActivePcrBanks;
};
static_assert(sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY) == 30);
// Firmware that builds the record with natural alignment has it 36 bytes long (28 in the 1.0 layout, which ends
// after ManufacturerID) with the presence flag at offset 16; packed, the flag is at 13 (1.0 layout: 22 bytes).
constexpr UINT8 kTcg2CapabilityAlignedSize = 36;
constexpr UINT8 kTcg2Capability10AlignedSize = 28;
constexpr UINTN kTcg2PresentFlagPackedOffset = __builtin_offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, TPMPresentFlag);
constexpr UINTN kTcg2PresentFlagAlignedOffset = 16;
static_assert(kTcg2PresentFlagPackedOffset == 13);

struct EFI_TCG2_EVENT_HEADER {
  UINT32 HeaderSize;  // of this header: 14
  UINT16 HeaderVersion;
  UINT32 PCRIndex;
  UINT32 EventType;
};
static_assert(sizeof(EFI_TCG2_EVENT_HEADER) == 14);

// What HashLogExtendEvent logs: Size covers the whole record, the event data follows the header.
struct EFI_TCG2_EVENT {
  UINT32 Size;
  EFI_TCG2_EVENT_HEADER Header;
  UINT8 Event[1];
};
constexpr UINTN kTcg2EventDataOffset = 18;
static_assert(__builtin_offsetof(EFI_TCG2_EVENT, Event) == kTcg2EventDataOffset);

// The log's first record, in the TCG 1.2 layout (its digest field is SHA-1 sized and zero). In a crypto-agile log
// its event data is the log's ID record (signature "Spec ID Event03"), which names the digests every later record
// carries.
struct TCG_PCR_EVENT_HEADER {
  UINT32 PCRIndex;
  UINT32 EventType;
  UINT8 Digest[20];
  UINT32 EventSize;
};
static_assert(sizeof(TCG_PCR_EVENT_HEADER) == 32);

struct TCG_LOG_ID_EVENT_HEADER {
  UINT8 Signature[16];  // "Spec ID Event03"
  UINT32 PlatformClass;
  UINT8 VersionMinor;
  UINT8 VersionMajor;
  UINT8 Errata;
  UINT8 UintnSize;
  UINT32 NumberOfAlgorithms;
  // NumberOfAlgorithms of {UINT16 AlgorithmId; UINT16 DigestSize;}, then a vendor-information size and bytes.
};
static_assert(sizeof(TCG_LOG_ID_EVENT_HEADER) == 28);

struct TCG_LOG_ID_EVENT_ALGORITHM_SIZE {
  UINT16 AlgorithmId;
  UINT16 DigestSize;
};

#pragma pack(pop)

struct EFI_TCG2_PROTOCOL;

struct EFI_TCG2_PROTOCOL {
  EFI_STATUS(EFIAPI *GetCapability)(EFI_TCG2_PROTOCOL *This, EFI_TCG2_BOOT_SERVICE_CAPABILITY *ProtocolCapability);
  EFI_STATUS(EFIAPI *GetEventLog)(EFI_TCG2_PROTOCOL *This, EFI_TCG2_EVENT_LOG_FORMAT EventLogFormat,
                                  EFI_PHYSICAL_ADDRESS *EventLogLocation, EFI_PHYSICAL_ADDRESS *EventLogLastEntry,
                                  BOOLEAN *EventLogTruncated);
  EFI_STATUS(EFIAPI *HashLogExtendEvent)(EFI_TCG2_PROTOCOL *This, UINT64 Flags, EFI_PHYSICAL_ADDRESS DataToHash,
                                         UINT64 DataToHashLen, EFI_TCG2_EVENT *EfiTcgEvent);
  EFI_STATUS(EFIAPI *SubmitCommand)(EFI_TCG2_PROTOCOL *This, UINT32 InputParameterBlockSize,
                                    UINT8 *InputParameterBlock, UINT32 OutputParameterBlockSize,
                                    UINT8 *OutputParameterBlock);
  EFI_STATUS(EFIAPI *GetActivePcrBanks)(EFI_TCG2_PROTOCOL *This, UINT32 *ActivePcrBanks);
  EFI_STATUS(EFIAPI *SetActivePcrBanks)(EFI_TCG2_PROTOCOL *This, UINT32 ActivePcrBanks);
  EFI_STATUS(EFIAPI *GetResultOfSetActivePcrBanks)(EFI_TCG2_PROTOCOL *This, UINT32 *OperationPresent,
                                                   UINT32 *Response);
};
static_assert(sizeof(EFI_TCG2_PROTOCOL) == 56);
