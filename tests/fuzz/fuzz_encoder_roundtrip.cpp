// SPDX-License-Identifier: MIT
// Encode then decode any bytes with every transfer encoding and line length: the bytes come back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mime/krEncoder.h"
#include "platform/krStreams.h"

using namespace krinet;

namespace {

std::string Run(TkrEncoder& AEncoder, const std::string& AInput, bool AEncode) {
  TkrMemoryStream Source, Destination;
  Source.WriteString(AInput);
  Source.SetPosition(0);
  if (AEncode)
    AEncoder.Encode(Source, Destination);
  else
    AEncoder.Decode(Source, Destination);
  return std::string(reinterpret_cast<const char*>(Destination.Memory()),
                     static_cast<std::size_t>(Destination.Size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  if (ASize < 2) return 0;
  // The first byte picks the line length (0, the minimums and past the maximums included), the
  // second whether lines are broken at all.
  const int CharsPerLine = AData[0];
  const bool SuppressCrlf = (AData[1] & 1) != 0;
  const std::string Input(reinterpret_cast<const char*>(AData + 2), ASize - 2);
  for (TkrEncodeMethod Method : {cmQuotedPrintable, cmBase64, cmUUEncode}) {
    TkrEncoder Encoder;
    Encoder.SetEncodeMethod(Method);
    Encoder.SetCharsPerLine(CharsPerLine);
    Encoder.SetSuppressCrlf(SuppressCrlf && Method == cmBase64);
    const std::string Encoded = Run(Encoder, Input, true);
    // Encoded text is 7-bit text in lines no longer than the line length (and CR LF only in pairs).
    const std::size_t Limit = static_cast<std::size_t>(Encoder.GetLineLength());
    std::size_t Column = 0;
    for (std::size_t I = 0; I < Encoded.size(); ++I) {
      const unsigned char C = static_cast<unsigned char>(Encoded[I]);
      if (C >= 0x80 || C == 0) __builtin_trap();
      if (C == '\r') {
        if (I + 1 >= Encoded.size() || Encoded[I + 1] != '\n') __builtin_trap();
        Column = 0;
        ++I;
        continue;
      }
      if (C == '\n') __builtin_trap();
      if (++Column > Limit + 1 && Method != cmUUEncode && !Encoder.SuppressCrlf()) __builtin_trap();
    }
    if (Run(Encoder, Encoded, false) != Input) __builtin_trap();
  }
  // Every base64 path the processor has encodes any bytes as the scalar one does, and reads any text
  // (line ends, padding, bad characters, under both error policies) as it does.
  const TkrBase64Path Best = SetBase64CodecPath(bpAvx2);
  {
    std::string Want;
    for (int P = bpScalar; P <= Best; ++P) {
      SetBase64CodecPath(static_cast<TkrBase64Path>(P));
      TkrEncoder Encoder;
      Encoder.SetEncodeMethod(cmBase64);
      Encoder.SetCharsPerLine(CharsPerLine);
      Encoder.SetSuppressCrlf(SuppressCrlf);
      const std::string Got = Run(Encoder, Input, true);
      if (P == bpScalar)
        Want = Got;
      else if (Got != Want)
        __builtin_trap();
    }
  }
  for (TkrEncodeErrorProcessing Policy : {epStop, epContinue}) {
    std::string Want;
    for (int P = bpScalar; P <= Best; ++P) {
      SetBase64CodecPath(static_cast<TkrBase64Path>(P));
      TkrEncoder Decoder;
      Decoder.SetEncodeMethod(cmBase64);
      Decoder.SetErrorProcessing(Policy);
      Decoder.SetBatchSize(1 + CharsPerLine * 7);
      std::string Got;
      try {
        Got = Run(Decoder, Input, false);
      } catch (const EkrEncoderError&) {
        Got = "raised";
      }
      if (P == bpScalar)
        Want = Got;
      else if (Got != Want)
        __builtin_trap();
    }
  }
  SetBase64CodecPath(Best);
  return 0;
}
