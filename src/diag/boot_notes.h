// The boot notes and the entropy seed handed to the kernel.
#pragma once

void WriteBootNotesAndEntropySeed();
