// SPDX-License-Identifier: MIT
// Composes a message with an attachment into an .eml file without sending it.
//
//   ./compose_eml out.eml "Ann <ann@example.com>" bob@example.org report.pdf
#include <iostream>

#include "mime/krMailMessage.h"

using namespace krinet;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: compose_eml OUT.eml FROM TO [FILE...]\n";
    return 2;
  }
  try {
    TkrStringList Attachments;
    for (int I = 4; I < argc; ++I) Attachments.Add(argv[I]);

    TkrMailMessage Message;
    Message.SetCharSet("utf-8");
    Message.BuildMessage("Grüße aus krinet.\r\n", "", nullptr, &Attachments);
    Message.From().SetFullAddress(argv[2]);
    Message.ToList().SetEmailAddresses(argv[3]);
    Message.SetSubject("Composed, not sent");
    Message.MessageSource().SaveToFile(argv[1]);
    std::cout << argv[1] << "\n";
    return 0;
  } catch (const EkrException& E) {
    std::cerr << "not composed: " << E.Message() << "\n";
    return 1;
  }
}
