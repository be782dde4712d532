#!/usr/bin/env bash
# Checks the PE headers of the firmware images.
#
#   scripts/check-images.sh DIR [NAME:ARCH[:MAXBYTES] ...]
#
# Without NAME:ARCH pairs the board's four images are checked: board_pei:IA32, board_dxe:X64,
# smbus_sync_dxe:X64, hwmon_smm:X64, each within 4096 bytes. For each DIR/NAME.efi:
#   IA32: machine I386, PE32 (magic 0x10B), base relocations (if any) of type HIGHLOW; it executes
#         in place, so section and file alignment are equal (32) and no section is writable.
#   X64:  machine AMD64, PE32+ (magic 0x20B), base relocations (if any) of type DIR64, sections
#         aligned to a page (each is mapped with its own permissions).
#   both: subsystem EFI boot service driver (11), an entry point, relocations not stripped (an
#         image with nothing to relocate has no relocation directory and loads anywhere), no
#         section both writable and executable, no import table, and no more than MAXBYTES bytes
#         when a budget is given.
# LLVM_READOBJ names the reader (default llvm-readobj-14). Prints every failure of every image and
# exits non-zero if there was any.
set -u

readobj="${LLVM_READOBJ:-llvm-readobj-14}"
if [[ $# -lt 1 ]]; then
  echo "usage: $0 DIR [NAME:ARCH ...]" >&2
  exit 2
fi
dir="$1"
shift
if [[ $# -eq 0 ]]; then
  set -- board_pei:IA32:4096 board_dxe:X64:4096 smbus_sync_dxe:X64:4096 hwmon_smm:X64:4096
fi
if ! command -v "$readobj" >/dev/null 2>&1; then
  echo "check-images: $readobj not found (package llvm-14; scripts/install-deps.sh installs it)" >&2
  exit 2
fi

status=0
for pair in "$@"; do
  name="${pair%%:*}"
  arch="${pair#*:}"
  budget=""
  if [[ "$arch" == *:* ]]; then
    budget="${arch#*:}"
    arch="${arch%%:*}"
  fi
  image="$dir/$name.efi"
  problems=()
  fail() { problems+=("$1"); }

  if [[ ! -f "$image" ]]; then
    echo "FAIL $image: no such file (build the images first)"
    status=1
    continue
  fi
  if ! headers="$("$readobj" --file-headers --sections --coff-basereloc --coff-imports "$image" 2>&1)"; then
    echo "FAIL $image: $readobj cannot read it: $headers"
    status=1
    continue
  fi
  # The value of the first "Key: value" line, trimmed.
  field() { grep -m1 -E "^ *$1: " <<<"$headers" | sed -E "s/^ *$1: //"; }

  case "$arch" in
    IA32) want_machine="IMAGE_FILE_MACHINE_I386 (0x14C)" want_magic="0x10B" want_reloc="HIGHLOW" ;;
    X64) want_machine="IMAGE_FILE_MACHINE_AMD64 (0x8664)" want_magic="0x20B" want_reloc="DIR64" ;;
    *)
      echo "FAIL $image: unknown architecture '$arch' (IA32 or X64)"
      status=1
      continue
      ;;
  esac

  machine="$(field Machine)"
  [[ "$machine" == "$want_machine" ]] || fail "machine is '$machine', expected '$want_machine'"
  magic="$(field Magic)"
  [[ "$magic" == "$want_magic" ]] ||
    fail "optional header magic is '$magic', expected $want_magic ($([[ $arch == IA32 ]] && echo PE32 || echo PE32+))"
  subsystem="$(field Subsystem)"
  [[ "$subsystem" == *"(0xB)" ]] ||
    fail "subsystem is '$subsystem', expected IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER (0xB)"
  entry="$(field AddressOfEntryPoint)"
  [[ -n "$entry" && "$entry" != "0x0" ]] || fail "no entry point (AddressOfEntryPoint '$entry')"
  if grep -q "IMAGE_FILE_RELOCS_STRIPPED" <<<"$headers"; then
    fail "relocations are stripped: the image can only load at its link address"
  fi
  relocs="$(grep -c -E "^ *Type: $want_reloc\$" <<<"$headers")"
  other_relocs="$(grep -E "^ *Type: " <<<"$headers" | grep -v -E "Type: ($want_reloc|ABSOLUTE)\$" |
    sed -E 's/^ *Type: //' | sort -u | tr '\n' ' ')"
  [[ -z "$other_relocs" ]] || fail "base relocations of type ${other_relocs}besides $want_reloc"
  if awk '/^ *Name: /{w=0;x=0} /IMAGE_SCN_MEM_WRITE/{w=1} /IMAGE_SCN_MEM_EXECUTE/{x=1} w&&x{print; exit}' \
    <<<"$headers" | grep -q .; then
    fail "a section is both writable and executable"
  fi
  if grep -q -E "^ *Import \{" <<<"$headers" || [[ "$(field ImportTableRVA)" != "0x0" ]]; then
    fail "has an import table: the image must link against nothing"
  fi
  size="$(stat -c %s "$image")"
  if [[ -n "$budget" ]]; then
    if [[ ! "$budget" =~ ^[0-9]+$ ]]; then
      fail "size budget '$budget' is not a number of bytes"
    elif ((size > budget)); then
      fail "$size bytes, over its budget of $budget bytes"
    fi
  fi
  if [[ "$arch" == X64 ]]; then
    section_align="$(field SectionAlignment)"
    [[ "$section_align" =~ ^[0-9]+$ ]] && ((section_align >= 4096 && (section_align & (section_align - 1)) == 0)) ||
      fail "section alignment $section_align, expected a power of two of a page (4096) or more"
  fi
  if [[ "$arch" == IA32 ]]; then
    section_align="$(field SectionAlignment)"
    file_align="$(field FileAlignment)"
    [[ "$section_align" == 32 && "$file_align" == 32 ]] ||
      fail "section/file alignment $section_align/$file_align, expected 32/32 to execute in place"
    if grep -q "IMAGE_SCN_MEM_WRITE" <<<"$headers"; then
      writable="$(awk '/^ *Name: /{n=$2} /IMAGE_SCN_MEM_WRITE/{print n}' <<<"$headers" | sort -u | tr '\n' ' ')"
      fail "writable section(s) ${writable}in an image that executes in place from flash"
    fi
  fi

  if [[ ${#problems[@]} -eq 0 ]]; then
    echo "ok   $image: $arch, $magic, subsystem 11, $relocs $want_reloc relocations, $size bytes${budget:+ (budget $budget)}"
  else
    for problem in "${problems[@]}"; do
      echo "FAIL $image: $problem"
    done
    status=1
  fi
done
exit "$status"
