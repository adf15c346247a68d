// The summary every benchmark program ends with: our throughput against a peer's from the same run, as a ratio
// beside its goal.
//
// Each benchmark runs several times, interleaved with the others in random order, and the best throughput of
// each stands for it. On a shared machine a run is only ever slowed down, never sped up, by what else is
// running, so the best of several runs is the figure least disturbed; interleaving spreads a disturbance over
// both sides of a ratio instead of one.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

struct Comparison {
  const char *Ours;
  const char *Peer;
  double Goal;  // 0: shown without a goal
};

constexpr int kRepetitions = 5;

// Registers what every program's benchmarks share: repetitions and the unit. Use on each registration.
inline benchmark::internal::Benchmark *Measured(benchmark::internal::Benchmark *b) {
  return b->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond);
}

// Adds random interleaving of the repetitions to the command line unless it is given already.
inline std::vector<char *> WithInterleaving(int argc, char **argv) {
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  std::vector<char *> args(argv, argv + argc);
  bool given = false;
  for (int i = 1; i < argc; ++i) given |= std::string(argv[i]).rfind("--benchmark_enable_random_interleaving", 0) == 0;
  if (!given) args.push_back(interleave);
  args.push_back(nullptr);
  return args;
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter(const char *title, std::vector<Comparison> comparisons)
      : title_(title), comparisons_(std::move(comparisons)) {}

  // The console shows the median of each benchmark; the summary keeps the best repetition.
  void ReportRuns(const std::vector<Run> &runs) override {
    std::vector<Run> shown;
    for (const Run &run : runs) {
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "median") shown.push_back(run);
        continue;
      }
      for (const char *counter : {"bytes_per_second", "items_per_second"}) {
        auto it = run.counters.find(counter);
        if (it == run.counters.end()) continue;
        double &best = best_[run.run_name.function_name];
        if (it->second.value > best) best = it->second.value;
      }
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  }

  void PrintSummary() const {
    bool any = false;
    for (const Comparison &c : comparisons_) {
      auto ours = best_.find(c.Ours), peer = best_.find(c.Peer);
      if (ours == best_.end() || peer == best_.end() || peer->second <= 0) continue;
      if (!any) std::printf("\n%-48s %8s %6s   (best of %d runs each)\n", title_, "ratio", "goal", kRepetitions);
      any = true;
      const double ratio = ours->second / peer->second;
      const std::string name = std::string(c.Ours) + " / " + c.Peer;
      if (c.Goal > 0) {
        std::printf("%-48s %8.2f %6.2f %s\n", name.c_str(), ratio, c.Goal, ratio >= c.Goal ? "" : "below goal");
      } else {
        std::printf("%-48s %8.3f\n", name.c_str(), ratio);
      }
    }
    std::fflush(stdout);
  }

 private:
  const char *title_;
  std::vector<Comparison> comparisons_;
  std::map<std::string, double> best_;
};

}  // namespace bench
