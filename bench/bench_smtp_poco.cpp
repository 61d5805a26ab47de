// SPDX-License-Identifier: MIT
// bench_smtp's POCO side: the same messages composed with POCO's MailMessage and sent with its SMTP
// session (POCO streams the attachment from its file while it sends).
//   bench_smtp_poco small HOST PORT COUNT FROM TO
//   bench_smtp_poco large HOST PORT ATTACHMENT FROM TO [starttls CAFILE]
#include <Poco/Net/Context.h>
#include <Poco/Net/FilePartSource.h>
#include <Poco/Net/MailMessage.h>
#include <Poco/Net/MailRecipient.h>
#include <Poco/Net/SecureSMTPClientSession.h>
#include <Poco/Net/StringPartSource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using Poco::Net::MailMessage;
using Poco::Net::MailRecipient;

void Address(MailMessage& AMessage, const char* AFrom, const char* ATo, const std::string& ASubject) {
  AMessage.setSender(AFrom);
  AMessage.addRecipient(MailRecipient(MailRecipient::PRIMARY_RECIPIENT, ATo));
  AMessage.setSubject(ASubject);
}

}  // namespace

// Exit status is 2 for too few arguments, 1 when an exception is caught and 0 otherwise; any mode
// word other than "small" takes the attachment path.
int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr,
                 "usage: bench_smtp_poco small|large HOST PORT COUNT|FILE FROM TO [starttls CAFILE]\n");
    return 2;
  }
  const std::string Mode = argv[1];
  try {
    Poco::Net::SecureSMTPClientSession Session(argv[2], static_cast<Poco::UInt16>(std::atoi(argv[3])));
    Session.login("client.krinet.test");
    // Both trailing arguments are needed to get TLS: with "starttls" but no CAFILE, argc is 8 and
    // the session continues in plain text.
    if (argc > 8 && std::string(argv[7]) == "starttls") {
      Poco::Net::Context::Ptr Context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "",
                                                               argv[8], Poco::Net::Context::VERIFY_RELAXED);
      if (!Session.startTLS(Context)) throw std::runtime_error("STARTTLS refused");
      // SMTP discards what was learned before the TLS handshake, so the client must greet the
      // server again on the encrypted channel before it sends mail.
      Session.login("client.krinet.test");
    }
    if (Mode == "small") {
      const int Count = std::atoi(argv[4]);
      for (int I = 0; I < Count; ++I) {
        // A fresh message each round, because addRecipient appends: a reused one would carry two
        // recipients by the second send.
        MailMessage M;
        Address(M, argv[5], argv[6], "Small message " + std::to_string(I));
        M.setContentType("text/plain; charset=utf-8");
        M.setContent("A short message body.\r\nSecond line.\r\n", MailMessage::ENCODING_7BIT);
        Session.sendMessage(M);
      }
    } else {
      MailMessage M;
      Address(M, argv[5], argv[6], "Large attachment");
      // The message takes ownership of both part sources and deletes them, hence the bare new.
      M.addContent(new Poco::Net::StringPartSource("See the attachment.\r\n"), MailMessage::ENCODING_7BIT);
      // FilePartSource opens the file here, so an unreadable path throws and ends in exit status 1
      // before this message is sent.
      M.addAttachment("data.bin", new Poco::Net::FilePartSource(argv[4], "application/octet-stream"),
                      MailMessage::ENCODING_BASE64);
      Session.sendMessage(M);
    }
    Session.close();
  } catch (const Poco::Exception& E) {
    std::fprintf(stderr, "poco: %s\n", E.displayText().c_str());
    return 1;
  } catch (const std::exception& E) {
    std::fprintf(stderr, "poco: %s\n", E.what());
    return 1;
  }
  return 0;
}
