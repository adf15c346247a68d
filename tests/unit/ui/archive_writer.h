// Builds resource-archive images for tests: entries packed after the table as the archive tool packs them,
// with offset, length or the name field overridable to make malformed archives.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

struct ArchiveFixtureEntry {
  std::string name;
  std::vector<uint8_t> data;
  std::optional<uint32_t> offset = std::nullopt;  // instead of where the data was packed
  std::optional<uint32_t> length = std::nullopt;  // instead of the data's size
  bool fillName = false;                          // all 64 name bytes non-zero: no NUL inside the field
};

inline void PutLe32(std::vector<uint8_t> &out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

inline std::vector<uint8_t> BuildArchive(const std::vector<ArchiveFixtureEntry> &entries, uint16_t headerWord = 1,
                                         std::optional<uint16_t> count = std::nullopt) {
  std::vector<uint8_t> out(4 + 72 * entries.size());
  out[0] = static_cast<uint8_t>(headerWord);
  out[1] = static_cast<uint8_t>(headerWord >> 8);
  const uint16_t n = count.value_or(static_cast<uint16_t>(entries.size()));
  out[2] = static_cast<uint8_t>(n);
  out[3] = static_cast<uint8_t>(n >> 8);
  for (size_t i = 0; i < entries.size(); i++) {
    const ArchiveFixtureEntry &e = entries[i];
    const size_t at = 4 + 72 * i;
    if (e.fillName) std::memset(&out[at], 'x', 64);
    std::memcpy(&out[at], e.name.data(), std::min<size_t>(e.name.size(), e.fillName ? 64 : 63));
    PutLe32(out, at + 64, e.offset.value_or(static_cast<uint32_t>(out.size())));
    PutLe32(out, at + 68, e.length.value_or(static_cast<uint32_t>(e.data.size())));
    out.insert(out.end(), e.data.begin(), e.data.end());
  }
  return out;
}

inline std::vector<uint8_t> Bytes(const std::string &text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// count entries "f<i>" each holding the 4-byte text "<prefix><i % 1000, 3 digits>".
inline std::vector<ArchiveFixtureEntry> NumberedEntries(size_t count, char prefix) {
  std::vector<ArchiveFixtureEntry> entries;
  for (size_t i = 0; i < count; i++) {
    char data[8];
    std::snprintf(data, sizeof data, "%c%03zu", prefix, i % 1000);
    entries.push_back({"f" + std::to_string(i), Bytes(std::string(data, 4))});
  }
  return entries;
}
