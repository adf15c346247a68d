"""UEFI status codes by name and by value, for reports and expectations."""

ERROR_BIT = 1 << 63

_ERRORS = ["LOAD_ERROR", "INVALID_PARAMETER", "UNSUPPORTED", "BAD_BUFFER_SIZE", "BUFFER_TOO_SMALL", "NOT_READY",
           "DEVICE_ERROR", "WRITE_PROTECTED", "OUT_OF_RESOURCES", "VOLUME_CORRUPTED", "VOLUME_FULL", "NO_MEDIA",
           "MEDIA_CHANGED", "NOT_FOUND", "ACCESS_DENIED", "NO_RESPONSE", "NO_MAPPING", "TIMEOUT", "NOT_STARTED",
           "ALREADY_STARTED", "ABORTED", "ICMP_ERROR", "TFTP_ERROR", "PROTOCOL_ERROR", "INCOMPATIBLE_VERSION",
           "SECURITY_VIOLATION", "CRC_ERROR", "END_OF_MEDIA", None, None, "END_OF_FILE", "INVALID_LANGUAGE",
           "COMPROMISED_DATA", "IP_ADDRESS_CONFLICT", "HTTP_ERROR"]
_WARNINGS = ["WARN_UNKNOWN_GLYPH", "WARN_DELETE_FAILURE", "WARN_WRITE_FAILURE", "WARN_BUFFER_TOO_SMALL",
             "WARN_STALE_DATA", "WARN_FILE_SYSTEM", "WARN_RESET_REQUIRED"]

BY_NAME = {"EFI_SUCCESS": 0}
BY_NAME.update({f"EFI_{n}": ERROR_BIT | (i + 1) for i, n in enumerate(_ERRORS) if n})
BY_NAME.update({f"EFI_{n}": i + 1 for i, n in enumerate(_WARNINGS)})
BY_VALUE = {v: k for k, v in BY_NAME.items()}


def value(status):
    """A status given as a name ("EFI_ABORTED") or a number."""
    if isinstance(status, int) and not isinstance(status, bool):
        return status
    if isinstance(status, str):
        if status in BY_NAME:
            return BY_NAME[status]
        try:
            return int(status, 0)
        except ValueError:
            pass
    raise ValueError(f"not a UEFI status: {status!r}")


def name(status):
    return BY_VALUE.get(status, f"{status:#x}")


def from_text(text):
    """The status behind a firmware's printed status text ("Aborted", "Not Found", "Volume Corrupt"), or None."""
    key = "".join(c for c in text.lower() if c.isalpha())
    if not key:
        return None
    keys = {n[4:].replace("_", "").lower(): v for n, v in BY_NAME.items()}
    if key in keys:
        return keys[key]
    prefixed = [v for k, v in keys.items() if k.startswith(key)]
    return prefixed[0] if len(prefixed) == 1 else None
