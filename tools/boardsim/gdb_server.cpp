/*
 * Serves the gdb remote serial protocol over one TCP connection so gdb can debug the firmware
 * images while the simulated boot runs. PeiGdbProcess and DxeGdbProcess wrap a phase's CPU, code
 * owner, memory accessors and image list in a GdbProcess with pid 1 or 2, and GdbServer::Begin
 * attaches the server to that CPU as its debugger. Before each guest instruction,
 * BeforeInstruction decides whether to stop (single step, breakpoint, watch hit, new images,
 * Ctrl-C), and Stop then runs Serve, which answers packets until gdb resumes, detaches or kills.
 * When a process ends, End reports its exit and ServeExited waits for gdb to attach to the next
 * pid. The stop and resume state (resume_, stop_pc_, libraries_owed_, attach_pending_) carries
 * over between these calls.
 */
#include "tools/boardsim/gdb_server.h"


#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "sim/emu/pe_image.h"

namespace boardsim {
namespace {

using sim::emu::Cpu;
using sim::emu::Reg;

// Instructions between two looks at the socket for gdb's Ctrl-C while the guest runs.
constexpr uint64_t kPollInterval = 1 << 16;
// Largest memory read or write gdb may ask for in one packet (it splits larger ones itself).
constexpr size_t kMaxTransfer = 0x1000;
// Largest packet payload accepted from gdb, advertised in qSupported. A longer one is refused with
// '-'. A full kMaxTransfer reply of 0x1000 bytes takes 0x2000 hex digits, so it fits.
constexpr size_t kMaxPacket = 0x4000;

// One register of the target description, in the order of gdb's 'g' packet.
enum class RegSource { kCpu, kX87, kFpControl, kXmm, kMxcsr };
// name, bits and type go into target.xml. source says where the value comes from; reg is read only
// for kCpu, and index only for kXmm.
struct RegDef {
  std::string name;
  int bits;
  std::string type;
  RegSource source;
  Reg reg = Reg::kRax;
  int index = 0;  // xmm number
};

// Builds the register list in 'g' packet order. Registers(), SetRegister, 'p', 'G' and TargetXml
// each rebuild it, so a register's index means the same in all of them. x64 gives 16+1+7+8+8+16+1
// = 57 entries; ia32 gives 8+1+7+8+8+8+1 = 41.
std::vector<RegDef> Registers(bool x64) {
  std::vector<RegDef> regs;
  if (x64) {
    // The order of this table is the order gdb numbers the 64-bit registers; the Reg value maps
    // each name to the CPU's register.
    const std::pair<const char*, Reg> gprs[] = {
        {"rax", Reg::kRax}, {"rbx", Reg::kRbx}, {"rcx", Reg::kRcx}, {"rdx", Reg::kRdx},
        {"rsi", Reg::kRsi}, {"rdi", Reg::kRdi}, {"rbp", Reg::kRbp}, {"rsp", Reg::kRsp},
        {"r8", Reg::kR8},   {"r9", Reg::kR9},   {"r10", Reg::kR10}, {"r11", Reg::kR11},
        {"r12", Reg::kR12}, {"r13", Reg::kR13}, {"r14", Reg::kR14}, {"r15", Reg::kR15}};
    for (const auto& [name, reg] : gprs) {
      // rbp and rsp are typed data_ptr so gdb shows them as addresses rather than integers.
      const bool pointer = reg == Reg::kRbp || reg == Reg::kRsp;
      regs.push_back({name, 64, pointer ? "data_ptr" : "int64", RegSource::kCpu, reg});
    }
    regs.push_back({"rip", 64, "code_ptr", RegSource::kCpu, Reg::kRip});
  } else {
    // The 32-bit order differs from the 64-bit one (eax, ecx, edx, ebx...), but the same Reg
    // values back the names.
    const std::pair<const char*, Reg> gprs[] = {
        {"eax", Reg::kRax}, {"ecx", Reg::kRcx}, {"edx", Reg::kRdx}, {"ebx", Reg::kRbx},
        {"esp", Reg::kRsp}, {"ebp", Reg::kRbp}, {"esi", Reg::kRsi}, {"edi", Reg::kRdi}};
    for (const auto& [name, reg] : gprs) {
      const bool pointer = reg == Reg::kRbp || reg == Reg::kRsp;
      regs.push_back({name, 32, pointer ? "data_ptr" : "int32", RegSource::kCpu, reg});
    }
    regs.push_back({"eip", 32, "code_ptr", RegSource::kCpu, Reg::kRip});
  }
  const std::pair<const char*, Reg> rest[] = {{"eflags", Reg::kRflags}, {"cs", Reg::kCs},
                                              {"ss", Reg::kSs},         {"ds", Reg::kDs},
                                              {"es", Reg::kEs},         {"fs", Reg::kFs},
                                              {"gs", Reg::kGs}};
  // eflags and the segment registers are 32 bits in both modes.
  for (const auto& [name, reg] : rest) regs.push_back({name, 32, "int32", RegSource::kCpu, reg});
  // The images are built to use general registers only: the x87 state reads as zero.
  for (int i = 0; i < 8; i++) {
    // These carry no Reg; Registers() sends them as zero bytes, 80 bits each.
    regs.push_back({"st" + std::to_string(i), 80, "i387_ext", RegSource::kX87});
  }
  for (const char* name : {"fctrl", "fstat", "ftag", "fiseg", "fioff", "foseg", "fooff", "fop"}) {
    regs.push_back({name, 32, "int", RegSource::kFpControl});
  }
  // 16 xmm registers in 64-bit mode and 8 in 32-bit mode; index selects which one GetXmm and
  // SetXmm touch.
  for (int i = 0; i < (x64 ? 16 : 8); i++) {
    regs.push_back({"xmm" + std::to_string(i), 128, "vec128", RegSource::kXmm, Reg::kRax, i});
  }
  regs.push_back({"mxcsr", 32, "int", RegSource::kMxcsr});
  return regs;
}

// Two lowercase digits per byte, high nibble first, in memory order: the byte 0x3A gives "3a".
std::string HexBytes(const void* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; i++) {
    const uint8_t byte = static_cast<const uint8_t*>(data)[i];
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

std::string HexText(const std::string& text) { return HexBytes(text.data(), text.size()); }

// Returns -1 for any character that is not a hex digit. Callers use that both to parse and to test
// whether a packet continues with an address.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fails on an odd length or a bad digit; on failure `out` may hold the bytes decoded before the
// bad pair.
bool ParseHexBytes(const std::string& hex, std::vector<uint8_t>* out) {
  if (hex.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexDigit(hex[i]);
    const int low = HexDigit(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    out->push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return true;
}

// A hexadecimal number that is all of `text` (at most 16 digits).
bool ParseHex(const std::string& text, uint64_t* value) {
  // The 16-digit limit keeps the shifts inside 64 bits, so a 17-digit value fails instead of
  // losing its top digits.
  if (text.empty() || text.size() > 16) return false;
  *value = 0;
  for (char c : text) {
    const int digit = HexDigit(c);
    if (digit < 0) return false;
    *value = *value << 4 | static_cast<uint64_t>(digit);
  }
  return true;
}

// "ADDR,LENGTH" with both hexadecimal.
bool ParseRange(const std::string& text, uint64_t* address, uint64_t* length) {
  // "1000,20" gives address 0x1000 and length 0x20. No comma, or an empty or non-hex side, fails.
  const size_t comma = text.find(',');
  return comma != std::string::npos && ParseHex(text.substr(0, comma), address) &&
         ParseHex(text.substr(comma + 1), length);
}

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// Binary data of a qXfer reply: '}' escapes '#', '$', '}' and '*'.
std::string Escape(const std::string& data) {
  std::string out;
  for (char c : data) {
    if (c == '#' || c == '$' || c == '}' || c == '*') {
      out += '}';
      out += static_cast<char>(c ^ 0x20);
    } else {
      out += c;
    }
  }
  return out;
}

// Escapes what would end or break a double-quoted XML attribute; other characters pass unchanged.
std::string XmlAttribute(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

// The part [offset, offset + length) of `document` as a qXfer reply.
std::string XferReply(const std::string& document, const std::string& range) {
  uint64_t offset = 0;
  uint64_t length = 0;
  if (!ParseRange(range, &offset, &length)) return "E01";
  if (offset >= document.size()) return "l";
  const std::string part = document.substr(offset, std::min<uint64_t>(length, kMaxTransfer));
  return (offset + part.size() >= document.size() ? "l" : "m") + Escape(part);
}

// Thrown from Serve or ServeExited on a kill packet. It unwinds out of BeforeInstruction through
// the emulator's run loop, ending the boot.
class GdbKilled : public std::runtime_error {
 public:
  GdbKilled() : std::runtime_error("the boot was killed from gdb") {}
};

// Board RAM the guest reaches through the board (not SMRAM, not a device's registers), read and
// written as the simulator's own view: untraced, taking no virtual time.
// `why` keeps the accessor's own reason when there is one.
bool BoardRam(sim::Machine& machine, uint64_t address, size_t size, std::string* why) {
  // IsPlainRam decides. A reason the process accessor already gave is kept, and this generic one
  // is used only when there is none.
  if (machine.IsPlainRam(address, size)) return true;
  if (why->empty()) *why = "not memory the guest can reach now";
  return false;
}

}  // namespace

// The PEI process has pid 1 and a single image. Its accessors try the PEI image memory first for
// addresses in 32-bit space, then fall back to board RAM.
GdbProcess PeiGdbProcess(sim::emu::PeiImageMemory& memory, sim::Machine& machine) {
  GdbProcess process;
  process.pid = 1;
  process.machine = &machine;
  process.cpu = &memory.cpu();
  process.code = &memory;
  auto in_pei = [](uint64_t address, size_t size) {
    // True when the whole range lies within 32-bit space: address 0xFFFFFFF0 with size 0x20 fails
    // because 0x20 > 0xF.
    return address <= UINT32_MAX && size <= UINT32_MAX - address;
  };
  process.read = [&memory, &machine, in_pei](uint64_t address, void* out, size_t size,
                                              std::string* why) {
    if (in_pei(address, size)) {
      // A read that PEI memory throws on is not an error yet; it falls through to board RAM.
      try {
        memory.Read(static_cast<sim::PeiAddress>(address), out, size);
        return true;
      } catch (const std::exception&) {
      }
    }
    if (!BoardRam(machine, address, size, why)) return false;
    // PeekBytes returns a vector of the requested size, from which exactly `size` bytes are
    // copied.
    const std::vector<uint8_t> bytes = machine.PeekBytes(address, size);
    std::memcpy(out, bytes.data(), size);
    return true;
  };
  process.write = [&memory, &machine, in_pei](uint64_t address, const void* data, size_t size,
                                               std::string* why) {
    if (in_pei(address, size)) {
      try {
        memory.Write(static_cast<sim::PeiAddress>(address), data, size);
        return true;
      } catch (const std::exception&) {
        // A refused write at or above the flash base is refused outright with that reason. A
        // refused write below it falls through to board RAM.
        if (address >= sim::emu::kPeiFlashBase) {
          *why = "board_pei's image executes in place from flash, which is read-only";
          return false;
        }
      }
    }
    if (!BoardRam(machine, address, size, why)) return false;
    machine.PokeBytes(address, data, size);
    return true;
  };
  // image_changes stays zero, so BeforeInstruction never stops for new libraries during PEI.
  process.images = [&memory] { return std::vector<sim::emu::LoadedEfiImage>{memory.load()}; };
  process.image_changes = [] { return uint64_t{0}; };
  return process;
}

// The DXE process has pid 2. Resolve maps a guest range to host memory the runner owns; when it
// cannot, its reason is kept, so BoardRam does not overwrite it before trying board RAM.
GdbProcess DxeGdbProcess(sim::emu::EfiRunner& runner, sim::Machine& machine) {
  GdbProcess process;
  process.pid = 2;
  process.machine = &machine;
  process.cpu = &runner.cpu();
  process.code = &runner;
  process.read = [&runner, &machine](uint64_t address, void* out, size_t size, std::string* why) {
    const char* reason = nullptr;
    if (uint8_t* host = runner.Resolve(address, size, sim::GuestAccess::kRead, &reason)) {
      std::memcpy(out, host, size);
      return true;
    }
    if (reason != nullptr) *why = reason;
    if (!BoardRam(machine, address, size, why)) return false;
    const std::vector<uint8_t> bytes = machine.PeekBytes(address, size);
    std::memcpy(out, bytes.data(), size);
    return true;
  };
  process.write = [&runner, &machine](uint64_t address, const void* data, size_t size,
                                      std::string* why) {
    const char* reason = nullptr;
    if (uint8_t* host = runner.Resolve(address, size, sim::GuestAccess::kWrite, &reason)) {
      std::memcpy(host, data, size);
      return true;
    }
    if (reason != nullptr) *why = reason;
    if (!BoardRam(machine, address, size, why)) return false;
    machine.PokeBytes(address, data, size);
    return true;
  };
  process.images = [&runner] { return runner.LoadedImages(); };
  process.image_changes = [&runner] { return runner.image_changes(); };
  return process;
}

GdbServer::GdbServer(const std::string& address, std::string firmware_dir)
    : firmware_dir_(std::move(firmware_dir)) {
  std::string host = "127.0.0.1";
  std::string port_text = address;
  if (const size_t colon = address.rfind(':'); colon != std::string::npos) {
    host = address.substr(0, colon);
    port_text = address.substr(colon + 1);
  }
  if (host == "localhost") host = "127.0.0.1";
  char* end = nullptr;
  const unsigned long port = std::strtoul(port_text.c_str(), &end, 10);
  // strtoul must consume the whole text: "12x" and "" are refused, as is anything above 65535.
  if (port_text.empty() || *end != '\0' || port > 65535) {
    throw GdbError("--gdb " + address + ": '" + port_text + "' is not a port number (0 to 65535)");
  }
  sockaddr_in socket_address{};
  socket_address.sin_family = AF_INET;
  socket_address.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &socket_address.sin_addr) != 1) {
    throw GdbError("--gdb " + address + ": '" + host + "' is not an IPv4 address");
  }
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw GdbError(std::string("--gdb: cannot make a socket: ") + strerror(errno));
  const int yes = 1;
  // SO_REUSEADDR lets a run bind a port still held in TIME_WAIT by an earlier connection.
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  // A backlog of 1: only one gdb is ever accepted.
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&socket_address), sizeof(socket_address)) != 0 ||
      listen(listen_fd_, 1) != 0) {
    const std::string reason = strerror(errno);
    close(listen_fd_);
    throw GdbError("--gdb " + address + ": cannot listen on " + host + ":" + port_text + ": " +
                   reason);
  }
  socklen_t length = sizeof(socket_address);
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&socket_address), &length);
  address_ = host + ":" + std::to_string(ntohs(socket_address.sin_port));
}

// Disconnect closes any connection first; the listening socket is closed only if Accept has not
// already closed it.
GdbServer::~GdbServer() {
  Disconnect();
  if (listen_fd_ >= 0) close(listen_fd_);
}

// Blocks the boot until gdb connects, retrying on EINTR. Closing the listening socket afterwards
// means a gdb that leaves cannot reconnect during this run.
void GdbServer::Accept() {
  std::cerr << "boardsim: waiting for gdb on " << address_ << " (target extended-remote "
            << address_ << ")" << std::endl;
  while (fd_ < 0) {
    fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd_ < 0 && errno != EINTR) {
      throw GdbError(std::string("--gdb: waiting for gdb failed: ") + strerror(errno));
    }
  }
  close(listen_fd_);  // one gdb per boot
  listen_fd_ = -1;
  const int yes = 1;
  // Option 1 at IPPROTO_TCP is TCP_NODELAY, so small packets and acks go out without delay.
  setsockopt(fd_, IPPROTO_TCP, 1 /* TCP_NODELAY */, &yes, sizeof(yes));
}

// Setting detached_ makes BeforeInstruction, OnAccess and the serve loops do nothing from now on,
// so the boot continues unattended. Breakpoints and watches are dropped with the connection.
void GdbServer::Disconnect() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  detached_ = true;
  breakpoints_.clear();
  watches_.clear();
  watch_hit_.reset();
}

// Reads one byte at a time: skips to '$', collects the payload up to '#', then reads two checksum
// digits. It acks '+' when the byte sum mod 256 matches and '-' otherwise. "$g#67" is accepted
// because 'g' is 0x67. End of stream or an error disconnects and returns nullopt.
std::optional<std::string> GdbServer::ReadPacket() {
  auto get = [this]() -> int {
    unsigned char c = 0;
    for (;;) {
      const ssize_t got = recv(fd_, &c, 1, 0);
      if (got == 1) return c;
      if (got < 0 && errno == EINTR) continue;
      return -1;
    }
  };
  while (Connected()) {
    int c = get();
    if (c < 0) break;
    if (c != '$') continue;  // acks, a Ctrl-C while stopped, noise between packets
    std::string payload;
    bool too_long = false;
    while ((c = get()) >= 0 && c != '#') {
      // Bytes past kMaxPacket are dropped, but reading goes on to '#', so the stream stays aligned
      // for the resend.
      if (payload.size() < kMaxPacket) payload += static_cast<char>(c);
      else too_long = true;
    }
    const int high = c < 0 ? -1 : get();
    const int low = high < 0 ? -1 : get();
    if (low < 0) break;
    uint8_t sum = 0;
    for (char byte : payload) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(byte));
    const int want_high = HexDigit(static_cast<char>(high));
    const int want_low = HexDigit(static_cast<char>(low));
    if (too_long || want_high < 0 || want_low < 0 || (want_high << 4 | want_low) != sum) {
      std::cerr << "boardsim: gdb packet refused ("
                << (too_long ? "longer than " + std::to_string(kMaxPacket) + " bytes"
                             : std::string("bad checksum"))
                << "), asked again" << std::endl;
      // '-' asks gdb to send the same packet again; the loop then waits for its '$'.
      send(fd_, "-", 1, MSG_NOSIGNAL);
      continue;
    }
    send(fd_, "+", 1, MSG_NOSIGNAL);
    return payload;
  }
  if (Connected()) std::cerr << "boardsim: gdb went away; the boot goes on" << std::endl;
  Disconnect();
  return std::nullopt;
}

// Frames the payload as $payload#cc with the byte sum in two lowercase digits: "OK" is 0x4F+0x4B =
// 0x9A, giving "$OK#9a". It then waits for the ack, sending the packet at most 5 times.
void GdbServer::SendPacket(const std::string& payload) {
  if (!Connected()) return;
  uint8_t sum = 0;
  for (char byte : payload) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(byte));
  char tail[4];
  std::snprintf(tail, sizeof(tail), "#%02x", sum);
  const std::string packet = "$" + payload + tail;
  // gdb acknowledges each packet; a '-' asks for it again (a few times at most).
  for (int attempt = 0; attempt < 5 && Connected(); attempt++) {
    if (send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(packet.size())) {
      break;
    }
    unsigned char ack = 0;
    ssize_t got;
    do {
      got = recv(fd_, &ack, 1, 0);
    } while (got < 0 && errno == EINTR);
    // End of stream or a receive error leaves the loop and disconnects below.
    if (got != 1) break;
    if (ack == '+') return;
    if (ack != '-') return;  // not an ack: gdb's next packet begins; it is read from there
  }
  if (Connected()) std::cerr << "boardsim: gdb went away; the boot goes on" << std::endl;
  Disconnect();
}

// `first` holds only for the first process of the run, when none is running or has exited.
// reported_changes_ is set as a baseline, so images already loaded do not trigger a library stop.
void GdbServer::Begin(GdbProcess process) {
  const bool first = !process_.has_value() && exited_pid_ == 0;
  process.cpu->AttachDebugger(this);
  machine_ = process.machine;
  x64_ = process.cpu->mode() == Cpu::Mode::kX64;
  reported_changes_ = process.image_changes ? process.image_changes() : 0;
  process_ = std::move(process);
  exited_pid_ = 0;
  // With kStep, BeforeInstruction stops at the first guest instruction; this is also where Accept
  // waits for gdb to connect.
  if (first) resume_ = Resume::kStep;  // stop before the boot's first instruction
}

// W00 tells gdb the process exited. On the last process the connection is closed; otherwise the
// pid is remembered and ServeExited waits for gdb to attach to the next one.
void GdbServer::End(bool last) {
  if (!process_) return;
  const int pid = process_->pid;
  process_.reset();
  watch_hit_.reset();
  if (detached_ || !Connected()) return;
  // A non-last process in which gdb never stopped and which it is not attaching to is ended
  // silently.
  if (!stopped_once_ && !attach_pending_) {
    // gdb never saw this process (it did not attach to it): nothing to tell it.
    if (!last) return;
  }
  attach_pending_ = false;
  SendPacket("W00");
  if (last) {
    Disconnect();
    return;
  }
  exited_pid_ = pid;
  ServeExited();
}

// Serves gdb between two processes. Only vAttach to exited_pid_ + 1 is accepted, so after PEI's
// pid 1 gdb may attach to 2. Returning with attach_pending_ and kStep makes the next process stop
// at its first guest instruction, which answers the attach.
void GdbServer::ServeExited() {
  while (!detached_) {
    std::optional<std::string> packet = ReadPacket();
    if (!packet) return;
    if (packet->rfind("vAttach;", 0) == 0) {
      uint64_t pid = 0;
      // 8 is the length of "vAttach;"; the pid follows in hex.
      if (ParseHex(packet->substr(8), &pid) && pid == static_cast<uint64_t>(exited_pid_ + 1)) {
        // Answered with the first stop of that process, at its first instruction.
        attach_pending_ = true;
        stopped_once_ = false;
        resume_ = Resume::kStep;
        return;
      }
      SendPacket("E01");
    } else if (*packet == "?") {
      SendPacket("W00");
    } else if (*packet == "D" || packet->rfind("D;", 0) == 0) {
      SendPacket("OK");
      Disconnect();
    } else if (*packet == "k" || packet->rfind("vKill", 0) == 0) {
      SendPacket("OK");
      throw GdbKilled();
    } else if (*packet == "g" || (*packet)[0] == 'm' || (*packet)[0] == 'c' ||
               (*packet)[0] == 's') {
      SendPacket("E01");  // no process is running
    } else if (!Answer(*packet)) {
      SendPacket("");
    }
  }
}

// Polls without waiting. The byte is peeked, so a packet that arrives while running is left for
// Serve; only 0x03 (Ctrl-C) is consumed. A readable socket with nothing to read means gdb closed
// it.
bool GdbServer::Interrupted() {
  pollfd poll_fd{fd_, POLLIN, 0};
  if (poll(&poll_fd, 1, 0) <= 0) return false;
  unsigned char c = 0;
  const ssize_t got = recv(fd_, &c, 1, MSG_PEEK);
  if (got <= 0) {
    std::cerr << "boardsim: gdb went away; the boot goes on" << std::endl;
    Disconnect();
    return false;
  }
  if (c == 0x03) {
    recv(fd_, &c, 1, 0);
    return true;
  }
  return false;  // a packet while running: read when the guest next stops
}

// The order of the checks sets which stop wins: connecting first, then host stubs are skipped,
// then a pending watch hit, a step, a breakpoint, new images, and finally the Ctrl-C poll.
void GdbServer::BeforeInstruction(Cpu& cpu, uint64_t address) {
  if (detached_ || !process_ || &cpu != process_->cpu) return;
  if (!Connected()) {
    Accept();
    stop_pc_ = address;
    libraries_owed_ = true;
    // On first connection the stop is not announced; gdb asks with '?' and gets this reason from
    // StopReply.
    Stop("T05", false);  // gdb asks why it stopped ('?') once connected
    return;
  }
  // Addresses outside the process's own code, such as host stubs, never stop. A watch hit made
  // there is reported at the next guest instruction.
  if (!process_->code->OwnsCode(address)) return;  // stubs: the host side of a call
  // OnAccess recorded the hit during the previous instruction. It is reported here with the
  // accessed address, after which StopReply appends the thread.
  if (watch_hit_) {
    std::string hit = *watch_hit_;
    watch_hit_.reset();
    stop_pc_ = address;
    Stop("T05" + hit + ";");
    return;
  }
  if (resume_ == Resume::kStep) {
    stop_pc_ = address;
    // Set after an attach, so the first resume also stops to report the library list.
    libraries_owed_ = attach_pending_;
    Stop("T05");
    return;
  }
  // Breakpoint keeps breakpoints_ sorted, so a binary search finds each address.
  if (std::binary_search(breakpoints_.begin(), breakpoints_.end(), address)) {
    stop_pc_ = address;
    Stop("T05swbreak:;");
    return;
  }
  // A changed image count stops with "library:" so gdb re-reads the list; Stop records the new
  // count.
  if (process_->image_changes && process_->image_changes() != reported_changes_) {
    // gdb reads the new library list, loads the companions and resumes on its own.
    stop_pc_ = address;
    Stop("T05library:;");
    return;
  }
  // Counts down from kPollInterval (65536). Each time it reaches zero the socket is checked once
  // for Ctrl-C, which stops with T02 (SIGINT).
  if (until_poll_-- == 0) {
    until_poll_ = kPollInterval;
    if (Interrupted()) {
      stop_pc_ = address;
      Stop("T02");
    }
  }
}

// Ranges are half-open. A watch at 0x1000 of length 4 is hit by a 2-byte access at 0x1002 but not
// by one at 0x1004. The first matching watch wins, and only one hit is held until
// BeforeInstruction reports it. The reported address is the first watched byte touched.
void GdbServer::OnAccess(Cpu& cpu, uint64_t address, int size, bool write) {
  if (detached_ || !process_ || &cpu != process_->cpu || watches_.empty() || watch_hit_) return;
  for (const Watch& watch : watches_) {
    if (address >= watch.address + watch.length || watch.address >= address + size) continue;
    const char* kind = nullptr;
    if (watch.kind == WatchKind::kWrite && write) kind = "watch";
    if (watch.kind == WatchKind::kRead && !write) kind = "rwatch";
    if (watch.kind == WatchKind::kAccess) kind = "awatch";
    if (kind == nullptr) continue;
    char hit[40];
    std::snprintf(hit, sizeof(hit), "%s:%llx", kind,
                  static_cast<unsigned long long>(std::max(address, watch.address)));
    watch_hit_ = hit;
    return;
  }
}

// Saves the reason for later '?' replies and resets the Ctrl-C countdown. It then blocks in Serve
// until gdb resumes, detaches or kills.
void GdbServer::Stop(const std::string& reason, bool announce) {
  if (process_->image_changes) reported_changes_ = process_->image_changes();
  stop_reason_ = reason;
  stopped_once_ = true;
  attach_pending_ = false;
  until_poll_ = kPollInterval;
  if (announce) SendPacket(StopReply());
  Serve();
}

// A bare signal ("T05") or a reason ending in ';' gets the thread appended: "T05swbreak:;" becomes
// "T05swbreak:;thread:1;".
std::string GdbServer::StopReply() const {
  std::string reply = stop_reason_;
  if (reply.size() == 3 || reply.back() == ';') reply += "thread:1;";
  return reply;
}

// Returns once gdb resumes with c or s, or detaches; throws GdbKilled on a kill. Other packets are
// answered and the loop goes on. Ending the connection returns as well, and the boot then runs
// without gdb.
void GdbServer::Serve() {
  while (!detached_) {
    std::optional<std::string> packet = ReadPacket();
    if (!packet) return;
    const std::string& p = *packet;
    // 'c' is a resume only when alone or followed by a hex digit (an address), so other packets
    // beginning with 'c' still go to Answer.
    const bool resume = p == "s" || (p[0] == 'c' && (p.size() == 1 || HexDigit(p[1]) >= 0));
    if (resume && libraries_owed_) {
      // gdb loads no library on connecting or attaching: the first resume stops at once for it
      // to read the list, and gdb resumes again by itself.
      libraries_owed_ = false;
      stop_reason_ = "T05library:;";
      SendPacket(StopReply());
      continue;
    }
    if (p[0] == 'c' && (p.size() == 1 || HexDigit(p[1]) >= 0)) {
      if (p.size() > 1) {  // "cADDR": go on elsewhere, which a call in progress cannot
        SendPacket("E01");
        continue;
      }
      resume_ = Resume::kContinue;
      return;
    }
    if (p == "s") {
      resume_ = Resume::kStep;
      return;
    }
    if (p == "D" || p.rfind("D;", 0) == 0) {
      SendPacket("OK");
      std::cerr << "boardsim: gdb detached; the boot goes on" << std::endl;
      Disconnect();
      return;
    }
    if (p == "k" || p.rfind("vKill", 0) == 0) {
      // Plain 'k' expects no reply; vKill is acknowledged with OK.
      if (p != "k") SendPacket("OK");
      Disconnect();
      throw GdbKilled();
    }
    if (p == "?") {
      SendPacket(StopReply());
      continue;
    }
    if (!Answer(p)) SendPacket("");
  }
}

// Returns false for packets it does not know, and callers answer those with an empty packet
// (unsupported). Queries above the process check work between processes; register, memory and
// breakpoint packets need one.
bool GdbServer::Answer(const std::string& p) {
  if (p.rfind("qSupported", 0) == 0) {
    SendPacket("PacketSize=" + std::to_string(kMaxPacket) +
               ";qXfer:features:read+;qXfer:libraries:read+;swbreak+;hwbreak+");
  } else if (p == "!" || p.rfind("Hg", 0) == 0 || p.rfind("Hc", 0) == 0 || p == "qSymbol::") {
    SendPacket("OK");
  } else if (p.rfind("qXfer:features:read:target.xml:", 0) == 0) {
    // 31 is the length of "qXfer:features:read:target.xml:", and 22 below that of
    // "qXfer:libraries:read::"; what follows each is the offset,length range.
    SendPacket(XferReply(TargetXml(), p.substr(31)));
  } else if (p.rfind("qXfer:libraries:read::", 0) == 0) {
    SendPacket(XferReply(LibrariesXml(), p.substr(22)));
  } else if (p == "qfThreadInfo") {
    // One thread, numbered 1, exists only while a process runs.
    SendPacket(process_ ? "m1" : "l");
  } else if (p == "qsThreadInfo") {
    SendPacket("l");
  } else if (p == "qC") {
    SendPacket("QC1");
  } else if (p == "qAttached") {
    SendPacket("1");
  } else if (p.rfind("T", 0) == 0) {  // is the thread alive
    SendPacket(process_ ? "OK" : "E01");
  } else if (p.rfind("qRcmd,", 0) == 0) {
    // The monitor command arrives hex-encoded, and its whole output goes back hex-encoded in one
    // reply.
    std::vector<uint8_t> command;
    if (!ParseHexBytes(p.substr(6), &command)) {
      SendPacket("E01");
    } else {
      SendPacket(HexText(Monitor(std::string(command.begin(), command.end()))));
    }
  } else if (!process_) {
    return false;
  } else if (p == "g") {
    SendPacket(Registers());
  } else if (p[0] == 'p') {
    // The register's place in the 'g' string is the sum of the hex digits of the registers before
    // it. In x64, rip (index 16) starts at 16*16 = 256 digits and spans 16.
    uint64_t index = 0;
    const std::string all = Registers();
    const std::vector<RegDef> regs = boardsim::Registers(x64_);
    if (!ParseHex(p.substr(1), &index) || index >= regs.size()) {
      SendPacket("E01");
    } else {
      size_t offset = 0;
      for (size_t i = 0; i < index; i++) offset += regs[i].bits / 4;
      SendPacket(all.substr(offset, regs[index].bits / 4));
    }
  } else if (p[0] == 'P') {
    const size_t equals = p.find('=');
    uint64_t index = 0;
    if (equals == std::string::npos || !ParseHex(p.substr(1, equals - 1), &index) ||
        !SetRegister(index, p.substr(equals + 1))) {
      SendPacket("E01");
    } else {
      SendPacket("OK");
    }
  } else if (p[0] == 'G') {
    // Sets registers in order until the packet runs out; a short 'G' sets only the leading ones.
    // The first refused register ends it with E01.
    const std::vector<RegDef> regs = boardsim::Registers(x64_);
    size_t offset = 1;
    bool ok = true;
    for (size_t i = 0; i < regs.size() && ok; i++) {
      const size_t digits = regs[i].bits / 4;
      if (offset + digits > p.size()) break;
      ok = SetRegister(i, p.substr(offset, digits));
      offset += digits;
    }
    SendPacket(ok ? "OK" : "E01");
  } else if (p[0] == 'm') {
    SendPacket(ReadMemory(p.substr(1)));
  } else if (p[0] == 'M') {
    SendPacket(WriteMemory(p.substr(1), false));
  } else if (p[0] == 'X') {
    SendPacket(WriteMemory(p.substr(1), true));
  } else if (p[0] == 'Z' || p[0] == 'z') {
    SendPacket(Breakpoint(p.substr(1), p[0] == 'Z'));
  } else {
    return false;
  }
  return true;
}

// rip reads as stop_pc_, the instruction about to run. Each value's bytes are copied as the host
// stores them, and only bits/8 of them are sent, so a 32-bit register sends the first 4.
std::string GdbServer::Registers() {
  Cpu& cpu = *process_->cpu;
  std::string out;
  for (const RegDef& reg : boardsim::Registers(x64_)) {
    uint8_t bytes[16] = {};
    switch (reg.source) {
      case RegSource::kCpu: {
        const uint64_t value = reg.reg == Reg::kRip ? stop_pc_ : cpu.Get(reg.reg);
        std::memcpy(bytes, &value, 8);
        break;
      }
      case RegSource::kXmm:
        cpu.GetXmm(reg.index, bytes);
        break;
      case RegSource::kMxcsr: {
        const uint32_t mxcsr = 0x1F80;  // the reset value: nothing here changes it
        std::memcpy(bytes, &mxcsr, 4);
        break;
      }
      case RegSource::kX87:
      case RegSource::kFpControl:
        break;
    }
    out += HexBytes(bytes, reg.bits / 8);
  }
  return out;
}

// The hex must give exactly the register's size in bytes. Writes to the instruction pointer and
// the segment registers succeed only when they repeat the current value.
bool GdbServer::SetRegister(size_t index, const std::string& hex) {
  const std::vector<RegDef> regs = boardsim::Registers(x64_);
  std::vector<uint8_t> bytes;
  if (index >= regs.size() || !ParseHexBytes(hex, &bytes) ||
      bytes.size() != static_cast<size_t>(regs[index].bits / 8)) {
    return false;
  }
  const RegDef& reg = regs[index];
  Cpu& cpu = *process_->cpu;
  if (reg.source == RegSource::kCpu) {
    uint64_t value = 0;
    std::memcpy(&value, bytes.data(), std::min<size_t>(bytes.size(), 8));
    // Where the guest goes on is the emulator's, not gdb's, to move (`jump` is refused); writing
    // back the value it has changes nothing. Segment registers stay as the mode set them.
    if (reg.reg == Reg::kRip) return value == stop_pc_;
    // For these registers a different value is refused, so a gdb register write never moves them.
    if (reg.reg >= Reg::kCs) return value == cpu.Get(reg.reg);
    cpu.Set(reg.reg, value);
    return true;
  }
  if (reg.source == RegSource::kXmm) {
    uint8_t xmm[16];
    std::memcpy(xmm, bytes.data(), 16);
    cpu.SetXmm(reg.index, xmm);
    return true;
  }
  // x87 and MXCSR are not modelled: only what they read as may be written back.
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; }) ||
         reg.source == RegSource::kMxcsr;
}

// A length above kMaxTransfer is refused. A length of 0 reads nothing and returns an empty reply.
// A refused read logs the accessor's reason and answers E14.
std::string GdbServer::ReadMemory(const std::string& args) {
  uint64_t address = 0;
  uint64_t length = 0;
  if (!ParseRange(args, &address, &length) || length > kMaxTransfer) return "E01";
  std::vector<uint8_t> bytes(length);
  std::string why;
  if (length != 0 && !process_->read(address, bytes.data(), length, &why)) {
    std::cerr << "boardsim: gdb read " << length << " bytes at " << Hex(address)
              << " refused: " << why << std::endl;
    return "E14";  // EFAULT
  }
  return HexBytes(bytes.data(), bytes.size());
}

// 'X' data is binary, with '}' escaping the next byte; 'M' data is hex. Either way the decoded
// byte count must equal the stated length.
std::string GdbServer::WriteMemory(const std::string& args, bool binary) {
  const size_t colon = args.find(':');
  uint64_t address = 0;
  uint64_t length = 0;
  if (colon == std::string::npos || !ParseRange(args.substr(0, colon), &address, &length) ||
      length > kMaxTransfer) {
    return "E01";
  }
  std::vector<uint8_t> bytes;
  const std::string data = args.substr(colon + 1);
  if (binary) {
    for (size_t i = 0; i < data.size(); i++) {
      if (data[i] == '}' && i + 1 < data.size()) {
        bytes.push_back(static_cast<uint8_t>(data[++i] ^ 0x20));
      } else {
        bytes.push_back(static_cast<uint8_t>(data[i]));
      }
    }
  } else if (!ParseHexBytes(data, &bytes)) {
    return "E01";
  }
  if (bytes.size() != length) return "E01";
  std::string why;
  if (length != 0 && !process_->write(address, bytes.data(), length, &why)) {
    std::cerr << "boardsim: gdb write of " << length << " bytes at " << Hex(address)
              << " refused: " << why << std::endl;
    return "E14";
  }
  // Code the guest ran may have changed: the CPU translates it again.
  if (length != 0) process_->cpu->DropCode(address, address + length - 1);
  return "OK";
}

// Types 0 and 1 share one sorted address list. Inserting needs a readable byte; a duplicate insert
// and the removal of an absent address both answer OK. Types 2 to 4 are cast straight to WatchKind
// and appended without a duplicate check, and a removal takes out one matching watch. Any other
// type is unsupported.
std::string GdbServer::Breakpoint(const std::string& args, bool insert) {
  // "TYPE,ADDR,KIND"
  const size_t first = args.find(',');
  if (first == std::string::npos || first == 0) return "E01";
  const char type = args[0];
  uint64_t address = 0;
  uint64_t length = 0;
  // For types 0 and 1 the third field is gdb's breakpoint kind, parsed into `length` but not used.
  if (!ParseRange(args.substr(first + 1), &address, &length)) return "E01";
  if (type == '0' || type == '1') {
    // Software and hardware breakpoints are the same here: an address compared before each
    // instruction. One the guest cannot read is no place for code.
    uint8_t byte = 0;
    std::string why;
    if (insert && !process_->read(address, &byte, 1, &why)) {
      std::cerr << "boardsim: gdb breakpoint at " << Hex(address) << " refused: " << why
                << std::endl;
      return "E14";
    }
    auto it = std::lower_bound(breakpoints_.begin(), breakpoints_.end(), address);
    const bool present = it != breakpoints_.end() && *it == address;
    if (insert && !present) breakpoints_.insert(it, address);
    if (!insert && present) breakpoints_.erase(it);
    return "OK";
  }
  if (type >= '2' && type <= '4') {
    // A watch covers 1 to 8 bytes and may not wrap past the top of the address space.
    if (length == 0 || length > 8 || address + length < address) return "E01";
    const WatchKind kind = static_cast<WatchKind>(type - '0');
    auto same = [&](const Watch& w) {
      return w.address == address && w.length == length && w.kind == kind;
    };
    if (insert) {
      watches_.push_back({address, length, kind});
    } else if (auto it = std::find_if(watches_.begin(), watches_.end(), same);
               it != watches_.end()) {
      watches_.erase(it);
    }
    return "OK";
  }
  return "";
}

// Monitor text is built from the machine's state; before Begin there is no machine.
std::string GdbServer::Monitor(const std::string& command) {
  if (machine_ == nullptr) return "the boot has not started\n";
  const sim::Machine& machine = *machine_;
  std::string out;
  if (command == "phase") {
    out = phase_ + "\n";
  } else if (command == "time") {
    out = std::to_string(machine.now()) + " ns of virtual time\n";
  } else if (command == "smm") {
    out = machine.in_smm() ? "in SMM\n" : "not in SMM\n";
  } else if (command == "trace" || command.rfind("trace ", 0) == 0) {
    size_t count = 10;
    if (command.size() > 6) {
      char* end = nullptr;
      // "trace 5" lists the last five entries. A count of zero or trailing text gives the usage
      // line.
      count = std::strtoul(command.c_str() + 6, &end, 10);
      if (*end != '\0' || count == 0) return "usage: monitor trace [N], N > 0\n";
    }
    const auto& entries = machine.trace().entries();
    // When the trace holds fewer entries than asked, all are listed.
    const size_t first = entries.size() > count ? entries.size() - count : 0;
    if (entries.empty()) out = "(the trace is empty)\n";
    for (size_t i = first; i < entries.size(); i++) {
      out += machine.trace().EntryToJson(entries[i]).dump() + "\n";
    }
  } else {
    out = "monitor commands: phase, time, smm, trace [N] (the last N entries, default 10)\n";
  }
  return out;
}

// Registers before the first xmm (general, segment, x87 and control) go in the core feature. At
// the first xmm the sse feature opens and defines the vec128 type the xmm registers use; mxcsr
// follows in that feature.
std::string GdbServer::TargetXml() const {
  std::string xml =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n<target "
      "version=\"1.0\">\n<architecture>";
  xml += x64_ ? "i386:x86-64" : "i386";
  xml += "</architecture>\n<feature name=\"org.gnu.gdb.i386.core\">\n";
  bool sse = false;
  for (const RegDef& reg : boardsim::Registers(x64_)) {
    if (reg.source == RegSource::kXmm && !sse) {
      xml += "</feature>\n<feature name=\"org.gnu.gdb.i386.sse\">\n"
             "<vector id=\"v4i32\" type=\"int32\" count=\"4\"/>\n"
             "<union id=\"vec128\"><field name=\"v4_int32\" type=\"v4i32\"/>"
             "<field name=\"uint128\" type=\"uint128\"/></union>\n";
      sse = true;
    }
    xml += "<reg name=\"" + reg.name + "\" bitsize=\"" + std::to_string(reg.bits) +
           "\" type=\"" + reg.type + "\"/>\n";
  }
  xml += "</feature>\n</target>\n";
  return xml;
}

std::string GdbServer::LibrariesXml() const {
  std::string xml = "<library-list>\n";
  if (process_ && process_->images) {
    for (const sim::emu::LoadedEfiImage& image : process_->images()) {
      // The companion holds the symbols; without one gdb still learns where the image lies.
      std::string file = firmware_dir_ + "/" + image.module + ".debug";
      if (!std::filesystem::exists(file)) file = image.path;
      std::error_code error;
      const std::filesystem::path absolute = std::filesystem::absolute(file, error);
      if (!error) file = absolute.lexically_normal().string();
      // gdb takes the segment's address as that of the lowest section (the code), not the base.
      uint64_t first_section = image.base;
      try {
        const sim::emu::PeImage pe = sim::emu::PeImage::Read(
            image.path, x64_ ? sim::emu::PeMachine::kX64 : sim::emu::PeMachine::kIa32);
        if (!pe.sections().empty()) first_section += pe.sections().front().virtual_address;
      } catch (const sim::emu::PeError&) {
      }
      xml += "<library name=\"" + XmlAttribute(file) + "\"><segment address=\"" +
             Hex(first_section) + "\"/></library>\n";
    }
  }
  xml += "</library-list>\n";
  return xml;
}

}  // namespace boardsim
