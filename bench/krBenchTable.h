// SPDX-License-Identifier: MIT
// What every benchmark here prints: per-round ratios of a peer's figure to ours, summed up as the
// median and the spread (min-max), in one table per benchmark; and how they time work and run peers.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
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

// The wall-clock seconds AAction takes.
inline double Seconds(const std::function<void()>& AAction) {
  const auto Start = std::chrono::steady_clock::now();
  AAction();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

// All a shell command prints, its standard error included.
inline std::string CommandOutput(const std::string& ACommand) {
  std::string Out;
  if (FILE* P = popen((ACommand + " 2>&1").c_str(), "r")) {
    char Buf[4096];
    std::size_t N;
    while ((N = std::fread(Buf, 1, sizeof Buf, P)) > 0) Out.append(Buf, N);
    pclose(P);
  }
  return Out;
}
