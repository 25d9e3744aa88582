// The workload simulator: exact figures on tiny scenarios that can be worked
// out by hand, determinism of the full report, and refusal of bad input.
#include "simulate/host.hpp"
#include "simulate/report.hpp"
#include "simulate/scenario.hpp"

#include "load_balancer/settings.hpp"
#include "support/log_capture.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quillmar::lb::sim {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;

// Every refusal is counted exactly once, by the host or by the queue.
void expect_every_request_accounted(const RunResult& r) {
    // Adds up the counts of every refusal reason. The check then fails if any request is missing
    // from the outcome totals or is counted under two of them.
    std::int64_t refused = 0;
    for (const auto& [reason, n] : r.refused) refused += n;
    // The mode is streamed into the message so that a failure names the run it came from.
    EXPECT_EQ(r.arrived, r.served + r.failed + r.unfinished + static_cast<std::size_t>(refused)) << r.mode;
}

// QUEUE_ENABLED is a global that the tests change before they run, so TearDown puts it back.
// Without this, a later test would inherit whatever queue setting the test before it left.
class SimulatorTest : public ::testing::Test {
protected:
    void TearDown() override { QUEUE_ENABLED = saved_queue_enabled_; }

    testing::LogCapture logs_;  // keeps mode changes and reaper lines off the test output
    // This member is initialised when the fixture is built, before the test body runs, so it holds
    // the value the global had before the test changed it.
    bool saved_queue_enabled_ = QUEUE_ENABLED;
};

// One backend with room for one request; three requests arrive together and
// each takes exactly 1 s (no prefill cost, no output tokens, no slowdown).
constexpr const char* kOneSlot = R"({
  "duration_sec": 10,
  "reaper_interval_sec": null,
  "backends": [{"id": 1, "max_concurrency": 1, "ttft_base_sec": 1.0}],
  "workload": {
    "arrivals": {"kind": "fixed", "times": [0, 0, 0]},
    "mix": [{"kind": "chat", "prompt_chars": [40, 40], "output_tokens": [0, 0]}]
  }
})";

TEST_F(SimulatorTest, QueuedRequestsOnOneSlotAreServedOneSecondApart) {
    // The loop order matters. queue_all runs first with the global off and still reports the queue
    // as enabled. The global is then switched on just before superfast, so both modes queue.
    QUEUE_ENABLED = false;
    const Scenario sc = parse_scenario_text(kOneSlot);
    for (const char* mode : {"queue_all", "superfast"}) {
        SCOPED_TRACE(mode);
        if (std::string_view(mode) == "superfast") QUEUE_ENABLED = true;
        const RunResult r = run_simulation(sc, mode);
        EXPECT_TRUE(r.queue_enabled);
        EXPECT_EQ(r.arrived, 3u);
        EXPECT_EQ(r.served, 3u);
        EXPECT_EQ(r.failed, 0u);
        EXPECT_THAT(r.refused, IsEmpty());
        // First token at 1, 2 and 3 s after the common arrival.
        EXPECT_EQ(r.ttft.count, 3u);
        // The three first-token times are 1, 2 and 3 s. The middle one, 2, is the p50, and p95 and
        // p99 both land on the largest, 3.
        EXPECT_EQ(r.ttft.p50, 2.0);
        EXPECT_EQ(r.ttft.p95, 3.0);
        EXPECT_EQ(r.ttft.p99, 3.0);
        EXPECT_EQ(r.completion.p95, 3.0);
        // Two of them were parked, for 1 s and 2 s.
        EXPECT_EQ(r.queue_wait.count, 2u);
        EXPECT_EQ(r.queue_wait.p50, 1.0);
        EXPECT_EQ(r.queue_wait.p95, 2.0);
        // Three requests served over the 10 s duration gives 3 / 10 = 0.3.
        EXPECT_DOUBLE_EQ(r.throughput_rps, 0.3);
        EXPECT_THAT(r.prometheus, HasSubstr("quillmar_lb_dispatch_total{server_id=\"1\"} 3\n"));
        EXPECT_THAT(r.prometheus, HasSubstr("quillmar_lb_queue_wait_seconds_count 2\n"));
        // No inflight gauge line is left at the end, which shows that every lease taken was given
        // back.
        EXPECT_THAT(r.prometheus, Not(HasSubstr("quillmar_lb_inflight{")));
    }
}

TEST_F(SimulatorTest, WithoutTheQueueAFullBackendRefusesAtOnce) {
    // With the global off, these three modes refuse instead of parking. queue_all is left out
    // because it queues regardless.
    QUEUE_ENABLED = false;
    const Scenario sc = parse_scenario_text(kOneSlot);
    for (const char* mode : {"superfast", "hybrid", "max_concurrency"}) {
        SCOPED_TRACE(mode);
        const RunResult r = run_simulation(sc, mode);
        EXPECT_FALSE(r.queue_enabled);
        EXPECT_EQ(r.served, 1u);
        // The request at t=0 takes the only slot. The other two arrive at the same instant, find
        // max_concurrency 1 used up and are refused without waiting.
        EXPECT_THAT(r.refused, ElementsAre(Pair("at_capacity", 2)));
        EXPECT_EQ(r.ttft.p99, 1.0);
        EXPECT_EQ(r.queue_wait.count, 0u);
        // With no waits at all the percentile is an empty optional, not zero.
        EXPECT_FALSE(r.queue_wait.p50.has_value());
        expect_every_request_accounted(r);
    }
}

TEST_F(SimulatorTest, TooLargeRequestsAreRefusedBeforeSelection) {
    const Scenario sc = parse_scenario_text(R"({
      "duration_sec": 5,
      "backends": [{"id": 1, "max_input_tokens": 100, "ttft_base_sec": 0.5},
                   {"id": 2, "max_input_tokens": 200, "ttft_base_sec": 0.5}],
      "workload": {"arrivals": {"kind": "fixed", "times": [0, 1]},
                   "mix": [{"kind": "document", "prompt_chars": [804, 804]}]}
    })");
    // 804 characters estimate to 201 tokens: one more than the largest limit.
    const RunResult r = run_simulation(sc, "max_concurrency");
    // Both arrivals exceed both backends' limits. The refusal reason is too_large, not at_capacity
    // or no_backends, because size is checked before any backend is chosen.
    EXPECT_EQ(r.served, 0u);
    EXPECT_THAT(r.refused, ElementsAre(Pair("too_large", 2)));
}

// Backend 1 (cap 2) crashes at t=1 with two 2-second requests on it and is
// back at t=3. The host never gives their leases back. A request at t=1.5
// finds no backend running; one at t=4 finds the backend empty again.
constexpr const char* kCrash = R"({
  "duration_sec": 10,
  "reaper_interval_sec": 2.5,
  "crashed_lease_hold_sec": null,
  "backends": [{"id": 1, "max_concurrency": 2, "ttft_base_sec": 2.0,
                "outages": [{"at_sec": 1.0, "for_sec": 2.0}]}],
  "workload": {
    "arrivals": {"kind": "fixed", "times": [0, 0, 1.5, 4]},
    "mix": [{"kind": "chat", "prompt_chars": [8, 8], "output_tokens": [0, 0]}]
  }
})";

TEST_F(SimulatorTest, ReaperClearsTheCountsACrashOrphaned) {
    QUEUE_ENABLED = false;
    const Scenario sc = parse_scenario_text(kCrash);
    // The two t=0 requests take both slots and would finish at t=2. The crash at t=1 fails them,
    // and the t=1.5 arrival finds nothing running. The reaper at 2.5 zeroes the orphaned count of
    // 2, so the t=4 arrival is served with a 2 s first token.
    const RunResult r = run_simulation(sc, "max_concurrency");
    EXPECT_EQ(r.failed, 2u);
    EXPECT_EQ(r.served, 1u);
    EXPECT_THAT(r.refused, ElementsAre(Pair("no_backends", 1)));
    EXPECT_EQ(r.ttft.p50, 2.0);
    // Cleared at t=2.5 while the backend was down.
    EXPECT_THAT(r.prometheus, Not(HasSubstr("quillmar_lb_inflight{")));
    EXPECT_THAT(logs_.texts(), ::testing::Contains("Force-cleared inflight=2 for server 1"));
    expect_every_request_accounted(r);
}

TEST_F(SimulatorTest, WithoutTheReaperOrphanedCountsKeepARecoveredBackendClosed) {
    QUEUE_ENABLED = false;
    Scenario sc = parse_scenario_text(kCrash);
    // With no reaper, the orphaned count of 2 equals max_concurrency 2. The recovered backend
    // therefore refuses the t=4 arrival as at_capacity, and the gauge still reads 2 at the end.
    sc.reaper_interval_sec.reset();
    const RunResult r = run_simulation(sc, "max_concurrency");
    EXPECT_EQ(r.failed, 2u);
    EXPECT_EQ(r.served, 0u);
    EXPECT_THAT(r.refused, ElementsAre(Pair("no_backends", 1), Pair("at_capacity", 1)));
    EXPECT_THAT(r.prometheus, HasSubstr("quillmar_lb_inflight{server_id=\"1\"} 2\n"));
}

TEST_F(SimulatorTest, SameSeedGivesTheSameReportAndAnotherSeedDoesNot) {
    const std::vector<std::string> modes{"superfast", "hybrid", "max_concurrency", "queue_all"};
    auto report = [&](std::uint64_t seed) {
        // Only the seed and a 300 s duration are overridden; the algorithm stays at the scenario's
        // own value.
        Scenario sc = parse_scenario_text(builtin_scenario_text(), {.seed = seed, .duration_sec = 300.0, .algorithm = {}});
        const Workload workload = generate_workload(sc);
        // A single default Variant gives one run per mode, in the order of modes. The JSON checks
        // below depend on that order.
        std::vector<RunResult> runs = run_matrix(sc, workload, modes, {Variant{}});
        for (const RunResult& r : runs) expect_every_request_accounted(r);
        const ReportInput in{sc, workload, runs, ""};
        // All three renderings of the same input are compared together: the JSON, the text table
        // and the HTML.
        return std::array<std::string, 3>{boost::json::serialize(report_json(in)), report_table(in), report_html(in)};
    };
    const auto first = report(7);
    EXPECT_EQ(first, report(7));
    const auto other = report(8);
    // Every rendering must change with the seed; the index in the message says which one did not.
    for (std::size_t i = 0; i < first.size(); ++i) EXPECT_NE(first[i], other[i]) << i;

    const boost::json::value doc = boost::json::parse(first[0]);
    const auto& runs = doc.at("runs").as_array();
    ASSERT_EQ(runs.size(), 4u);
    for (std::size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i].at("mode").as_string(), modes[i]);
        // Same workload in every mode.
        EXPECT_EQ(runs[i].at("arrived"), runs[0].at("arrived"));
    }
    // More than 500 arrivals in 300 s, so the built-in workload is not trivially small.
    EXPECT_GT(runs[0].at("arrived").to_number<std::int64_t>(), 500);
    // The Prometheus text embedded in the report must begin with a HELP line.
    EXPECT_EQ(doc.at("prometheus").as_string().subview().substr(0, 7), "# HELP ");
}

TEST_F(SimulatorTest, ExampleFileIsTheBuiltInScenario) {
    // QUILLMAR_SOURCE_DIR comes from the build, so the file is found wherever the test runs from.
    std::ifstream in(QUILLMAR_SOURCE_DIR "/examples/scenario.json");
    ASSERT_TRUE(in) << "examples/scenario.json is missing";
    std::stringstream text;
    text << in.rdbuf();
    // The parsed JSON values are compared, not the raw text, so whitespace and layout in the
    // example file do not matter.
    EXPECT_EQ(boost::json::parse(text.str()), boost::json::parse(builtin_scenario_text()));
}

TEST_F(SimulatorTest, BadScenariosAreRefusedWithTheFieldNamed) {
    // These are the smallest valid pieces: one backend with only an id, and a mix with one kind.
    const std::string backends = R"("backends": [{"id": 1}])";
    const std::string mix = R"("mix": [{"kind": "chat", "prompt_chars": [1, 2]}])";
    // with() splices an extra top-level setting and an arrivals object around the fixed pieces,
    // and adds the comma only when extra is not empty. For example, with("\"duration_sec\": 0")
    // gives {"backends": [...], "duration_sec": 0, "workload": {"arrivals": {"kind": "steady"},
    // "mix": [...]}}.
    auto with = [&](const std::string& extra, const std::string& arrivals = R"({"kind": "steady"})") {
        return "{" + backends + ", " + extra + (extra.empty() ? "" : ", ") + R"("workload": {"arrivals": )" +
               arrivals + ", " + mix + "}}";
    };
    struct Case {
        std::string text;
        const char* message;
    };
    // Each message only has to appear somewhere in the error text, so a case names just its
    // distinctive part.
    const std::vector<Case> cases{
        {"{", "not valid JSON"},
        {"[]", "(top level) must be an object"},
        {R"({"workload": {}})", "backends is required"},
        {R"({"backends": [], "workload": {}})", "backends must list at least one backend"},
        {R"({"backends": [{"weight": 1}], "workload": {}})", "backends[0].id is required"},
        {R"({"backends": [{"id": 1}, {"id": 1}], "workload": {}})", "backends[1].id repeats server id 1"},
        {R"({"backends": [{"id": 1, "max_concurrency": -1}], "workload": {}})",
         "backends[0].max_concurrency must not be negative"},
        {R"({"backends": [{"id": 1, "decode_tokens_per_sec": 0}], "workload": {}})",
         "backends[0].decode_tokens_per_sec must be greater than 0"},
        {R"({"backends": [{"id": 1, "outages": [{"at_sec": 5, "for_sec": 10}, {"at_sec": 12, "for_sec": 1}]}],
            "workload": {}})",
         "backends[0].outages[1] must start after the previous outage has ended"},
        {with("", R"({"kind": "steady", "rate_per_sec": -2})"), "workload.arrivals.rate_per_sec must not be negative"},
        {with("", R"({"kind": "bursty", "rate_per_sec": 1})"), "burst_every_sec is required"},
        {with("", R"({"kind": "poisson"})"), "workload.arrivals.kind must be"},
        {with(R"("duration_sec": 0)"), "duration_sec must be greater than 0"},
        {with(R"("duration_sec": 5e-324)"), "duration_sec must be at least 0.001"},  // rates would be infinite
        {R"({"backends": [{"id": 1, "weight": 1e308}], "workload": {}})", "backends[0].weight must be at most 1e9"},
        {with(R"("reaper_interval_sec": 0)"), "reaper_interval_sec must be greater than 0"},
        {with(R"("algorithm": "random")"), "algorithm must be one of"},
        {with(R"("backend": [])"), "backend is not a known setting"},
        {R"({"backends": [{"id": 1}], "workload": {"mix": []}})", "workload.mix must list at least one kind"},
        {R"({"backends": [{"id": 1}], "workload": {"mix": [{"kind": "chat", "prompt_chars": [5, 2]}]}})",
         "workload.mix[0].prompt_chars maximum must not be below the minimum"},
        {R"({"backends": [{"id": 1}], "workload": {"mix": [{"kind": "embedding", "prompt_chars": [5, 9],
            "output_tokens": [1, 2]}]}})",
         "workload.mix[0].output_tokens is not used by embeddings"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            parse_scenario_text(c.text);
            // This line is reached only when parsing did not throw.
            ADD_FAILURE() << "accepted";
        } catch (const ScenarioError& e) {
            // Any other exception type escapes this catch and fails the test.
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
    }
    // The sanity of a good scenario is not an accident of the helper above.
    EXPECT_NO_THROW(parse_scenario_text(with("")));
    // Overrides are validated too: a negative duration override is refused even though the
    // scenario text itself is valid.
    EXPECT_THROW(parse_scenario_text(with(""), {.seed = std::nullopt, .duration_sec = -1.0, .algorithm = {}}), ScenarioError);
    // An unknown mode name is refused when the run starts, with the same error type as bad
    // scenario text.
    EXPECT_THROW(run_simulation(parse_scenario_text(kOneSlot), "turbo"), ScenarioError);
}

}  // namespace
}  // namespace quillmar::lb::sim
