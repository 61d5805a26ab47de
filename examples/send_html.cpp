// SPDX-License-Identifier: MIT
// Sends an HTML letter with an inline image and attachments over TLS from the first byte (port 465).
// A server certificate that does not verify is refused, unless --accept-unverified is given.
//
//   KRINET_PASSWORD=secret ./send_html [--accept-unverified] SERVER USER FROM TO IMAGE [FILE...]
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "mime/krMailMessage.h"
#include "security/krCertificate.h"
#include "smtp/krSmtp.h"

using namespace krinet;

int main(int argc, char** argv) {
  int Arg = 1;
  bool AcceptUnverified = false;
  if (Arg < argc && std::strcmp(argv[Arg], "--accept-unverified") == 0) {
    AcceptUnverified = true;
    ++Arg;
  }
  if (argc - Arg < 5) {
    std::cerr << "usage: send_html [--accept-unverified] SERVER USER FROM TO IMAGE [FILE...]\n";
    return 2;
  }
  const char* Password = std::getenv("KRINET_PASSWORD");
  try {
    TkrSmtp Smtp;
    Smtp.SetServer(argv[Arg]);
    Smtp.SetPort(465);
    Smtp.SetUseTLS(ctImplicit);
    Smtp.SetUserName(argv[Arg + 1]);
    Smtp.SetPassword(Password ? Password : "");
    Smtp.OnVerifyServer = [AcceptUnverified](TkrObject*, TkrCertificate* ACertificate,
                                             const std::string& AStatusText, int, bool& AVerified) {
      if (AVerified) return;
      std::cerr << "certificate of " << (ACertificate ? ACertificate->SubjectName() : std::string("?"))
                << " did not verify: " << AStatusText << "\n";
      AVerified = AcceptUnverified;
    };

    // The image's file name in the HTML becomes a reference to the inline part.
    const std::string Image = argv[Arg + 4];
    const std::string Html = "<html><body><p>Hello,</p><p><img src=\"" + Image +
                             "\" alt=\"picture\"></p><p>the files are attached.</p></body></html>";
    TkrStringList Images;
    Images.Add(Image);
    TkrStringList Attachments;
    for (int I = Arg + 5; I < argc; ++I) Attachments.Add(argv[I]);

    TkrMailMessage Message;
    Message.SetCharSet("utf-8");
    Message.BuildMessage("Hello,\r\n\r\nthe files are attached.\r\n", Html, &Images, &Attachments);
    Message.From().SetFullAddress(argv[Arg + 2]);
    Message.ToList().SetEmailAddresses(argv[Arg + 3]);
    Message.SetSubject("Pictures and files");

    Smtp.Open();
    Smtp.Send(&Message);
    Smtp.Close();
    std::cout << "sent\n";
    return 0;
  } catch (const EkrException& E) {
    std::cerr << "not sent: " << E.Message() << "\n";
    return 1;
  }
}
