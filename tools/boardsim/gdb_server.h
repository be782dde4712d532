// boardsim --gdb: a GDB remote-protocol server over the emulated CPUs of one boot.
//
// gdb sees the boot as two processes of an extended-remote target: process 1 is PEI (board_pei,
// IA32, on the 32-bit CPU), process 2 is DXE and everything after it (X64, on the 64-bit CPU that
// also runs SMM). A process has one architecture for its whole life, so gdb's view of the
// registers never changes under it: when PEI ends, process 1 exits, and `attach 2` in the same
// session stops the boot at the first instruction DXE runs. The server waits for gdb before the
// first instruction of the boot.
//
// Stops: breakpoints (kept here: image bytes stay untouched), single steps, watchpoints (reported
// after the access, as x86 debug registers report them), Ctrl-C, and a change of the loaded images
// (gdb reloads the library list and goes on by itself). Memory goes through the phase's checked
// accessor: what the guest cannot reach now, gdb cannot either (closed SMRAM outside SMM, device
// registers, host memory). `monitor` answers what gdb cannot ask: phase, time, trace, smm.
//
// gdb going away (detach, a closed connection) lets the boot go on to its end as without gdb;
// `kill` ends the boot with a failure.
#ifndef BOARD_TOOLS_BOARDSIM_GDB_SERVER_H_
#define BOARD_TOOLS_BOARDSIM_GDB_SERVER_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/core/machine.h"
#include "sim/emu/cpu.h"
#include "sim/emu/efi_runner.h"
#include "sim/emu/pei_image_memory.h"

namespace boardsim {

class GdbError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One phase as gdb sees it.
struct GdbProcess {
  int pid = 0;
  sim::Machine* machine = nullptr;
  sim::emu::Cpu* cpu = nullptr;
  // The images' code: the only place a stop is reported (a step over a call into a service stops
  // where the call returns, or in the image code the service calls).
  const sim::CodeRunner* code = nullptr;
  // Guest memory through the phase's checked accessor; false (and why) where the guest cannot reach.
  std::function<bool(uint64_t address, void* out, size_t size, std::string* why)> read;
  std::function<bool(uint64_t address, const void* data, size_t size, std::string* why)> write;
  std::function<std::vector<sim::emu::LoadedEfiImage>()> images;
  std::function<uint64_t()> image_changes;  // moves with every load and unload
};

// The processes of the two phases: PEI's image memory (its flash and PEI memory) and the DXE
// runner's map, each with the board's plain RAM that the guest reaches as well.
GdbProcess PeiGdbProcess(sim::emu::PeiImageMemory& memory, sim::Machine& machine);
GdbProcess DxeGdbProcess(sim::emu::EfiRunner& runner, sim::Machine& machine);

class GdbServer final : public sim::emu::CpuDebugger {
 public:
  // Listens on "[HOST:]PORT" (HOST defaults to 127.0.0.1). Throws GdbError naming the address and
  // the reason (a port in use, a host that is not an address).
  GdbServer(const std::string& address, std::string firmware_dir);
  ~GdbServer() override;
  GdbServer(const GdbServer&) = delete;
  GdbServer& operator=(const GdbServer&) = delete;

  const std::string& address() const { return address_; }

  // A phase starts: its CPU gets the debugger (before the phase's first instruction).
  void Begin(GdbProcess process);
  // The running process ended. For PEI, gdb is told process 1 exited and may attach to 2; at the
  // end of the boot, gdb is told the boot ended and the connection closes.
  void End(bool last);
  // The phase of the boot, for `monitor phase`.
  void SetPhase(const std::string& name) { phase_ = name; }

  // CpuDebugger
  void BeforeInstruction(sim::emu::Cpu& cpu, uint64_t address) override;
  void OnAccess(sim::emu::Cpu& cpu, uint64_t address, int size, bool write) override;

 private:
  enum class Resume { kContinue, kStep };
  enum class WatchKind { kWrite = 2, kRead = 3, kAccess = 4 };
  struct Watch {
    uint64_t address;
    uint64_t length;
    WatchKind kind;
  };

  bool Connected() const { return fd_ >= 0; }
  void Accept();
  void Disconnect();
  // The next packet's payload; nullopt when gdb went away. Answers acks and checksums itself.
  std::optional<std::string> ReadPacket();
  void SendPacket(const std::string& payload);
  // Serves packets while the guest is stopped, until gdb resumes it, detaches or goes away.
  void Serve();
  // Serves packets between processes (after process 1 exited), until gdb attaches, detaches or
  // goes away.
  void ServeExited();
  // Answers one packet that does not resume the guest; false when `packet` is not one of those.
  bool Answer(const std::string& packet);
  // Reports a stop (unless gdb is yet to ask for it) and serves gdb until it resumes the guest.
  void Stop(const std::string& reason, bool announce = true);
  std::string StopReply() const;
  std::string Registers();
  bool SetRegister(size_t index, const std::string& hex);
  std::string ReadMemory(const std::string& args);
  std::string WriteMemory(const std::string& args, bool binary);
  std::string Breakpoint(const std::string& args, bool insert);
  std::string Monitor(const std::string& command);
  std::string TargetXml() const;
  std::string LibrariesXml() const;
  bool Interrupted();

  sim::Machine* machine_ = nullptr;  // the board of the last process begun
  std::string firmware_dir_;
  std::string address_;
  int listen_fd_ = -1;
  int fd_ = -1;
  bool detached_ = false;  // gdb detached or went away: the boot runs on without it
  std::optional<GdbProcess> process_;
  bool x64_ = false;
  bool attach_pending_ = false;  // gdb attached to the process that has not run yet
  int exited_pid_ = 0;           // the process that exited and is not followed by another yet
  std::string phase_ = "pei";
  Resume resume_ = Resume::kContinue;
  bool stopped_once_ = false;  // gdb has seen the first stop
  bool libraries_owed_ = false;  // gdb has not been told of the loaded images since it came
  uint64_t stop_pc_ = 0;
  std::string stop_reason_ = "T05";
  std::vector<uint64_t> breakpoints_;  // sorted
  std::vector<Watch> watches_;
  std::optional<std::string> watch_hit_;  // "watch:ADDR" of the access to report after it
  uint64_t reported_changes_ = 0;
  uint64_t until_poll_ = 0;  // instructions left before the socket is looked at for Ctrl-C
};

}  // namespace boardsim

#endif  // BOARD_TOOLS_BOARDSIM_GDB_SERVER_H_
