// PNG encoding for frame-buffer snapshots. Screens are mostly flat colour, so a greedy LZ77 over fixed Huffman
// codes is enough to keep a 2880 x 1800 snapshot small; stored blocks remain available for checking the framing.
#include "sim/png_writer.h"

#include <array>
#include <cstdio>

namespace {

// Entry n is the CRC remainder of the single byte n, with the polynomial in reflected form because
// PNG takes bits from the least significant end.
std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; n++) {
    uint32_t c = n;
    for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

// Bits go out least significant first, as deflate packs them.
struct BitWriter {
  std::vector<uint8_t> *out;
  uint64_t bits = 0;
  int count = 0;
  void Put(uint32_t value, int width) {
    // At most 7 bits wait here between calls, so even a 32-bit value fits. The value must have no
    // bits above `width`, as they would spill into the next field. Put(1, 1) and then Put(1, 2)
    // leave binary 011 waiting.
    bits |= static_cast<uint64_t>(value) << count;
    count += width;
    while (count >= 8) {
      out->push_back(static_cast<uint8_t>(bits));
      bits >>= 8;
      count -= 8;
    }
  }
  // Huffman codes are defined most significant bit first.
  void PutCode(uint32_t code, int width) {
    uint32_t reversed = 0;
    // Put sends the lowest bit first, so the code is mirrored: 0x30 in 8 bits, 00110000, becomes
    // 00001100.
    for (int i = 0; i < width; i++) reversed |= ((code >> i) & 1u) << (width - 1 - i);
    Put(reversed, width);
  }
  // Pads the last byte with zero bits, so that whatever follows starts on a byte boundary.
  void Flush() {
    if (count > 0) out->push_back(static_cast<uint8_t>(bits));
    bits = 0;
    count = 0;
  }
};

// The fixed code table of deflate. The literal 65 becomes 0x71 in 8 bits, the end of block 256
// seven zero bits, and the longest length, symbol 285, 0xC5 in 8 bits.
void PutLiteralOrLength(BitWriter &w, uint32_t symbol) {
  if (symbol < 144) w.PutCode(0x30 + symbol, 8);
  else if (symbol < 256) w.PutCode(0x190 + (symbol - 144), 9);
  else if (symbol < 280) w.PutCode(symbol - 256, 7);
  else w.PutCode(0xC0 + (symbol - 280), 8);
}

constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistanceBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                        193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Needs a length of 3 to 258 and a distance of 1 to 32768, or the searches run off the tables.
// Length 20 picks base 19 at index 12: symbol 269 and the value 1 in 2 extra bits. Distance 100
// picks base 97 at index 13: code 13 and the value 3 in 5 extra bits.
void PutMatch(BitWriter &w, uint32_t length, uint32_t distance) {
  int l = 28;
  while (kLengthBase[l] > length) l--;
  PutLiteralOrLength(w, 257 + l);
  // Extra bits are plain numbers, not Huffman codes, so they are not mirrored.
  if (kLengthExtra[l]) w.Put(length - kLengthBase[l], kLengthExtra[l]);
  int d = 29;
  while (kDistanceBase[d] > distance) d--;
  w.PutCode(d, 5);
  if (kDistanceExtra[d]) w.Put(distance - kDistanceBase[d], kDistanceExtra[d]);
}

void DeflateFixed(const uint8_t *data, size_t length, std::vector<uint8_t> *out) {
  constexpr size_t kWindow = 32768, kMaxMatch = 258, kHashBits = 15;
  // The latest position for each hash, or -1. Keeping just one candidate makes the search fast at
  // the price of some longer matches.
  std::vector<int64_t> last(size_t{1} << kHashBits, -1);
  auto hash = [&](size_t i) {
    uint32_t v = data[i] | (data[i + 1] << 8) | (data[i + 2] << 16);
    // Different bytes may share a hash. That costs a match but does no harm, as the bytes
    // themselves are compared later.
    return (v * 2654435761u) >> (32 - kHashBits);
  };
  BitWriter w{out};
  w.Put(1, 1);  // final block
  w.Put(1, 2);  // fixed Huffman codes
  size_t i = 0;
  while (i < length) {
    size_t best = 0, distance = 0;
    // The hash reads three bytes, so the last two positions of the data go out as literals unless
    // a match covers them.
    if (i + 3 <= length) {
      uint32_t h = hash(i);
      int64_t candidate = last[h];
      last[h] = static_cast<int64_t>(i);
      if (candidate >= 0 && i - candidate <= kWindow) {
        // The candidate may run on into the bytes being matched, which deflate allows. So 300 zero
        // bytes become one literal, a match of 258 at distance 1 and a match of 41 at distance 1.
        size_t limit = length - i < kMaxMatch ? length - i : kMaxMatch;
        size_t n = 0;
        while (n < limit && data[candidate + n] == data[i + n]) n++;
        // Deflate has no code for a match shorter than 3.
        if (n >= 3) {
          best = n;
          distance = i - candidate;
        }
      }
    }
    if (best) {
      PutMatch(w, static_cast<uint32_t>(best), static_cast<uint32_t>(distance));
      // Keep the hash current inside the match so later rows still find it.
      for (size_t k = i + 1; k < i + best && k + 3 <= length; k++) last[hash(k)] = static_cast<int64_t>(k);
      i += best;
    } else {
      PutLiteralOrLength(w, data[i]);
      i++;
    }
  }
  PutLiteralOrLength(w, 256);
  w.Flush();
}

void DeflateStored(const uint8_t *data, size_t length, std::vector<uint8_t> *out) {
  size_t offset = 0;
  // The body runs once even for empty input, since the stream needs a final block.
  do {
    size_t n = length - offset > 65535 ? 65535 : length - offset;
    // Bit 0 marks the final block and the zero bits above it mean stored. As every block is whole
    // bytes, no padding is needed. 70000 bytes become blocks of 65535 and 4465, with the flag on
    // the second.
    out->push_back(offset + n == length ? 1 : 0);
    out->push_back(static_cast<uint8_t>(n));
    out->push_back(static_cast<uint8_t>(n >> 8));
    // The format repeats the length as its complement, so a reader can detect lost framing.
    out->push_back(static_cast<uint8_t>(~n));
    out->push_back(static_cast<uint8_t>(~n >> 8));
    out->insert(out->end(), data + offset, data + offset + n);
    offset += n;
  } while (offset < length);
}

void PutBigEndian32(std::vector<uint8_t> *out, uint32_t v) {
  out->push_back(static_cast<uint8_t>(v >> 24));
  out->push_back(static_cast<uint8_t>(v >> 16));
  out->push_back(static_cast<uint8_t>(v >> 8));
  out->push_back(static_cast<uint8_t>(v));
}

void PutChunk(std::vector<uint8_t> *out, const char type[4], const std::vector<uint8_t> &payload) {
  PutBigEndian32(out, static_cast<uint32_t>(payload.size()));
  // The CRC covers the type and the payload but not the length, so it starts here.
  size_t type_at = out->size();
  out->insert(out->end(), type, type + 4);
  out->insert(out->end(), payload.begin(), payload.end());
  PutBigEndian32(out, PngCrc32(out->data() + type_at, out->size() - type_at));
}

}  // namespace

uint32_t PngCrc32(const uint8_t *data, size_t length, uint32_t crc) {
  static const std::array<uint32_t, 256> table = MakeCrcTable();
  // Inverting on entry undoes the inversion on return, so the result for one piece can be passed
  // as `crc` for the next.
  crc = ~crc;
  for (size_t i = 0; i < length; i++) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

uint32_t PngAdler32(const uint8_t *data, size_t length, uint32_t adler) {
  uint32_t a = adler & 0xFFFF, b = adler >> 16;
  while (length > 0) {
    // 5552 bytes is the longest run whose sums cannot overflow 32 bits before the modulo.
    size_t n = length < 5552 ? length : 5552;
    length -= n;
    while (n--) {
      a += *data++;
      b += a;
    }
    a %= 65521;
    b %= 65521;
  }
  return (b << 16) | a;
}

std::vector<uint8_t> ZlibCompress(const uint8_t *data, size_t length, bool compress) {
  std::vector<uint8_t> out = {0x78, 0x01};  // deflate, 32 KiB window, check bits make 0x7801 a multiple of 31
  if (compress) DeflateFixed(data, length, &out);
  else DeflateStored(data, length, &out);
  // The checksum is taken over the uncompressed data and stored big-endian, unlike the bit order
  // of deflate.
  PutBigEndian32(&out, PngAdler32(data, length));
  return out;
}

// The stride counts pixels, not bytes. Nothing is checked here; WritePngBgrx tests its arguments
// before calling.
std::vector<uint8_t> EncodePngBgrx(const uint32_t *pixels, uint32_t width, uint32_t height, uint32_t stride,
                                   bool compress) {
  std::vector<uint8_t> raw;
  raw.reserve(static_cast<size_t>(height) * (1 + static_cast<size_t>(width) * 3));
  for (uint32_t y = 0; y < height; y++) {
    raw.push_back(0);  // filter: none
    const uint32_t *row = pixels + static_cast<size_t>(y) * stride;
    for (uint32_t x = 0; x < width; x++) {
      // Blue is the lowest byte of a pixel and PNG wants red first, so 0x00112233 gives 11 22 33.
      // The top byte is dropped.
      raw.push_back(static_cast<uint8_t>(row[x] >> 16));
      raw.push_back(static_cast<uint8_t>(row[x] >> 8));
      raw.push_back(static_cast<uint8_t>(row[x]));
    }
  }
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> header;
  PutBigEndian32(&header, width);
  PutBigEndian32(&header, height);
  header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, truecolour, deflate, adaptive filtering, no interlace
  PutChunk(&png, "IHDR", header);
  PutChunk(&png, "IDAT", ZlibCompress(raw.data(), raw.size(), compress));
  PutChunk(&png, "IEND", {});
  return png;
}

bool WritePngBgrx(const std::string &path, const uint32_t *pixels, uint32_t width, uint32_t height, uint32_t stride,
                  std::string *error) {
  if (!pixels || width == 0 || height == 0 || stride < width) {
    if (error) *error = "no picture to save";
    return false;
  }
  std::vector<uint8_t> png = EncodePngBgrx(pixels, width, height, stride);
  FILE *file = std::fopen(path.c_str(), "wb");
  if (!file) {
    if (error) *error = "cannot create " + path;
    return false;
  }
  bool ok = std::fwrite(png.data(), 1, png.size(), file) == png.size();
  // fclose comes first in the expression, so the file is closed even after a failed write. Its
  // result counts, because buffered data may not reach the disk until then.
  ok = std::fclose(file) == 0 && ok;
  if (!ok && error) *error = "cannot write " + path;
  return ok;
}
