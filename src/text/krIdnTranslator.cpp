// SPDX-License-Identifier: MIT
#include "text/krIdnTranslator.h"

#include <climits>
#include <vector>

namespace krinet {

namespace {

// Turns domain names into their ASCII form label by label: GetAscii splits at the dots and hands
// each piece to EncodeLabel, which returns an ASCII label as it is. A label with other characters
// goes through CodePoints, which refuses malformed UTF-8, and then through the Punycode loop,
// where Adapt tunes the digit thresholds after each character written. No state outlives a call,
// and input that cannot be translated ends in EkrIdnError.
constexpr int kBase = 36;
constexpr int kTMin = 1;
constexpr int kTMax = 26;
constexpr int kSkew = 38;
constexpr int kDamp = 700;
constexpr int kInitialBias = 72;
constexpr int kInitialN = 128;

const char* const kOverflow = "Input value needs wider integers to translate";
const char* const kBadInput = "Bad input value for the IDN translator";

// Strict UTF-8 decoding: a label that is not well-formed text cannot be translated.
std::vector<char32_t> CodePoints(const std::string& AText) {
  std::vector<char32_t> Result;
  Result.reserve(AText.size());
  const std::size_t N = AText.size();
  std::size_t I = 0;
  while (I < N) {
    const auto B = static_cast<unsigned char>(AText[I]);
    int Len;
    char32_t C;
    if (B < 0x80) {
      Len = 1;
      C = B;
    } else if (B >= 0xC2 && B <= 0xDF) {
      Len = 2;
      C = B & 0x1F;
    } else if (B >= 0xE0 && B <= 0xEF) {
      Len = 3;
      C = B & 0x0F;
    } else if (B >= 0xF0 && B <= 0xF4) {
      Len = 4;
      C = B & 0x07;
    } else {
      throw EkrIdnError(kBadInput);
    }
    // Checked before the loop reads ahead, so a sequence cut off by the end of the text is
    // refused.
    if (I + static_cast<std::size_t>(Len) > N) throw EkrIdnError(kBadInput);
    for (int K = 1; K < Len; ++K) {
      const auto T = static_cast<unsigned char>(AText[I + static_cast<std::size_t>(K)]);
      if ((T & 0xC0) != 0x80) throw EkrIdnError(kBadInput);
      C = (C << 6) | (T & 0x3F);
    }
    // Two-byte overlong forms need no test here, as the lead bytes C0 and C1 were refused above.
    // E0 80 80 gives 0, below 0x800, and is refused.
    const bool Overlong = (Len == 3 && C < 0x800) || (Len == 4 && C < 0x10000);
    if (Overlong || C > 0x10FFFF || (C >= 0xD800 && C <= 0xDFFF)) throw EkrIdnError(kBadInput);
    Result.push_back(C);
    I += static_cast<std::size_t>(Len);
  }
  return Result;
}

}  // namespace

bool TkrIdnTranslator::IsAscii(const std::string& AText) {
  for (char C : AText)
    if (static_cast<unsigned char>(C) >= 128) return false;
  return true;
}

char TkrIdnTranslator::EncodeDigit(int ADigit) {
  if (ADigit >= 0 && ADigit <= 25) return static_cast<char>(97 + ADigit);
  // 22 + 26 is 48, the character '0', so 26 to 35 become '0' to '9'.
  if (ADigit >= 26 && ADigit <= 35) return static_cast<char>(22 + ADigit);
  throw EkrIdnError(kBadInput);
}

int TkrIdnTranslator::Adapt(int ADelta, int ANumPoints, bool AFirstTime) {
  ADelta = AFirstTime ? ADelta / kDamp : ADelta / 2;
  ADelta += ADelta / ANumPoints;
  int K = 0;
  while (ADelta > ((kBase - kTMin) * kTMax) / 2) {
    ADelta /= kBase - kTMin;
    K += kBase;
  }
  return K + (kBase - kTMin + 1) * ADelta / (ADelta + kSkew);
}

std::string TkrIdnTranslator::EncodeLabel(const std::string& ALabel) {
  if (IsAscii(ALabel)) return ALabel;
  const std::vector<char32_t> Input = CodePoints(ALabel);
  const int Length = static_cast<int>(Input.size());

  std::string Output = "xn--";
  int B = 0;
  for (char32_t C : Input)
    if (IsBasicChar(C)) {
      Output += static_cast<char>(C);
      ++B;
    }
  if (B > 0) Output += '-';

  int H = B;
  int N = kInitialN;
  int Delta = 0;
  int Bias = kInitialBias;
  while (H < Length) {
    int M = INT_MAX;
    for (char32_t C : Input)
      if (static_cast<int>(C) >= N && static_cast<int>(C) < M) M = static_cast<int>(C);
    // Tested by division before the product is formed, because a signed overflow would be
    // undefined.
    if (M - N > (INT_MAX - Delta) / (H + 1)) throw EkrIdnError(kOverflow);
    Delta += (M - N) * (H + 1);
    N = M;
    for (char32_t CP : Input) {
      const int C = static_cast<int>(CP);
      if (C < N) {
        if (Delta == INT_MAX) throw EkrIdnError(kOverflow);
        ++Delta;
      }
      if (C == N) {
        // Writes Delta as digits of varying base. For "bücher" H is 5, so Delta is (252 - 128) *
        // 6, plus 1 for the 'b' before the 'ü', 745: the digits are 10, 21 and 0, and the label
        // becomes "xn--bcher-kva".
        int Q = Delta;
        for (int K = kBase;; K += kBase) {
          const int T = K <= Bias ? kTMin : (K >= Bias + kTMax ? kTMax : K - Bias);
          if (Q < T) break;
          Output += EncodeDigit(T + (Q - T) % (kBase - T));
          Q = (Q - T) / (kBase - T);
        }
        Output += EncodeDigit(Q);
        Bias = Adapt(Delta, H + 1, H == B);
        Delta = 0;
        ++H;
      }
    }
    if (Delta == INT_MAX) throw EkrIdnError(kOverflow);
    ++Delta;
    ++N;
  }
  return Output;
}

std::string TkrIdnTranslator::GetAscii(const std::string& ADomain) {
  std::string Result;
  std::size_t Start = 0;
  for (;;) {
    const std::size_t Dot = ADomain.find('.', Start);
    const std::string Label =
        ADomain.substr(Start, Dot == std::string::npos ? std::string::npos : Dot - Start);
    // Start is 0 only for the first label, so "a..b" keeps both dots around its empty label.
    if (Start > 0) Result += '.';
    Result += EncodeLabel(Label);
    if (Dot == std::string::npos) break;
    Start = Dot + 1;
  }
  return Result;
}

}  // namespace krinet
