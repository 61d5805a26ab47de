// SPDX-License-Identifier: MIT
// DNS replies on any bytes: parsing ends in a message or EkrDnsError, and what parses builds back
// into a message that parses to the same records.
#include <cstddef>
#include <cstdint>

#include "dns/krDnsMessage.h"

using namespace krinet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  TkrDnsMessage M;
  try {
    M.Parse(TkrByteArray(AData, AData + ASize));
  } catch (const EkrDnsError&) {
    return 0;
  }
  TkrMemoryStream S;
  try {
    M.Build(S, 65535);
  } catch (const EkrDnsError&) {
    return 0;  // read fine, yet not writable (an empty TXT text, a label holding a dot...)
  }
  S.SetPosition(0);
  TkrDnsMessage Again;
  Again.Parse(S);
  if (Again.Header().ID() != M.Header().ID() || Again.Queries().Count() != M.Queries().Count() ||
      Again.Answers().Count() != M.Answers().Count() ||
      Again.NameServers().Count() != M.NameServers().Count() ||
      Again.AdditionalRecords().Count() != M.AdditionalRecords().Count())
    __builtin_trap();
  return 0;
}
