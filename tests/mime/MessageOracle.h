// SPDX-License-Identifier: MIT
// Helpers of the message tests: a temporary folder, files of bytes, and the two independent parsers
// (Python's email package and npm mailparser) that read what the message composes.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/krClasses.h"

using namespace krinet;

namespace msgtest {

inline std::string OracleDir() {
  return (std::filesystem::path(__FILE__).parent_path().parent_path() / "oracles").string();
}

class TempDir {
 public:
  TempDir() {
    char Templ[] = "/tmp/krmsgXXXXXX";
    // Without a folder of its own there is nothing the destructor may remove.
    const char* P = ::mkdtemp(Templ);
    if (!P) throw std::runtime_error("cannot make a temporary folder");
    FPath = P;
  }
  ~TempDir() {
    std::error_code Ec;
    std::filesystem::remove_all(FPath, Ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string File(const std::string& AName) const { return FPath + "/" + AName; }
  const std::string& Path() const { return FPath; }

 private:
  std::string FPath;
};

inline void WriteBytes(const std::string& APath, const TkrByteArray& ABytes) {
  std::ofstream F(APath, std::ios::binary);
  F.write(reinterpret_cast<const char*>(ABytes.data()), static_cast<std::streamsize>(ABytes.size()));
}

inline TkrByteArray RandomBytes(std::size_t ACount, unsigned ASeed) {
  std::mt19937 Gen(ASeed);
  TkrByteArray R(ACount);
  for (auto& B : R) B = static_cast<std::uint8_t>(Gen() & 0xFF);
  return R;
}

inline std::string Hex(const std::string& AText) {
  static const char* D = "0123456789abcdef";
  std::string R;
  for (unsigned char C : AText) {
    R += D[C >> 4];
    R += D[C & 15];
  }
  return R.empty() ? "-" : R;
}
inline std::string Hex(const TkrByteArray& ABytes) {
  return Hex(std::string(ABytes.begin(), ABytes.end()));
}

inline std::string Unhex(const std::string& AHex) {
  if (AHex == "-") return std::string();
  std::string R;
  for (std::size_t I = 0; I + 1 < AHex.size(); I += 2)
    R += static_cast<char>(std::stoi(AHex.substr(I, 2), nullptr, 16));
  return R;
}

inline std::vector<std::string> Split(const std::string& AText, char ASep) {
  std::vector<std::string> R;
  std::size_t I = 0;
  for (;;) {
    const std::size_t P = AText.find(ASep, I);
    R.push_back(AText.substr(I, P == std::string::npos ? std::string::npos : P - I));
    if (P == std::string::npos) break;
    I = P + 1;
  }
  return R;
}

// Runs a shell command; returns its standard output, AStatus gets the exit status.
inline std::string Run(const std::string& ACommand, int& AStatus) {
  std::string Out;
  FILE* P = ::popen(ACommand.c_str(), "r");
  if (!P) {
    AStatus = -1;
    return Out;
  }
  char Buf[65536];
  std::size_t N;
  while ((N = std::fread(Buf, 1, sizeof Buf, P)) > 0) Out.append(Buf, N);
  const int St = ::pclose(P);
  AStatus = WIFEXITED(St) ? WEXITSTATUS(St) : -1;
  return Out;
}

// The lines as the message would go on the wire: each line followed by CR LF.
inline void WriteMessage(const std::string& APath, const TkrStringList& ALines) {
  std::ofstream F(APath, std::ios::binary);
  for (int I = 0; I < ALines.Count(); ++I) F << ALines[I] << "\r\n";
}

// Writes the lines to AFileName in ADir and runs ACommand on that file; returns the records the
// command printed, one a line, their fields split at "|". AStatus gets the exit status.
inline std::vector<std::vector<std::string>> RunOnMessage(const std::string& ACommand,
                                                          const TkrStringList& ALines, const TempDir& ADir,
                                                          const std::string& AFileName, int& AStatus) {
  const std::string Path = ADir.File(AFileName);
  WriteMessage(Path, ALines);
  std::vector<std::vector<std::string>> Records;
  for (const std::string& Line : Split(Run(ACommand + " " + Path, AStatus), '\n'))
    Records.push_back(Split(Line, '|'));
  return Records;
}

struct TPart {
  std::string ContentType, Disposition, FileName, Boundary, CharSet, ContentID, Payload;
};

struct TEmailResult {
  int Status = -1;
  std::vector<std::string> Defects;
  std::map<std::string, std::string> Headers;
  std::vector<TPart> Parts;
  std::map<int, std::string> Texts;

  // Parts that are not multipart containers, in walk order.
  std::vector<TPart> Leaves() const {
    std::vector<TPart> R;
    for (const auto& P : Parts)
      if (P.ContentType.rfind("multipart/", 0) != 0) R.push_back(P);
    return R;
  }
  std::string Text(const std::string& AContentType) const {
    for (std::size_t I = 0; I < Parts.size(); ++I)
      if (Parts[I].ContentType == AContentType) {
        auto It = Texts.find(static_cast<int>(I));
        if (It != Texts.end()) return It->second;
      }
    return std::string();
  }
};

// Python's email package (policy.default) on the composed lines.
inline TEmailResult ParseWithEmail(const TkrStringList& ALines, const TempDir& ADir) {
  TEmailResult R;
  for (const auto& F : RunOnMessage("/usr/bin/python3 " + OracleDir() + "/message_email.py", ALines, ADir,
                                    "message.eml", R.Status)) {
    if (F.empty()) continue;
    if (F[0] == "D" && F.size() >= 3) R.Defects.push_back(F[1] + ":" + F[2]);
    if (F[0] == "H" && F.size() >= 3) R.Headers[F[1]] = Unhex(F[2]);
    if (F[0] == "T" && F.size() >= 3) R.Texts[std::stoi(F[1])] = Unhex(F[2]);
    if (F[0] == "P" && F.size() >= 9) {
      auto Dash = [](const std::string& S) { return S == "-" ? std::string() : S; };
      R.Parts.push_back({F[2], Dash(F[3]), Unhex(F[4]), Dash(F[5]), Dash(F[6]), Dash(F[7]), Unhex(F[8])});
    }
  }
  return R;
}

struct TMailparserResult {
  int Status = -1;
  std::string Subject, From, Text, Html;
  struct TAttachment {
    std::string FileName, ContentType, ContentID, Content;
  };
  std::vector<TAttachment> Attachments;
};

inline TMailparserResult ParseWithMailparser(const TkrStringList& ALines, const TempDir& ADir) {
  const std::string Modules = (std::filesystem::path(OracleDir()).parent_path() / "node_modules").string();
  TMailparserResult R;
  for (const auto& F :
       RunOnMessage("NODE_PATH=" + Modules + " node " + OracleDir() + "/message_mailparser.js", ALines, ADir,
                    "message-mp.eml", R.Status)) {
    if (F.size() < 2) continue;
    if (F[0] == "S") R.Subject = Unhex(F[1]);
    if (F[0] == "F") R.From = Unhex(F[1]);
    if (F[0] == "X") R.Text = Unhex(F[1]);
    if (F[0] == "M") R.Html = Unhex(F[1]);
    if (F[0] == "A" && F.size() >= 5)
      R.Attachments.push_back({Unhex(F[1]), F[2], F[3] == "-" ? "" : F[3], Unhex(F[4])});
  }
  return R;
}

inline bool MailparserAvailable() {
  return std::filesystem::exists(std::filesystem::path(OracleDir()).parent_path() / "node_modules" /
                                 "mailparser");
}

// Text as the oracles give it back: line breaks as LF, no trailing line breaks.
inline std::string Normalized(std::string AText) {
  std::string R;
  for (std::size_t I = 0; I < AText.size(); ++I) {
    if (AText[I] == '\r') {
      R += '\n';
      if (I + 1 < AText.size() && AText[I + 1] == '\n') ++I;
    } else {
      R += AText[I];
    }
  }
  while (!R.empty() && R.back() == '\n') R.pop_back();
  return R;
}

// Each boundary ("Mark=_" and digits, new at every composition) becomes B1, B2, ... in the order
// they first appear, so that two compositions of one message can be compared.
inline std::string WithBoundariesNumbered(const std::string& AText) {
  static const std::regex kBoundary("Mark=_[-0-9]+");
  std::map<std::string, std::string> Names;
  std::string R;
  auto Last = AText.cbegin();
  for (std::sregex_iterator It(AText.begin(), AText.end(), kBoundary), End; It != End; ++It) {
    R.append(Last, (*It)[0].first);
    auto [Pos, New] = Names.try_emplace(It->str(), "B" + std::to_string(Names.size() + 1));
    R += Pos->second;
    Last = (*It)[0].second;
  }
  R.append(Last, AText.cend());
  return R;
}

}  // namespace msgtest
