# Secure Boot: quarn.signed.efi and BOOTX64.signed.efi, signed with sbsign, beside the unsigned binaries. The
# default pair is Debian OVMF's test key, which its Secure Boot variable store (OVMF_VARS_4M.snakeoil.fd)
# trusts. An encrypted key is decrypted into a copy in this build tree (never the source tree), with the
# passphrase VELMAR_SB_KEY_PASSPHRASE; an unencrypted one is used where it lies.
set(VELMAR_SB_KEY /usr/share/ovmf/PkKek-1-snakeoil.key CACHE FILEPATH "Private key (PEM) the EFI binaries are signed with")
set(VELMAR_SB_CERT /usr/share/ovmf/PkKek-1-snakeoil.pem CACHE FILEPATH "Certificate (PEM) of VELMAR_SB_KEY")
set(VELMAR_SB_KEY_PASSPHRASE snakeoil CACHE STRING "Passphrase of VELMAR_SB_KEY when it is encrypted")
find_program(VELMAR_SBSIGN sbsign REQUIRED)

file(READ ${VELMAR_SB_KEY} sb_key_head LIMIT 64)
if(sb_key_head MATCHES "ENCRYPTED")
  set(sb_signing_key ${CMAKE_BINARY_DIR}/secure-boot/signing.key)
  add_custom_command(
    OUTPUT ${sb_signing_key}
    COMMAND ${CMAKE_COMMAND} -E env VELMAR_SB_KEY_PASSPHRASE=${VELMAR_SB_KEY_PASSPHRASE}
            ${VELMAR_PYTHON} ${VELMAR_ROOT}/tools/signkeys/signkeys.py decrypt --key ${VELMAR_SB_KEY} --out ${sb_signing_key}
    DEPENDS ${VELMAR_SB_KEY} ${VELMAR_ROOT}/tools/signkeys/signkeys.py
    COMMENT "Decrypting the Secure Boot signing key into the build tree"
    VERBATIM)
else()
  set(sb_signing_key ${VELMAR_SB_KEY})
endif()

# Each signed copy is checked like the binary itself and must verify against the certificate.
function(velmar_secure_boot_sign target signed_name)
  set(signed ${CMAKE_BINARY_DIR}/${signed_name})
  add_custom_command(
    OUTPUT ${signed}
    COMMAND ${VELMAR_SBSIGN} --key ${sb_signing_key} --cert ${VELMAR_SB_CERT} --output ${signed} $<TARGET_FILE:${target}>
    COMMAND ${VELMAR_PYTHON} ${VELMAR_ROOT}/tools/pecheck/pecheck.py --sbverify-cert ${VELMAR_SB_CERT} ${signed}
    DEPENDS ${target} ${sb_signing_key} ${VELMAR_SB_CERT} ${VELMAR_ROOT}/tools/pecheck/pecheck.py
    COMMENT "Signing ${signed_name} for Secure Boot"
    VERBATIM)
  add_custom_target(${target}_signed ALL DEPENDS ${signed})
endfunction()

velmar_secure_boot_sign(quarn quarn.signed.efi)
velmar_secure_boot_sign(companion BOOTX64.signed.efi)
