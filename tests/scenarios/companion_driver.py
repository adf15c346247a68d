"""The companion as a firmware driver on QEMU (a scenario's "CompanionDriver": true).

Its first start, as the boot application, writes "Driver0000" and "DriverOrder" naming the driver image on its own
ESP (machine.plist "InstallAsDriver"); OVMF's boot manager then starts that driver on every later start of the
same machine before any boot option, as the maker's firmware has its protocols on every start, so that a loader
OVMF starts by itself (a "BootNext" after a reset) finds them too.
"""
import pathlib

DRIVER_BUILD = "companion-driver.efi"
DRIVER_PATH = "EFI/velmar/companion-driver.efi"


def wanted(scenario):
    return bool(scenario.get("CompanionDriver"))


def driver_file(efi_build):
    path = pathlib.Path(efi_build) / DRIVER_BUILD if efi_build else None
    return path if path is not None and path.is_file() else None


def plist_keys(scenario):
    """The machine description's key that has the first start write the driver option."""
    return {"InstallAsDriver": "\\" + DRIVER_PATH.replace("/", "\\")} if wanted(scenario) else {}
