// Scenario files: keys, number forms, overrides, the printed default, and the messages that name
// the file, the line and the key of a mistake.
#include "tools/boardsim/scenario_toml.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "sim/scenario_json.h"
#include "sim/scenario_schema.h"

namespace boardsim {
namespace {

// Reads the text under the name "test.toml", which every file error message starts with. It then
// applies each override in order and returns what Finish() gives. Checks that relate keys to one
// another run in Finish(), so they see the file's values and the overrides together.
sim::Scenario Load(const std::string& text, const std::vector<std::string>& overrides = {}) {
  ScenarioLoader loader;
  loader.LoadText(text, "test.toml");
  for (const auto& assignment : overrides) loader.Set(assignment);
  return loader.Finish();
}

// Returns the text of the ScenarioError that Load throws, or "(accepted)" when Load throws
// nothing. A test that looks for a fragment of a message then fails when the input is taken,
// instead of matching an empty string.
std::string ErrorOf(const std::string& text, const std::vector<std::string>& overrides = {}) {
  try {
    Load(text, overrides);
  } catch (const ScenarioError& error) {
    return error.what();
  }
  return "(accepted)";
}

// Covers each section in one file. Values are written as decimal numbers, 0x hex numbers, or hex
// inside a quoted string. Map keys are quoted strings in decimal or hex, so "0xD2" below lands as
// offset 210.
TEST(ScenarioToml, ReadsEveryKindOfKeyInDecimalAndHex) {
  sim::Scenario s = Load(R"(
[cpu]
platform_id = 2
temperature_target = "0x55"
[pci]
host_bridge_device_id = 0x0108
[setup]
size = 250
fill = 0xFF
bytes = { "209" = 1, "0xD2" = 5 }
[hwmon]
registers = { "0x0A" = 0x80, "15" = "0xC0" }
cpu_temp_c = -5
[gpio]
registers = { "0x480" = 0xFFFFFFFF }
inputs = { "48" = 1 }
[mailbox]
bytes = { "0x4FC" = 3 }
[cmos]
extended = { "0xF6" = 1 }
[devices]
absent = ["0x4F", 0x21]
[devices.settings]
registers = { "0x04" = 1 }
[dxe]
load_order = ["hwmon_smm", "board_dxe"]
protocols_at_start = ["smbus_hc", "codec_verb"]
protocol_arrivals = ["settings_trigger", "settings_trigger"]
[codec]
query_status = "0x8000000000000003"
query_flags = 0x58
[runtime]
legacy_boot = true
events = ["smi:0x77", "s3", "legacy_boot", "smi:0x88"]
[faults]
rules = [{ service = "CreateHob", nth = 2, status = "EFI_OUT_OF_RESOURCES" },
         { service = "GetVariable", status = "0x800000000000000E" }]
)");
  EXPECT_EQ(s.cpu.platform_id, 2);
  EXPECT_EQ(s.cpu.temperature_target, 0x55);
  EXPECT_EQ(s.pci.host_bridge_device_id, 0x0108);
  EXPECT_EQ(s.setup.size, 250u);
  EXPECT_EQ(s.setup.fill, 0xFF);
  // "209" is decimal and "0xD2" is hex, so both end up as numeric keys 209 and 210 of one map.
  EXPECT_EQ(s.setup.bytes, (std::map<uint16_t, uint8_t>{{209, 1}, {210, 5}}));
  // The key "15" is read as decimal and becomes register 0x0F; its value is the quoted hex "0xC0".
  EXPECT_EQ(s.hwmon.registers, (std::map<uint8_t, uint8_t>{{0x0A, 0x80}, {0x0F, 0xC0}}));
  EXPECT_EQ(s.hwmon.cpu_temp_c, -5);
  EXPECT_EQ(s.gpio.registers.at(0x480), 0xFFFFFFFFu);
  EXPECT_EQ(s.gpio.inputs.at(48), 1);
  EXPECT_EQ(s.mailbox.bytes.at(0x4FC), 3);
  EXPECT_EQ(s.cmos.extended.at(0xF6), 1);
  // The list mixes a quoted hex string and a bare number. The set orders them, so 0x21 comes first
  // even though the file names 0x4F first.
  EXPECT_EQ(s.devices.absent, (std::set<uint8_t>{0x21, 0x4F}));
  EXPECT_EQ(s.devices.settings_registers.at(0x04), 1);
  EXPECT_EQ(s.dxe.load_order, (std::vector<std::string>{"hwmon_smm", "board_dxe"}));
  EXPECT_EQ(s.dxe.protocols_at_start, (std::vector<std::string>{"smbus_hc", "codec_verb"}));
  // Arrivals keep repeats: the same protocol named twice gives two entries, unlike the
  // absent-device set.
  EXPECT_EQ(s.dxe.protocol_arrivals.size(), 2u);
  // The file writes this value as a string because a TOML integer is a signed 64-bit number, and
  // this value has the top bit set.
  EXPECT_EQ(s.codec.query_status, 0x8000000000000003u);
  EXPECT_EQ(s.codec.query_flags, 0x58u);
  EXPECT_TRUE(s.runtime.legacy_boot);
  EXPECT_EQ(s.runtime.events.size(), 4u);
  // ASSERT rather than EXPECT, so the faults[1] reads below never index past a shorter vector.
  ASSERT_EQ(s.faults.size(), 2u);
  EXPECT_EQ(s.faults[0].service, "CreateHob");
  EXPECT_EQ(s.faults[0].nth, 2u);
  // The name EFI_OUT_OF_RESOURCES is turned into its UEFI status code, which carries the high
  // error bit.
  EXPECT_EQ(s.faults[0].status, 0x8000000000000009u);
  EXPECT_EQ(s.faults[1].nth, 0u);  // every call
  EXPECT_EQ(s.faults[1].status, 0x800000000000000Eu);
  // Keys the file does not name keep the default.
  EXPECT_EQ(s.cpu.temperature_offset, sim::DefaultScenario().cpu.temperature_offset);
  // Compared against a fresh default, so the test holds whatever the default values are.
  EXPECT_EQ(s.hwmon.fan1_rpm, sim::DefaultScenario().hwmon.fan1_rpm);
}

TEST(ScenarioToml, OverridesOneKeyOrOneEntry) {
  // Without Finish(): the Setup keys here contradict each other, which Finish() refuses.
  ScenarioLoader loader;
  loader.LoadText("[setup]\nbytes = { \"10\" = 7 }\n", "test.toml");
  for (const char* assignment :
       {"setup.bytes.209=1", "cpu.platform_id=2", "setup.bytes.0xD2 = 0x05",
        "dxe.protocols_at_start=[smbus_hc, codec_verb]", "dxe.protocol_arrivals=[\"config_item\"]",
        "setup.present=false",
        "faults.rules=[{service=\"CreateHob\",nth=1,status=\"EFI_NOT_FOUND\"}]",
        "setup.file=relative/Setup.bin"}) {
    // Set takes "key=value" with optional spaces around '='. A map entry is named by appending its
    // key, as in setup.bytes.209. Lists accept bare words as well as quoted strings, and a whole
    // fault rule can be given as an inline table.
    loader.Set(assignment);
  }
  // scenario() returns the state built so far without Finish()'s checks, which would refuse
  // setup.present=false alongside Setup bytes.
  const sim::Scenario& s = loader.scenario();
  // The override "0xD2 = 0x05" merges with the file's offset 10 and the decimal 209, giving three
  // entries.
  EXPECT_EQ(s.setup.bytes, (std::map<uint16_t, uint8_t>{{10, 7}, {209, 1}, {210, 5}}));
  EXPECT_EQ(s.cpu.platform_id, 2);
  EXPECT_EQ(s.dxe.protocols_at_start, (std::vector<std::string>{"smbus_hc", "codec_verb"}));
  EXPECT_EQ(s.dxe.protocol_arrivals, (std::vector<std::string>{"config_item"}));
  EXPECT_FALSE(s.setup.present);
  ASSERT_EQ(s.faults.size(), 1u);
  // EFI_NOT_FOUND resolves to the same code that the GetVariable rule in the first test wrote as a
  // number.
  EXPECT_EQ(s.faults[0].status, 0x800000000000000Eu);
  EXPECT_EQ(s.setup.file, "relative/Setup.bin");
}

TEST(ScenarioToml, PrintedScenarioLoadsBackToTheSame) {
  // The default, and a scenario that uses every kind of field.
  sim::Scenario rich =
      Load("", {"setup.bytes.209=1", "hwmon.registers.0x0A=0x80",
                "codec.query_status=\"0x8000000000000003\"", "hwmon.cpu_temp_c=-7",
                "devices.absent=[\"0x4F\"]", "gpio.registers.0x4B8=0x10000",
                "faults.rules=[{service=\"CreateHob\",nth=2,status=\"EFI_NOT_FOUND\"}]",
                "runtime.events=[\"s3\"]"});
  // Runs the round trip for the default scenario and for a scenario that fills maps, sets, lists,
  // a negative number, a 64-bit string value and a fault rule.
  for (const sim::Scenario& original : {sim::DefaultScenario(), rich}) {
    std::string text = ScenarioToToml(original);
    sim::Scenario back = Load(text);
    // Comparing the JSON forms compares every field at once. On failure the printed TOML is
    // streamed out to show where it diverged.
    EXPECT_EQ(sim::ScenarioToJson(back), sim::ScenarioToJson(original)) << text;
  }
  // Guards the test: if the overrides left the default unchanged, the second round trip would
  // prove nothing more than the first.
  EXPECT_NE(sim::ScenarioToJson(rich), sim::ScenarioToJson(sim::DefaultScenario()));
}

TEST(ScenarioToml, JsonFormRoundTrips) {
  sim::Scenario s = Load("", {"setup.bytes.300=9", "gpio.inputs.48=1", "cmos.extended.0xF6=1",
                              "devices.absent=[0x69]", "codec.query_status=\"0x8000000000000002\"",
                              "faults.rules=[{service=\"LocatePpi\",status=\"EFI_UNSUPPORTED\"}]"});
  nlohmann::json json = sim::ScenarioToJson(s);
  EXPECT_EQ(sim::ScenarioToJson(sim::ScenarioFromJson(json)), json);
  // JSON map keys are decimal strings, so offset 300 appears as "300" whatever base the override
  // used.
  EXPECT_EQ(json["setup"]["bytes"]["300"], 9);
  // The absent set is written as a plain array of numbers.
  EXPECT_EQ(json["devices"]["absent"], nlohmann::json::array({0x69}));
}

// Each key of the schema reaches every use: a --set of its example changes that key and no other,
// the JSON form and the printed scenario carry the change back, and a value of the wrong type is
// refused naming the key by the file reader and by the JSON reader alike.
TEST(ScenarioSchema, EveryKeyIsReadCheckedWrittenAndPrinted) {
  // Used as the reference: each key's change is measured against these default values.
  const nlohmann::json defaults = sim::ScenarioToJson(sim::DefaultScenario());
  // Without this check an empty schema would let the loop pass without testing anything.
  ASSERT_FALSE(sim::ScenarioKeys().empty());
  for (const sim::ScenarioKey& key : sim::ScenarioKeys()) {
    SCOPED_TRACE(key.name);
    // A key name such as cpu.platform_id becomes the JSON pointer /cpu/platform_id, so the JSON
    // form nests exactly as the key names do.
    std::string path = "/" + key.name;
    std::replace(path.begin(), path.end(), '.', '/');
    const nlohmann::json::json_pointer pointer(path);

    ScenarioLoader loader;
    // Uses a fresh loader with no file, so the example is the only change from the default.
    ASSERT_NO_THROW(loader.Set(key.name + "=" + key.example));
    const nlohmann::json json = sim::ScenarioToJson(loader.scenario());
    ASSERT_TRUE(json.contains(pointer));
    // The schema's example must differ from the default; otherwise nothing below could tell
    // whether the key was written.
    EXPECT_NE(json[pointer], defaults[pointer]);
    // Putting the default back at this one pointer must give the whole default document, which
    // proves the Set moved no other key.
    nlohmann::json others = json;
    others[pointer] = defaults[pointer];
    EXPECT_EQ(others, defaults);

    EXPECT_EQ(sim::ScenarioToJson(sim::ScenarioFromJson(json)), json);

    const std::string printed = ScenarioToToml(loader.scenario());
    ScenarioLoader back;
    // Read back with scenario() rather than Finish(), so keys with cross-key checks are still
    // compared one at a time.
    back.LoadText(printed, "printed.toml");
    EXPECT_EQ(sim::ScenarioToJson(back.scenario()), json) << printed;

    const size_t dot = key.name.rfind('.');
    const std::string file_error =
        ErrorOf("[" + key.name.substr(0, dot) + "]\n" + key.name.substr(dot + 1) + " = 1.5\n");
    // rfind(prefix, 0) == 0 is a starts-with test; the text after "expected" differs by key type
    // and is not checked.
    EXPECT_EQ(file_error.rfind("test.toml:2: " + key.name + ": expected ", 0), 0u) << file_error;
    nlohmann::json bad = defaults;
    // The JSON reader must refuse the same float with the same key name, behind its own "scenario
    // JSON:" prefix in place of file:line.
    bad[pointer] = 1.5;
    try {
      sim::ScenarioFromJson(bad);
      // Reached only when ScenarioFromJson did not throw.
      ADD_FAILURE() << "a floating-point number accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()).rfind("scenario JSON: " + key.name + ": expected ", 0),
                0u)
          << error.what();
    }
  }
}

// The JSON form takes what a scenario file takes and refuses the rest the same way.
// Every integer key states its range when a value is refused; each end of that range is taken and
// one past either end is refused, for every scalar key (a slip in one key's bounds shows here).
TEST(ScenarioSchema, EachIntegerKeyTakesBothEndsOfItsRangeAndRefusesOnePast) {
  // Returns the refusal message, or an empty string when the assignment is taken. Finish() is
  // included so range checks made there count too.
  auto refusal = [](const std::string& assignment) -> std::string {
    try {
      ScenarioLoader loader;
      loader.Set(assignment);
      loader.Finish();
    } catch (const ScenarioError& error) {
      return error.what();
    }
    return "";
  };
  // Formats a 128-bit value in decimal. One past a 64-bit unsigned maximum is 2^64 and one below
  // INT64_MIN is outside int64_t, so neither fits a standard integer type.
  auto text = [](__int128 value) {
    const bool negative = value < 0;
    // Negating in the unsigned type keeps the most negative values from overflowing.
    unsigned __int128 magnitude = negative ? -static_cast<unsigned __int128>(value) : value;
    std::string digits;
    do {
      digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
      magnitude /= 10;
    } while (magnitude != 0);
    return (negative ? "-" : "") + digits;
  };
  // Captures both ends of a stated range, decimal or uppercase hex; only the low end may be
  // negative, as in "(-128 to 255)".
  const std::regex range(R"(out of range \((-?(?:0x[0-9A-F]+|\d+)) to (0x[0-9A-F]+|\d+)\))");
  size_t checked = 0;
  for (const sim::ScenarioKey& key : sim::ScenarioKeys()) {
    if (key.shape != sim::ScenarioKey::Shape::kScalar) continue;
    std::smatch found;
    std::string message;
    // 2^64−1 is above nearly every range, so it usually draws the message. A key whose range
    // reaches 2^64−1 takes it instead, and then −1 is refused with the range. The first message
    // that states a range is kept.
    for (const char* probe : {"18446744073709551615", "-1"}) {
      message = refusal(key.name + "=" + probe);
      if (std::regex_search(message, found, range)) break;
    }
    // Keys that state no range for either probe, such as booleans and strings, are skipped.
    if (found.empty()) continue;  // not an integer key
    SCOPED_TRACE(key.name + ": " + message);
    const std::string low = found[1].str();
    // Base 0 lets stoll/stoull read either decimal or 0x hex, matching both forms the regex
    // accepts.
    const __int128 min = low[0] == '-' ? static_cast<__int128>(std::stoll(low, nullptr, 0))
                                       : static_cast<__int128>(std::stoull(low, nullptr, 0));
    // The regex allows no sign on the high end, so stoull is enough.
    const __int128 max = std::stoull(found[2].str(), nullptr, 0);
    // Each end must be accepted (empty message), and one past the top must be refused.
    EXPECT_EQ(refusal(key.name + "=" + text(min)), "");
    EXPECT_EQ(refusal(key.name + "=" + text(max)), "");
    EXPECT_NE(refusal(key.name + "=" + text(max + 1)), "");
    // When the low end is INT64_MIN, one below it cannot be written as a TOML integer at all, so
    // that probe is skipped.
    if (min - 1 >= INT64_MIN) {
      EXPECT_NE(refusal(key.name + "=" + text(min - 1)), "");
    }
    checked++;
  }
  // Fails if the regex stopped matching the loader's wording, which would otherwise skip every key
  // silently.
  EXPECT_GT(checked, 0u) << "no key stated a range";
}

TEST(ScenarioSchema, JsonFormIsCheckedLikeAFile) {
  // Each case pairs a JSON document with the start of the message expected. These are the same
  // refusals a file gets, with "scenario JSON:" in place of file:line and "(top)" for the document
  // itself.
  const struct {
    nlohmann::json json;
    std::string message;
  } cases[] = {
      {{{"cpu", {{"platform_id", 8}}}},
       "scenario JSON: cpu.platform_id: 8 is out of range (0 to 7)"},
      {{{"cpu", {{"platfrom_id", 1}}}}, "scenario JSON: cpu.platfrom_id: unknown key"},
      {{{"hwmon", {{"registers", {{"0x00", 1}}}}}},
       "scenario JSON: hwmon.registers.0x00: register 0x00 is out of range"},
      {{{"dxe", {{"load_order", {"board_pei"}}}}},
       "scenario JSON: dxe.load_order.0: unknown driver \"board_pei\""},
      {{{"faults", nlohmann::json::array()}},
       "scenario JSON: faults: expected a table, found a list"},
      {nlohmann::json::array(), "scenario JSON: (top): expected a table, found a list"},
  };
  for (const auto& c : cases) {
    try {
      sim::ScenarioFromJson(c.json);
      ADD_FAILURE() << c.json.dump() << " accepted";
    } catch (const std::invalid_argument& error) {
      // Starts-with check, so the tail of a message may grow without breaking the case.
      EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u) << error.what();
    }
  }
  // Hex map keys and numbers in strings, as a scenario file writes them.
  sim::Scenario s = sim::ScenarioFromJson({{"hwmon", {{"registers", {{"0x0A", "0x80"}}}}}});
  // The JSON reader takes a hex map key and a number in a string, as a scenario file writes them.
  EXPECT_EQ(s.hwmon.registers, (std::map<uint8_t, uint8_t>{{0x0A, 0x80}}));
}

// One refused input: the file text, the --set overrides applied after it, and a fragment the
// message must contain.
struct BadCase {
  const char* name;
  std::string text;
  std::vector<std::string> overrides;
  std::string expected;  // a fragment of the message
};

// Makes gtest print only the case name in reports instead of the raw bytes of the struct.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadScenario : public testing::TestWithParam<BadCase> {};

TEST_P(BadScenario, IsRefusedNamingTheFileLineAndKey) {
  const BadCase& c = GetParam();
  // ErrorOf runs a second time only to show the full message when the fragment is missing.
  EXPECT_NE(ErrorOf(c.text, c.overrides).find(c.expected), std::string::npos)
      << "message: " << ErrorOf(c.text, c.overrides);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, BadScenario,
    testing::Values(
        BadCase{"UnknownKey",
                "[cpu]\nplatfrom_id = 1\n",
                {},
                "test.toml:2: cpu.platfrom_id: unknown key"},
        BadCase{
            "UnknownSection", "\n[cpus]\nplatform_id = 1\n", {}, "test.toml:2: cpus: unknown key"},
        BadCase{"SectionGivenAValue",
                "cpu = 1\n",
                {},
                "test.toml:1: cpu: expected a table, found an integer"},
        BadCase{"OutOfRange",
                "[cpu]\n\nplatform_id = 8\n",
                {},
                "test.toml:3: cpu.platform_id: 8 is out of range (0 to 7)"},
        BadCase{"Negative",
                "[pci]\nlpc_revision_id = -1\n",
                {},
                "test.toml:2: pci.lpc_revision_id: -1 is out of range"},
        BadCase{"WrongType",
                "[setup]\npresent = 1\n",
                {},
                "test.toml:2: setup.present: expected true or false, found an integer"},
        BadCase{"FloatForNumber",
                "[cpu]\ntemperature_target = 90.5\n",
                {},
                "cpu.temperature_target: expected a number, found a floating-point number"},
        BadCase{"MalformedNumber",
                "[cpu]\ntemperature_target = \"0x1G\"\n",
                {},
                "test.toml:2: cpu.temperature_target: \"0x1G\" is not a number"},
        BadCase{"MalformedKey",
                "[setup]\nbytes = { \"2O9\" = 1 }\n",
                {},
                "test.toml:2: setup.bytes.2O9: offset \"2O9\" is not a number"},
        BadCase{"GpioAbove255",
                "[gpio.inputs]\n\"48\" = 1\n\"256\" = 1\n",
                {},
                "test.toml:3: gpio.inputs.256: GPIO 256 is out of range (0 to 95)"},
        BadCase{"EntryWrittenTwoWays",
                "[setup]\nbytes = { \"0x10\" = 2, \"16\" = 1 }\n",
                {},
                "test.toml:2: setup.bytes.16: the same entry as \"0x10\", written twice"},
        BadCase{"PinLevelNotABit",
                "[gpio]\ninputs = { \"48\" = 2 }\n",
                {},
                "gpio.inputs.48: 2 is out of range (0 to 1)"},
        BadCase{"UnknownGpioRegister",
                "[gpio]\nregisters = { \"0x481\" = 1 }\n",
                {},
                "gpio.registers.0x481: GPIO register 0x481 is not one of 0x480, 0x484"},
        BadCase{"SetupSizeBeyondStore",
                "[setup]\nsize = 70000\n",
                {},
                "test.toml:2: setup.size: 70000 is out of range (0 to 65536)"},
        BadCase{"SetupByteBeyondRecord",
                "[setup]\nsize = 100\nbytes = { \"99\" = 1, \"209\" = 1 }\n",
                {},
                "test.toml:3: setup.bytes.209: offset 209 lies beyond the 100-byte record"},
        BadCase{"SetupFileMissing",
                "[setup]\nfile = \"no-such-record.bin\"\n",
                {},
                "test.toml:2: setup.file: cannot read"},
        BadCase{"UnknownDeviceAddress",
                "[devices]\nabsent = [\"0x4F\", \"0x50\"]\n",
                {},
                "test.toml:2: devices.absent.1: device address 0x50 is not one of 0x21, 0x28, "
                "0x4E, 0x4F, 0x69"},
        BadCase{"MailboxOutsideItsRange",
                "[mailbox]\nbytes = { \"0x500\" = 1 }\n",
                {},
                "mailbox.bytes.0x500: mailbox address 0x500 is out of range (0x4C0 to 0x4FF)"},
        BadCase{"CmosBelowExtendedBank",
                "[cmos]\nextended = { \"0x7F\" = 1 }\n",
                {},
                "cmos.extended.0x7F: CMOS index 0x7F is out of range (0x80 to 0xFF)"},
        BadCase{"BankSelectIsNotASensor",
                "[hwmon]\nregisters = { \"0x00\" = 1 }\n",
                {},
                "hwmon.registers.0x00: register 0x00 is out of range"},
        BadCase{"VoltageBeyondFullScale",
                "[hwmon]\nv4_mv = 5000\n",
                {},
                "test.toml:2: hwmon.v4_mv: 5000 is out of range (0 to 4092)"},
        BadCase{"TemperatureOutOfRange",
                "[hwmon]\ncpu_temp_c = 300\n",
                {},
                "hwmon.cpu_temp_c: 300 is out of range (-128 to 255)"},
        BadCase{"UnknownProtocol",
                "[dxe]\nprotocols_at_start = [\"smbus_hc\",\n \"smbus_hcc\"]\n",
                {},
                "test.toml:3: dxe.protocols_at_start.1: unknown protocol \"smbus_hcc\""},
        BadCase{"UnknownDriver",
                "[dxe]\nload_order = [\"board_pei\"]\n",
                {},
                "dxe.load_order.0: unknown driver \"board_pei\""},
        BadCase{"BadEvent",
                "[runtime]\nevents = [\"smi:0x100\"]\n",
                {},
                "runtime.events.0: \"smi:0x100\": the software-SMI command"},
        BadCase{"UnknownEvent",
                "[runtime]\nevents = [\"s4\"]\n",
                {},
                "runtime.events.0: unknown event \"s4\""},
        BadCase{"FaultWithoutStatus",
                "[faults]\nrules = [{ service = \"CreateHob\" }]\n",
                {},
                "faults.rules.0: a rule needs a status"},
        BadCase{"FaultWithUnknownStatus",
                "[faults]\nrules = [{ service = \"CreateHob\", status = \"EFI_BOGUS\" }]\n",
                {},
                "faults.rules.0.status: \"EFI_BOGUS\" is not a status"},
        BadCase{"FaultWithSuccessStatus",
                "[faults]\nrules = [{ service = \"LocateProtocol\", status = \"EFI_SUCCESS\" }]\n",
                {},
                "test.toml:2: faults.rules.0: rule for \"LocateProtocol\" with status EFI_SUCCESS: "
                "the status has no error bit"},
        BadCase{
            "FaultWithWarningStatus",
            "[faults]\nrules = [{ service = \"LocatePpi\", status = 4 }]\n",
            {},
            "faults.rules.0: rule for \"LocatePpi\" with status 0x4: the status has no error bit"},
        BadCase{"FaultForUnknownService",
                "[faults]\nrules = [{ service = \"LocateProtocl\", status = \"EFI_NOT_FOUND\" }]\n",
                {},
                "faults.rules.0: rule for \"LocateProtocl\" with status EFI_NOT_FOUND: "
                "\"LocateProtocl\" is no service that can be failed"},
        BadCase{"FaultWithUnknownKey",
                "[faults]\nrules = [{ service = \"CreateHob\", status = 1, count = 2 }]\n",
                {},
                "faults.rules.0.count: unknown key"},
        BadCase{"TomlSyntax", "[cpu]\nplatform_id = = 1\n", {}, "test.toml:2:"},
        BadCase{
            "MalformedTableHeader", "[cpu]\n[ !x]\n", {}, "test.toml:2: Error while parsing key"},
        BadCase{"NonAscii",
                "[hwmon]\n# 45 \u00B0C\nfan2_rpm = \u0457 1\n",
                {},
                "test.toml:2: a non-ASCII character (scenario files are ASCII text)"},
        BadCase{"NulInAHeader", std::string("[\t\0x]\n", 6), {}, "test.toml:1:"},
        BadCase{"SetOutOfRange",
                "",
                {"cpu.platform_id=9"},
                "--set cpu.platform_id=9: cpu.platform_id: 9 is out of range"},
        BadCase{"SetUnknownKey",
                "",
                {"cpu.platformid=1"},
                "--set cpu.platformid=1: cpu.platformid: unknown key"},
        BadCase{"SetWithoutValue",
                "",
                {"cpu.platform_id"},
                "--set cpu.platform_id: expected key=value"},
        BadCase{"SetGpioAbove255",
                "",
                {"gpio.inputs.300=1"},
                "--set gpio.inputs.300=1: gpio.inputs.300: GPIO 300 is out of range"},
        BadCase{"GpioWithoutAPin",
                "",
                {"gpio.inputs.96=1"},
                "gpio.inputs.96: GPIO 96 is out of range (0 to 95)"},
        BadCase{
            "SetByteBeyondRecord",
            "",
            {"setup.bytes.400=1"},
            "--set setup.bytes.400=1: setup.bytes.400: offset 400 lies beyond the 309-byte record"},
        // Setup keys that the others make meaningless, in a file or with --set.
        BadCase{"SetupBytesWithoutSetup",
                "[setup]\npresent = false\nbytes = { \"209\" = 1 }\n",
                {},
                "test.toml:3: setup.bytes: not used when there is no \"Setup\" variable "
                "(setup.present at test.toml:2); give one of the two"},
        BadCase{"SetSetupByteWithoutSetup",
                "[setup]\npresent = false\n",
                {"setup.fill=0xFF"},
                "--set setup.fill=0xFF: setup.fill: not used when there is no \"Setup\" variable "
                "(setup.present at test.toml:2)"},
        BadCase{"SetupSizeWithFile",
                "[setup]\nsize = 20\n",
                {"setup.file=/dev/null"},
                "test.toml:2: setup.size: not used when the record is read from setup.file "
                "(setup.file at --set setup.file=/dev/null)"},
        BadCase{"SetupFileNameWithNul",
                std::string("[setup]\nfile = \"\\u00e9\\u0000x\"\n"),
                {},
                "test.toml:2: setup.file: the file name \"\xC3\xA9\\u0000x\" holds a NUL character"},
        BadCase{"JsonDocument",
                "{\"cpu\": {\"platform_id\": 2}}\n",
                {},
                "test.toml: this is JSON; scenario files are TOML"},
        BadCase{"JsonList", "[1, 2]\n", {}, "test.toml: this is JSON"},
        BadCase{"SetShrinksRecordUnderAFileByte",
                "[setup]\nbytes = { \"250\" = 1 }\n",
                {"setup.size=200"},
                "test.toml:2: setup.bytes.250: offset 250 lies beyond the 200-byte record"}),
    [](const testing::TestParamInfo<BadCase>& info) { return info.param.name; });

TEST(ScenarioToml, SetupFileIsFoundNextToTheScenarioFile) {
  // The process id in the directory name keeps concurrent test runs from sharing files.
  auto dir = std::filesystem::temp_directory_path() / ("boardsim_toml_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // A 20-byte record, so offsets 0 to 19 are valid and the file's "19" = 2 is accepted.
  std::ofstream(dir / "record.bin", std::ios::binary) << std::string(20, '\x01');
  std::ofstream(dir / "scenario.toml")
      << "[setup]\nfile = \"record.bin\"\nbytes = { \"19\" = 2 }\n";
  ScenarioLoader loader;
  // LoadFile resolves the relative "record.bin" against the scenario file's directory, not the
  // working directory.
  loader.LoadFile((dir / "scenario.toml").string());
  EXPECT_EQ(loader.Finish().setup.file, (dir / "record.bin").string());

  // The file's size bounds the byte offsets.
  ScenarioLoader beyond;
  beyond.LoadFile((dir / "scenario.toml").string());
  // Offset 20 is one past the 20-byte file. Set takes it, and the refusal comes from Finish(),
  // which knows the file's size.
  beyond.Set("setup.bytes.20=1");
  EXPECT_THROW(beyond.Finish(), ScenarioError);
  // Runs even when an EXPECT above fails, since EXPECT failures do not leave the test.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace boardsim
