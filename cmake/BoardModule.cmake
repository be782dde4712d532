# board_module(NAME <name> ARCH <IA32|X64> ENTRY <symbol> SOURCES <files...>)
#
# One module, built from the same sources in both builds: as an EFI image in the firmware build, and as
# a shared object that the simulator loads (a fresh copy per load) in the host build. Host images leave
# the hardware primitives undefined; the simulator process provides them.
include_guard(GLOBAL)

if(BOARD_BUILD_HOST AND NOT TARGET board_host_images)
  add_custom_target(board_host_images)
endif()

function(board_module)
  cmake_parse_arguments(ARG "" "NAME;ARCH;ENTRY" "SOURCES" ${ARGN})
  set(sources)
  foreach(source ${ARG_SOURCES})
    get_filename_component(source ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND sources ${source})
  endforeach()
  set(ARG_SOURCES ${sources})
  if(BOARD_BUILD_FIRMWARE)
    add_firmware_image(NAME ${ARG_NAME} ARCH ${ARG_ARCH} ENTRY ${ARG_ENTRY}
                       SOURCES ${ARG_SOURCES} INCLUDE_DIRS ${PROJECT_SOURCE_DIR})
  endif()
  if(BOARD_BUILD_HOST)
    add_library(${ARG_NAME} MODULE ${ARG_SOURCES})
    target_include_directories(${ARG_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
    # Module code is freestanding firmware code on the host too.
    target_compile_options(${ARG_NAME} PRIVATE -fno-exceptions -fno-rtti -fno-threadsafe-statics)
    # Each loaded copy binds its own functions and module state, never a same-named symbol of the
    # program that loads it.
    target_link_options(${ARG_NAME} PRIVATE -Wl,-Bsymbolic)
    set_target_properties(${ARG_NAME} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${BOARD_MODULE_DIR})
    if(ARG_ARCH STREQUAL "IA32")
      board_target_i686(${ARG_NAME})
    endif()
    add_dependencies(board_host_images ${ARG_NAME})
  endif()
endfunction()
