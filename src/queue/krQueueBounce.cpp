// SPDX-License-Identifier: MIT
// The delivery failure report for a message the queue gives up on.
#include <ctime>
#include <random>

#include "queue/krMailQueue.h"

namespace krinet {

namespace {

// Builds the report a sender gets when the queue gives up on a message. KrComposeBounce appends to
// one string, in order: the mail header, a readable text, a status part for programs, and the
// original header taken by OriginalHeader. Values from the entry and the recipients go through
// OneLine first, because a line break inside one would start a new header line. MailDate turns
// seconds since 1970 into a local-time mail date whose numeric zone offset, such as +0100, keeps
// it unambiguous. Nothing is sent or stored here; the caller gets the finished text.
std::string MailDate(std::int64_t ATime) {
  const std::time_t T = static_cast<std::time_t>(ATime);
  std::tm Local{};
  ::localtime_r(&T, &Local);
  char Buffer[64];
  std::strftime(Buffer, sizeof Buffer, "%a, %d %b %Y %H:%M:%S %z", &Local);
  return Buffer;
}

// The header of the original message, up to its first empty line, with CR LF ends.
std::string OriginalHeader(const std::string& AMessage) {
  std::string R;
  std::size_t Pos = 0;
  while (Pos < AMessage.size()) {
    std::size_t Eol = AMessage.find('\n', Pos);
    // A last line without a line feed still counts: Pos then becomes size + 1 and the loop ends.
    if (Eol == std::string::npos) Eol = AMessage.size();
    std::string Line = AMessage.substr(Pos, Eol - Pos);
    // Dropping the CR lets input with bare LF ends give the same result: "A: 1\nB: 2\n\nbody"
    // yields "A: 1\r\nB: 2\r\n".
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    Pos = Eol + 1;
    if (Line.empty()) break;
    R += Line + "\r\n";
  }
  return R;
}

// Replaces characters one for one, so the length stays the same: "a\r\nb" becomes "a", two spaces,
// "b".
std::string OneLine(std::string AText) {
  for (char& C : AText)
    if (C == '\r' || C == '\n' || C == '\0') C = ' ';
  return AText;
}

}  // namespace

std::string KrComposeBounce(const TkrQueueEntry& AEntry, const std::string& AMessage,
                            const std::vector<TkrBounceRecipient>& ARecipients,
                            const std::string& AReportingHost, std::int64_t ANow) {
  // Seeded once per process; later reports draw further numbers from the same generator.
  static std::mt19937_64 Random{std::random_device{}()};
  // The low 32 random bits set apart reports composed within the same second. The token serves
  // both the boundary and the Message-ID.
  const std::string Token = std::to_string(ANow) + "." + std::to_string(Random() & 0xFFFFFFFFu);
  const std::string Boundary = "=_report_" + Token;
  const std::string Host = OneLine(AReportingHost);
  std::string R;
  R += "From: Mail Delivery System <MAILER-DAEMON@" + Host + ">\r\n";
  R += "To: <" + OneLine(AEntry.Envelope.From) + ">\r\n";
  R += "Subject: Undelivered Mail Returned to Sender\r\n";
  R += "Date: " + MailDate(ANow) + "\r\n";
  R += "Message-ID: <bounce." + Token + "@" + Host + ">\r\n";
  R += "Auto-Submitted: auto-replied\r\n";
  R += "MIME-Version: 1.0\r\n";
  // The quotes are required because the boundary contains "=", which an unquoted MIME parameter
  // may not hold.
  R += "Content-Type: multipart/report; report-type=delivery-status;\r\n\tboundary=\"" + Boundary + "\"\r\n";
  R += "\r\n";
  R += "This is a delivery status report in MIME format.\r\n\r\n";

  R += "--" + Boundary + "\r\n";
  R += "Content-Type: text/plain; charset=us-ascii\r\n\r\n";
  R += "Your message could not be delivered to these recipients, and krsend has given up on it:\r\n\r\n";
  for (const TkrBounceRecipient& B : ARecipients)
    R += "  <" + OneLine(B.Address) + ">: " + OneLine(B.Diagnostic) + "\r\n";
  R += "\r\nThe header of your message follows.\r\n\r\n";

  R += "--" + Boundary + "\r\n";
  R += "Content-Type: message/delivery-status\r\n\r\n";
  R += "Reporting-MTA: dns; " + Host + "\r\n";
  R += "X-Krsend-Queue-ID: " + OneLine(AEntry.Id) + "\r\n";
  R += "Arrival-Date: " + MailDate(AEntry.Created) + "\r\n";
  for (const TkrBounceRecipient& B : ARecipients) {
    // The empty line separates each recipient's group of fields from the message fields and from
    // the group before it.
    R += "\r\n";
    R += "Final-Recipient: rfc822; " + OneLine(B.Address) + "\r\n";
    R += "Action: failed\r\n";
    // The status field must be present for each recipient, so an empty one becomes the general
    // permanent failure 5.0.0.
    R += "Status: " + (B.Status.empty() ? std::string("5.0.0") : OneLine(B.Status)) + "\r\n";
    if (!B.Diagnostic.empty()) R += "Diagnostic-Code: smtp; " + OneLine(B.Diagnostic) + "\r\n";
    R += "Last-Attempt-Date: " + MailDate(ANow) + "\r\n";
  }
  R += "\r\n";

  R += "--" + Boundary + "\r\n";
  R += "Content-Type: text/rfc822-headers\r\n\r\n";
  R += OriginalHeader(AMessage);
  // The leading CR LF belongs to the delimiter, and the trailing "--" marks the end of the last
  // part.
  R += "\r\n--" + Boundary + "--\r\n";
  return R;
}

}  // namespace krinet
