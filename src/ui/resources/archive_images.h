// Pictures from resource archives: PNG entries decoded through the firmware's image-conversion protocol, the
// double-size variant ("name@2x.png") at double density or the single-size image doubled, and views and
// buttons made straight from archive images.
#pragma once

#include "efi/types.h"
#include "ui/drawing/geometry.h"
#include "ui/drawing/view.h"
#include "ui/resources/resource_archive.h"
#include "ui/widgets/push_button.h"

// The end marker of a view list given to LWSetViewsToVisible.
#define LW_VIEW_LIST_END (reinterpret_cast<DUView *>(1))

// Longest composed "@2x" name, with its NUL.
constexpr UINTN kArchiveHiDPINameSize = 104;

// The decoded entry: pixels (a pool block the caller frees), size record and byte size. 0 or 1.
UINTN _ArchiveCopyPNGImage(const Archive *archive, const CHAR8 *name, DUPixel **pixels, DUSize *size,
                           UINTN *byteSize, BOOLEAN reportMissing);
// At double density _ArchiveCopyPNGImage_HiDPI, otherwise _ArchiveCopyPNGImage.
UINTN ArchiveCopyPNGImage(const Archive *archive, const CHAR8 *name, DUPixel **pixels, DUSize *size,
                          UINTN *byteSize, BOOLEAN reportMissing);
// The stored "@2x" variant of a "name.ext" entry, else the entry itself doubled. 0 or nonzero.
UINTN _ArchiveCopyPNGImage_HiDPI(const Archive *archive, const CHAR8 *name, DUPixel **pixels, DUSize *size,
                                 UINTN *byteSize);
// The entry decoded and doubled by HiDPIScale2x. 0, or the failing step's code.
UINTN _ArchiveCopyPNGImage_Scale2x(const Archive *archive, const CHAR8 *name, DUPixel **pixels, DUSize *size,
                                   UINTN *byteSize);
// Each source pixel becomes a 2 x 2 block of itself. The new pixels are a pool block the caller frees. 0 or 1.
UINTN HiDPIScale2x(const DUPixel *pixels, DUSize size, DUPixel **doubled, DUSize *doubledSize);
// The archive that DUCursorCreate loads its named pointer images from (null: none, DUCursorCreate finds none).
// Borrowed: it must outlive the setting.
VOID ArchiveSetCursorImages(const Archive *archive);
// Decodes PNG data through the image-conversion protocol; the first decoder that accepts is kept for the
// calls after. 0, 1, or the protocol's error. byteSize is height x width x 4.
EFI_STATUS LWPixelBufferFromPNGData(const VOID *data, UINTN length, DUPixel **pixels, DUSize *size, UINTN *byteSize);
// Drops the decoder kept by LWPixelBufferFromPNGData (its machine is gone).
VOID LWPixelBufferForgetDecoder();

// A new view at 0,0 showing the image at its size, or null.
DUView *ArchiveViewCreateWithOptions(const Archive *archive, const CHAR8 *name);
// Puts the named image into the view, which must have its size; the view's previous pixels are freed. 0 or 1.
UINTN ArchiveViewSwapWithImage(const Archive *archive, DUView *view, const CHAR8 *name);
// A push button from the up, selected and down images with the callback registered, or null.
DUView *ArchiveButtonCreate(const Archive *archive, const CHAR8 *upImage, const CHAR8 *selectedImage,
                            const CHAR8 *downImage, ButtonAction callback, VOID *context);
// Sets the visibility of each view of the list (null slots skipped) up to LW_VIEW_LIST_END; a failure is
// logged with the label ("no id" without one) and the walk goes on. The last error, or 0.
EFI_STATUS LWSetViewsToVisible(DUView *const *views, BOOLEAN visible, const CHAR8 *label);
