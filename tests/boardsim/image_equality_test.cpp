// The EFI images under emulation and the host-built modules, booted on the same scenario, do the
// same thing: the same ordered hardware accesses and service calls at the same virtual times, and the
// same report. Only addresses differ, where a trace line, the GPIO callback or a codec table record
// shows one; three named rules mask them.
#include <algorithm>
#include <cctype>
#include <regex>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "sim/emu/efi_runner.h"
#include "sim/emu/pei_image_memory.h"
#include "sim/emu/reuse.h"
#include "tests/boardsim/boardsim_test_util.h"

namespace boardsim::testing {
namespace {

using nlohmann::json;

#ifndef BOARDSIM_FIRMWARE_DIR
#error "the equality test needs the EFI images (BOARDSIM_FIRMWARE_DIR)"
#endif

// Rule one: a hex number in a service's or event's arguments that lies where images and
// the firmware core live (host memory at or above 4 GiB, or the SMRAM region the emulator loads the
// second copy into, 0x7F800000-0x7F8FFFFF) is an address, and the two forms place things apart.
// Hardware accesses (port, address, value) are compared unmasked.
std::string MaskAddresses(const std::string& line) {
  // Rule two: the GPIO callback's address is a place in board_pei, wherever the image lies.
  if (line.find("\"name\":\"GpioPolicyCallback\"") != std::string::npos) {
    static const std::regex kCallback("address=0x[0-9A-Fa-f]+");
    return std::regex_replace(line, kCallback, "address=<address>");
  }
  if (line.find("\"kind\":\"service\"") == std::string::npos &&
      line.find("\"kind\":\"event\"") == std::string::npos) {
    return line;
  }
  std::string out;
  size_t at = 0;
  while (at < line.size()) {
    size_t hex = line.find("0x", at);
    if (hex == std::string::npos) break;
    size_t end = hex + 2;
    while (end < line.size() && std::isxdigit(static_cast<unsigned char>(line[end]))) end++;
    const std::string digits = line.substr(hex + 2, end - hex - 2);
    const uint64_t value = digits.empty() || digits.size() > 16 ? 0 : std::stoull(digits, nullptr, 16);
    const bool address = digits.size() > 16 || value >= (uint64_t{1} << 32) ||
                         (value >= 0x7F800000 && value < 0x7F900000);
    out += line.substr(at, hex - at);
    out += address ? "<address>" : line.substr(hex, end - hex);
    at = end;
  }
  return out + line.substr(std::min(at, line.size()));
}

struct BootRun {
  std::vector<std::string> trace;
  json report;
};

BootRun Boot(const std::vector<std::string>& overrides, bool images, int boots) {
  BootOptions options;
  options.pei_runner = kPeiRunner;
  options.trace_lines = true;
  if (images) options.firmware_dir = BOARDSIM_FIRMWARE_DIR;
  BoardSession session(ScenarioWith(overrides), options);
  BootRun run;
  for (int i = 0; i < boots; i++) {
    BootOutcome outcome = session.Boot();
    std::istringstream lines(outcome.trace_lines);
    for (std::string line; std::getline(lines, line);) run.trace.push_back(MaskAddresses(line));
    // Host time is not board behaviour; the modules object says which files ran, so it differs.
    outcome.report.erase("host_time_ms");
    outcome.report.erase("modules");
    // Rule three: the first 8 bytes of a codec table record are the address of the verb list
    // inside board_dxe.
    for (json& table : outcome.report["codec_tables_sent"]) {
      std::string record = table["record"].get<std::string>();
      table["record"] = "<address>" + record.substr(std::min<size_t>(16, record.size()));
    }
    // Rule two again: the chipset policy HOB carries the GPIO callback's address at offset 118.
    json& hob = outcome.report["hobs"]["chipset_policy"];
    if (hob.is_string() && hob.get<std::string>().size() >= 2 * 122) {
      hob = hob.get<std::string>().replace(2 * 118, 8, "<address>");
    }
    for (json& field : outcome.report["hob_fields"]["chipset_policy"]) {
      if (field["name"].get<std::string>().find("GpioPolicyCallback") != std::string::npos) {
        field["value"] = "<address>";
      }
    }
    // How PEI ran (in a process of its own or here) is not board behaviour.
    outcome.report.erase("pei_runner");
    run.report.push_back(outcome.report);
  }
  return run;
}

struct EqualityCase {
  const char* name;
  std::vector<std::string> overrides;
  int boots = 1;
};

class ImageEquality : public ::testing::TestWithParam<EqualityCase> {};

TEST_P(ImageEquality, SameTraceAndReport) {
  const EqualityCase& c = GetParam();
  BootRun host = Boot(c.overrides, false, c.boots);
  BootRun efi = Boot(c.overrides, true, c.boots);
  ASSERT_FALSE(host.trace.empty());
  // The first difference, with its position, rather than two walls of text.
  for (size_t i = 0; i < std::min(host.trace.size(), efi.trace.size()); i++) {
    ASSERT_EQ(efi.trace[i], host.trace[i]) << "trace line " << i + 1;
  }
  EXPECT_EQ(efi.trace.size(), host.trace.size());
  // What differs, as a JSON patch from the host run's report to the image run's.
  EXPECT_EQ(json::diff(host.report, efi.report), json::array()) << "report differs";
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, ImageEquality,
    ::testing::Values(
        EqualityCase{"AsShipped", {}},
        EqualityCase{"BoardNotMatched", {"cpu.platform_id=2"}},
        EqualityCase{"SetupAbsent", {"setup.present=false"}},
        EqualityCase{"PushRun",
                     {"cmos.extended.0xF6=1", "setup.bytes.228=1", "setup.bytes.229=2",
                      "setup.bytes.230=3"}},
        EqualityCase{"LegacyBootTwice",
                     {"runtime.legacy_boot=true", "runtime.events=[\"legacy_boot\", \"smi:0x77\"]"},
                     2},
        EqualityCase{"ProtocolsPresentAtStart",
                     {"dxe.protocols_at_start=[smbus_hc, smm_base, smm_sw_dispatch, "
                      "smm_sx_dispatch, smm_access, setup_action, registrar_a, registrar_b, "
                      "codec_verb, config_item, settings_trigger]",
                      "dxe.protocol_arrivals=[]"}},
        EqualityCase{"SmbusHung", {"devices.smbus_hang=true"}},
        EqualityCase{"DeviceAbsent", {"devices.absent=[\"0x28\", \"0x4E\"]"}},
        EqualityCase{"InjectedFailures",
                     {"faults.rules=[{ service = \"LocateProtocol\", nth = 2, status = "
                      "\"EFI_NOT_FOUND\" }, { service = \"AllocatePool\", nth = 1, status = "
                      "\"EFI_OUT_OF_RESOURCES\" }]"}},
        EqualityCase{"OtherDriverOrder",
                     {"dxe.load_order=[\"hwmon_smm\", \"smbus_sync_dxe\", \"board_dxe\"]"}},
        EqualityCase{"S3", {"runtime.events=[\"smi:0x77\", \"s3\", \"smi:0x88\"]"}}),
    [](const ::testing::TestParamInfo<EqualityCase>& info) { return info.param.name; });

// Boots in one process reuse the emulator of the boot before, with its translated code. A boot after
// one that placed other images at the same addresses behaves as one in a fresh process.
TEST(ImageReuse, ABootAfterAnotherIsLikeAFreshOne) {
  const std::vector<std::string> other_order = {
      "dxe.load_order=[\"hwmon_smm\", \"smbus_sync_dxe\", \"board_dxe\"]",
      "runtime.events=[\"smi:0x77\", \"s3\"]"};
  sim::emu::Reused<sim::emu::EfiRunner>::Discard();
  sim::emu::Reused<sim::emu::PeiImageMemory>::Discard();
  BootRun fresh = Boot(other_order, true, 1);
  Boot({"runtime.events=[\"smi:0x77\", \"legacy_boot\"]"}, true, 1);
  BootRun after = Boot(other_order, true, 1);
  ASSERT_FALSE(fresh.trace.empty());
  for (size_t i = 0; i < std::min(fresh.trace.size(), after.trace.size()); i++) {
    ASSERT_EQ(after.trace[i], fresh.trace[i]) << "trace line " << i + 1;
  }
  EXPECT_EQ(after.trace.size(), fresh.trace.size());
  EXPECT_EQ(json::diff(fresh.report, after.report), json::array());
}

}  // namespace
}  // namespace boardsim::testing
