#include "common/event_protocol_stub.h"

namespace {

EFI_STATUS EFIAPI StubRegisterHandler(UINT32, ORVEL_EVENT_HANDLER, ORVEL_EVENT_HANDLE *, VOID *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI StubUnregisterHandler(ORVEL_EVENT_HANDLE) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI StubSetCursorPosition(const ORVEL_EVENT_POINT *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI StubSetEventName(ORVEL_EVENT_HANDLE, const CHAR8 *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI StubIsCapsLockOn(BOOLEAN *) { return EFI_UNSUPPORTED; }

constinit ORVEL_EVENT_PROTOCOL gStub = {kEventProtocolStubRevision, StubRegisterHandler, StubUnregisterHandler,
                                        StubSetCursorPosition, StubSetEventName, StubIsCapsLockOn};

}  // namespace

EFI_STATUS InstallEventProtocolStub(EFI_BOOT_SERVICES *bs) {
  if (!bs) return EFI_INVALID_PARAMETER;
  EFI_HANDLE handle = nullptr;
  return bs->InstallProtocolInterface(&handle, &gOrvelEventProtocolGuid, EFI_NATIVE_INTERFACE, &gStub);
}
