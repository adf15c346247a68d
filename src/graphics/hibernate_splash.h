// The screen during a hibernation resume: the preview picture of the sleeping system (or the boot logo), and
// the row of progress cells while the image is read.
#pragma once

#include "efi/types.h"

constexpr UINTN kProgressCells = 19;
constexpr UINTN kProgressCellWidth = 7;
constexpr UINTN kProgressCellHeight = 16;
constexpr UINTN kProgressCellSpacing = 10;
constexpr UINTN kProgressRight = 190;   // the row starts this far left of the right edge
constexpr UINTN kProgressBottom = 97;   // and this far above the bottom
// Screen samples kept per cell: one byte for each partly covered position of the cell's shape.
constexpr UINTN kProgressSamplesPerCell = 38;
constexpr UINTN kProgressSampleBytes = kProgressCells * kProgressSamplesPerCell;

// Connects the display (unless skip_connect), opens the boot graphics and shows image `index` of the
// preview (exactly when `exact`, else dimmed and blurred) when there is one and the graphics driver's restore
// status allows it; otherwise, outside verbose mode, the boot logo. True when the preview was shown.
bool SplashPreview(const UINT8 *preview, UINTN preview_size, UINT32 index, bool exact, bool skip_connect);

// Draws the 19 cells (the first in grey 174, the rest in 92), keeping the screen under their soft edges in
// `samples` (kProgressSampleBytes). Nothing without a frame buffer of at least 16 bits per pixel.
void ProgressInit(UINT8 *samples, UINTN samples_size);
// Redraws cells first to count (count at most 18): those below count in grey 230, cell count in 174.
void ProgressUpdate(UINT8 *samples, UINTN samples_size, UINTN first, UINTN count);
