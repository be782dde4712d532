// A run longer than the report lists: the first SMIs and SMBus transactions one by one, the rest
// counted in groups that add up to what happened, the same whether the whole trace was kept or
// only what the report reads; the timeline drawn from the streamed entries is the one drawn from
// the whole trace, and says what it leaves out.
#include <regex>

#include "boardsim_test_util.h"
#include "tools/boardsim/report.h"
#include "tools/boardsim/report_groups.h"
#include "tools/boardsim/timeline.h"

namespace boardsim::testing {
namespace {

using nlohmann::json;

// Small lists, so that a short run goes beyond them.
constexpr size_t kListed = 12;
constexpr size_t kListedTransactions = 100;
constexpr size_t kRuntimeSmis = kListed + 5;

sim::Scenario LongScenario() {
  std::string events = "runtime.events=[";
  for (size_t i = 0; i < kRuntimeSmis; i++) events += i ? ", smi:0x77" : "smi:0x77";
  return ScenarioWith({events + "]"});
}

BootOutcome BootLong(bool keep_whole_trace) {
  BootOptions options;
  options.pei_runner = kPeiRunner;
  options.keep_whole_trace = keep_whole_trace;
  options.timeline = true;
  options.listed_smis = kListed;
  options.listed_transactions = kListedTransactions;
  BoardSession session(LongScenario(), options);
  return session.Boot();
}

TEST(BoardsimLongRun, ListsTheFirstAndCountsTheRest) {
  BootOutcome streamed = BootLong(false);
  BootOutcome whole = BootLong(true);
  json& r = streamed.report;

  // SMIs: every run-time one is either listed or counted.
  ASSERT_EQ(r["smis"].size(), kListed);
  ASSERT_TRUE(r.contains("smis_unlisted"));
  size_t runtime_smis = 0, unlisted = 0;
  for (const auto& s : r["smis"]) runtime_smis += s["phase"] == "runtime";
  for (const auto& g : r["smis_unlisted"]["groups"]) {
    EXPECT_EQ(g["command"], 0x77);
    EXPECT_EQ(g["raised_by"], "os");
    EXPECT_EQ(g["handlers"], json::array({"hwmon_smm"}));
    EXPECT_GT(g["longest_us"].get<double>(), 0.0);
    unlisted += g["count"].get<size_t>();
    if (g["phase"] == "runtime") runtime_smis += g["count"].get<size_t>();
  }
  EXPECT_EQ(unlisted, r["smis_unlisted"]["count"].get<size_t>());
  EXPECT_EQ(runtime_smis, kRuntimeSmis);

  // SMBus transactions: the listed ones, then groups that add up to the rest.
  ASSERT_EQ(r["smbus_transactions"].size(), kListedTransactions);
  ASSERT_TRUE(r.contains("smbus_transactions_unlisted"));
  size_t in_groups = 0;
  for (const auto& g : r["smbus_transactions_unlisted"]["groups"]) {
    in_groups += g["count"].get<size_t>();
  }
  const size_t rest = r["smbus_transactions_unlisted"]["count"].get<size_t>();
  EXPECT_GT(rest, 0u);
  EXPECT_EQ(in_groups, rest);
  json summary = ReportSummary(r);
  EXPECT_EQ(summary["smbus_transactions"].get<size_t>(), kListedTransactions + rest);
  EXPECT_EQ(summary["smis"].get<size_t>(), kListed + unlisted);

  // The text says so where the lists stop.
  const std::string text = RenderReport(r, "test", {});
  EXPECT_NE(text.find("... " + std::to_string(unlisted) + " more SMIs, not listed one by one"),
            std::string::npos);
  EXPECT_NE(text.find("... " + std::to_string(rest) + " more transactions, not listed one by one"),
            std::string::npos);

  // Kept whole or streamed: the same report and the same timeline (host addresses aside).
  for (auto* report : {&streamed.report, &whole.report}) {
    report->erase("host_time_ms");
    report->erase("codec_tables_sent");  // the records carry a host pointer
    report->erase("modules");            // so do the host-built modules' load addresses
  }
  for (const char* key : {"smis", "smis_unlisted", "smbus_transactions_unlisted"}) {
    EXPECT_EQ(streamed.report[key], whole.report[key]) << key;
  }
  EXPECT_TRUE(streamed.report == whole.report);
  const std::regex host_address("0x[0-9A-Fa-f]{12}");
  EXPECT_EQ(std::regex_replace(streamed.timeline.dump(), host_address, "ADDR"),
            std::regex_replace(whole.timeline.dump(), host_address, "ADDR"));

  // The timeline draws the listed ones and says what it leaves out, in the page too.
  size_t smi_slices = 0;
  for (const auto& e : streamed.timeline["traceEvents"]) smi_slices += e.value("cat", "") == "smi";
  EXPECT_EQ(smi_slices, kListed);
  EXPECT_EQ(r["smis_unlisted"]["listed"], kListed);
  const std::string not_drawn = streamed.timeline["otherData"].value("not_drawn", "");
  EXPECT_NE(not_drawn.find(std::to_string(unlisted) + " more SMIs"), std::string::npos) << not_drawn;
  EXPECT_NE(TimelineHtml(streamed.timeline, "t").find("id=\"not-drawn\""), std::string::npos);
}

}  // namespace
}  // namespace boardsim::testing
