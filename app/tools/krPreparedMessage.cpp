// SPDX-License-Identifier: MIT
#include "krPreparedMessage.h"

#include "mime/krEmailAddress.h"
#include "mime/krHeaderFieldList.h"
#include "platform/krSysUtils.h"

using namespace krinet;

namespace {

void SplitLines(const std::string& AText, bool ADotEnds, TkrStringList& ALines) {
  std::size_t Start = 0;
  while (Start < AText.size()) {
    std::size_t End = AText.find_first_of("\r\n", Start);
    const std::string Line = AText.substr(Start, End == std::string::npos ? std::string::npos : End - Start);
    if (ADotEnds && Line == ".") return;
    ALines.Add(Line);
    if (End == std::string::npos) return;
    Start = End + (AText.compare(End, 2, "\r\n") == 0 ? 2 : 1);
  }
}

void AddAddresses(const std::string& AValue, TkrPreparedMessage& AMessage) {
  TkrEmailAddressList List;
  List.SetEmailAddresses(AValue);
  for (int I = 0; I < List.Count(); ++I) {
    const std::string& Email = List.Items(I)->Email();
    if (Email.empty()) continue;
    bool Known = false;
    for (const std::string& R : AMessage.Recipients) Known = Known || CompareText(R, Email) == 0;
    if (!Known) AMessage.Recipients.push_back(Email);
  }
}

}  // namespace

TkrPreparedMessage ReadPreparedMessage(const std::string& AText, bool ADotEnds) {
  TkrPreparedMessage Result;
  SplitLines(AText, ADotEnds, Result.Lines);
  if (Result.Lines.Count() == 0 || Result.Lines[0].empty() || Result.Lines[0].find(':') == std::string::npos)
    throw EkrException("The message has no header");

  TkrHeaderFieldList Header;
  Header.Parse(0, Result.Lines);
  std::string Sender;
  for (int I = 0; I < Header.FieldNames().Count(); ++I) {
    const std::string Name = Header.GetFieldName(I);
    const std::string Value = Header.GetUnfoldedValue(I);
    if (CompareText(Name, "From") == 0 && Result.From.empty())
      Result.From = TkrEmailAddressItem::ExtractEmail(Value);
    else if (CompareText(Name, "Sender") == 0 && Sender.empty())
      Sender = TkrEmailAddressItem::ExtractEmail(Value);
    if (CompareText(Name, "To") == 0 || CompareText(Name, "Cc") == 0 || CompareText(Name, "Bcc") == 0)
      AddAddresses(Value, Result);
  }
  // Blind copies are addressed in the envelope only.
  for (int I = Header.FieldNames().Count() - 1; I >= 0; --I)
    if (CompareText(Header.GetFieldName(I), "Bcc") == 0) Header.DeleteFieldLines(I);
  if (Result.From.empty()) Result.From = Sender;
  return Result;
}
