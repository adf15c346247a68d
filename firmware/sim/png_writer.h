// A small PNG encoder for saving simfw's frame buffer: 8-bit RGB, one zlib stream compressed with fixed-Huffman
// deflate blocks (greedy LZ77), checked by CRC-32 and Adler-32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// CRC-32 of the PNG chunks and gzip (reflected polynomial 0xEDB88320), continued from `crc`.
uint32_t PngCrc32(const uint8_t *data, size_t length, uint32_t crc = 0);
// Adler-32 of the zlib stream, continued from `adler`.
uint32_t PngAdler32(const uint8_t *data, size_t length, uint32_t adler = 1);

// A zlib stream (RFC 1950) of `data`. `compress` false writes stored blocks only.
std::vector<uint8_t> ZlibCompress(const uint8_t *data, size_t length, bool compress = true);

// Encodes pixels as given by the graphics output protocol: 4 bytes each, blue, green, red, reserved;
// `stride` pixels per row in memory. Returns the PNG file's bytes.
std::vector<uint8_t> EncodePngBgrx(const uint32_t *pixels, uint32_t width, uint32_t height, uint32_t stride,
                                   bool compress = true);
// Writes the PNG to `path`; false with `error` set when the file cannot be written or the size is zero.
bool WritePngBgrx(const std::string &path, const uint32_t *pixels, uint32_t width, uint32_t height, uint32_t stride,
                  std::string *error);
