// SPDX-License-Identifier: MIT
// Header text decoding (encoded words, parameters, unfolding) and the transfer decoders on any bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mime/krEncoder.h"
#include "mime/krMailHeader.h"

using namespace krinet;

// No result is checked: a run passes when every call returns. The one exception caught is
// EkrEncoderError, and only around the transfer decoders, so an exception from header parsing ends
// the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  const std::string Text(reinterpret_cast<const char*>(AData), ASize);
  TkrMailHeaderFieldList::DecodeHeaderText(Text, "iso-8859-1");
  TkrMailHeaderFieldList::DecodeHeaderText(Text, "utf-8");

  TkrStringList Lines;
  Lines.SetText(Text);
  TkrMailHeaderFieldList Header("utf-8", 76, cmNone);
  Header.Parse(0, Lines);
  for (int I = 0; I < Header.FieldNames().Count(); ++I) {
    const std::string Value = Header.GetFieldValue(I);
    Header.GetParameterValue(Value, "");
    Header.GetDecodedParameterValue(Value, "filename");
    Header.GetDecodedParameterValue(Value, "filename*");
    std::string Copy = Value;
    Header.RemoveParameter(Copy, "name");
    // Taken afresh from Value so that the second edit also starts from the field as parsed.
    Copy = Value;
    Header.ClearParameterValue(Copy, "charset");
  }
  if (Header.FieldNames().Count() > 0) Header.RemoveFieldParameter(0, "boundary");

  for (auto M : {cmQuotedPrintable, cmBase64, cmUUEncode}) {
    TkrEncoder E;
    E.SetEncodeMethod(M);
    // The input's length picks policy and batch size: 35 bytes give epStop and a batch of 35 % 17
    // + 1 = 2. The + 1 keeps the batch between 1 and 17.
    E.SetErrorProcessing(ASize % 2 ? epStop : epContinue);
    E.SetBatchSize(static_cast<int>(ASize % 17) + 1);
    try {
      E.DecodeToBytes(Text);
    } catch (const EkrEncoderError&) {
    }
  }
  TkrRfc2231HeaderEncoder R;
  R.DecodeExtendedValue(Text);
  return 0;
}
