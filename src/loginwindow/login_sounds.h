// Spoken feedback of the Narrix pane: named recordings of "sound.efires" played through the firmware's audio
// protocol without blocking the run loop (sounds that arrive while one plays wait in a five-entry queue), and
// beeps through the beep generator or the audio protocol.
#pragma once

#include "efi/types.h"

struct Archive;
struct LoginWindow;
struct ORVEL_HD_AUDIO_PROTOCOL;

constexpr UINT32 kLWSoundQueueLength = 5;

struct LWSoundQueueEntry {
  const VOID *data;  // inside the sound archive; null for an empty entry
  UINTN size;
};

// The window's sound state; everything is made on first use.
struct LWSounds {
  ORVEL_HD_AUDIO_PROTOCOL *hdAudio;
  Archive *archive;
  volatile BOOLEAN busy;     // a sound is playing
  LWSoundQueueEntry *queue;  // kLWSoundQueueLength entries, oldest first
  EFI_EVENT playing;         // the completion event of the sound that plays or played last
  BOOLEAN hdAudioLookedUp;   // the audio device was looked for (found or not)
};

// How long the teardown waits for a sound that still plays.
constexpr UINT32 kLWSoundDrainMs = 10000;

// Hands the named sound to the audio protocol, or queues it while another plays. True when it was handed over
// or queued, or no name was given; false when it cannot be heard (no audio protocol, no sound archive, no
// such sound), so that the caller can beep instead.
BOOLEAN _LW_NarrixPlaySound(LoginWindow *lw, const CHAR8 *name);
// Beeps count times.
VOID _LW_Beep(LoginWindow *lw, UINT32 count);
// Cancels the completion of a sound still playing and releases the queue and the archive.
VOID _LW_SoundsDestroy(LoginWindow *lw);
