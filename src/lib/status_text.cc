/*
 * Finds the text of a status by table index: the error bit selects the table and the remaining
 * bits are the position in it. The entries must therefore stay in the numeric order of the codes.
 */
#include "lib/status_text.h"

namespace {

const CHAR16 *const kWarningTexts[] = {
    u"Success",
    u"Warning Unknown Glyph",
    u"Warning Delete Failure",
    u"Warning Write Failure",
    u"Warning Buffer Too Small",
};

const CHAR16 *const kErrorTexts[] = {
    nullptr,
    u"Load Error",
    u"Invalid Parameter",
    u"Unsupported",
    u"Bad Buffer Size",
    u"Buffer Too Small",
    u"Not Ready",
    u"Device Error",
    u"Write Protected",
    u"Out of Resources",
    u"Volume Corrupt",
    u"Volume Full",
    u"No Media",
    u"Media changed",
    u"Not Found",
    u"Access Denied",
    u"No Response",
    u"No mapping",
    u"Time out",
    u"Not started",
    u"Already started",
    u"Aborted",
    u"ICMP Error",
    u"TFTP Error",
    u"Protocol Error",
};

}  // namespace

const CHAR16 *EfiStatusText(EFI_STATUS status) {
  if (EFI_ERROR(status)) {
    EFI_STATUS code = status & ~kEfiErrorBit;
    // Error code 14 gives "Not Found"; codes past the table give null.
    return code < sizeof(kErrorTexts) / sizeof(kErrorTexts[0]) ? kErrorTexts[code] : nullptr;
  }
  return status < sizeof(kWarningTexts) / sizeof(kWarningTexts[0]) ? kWarningTexts[status] : nullptr;
}
