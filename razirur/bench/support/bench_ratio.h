#ifndef VELK_BENCH_RATIO_H
#define VELK_BENCH_RATIO_H

// Runs the registered benchmarks and prints, after them, the ratio of each pair of runs
// named "ours vs theirs": "ratio <ours>/<theirs>: X". Header-only, for the bench programs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

/* The caller's flags, with a short run per round unless the caller chose its length: for the
 * programs that run each pair in many short rounds. */
inline std::vector<char*> withDefaultMinTime(int argc, char** argv)
{
    static char flag[] = "--benchmark_min_time=0.1";
    const char prefix[] = "--benchmark_min_time=";
    std::vector<char*> args(argv, argv + argc);
    if (std::none_of(argv + 1, argv + argc, [&](const char* arg) { return strncmp(arg, prefix, sizeof(prefix) - 1) == 0; }))
        args.push_back(flag);
    args.push_back(nullptr);
    return args;
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& run : runs)
            if (!run.error_occurred) {
                times_[run.benchmark_name()] = run.GetAdjustedRealTime();
                cpuTimes_[run.benchmark_name()] = run.GetAdjustedCPUTime();
            }
        ConsoleReporter::ReportRuns(runs);
    }
    double time(const std::string& name, bool cpu = false) const
    {
        const std::map<std::string, double>& times = cpu ? cpuTimes_ : times_;
        auto it = times.find(name);
        return it == times.end() ? 0.0 : it->second;
    }
    void printRatio(const std::string& ours, const std::string& theirs, const std::string& target = "",
                    bool cpu = false) const
    {
        double a = time(ours, cpu), b = time(theirs, cpu);
        if (a > 0 && b > 0)
            printf("ratio %s / %s%s: %.3f%s%s\n", ours.c_str(), theirs.c_str(), cpu ? " (CPU time)" : "", a / b,
                   target.empty() ? "" : "  target: ", target.c_str());
    }

private:
    std::map<std::string, double> times_;
    std::map<std::string, double> cpuTimes_;
};

/* Every run in the order made, by its full name, with its time per iteration (CPU time, or
 * the real or manual time): for the programs that run a pair in short rounds side by side,
 * since this machine's speed changes in phases of seconds. */
class RoundRatioReporter : public RatioReporter {
public:
    explicit RoundRatioReporter(bool cpu) : cpu_(cpu) {}
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0)
                order.emplace_back(run.benchmark_name(), cpu_ ? run.GetAdjustedCPUTime() : run.GetAdjustedRealTime());
        RatioReporter::ReportRuns(runs);
    }

    /* Ratio of each run of `ours` to the run of `theirs` nearest it in its round, sorted. */
    std::vector<double> roundRatios(const std::string& ours, const std::string& theirs) const
    {
        std::vector<double> ratios;
        for (size_t i = 0; i < order.size(); ++i) {
            if (order[i].first != ours)
                continue;
            for (size_t j = i - std::min<size_t>(i, 2); j < std::min(order.size(), i + 3); ++j)
                if (order[j].first == theirs && order[j].second > 0) {
                    ratios.push_back(order[i].second / order[j].second);
                    break;
                }
        }
        std::sort(ratios.begin(), ratios.end());
        return ratios;
    }

    /* "ratio ours / theirs (..., median of N rounds, lowest L, highest H): M  target: T". */
    void printRoundRatio(const std::string& ours, const std::string& theirs, const char* target) const
    {
        const std::vector<double> ratios = roundRatios(ours, theirs);
        if (ratios.empty())
            return;
        printf("ratio %s / %s (%s, median of %zu rounds, lowest %.3f, highest %.3f): %.3f  target: %s\n",
               ours.c_str(), theirs.c_str(), cpu_ ? "CPU time" : "time", ratios.size(), ratios.front(),
               ratios.back(), ratios[ratios.size() / 2], target);
    }

    std::vector<std::pair<std::string, double>> order;

private:
    bool cpu_;
};

/* A pair of runs compared as time per iteration, ours / theirs, with the target it has. */
struct RatioTarget {
    std::string ours;
    std::string theirs;
    std::string target;
    /* Single-threaded work compares CPU time: on a busy machine the wall clock also counts the
     * time the benchmark waited for a core. */
    bool cpu = false;
};

inline int runWithTargets(int argc, char** argv, const std::vector<RatioTarget>& pairs)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const auto& pair : pairs)
        reporter.printRatio(pair.ours, pair.theirs, pair.target, pair.cpu);
    benchmark::Shutdown();
    return 0;
}

/* main() body: benchmarks, then the ratios of the given pairs. */
inline int runWithRatios(int argc, char** argv, const std::vector<std::pair<std::string, std::string>>& pairs)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const auto& pair : pairs)
        reporter.printRatio(pair.first, pair.second);
    benchmark::Shutdown();
    return 0;
}

#endif
