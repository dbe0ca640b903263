#ifndef VELK_BENCH_RATIO_H
#define VELK_BENCH_RATIO_H

// Runs the registered benchmarks and prints, after them, the ratio of each pair of runs
// named "ours vs theirs": "ratio <ours>/<theirs>: X". Header-only, for the bench programs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& run : runs)
            if (!run.error_occurred)
                times_[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    double time(const std::string& name) const
    {
        auto it = times_.find(name);
        return it == times_.end() ? 0.0 : it->second;
    }
    void printRatio(const std::string& ours, const std::string& theirs) const
    {
        double a = time(ours), b = time(theirs);
        if (a > 0 && b > 0)
            printf("ratio %s / %s: %.3f\n", ours.c_str(), theirs.c_str(), a / b);
    }

private:
    std::map<std::string, double> times_;
};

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
