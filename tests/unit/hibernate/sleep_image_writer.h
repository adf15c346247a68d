// A small sleep-image writer for tests and benchmarks: the header, extents scattered over the partition,
// restore pages with a recognisable pattern, an optional preview, and the encrypted range made with OpenSSL's
// AES-128-CBC under the shared initial vector.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "graphics/preview_image.h"
#include "hibernate/hibernate_image.h"
#include "platform/settings.h"

namespace sleep_image {

using Bytes = std::vector<uint8_t>;
using Key = std::array<uint8_t, 16>;

struct Spec {
  uint32_t header_area = 4096;
  uint32_t restore_page = 0x8000;  // 128 MiB
  uint32_t restore_pages = 2;
  uint32_t restore_offset = 0x40;
  uint64_t checksum_seed = 0x1234567;  // low 10 bits: 0x167
  uint32_t runtime_page = 0x30000;     // 768 MiB
  uint32_t runtime_pages = 1024;  // simfw's runtime regions and slack
  uint32_t signature = kHibernateSignatureResumable;
  uint64_t machine_signature = 0x1C0FFEE5;  // simfw's FACS
  uint32_t options = 0;
  uint32_t sleep_time = 0;
  uint32_t performance_address = 0, performance_size = 0;
  Bytes preview;                  // Part of the image after the restore pages; empty for none
  uint32_t preview_page_list = 0;
  uint64_t payload = 256 * 1024;  // bytes after the preview
  bool encrypt = true;
  uint64_t encrypted_start = 0;   // 0: right after the extent map
  uint64_t encrypted_end = 0;     // 0: image1's end
  Key key = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
  uint64_t image_offset = 0x10000;   // on the partition
  uint64_t device_base = 0;          // the partition's byte offset on the disk
  // Lengths of all extents but the last, which takes the rest (multiples of 512). Empty: one extent.
  std::vector<uint64_t> extent_lengths;
  uint64_t extent_gap = 0x8000;      // free space between extents on the partition
};

struct Image {
  Bytes plain;   // image1 as the loader must see it after decryption
  Bytes stored;  // image1 as on disk (encrypted range encrypted)
  std::vector<HibernateExtent> extents;
  HibernationImageHeader header;
  uint64_t restore_buffer_offset = 0, preview_image_offset = 0;
  Bytes last_cipher_block;  // the chaining value the loader hands on
};

inline void Put(Bytes *b, uint64_t offset, const void *data, size_t n) { std::memcpy(b->data() + offset, data, n); }

inline Bytes Aes128CbcEncrypt(const Key &key, const Bytes &plain) {
  Bytes out(plain.size());
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), kHibernateCbcInitialVector);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// One-picture preview of width x height in one colour, run-length encoded row by row.
inline Bytes UniformPreview(uint32_t width, uint32_t height, uint32_t rgb, uint32_t lock_time) {
  const uint64_t rows_at = kPreviewRowOffsets + 4ull * height + 768;
  Bytes p(rows_at + 8ull * height, 0);
  const uint32_t head[4] = {1, width, height, 4};
  Put(&p, 0, head, sizeof head);
  Put(&p, kPreviewLockTimeOffset, &lock_time, 4);
  for (uint32_t i = 0; i < 256; i++) p[kPreviewRowOffsets + 4ull * height + i] = p[kPreviewRowOffsets + 4ull * height + 256 + i] =
      p[kPreviewRowOffsets + 4ull * height + 512 + i] = static_cast<uint8_t>(i);
  for (uint32_t r = 0; r < height; r++) {
    const uint32_t offset = static_cast<uint32_t>(rows_at + 8ull * r), control = 0xFF000000u | width;
    Put(&p, kPreviewRowOffsets + 4ull * r, &offset, 4);
    Put(&p, offset, &control, 4);
    Put(&p, offset + 4, &rgb, 4);
  }
  return p;
}

// One-picture preview whose columns alternate between two colours, each row stored as literal pixels.
inline Bytes StripedPreview(uint32_t width, uint32_t height, uint32_t even, uint32_t odd) {
  const uint64_t rows_at = kPreviewRowOffsets + 4ull * height + 768;
  const uint64_t row_bytes = 4 + 4ull * width;
  Bytes p(rows_at + row_bytes * height, 0);
  const uint32_t head[4] = {1, width, height, 4};
  Put(&p, 0, head, sizeof head);
  for (uint32_t i = 0; i < 256; i++) p[kPreviewRowOffsets + 4ull * height + i] = p[kPreviewRowOffsets + 4ull * height + 256 + i] =
      p[kPreviewRowOffsets + 4ull * height + 512 + i] = static_cast<uint8_t>(i);
  for (uint32_t r = 0; r < height; r++) {
    const uint32_t offset = static_cast<uint32_t>(rows_at + row_bytes * r), control = width;
    Put(&p, kPreviewRowOffsets + 4ull * r, &offset, 4);
    Put(&p, offset, &control, 4);
    for (uint32_t x = 0; x < width; x++) Put(&p, offset + 4 + 4ull * x, x % 2 ? &odd : &even, 4);
  }
  return p;
}

inline Image Build(const Spec &s) {
  Image im;
  const size_t extent_count = s.extent_lengths.size() + 1;
  const uint64_t map_size = 16 * (extent_count < 2 ? 2 : extent_count);
  const uint64_t extra = map_size - 32;
  const uint64_t restore_at = s.header_area + extra;
  const uint64_t restore_bytes = uint64_t(s.restore_pages) * 4096;
  im.preview_image_offset = restore_at + restore_bytes + s.preview_page_list;
  uint64_t image1 = im.preview_image_offset + s.preview.size() + s.payload;
  image1 = (image1 + 511) / 512 * 512;
  im.plain.assign(image1, 0);
  for (uint64_t i = restore_at; i < image1; i++) im.plain[i] = static_cast<uint8_t>((i * 131) ^ (i >> 9));
  for (uint32_t page = 0; page < s.restore_pages; page++)
    for (uint32_t w = 0; w < 1024; w++) {
      const uint32_t word = 0x50000000u + page * 0x10000u + w;
      Put(&im.plain, restore_at + page * 4096ull + w * 4ull, &word, 4);
    }
  if (!s.preview.empty()) Put(&im.plain, im.preview_image_offset, s.preview.data(), s.preview.size());

  // Extents: the first at the image offset, each next one a gap further on.
  uint64_t at = s.image_offset, left = image1;
  for (size_t i = 0; i < extent_count; i++) {
    const uint64_t length = i + 1 < extent_count ? s.extent_lengths[i] : left;
    if (length > left) throw std::runtime_error("extents longer than the image");
    im.extents.push_back({at, length});
    at += length + s.extent_gap;
    left -= length;
  }
  if (extent_count == 1) im.extents.push_back({0, 0});
  for (size_t i = 2; i < im.extents.size(); i++) Put(&im.plain, s.header_area + 16 * (i - 2), &im.extents[i], 16);

  HibernationImageHeader &h = im.header;
  std::memset(&h, 0, sizeof h);
  h.Image1Size = image1;
  h.RestoreCodePage = s.restore_page;
  h.ChecksumSeed = s.checksum_seed;
  h.RestorePageCount = s.restore_pages;
  h.RestoreCodeOffset = s.restore_offset;
  h.Signature = s.signature;
  h.RuntimePage = s.runtime_page;
  h.RuntimePageCount = s.runtime_pages;
  h.RuntimeVirtualPage = (0xFFFFFF8000000000ull + uint64_t(s.runtime_page) * 4096) >> 12;
  h.MachineSignature = s.machine_signature;
  h.PreviewSize = static_cast<uint32_t>(s.preview.size());
  h.PreviewPageListSize = s.preview_page_list;
  h.Options = s.options;
  h.PerformanceDataAddress = s.performance_address;
  h.PerformanceDataSize = s.performance_size;
  h.SleepTime = s.sleep_time;
  h.DeviceBase = s.device_base;
  h.HeaderAreaSize = s.header_area;
  h.ExtentMapSize = static_cast<uint32_t>(map_size);
  h.Extents[0] = im.extents[0];
  h.Extents[1] = im.extents[1];
  if (s.encrypt) {
    h.EncryptedStart = s.encrypted_start ? s.encrypted_start : restore_at;
    h.EncryptedEnd = s.encrypted_end ? s.encrypted_end : image1;
  }
  Put(&im.plain, 0, &h, sizeof h);
  im.restore_buffer_offset = offsetof(HibernationImageHeader, Extents) + map_size;

  im.stored = im.plain;
  const uint8_t *iv = kHibernateCbcInitialVector;
  im.last_cipher_block.assign(iv, iv + 16);
  if (s.encrypt && h.EncryptedEnd > h.EncryptedStart) {
    Bytes range(im.plain.begin() + h.EncryptedStart, im.plain.begin() + h.EncryptedEnd);
    Bytes cipher = Aes128CbcEncrypt(s.key, range);
    std::copy(cipher.begin(), cipher.end(), im.stored.begin() + h.EncryptedStart);
    im.last_cipher_block.assign(cipher.end() - 16, cipher.end());
  }
  return im;
}

// Where image byte k lies on the partition.
inline uint64_t PartitionOffsetOf(const Image &im, uint64_t k) {
  for (const HibernateExtent &e : im.extents) {
    if (k < e.Length) return e.Offset + k;
    k -= e.Length;
  }
  throw std::runtime_error("past the extents");
}

}  // namespace sleep_image
