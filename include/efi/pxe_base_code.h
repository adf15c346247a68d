// The PXE base code protocol: the firmware's DHCP and TFTP client on a network interface. Only the parts the
// companion uses are spelled out; the rest of the function table keeps its places.
#pragma once

#include "efi/types.h"

inline constexpr EFI_GUID EFI_PXE_BASE_CODE_PROTOCOL_GUID = {0x03C4E603, 0xAC28, 0x11D3, {0x9A, 0x2D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

union EFI_IP_ADDRESS {
  UINT32 Addr[4];
  UINT8 v4[4];
  UINT8 v6[16];
};
static_assert(sizeof(EFI_IP_ADDRESS) == 16);

// A DHCP packet as the base code keeps it: the raw bytes, BOOTP header first.
union EFI_PXE_BASE_CODE_PACKET {
  UINT8 Raw[1472];
  UINT32 Align;
};
static_assert(sizeof(EFI_PXE_BASE_CODE_PACKET) == 1472);

struct EFI_PXE_BASE_CODE_IP_FILTER {
  UINT8 Filters;
  UINT8 IpCnt;
  UINT16 Reserved;
  EFI_IP_ADDRESS IpList[8];
};

struct EFI_PXE_BASE_CODE_ARP_ENTRY {
  EFI_IP_ADDRESS IpAddr;
  UINT8 MacAddr[32];
};

struct EFI_PXE_BASE_CODE_ROUTE_ENTRY {
  EFI_IP_ADDRESS IpAddr;
  EFI_IP_ADDRESS SubnetMask;
  EFI_IP_ADDRESS GwAddr;
};

struct EFI_PXE_BASE_CODE_ICMP_ERROR {
  UINT8 Type;
  UINT8 Code;
  UINT16 Checksum;
  UINT32 Reserved;
  UINT8 Data[494];
};

struct EFI_PXE_BASE_CODE_TFTP_ERROR {
  UINT8 ErrorCode;
  CHAR8 ErrorString[127];
};

struct EFI_PXE_BASE_CODE_MODE {
  BOOLEAN Started;
  BOOLEAN Ipv6Available;
  BOOLEAN Ipv6Supported;
  BOOLEAN UsingIpv6;
  BOOLEAN BisSupported;
  BOOLEAN BisDetected;
  BOOLEAN AutoArp;
  BOOLEAN SendGUID;
  BOOLEAN DhcpDiscoverValid;
  BOOLEAN DhcpAckReceived;
  BOOLEAN ProxyOfferReceived;
  BOOLEAN PxeDiscoverValid;
  BOOLEAN PxeReplyReceived;
  BOOLEAN PxeBisReplyReceived;
  BOOLEAN IcmpErrorReceived;
  BOOLEAN TftpErrorReceived;
  BOOLEAN MakeCallbacks;
  UINT8 TTL;
  UINT8 ToS;
  EFI_IP_ADDRESS StationIp;
  EFI_IP_ADDRESS SubnetMask;
  EFI_PXE_BASE_CODE_PACKET DhcpDiscover;
  EFI_PXE_BASE_CODE_PACKET DhcpAck;
  EFI_PXE_BASE_CODE_PACKET ProxyOffer;
  EFI_PXE_BASE_CODE_PACKET PxeDiscover;
  EFI_PXE_BASE_CODE_PACKET PxeReply;
  EFI_PXE_BASE_CODE_PACKET PxeBisReply;
  EFI_PXE_BASE_CODE_IP_FILTER IpFilter;
  UINT32 ArpCacheEntries;
  EFI_PXE_BASE_CODE_ARP_ENTRY ArpCache[8];
  UINT32 RouteTableEntries;
  EFI_PXE_BASE_CODE_ROUTE_ENTRY RouteTable[8];
  EFI_PXE_BASE_CODE_ICMP_ERROR IcmpError;
  EFI_PXE_BASE_CODE_TFTP_ERROR TftpError;
};
static_assert(__builtin_offsetof(EFI_PXE_BASE_CODE_MODE, StationIp) == 20);
static_assert(__builtin_offsetof(EFI_PXE_BASE_CODE_MODE, DhcpAck) == 52 + 1472);
static_assert(__builtin_offsetof(EFI_PXE_BASE_CODE_MODE, PxeReply) == 52 + 4 * 1472);
static_assert(__builtin_offsetof(EFI_PXE_BASE_CODE_MODE, IcmpError) == 9792);
static_assert(__builtin_offsetof(EFI_PXE_BASE_CODE_MODE, TftpError) == 10296);

enum EFI_PXE_BASE_CODE_TFTP_OPCODE : UINT32 {
  EFI_PXE_BASE_CODE_TFTP_FIRST,
  EFI_PXE_BASE_CODE_TFTP_GET_FILE_SIZE,
  EFI_PXE_BASE_CODE_TFTP_READ_FILE,
  EFI_PXE_BASE_CODE_TFTP_WRITE_FILE,
  EFI_PXE_BASE_CODE_TFTP_READ_DIRECTORY,
  EFI_PXE_BASE_CODE_MTFTP_GET_FILE_SIZE,
  EFI_PXE_BASE_CODE_MTFTP_READ_FILE,
  EFI_PXE_BASE_CODE_MTFTP_READ_DIRECTORY,
  EFI_PXE_BASE_CODE_MTFTP_LAST,
};

struct EFI_PXE_BASE_CODE_PROTOCOL {
  UINT64 Revision;
  VOID *Start;
  VOID *Stop;
  VOID *Dhcp;
  VOID *Discover;
  EFI_STATUS(EFIAPI *Mtftp)(EFI_PXE_BASE_CODE_PROTOCOL *This, EFI_PXE_BASE_CODE_TFTP_OPCODE Operation,
                            VOID *BufferPtr, BOOLEAN Overwrite, UINT64 *BufferSize, UINTN *BlockSize,
                            EFI_IP_ADDRESS *ServerIp, UINT8 *Filename, VOID *Info, BOOLEAN DontUseBuffer);
  VOID *UdpWrite;
  VOID *UdpRead;
  VOID *SetIpFilter;
  VOID *Arp;
  EFI_STATUS(EFIAPI *SetParameters)(EFI_PXE_BASE_CODE_PROTOCOL *This, BOOLEAN *NewAutoArp, BOOLEAN *NewSendGUID,
                                     UINT8 *NewTTL, UINT8 *NewToS, BOOLEAN *NewMakeCallback);
  VOID *SetStationIp;
  VOID *SetPackets;
  EFI_PXE_BASE_CODE_MODE *Mode;
};
static_assert(__builtin_offsetof(EFI_PXE_BASE_CODE_PROTOCOL, Mtftp) == 40);
static_assert(__builtin_offsetof(EFI_PXE_BASE_CODE_PROTOCOL, Mode) == 104);

// The callback the base code makes for every packet it sends or receives once SetParameters asked for callbacks:
// it finds the protocol on its own handle.
inline constexpr EFI_GUID EFI_PXE_BASE_CODE_CALLBACK_PROTOCOL_GUID = {0x245DCA21, 0xFB7B, 0x11D3, {0x8F, 0x01, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr UINT64 EFI_PXE_BASE_CODE_CALLBACK_PROTOCOL_REVISION = 0x00010000;

enum EFI_PXE_BASE_CODE_FUNCTION : UINT32 {
  EFI_PXE_BASE_CODE_FUNCTION_FIRST,
  EFI_PXE_BASE_CODE_FUNCTION_DHCP,
  EFI_PXE_BASE_CODE_FUNCTION_DISCOVER,
  EFI_PXE_BASE_CODE_FUNCTION_MTFTP,
  EFI_PXE_BASE_CODE_FUNCTION_UDP_WRITE,
  EFI_PXE_BASE_CODE_FUNCTION_UDP_READ,
  EFI_PXE_BASE_CODE_FUNCTION_ARP,
  EFI_PXE_BASE_CODE_FUNCTION_IGMP,
  EFI_PXE_BASE_CODE_PXE_FUNCTION_LAST,
};

enum EFI_PXE_BASE_CODE_CALLBACK_STATUS : UINT32 {
  EFI_PXE_BASE_CODE_CALLBACK_STATUS_FIRST,
  EFI_PXE_BASE_CODE_CALLBACK_STATUS_CONTINUE,
  EFI_PXE_BASE_CODE_CALLBACK_STATUS_ABORT,
  EFI_PXE_BASE_CODE_CALLBACK_STATUS_LAST,
};

struct EFI_PXE_BASE_CODE_CALLBACK_PROTOCOL {
  UINT64 Revision;
  EFI_PXE_BASE_CODE_CALLBACK_STATUS(EFIAPI *Callback)(EFI_PXE_BASE_CODE_CALLBACK_PROTOCOL *This,
                                                      EFI_PXE_BASE_CODE_FUNCTION Function, BOOLEAN Received,
                                                      UINT32 PacketLen, EFI_PXE_BASE_CODE_PACKET *Packet);
};
static_assert(sizeof(EFI_PXE_BASE_CODE_CALLBACK_PROTOCOL) == 16);
