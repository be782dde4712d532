# Links an image's debug companion: the image's objects with their DWARF kept, laid out so that its
# code and data lie at the image's addresses.
#   cmake -DLINKER=lld-link-14 -DFLAGS="a|b|..." -DIMAGE=x.efi -DOUT=x.debug -P FirmwareCompanion.cmake
# FLAGS are the image's own link options and its objects (with /out left out).
#
# /debug makes the section table longer and adds a debug directory at the end of .rdata. The longer
# table can push the first section to a higher RVA (the IA32 image packs its sections at 32 bytes);
# the companion is then linked again at a base lower by as much, so every section starts at the
# image's virtual address and holds the same bytes, absolute addresses included.

include("${CMAKE_CURRENT_LIST_DIR}/PeRead.cmake")

# As _read_le, but a file too short for the field ends the script.
function(_read_field FILE OFFSET COUNT OUT)
  _read_le("${FILE}" ${OFFSET} ${COUNT} _value)
  if(_value EQUAL -1)
    message(FATAL_ERROR "${FILE}: too short to be a PE image")
  endif()
  set(${OUT} ${_value} PARENT_SCOPE)
endfunction()

# The image base and the RVA of the first section of a PE file.
function(_layout FILE BASE FIRST)
  _read_field("${FILE}" 60 4 _pe)
  math(EXPR _optional "${_pe} + 24")
  _read_field("${FILE}" ${_optional} 2 _magic)
  if(_magic EQUAL 0x20B)
    math(EXPR _at "${_optional} + 24")
    _read_field("${FILE}" ${_at} 8 _base)
  else()
    math(EXPR _at "${_optional} + 28")
    _read_field("${FILE}" ${_at} 4 _base)
  endif()
  math(EXPR _at "${_pe} + 20")
  _read_field("${FILE}" ${_at} 2 _optional_size)
  math(EXPR _at "${_optional} + ${_optional_size} + 12")
  _read_field("${FILE}" ${_at} 4 _first)
  set(${BASE} ${_base} PARENT_SCOPE)
  set(${FIRST} ${_first} PARENT_SCOPE)
endfunction()

function(_link)
  execute_process(COMMAND "${LINKER}" ${_flags} ${ARGN} "/out:${OUT}" RESULT_VARIABLE _result)
  if(NOT _result EQUAL 0)
    message(FATAL_ERROR "linking ${OUT} failed")
  endif()
endfunction()

string(REPLACE "|" ";" _flags "${FLAGS}")
# /debug alone turns off the removal and folding of unreferenced code that the image's link does by
# default: /opt keeps them.
list(APPEND _flags /debug:dwarf /opt:ref /opt:icf)
_link()
_layout("${IMAGE}" _image_base _image_first)
_layout("${OUT}" _base _first)
if(NOT _first EQUAL _image_first)
  math(EXPR _shifted "${_image_base} - (${_first} - ${_image_first})" OUTPUT_FORMAT HEXADECIMAL)
  _link("/base:${_shifted}")
endif()
