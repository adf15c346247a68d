# The boot screen's built-in images: drawn by assets/boot_images/make_boot_images.py (Pillow) and packed by our own
# LZVN and LZSS encoders into a C++ table at build time, in every build. The packer is compiled here for the
# machine doing the build, from the encoder and decoder sources alone, so the firmware build (whose compiler makes
# UEFI objects) and the host build (whose lzcodec tool links the loader this table belongs to) make it the same way.
set(VELMAR_HOST_LZCODEC ${CMAKE_BINARY_DIR}/host-tools/lzcodec)
set(VELMAR_HOST_LZCODEC_SOURCES
    ${VELMAR_ROOT}/tools/lzcodec/lzcodec.cc ${VELMAR_ROOT}/tools/lzcodec/lzss_encode.cc
    ${VELMAR_ROOT}/tools/lzcodec/lzvn_encode.cc ${VELMAR_ROOT}/src/kernel/lzss.cc ${VELMAR_ROOT}/src/kernel/lzvn.cc)
find_program(VELMAR_HOST_CXX NAMES clang++ c++ REQUIRED NO_CMAKE_FIND_ROOT_PATH)
add_custom_command(
  OUTPUT ${VELMAR_HOST_LZCODEC}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host-tools
  COMMAND ${VELMAR_HOST_CXX} -std=c++20 -O2 -I${VELMAR_ROOT}/tools -I${VELMAR_ROOT}/src -I${VELMAR_ROOT}/include
          ${VELMAR_HOST_LZCODEC_SOURCES} -o ${VELMAR_HOST_LZCODEC}
  DEPENDS ${VELMAR_HOST_LZCODEC_SOURCES}
  COMMENT "Building the packer for the built-in boot images"
  VERBATIM)

set(VELMAR_BOOT_IMAGES_SOURCE ${CMAKE_BINARY_DIR}/generated/boot_images_data.cc)
add_custom_command(
  OUTPUT ${VELMAR_BOOT_IMAGES_SOURCE}
  COMMAND ${VELMAR_PYTHON} ${VELMAR_ROOT}/assets/boot_images/make_boot_images.py --lzcodec ${VELMAR_HOST_LZCODEC}
          --out ${VELMAR_BOOT_IMAGES_SOURCE}
  DEPENDS ${VELMAR_ROOT}/assets/boot_images/make_boot_images.py ${VELMAR_HOST_LZCODEC}
  COMMENT "Drawing and packing the built-in boot images"
  VERBATIM)
