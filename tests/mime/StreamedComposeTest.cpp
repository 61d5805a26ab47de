// SPDX-License-Identifier: MIT
// Composing into a sink: the lines MessageSource would hold, and base64 data that a measuring sink
// is told about instead of being given, with sizes that its lines really have.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "mime/MessageOracle.h"
#include "mime/krMailMessage.h"

using namespace krinet;

using msgtest::RandomBytes;
using msgtest::TempDir;
using msgtest::WriteBytes;

namespace {

// Keeps the lines, or, when it only measures, what it is told of base64 data.
class TRecordingSink : public TkrMessageLineSink {
 public:
  explicit TRecordingSink(bool AMeasures) : FMeasures(AMeasures) {}
  using TkrMessageLineSink::AddLine;
  void AddLine(const char* AData, std::size_t ASize) override { Lines.emplace_back(AData, ASize); }
  bool WantsBase64Data() const override { return !FMeasures; }
  void AddBase64Lines(std::int64_t ADataBytes, int ALineChars) override {
    Told.push_back({ADataBytes, ALineChars});
  }

  std::vector<std::string> Lines;
  std::vector<std::pair<std::int64_t, int>> Told;

 private:
  bool FMeasures;
};

std::string Unbounded(std::string AText) {
  return std::regex_replace(AText, std::regex("Mark=_[-0-9]+"), "(boundary)");
}

}  // namespace

TEST(StreamedCompose, SinkGetsTheLinesOfMessageSource) {
  TempDir Dir;
  const std::string Att = Dir.File("a.bin");
  WriteBytes(Att, RandomBytes(5000, 7));
  TkrMailMessage M;
  TkrStringList Files;
  Files.Add(Att);
  M.BuildMessage("caf\xE9\r\n.dot", "<b>html</b>", nullptr, &Files);
  M.SetMessageID("<id@host>");
  M.SetDate(46000.5);
  TkrStringList Streamed;
  M.ComposeStreamHeader(Streamed);
  TkrStringListLineSink Sink(Streamed);
  M.ComposeStreamBodies(Sink);
  EXPECT_FALSE(M.HasComposedSource());
  EXPECT_EQ(Unbounded(Streamed.Text()), Unbounded(M.MessageSource().Text()));
}

// The measuring sink is told the data size and line length; the encoded lines are whole lines of that
// length and a shorter last one, at every size around a line and a read block.
TEST(StreamedCompose, Base64DataIsMeasuredAsItsLinesWouldBe) {
  TempDir Dir;
  const struct {
    std::size_t Size;
    int CharsPerLine;
  } Cases[] = {
      {.Size = 1, .CharsPerLine = 76},      {.Size = 2, .CharsPerLine = 76},
      {.Size = 56, .CharsPerLine = 76},     {.Size = 57, .CharsPerLine = 76},
      {.Size = 58, .CharsPerLine = 76},     {.Size = 57 * 9, .CharsPerLine = 76},
      {.Size = 1000, .CharsPerLine = 10},   {.Size = 1000, .CharsPerLine = 102},
      {.Size = 1000, .CharsPerLine = 1000}, {.Size = (1 << 20) + 5, .CharsPerLine = 76},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::to_string(C.Size) + " bytes, " + std::to_string(C.CharsPerLine) + " per line");
    const std::string File = Dir.File("d.bin");
    WriteBytes(File, RandomBytes(C.Size, 9));
    TkrMailMessage M;
    M.SetCharsPerLine(C.CharsPerLine);
    TkrStringList Files;
    Files.Add(File);
    M.BuildMessage("", "", nullptr, &Files);
    M.Bodies().Items(M.Bodies().Count() - 1)->SetEncoding(cmBase64);
    TkrStringList Header;
    M.ComposeStreamHeader(Header);
    TRecordingSink Real(false), Measured(true);
    M.ComposeStreamBodies(Real);
    M.ComposeStreamBodies(Measured);
    ASSERT_EQ(Measured.Told.size(), 1u);
    const auto [Bytes, LineChars] = Measured.Told[0];
    EXPECT_EQ(Bytes, static_cast<std::int64_t>(C.Size));
    ASSERT_EQ(LineChars % 4, 0);
    // The data lines follow the base64 part's header, up to the empty line after them.
    std::vector<std::string> Data;
    auto L = std::find(Real.Lines.begin(), Real.Lines.end(), "Content-Transfer-Encoding: base64");
    ASSERT_NE(L, Real.Lines.end());
    L = std::find(L, Real.Lines.end(), std::string());
    for (++L; L != Real.Lines.end() && !L->empty(); ++L) Data.push_back(*L);
    const std::size_t LineBytes = static_cast<std::size_t>(LineChars / 4 * 3);
    ASSERT_EQ(Data.size(), (C.Size + LineBytes - 1) / LineBytes);
    for (std::size_t I = 0; I + 1 < Data.size(); ++I)
      EXPECT_EQ(Data[I].size(), static_cast<std::size_t>(LineChars));
    const std::size_t Rest = C.Size - (Data.size() - 1) * LineBytes;
    EXPECT_EQ(Data.back().size(), (Rest + 2) / 3 * 4);
    // Nothing of the data went to the measuring sink.
    EXPECT_LT(Measured.Lines.size(), Real.Lines.size());
  }
}
