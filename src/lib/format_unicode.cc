/*
 * Formats UTF-16 text into a caller's buffer in a single pass. UnicodeFormat gathers the flags and
 * width of a conversion in a NumberField, fetches the argument and passes it to a helper; the
 * helpers write through Put, which drops characters once the Sink is full. One place is held back
 * for the NUL, so a cut result is still terminated. Integer arguments are read as 64 bits, so
 * callers must widen smaller ones.
 */
#include "lib/format_unicode.h"

#include "lib/status_text.h"

namespace {

constexpr UINTN kMaxNumberWidth = 29;

struct Sink {
  CHAR16 *Dst;
  UINTN Count;
  UINTN Max;  // characters that fit in front of the NUL
};

bool Full(const Sink *s) { return s->Count >= s->Max; }
UINTN Room(const Sink *s) { return s->Max - s->Count; }

void Put(Sink *s, CHAR16 c) {
  if (!Full(s)) s->Dst[s->Count++] = c;
}

struct NumberField {
  UINTN Width;
  bool HaveWidth;
  bool ZeroPad;
  bool Left;
  bool Group;
};

// The text is built backwards and commas do not count as digits: 1234567 gets one before its
// fourth and its seventh digit from the right, giving 1,234,567.
void PutNumber(Sink *s, UINT64 magnitude, bool negative, UINT32 base, const NumberField &f) {
  CHAR16 text[40];  // reversed: 20 digits, 6 commas, sign
  UINTN n = 0, digits = 0;
  do {
    if (f.Group && base == 10 && digits && digits % 3 == 0) text[n++] = ',';
    text[n++] = static_cast<CHAR16>("0123456789ABCDEF"[magnitude % base]);
    magnitude /= base;
    digits++;
  } while (magnitude);
  if (negative) text[n++] = '-';
  UINTN width = f.Width < kMaxNumberWidth ? f.Width : kMaxNumberWidth;
  // A given width is also a maximum: 12345 in width 3 prints 345.
  if (f.HaveWidth && n > width) n = width;  // keep the last (least significant) characters
  if (!f.Left) {
    // Zeros would end up in front of the sign, so -5 in width 4 is padded with blanks.
    CHAR16 pad = f.ZeroPad && !negative ? '0' : ' ';
    for (UINTN used = n; used < width; used++) Put(s, pad);
  }
  while (n) Put(s, text[--n]);
}

// Fills and cuts to exactly the width: 0x1F in width 4 gives 001F.
void PutHex(Sink *s, UINT64 value, UINTN width) { PutNumber(s, value, false, 16, {width, true, true, false, false}); }

void PutDecimal(Sink *s, UINT64 value, UINTN width) {
  PutNumber(s, value, false, 10, {width, true, true, false, false});
}

// Produces the 8-4-4-4-12 form, with the eight bytes of Data4 in stored order.
void PutGuid(Sink *s, const EFI_GUID *g) {
  PutHex(s, g->Data1, 8);
  Put(s, '-');
  PutHex(s, g->Data2, 4);
  Put(s, '-');
  PutHex(s, g->Data3, 4);
  Put(s, '-');
  PutHex(s, g->Data4[0], 2);
  PutHex(s, g->Data4[1], 2);
  Put(s, '-');
  for (int i = 2; i < 8; i++) PutHex(s, g->Data4[i], 2);
}

void PutTime(Sink *s, const EFI_TIME *t) {
  PutDecimal(s, t->Month, 2);
  Put(s, '/');
  PutDecimal(s, t->Day, 2);
  Put(s, '/');
  PutDecimal(s, t->Year, 4);
  Put(s, ' ');
  Put(s, ' ');
  PutDecimal(s, t->Hour, 2);
  Put(s, ':');
  PutDecimal(s, t->Minute, 2);
}

void PutBlanks(Sink *s, UINTN written, UINTN width) {
  // Stopping at a full sink keeps a huge width taken from "*" from looping on without output.
  for (; written < width && !Full(s); written++) Put(s, ' ');
}

void PutNarrowString(Sink *s, const CHAR8 *text, UINTN width) {
  UINTN n = 0;
  for (; text[n] && !Full(s); n++) Put(s, static_cast<UINT8>(text[n]));
  PutBlanks(s, n, width);
}

void PutWideString(Sink *s, const CHAR16 *text, UINTN width) {
  UINTN n = 0;
  for (; text[n] && !Full(s); n++) Put(s, text[n]);
  PutBlanks(s, n, width);
}

}  // namespace

UINTN UnicodeFormat(CHAR16 *dst, UINTN size, const CHAR16 *format, va_list args) {
  if (!dst || size < 2) return 0;
  // The size is in bytes: 20 bytes are 10 characters, so Max is 9.
  Sink s = {dst, 0, size / 2 - 1};
  for (const CHAR16 *p = format; p && *p && !Full(&s); p++) {
    if (*p != '%') {
      // With a single place left, the line feed goes in without its carriage return.
      if (*p == '\n' && Room(&s) >= 2) Put(&s, '\r');
      Put(&s, *p);
      continue;
    }
    NumberField f = {0, false, false, false, false};
    CHAR16 c;
    for (;;) {
      c = *++p;
      if (c == 0) break;
      if (c == '-') {
        // Accepted without effect; l changes nothing because integers are read as 64 bits anyway.
        f.Left = true;
      } else if (c == '+' || c == ' ' || c == 'l' || c == 'L') {
      } else if (c == ',') {
        f.Group = true;
      } else if (c == '0' && !f.HaveWidth) {
        f.ZeroPad = true;
      } else if (c >= '0' && c <= '9') {
        f.HaveWidth = true;
        if (f.Width < 1024) f.Width = f.Width * 10 + static_cast<UINTN>(c - '0');
      } else if (c == '*') {
        f.HaveWidth = true;
        // The width is fetched before the value, so callers pass it first and as a UINTN.
        f.Width = va_arg(args, UINTN);
      } else {
        break;
      }
    }
    // The format ended inside a conversion; leaving here keeps p++ from stepping over its NUL.
    if (c == 0) break;
    switch (c) {
      case 'a': {
        const CHAR8 *text = va_arg(args, const CHAR8 *);
        PutNarrowString(&s, text ? text : "<null string>", f.Width);
        break;
      }
      case 's':
      case 'S': {
        const CHAR16 *text = va_arg(args, const CHAR16 *);
        PutWideString(&s, text ? text : u"<null string>", f.Width);
        break;
      }
      case 'c':
        Put(&s, static_cast<CHAR16>(va_arg(args, UINT64)));
        break;
      case 'd': {
        INT64 v = va_arg(args, INT64);
        PutNumber(&s, v < 0 ? 0 - static_cast<UINT64>(v) : static_cast<UINT64>(v), v < 0, 10, f);
        break;
      }
      case 'x':
        PutNumber(&s, va_arg(args, UINT64), false, 16, f);
        break;
      case 'X':
        // Prints 16 digits whatever width the format gives, unlike x.
        PutHex(&s, va_arg(args, UINT64), 16);
        break;
      case 'g': {
        const EFI_GUID *guid = va_arg(args, const EFI_GUID *);
        if (guid) PutGuid(&s, guid);
        break;
      }
      case 't': {
        const EFI_TIME *time = va_arg(args, const EFI_TIME *);
        if (time) PutTime(&s, time);
        break;
      }
      case 'r': {
        EFI_STATUS status = va_arg(args, EFI_STATUS);
        const CHAR16 *text = EfiStatusText(status);
        // A status without a text is shown as its 16-digit number.
        if (text)
          PutWideString(&s, text, 0);
        else
          PutHex(&s, status, 16);
        break;
      }
      default:
        // No argument is taken and the character prints as itself, so "%%" gives "%".
        Put(&s, c);
        break;
    }
  }
  dst[s.Count] = 0;
  // The NUL is counted, so an empty result returns 1, and 0 means that nothing was written.
  return s.Count + 1;
}

UINTN UnicodeSPrint(CHAR16 *dst, UINTN size, const CHAR16 *format, ...) {
  va_list args;
  va_start(args, format);
  UINTN n = UnicodeFormat(dst, size, format, args);
  va_end(args);
  return n;
}
