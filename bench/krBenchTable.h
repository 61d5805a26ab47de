// What every benchmark here prints: per-round ratios of a peer's figure to ours, summed up as the
// median and the spread (min-max), in one table per benchmark.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

struct TkrRatioSpread {
  double Median = 0;
  double Min = 0;
  double Max = 0;
};

// The median (the upper one of an even count) and the extremes of AValues.
inline TkrRatioSpread SpreadOf(std::vector<double> AValues) {
  if (AValues.empty()) return {};
  std::sort(AValues.begin(), AValues.end());
  return {AValues[AValues.size() / 2], AValues.front(), AValues.back()};
}

inline std::string FormatSpread(const TkrRatioSpread& ASpread) {
  char Text[64];
  std::snprintf(Text, sizeof Text, "%.2fx (%.2f-%.2f)", ASpread.Median, ASpread.Min, ASpread.Max);
  return Text;
}
