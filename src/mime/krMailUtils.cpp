#include "mime/krMailUtils.h"

#include <atomic>

#include "platform/krSysUtils.h"
#include "text/krIdnTranslator.h"

namespace {
std::atomic<std::uint32_t> GMessageIdCounter{0};
}

std::string EmailToAscii(const std::string& AEmail) {
  const std::size_t At = AEmail.find('@');
  if (At == std::string::npos) return AEmail;
  return TkrIdnTranslator::EncodeLabel(AEmail.substr(0, At)) + "@" +
         TkrIdnTranslator::GetAscii(AEmail.substr(At + 1));
}

std::string GenerateMessageId(const std::string& AHostName) {
  int Year, Month, Day, Hour, Min, Sec, MSec;
  DecodeDateTime(Now(), Year, Month, Day, Hour, Min, Sec, MSec);
  std::string S;
  for (int V : {Month, Day, Hour, Min, Sec, MSec}) S += IntToHex(static_cast<std::uint64_t>(V), 2);
  const std::uint32_t Counter = ++GMessageIdCounter;
  std::string Result = "<";
  Result += IntToHex(GetTickCount(), 8);
  Result += S.substr(0, 12);
  Result += IntToHex(Counter, 3);
  Result += IntToHex(static_cast<std::uint64_t>(Counter) * 2, 3);
  Result += '@';
  Result += AHostName;
  Result += '>';
  return Result;
}
