// SPDX-License-Identifier: MIT
// Address parsing and formatting on any bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mime/krEmailAddress.h"
#include "mime/krMailHeader.h"
#include "mime/krMailUtils.h"
#include "text/krIdnTranslator.h"

using namespace krinet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  const std::string Text(reinterpret_cast<const char*>(AData), ASize);
  TkrEmailAddressItem Item;
  Item.SetFullAddress(Text);
  const std::string Full = Item.FullAddress();
  if (Item.Email().find_first_of("\r\n") != std::string::npos) __builtin_trap();

  std::string Name, Email;
  GetEmailAddressParts(Text, Name, Email);
  try {
    EmailToAscii(Email);
    TkrIdnTranslator::GetAscii(Text);
  } catch (const EkrIdnError&) {
  }

  TkrEmailAddressList List;
  List.SetEmailAddresses(Text);
  TkrStringList Lines{""};
  TkrMailHeaderFieldList Header("utf-8", static_cast<int>(ASize % 90), cmNone);
  Header.Parse(0, Lines);
  Header.AddEncodedAddressList("To", List);
  Header.AddEncodedAddress("From", Text);
  // Whatever the input, the header stays a header: no raw line breaks and no empty line inside.
  for (int I = 0; I < Header.HeaderEnd(); ++I)
    if (Lines[I].empty() || Lines[I].find_first_of("\r\n") != std::string::npos) __builtin_trap();
  return 0;
}
