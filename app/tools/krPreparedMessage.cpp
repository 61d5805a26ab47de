// SPDX-License-Identifier: MIT
#include "krPreparedMessage.h"

#include <netdb.h>
#include <pwd.h>
#include <unistd.h>

#include <random>

#include "mime/krEmailAddress.h"
#include "mime/krHeaderFieldList.h"
#include "platform/krSysUtils.h"
#include "text/krUtils.h"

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
    // CR LF counts as one line end, so "a\r\n\r\nb" gives "a", "" and "b". A line end at the very
    // end of the text adds no empty line.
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
    if (CompareText(Name, "Message-ID") == 0 && Result.MessageId.empty()) Result.MessageId = Trim(Value);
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

std::vector<std::string> AddMissingHeaders(TkrPreparedMessage& AMessage, const std::string& AFrom,
                                           const std::string& AHost) {
  int End = 0;
  while (End < AMessage.Lines.Count() && !AMessage.Lines[End].empty()) ++End;
  bool HasFrom = false, HasDate = false, HasId = false;
  for (int I = 0; I < End; ++I) {
    const std::string& Line = AMessage.Lines[I];
    if (Line.empty() || Line[0] == ' ' || Line[0] == '\t') continue;  // a folded line
    const std::string Name = Trim(Line.substr(0, Line.find(':')));
    HasFrom = HasFrom || CompareText(Name, "From") == 0;
    HasDate = HasDate || CompareText(Name, "Date") == 0;
    HasId = HasId || CompareText(Name, "Message-ID") == 0;
  }
  std::vector<std::string> Added;
  const auto Add = [&](const std::string& AName, const std::string& AValue) {
    AMessage.Lines.Insert(End++, AName + ": " + AValue);
    Added.push_back(AName);
  };
  if (!HasFrom && !AFrom.empty()) {
    Add("From", AFrom);
    if (AMessage.From.empty()) AMessage.From = TkrEmailAddressItem::ExtractEmail(AFrom);
  }
  if (!HasDate) Add("Date", DateTimeToMailTime(Now()));
  if (!HasId) {
    static std::mt19937_64 Random{std::random_device{}()};
    AMessage.MessageId = Format("<%lld.%016llx@%s>", static_cast<long long>(DateTimeToUnix(NowUTC())),
                                static_cast<unsigned long long>(Random()), AHost.c_str());
    Add("Message-ID", AMessage.MessageId);
  }
  return Added;
}

std::string LocalMailHostName() {
  char Name[256] = {};
  if (::gethostname(Name, sizeof Name - 1) != 0 || !*Name) return "localhost";
  std::string Host = Name;
  if (Host.find('.') == std::string::npos) {
    addrinfo Hints{};
    Hints.ai_flags = AI_CANONNAME;
    addrinfo* Info = nullptr;
    if (::getaddrinfo(Name, nullptr, &Hints, &Info) == 0) {
      if (Info && Info->ai_canonname && std::string(Info->ai_canonname).find('.') != std::string::npos)
        Host = Info->ai_canonname;
      ::freeaddrinfo(Info);
    }
  }
  // A name with characters a header or a command cannot carry is not used.
  for (const char C : Host)
    if (!(std::isalnum(static_cast<unsigned char>(C)) || C == '.' || C == '-')) return "localhost";
  return Host;
}

std::string LocalSenderAddress() {
  std::string User;
  if (const passwd* Pw = ::getpwuid(::geteuid()); Pw && Pw->pw_name) User = Pw->pw_name;
  if (User.empty()) User = "nobody";
  return User + "@" + LocalMailHostName();
}
