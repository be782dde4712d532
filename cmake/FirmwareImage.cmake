# Builds the firmware images (PE/COFF .efi files) with clang++-14 and lld-link-14 through custom
# commands, beside a project whose own compiler is the host g++.
#
#   include(cmake/FirmwareImage.cmake)
#   add_firmware_image(NAME board_pei ARCH IA32 ENTRY BoardPeiEntry
#                      SOURCES pei/board_pei.cpp common/board_hook.cpp ...
#                      [INCLUDE_DIRS dir ...])
#
# Produces ${CMAKE_BINARY_DIR}/firmware/<NAME>.efi, built by the target <NAME>_efi (part of `all`),
# and beside it <NAME>.debug, its debug companion: the same objects linked a second time with their
# DWARF kept (/debug:dwarf), for gdb and for line coverage. The objects carry DWARF either way; the
# image's link drops it, so the image is what it would be without -gdwarf, and both links lay out the
# same code and data at the same addresses (cmake/FirmwareCompanion.cmake; checked by the
# debug_companion test).
# Test images (the hostile drivers of tests/hostile) pass TEST_IMAGE and OUTPUT_DIR: they are built
# the same way but stay out of the firmware directory and of `firmware_images`; SUBSYSTEM and
# LINK_OPTIONS change how such an image is linked.
# The repository root is always on the include path, so sources write #include "common/hw.h".
# common/fw/hw_x86.cpp (port, MSR and memory access instructions) and common/fw/runtime.cpp
# (memcpy, memset, memmove, memcmp) are added to every image. ENTRY is an extern "C" function.
#
# The target `firmware_images` builds every image and, when one was built anew, prints a table of
# their sizes (kept in ${CMAKE_BINARY_DIR}/firmware/image_sizes.txt).
#
#   add_firmware_image_check(TEST_NAME firmware_image_headers [IMAGES name:ARCH[:MAXBYTES] ...])
#
# registers two ctest tests on ${CMAKE_BINARY_DIR}/firmware: TEST_NAME runs scripts/check-images.sh
# on the images (default: the board's four, each within a budget of 4096 bytes),
# TEST_NAME_rejects_other_arch checks that the same
# images are refused when the other architecture is asked for. The images are built by the normal
# build; the tests only inspect them.

include_guard(GLOBAL)

if(CMAKE_VERSION VERSION_LESS 3.20)
  message(FATAL_ERROR "FirmwareImage.cmake needs CMake 3.20 or newer (DEPFILE with Makefiles)")
endif()
# Ninja: read the compiler's depfiles with paths as written (recorded with the functions below).
cmake_policy(SET CMP0116 NEW)

get_filename_component(_firmware_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set_property(GLOBAL PROPERTY FIRMWARE_IMAGE_ROOT "${_firmware_root}")

find_program(FIRMWARE_CXX NAMES clang++-14 DOC "C++ compiler for the firmware images")
find_program(FIRMWARE_LINKER NAMES lld-link-14 DOC "PE/COFF linker for the firmware images")
find_program(FIRMWARE_READOBJ NAMES llvm-readobj-14 DOC "Object reader used by the image check")
foreach(_tool FIRMWARE_CXX FIRMWARE_LINKER FIRMWARE_READOBJ)
  if(NOT ${_tool})
    message(FATAL_ERROR "${_tool} not found (clang++-14, lld-link-14, llvm-readobj-14 from the "
                        "clang-14, lld-14 and llvm-14 packages): run scripts/install-deps.sh")
  endif()
endforeach()

# Freestanding: no library, exceptions, RTTI or static constructors. -ffreestanding implies
# -fno-builtin in clang, which keeps the optimizer from turning loops into library calls.
# -mgeneral-regs-only keeps code out of SSE/x87 registers: early PEI may run before SSE is enabled,
# and SMI handlers must not disturb the vector state of the code they interrupted.
# -ffunction-sections/-fdata-sections let the linker drop what no entry point reaches.
# -Oz -flto: the images are built for size (flash and SMRAM are small); link-time optimization
# lets the hardware primitives and small helpers inline across files (the primitives are written
# for that: every asm statement clobbers memory).
# -gdwarf: line tables and types for the debug companions; the image's own link leaves them out.
# A global with a destructor would need atexit, which no image has: -Werror=exit-time-destructors.
# (Global properties, not variables, so every directory of the project sees the same values.)
set(_firmware_werror)
if(BOARD_WERROR)
  set(_firmware_werror -Werror)
endif()
set_property(GLOBAL PROPERTY FIRMWARE_CXX_FLAGS
    -std=gnu++20 -ffreestanding -fno-exceptions -fno-rtti -fshort-wchar -mno-red-zone
    -mno-stack-arg-probe -fno-threadsafe-statics -mgeneral-regs-only
    -ffunction-sections -fdata-sections -Oz -flto -gdwarf -Wall ${_firmware_werror}
    -Werror=global-constructors -Werror=exit-time-destructors)
# /dll with /entry gives a relocatable image whose entry point is ours, with no C runtime startup.
# (lld-link 14 always writes an import library for /dll; /implib puts it with the objects.)
# /timestamp:0: a fixed header time stamp, so a rebuild gives the same bytes.
set_property(GLOBAL PROPERTY FIRMWARE_LINK_FLAGS
    /subsystem:efi_boot_service_driver /nodefaultlib /dll /timestamp:0)
set_property(GLOBAL PROPERTY FIRMWARE_RUNTIME_SOURCES
    "${_firmware_root}/common/fw/hw_x86.cpp"
    "${_firmware_root}/common/fw/runtime.cpp")

if(NOT TARGET firmware_images)
  # The table is a file made from the images: a build with nothing to do prints nothing.
  set(_sizes "${CMAKE_BINARY_DIR}/firmware/image_sizes.txt")
  add_custom_command(
    OUTPUT "${_sizes}"
    COMMAND "${CMAKE_COMMAND}"
            "-DIMAGES=$<JOIN:$<TARGET_PROPERTY:firmware_images,FIRMWARE_IMAGE_FILES>,|>"
            "-DOUT=${_sizes}" -P "${CMAKE_CURRENT_LIST_DIR}/FirmwareImageSizes.cmake"
    DEPENDS "$<TARGET_PROPERTY:firmware_images,FIRMWARE_IMAGE_FILES>"
            "${CMAKE_CURRENT_LIST_DIR}/FirmwareImageSizes.cmake" "${CMAKE_CURRENT_LIST_DIR}/PeRead.cmake"
    COMMENT "Firmware image sizes"
    VERBATIM COMMAND_EXPAND_LISTS)
  add_custom_target(firmware_images DEPENDS "${_sizes}")
endif()

function(add_firmware_image)
  cmake_parse_arguments(PARSE_ARGV 0 FW "TEST_IMAGE" "NAME;ARCH;ENTRY;OUTPUT_DIR;SUBSYSTEM"
                        "SOURCES;INCLUDE_DIRS;LINK_OPTIONS")
  if(FW_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "add_firmware_image: unknown arguments ${FW_UNPARSED_ARGUMENTS}")
  endif()
  foreach(_required NAME ARCH ENTRY SOURCES)
    if(NOT FW_${_required})
      message(FATAL_ERROR "add_firmware_image: ${_required} is required")
    endif()
  endforeach()

  if(FW_ARCH STREQUAL "IA32")
    set(_target i686-unknown-windows)
    # Executes in place from flash: sections stay at their file offsets. /driver only silences
    # lld's warning about a small /align (the image bytes are the same with and without it).
    set(_link_arch /machine:x86 /align:32 /filealign:32 /driver)
  elseif(FW_ARCH STREQUAL "X64")
    set(_target x86_64-unknown-windows)
    # Loaded into memory by the core, so sections keep page alignment there; in the file they
    # are packed at 32 bytes, which leaves no 512-byte padding behind each section.
    set(_link_arch /machine:x64 /filealign:32)
  else()
    message(FATAL_ERROR "add_firmware_image(${FW_NAME}): ARCH must be IA32 or X64, not '${FW_ARCH}'")
  endif()

  get_property(_root GLOBAL PROPERTY FIRMWARE_IMAGE_ROOT)
  get_property(_cxx_flags GLOBAL PROPERTY FIRMWARE_CXX_FLAGS)
  get_property(_link_flags GLOBAL PROPERTY FIRMWARE_LINK_FLAGS)
  if(FW_SUBSYSTEM)
    list(TRANSFORM _link_flags REPLACE "^/subsystem:.*" "/subsystem:${FW_SUBSYSTEM}")
  endif()
  list(APPEND _link_flags ${FW_LINK_OPTIONS})
  if(NOT FW_OUTPUT_DIR)
    set(FW_OUTPUT_DIR "${CMAKE_BINARY_DIR}/firmware")
  endif()
  get_property(_runtime_sources GLOBAL PROPERTY FIRMWARE_RUNTIME_SOURCES)
  set(_includes "-I${_root}")
  foreach(_dir IN LISTS FW_INCLUDE_DIRS)
    get_filename_component(_dir "${_dir}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND _includes "-I${_dir}")
  endforeach()

  set(_obj_dir "${CMAKE_CURRENT_BINARY_DIR}/firmware_obj/${FW_NAME}")
  # Makefile generators do not create the folders of custom command outputs.
  file(MAKE_DIRECTORY "${_obj_dir}" "${FW_OUTPUT_DIR}")
  set(_objects "")
  set(_index 0)
  foreach(_src IN LISTS FW_SOURCES _runtime_sources)
    get_filename_component(_src "${_src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    get_filename_component(_base "${_src}" NAME_WE)
    # The index keeps objects of equally named sources in different folders apart.
    set(_obj "${_obj_dir}/${_index}_${_base}.obj")
    file(RELATIVE_PATH _shown "${_root}" "${_src}")
    add_custom_command(
      OUTPUT "${_obj}"
      COMMAND "${FIRMWARE_CXX}" "--target=${_target}" ${_cxx_flags} ${_includes}
              -MD -MF "${_obj}.d" -c "${_src}" -o "${_obj}"
      DEPENDS "${_src}" "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
      DEPFILE "${_obj}.d"
      COMMENT "Compiling ${FW_NAME} (${FW_ARCH}): ${_shown}"
      VERBATIM COMMAND_EXPAND_LISTS)
    list(APPEND _objects "${_obj}")
    math(EXPR _index "${_index} + 1")
  endforeach()

  set(_image "${FW_OUTPUT_DIR}/${FW_NAME}.efi")
  # The linker's map beside the image names its symbols for the simulator (globals it reports).
  set(_map "${FW_OUTPUT_DIR}/${FW_NAME}.map")
  add_custom_command(
    OUTPUT "${_image}" "${_map}"
    COMMAND "${FIRMWARE_LINKER}" ${_link_flags} ${_link_arch} "/entry:${FW_ENTRY}"
            "/implib:${_obj_dir}/${FW_NAME}.lib" "/map:${_map}" "/out:${_image}" ${_objects}
    DEPENDS ${_objects}
    COMMENT "Linking firmware image ${FW_NAME}.efi"
    VERBATIM COMMAND_EXPAND_LISTS)

  set(_outputs "${_image}")
  if(NOT FW_TEST_IMAGE)
    set(_companion "${FW_OUTPUT_DIR}/${FW_NAME}.debug")
    add_custom_command(
      OUTPUT "${_companion}"
      COMMAND "${CMAKE_COMMAND}" "-DLINKER=${FIRMWARE_LINKER}"
              "-DFLAGS=$<JOIN:${_link_flags};${_link_arch};/entry:${FW_ENTRY};/implib:${_obj_dir}/${FW_NAME}.debug.lib;${_objects},|>"
              "-DIMAGE=${_image}" "-DOUT=${_companion}"
              -P "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/FirmwareCompanion.cmake"
      DEPENDS ${_objects} "${_image}" "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/FirmwareCompanion.cmake"
              "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/PeRead.cmake"
      COMMENT "Linking debug companion ${FW_NAME}.debug"
      VERBATIM)
    list(APPEND _outputs "${_companion}")
  endif()

  add_custom_target(${FW_NAME}_efi ALL DEPENDS ${_outputs})
  set_target_properties(${FW_NAME}_efi PROPERTIES
    FIRMWARE_IMAGE_FILE "${_image}" FIRMWARE_IMAGE_ARCH "${FW_ARCH}")
  if(NOT FW_TEST_IMAGE)
    set_property(TARGET firmware_images APPEND PROPERTY FIRMWARE_IMAGE_FILES "${_image}")
    add_dependencies(firmware_images ${FW_NAME}_efi)
  endif()
endfunction()

function(add_firmware_image_check)
  cmake_parse_arguments(PARSE_ARGV 0 FW "" "TEST_NAME" "IMAGES")
  if(NOT FW_TEST_NAME)
    message(FATAL_ERROR "add_firmware_image_check: TEST_NAME is required")
  endif()
  if(NOT FW_IMAGES)
    # Each image within 4096 bytes.
    set(FW_IMAGES board_pei:IA32:4096 board_dxe:X64:4096 smbus_sync_dxe:X64:4096
                  hwmon_smm:X64:4096)
  endif()
  get_property(_root GLOBAL PROPERTY FIRMWARE_IMAGE_ROOT)
  set(_script "${_root}/scripts/check-images.sh")
  set(_dir "${CMAKE_BINARY_DIR}/firmware")
  add_test(NAME ${FW_TEST_NAME} COMMAND "${_script}" "${_dir}" ${FW_IMAGES})
  # The same images checked against the other architecture must be rejected: the check reads the
  # headers rather than passing whatever it is given.
  string(REPLACE ":IA32" ":IA32_" _swapped "${FW_IMAGES}")
  string(REPLACE ":X64" ":IA32" _swapped "${_swapped}")
  string(REPLACE ":IA32_" ":X64" _swapped "${_swapped}")
  add_test(NAME ${FW_TEST_NAME}_rejects_other_arch COMMAND "${_script}" "${_dir}" ${_swapped})
  set_tests_properties(${FW_TEST_NAME} ${FW_TEST_NAME}_rejects_other_arch PROPERTIES
    ENVIRONMENT "LLVM_READOBJ=${FIRMWARE_READOBJ}")
  # Passes only if an image was rejected for its machine and none was accepted or missing.
  set_tests_properties(${FW_TEST_NAME}_rejects_other_arch PROPERTIES
    PASS_REGULAR_EXPRESSION "FAIL [^\n]*: machine is"
    FAIL_REGULAR_EXPRESSION "(^|\n)ok ;no such file;not found;usage:")
endfunction()
