// SPDX-License-Identifier: MIT
// Failures on demand for the programs that send to krmailsink: a step of the SMTP dialogue answers
// with an error code (every time or at a given rate), waits before it answers, or closes the
// connection. The rules can be replaced while sessions run; each decision sees one whole rule set.
#pragma once

#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

// The steps a rule can act on.
enum TkrSinkStep { ssConnect, ssEhlo, ssAuth, ssMail, ssRcpt, ssData, ssMessage };

// What a session does at a step, besides its own answer.
struct TkrSinkAction {
  int DelayMs = 0;    // wait before answering
  int Code = 0;       // answer with this code instead (0: answer as usual)
  std::string Reply;  // the whole reply line for Code, without CR LF
  bool Drop = false;  // close the connection instead of answering (after the delay)
};

// A rule in the words of the command line: "fail rcpt:*@bounce.test=550", "fail mail=451:0.3",
// "delay data=2s", "drop-after data".
struct TkrSinkRule {
  enum TKind { rkFail, rkDelay, rkDrop };
  TKind Kind = rkFail;
  TkrSinkStep Step = ssMail;
  std::string Pattern;       // glob (* and ?) without case; empty matches everything
  int Code = 0;              // rkFail
  double Probability = 1.0;  // rkFail: 0 to 1
  int DelayMs = 0;           // rkDelay
  std::string Text;          // the rule as it was given, normalised: "fail rcpt:*@bounce.test=550"
};

class TkrSinkRules {
 public:
  // Parses "KIND SPEC" (KIND: fail, delay, drop-after); raises std::invalid_argument with the reason.
  static TkrSinkRule Parse(const std::string& AKind, const std::string& ASpec);
  // One rule per line ("fail mail=451:0.3"); empty lines and lines starting with # are skipped.
  static std::vector<TkrSinkRule> ParseLines(const std::string& AText);

  void Set(std::vector<TkrSinkRule> ARules);
  void Add(TkrSinkRule ARule);
  std::vector<TkrSinkRule> Rules() const;

  // What to do at AStep for ASubjects (the address or name the step is about; a rule's pattern must
  // match one of them). The first matching fail or drop rule wins; delays add up.
  TkrSinkAction Decide(TkrSinkStep AStep, const std::vector<std::string>& ASubjects);

 private:
  mutable std::mutex FLock;
  std::vector<TkrSinkRule> FRules;
  std::mt19937 FRandom{std::random_device{}()};
};

// True when AText matches the glob APattern (* any run, ? one character), without case.
bool SinkGlobMatch(const std::string& APattern, const std::string& AText);
