#!/usr/bin/python3
"""Records the Narrix pane's phrases with espeak-ng and packs them into sound.efires.

    make_sounds.py --out DIR [--preview DIR]

Every entry is a RIFF/WAVE file (16-bit mono PCM) titled through an INFO list ("INAM") with the short name of
its entry, so that the audio device can say which phrase it plays. "sound_SCREFIAudio.Beep" is a short tone
made here; the others are spoken. espeak-ng runs with fixed voice, speed and pitch, so the output is the same
on every run of the same espeak-ng.
"""
import argparse
import io
import math
import os
import struct
import subprocess
import sys
import tempfile
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "efires"))

import efires  # noqa: E402

PREFIX = "sound_SCREFIAudio."
PHRASES = {
    "NarrixOn": "Narrix is on.",
    "NarrixOff": "Narrix is off.",
    "Username": "User name.",
    "Password": "Password.",
    "UsernameOrPasswordIncorrect": "The user name or password is incorrect.",
}
RATE = 22050
ESPEAK = "espeak-ng"


def titled(frames, rate, title):
    """A WAVE file of 16-bit mono frames with an INFO list naming it."""
    name = title.encode("ascii") + b"\0"
    if len(name) & 1:
        name += b"\0"
    info = b"INFO" + b"INAM" + struct.pack("<I", len(name)) + name
    fmt = struct.pack("<HHIIHH", 1, 1, rate, rate * 2, 2, 16)
    chunks = (b"fmt " + struct.pack("<I", len(fmt)) + fmt +
              b"LIST" + struct.pack("<I", len(info)) + info +
              b"data" + struct.pack("<I", len(frames)) + frames + (b"\0" if len(frames) & 1 else b""))
    return b"RIFF" + struct.pack("<I", 4 + len(chunks)) + b"WAVE" + chunks


def spoken(text):
    """(16-bit mono frames, rate) of espeak-ng saying text."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "phrase.wav")
        subprocess.run([ESPEAK, "-v", "en-us", "-s", "160", "-p", "50", "-w", path, text], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with wave.open(path, "rb") as w:
            if w.getsampwidth() != 2 or w.getnchannels() != 1:
                raise SystemExit(f"espeak-ng wrote {w.getnchannels()} channels of {w.getsampwidth()} bytes")
            return w.readframes(w.getnframes()), w.getframerate()


def beep(milliseconds=60, hertz=880):
    count = RATE * milliseconds // 1000
    samples = []
    for i in range(count):
        envelope = min(1.0, i / 200, (count - i) / 200)
        samples.append(round(9000 * envelope * math.sin(2 * math.pi * hertz * i / RATE)))
    return struct.pack(f"<{count}h", *samples), RATE


def entries():
    out = []
    for short, text in PHRASES.items():
        frames, rate = spoken(text)
        out.append((PREFIX + short, titled(frames, rate, short)))
    frames, rate = beep()
    out.append((PREFIX + "Beep", titled(frames, rate, "Beep")))
    return out


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True)
    parser.add_argument("--preview")
    args = parser.parse_args(argv)
    made = entries()
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "sound.efires"), "wb") as f:
        f.write(efires.pack(made))
    if args.preview:
        os.makedirs(args.preview, exist_ok=True)
        for name, data in made:
            with open(os.path.join(args.preview, name + ".wav"), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
