#include "companion/ui_scale_variable.h"

#include "common/display_density.h"
#include "efi/graphics_output.h"
#include "lib/console.h"
#include "platform/settings.h"

void SetUIScaleFromGraphicsMode(EFI_SYSTEM_TABLE *st) {
  EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = nullptr;
  if (EFI_ERROR(st->BootServices->HandleProtocol(st->ConsoleOutHandle, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                                                 reinterpret_cast<void **>(&gop))) &&
      EFI_ERROR(st->BootServices->LocateProtocol(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr,
                                                 reinterpret_cast<void **>(&gop))))
    return;
  if (!gop || !gop->Mode || !gop->Mode->Info) return;
  const UINT32 width = gop->Mode->Info->HorizontalResolution, height = gop->Mode->Info->VerticalResolution;
  UINT8 scale = DisplayDensityScale(width, height);
  if (scale < 2) return;
  UINT8 given = 0;
  UINTN size = sizeof given;
  if (st->RuntimeServices->GetVariable(u"UIScale", &kOrvelFirmwareVariableGuid, nullptr, &size, &given) !=
      EFI_NOT_FOUND)
    return;
  if (!EFI_ERROR(st->RuntimeServices->SetVariable(u"UIScale", &kOrvelFirmwareVariableGuid, kUIScaleAttributes,
                                                  sizeof scale, &scale)))
    ConsolePrint("companion: double density for the %dx%d screen (UIScale 2)\n", width, height);
}
