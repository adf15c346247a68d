#include "diag/boot_notes.h"

void WriteBootNotesAndEntropySeed() {}
