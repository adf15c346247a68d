# Compile options for everything that runs inside firmware (the loader and the companion):
# freestanding C++ with the loader's own runtime, in both builds.
add_library(velmar_freestanding INTERFACE)
target_compile_options(velmar_freestanding INTERFACE
  -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics -nostdinc++
  -fno-strict-aliasing -Wall -Wextra -Wno-unused-parameter)
target_include_directories(velmar_freestanding INTERFACE ${VELMAR_ROOT}/include ${VELMAR_ROOT}/src)
# Code that calls into the loader (tests, simfw, tools) sees its headers but keeps its own, hosted options.
add_library(velmar_loader_headers INTERFACE)
target_include_directories(velmar_loader_headers INTERFACE ${VELMAR_ROOT}/include ${VELMAR_ROOT}/src)

if(VELMAR_EFI)
  target_compile_options(velmar_freestanding INTERFACE
    -mno-red-zone -fno-stack-protector -mno-stack-arg-probe -fno-asynchronous-unwind-tables
    -Werror=global-constructors -D__VELMAR_EFI__=1)
endif()

# The link of a UEFI image of the given PE subsystem (its linker name and number), and the check of what came out.
function(velmar_efi_image target entry subsystem number)
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE CXX RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  get_target_property(suffix ${target} SUFFIX)
  if(NOT suffix)
    set_target_properties(${target} PROPERTIES SUFFIX .efi)
  endif()
  target_link_options(${target} PRIVATE
    /subsystem:${subsystem} /entry:${entry} /nodefaultlib /machine:x64 /opt:ref /debug:none)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${VELMAR_PYTHON} ${VELMAR_ROOT}/tools/pecheck/pecheck.py $<TARGET_FILE:${target}> --subsystem ${number}
    COMMENT "Checking $<TARGET_FILE_NAME:${target}> is a PE32+ ${subsystem} without imports")
endfunction()

function(velmar_efi_application target entry)
  velmar_efi_image(${target} ${entry} efi_application 10)
endfunction()

# A boot-service driver: it stays resident after its entry returns success.
function(velmar_efi_driver target entry)
  velmar_efi_image(${target} ${entry} efi_boot_service_driver 11)
endfunction()
