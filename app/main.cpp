// SPDX-License-Identifier: MIT
// Start-up of the sample: the application object, the send form as the main window, the event loop.
#include <QStringList>
#include <QTimer>

#include "Unit1.h"
#include "krDemoApplication.h"

using namespace krinet;

int main(int argc, char** argv) {
  TkrDemoApplication Application(argc, argv);
  Application.setOrganizationName("krinet");
  Application.setApplicationName("krsample");
  Application.setApplicationDisplayName("SMTP Client with SSL / TLS support - Sample");

  TForm1 MainForm;
  Form1 = &MainForm;

  // "--server HOST" and "--port N" fill those two fields for this run (the start script points the
  // form at the local capture server this way).
  // "--screenshot FILE" saves a picture of the form once it is shown, then ends the program.
  const QStringList Args = Application.arguments();
  QString Screenshot;
  for (int I = 1; I + 1 < Args.size(); ++I) {
    if (Args[I] == "--server")
      MainForm.edtServer->setText(Args[++I]);
    else if (Args[I] == "--port")
      MainForm.edtPort->setText(Args[++I]);
    else if (Args[I] == "--screenshot")
      Screenshot = Args[++I];
  }

  MainForm.show();
  if (!Screenshot.isEmpty()) {
    QTimer::singleShot(1000, &MainForm, [&MainForm, &Screenshot] {
      const bool Saved = MainForm.grab().save(Screenshot, "PNG");
      QCoreApplication::exit(Saved ? 0 : 1);
    });
  }
  return Application.exec();
}
