# Host build support: sanitizers, the i686 (32-bit) side, GoogleTest in both widths.
include_guard(GLOBAL)

set(BOARD_WARNINGS -Wall -Wextra -Wno-unused-parameter)
if(BOARD_WERROR)
  list(APPEND BOARD_WARNINGS -Werror)
endif()
if(BOARD_SANITIZE)
  set(BOARD_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer
                            -fno-sanitize-recover=undefined)
else()
  set(BOARD_SANITIZER_FLAGS)
endif()
add_compile_options(${BOARD_WARNINGS} ${BOARD_SANITIZER_FLAGS})
add_link_options(${BOARD_SANITIZER_FLAGS})

# Images loaded by the simulator and helper programs end up next to each other.
set(BOARD_MODULE_DIR ${CMAKE_BINARY_DIR}/modules)
set(BOARD_BIN_DIR ${CMAKE_BINARY_DIR}/bin)

# The 32-bit side: board_pei runs as i686 code. Where the kernel cannot run 32-bit programs, they run
# through qemu-i386, set as the cross-compiling emulator of each 32-bit executable.
set(BOARD_I686_FLAGS -m32 -msse2 -mfpmath=sse)
file(WRITE ${CMAKE_BINARY_DIR}/probe32/probe.c "int main(void) { return 0; }\n")
execute_process(
  COMMAND ${CMAKE_C_COMPILER} -m32 ${CMAKE_BINARY_DIR}/probe32/probe.c -o ${CMAKE_BINARY_DIR}/probe32/probe
  RESULT_VARIABLE probe32_build OUTPUT_QUIET ERROR_VARIABLE probe32_error)
if(NOT probe32_build EQUAL 0)
  message(FATAL_ERROR "The compiler cannot build 32-bit programs (install g++-multilib):\n${probe32_error}")
endif()
execute_process(COMMAND ${CMAKE_BINARY_DIR}/probe32/probe RESULT_VARIABLE probe32_run
                OUTPUT_QUIET ERROR_QUIET)
if(probe32_run EQUAL 0)
  set(BOARD_I686_EMULATOR "")
  message(STATUS "32-bit programs run natively")
else()
  find_program(BOARD_QEMU_I386 qemu-i386)
  if(NOT BOARD_QEMU_I386)
    message(FATAL_ERROR "This kernel cannot run 32-bit programs and qemu-i386 is missing (install qemu-user)")
  endif()
  set(BOARD_I686_EMULATOR ${BOARD_QEMU_I386})
  message(STATUS "32-bit programs run through ${BOARD_QEMU_I386}")
endif()

function(board_target_i686 target)
  target_compile_options(${target} PRIVATE ${BOARD_I686_FLAGS})
  target_link_options(${target} PRIVATE -m32)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE" AND BOARD_I686_EMULATOR)
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR
                          "env;ASAN_OPTIONS=detect_leaks=0;${BOARD_I686_EMULATOR}")
  endif()
endfunction()

# GoogleTest: the system library for x86_64, built from source for i686.
find_package(GTest REQUIRED)
if(NOT EXISTS /usr/src/googletest/CMakeLists.txt)
  message(FATAL_ERROR "/usr/src/googletest is missing (install the googletest package)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/gtest32 EXCLUDE_FROM_ALL)
foreach(t gtest gtest_main)
  target_compile_options(${t} PRIVATE ${BOARD_I686_FLAGS} -w)
  target_link_options(${t} PRIVATE -m32)
endforeach()

include(GoogleTest)

# board_add_test(<source> WIDTH <32|64> [LIBS <libs...>]): one test executable per source file.
function(board_add_test source)
  cmake_parse_arguments(ARG "" "WIDTH" "LIBS" ${ARGN})
  get_filename_component(stem ${source} NAME_WE)
  get_filename_component(dir ${source} DIRECTORY)
  get_filename_component(area ${dir} NAME)
  set(target ${area}_${stem}${ARG_WIDTH})
  add_executable(${target} ${source})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  set(env "")
  if(ARG_WIDTH EQUAL 32)
    board_target_i686(${target})
    target_link_libraries(${target} PRIVATE sim32 gtest gtest_main ${ARG_LIBS})
    # LeakSanitizer needs ptrace, which qemu-user lacks; leaks are caught by the x86_64 runs.
    set(env "ASAN_OPTIONS=detect_leaks=0")
  else()
    target_link_libraries(${target} PRIVATE sim64 GTest::gtest GTest::gtest_main ${ARG_LIBS})
  endif()
  add_dependencies(${target} board_host_images)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${area}${ARG_WIDTH}."
                       PROPERTIES ENVIRONMENT "${env}" DISCOVERY_TIMEOUT 60)
endfunction()
