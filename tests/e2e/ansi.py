"""Turns a terminal's byte stream (the firmware console on the serial port) into plain text.

The firmware's terminal driver draws with VT100/ANSI control sequences: colours, cursor positioning, screen
clears. They are dropped. Where the screen would show text on another line, or text written over the line's
own text, the plain text starts a new line: a cursor move to another row or back to an earlier column, a
clear, a lone carriage return. A move forward on the same row (a line editor echoing each key) joins the text.
Line ends become "\\n"; other control characters go.
Works on chunks, so a sequence or a UTF-8 character split across two reads is still recognised.
"""
import codecs

ESC = "\x1b"
_TEXT, _ESC, _CSI, _STRING, _STRING_ESC, _ESC_INTERMEDIATE = range(6)
_CURSOR_POSITION = set("Hf")


class AnsiStripper:
    def __init__(self):
        self._decoder = codecs.getincrementaldecoder("utf-8")(errors="replace")
        self._state = _TEXT
        self._params = []
        self._line_has_text = False
        self._pending_cr = False
        self._returned = False
        # Where the terminal's cursor is, as far as we can tell (1-based; None: not known yet).
        self._row = None
        self._col = None

    def feed(self, data: bytes) -> str:
        return self._process(self._decoder.decode(data))

    def finish(self) -> str:
        """Text still held back at the end of the stream (an unfinished sequence is dropped)."""
        text = self._process(self._decoder.decode(b"", final=True))
        if self._pending_cr:
            self._pending_cr = False
        self._state = _TEXT
        return text

    def _break_line(self, out):
        if self._line_has_text:
            out.append("\n")
            self._line_has_text = False

    def _new_line(self, out):
        self._returned = False
        out.append("\n")
        self._line_has_text = False
        self._row = None if self._row is None else self._row + 1
        self._col = 1

    def _text(self, out, ch):
        if self._returned:
            self._returned = False
            self._break_line(out)
            self._col = None if self._col is None else 1
        out.append(ch)
        self._line_has_text = True
        if self._col is not None:
            self._col = (self._col + 8) // 8 * 8 + 1 if ch == "\t" else self._col + 1

    def _control_sequence(self, out, final):
        params = "".join(self._params)
        if final in _CURSOR_POSITION or final == "d":
            try:
                numbers = [int(n) if n else 1 for n in params.split(";")] if params else [1]
            except ValueError:
                return  # private forms such as ESC [ = 3 h are not positions
            self._returned = False
            row = numbers[0]
            col = numbers[1] if final != "d" and len(numbers) > 1 else (1 if final != "d" else self._col)
            if self._row is None or row != self._row or (col is not None and self._col is not None
                                                         and col < self._col):
                self._break_line(out)
            self._row, self._col = row, col
        elif final == "J":
            self._break_line(out)

    def _process(self, text):
        out = []
        for ch in text:
            state = self._state
            if state == _TEXT:
                if self._pending_cr:
                    self._pending_cr = False
                    if ch == "\n":
                        self._new_line(out)
                        continue
                    self._returned = True  # a lone carriage return: text that follows overwrites this line
                if ch == ESC:
                    self._state = _ESC
                elif ch == "\r":
                    self._pending_cr = True
                elif ch == "\n":
                    self._new_line(out)
                elif ch == "\x9b":
                    self._state, self._params = _CSI, []
                elif ch != "\t" and (ord(ch) < 0x20 or 0x7F <= ord(ch) < 0xA0):
                    pass
                else:
                    self._text(out, ch)
            elif state == _ESC:
                if ch == "[":
                    self._state, self._params = _CSI, []
                elif ch in "]PX^_":
                    self._state = _STRING  # OSC, DCS and friends run to BEL or ESC \
                elif "\x20" <= ch <= "\x2f":
                    self._state = _ESC_INTERMEDIATE  # for example ESC ( B, a character set choice
                elif ch == ESC:
                    pass
                else:
                    self._state = _TEXT  # a two-character sequence such as ESC 7 or ESC c
                    if ch == "c":
                        self._break_line(out)
            elif state == _CSI:
                if "\x40" <= ch <= "\x7e":
                    self._state = _TEXT
                    self._control_sequence(out, ch)
                elif ch == ESC:
                    self._state = _ESC
                elif "\x20" <= ch <= "\x3f":
                    self._params.append(ch)
                else:
                    self._state = _TEXT  # a malformed sequence: drop what was gathered
            elif state == _ESC_INTERMEDIATE:
                if not ("\x20" <= ch <= "\x2f"):
                    self._state = _TEXT
            elif state == _STRING:
                if ch == "\x07":
                    self._state = _TEXT
                elif ch == ESC:
                    self._state = _STRING_ESC
            elif state == _STRING_ESC:
                self._state = _TEXT if ch == "\\" else _STRING
        return "".join(out)


def strip(data: bytes) -> str:
    """The plain text of a whole captured stream."""
    s = AnsiStripper()
    return s.feed(data) + s.finish()
