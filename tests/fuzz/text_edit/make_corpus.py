#!/usr/bin/python3
"""Seeds of the text-editing target: a field byte, a frame byte and an options byte, then (HID usage, modifier
byte) pairs, where modifier 0xFF inserts units into the text input and 0xFE runs a field action."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))

# Field byte.
RECOVERY, FORCE_CAPS, GLYPHS, SELECT_ALL, PREFILL, FOCUS, DOUBLE, OFF_SCREEN = 1, 2, 4, 8, 16, 32, 64, 128
# Frame byte: width 4 + low five bits, a light cursor, height by the top two.
LIGHT, H17, H34, H6, H1 = 0x20, 0x00, 0x40, 0x80, 0xC0
# Options byte.
PLACEHOLDER, DISABLED, CAPS_ON, CALLBACK, CUT_LAYOUT, NO_LAYOUT, ARCHIVE, VIA_SCREEN = 1, 2, 4, 8, 16, 32, 64, 128

SHIFT, COMMAND = 0x02, 0x08
BACKSPACE, LEFT, RIGHT, UP, DOWN, MINUS, GRAVE, BACKSLASH, QUOTE = 0x2A, 0x50, 0x4F, 0x52, 0x51, 0x2D, 0x35, 0x31, 0x34
NON_US_BACKSLASH, F1 = 0x64, 0x3A
INSERT, ACTION = 0xFF, 0xFE

# Field actions: (usage, 0xFE) with the action in the low four bits and its argument in the high four.
(SELECT, CAPS_TOGGLE, SET_FOCUS, ADVANCE, SET_LAYOUT, SET_ENABLED, ZERO_OUT, SET_RECOVERY, SET_GLYPHS, SET_FORCE_CAPS,
 WIDTH, GET_PASSWORD, IS_EMPTY, SET_DOUBLE, SET_VIA_SCREEN, REDRAW) = range(16)


def act(which, arg=0):
    return (which | arg << 4, ACTION)


def letters(text):
    return [0x04 + ord(c) - ord("a") for c in text]


def seed(field, frame, options, *steps):
    out = bytes([field, frame, options])
    for usage, mods in steps:
        out += bytes([usage, mods])
    return out


def keys(usages, mods=0):
    return [(u, mods) for u in usages]


W = 30  # a 34-pixel field: room for five dots, the caps-lock sign at its right

SEEDS = {
    "typing": seed(0, W, 0, *keys(letters("password")), (0x1E, SHIFT), (BACKSPACE, 0), (LEFT, 0), (LEFT, 0),
                   (0x04, 0), (UP, 0), (DOWN, 0), (RIGHT, 0), (NON_US_BACKSLASH, 0), (F1, 0)),
    "select_all": seed(0, W, CALLBACK, *keys(letters("ab")), (0x04, COMMAND), (0x16, 0), (0x14, COMMAND),
                       (0x16, COMMAND), act(SELECT), (0x05, 0)),
    "recovery": seed(RECOVERY | FORCE_CAPS | GLYPHS, W | H34, ARCHIVE, *keys(letters("abcdefghijklmnopqrstuvwxyz")),
                     (BACKSPACE, 0), (BACKSPACE, 0), (MINUS, 0), (MINUS, 0), (LEFT, 0), (0x1E, 0)),
    "recovery_lower": seed(RECOVERY, W, 0, *keys(letters("abcd")), (0x1F, 0), (MINUS, 0), (BACKSPACE, 0),
                           (QUOTE, 0), (QUOTE, 0)),
    "surrogates": seed(SELECT_ALL | GLYPHS, W, ARCHIVE, (GRAVE, 0), (BACKSLASH, 0), (LEFT, 0), (RIGHT, 0),
                       (BACKSPACE, 0), (GRAVE, 0), (BACKSLASH, 0), (3, INSERT), (2, INSERT), (LEFT, 0),
                       (BACKSPACE, 0), act(WIDTH, 9)),
    "dead_keys": seed(0, W, 0, (QUOTE, 0), (0x08, 0), (QUOTE, 0), (QUOTE, 0), (0x2C, 0), (0x08, SHIFT)),
    # from 1020 units: the text fills and further keys are ignored
    "full": seed(PREFILL, W, 0, *keys([0x04] * 6), (1, INSERT), (BACKSPACE, 0), (2, INSERT), (1, INSERT), (UP, 0),
                 (0x05, 0), (BACKSPACE, 0), (GRAVE, 0), (BACKSLASH, 0)),
    # Focused on the screen: keys through the responders, the cursor blinking between them, caps lock's sign.
    "focus_blink": seed(FOCUS, W | LIGHT, VIA_SCREEN | CALLBACK, (0x04, 0), act(ADVANCE, 5), act(ADVANCE, 0), (0x05, 0),
                        act(ADVANCE, 15), act(SET_FOCUS, 0), (0x06, 0), act(SET_FOCUS, 1), (0x07, 0)),
    "caps_lock": seed(FOCUS, W, CAPS_ON | PLACEHOLDER, (0x04, 0), act(CAPS_TOGGLE), (0x04, 0), act(SET_FORCE_CAPS, 1),
                      (0x05, 0), act(SET_FORCE_CAPS, 0), act(CAPS_TOGGLE), (0x06, 0), act(ZERO_OUT, 1)),
    "glyphs_double": seed(GLYPHS | DOUBLE | FOCUS, W | H34, ARCHIVE | PLACEHOLDER, *keys(letters("ab"), SHIFT),
                          (MINUS, 0), (GRAVE, 0), (BACKSLASH, 0), act(SELECT), act(REDRAW, 1), act(WIDTH, 0),
                          act(SET_DOUBLE, 0), (0x04, SHIFT)),
    "layouts": seed(0, W, CALLBACK, *keys(letters("ab")), act(SET_LAYOUT, 1), *keys(letters("cd")), act(SET_LAYOUT, 2),
                    (0x04, 0), act(SET_LAYOUT, 0), (0x04, 0), act(GET_PASSWORD, 0), act(GET_PASSWORD, 3),
                    act(IS_EMPTY)),
    "cut_layout": seed(RECOVERY, W, CUT_LAYOUT, *keys(letters("ab")), (BACKSPACE, 0), (QUOTE, 0)),
    "disabled_off_screen": seed(OFF_SCREEN | FOCUS, W | H6, DISABLED, *keys(letters("ab")), act(SET_ENABLED, 1),
                                (0x04, 0), act(SET_FOCUS, 0), act(SET_RECOVERY, 1), (0x04, SHIFT),
                                act(SET_GLYPHS, 1), act(REDRAW, 1)),
    "tiny_field": seed(SELECT_ALL, 0 | H1, PLACEHOLDER, *keys(letters("abcdef")), act(SELECT), (0x04, 0),
                       act(SET_VIA_SCREEN, 1), (0x05, 0)),
}


def main():
    corpus = os.path.join(HERE, "corpus")
    os.makedirs(corpus, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(corpus, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
