// The call log: every firmware service records its name, arguments and status here.
#include <stdio.h>

#include "efi/status_names.h"
#include "sim/firmware_state.h"

namespace simfw {
namespace {

std::vector<CallRecord> gLog;
size_t gDropped = 0;

}  // namespace

// Arguments are printed in hex, so a call with 1 and 16 reads "Name(0x1, 0x10) -> " and then the
// status. A status without a known name is printed as a number. The longest piece, a separator
// with 16 digits, takes 21 bytes with its terminator and fits the buffer.
std::string CallRecord::Line() const {
  std::string line = service + "(";
  char number[32];
  for (size_t i = 0; i < args.size(); i++) {
    snprintf(number, sizeof number, "%s0x%llx", i ? ", " : "", static_cast<unsigned long long>(args[i]));
    line += number;
  }
  line += ") -> ";
  if (const char *name = EfiStatusNameOf(status)) {
    line += name;
  } else {
    snprintf(number, sizeof number, "0x%llx", static_cast<unsigned long long>(status));
    line += number;
  }
  if (!detail.empty()) line += " [" + detail + "]";
  return line;
}

// This is the live log: a later call may reallocate it, so don't hold on to references to its
// records. CallsTo returns copies, which stay valid.
const std::vector<CallRecord> &CallLog() { return gLog; }
void ClearCallLog() {
  gLog.clear();
  gDropped = 0;
}

std::vector<CallRecord> CallsTo(const std::string &service) {
  std::vector<CallRecord> calls;
  for (const CallRecord &record : gLog)
    if (record.service == service) calls.push_back(record);
  return calls;
}

void LogCall(const std::string &service, std::vector<uint64_t> args, EFI_STATUS status, std::string detail) {
  // A full log keeps its oldest records and turns new ones away.
  if (gLog.size() >= Config().call_log_limit) {
    gDropped++;
    return;
  }
  gLog.push_back({service, std::move(args), std::move(detail), status, NowUs()});
}

std::string GuidText(const EFI_GUID &g) {
  // The text has 36 characters plus the terminator.
  char text[40];
  snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3, g.Data4[0],
           g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

std::string Utf16ToUtf8(const std::u16string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      // Each half of a pair carries 10 bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      // The extra i++ skips the second half.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      i++;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;  // a lone surrogate
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string Utf8ToUtf16(const std::string &text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    uint8_t b = static_cast<uint8_t>(text[i]);
    uint32_t c = 0xFFFD;
    // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start one.
    size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    // A bad lead byte or a sequence cut off by the end of the text costs one byte and yields one
    // U+FFFD.
    if (n == 0 || i + n > text.size()) {
      i++;
    } else {
      // The mask keeps the lead byte's payload bits, 0x0F for three bytes: E2 82 AC becomes
      // U+20AC.
      c = n == 1 ? b : b & (0x7F >> n);
      bool ok = true;
      for (size_t k = 1; k < n; k++) {
        uint8_t t = static_cast<uint8_t>(text[i + k]);
        if ((t & 0xC0) != 0x80) ok = false;
        c = (c << 6) | (t & 0x3F);
      }
      if (!ok || c > 0x10FFFF) c = 0xFFFD;
      // After a bad continuation byte only the lead is skipped, so decoding resumes at the very
      // next byte.
      i += ok ? n : 1;
    }
    if (c >= 0x10000) {
      // The reverse of the pairing above: 0x1F600 less 0x10000 is 0xF600, which splits into D83D
      // and DE00.
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

namespace internal {

void Log(const char *service, std::initializer_list<uint64_t> args, EFI_STATUS status, std::string detail) {
  if (gLog.size() >= Config().call_log_limit) {
    gDropped++;
    return;
  }
  gLog.push_back({service, std::vector<uint64_t>(args), std::move(detail), status, NowUs()});
}

void CallLogReset() { ClearCallLog(); }

}  // namespace internal
}  // namespace simfw
