/*
 * Decodes non-interlaced PNG images into blue, green, red and transparency bytes, with its own
 * inflate, and offers this as an image-conversion protocol. PngDecode walks the chunks, inflates
 * the image data into a work buffer, undoes the row filters there and then converts each pixel
 * into the output buffer. It allocates nothing itself: DecodeImage sizes and owns both buffers,
 * using the boot services that InstallPngImageConversion stores before it publishes the protocol.
 * Malformed input ends in a false return that passes up through each stage.
 */
#include "common/png_decoder.h"

#include "platform/image_conversion.h"

namespace {

constexpr UINT8 kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

UINT32 Be32(const UINT8 *p) { return (UINT32(p[0]) << 24) | (UINT32(p[1]) << 16) | (UINT32(p[2]) << 8) | p[3]; }

bool SameBytes(const UINT8 *a, const char *b, UINTN n) {
  for (UINTN i = 0; i < n; i++)
    if (a[i] != static_cast<UINT8>(b[i])) return false;
  return true;
}

struct Header {
  UINT32 width, height;
  UINT8 depth, colour, interlace;
};

// Samples per pixel for a colour type; 0 marks a type the format does not define, which ReadHeader
// relies on to refuse it.
UINT32 Channels(UINT8 colour) {
  switch (colour) {
    case 0: return 1;
    case 2: return 3;
    case 3: return 1;
    case 4: return 2;
    case 6: return 4;
    default: return 0;
  }
}

bool ReadHeader(const UINT8 *data, UINTN size, Header *h) {
  // 33 bytes are the signature (8) plus the whole header chunk: length 4, type 4, body 13 and CRC
  // 4. The fixed offsets below need no further checks.
  if (!data || size < 33 || !SameBytes(data, reinterpret_cast<const char *>(kSignature), 8)) return false;
  if (Be32(data + 8) != 13 || !SameBytes(data + 12, "IHDR", 4)) return false;
  h->width = Be32(data + 16);
  h->height = Be32(data + 20);
  h->depth = data[24];
  h->colour = data[25];
  h->interlace = data[28];
  if (!h->width || !h->height || h->width > kPngMaxSide || h->height > kPngMaxSide) return false;
  if (data[26] != 0 || data[27] != 0 || h->interlace != 0 || !Channels(h->colour)) return false;
  // Palette images may pack several pixels into a byte. The other colour types are taken at 8 bits
  // only, which lets PngDecode read their samples as whole bytes.
  if (h->colour == 3) return h->depth == 1 || h->depth == 2 || h->depth == 4 || h->depth == 8;
  return h->depth == 8;
}

// Bytes in one row without its filter byte, rounded up: 10 pixels at 1 bit take (10 + 7) / 8 = 2
// bytes.
UINTN RowBytes(const Header &h) { return (static_cast<UINTN>(h.width) * Channels(h.colour) * h.depth + 7) / 8; }

// Inflate.
struct BitReader {
  const UINT8 *data;
  UINTN size, at;
  UINT32 bits, count;
  bool bad;
};

// Takes n bits, lowest first, loading a byte only when too few are left. The callers ask for at
// most 13, so bits never holds more than 20. Asking for 0 reads nothing and gives 0, as codes
// without extra bits need.
UINT32 Bits(BitReader *r, UINT32 n) {
  while (r->count < n) {
    if (r->at >= r->size) {
      r->bad = true;
      return 0;
    }
    r->bits |= UINT32(r->data[r->at++]) << r->count;
    r->count += 8;
  }
  UINT32 v = r->bits & ((1u << n) - 1);
  r->bits >>= n;
  r->count -= n;
  return v;
}

struct Huffman {
  UINT16 counts[16];
  UINT16 symbols[320];
};

// Builds a canonical code from the bit length of each symbol, where 0 means the symbol is unused.
// counts holds the number of codes of each length; symbols lists the used symbols by length, then
// by value. Lengths must be below 16. A set that leaves codes unassigned is accepted, and Decode
// fails when it meets such a code.
bool BuildHuffman(Huffman *h, const UINT8 *lengths, UINT32 n) {
  for (UINT16 &c : h->counts) c = 0;
  for (UINT32 i = 0; i < n; i++) h->counts[lengths[i]]++;
  h->counts[0] = 0;
  INT32 left = 1;
  for (int len = 1; len < 16; len++) {
    // left is the number of codes still free at this length. It doubles with each added bit, and a
    // negative value means more codes than the bits can tell apart.
    left = (left << 1) - h->counts[len];
    if (left < 0) return false;  // over-subscribed
  }
  UINT16 offsets[16];
  offsets[1] = 0;
  for (int len = 1; len < 15; len++) offsets[len + 1] = static_cast<UINT16>(offsets[len] + h->counts[len]);
  for (UINT32 i = 0; i < n; i++)
    if (lengths[i]) h->symbols[offsets[lengths[i]]++] = static_cast<UINT16>(i);
  return true;
}

// Reads one bit at a time; first is the lowest code of the current length and index its place in
// symbols. With lengths 1, 2, 2 the bits 1, 0 miss at length 1, then give code 2 with first 2 and
// index 1, so symbols[1] is returned. Gives -1 when input runs out or no code matches.
INT32 Decode(BitReader *r, const Huffman *h) {
  INT32 code = 0, first = 0, index = 0;
  for (int len = 1; len < 16; len++) {
    code |= static_cast<INT32>(Bits(r, 1));
    if (r->bad) return -1;
    INT32 count = h->counts[len];
    if (code - count < first) return h->symbols[index + (code - first)];
    index += count;
    first = (first + count) << 1;
    code <<= 1;
  }
  return -1;
}

// Base values and extra-bit counts for lengths and distances. Symbol 265 is entry 8: base 11 with
// one extra bit, so a length of 11 or 12.
const UINT16 kLengthBase[29] = {3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const UINT8 kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const UINT16 kDistBase[30] = {1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const UINT8 kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

bool InflateCodes(BitReader *r, const Huffman *lit, const Huffman *dist, UINT8 *out, UINTN cap, UINTN *pos) {
  for (;;) {
    INT32 sym = Decode(r, lit);
    if (sym < 0) return false;
    if (sym < 256) {
      if (*pos >= cap) return false;
      out[(*pos)++] = static_cast<UINT8>(sym);
    } else if (sym == 256) {
      return true;
    } else {
      sym -= 257;
      if (sym >= 29) return false;
      UINTN len = kLengthBase[sym] + Bits(r, kLengthExtra[sym]);
      INT32 d = Decode(r, dist);
      if (d < 0 || d >= 30) return false;
      UINTN distance = kDistBase[d] + Bits(r, kDistExtra[d]);
      // A match may not reach back before the first output byte or run past cap. As *pos never
      // exceeds cap, the subtraction cannot wrap.
      if (r->bad || distance > *pos || len > cap - *pos) return false;
      // Must go byte by byte in rising order, because source and target may overlap: distance 1
      // with length 5 repeats the last byte five times.
      for (UINTN i = 0; i < len; i++, (*pos)++) out[*pos] = out[*pos - distance];
    }
  }
}

// Runs the blocks in turn until one marked last. pos carries over between them, so a match can
// reach into the output of earlier blocks.
bool Inflate(const UINT8 *data, UINTN size, UINT8 *out, UINTN cap, UINTN *produced) {
  BitReader r = {data, size, 0, 0, 0, false};
  UINTN pos = 0;
  UINT32 last;
  Huffman lit, dist;
  do {
    last = Bits(&r, 1);
    UINT32 type = Bits(&r, 2);
    if (r.bad) return false;
    if (type == 0) {
      // Stored data starts on a byte boundary. Bits never holds a whole unused byte after a read,
      // so clearing the leftovers skips only the padding.
      r.bits = 0;
      r.count = 0;
      if (r.at + 4 > r.size) return false;
      UINT32 len = r.data[r.at] | (UINT32(r.data[r.at + 1]) << 8);
      UINT32 nlen = r.data[r.at + 2] | (UINT32(r.data[r.at + 3]) << 8);
      r.at += 4;
      if ((len ^ 0xFFFF) != nlen || len > r.size - r.at || len > cap - pos) return false;
      for (UINT32 i = 0; i < len; i++) out[pos++] = r.data[r.at++];
    } else if (type == 1) {
      UINT8 lengths[320];
      UINT32 i = 0;
      for (; i < 144; i++) lengths[i] = 8;
      for (; i < 256; i++) lengths[i] = 9;
      for (; i < 280; i++) lengths[i] = 7;
      for (; i < 288; i++) lengths[i] = 8;
      // The result needs no check, as these fixed lengths are never over-subscribed.
      BuildHuffman(&lit, lengths, 288);
      for (i = 0; i < 30; i++) lengths[i] = 5;
      BuildHuffman(&dist, lengths, 30);
      if (!InflateCodes(&r, &lit, &dist, out, cap, &pos)) return false;
    } else if (type == 2) {
      UINT32 nlen = Bits(&r, 5) + 257, ndist = Bits(&r, 5) + 1, ncode = Bits(&r, 4) + 4;
      // These limits also keep nlen + ndist at 316 or less, within the 320 entries of all.
      if (r.bad || nlen > 286 || ndist > 30) return false;
      static const UINT8 kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
      UINT8 lengths[320] = {};
      // The lengths arrive in kOrder, and those not sent stay 0, meaning unused.
      for (UINT32 i = 0; i < ncode; i++) lengths[kOrder[i]] = static_cast<UINT8>(Bits(&r, 3));
      Huffman code;
      if (r.bad || !BuildHuffman(&code, lengths, 19)) return false;
      UINT32 n = 0;
      // Literal and distance lengths share one array because a repeat may run from the first set
      // into the second.
      UINT8 all[320] = {};
      while (n < nlen + ndist) {
        INT32 sym = Decode(&r, &code);
        if (sym < 0) return false;
        if (sym < 16) {
          all[n++] = static_cast<UINT8>(sym);
          continue;
        }
        UINT8 value = 0;
        UINT32 repeat;
        if (sym == 16) {
          if (n == 0) return false;
          value = all[n - 1];
          repeat = 3 + Bits(&r, 2);
        } else if (sym == 17) {
          repeat = 3 + Bits(&r, 3);
        } else {
          repeat = 11 + Bits(&r, 7);
        }
        if (r.bad || n + repeat > nlen + ndist) return false;
        while (repeat--) all[n++] = value;
      }
      // Symbol 256 ends the block; without a code for it InflateCodes could never finish normally.
      if (all[256] == 0) return false;
      if (!BuildHuffman(&lit, all, nlen) || !BuildHuffman(&dist, all + nlen, ndist)) return false;
      if (!InflateCodes(&r, &lit, &dist, out, cap, &pos)) return false;
    } else {
      return false;
    }
  } while (!last);
  *produced = pos;
  return true;
}

// Picks whichever of left, above and upper-left is nearest to a + b - c, with ties going to a,
// then b. For 10, 20 and 15 the estimate is 15, so c is returned. The order of the tests matters,
// since the encoder used the same one.
UINT8 Paeth(UINT8 a, UINT8 b, UINT8 c) {
  INT32 p = INT32(a) + b - c;
  INT32 pa = p > a ? p - a : a - p, pb = p > b ? p - b : b - p, pc = p > c ? p - c : c - p;
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// Works in place, top to bottom and left to right, because each filter adds bytes that are already
// restored. Neighbours outside the image count as 0, and the sums wrap at 256.
bool Unfilter(const Header &h, UINT8 *raw) {
  UINTN row = RowBytes(h);
  // Distance to the matching byte of the pixel on the left, at least 1 even when several pixels
  // share a byte.
  UINTN bpp = (Channels(h.colour) * h.depth + 7) / 8;
  UINT8 *previous = nullptr;
  for (UINT32 y = 0; y < h.height; y++) {
    UINT8 *line = raw + y * (row + 1);
    UINT8 filter = line[0];
    UINT8 *p = line + 1;
    for (UINTN i = 0; i < row; i++) {
      UINT8 a = i >= bpp ? p[i - bpp] : 0;
      UINT8 b = previous ? previous[i] : 0;
      UINT8 c = (previous && i >= bpp) ? previous[i - bpp] : 0;
      switch (filter) {
        case 0: break;
        case 1: p[i] = static_cast<UINT8>(p[i] + a); break;
        case 2: p[i] = static_cast<UINT8>(p[i] + b); break;
        case 3: p[i] = static_cast<UINT8>(p[i] + ((UINT32(a) + b) >> 1)); break;
        case 4: p[i] = static_cast<UINT8>(p[i] + Paeth(a, b, c)); break;
        default: return false;
      }
    }
    previous = p;
  }
  return true;
}

EFI_BOOT_SERVICES *gPngBs;

// Looks at the header only, so an image accepted here can still fail in DecodeImage.
EFI_STATUS EFIAPI SupportsImage(const VOID *data, UINTN size) {
  UINT32 w, h;
  return PngReadSize(static_cast<const UINT8 *>(data), size, &w, &h) ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI GetImageDims(const VOID *data, UINTN size, UINT32 *width, UINT32 *height) {
  if (!width || !height) return EFI_INVALID_PARAMETER;
  return PngReadSize(static_cast<const UINT8 *>(data), size, width, height) ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI DecodeImage(const VOID *data, UINTN size, VOID **pixels, UINTN *pixelsSize) {
  if (!pixels || !pixelsSize) return EFI_INVALID_PARAMETER;
  UINT32 w, h;
  const UINT8 *bytes = static_cast<const UINT8 *>(data);
  if (!PngReadSize(bytes, size, &w, &h)) return EFI_UNSUPPORTED;
  UINTN outBytes = static_cast<UINTN>(w) * h * 4;
  UINTN workBytes = PngWorkSize(w, h);
  VOID *out = nullptr, *work = nullptr;
  if (EFI_ERROR(gPngBs->AllocatePool(EfiBootServicesData, outBytes, &out))) return EFI_OUT_OF_RESOURCES;
  if (EFI_ERROR(gPngBs->AllocatePool(EfiBootServicesData, workBytes, &work))) {
    gPngBs->FreePool(out);
    return EFI_OUT_OF_RESOURCES;
  }
  bool ok = PngDecode(bytes, size, static_cast<UINT8 *>(out), static_cast<UINT8 *>(work), workBytes);
  // The work buffer is freed on either outcome. The output goes to the caller only on success, so
  // after a failure *pixels and *pixelsSize are unchanged.
  gPngBs->FreePool(work);
  if (!ok) {
    gPngBs->FreePool(out);
    return EFI_UNSUPPORTED;
  }
  *pixels = out;
  *pixelsSize = outBytes;
  return EFI_SUCCESS;
}

ORVEL_IMAGE_CONVERSION_PROTOCOL gPngProtocol = {OrvelUnusedService, OrvelUnusedService, SupportsImage, GetImageDims, DecodeImage};

}  // namespace

bool PngReadSize(const UINT8 *data, UINTN size, UINT32 *width, UINT32 *height) {
  Header h;
  if (!width || !height || !ReadHeader(data, size, &h)) return false;
  *width = h.width;
  *height = h.height;
  return true;
}

// Enough for each accepted type, as a row is never wider than 4 bytes a pixel: 10 x 2 RGB needs
// (30 + 1) * 2 = 62 bytes and gets 82. Joined compressed data goes into the output buffer instead.
UINTN PngWorkSize(UINT32 width, UINT32 height) {
  // The worst case: RGBA rows with their filter bytes, plus the concatenated compressed data.
  return (static_cast<UINTN>(width) * 4 + 1) * height;
}

bool PngDecode(const UINT8 *data, UINTN size, UINT8 *out, UINT8 *work, UINTN workSize) {
  Header h;
  if (!out || !work || !ReadHeader(data, size, &h)) return false;
  UINTN rawBytes = (RowBytes(h) + 1) * h.height;
  if (rawBytes > workSize) return false;

  // Gather the IDAT chunks into one zlib stream; it is decompressed from a second pass over the chunks when it
  // lies in one chunk, else from a copy behind the rows.
  UINT8 palette[256 * 4];
  UINT32 paletteCount = 0;
  // Entries start opaque, since a tRNS chunk may cover only the first part of the palette.
  for (UINT32 i = 0; i < 256; i++) palette[4 * i + 3] = 255;
  UINTN zlibStart = 0, zlibLength = 0, idatChunks = 0;
  UINTN at = 8;
  bool ended = false;
  while (at + 12 <= size && !ended) {
    UINT32 length = Be32(data + at);
    const UINT8 *type = data + at + 4;
    // The 12 bytes are a chunk's length, type and CRC. The loop condition keeps this subtraction
    // from wrapping.
    if (length > size - at - 12) return false;
    const UINT8 *body = data + at + 8;
    if (SameBytes(type, "PLTE", 4)) {
      if (length % 3 || length / 3 > 256) return false;
      paletteCount = length / 3;
      for (UINT32 i = 0; i < paletteCount; i++) {
        palette[4 * i] = body[3 * i];
        palette[4 * i + 1] = body[3 * i + 1];
        palette[4 * i + 2] = body[3 * i + 2];
      }
    } else if (SameBytes(type, "tRNS", 4) && h.colour == 3) {
      for (UINT32 i = 0; i < length && i < 256; i++) palette[4 * i + 3] = body[i];
    } else if (SameBytes(type, "IDAT", 4)) {
      if (idatChunks == 0) zlibStart = at + 8;
      idatChunks++;
      zlibLength += length;
    } else if (SameBytes(type, "IEND", 4)) {
      ended = true;
    }
    at += 12 + length;
  }
  if (!idatChunks || (h.colour == 3 && !paletteCount)) return false;

  const UINT8 *zlib = data + zlibStart;
  UINT8 *joined = nullptr;
  if (idatChunks > 1) {
    // Several chunks: join them in the output buffer, which is at least as large as any sane stream of the
    // image; a stream too large for it is refused.
    UINTN outBytes = static_cast<UINTN>(h.width) * h.height * 4;
    if (zlibLength > outBytes) return false;
    // Borrowing the output buffer works because Inflate writes to work, and the first pixel is
    // stored only after the stream has been used up.
    joined = out;
    UINTN n = 0;
    // The lengths were checked by the first walk, which covered the same chunks up to IEND.
    for (UINTN p = 8; p + 12 <= size;) {
      UINT32 length = Be32(data + p);
      if (SameBytes(data + p + 4, "IDAT", 4)) {
        for (UINT32 i = 0; i < length; i++) joined[n++] = data[p + 8 + i];
      }
      if (SameBytes(data + p + 4, "IEND", 4)) break;
      p += 12 + length;
    }
    zlib = joined;
  }
  // Requires the two-byte zlib header and room for its four-byte trailer, method 8, a header
  // divisible by 31 and no preset dictionary. For example, 0x78 0x9C is 30876 = 31 * 996.
  if (zlibLength < 6 || (zlib[0] & 0x0F) != 8 || ((UINT32(zlib[0]) << 8 | zlib[1]) % 31) != 0 || (zlib[1] & 0x20)) return false;
  UINTN produced = 0;
  // A short result is refused too, or Unfilter would read bytes of work that were never written.
  if (!Inflate(zlib + 2, zlibLength - 2, work, rawBytes, &produced) || produced != rawBytes) return false;
  if (!Unfilter(h, work)) return false;

  UINTN row = RowBytes(h);
  for (UINT32 y = 0; y < h.height; y++) {
    const UINT8 *line = work + y * (row + 1) + 1;
    UINT8 *o = out + static_cast<UINTN>(y) * h.width * 4;
    for (UINT32 x = 0; x < h.width; x++, o += 4) {
      UINT8 r, g, b, a = 255;
      switch (h.colour) {
        case 0: r = g = b = line[x]; break;
        case 4: r = g = b = line[2 * x]; a = line[2 * x + 1]; break;
        case 2: r = line[3 * x]; g = line[3 * x + 1]; b = line[3 * x + 2]; break;
        case 6: r = line[4 * x]; g = line[4 * x + 1]; b = line[4 * x + 2]; a = line[4 * x + 3]; break;
        default: {
          UINT32 bit = x * h.depth;
          // The leftmost pixel sits in the highest bits. At depth 2, pixel 5 starts at bit 10:
          // byte 1, shifted right by 8 - 2 - 2 = 4, masked with 3.
          UINT32 index = (line[bit / 8] >> (8 - h.depth - bit % 8)) & ((1u << h.depth) - 1);
          // Entries past paletteCount have no colour set. Failing here leaves the output partly
          // written, so callers must discard it.
          if (index >= paletteCount) return false;
          r = palette[4 * index];
          g = palette[4 * index + 1];
          b = palette[4 * index + 2];
          a = palette[4 * index + 3];
        }
      }
      o[0] = b;
      o[1] = g;
      o[2] = r;
      // The output stores transparency, so full opacity of 255 becomes 0.
      o[3] = static_cast<UINT8>(255 - a);
    }
  }
  return true;
}

EFI_STATUS InstallPngImageConversion(EFI_BOOT_SERVICES *bs) {
  if (!bs) return EFI_INVALID_PARAMETER;
  // Must be set before installation, since DecodeImage allocates through it as soon as the
  // protocol can be found.
  gPngBs = bs;
  EFI_HANDLE handle = nullptr;
  return bs->InstallProtocolInterface(&handle, &gOrvelImageConversionProtocolGuid, EFI_NATIVE_INTERFACE, &gPngProtocol);
}
