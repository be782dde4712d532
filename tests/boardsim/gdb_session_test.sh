#!/usr/bin/env bash
# Debian's gdb, in batch mode, against `boardsim --gdb`: symbols by name and file:line in board_pei
# and in hwmon_smm's SMRAM copy, a watchpoint on a mailbox byte, detach, and the bad inputs (a port
# in use, a malformed packet, gdb gone mid-step, memory the guest cannot reach, kill).
#
#   gdb_session_test.sh BOARDSIM FIRMWARE_DIR SOURCE_DIR
#
# Every boardsim and gdb runs under `timeout`: a hang fails the test instead of holding up CI.
set -u
boardsim="$1"
firmware="$2"
source_dir="$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# start_boardsim NAME ARGS...: boots with --gdb on a free port in the background; sets PORT and PID.
start_boardsim() {
  local name="$1"
  shift
  timeout 120 "$boardsim" --firmware "$firmware" --gdb 127.0.0.1:0 --only summary "$@" \
    >"$work/$name.out" 2>"$work/$name.err" &
  PID=$!
  PORT=""
  for _ in $(seq 600); do
    PORT="$(grep -o -m1 '127\.0\.0\.1:[0-9]*' "$work/$name.err" 2>/dev/null | head -1)"
    [[ -n "$PORT" ]] && break
    sleep 0.1
  done
  [[ -n "$PORT" ]] || fail "$name: boardsim did not say where it waits for gdb: $(cat "$work/$name.err")"
}

# run_gdb NAME COMMANDS: gdb in batch mode on the commands, one a line, after connecting (each
# its own -ex: one that fails does not stop the rest); output in NAME.gdb.
run_gdb() {
  local name="$1" commands="$2" line
  local args=(-ex "set pagination off" -ex "set confirm off" -ex "set breakpoint pending on"
    -ex "target extended-remote $PORT")
  while IFS= read -r line; do args+=(-ex "$line"); done <<<"$commands"
  timeout 120 gdb -nx -batch "${args[@]}" >"$work/$name.gdb" 2>&1
}

# expect NAME FILE REGEX: FILE (of NAME) has a line matching REGEX.
expect() {
  grep -q -E -- "$3" "$work/$1.$2" || {
    fail "$1: no line matches '$3' in its $2 output:"
    sed 's/^/    /' "$work/$1.$2"
  }
}

finish_boardsim() {  # NAME EXPECTED_STATUS
  wait "$PID"
  local status=$?
  [[ $status -eq $2 ]] || fail "$1: boardsim exit status $status, expected $2: $(cat "$work/$1.err")"
}

handler_line="$(grep -n 'MemWrite8(MAILBOX_CPU_TEMPERATURE' "$source_dir/smm/smi_handlers.cpp" | cut -d: -f1)"

# --- PEI: board_pei's entry by name, bt, a global, next over a line ---
start_boardsim pei
run_gdb pei "break BoardPeiEntry
continue
info sharedlibrary
bt
print SmbusNotifyDescriptor
next
monitor phase
x/4x 0x7f800000
detach"
finish_boardsim pei 0
expect pei gdb '^Breakpoint 1, BoardPeiEntry \(FileHandle=0x[0-9a-f]+, PeiServices=0x[0-9a-f]+\) at .*pei/board_pei.cpp:96'
expect pei gdb '^0xfffe[0-9a-f]+ +0xfffe[0-9a-f]+ +Yes +.*/board_pei.debug$'
expect pei gdb '^#0  BoardPeiEntry '
expect pei gdb 'Notify = 0xfffe[0-9a-f]+ <SmbusArrivalNotify'
expect pei gdb '^99[[:space:]]+SelectBoardHook\(BoardHookTable'
expect pei gdb '^pei$'
expect pei gdb 'Cannot access memory at address 0x7f800000'
expect pei err 'gdb read .* at 0x7f800000 refused'

# --- DXE and SMM: attach to the second process, a file:line breakpoint in the SMI 0x77 handler ---
start_boardsim smm
run_gdb smm "continue
attach 2
monitor phase
x/4x 0x7f800000
break smi_handlers.cpp:$handler_line
continue
info sharedlibrary
print Temperature
monitor smm
print \$pc
detach"
finish_boardsim smm 0
expect smm gdb 'exited normally'
expect smm gdb '^dxe$'
expect smm gdb 'Cannot access memory at address 0x7f800000'
expect smm err 'refused: SMRAM, closed outside SMM'
expect smm gdb "^Breakpoint 1(\.[0-9]+)?, ProbeRefreshSmi \(.*smm/smi_handlers.cpp:($handler_line|$((handler_line + 1)))"
expect smm gdb '^\$1 = [0-9]+ '
expect smm gdb '^in SMM$'
expect smm gdb '^\$2 = \(void \(\*\)\(void\)\) 0x7f8[0-9a-f]+ <ProbeRefreshSmi'
[[ "$(grep -c -E '^0x[0-9a-f]+ +0x[0-9a-f]+ +Yes +.*/hwmon_smm.debug$' "$work/smm.gdb")" -eq 2 ]] ||
  fail "smm: hwmon_smm is not listed twice (boot-service and SMRAM copies): $(cat "$work/smm.gdb")"

# --- a watchpoint on the mailbox byte the handler writes ---
start_boardsim watch
run_gdb watch "continue
attach 2
watch *(unsigned char *) 0x4F4
continue
bt 2
monitor smm
detach"
finish_boardsim watch 0
expect watch gdb '^Hardware watchpoint 1: \*\(unsigned char \*\) 0x4F4'
expect watch gdb '^New value = '
# Reported after the store, as x86 reports data breakpoints: in MemWrite8, inlined in the handler.
expect watch gdb '^#0  0x0*7f8[0-9a-f]+ in MemWrite8 \(Address=1268, Value='
expect watch gdb "^#1  ProbeRefreshSmi .*smm/smi_handlers.cpp:($handler_line|$((handler_line + 1)))"
expect watch gdb '^in SMM$'

# --- detach: the boot goes on to the same trace as without gdb ---
start_boardsim detach --trace "$work/with_gdb.jsonl"
run_gdb detach "break BoardPeiEntry
continue
stepi
detach"
finish_boardsim detach 0
timeout 120 "$boardsim" --firmware "$firmware" --only summary --trace "$work/without_gdb.jsonl" \
  >/dev/null 2>&1 || fail "detach: the boot without gdb failed"
cmp -s "$work/with_gdb.jsonl" "$work/without_gdb.jsonl" ||
  fail "detach: the trace of the boot gdb detached from differs from the boot without gdb"

# --- bad input ---
# A port in use: refused at once, naming it.
start_boardsim holder
timeout 60 "$boardsim" --firmware "$firmware" --gdb "$PORT" >"$work/busy.out" 2>"$work/busy.err"
status=$?
[[ $status -eq 1 ]] || fail "busy port: exit status $status, expected 1"
expect busy err "cannot listen on 127\.0\.0\.1:${PORT##*:}: Address already in use"
# A malformed packet is refused ('-'), and gdb leaving in the middle of a step lets the boot end.
exec 3<>"/dev/tcp/127.0.0.1/${PORT##*:}"
printf '$g#00' >&3
IFS= read -r -n1 -t 30 reply <&3
[[ "$reply" == "-" ]] || fail "malformed packet: answered '$reply', expected '-'"
printf '$s#73' >&3
exec 3>&-
finish_boardsim holder 0
expect holder err 'bad checksum'
expect holder err 'gdb went away; the boot goes on'
expect holder out 'virtual time'
# kill ends the boot with a failure.
start_boardsim kill
run_gdb kill "kill"
finish_boardsim kill 1
expect kill err 'killed from gdb'

if [[ $failures -ne 0 ]]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all gdb session checks passed"
