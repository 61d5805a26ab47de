// SPDX-License-Identifier: MIT
// The whole read path on any bytes: a message is read with every attachment kept in memory, then
// composed again. Reading must end, hold no more than a small multiple of the input, and leave a
// model that composes into lines without a bare CR or LF.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mime/krMailMessage.h"

using namespace krinet;

namespace {

std::size_t GSaved = 0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  const std::string Bytes(reinterpret_cast<const char*>(AData), ASize);
  TkrMailMessage M;
  GSaved = 0;
  M.OnSaveAttachment = [](TkrObject*, TkrMessageBody*, std::string&, std::unique_ptr<TkrStream>& D, bool& H) {
    D = std::make_unique<TkrMemoryStream>();
    H = true;
  };
  M.OnAttachmentSaved = [](TkrObject*, TkrMessageBody*, const std::string&, TkrStream& D) {
    GSaved += static_cast<std::size_t>(D.Size());
  };
  M.OnLoadAttachment = [](TkrObject*, TkrMessageBody*, std::string&, std::unique_ptr<TkrStream>& D, bool& H) {
    D = std::make_unique<TkrMemoryStream>();
    H = true;
  };
  try {
    M.LoadFromString(Bytes);
  } catch (const EkrException&) {
    // Only the encoder may refuse (an error policy of meStop is not set here, so nothing should).
    __builtin_trap();
  }
  // Decoding never makes more bytes than came in (a bare LF is kept as CR LF, so twice as many).
  if (GSaved > 2 * ASize) __builtin_trap();
  try {
    const TkrStringList& Lines = M.MessageSource();
    for (int I = 0; I < Lines.Count(); ++I)
      if (Lines[I].find_first_of("\r\n") != std::string::npos) __builtin_trap();
  } catch (const EkrException&) {
  }
  // The same bytes from a stream, with header limits small enough to be hit: what is cut is
  // flagged, and the model still composes.
  TkrMailMessage Tight;
  Tight.SetMaxHeaderFieldSize(1 + static_cast<int>(ASize % 97));
  Tight.SetMaxHeaderSize(1 + static_cast<int>(ASize % 389));
  Tight.SetMaxHeaderFields(1 + static_cast<int>(ASize % 7));
  Tight.OnSaveAttachment = M.OnSaveAttachment;
  Tight.OnLoadAttachment = M.OnLoadAttachment;
  try {
    TkrStringStream S(Bytes);
    Tight.LoadFromStream(S);
    Tight.MessageSource();
  } catch (const EkrException&) {
  }
  return 0;
}
