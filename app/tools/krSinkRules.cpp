// SPDX-License-Identifier: MIT
#include "krSinkRules.h"

#include <cctype>
#include <cstdlib>

namespace {

struct TStepName {
  const char* Name;
  TkrSinkStep Step;
};
const TStepName KSteps[] = {{"connect", ssConnect}, {"ehlo", ssEhlo},      {"helo", ssEhlo},
                            {"auth", ssAuth},       {"mail", ssMail},      {"rcpt", ssRcpt},
                            {"data", ssData},       {"message", ssMessage}};

const char* StepName(TkrSinkStep AStep) {
  for (const TStepName& S : KSteps) {
    if (S.Step == AStep) return S.Name;
  }
  return "?";
}

[[noreturn]] void Bad(const std::string& ASpec, const std::string& AWhy) {
  throw std::invalid_argument("\"" + ASpec + "\": " + AWhy);
}

std::string Trimmed(const std::string& AText) {
  const std::size_t B = AText.find_first_not_of(" \t\r\n");
  if (B == std::string::npos) return std::string();
  return AText.substr(B, AText.find_last_not_of(" \t\r\n") - B + 1);
}

// "STEP" or "STEP:PATTERN".
void ParseTarget(const std::string& ASpec, const std::string& ATarget, TkrSinkRule& ARule) {
  const std::size_t Colon = ATarget.find(':');
  std::string Step = ATarget.substr(0, Colon);
  for (char& C : Step) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  bool Known = false;
  for (const TStepName& S : KSteps) {
    if (Step == S.Name) {
      ARule.Step = S.Step;
      Known = true;
    }
  }
  if (!Known) Bad(ASpec, "the step is one of connect, ehlo, auth, mail, rcpt, data, message");
  if (Colon != std::string::npos) {
    ARule.Pattern = ATarget.substr(Colon + 1);
    if (ARule.Pattern.empty()) Bad(ASpec, "the pattern after the colon is empty");
    for (const char C : ARule.Pattern) {
      if (static_cast<unsigned char>(C) < 0x20 || C == 0x7F)
        Bad(ASpec, "the pattern holds a control character");
    }
  }
}

bool ParseNumber(const std::string& AText, double& AValue) {
  if (AText.empty() || AText.size() > 20) return false;
  char* End = nullptr;
  AValue = std::strtod(AText.c_str(), &End);
  return End && *End == '\0' && AValue == AValue;
}

}  // namespace

bool SinkGlobMatch(const std::string& APattern, const std::string& AText) {
  std::size_t P = 0, T = 0, Star = std::string::npos, Resume = 0;
  const auto Same = [](char A, char B) {
    return std::tolower(static_cast<unsigned char>(A)) == std::tolower(static_cast<unsigned char>(B));
  };
  while (T < AText.size()) {
    if (P < APattern.size() && (APattern[P] == '?' || (APattern[P] != '*' && Same(APattern[P], AText[T])))) {
      ++P;
      ++T;
    } else if (P < APattern.size() && APattern[P] == '*') {
      Star = P++;
      Resume = T;
    } else if (Star != std::string::npos) {
      P = Star + 1;
      T = ++Resume;
    } else {
      return false;
    }
  }
  while (P < APattern.size() && APattern[P] == '*') ++P;
  return P == APattern.size();
}

TkrSinkRule TkrSinkRules::Parse(const std::string& AKind, const std::string& ASpec) {
  TkrSinkRule R;
  const std::string Spec = Trimmed(ASpec);
  if (AKind == "fail") {
    R.Kind = TkrSinkRule::rkFail;
    const std::size_t Eq = Spec.rfind('=');
    if (Eq == std::string::npos)
      Bad(Spec, "a failure rule reads STEP[:PATTERN]=CODE[:RATE], e.g. rcpt:*@x.test=550");
    ParseTarget(Spec, Spec.substr(0, Eq), R);
    std::string Value = Spec.substr(Eq + 1);
    const std::size_t Colon = Value.find(':');
    if (Colon != std::string::npos) {
      std::string Rate = Value.substr(Colon + 1);
      double P = 0;
      const bool Percent = !Rate.empty() && Rate.back() == '%';
      if (Percent) Rate.pop_back();
      if (!ParseNumber(Rate, P)) Bad(Spec, "the rate is a number from 0 to 1 (or a percentage)");
      if (Percent) P /= 100;
      if (P < 0 || P > 1) Bad(Spec, "the rate is a number from 0 to 1 (or a percentage)");
      R.Probability = P;
      Value.erase(Colon);
    }
    if (Value.size() != 3 || !std::isdigit(static_cast<unsigned char>(Value[1])) ||
        !std::isdigit(static_cast<unsigned char>(Value[2])) || (Value[0] != '4' && Value[0] != '5'))
      Bad(Spec, "the code is a 4xx or 5xx reply code");
    R.Code = std::atoi(Value.c_str());
  } else if (AKind == "delay") {
    R.Kind = TkrSinkRule::rkDelay;
    const std::size_t Eq = Spec.rfind('=');
    if (Eq == std::string::npos)
      Bad(Spec, "a delay rule reads STEP[:PATTERN]=TIME, e.g. data=2s or mail=500ms");
    ParseTarget(Spec, Spec.substr(0, Eq), R);
    std::string Time = Spec.substr(Eq + 1);
    double Scale = 1000;
    if (Time.size() > 2 && Time.compare(Time.size() - 2, 2, "ms") == 0) {
      Scale = 1;
      Time.resize(Time.size() - 2);
    } else if (!Time.empty() && Time.back() == 's') {
      Time.pop_back();
    }
    double Value = 0;
    if (!ParseNumber(Time, Value) || Value < 0 || Value * Scale > 600000)
      Bad(Spec, "the time is at most 600s (e.g. 2s, 1.5s, 250ms)");
    R.DelayMs = static_cast<int>(Value * Scale);
  } else if (AKind == "drop-after") {
    R.Kind = TkrSinkRule::rkDrop;
    if (Spec.find('=') != std::string::npos) Bad(Spec, "a drop rule reads STEP[:PATTERN], e.g. data");
    ParseTarget(Spec, Spec, R);
  } else {
    throw std::invalid_argument("\"" + AKind + "\": a rule is fail, delay or drop-after");
  }
  R.Text = AKind + " " + StepName(R.Step) + (R.Pattern.empty() ? "" : ":" + R.Pattern);
  if (R.Kind == TkrSinkRule::rkFail) {
    R.Text += "=" + std::to_string(R.Code);
    if (R.Probability < 1) {
      std::string P = std::to_string(R.Probability);
      P.erase(P.find_last_not_of('0') + 1);
      R.Text += ":" + P;
    }
  } else if (R.Kind == TkrSinkRule::rkDelay) {
    R.Text += "=" + std::to_string(R.DelayMs) + "ms";
  }
  return R;
}

std::vector<TkrSinkRule> TkrSinkRules::ParseLines(const std::string& AText) {
  std::vector<TkrSinkRule> R;
  std::size_t Pos = 0;
  while (Pos <= AText.size()) {
    const std::size_t End = std::min(AText.find('\n', Pos), AText.size());
    const std::string Line = Trimmed(AText.substr(Pos, End - Pos));
    Pos = End + 1;
    if (Line.empty() || Line[0] == '#') continue;
    const std::size_t Space = Line.find_first_of(" \t");
    if (Space == std::string::npos)
      throw std::invalid_argument("\"" + Line + "\": a rule reads KIND SPEC, e.g. fail mail=451");
    std::string Kind = Line.substr(0, Space);
    if (Kind.rfind("--", 0) == 0) Kind.erase(0, 2);
    R.push_back(Parse(Kind, Line.substr(Space + 1)));
  }
  return R;
}

void TkrSinkRules::Set(std::vector<TkrSinkRule> ARules) {
  std::lock_guard<std::mutex> L(FLock);
  FRules = std::move(ARules);
}

void TkrSinkRules::Add(TkrSinkRule ARule) {
  std::lock_guard<std::mutex> L(FLock);
  FRules.push_back(std::move(ARule));
}

std::vector<TkrSinkRule> TkrSinkRules::Rules() const {
  std::lock_guard<std::mutex> L(FLock);
  return FRules;
}

TkrSinkAction TkrSinkRules::Decide(TkrSinkStep AStep, const std::vector<std::string>& ASubjects) {
  TkrSinkAction A;
  std::lock_guard<std::mutex> L(FLock);
  bool Decided = false;
  for (const TkrSinkRule& R : FRules) {
    if (R.Step != AStep) continue;
    bool Matches = R.Pattern.empty();
    for (const std::string& S : ASubjects) Matches = Matches || SinkGlobMatch(R.Pattern, S);
    if (!Matches) continue;
    if (R.Kind == TkrSinkRule::rkDelay) {
      A.DelayMs = std::min(A.DelayMs + R.DelayMs, 600000);
    } else if (!Decided && R.Kind == TkrSinkRule::rkDrop) {
      A.Drop = true;
      Decided = true;
    } else if (!Decided && R.Kind == TkrSinkRule::rkFail) {
      if (R.Probability < 1 && std::uniform_real_distribution<double>(0, 1)(FRandom) >= R.Probability)
        continue;
      A.Code = R.Code;
      const std::string Class = std::to_string(R.Code / 100);
      A.Reply = std::to_string(R.Code) + " " + Class + ".0.0 Failure on demand (" + R.Text + ")";
      Decided = true;
    }
  }
  return A;
}
