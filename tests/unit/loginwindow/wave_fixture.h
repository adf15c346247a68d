// Small RIFF/WAVE recordings for tests: 8-bit mono at 8000 bytes a second, so that n milliseconds are 8n data
// bytes, titled through an INFO list as the sound generator titles its phrases.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

inline void AppendLe32(std::vector<uint8_t> &out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void AppendTag(std::vector<uint8_t> &out, const char *tag) { out.insert(out.end(), tag, tag + 4); }

inline std::vector<uint8_t> Wave(const std::string &title, uint32_t milliseconds) {
  std::vector<uint8_t> body;
  AppendTag(body, "WAVE");
  AppendTag(body, "fmt ");
  AppendLe32(body, 16);
  const uint8_t fmt[16] = {1, 0, 1, 0, 0x40, 0x1F, 0, 0, 0x40, 0x1F, 0, 0, 1, 0, 8, 0};
  body.insert(body.end(), fmt, fmt + 16);
  if (!title.empty()) {
    std::vector<uint8_t> name(title.begin(), title.end());
    name.push_back(0);
    if (name.size() & 1) name.push_back(0);
    AppendTag(body, "LIST");
    AppendLe32(body, static_cast<uint32_t>(4 + 8 + name.size()));
    AppendTag(body, "INFO");
    AppendTag(body, "INAM");
    AppendLe32(body, static_cast<uint32_t>(name.size()));
    body.insert(body.end(), name.begin(), name.end());
  }
  AppendTag(body, "data");
  AppendLe32(body, milliseconds * 8);
  body.insert(body.end(), milliseconds * 8, 0x80);
  std::vector<uint8_t> out;
  AppendTag(out, "RIFF");
  AppendLe32(out, static_cast<uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
