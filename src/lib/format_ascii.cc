/*
 * Expands a format string and hands each produced character to an output callback, which keeps the
 * engine independent of the destination. PrintCore reads the flags and width behind a "%", fetches
 * the matching argument and emits the text with its padding. The FormatTo functions pass
 * PrintToBuffer as the callback and store the final NUL themselves. Arguments are fetched in
 * format order without a type check, so one wrong conversion can also misread those after it.
 */
#include "lib/format_ascii.h"

#include "efi/device_path.h"
#include "lib/device_path_text.h"
#include "lib/pool.h"

namespace {

// A width beyond this is a broken format, not a request for pages of padding.
constexpr UINTN kMaxWidth = 1024;

const CHAR8 kLowerDigits[] = "0123456789abcdef";
const CHAR8 kUpperDigits[] = "0123456789ABCDEF";

void EmitText(PrintOutput output, void *context, const CHAR8 *text) {
  while (*text) output(static_cast<UINT8>(*text++), context);
}

void EmitBlanks(PrintOutput output, void *context, UINTN written, UINTN width) {
  for (; written < width; written++) output(' ', context);
}

// Digits arise lowest first, so they are stored and then sent in reverse; the do loop gives 0 its
// one digit. For -42 in width 5, n is 2 and used starts at 3, so two pads follow the sign: "-0042"
// when padding with zeros.
void EmitNumber(PrintOutput output, void *context, UINT64 magnitude, bool negative, UINT32 base,
                const CHAR8 *digits, UINTN width, bool zero_pad) {
  CHAR8 buffer[64];  // 64 binary digits at most
  UINTN n = 0;
  do {
    buffer[n++] = digits[magnitude % base];
    magnitude /= base;
  } while (magnitude);
  if (negative) output('-', context);
  for (UINTN used = n + (negative ? 1 : 0); used < width; used++) output(zero_pad ? '0' : ' ', context);
  while (n) output(static_cast<UINT8>(buffer[--n]), context);
}

// The device-path output: forwards to the caller's output and counts for the field's padding.
struct DevicePathOutputContext {
  PrintOutput Output;
  void *Context;
  UINTN Count;
};

void DevicePathOutput(CHAR16 c, void *context) {
  DevicePathOutputContext *dp = static_cast<DevicePathOutputContext *>(context);
  dp->Output(c, dp->Context);
  dp->Count++;
}

// When no text could be made, Count stays 0 and the whole width comes out as blanks.
void EmitDevicePath(PrintOutput output, void *context, const EFI_DEVICE_PATH_PROTOCOL *path, UINTN width) {
  DevicePathOutputContext dp = {output, context, 0};
  CHAR16 *text = DevicePathToText(path);
  if (text) {
    for (const CHAR16 *t = text; *t; t++) DevicePathOutput(*t, &dp);
    FreePoolIfAny(text);
  }
  EmitBlanks(output, context, dp.Count, width);
}

}  // namespace

void PrintCore(const CHAR8 *format, PrintOutput output, void *context, va_list args) {
  if (!format || !output) return;
  for (const CHAR8 *p = format; *p; p++) {
    if (*p != '%') {
      output(static_cast<UINT8>(*p), context);
      continue;
    }
    bool zero_pad = false, wide = false, have_width = false;
    UINTN width = 0;
    CHAR8 c;
    for (;;) {
      // The scan leaves p on the conversion character, and the outer loop then steps past it.
      c = *++p;
      if (c == 0) return;  // a "%" at the very end ends the output
      if (c == ' ') continue;
      // Only a 0 ahead of the width is the flag: in "%010d" the second 0 belongs to the width 10.
      if (c == '0' && !have_width) {
        zero_pad = true;
        continue;
      }
      if (c >= '0' && c <= '9') {
        have_width = true;
        // Growth stops once the width reaches 1024, so a long run of digits cannot overflow it;
        // the clamp below cuts what the last step added.
        if (width < kMaxWidth) width = width * 10 + static_cast<UINTN>(c - '0');
        continue;
      }
      if (c == 'l' || c == 'q') {
        wide = true;
        continue;
      }
      break;
    }
    if (width > kMaxWidth) width = kMaxWidth;
    switch (c) {
      case 'd': {
        INT64 v = wide ? va_arg(args, INT64) : va_arg(args, INT32);
        // Negated as unsigned, because the lowest INT64 has no positive counterpart.
        UINT64 magnitude = v < 0 ? 0 - static_cast<UINT64>(v) : static_cast<UINT64>(v);
        EmitNumber(output, context, magnitude, v < 0, 10, kLowerDigits, width, zero_pad);
        break;
      }
      case 'x':
      case 'X':
      case 'o':
      case 'O': {
        // A 32-bit argument is zero-extended, so -1 prints as ffffffff with x.
        UINT64 v = wide ? va_arg(args, UINT64) : va_arg(args, UINT32);
        bool octal = c == 'o' || c == 'O';
        EmitNumber(output, context, v, false, octal ? 8 : 16, c == 'X' ? kUpperDigits : kLowerDigits, width,
                   zero_pad);
        break;
      }
      case 'p':
      case 'P': {
        UINT64 v = va_arg(args, UINT64);
        // The prefix is not counted in the width: 0x1F with "%08p" gives "0x0000001f", ten
        // characters.
        output('0', context);
        output('x', context);
        EmitNumber(output, context, v, false, 16, c == 'P' ? kUpperDigits : kLowerDigits, width, zero_pad);
        break;
      }
      case 'c':
        output(static_cast<CHAR16>(va_arg(args, UINT32)), context);
        break;
      case 's': {
        const CHAR8 *s = va_arg(args, const CHAR8 *);
        if (!s) s = "(null)";
        UINTN n = 0;
        for (; s[n]; n++) output(static_cast<UINT8>(s[n]), context);
        EmitBlanks(output, context, n, width);
        break;
      }
      case 'S': {
        const CHAR16 *s = va_arg(args, const CHAR16 *);
        UINTN n = 0;
        if (!s) {
          EmitText(output, context, "(null)");
          // The six characters just sent must count toward the padding.
          n = 6;
        } else {
          for (; s[n]; n++) output(static_cast<UINT8>(s[n]), context);
        }
        EmitBlanks(output, context, n, width);
        break;
      }
      case 'D':
        EmitDevicePath(output, context, va_arg(args, const EFI_DEVICE_PATH_PROTOCOL *), width);
        break;
      default:
        break;  // unknown conversions, "%%" among them, print nothing
    }
  }
}

void PrintToBuffer(CHAR16 c, void *context) {
  PrintBufferContext *b = static_cast<PrintBufferContext *>(context);
  // Position stays at the limit, so all later characters are dropped too and the caller's final
  // NUL lands there.
  if (b->Limit && b->Position >= b->Limit) {
    *b->Limit = 0;
    return;
  }
  *b->Position++ = static_cast<CHAR8>(c);
}

UINTN FormatToBuffer(CHAR8 *dst, const CHAR8 *format, ...) {
  if (!dst) return 0;
  PrintBufferContext b = {dst, nullptr};
  va_list args;
  va_start(args, format);
  PrintCore(format, PrintToBuffer, &b, args);
  va_end(args);
  *b.Position = 0;
  return static_cast<UINTN>(b.Position - dst);
}

UINTN FormatToBufferN(CHAR8 *dst, UINTN size, const CHAR8 *format, va_list args) {
  if (!dst || size == 0) return 0;
  // The last byte is kept for the NUL: a size of 8 takes 7 characters, a size of 1 none.
  PrintBufferContext b = {dst, dst + size - 1};
  PrintCore(format, PrintToBuffer, &b, args);
  *b.Position = 0;
  // This counts what was stored, so a cut result looks the same as one that fits exactly.
  return static_cast<UINTN>(b.Position - dst);
}

UINTN FormatToBufferSized(CHAR8 *dst, UINTN size, const CHAR8 *format, ...) {
  va_list args;
  va_start(args, format);
  UINTN n = FormatToBufferN(dst, size, format, args);
  va_end(args);
  return n;
}
