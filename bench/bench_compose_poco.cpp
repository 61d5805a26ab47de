// SPDX-License-Identifier: MIT
// The message benchmark's POCO side: composes a short text and one attachment read from FILE and
// writes the message (POCO ends every line with CR LF) into a stream that counts what it is given.
// Usage: bench_compose_poco FILE REPS. Prints "seconds=S bytes=N", S the median of REPS compositions.
#include <Poco/CountingStream.h>
#include <Poco/Net/FilePartSource.h>
#include <Poco/Net/MailMessage.h>
#include <Poco/Net/MailRecipient.h>
#include <Poco/Net/StringPartSource.h>
#include <Poco/NullStream.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

long long ComposeOnce(const char* APath) {
  Poco::Net::MailMessage Message;
  Message.setSender("Sender <sender@example.com>");
  Message.addRecipient(
      Poco::Net::MailRecipient(Poco::Net::MailRecipient::PRIMARY_RECIPIENT, "rcpt@example.com"));
  Message.setSubject("benchmark");
  Message.addContent(new Poco::Net::StringPartSource("A short text.\r\n"),
                     Poco::Net::MailMessage::ENCODING_7BIT);
  Message.addAttachment("random.bin", new Poco::Net::FilePartSource(APath, "application/octet-stream"),
                        Poco::Net::MailMessage::ENCODING_BASE64);
  Poco::NullOutputStream Null;
  Poco::CountingOutputStream Sink(Null);
  Message.write(Sink);
  Sink.flush();
  return static_cast<long long>(Sink.chars());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const int Reps = std::max(1, std::atoi(argv[2]));
  std::vector<double> Times;
  long long Bytes = 0;
  for (int I = 0; I < Reps; ++I) {
    const auto Start = std::chrono::steady_clock::now();
    Bytes = ComposeOnce(argv[1]);
    Times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count());
  }
  std::sort(Times.begin(), Times.end());
  std::printf("seconds=%.6f bytes=%lld\n", Times[Times.size() / 2], Bytes);
  return 0;
}
