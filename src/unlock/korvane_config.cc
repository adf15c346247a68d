// No encrypted-root support yet: there is never a configuration, so the boot goes on unencrypted.
#include "unlock/korvane_config.h"

EFI_STATUS LoadKorvaneConfiguration(EFI_LOAD_FILE_PROTOCOL *, EFI_FILE_PROTOCOL *, bool) { return EFI_NOT_FOUND; }
