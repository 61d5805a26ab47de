// SPDX-License-Identifier: MIT
// Sends a plain-text message through a submission server: STARTTLS after the greeting, then a login.
//
//   KRINET_PASSWORD=secret ./send_text mail.example.com 587 ann ann@example.com bob@example.org
//
// The server's certificate must verify against the system's trusted certificates (or SSL_CERT_FILE).
#include <cstdlib>
#include <iostream>

#include "mime/krMailMessage.h"
#include "smtp/krSmtp.h"

using namespace krinet;

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: send_text SERVER PORT USER FROM TO   (password in KRINET_PASSWORD)\n";
    return 2;
  }
  const char* Password = std::getenv("KRINET_PASSWORD");
  try {
    TkrSmtp Smtp;
    Smtp.SetServer(argv[1]);
    Smtp.SetPort(std::atoi(argv[2]));
    Smtp.SetUseTLS(ctExplicit);
    Smtp.SetUserName(argv[3]);
    Smtp.SetPassword(Password ? Password : "");

    TkrMailMessage Message;
    Message.SetCharSet("utf-8");
    Message.BuildMessage("Hello,\r\n\r\nthis message was sent with krinet.\r\n", "");
    Message.From().SetFullAddress(argv[4]);
    Message.ToList().SetEmailAddresses(argv[5]);
    Message.SetSubject("Hello from krinet");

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
