// Device paths: every node kind's text, separators, instances, odd lengths, the text cap, malformed paths,
// allocation failures, and the path utilities.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "efi/device_path.h"
#include "lib/device_path_nodes.h"
#include "lib/device_path_text.h"
#include "lib/device_path_utils.h"
#include "lib/pool.h"
#include "unit/lib/lib_machine.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A node: type, subtype, little-endian length of header plus payload, payload. `length` overrides the
// stored length (for malformed nodes) without changing the bytes.
Bytes Node(uint8_t type, uint8_t subtype, const Bytes &payload, int length = -1) {
  // The length counts the four header bytes, so a one-byte payload stores 5.
  size_t stored = length < 0 ? payload.size() + 4 : size_t(length);
  Bytes n = {type, subtype, uint8_t(stored), uint8_t(stored >> 8)};
  n.insert(n.end(), payload.begin(), payload.end());
  return n;
}

// Low byte first: Le(0x3B, 2) gives 3B 00. Bits beyond the requested bytes are cut without notice.
Bytes Le(uint64_t value, int bytes) {
  Bytes b;
  for (int i = 0; i < bytes; i++) b.push_back(uint8_t(value >> (8 * i)));
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes &p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

Bytes Zeros(size_t n) { return Bytes(n, 0); }

Bytes Utf16(const std::u16string &text) {
  Bytes b;
  for (char16_t c : text) {
    b.push_back(uint8_t(c));
    b.push_back(uint8_t(c >> 8));
  }
  return b;
}

const Bytes kEnd = {0x7F, 0xFF, 4, 0};
const Bytes kInstanceEnd = {0x7F, 0x01, 4, 0};

// 12345678-9ABC-DEF0-0123-456789ABCDEF as stored.
const Bytes kGuid = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
// The first three fields are stored low byte first and the last eight bytes in order, so 78 56 34
// 12 prints as 12345678 while 01 23 stays 0123.
const char16_t kGuidText[] = u"12345678-9ABC-DEF0-0123-456789ABCDEF";

// The low half of the id, 0x41D0, is the packed form of PNP and the high half is the product
// number. An id with another low half, such as 0x00001234 in the table below, prints as eight
// plain hex digits.
const Bytes kAcpi = Node(2, 1, Cat({Le(0x0A0341D0, 4), Le(0, 4)}));  // Acpi(PNP0A03,0)
// The payload holds the function before the device; the text prints them the other way round.
const Bytes kPci = Node(1, 1, {2, 0x1F});                               // Pci(1F|2)

// The name carries its NUL, so even an empty name has a two-byte payload.
Bytes FilePath(const std::u16string &name) { return Node(4, 4, Cat({Utf16(name), {0, 0}})); }

const EFI_DEVICE_PATH_PROTOCOL *Path(const Bytes &bytes) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bytes.data());
}

class DevicePathText : public LibMachine {
 protected:
  // The text, or "<none>" when the conversion gave none; the pool block is freed.
  static std::u16string Text(const Bytes &bytes, UINTN limit = kDevicePathNoLimit) {
    // An empty vector stands for a null path, because its data() points to nothing that could be
    // walked.
    CHAR16 *text = DevicePathToTextWithin(bytes.empty() ? nullptr : Path(bytes), limit);
    if (!text) return u"<none>";
    std::u16string s(text);
    FreePoolIfAny(text);
    return s;
  }
  // Copies the raw bytes out, so that comparisons also cover padding and end nodes. The size must
  // not exceed the block, as nothing here checks it.
  static Bytes BytesOf(const EFI_DEVICE_PATH_PROTOCOL *path, size_t size) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(path);
    return Bytes(p, p + size);
  }
};

struct NodeRow {
  int line;
  Bytes node;
  std::u16string text;
};

TEST_F(DevicePathText, EveryNodeKindPrintsItsText) {
  const std::u16string guid = kGuidText;
  // Some texts depend on a selector in the payload. HD prints a GUID signature when the last byte
  // is 2, the first four signature bytes when it is 1, and otherwise the raw type numbers. Mac
  // prints six bytes for interface type 1 and all 32 for type 6. IPv4 shows the second address and
  // the second port. Uart prints D or DEFAULT for 0 and x for a parity or stop value outside its
  // list, so parity 6 with stop bits 2 gives x71.5 for seven data bits.
  const NodeRow rows[] = {
      {__LINE__, kPci, u"Pci(1F|2)"},
      {__LINE__, Node(1, 2, {0x0A}), u"Pcmcia(FunctionA)"},
      {__LINE__, Node(1, 3, Cat({Le(11, 4), Le(0x1000, 8), Le(0x1FFFFFFFFF, 8)})), u"MemMap(11:1000-1FFFFFFFFF)"},
      {__LINE__, Node(1, 4, kGuid), u"VenMedia(" + guid + u")"},
      {__LINE__, Node(1, 5, Le(7, 4)), u"Ctrl(7)"},
      {__LINE__, Node(2, 1, Cat({Le(0x0A0341D0, 4), Le(1, 4)})), u"Acpi(PNP0A03,1)"},
      {__LINE__, Node(2, 1, Cat({Le(0x000341D0, 4), Le(0x1F, 4)})), u"Acpi(PNP0003,1F)"},
      {__LINE__, Node(2, 1, Cat({Le(0x00001234, 4), Le(2, 4)})), u"Acpi(00001234,2)"},
      {__LINE__, Node(3, 1, {1, 0, 0, 0}), u"Ata(Secondary,Master)"},
      {__LINE__, Node(3, 1, {0, 1, 0, 0}), u"Ata(Primary,Slave)"},
      {__LINE__, Node(3, 18, Cat({Le(1, 2), Le(0xFFFF, 2), Le(0, 2)})), u"SATA(1,FFFF)"},
      {__LINE__, Node(3, 2, Cat({Le(2, 2), Le(0x3B, 2)})), u"Scsi(Pun2,Lun3B)"},
      {__LINE__, Node(3, 3, Cat({Zeros(4), Le(0x0123456789ABCDEF, 8), Le(0x10, 8)})),
       u"Fibre(Wwn123456789ABCDEF,Lun10)"},
      {__LINE__, Node(3, 4, Cat({Zeros(4), Le(0x0011223344556677, 8)})), u"FireWire(00112233 - 44556677)"},
      {__LINE__, Node(3, 16, Cat({Le(0xABC, 4), Le(5, 2)})), u"FWUnit(00000ABC,  0005)"},
      {__LINE__, Node(3, 5, {3, 0}), u"Usb(3, 0)"},
      {__LINE__, Node(3, 15, Cat({Le(0x05AC, 2), Le(0x8242, 2), {3, 1, 2}})), u"Usb Class(5AC, 8242, 3, 1, 2)"},
      {__LINE__, Node(3, 6, Le(0x20, 4)), u"I2O(20)"},
      {__LINE__, Node(3, 11, Cat({{0x00, 0x1B, 0x63, 0xAA, 0xBB, 0xCC}, Zeros(26), {1}})), u"Mac(001B63AABBCC)"},
      {__LINE__, Node(3, 11, Cat({{0x0A}, Zeros(30), {0xB0}, {6}})),
       u"Mac(0A" + std::u16string(60, u'0') + u"B0)"},
      {__LINE__, Node(3, 12, Cat({{10, 0, 0, 2}, {192, 168, 1, 10}, Le(1024, 2), Le(69, 2), Zeros(11)})),
       u"IPv4(192.168.1.10:69)"},
      {__LINE__, Node(3, 13, Zeros(56)), u"IP-v6(not-done)"},
      {__LINE__, Node(3, 9, Zeros(44)), u"InfiniBand(not-done)"},
      {__LINE__, Node(3, 14, Cat({Zeros(4), Le(115200, 8), {8, 1, 1}})), u"Uart(115200 N81)"},
      {__LINE__, Node(3, 14, Cat({Zeros(4), Le(0, 8), {0, 0, 0}})), u"Uart(DEFAULT DDD)"},
      {__LINE__, Node(3, 14, Cat({Zeros(4), Le(9600, 8), {7, 6, 2}})), u"Uart(9600 x71.5)"},
      {__LINE__, Node(3, 14, Cat({Zeros(4), Le(0, 8), {5, 5, 3}})), u"Uart(DEFAULT S52)"},
      {__LINE__, Node(3, 14, Cat({Zeros(4), Le(300, 8), {6, 3, 4}})), u"Uart(300 O6x)"},
      {__LINE__, Node(3, 10, kGuid), u"VenMedia(" + guid + u")"},
      {__LINE__, Node(4, 1, Cat({Le(2, 4), Le(40, 8), Le(1000, 8), kGuid, {2, 2}})), u"HD(Part2,Sig" + guid + u")"},
      {__LINE__, Node(4, 1, Cat({Le(1, 4), Le(63, 8), Le(1000, 8), Le(0x0BADF00D, 4), Zeros(12), {1, 1}})),
       u"HD(Part1,Sig0BADF00D)"},
      {__LINE__, Node(4, 1, Cat({Le(3, 4), Zeros(32), {1, 0}})), u"HD(Part3,MBRType=01,SigType=00)"},
      {__LINE__, Node(4, 2, Cat({Le(0xB, 4), Zeros(16)})), u"CDROM(EntryB)"},
      {__LINE__, Node(4, 3, kGuid), u"VenMedia(" + guid + u")"},
      {__LINE__, FilePath(u"\\System\\quarn.efi"), u"\\System\\quarn.efi"},
      {__LINE__, Node(4, 4, Utf16(u"NoNul")), u"NoNul"},  // the name ends with the node
      {__LINE__, Node(4, 5, kGuid), guid},
      {__LINE__, Node(4, 6, kGuid), guid},
      {__LINE__, Node(5, 1, Cat({Le(2, 2), Le(0, 2), {0}})), u"Legacy-Harddrive"},
      {__LINE__, Node(5, 1, Cat({Le(6, 2), Le(0, 2), {0}})), u"Legacy-Net"},
      {__LINE__, Node(5, 1, Cat({Le(0, 2), Le(0, 2), {0}})), u"Legacy-?"},
      {__LINE__, Node(5, 1, Cat({Le(7, 2), Le(0, 2), {0}})), u"Legacy-?"},
      {__LINE__, kInstanceEnd, u","},
      {__LINE__, Node(0x81, 1, {2, 0x1F}), u"Pci(1F|2)"},  // bit 7 of the type is ignored
      {__LINE__, Node(2, 2, Zeros(12)), u"?"},             // a kind without a row
      {__LINE__, Node(4, 7, kGuid), u"?"},
      {__LINE__, Node(0x7F, 0x02, {}), u"?"},
      {__LINE__, Node(1, 1, {}), u"?"},  // too short for the fields its kind has
      {__LINE__, Node(3, 11, Zeros(6)), u"?"},
      {__LINE__, Node(4, 1, Zeros(36)), u"?"},
  };
  // Each row gets an end node of its own, so its text cannot depend on the neighbouring rows.
  for (const NodeRow &row : rows) EXPECT_EQ(Text(Cat({row.node, kEnd})), row.text) << "row at line " << row.line;
}

// A slash goes in front of a node when the text so far is not empty and the node is not an
// instance end. What counts is the text already gathered, not whether a node came before.
TEST_F(DevicePathText, NodesAreJoinedWithSlashesAndInstancesWithCommas) {
  EXPECT_EQ(Text(Cat({kAcpi, kPci, kEnd})), u"Acpi(PNP0A03,0)/Pci(1F|2)");
  EXPECT_EQ(Text(kEnd), u"");
  EXPECT_EQ(Text({}), u"") << "no path prints the empty text";
  // The instance end takes no "/"; the next node does, as the text before it is not empty.
  EXPECT_EQ(Text(Cat({kAcpi, kPci, kInstanceEnd, kAcpi, Node(1, 1, {0, 1}), kEnd})),
            u"Acpi(PNP0A03,0)/Pci(1F|2),/Acpi(PNP0A03,0)/Pci(1|0)");
  EXPECT_EQ(Text(Cat({kInstanceEnd, kPci, kEnd})), u",/Pci(1F|2)");
  EXPECT_EQ(Text(Cat({Node(9, 9, {}), kPci, kEnd})), u"?/Pci(1F|2)") << "the walk goes on after an unknown node";
  EXPECT_EQ(Text(Cat({FilePath(u""), kPci, kEnd})), u"Pci(1F|2)") << "an empty first text takes no slash after it";
}

// Fields are read from a copy whose nodes start on four-byte boundaries. After the 5-byte Pcmcia
// node the HD node lies at offset 5 of the input but at offset 8 of the copy.
TEST_F(DevicePathText, OddLengthNodesAreReadFromTheAlignedCopy) {
  // A 5-byte node leaves everything after it on odd offsets; the fields must still come out right.
  EXPECT_EQ(Text(Cat({Node(1, 2, {3}), Node(4, 1, Cat({Le(2, 4), Le(40, 8), Le(1000, 8), kGuid, {2, 2}})), kEnd})),
            u"Pcmcia(Function3)/HD(Part2,Sig" + std::u16string(kGuidText) + u")");
  // A 7-byte file path: the copy's zero padding completes the odd last unit.
  EXPECT_EQ(Text(Cat({Node(4, 4, {'a', 0, 'b'}), Node(3, 14, Cat({Zeros(4), Le(57600, 8), {8, 2, 3}})), kEnd})),
            u"ab/Uart(57600 E82)");
  // Padding reads as zero: a PCI node carrying only its function byte.
  EXPECT_EQ(Text(Cat({Node(1, 1, {5}), kPci, kEnd})), u"Pci(0|5)/Pci(1F|2)");
}

TEST_F(DevicePathText, TextStopsBelowTheCapAndDropsPiecesThatDoNotFit) {
  const std::u16string a(100, u'a');
  // Slash and name are separate pieces, each kept or dropped by itself. After 403 characters the
  // fifth slash makes 404; the fifth name would make 504 and is dropped; then one more slash and
  // xyz bring the text to 408.
  Bytes path = Cat({FilePath(a), FilePath(a), FilePath(a), FilePath(a), FilePath(a), FilePath(u"xyz"), kEnd});
  // Four names and their slashes take 403 characters; the fifth name does not fit, its slash and the short
  // name after it do.
  EXPECT_EQ(Text(path), a + u"/" + a + u"/" + a + u"/" + a + u"//xyz");

  // One name before a PCI node: at most 478 characters fit.
  struct Row {
    size_t units;
    std::u16string text;
  } rows[] = {
      {477, std::u16string(477, u'n') + u"/"},  // the slash fits, the node after it not
      {478, std::u16string(478, u'n')},
      {479, u"Pci(1F|2)"},  // the name is dropped and the node prints first, without a slash
      {2000, u"Pci(1F|2)"},
  };
  // With 477 units the slash makes 478 and the nine characters of Pci(1F|2) no longer fit; with
  // 478 not even the slash does. From 479 on the name is lost, the text is still empty, and so the
  // node gets no slash.
  for (const Row &row : rows)
    EXPECT_EQ(Text(Cat({FilePath(std::u16string(row.units, u'n')), kPci, kEnd})), row.text) << row.units << " units";
}

TEST_F(DevicePathText, MalformedNodesEndTheText) {
  // A walk stepping by a length of 0 would never move on, so any length below the four-byte header
  // ends the path, and the nodes before it still count.
  EXPECT_EQ(Text(Cat({kAcpi, Node(1, 1, {2, 0x1F}, 0), kEnd})), u"Acpi(PNP0A03,0)") << "zero length";
  EXPECT_EQ(Text(Cat({kAcpi, Node(1, 1, {2, 0x1F}, 3), kEnd})), u"Acpi(PNP0A03,0)") << "shorter than its header";
  // 0xFFFF rounded up to a multiple of four is 0x10000, which the 16-bit length field cannot hold.
  EXPECT_EQ(Text(Cat({kAcpi, Node(4, 4, Zeros(65532), 0xFFFF), kEnd})), u"Acpi(PNP0A03,0)")
      << "too long to round up";
  // The aligned copy then holds just an end node, so the result is an empty text and not a missing
  // one.
  EXPECT_EQ(Text(Cat({Node(1, 1, {2, 0x1F}, 0)})), u"");

  // Bounded by the buffer: a node running past it, a path whose end node lies beyond it, a header cut short.
  Bytes past = Cat({kAcpi, Node(1, 1, {2, 0x1F}, 200)});
  // The last node claims 200 bytes where six are left; the limit keeps the walk from reading past
  // the vector.
  EXPECT_EQ(Text(past, past.size()), u"Acpi(PNP0A03,0)");
  Bytes unended = Cat({kAcpi, kPci});
  EXPECT_EQ(Text(unended, unended.size()), u"Acpi(PNP0A03,0)/Pci(1F|2)");
  Bytes cut = Cat({kAcpi, {1, 1}});
  EXPECT_EQ(Text(cut, cut.size()), u"Acpi(PNP0A03,0)");
  Bytes whole = Cat({kAcpi, kPci, kEnd});
  EXPECT_EQ(Text(whole, whole.size() - 1), u"Acpi(PNP0A03,0)/Pci(1F|2)") << "end node cut: the nodes before it";
}

TEST_F(DevicePathText, AllocationFailuresLoseOnlyThePieceOrTheWholeText) {
  // Allocations, in order: aligned copy; per piece a temporary and the resize; the result.
  Bytes path = Cat({kAcpi, kPci, kEnd});
  // A piece is first formatted into a temporary, then the text is resized to take it. Losing the
  // temporary loses that piece alone: without the first node the text is still empty, so the
  // second gets no slash, and without the slash the two nodes run together. A failed resize costs
  // the whole text.
  const std::u16string rows[] = {
      u"<none>",                     // 1 aligned copy
      u"Pci(1F|2)",                  // 2 temporary of the first node: that piece is lost
      u"<none>",                     // 3 resize: the text is gone
      u"Acpi(PNP0A03,0)Pci(1F|2)",   // 4 temporary of the slash
      u"<none>",                     // 5
      u"Acpi(PNP0A03,0)/",           // 6 temporary of the second node
      u"<none>",                     // 7
      u"<none>",                     // 8 the result block
      u"Acpi(PNP0A03,0)/Pci(1F|2)",  // 9: nothing fails
  };
  for (uint32_t nth = 1; nth <= 9; nth++) {
    // Counted before the fault is armed, so the check below sees any block that a failed
    // conversion kept; Text frees a successful result itself.
    size_t outstanding = simfw::OutstandingPool().size();
    simfw::FailAllocatePool(nth);
    EXPECT_EQ(Text(path), rows[nth - 1]) << "allocation " << nth << " fails";
    // The ninth pass makes just eight allocations, so its fault is still armed here and would hit
    // some later one.
    simfw::ClearFaults();
    EXPECT_EQ(simfw::OutstandingPool().size(), outstanding) << "allocation " << nth << " fails: a block leaked";
  }
}

TEST_F(DevicePathText, TextBufferCapsAndReportsItsText) {
  TextBuffer buffer;
  TextBufferInit(&buffer);
  EXPECT_EQ(TextBufferAppend(&buffer, u"%d-%a", UINT64(12), "ab"), buffer.Text);
  EXPECT_EQ(std::u16string(buffer.Text), u"12-ab");
  // Length counts characters and leaves out the NUL.
  EXPECT_EQ(buffer.Length, 5u);
  buffer.CapBytes = 16;  // 7 characters and the NUL at most
  // Five characters are in and three more do not fit; the append is dropped whole instead of being
  // cut to x or xy.
  TextBufferAppend(&buffer, u"xyz");
  TextBufferAppend(&buffer, u"x");
  // With six characters in, a seventh and the NUL would fill all 16 bytes. The text has to end
  // below the cap, so this append is dropped too.
  TextBufferAppend(&buffer, u"y");
  EXPECT_EQ(std::u16string(buffer.Text), u"12-abx");
  FreePoolIfAny(buffer.Text);
}

TEST_F(DevicePathText, TableRowsAreUniqueAndLookupIgnoresTheCopyMarker) {
  // A second row for a kind could never be reached.
  for (UINTN i = 0; i < kDevicePathNodeTableRows; i++)
    for (UINTN j = i + 1; j < kDevicePathNodeTableRows; j++)
      EXPECT_FALSE(DevicePathNodeTable[i].Type == DevicePathNodeTable[j].Type &&
                   DevicePathNodeTable[i].SubType == DevicePathNodeTable[j].SubType)
          << "rows " << i << " and " << j;
  // 0x84 is type 4 with bit 7 set, the mark that the aligned copy puts on its nodes; the lookup
  // has to mask it out to find the file path row.
  Bytes marked = Node(0x84, 4, {0, 0});
  ASSERT_NE(FindDevicePathNodeRow(Path(marked)), nullptr);
  EXPECT_EQ(FindDevicePathNodeRow(Path(marked))->SubType, 4);
  EXPECT_EQ(FindDevicePathNodeRow(nullptr), nullptr);
}

// ---- Utilities -------------------------------------------------------------------------------------------

TEST_F(DevicePathText, SizesCountBothInstancesAndRefuseMalformedPaths) {
  Bytes two = Cat({kAcpi, kPci, kInstanceEnd, kPci, kEnd});
  // 12 + 6 + 4 + 6 + 4 bytes make 32: the instance end is counted and passed, and just the end of
  // the entire path stops the walk.
  EXPECT_EQ(GetDevicePathSize(Path(two)), two.size());
  EXPECT_EQ(GetDevicePathSize(Path(kEnd)), 4u);
  EXPECT_EQ(GetDevicePathSize(nullptr), 0u);
  Bytes zero = Cat({kAcpi, Node(1, 1, {}, 0), kEnd});
  // A null path and a malformed one both give 0, so a caller has to test for 0 before using the
  // size.
  EXPECT_EQ(GetDevicePathSize(Path(zero)), 0u);
  EXPECT_EQ(GetDevicePathSizeWithin(Path(two), two.size()), two.size());
  EXPECT_EQ(GetDevicePathSizeWithin(Path(two), two.size() - 1), 0u);
  Bytes past = Cat({kAcpi, Node(1, 1, {2, 0x1F}, 60)});
  EXPECT_EQ(GetDevicePathSizeWithin(Path(past), past.size()), 0u);
  // Three bytes do not hold a whole header, so even a lone end node is refused.
  EXPECT_EQ(GetDevicePathSizeWithin(Path(kEnd), 3), 0u);
}

TEST_F(DevicePathText, AlignedCopyRoundsLengthsPadsWithZerosAndMarksTypes) {
  Bytes path = Cat({Node(1, 2, {0x0A}), Node(4, 4, {'a', 0, 'b'}), kPci, kEnd});
  UINTN size = 0;
  EFI_DEVICE_PATH_PROTOCOL *copy = AlignDevicePathCopyWithin(Path(path), kDevicePathNoLimit, &size);
  ASSERT_NE(copy, nullptr);
  // Lengths 5, 7 and 6 are each rounded up to 8 and stored that way, so the copy can be walked by
  // its own lengths; with the end node that makes 28 bytes. Bit 7 is set on the end node as well,
  // turning 0x7F into 0xFF.
  EXPECT_EQ(BytesOf(copy, size), (Bytes{0x81, 2, 8, 0, 0x0A, 0, 0, 0,     //
                                        0x84, 4, 8, 0, 'a', 0, 'b', 0,     //
                                        0x81, 1, 8, 0, 2, 0x1F, 0, 0,      //
                                        0xFF, 0xFF, 4, 0}));
  FreePoolIfAny(copy);

  // A malformed node ends the copy, which still ends with an end node.
  Bytes bad = Cat({kPci, Node(1, 1, {}, 1), kEnd});
  copy = AlignDevicePathCopyWithin(Path(bad), kDevicePathNoLimit, &size);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(BytesOf(copy, size), (Bytes{0x81, 1, 8, 0, 2, 0x1F, 0, 0, 0xFF, 0xFF, 4, 0}));
  FreePoolIfAny(copy);
  EXPECT_EQ(AlignDevicePathCopy(nullptr), nullptr);
}

// Joining drops the end node of the first path and appends the second path whole. The instance end
// inside the first path stays, so the second path extends the last instance only.
TEST_F(DevicePathText, CopiesAndJoins) {
  Bytes first = Cat({kAcpi, kInstanceEnd, kAcpi, kEnd});
  Bytes second = Cat({kPci, kEnd});
  struct Row {
    int line;
    const Bytes *first, *second;
    Bytes expected;  // empty: none
  } rows[] = {
      {__LINE__, &first, &second, Cat({kAcpi, kInstanceEnd, kAcpi, kPci, kEnd})},
      {__LINE__, &first, nullptr, first},
      {__LINE__, nullptr, &second, second},
      {__LINE__, nullptr, nullptr, {}},
      {__LINE__, &kEnd, &kEnd, kEnd},
  };
  // Two paths of just an end node join to a single end node, 4 + 4 - 4 bytes, while two null paths
  // join to null.
  for (const Row &row : rows) {
    EFI_DEVICE_PATH_PROTOCOL *joined =
        JoinDevicePaths(row.first ? Path(*row.first) : nullptr, row.second ? Path(*row.second) : nullptr);
    if (row.expected.empty()) {
      EXPECT_EQ(joined, nullptr) << "row at line " << row.line;
      continue;
    }
    ASSERT_NE(joined, nullptr) << "row at line " << row.line;
    EXPECT_EQ(BytesOf(joined, GetDevicePathSize(joined)), row.expected) << "row at line " << row.line;
    FreePoolIfAny(joined);
  }
  Bytes malformed = Cat({Node(1, 1, {}, 0), kEnd});
  // No size can be found for a path with a zero-length node, so the join is refused on whichever
  // side it stands.
  EXPECT_EQ(JoinDevicePaths(Path(malformed), Path(second)), nullptr);
  EXPECT_EQ(JoinDevicePaths(Path(second), Path(malformed)), nullptr);

  EFI_DEVICE_PATH_PROTOCOL *copy = CopyDevicePath(Path(first));
  ASSERT_NE(copy, nullptr);
  // The copy must be a pool block of its own, since the caller frees it.
  EXPECT_NE(static_cast<const void *>(copy), first.data());
  EXPECT_EQ(BytesOf(copy, first.size()), first);
  FreePoolIfAny(copy);
  EXPECT_EQ(CopyDevicePath(nullptr), nullptr);
  EXPECT_EQ(CopyDevicePath(Path(malformed)), nullptr);

  size_t outstanding = simfw::OutstandingPool().size();
  simfw::FailAllocatePool(1);
  EXPECT_EQ(JoinDevicePaths(Path(first), Path(second)), nullptr);
  EXPECT_EQ(simfw::OutstandingPool().size(), outstanding);
}

TEST_F(DevicePathText, AddedNodesAndFilePathNodes) {
  Bytes base = Cat({kAcpi, kEnd});
  // kPci is a bare node with no end node after it, so the call may read no further than the node's
  // own length and has to supply the end itself.
  EFI_DEVICE_PATH_PROTOCOL *added = AddDevicePathNode(Path(base), Path(kPci));
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(BytesOf(added, GetDevicePathSize(added)), Cat({kAcpi, kPci, kEnd}));
  FreePoolIfAny(added);
  // Without a base the node starts a new path; without a node, as checked next, the result is a
  // plain copy of the base.
  added = AddDevicePathNode(nullptr, Path(kPci));
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(BytesOf(added, GetDevicePathSize(added)), Cat({kPci, kEnd}));
  FreePoolIfAny(added);
  added = AddDevicePathNode(Path(base), nullptr);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(BytesOf(added, GetDevicePathSize(added)), base);
  FreePoolIfAny(added);
  // A stored length of 2 is less than the header itself, so there is no node to add.
  Bytes short_node = {1, 1, 2, 0};
  EXPECT_EQ(AddDevicePathNode(Path(base), Path(short_node)), nullptr);

  EFI_DEVICE_PATH_PROTOCOL *file = MakeFilePathNode(nullptr, u"\\a.efi");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(BytesOf(file, GetDevicePathSize(file)), Cat({Node(4, 4, Cat({Utf16(u"\\a.efi"), {0, 0}})), kEnd}));
  // Six characters and the NUL take 14 bytes, and the header brings the node to 18.
  EXPECT_EQ(DevicePathNodeLength(file), 4 + 2 * 7);
  FreePoolIfAny(file);
  file = MakeFilePathNode(Path(base), u"\\a.efi");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(BytesOf(file, GetDevicePathSize(file)), Cat({kAcpi, FilePath(u"\\a.efi"), kEnd}));
  CHAR16 *text = DevicePathToText(file);
  EXPECT_EQ(std::u16string(text), u"Acpi(PNP0A03,0)/\\a.efi");
  FreePoolIfAny(text);
  FreePoolIfAny(file);
  EXPECT_EQ(MakeFilePathNode(Path(base), nullptr), nullptr);
  // 32764 units give 4 + 32765 * 2 = 65534, or 0xFFFE. One more unit gives 65536, which 16 bits
  // would store as 0, a malformed node.
  std::u16string longest(32764, u'n'), too_long(32765, u'n');  // 4 + (units + 1) * 2 must stay within 16 bits
  file = MakeFilePathNode(nullptr, longest.c_str());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(DevicePathNodeLength(file), 0xFFFEu);
  FreePoolIfAny(file);
  EXPECT_EQ(MakeFilePathNode(nullptr, too_long.c_str()), nullptr);
}

TEST_F(DevicePathText, HandleDevicePathAnswersTheInstalledProtocol) {
  Bytes path = Cat({kAcpi, kEnd});
  EFI_HANDLE handle = nullptr;
  EFI_GUID guid = EFI_DEVICE_PATH_PROTOCOL_GUID;
  ASSERT_EQ(simfw::BootServices()->InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, path.data()),
            EFI_SUCCESS);
  // The answer is the installed pointer itself and not a copy, so a caller must not free it.
  EXPECT_EQ(static_cast<void *>(HandleDevicePath(handle)), path.data());
  EXPECT_EQ(HandleDevicePath(nullptr), nullptr);
  // This handle exists but has no device path on it, which gives null just as a null handle does.
  EXPECT_EQ(HandleDevicePath(simfw::FirmwareImageHandle()), nullptr);
  // The path's bytes go away with this test, so the protocol has to be taken off the handle first.
  simfw::BootServices()->UninstallProtocolInterface(handle, &guid, path.data());
}

TEST_F(DevicePathText, ResizePoolKeepsTheSmallerSizeZeroFillsAndFreesTheOld) {
  size_t outstanding = simfw::OutstandingPool().size();
  uint8_t *block = static_cast<uint8_t *>(AllocateCopyPool(4, "\x01\x02\x03\x04"));
  // The caller supplies the old size, which bounds the copying: four bytes are kept and the other
  // four are zeroed. Shrinking from 8 to 2 below copies just two.
  uint8_t *grown = static_cast<uint8_t *>(ResizePool(block, 4, 8));
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(Bytes(grown, grown + 8), (Bytes{1, 2, 3, 4, 0, 0, 0, 0}));
  EXPECT_FALSE(PoolOutstanding(block));
  uint8_t *shrunk = static_cast<uint8_t *>(ResizePool(grown, 8, 2));
  ASSERT_NE(shrunk, nullptr);
  EXPECT_EQ(Bytes(shrunk, shrunk + 2), (Bytes{1, 2}));
  EXPECT_EQ(ResizePool(shrunk, 2, 0), nullptr);
  EXPECT_EQ(simfw::OutstandingPool().size(), outstanding) << "size 0 frees the old block";

  uint8_t *fresh = static_cast<uint8_t *>(ResizePool(nullptr, 0, 3));
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(Bytes(fresh, fresh + 3), Zeros(3));
  simfw::FailAllocatePool(1);
  // Unlike realloc, a failed resize frees the old block as well, so a caller must neither use nor
  // free the old pointer after the call.
  EXPECT_EQ(ResizePool(fresh, 3, 16), nullptr);
  EXPECT_EQ(simfw::OutstandingPool().size(), outstanding) << "a failed resize frees the old block too";
}

}  // namespace
