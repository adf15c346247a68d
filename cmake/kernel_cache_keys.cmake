# The keys kernel caches and RAM disks are signed with. The loader trusts the public keys of the PEM files in
# VELMAR_KERNEL_CACHE_KEYS, built into it as a generated table. By default that is a development pair made
# once, at the first configure of any preset, in build/keys/ (shared by every preset, so that what the host
# build signs the efi build's loader trusts); the host build signs the test kernel's caches with its private
# half, VELMAR_KERNEL_CACHE_SIGNING_KEY.
set(VELMAR_KEY_DIR ${VELMAR_ROOT}/build/keys CACHE PATH "Where the development signing keys are made")
set(VELMAR_DEV_KERNEL_CACHE_KEY ${VELMAR_KEY_DIR}/kernelcache-dev.key)
set(VELMAR_DEV_KERNEL_CACHE_PUBLIC ${VELMAR_KEY_DIR}/kernelcache-dev.pub.pem)
set(VELMAR_KERNEL_CACHE_KEYS ${VELMAR_DEV_KERNEL_CACHE_PUBLIC} CACHE STRING
    "PEM files (public keys, certificates or private keys) of the RSA keys kernel-cache signatures are checked with")
set(VELMAR_KERNEL_CACHE_SIGNING_KEY ${VELMAR_DEV_KERNEL_CACHE_KEY} CACHE FILEPATH
    "Private key (PEM) the test kernel's caches are signed with")
set(VELMAR_SIGNKEYS ${VELMAR_ROOT}/tools/signkeys/signkeys.py)

if(VELMAR_DEV_KERNEL_CACHE_PUBLIC IN_LIST VELMAR_KERNEL_CACHE_KEYS
   OR VELMAR_KERNEL_CACHE_SIGNING_KEY STREQUAL VELMAR_DEV_KERNEL_CACHE_KEY)
  file(MAKE_DIRECTORY ${VELMAR_KEY_DIR})
  # Presets may be configured side by side; the pair must be made once.
  file(LOCK ${VELMAR_KEY_DIR}/.lock GUARD PROCESS TIMEOUT 120)
  execute_process(
    COMMAND ${VELMAR_PYTHON} ${VELMAR_SIGNKEYS} generate --key ${VELMAR_DEV_KERNEL_CACHE_KEY}
            --public ${VELMAR_DEV_KERNEL_CACHE_PUBLIC} --bits 3072
    RESULT_VARIABLE result)
  file(LOCK ${VELMAR_KEY_DIR}/.lock RELEASE)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "could not make the development kernel-cache key pair in ${VELMAR_KEY_DIR}")
  endif()
endif()

set(VELMAR_TRUSTED_KEYS_SOURCE ${CMAKE_BINARY_DIR}/generated/trusted_keys_data.cc)
add_custom_command(
  OUTPUT ${VELMAR_TRUSTED_KEYS_SOURCE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND ${VELMAR_PYTHON} ${VELMAR_SIGNKEYS} embed --out ${VELMAR_TRUSTED_KEYS_SOURCE} ${VELMAR_KERNEL_CACHE_KEYS}
  DEPENDS ${VELMAR_SIGNKEYS} ${VELMAR_KERNEL_CACHE_KEYS}
  COMMENT "Building the trusted kernel-cache keys into the loader"
  VERBATIM)
