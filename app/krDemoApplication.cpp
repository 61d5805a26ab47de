// SPDX-License-Identifier: MIT
#include "krDemoApplication.h"

#include <QMessageBox>
#include <QSocketNotifier>

#include "platform/krClasses.h"
#include "platform/krMessages.h"

using namespace krinet;

TkrDemoApplication::TkrDemoApplication(int& argc, char** argv) : QApplication(argc, argv) {
  // Library waits run the toolkit's event processing, so a form repaints and reacts during a send;
  // while the program idles, library timers and posted messages are delivered through the notifier.
  SetHostHook([] { QCoreApplication::processEvents(QEventLoop::AllEvents); });
  FDispatchNotifier = new QSocketNotifier(DispatchFd(), QSocketNotifier::Read, this);
  connect(FDispatchNotifier, &QSocketNotifier::activated, this, [this] {
    // A handler run by ProcessMessages may open a nested event loop, so the flag and the disabled
    // notifier keep this slot from entering itself. RunGuarded catches what the handlers throw, so
    // both are set back afterwards.
    static bool Dispatching = false;
    if (Dispatching) return;
    Dispatching = true;
    FDispatchNotifier->setEnabled(false);
    RunGuarded([] { ProcessMessages(); });
    FDispatchNotifier->setEnabled(true);
    Dispatching = false;
  });
}

TkrDemoApplication::~TkrDemoApplication() {
  // The hook must not outlive the application whose events it runs.
  SetHostHook({});
}

TkrDemoApplication* DemoApplication() {
  // A plain QApplication, or none, gives nullptr; RunGuarded then shows a box of its own.
  return dynamic_cast<TkrDemoApplication*>(QCoreApplication::instance());
}

QString ExceptionText(std::exception_ptr AError) {
  try {
    std::rethrow_exception(AError);
  } catch (const EkrException& E) {
    return QString::fromStdString(E.Message());
  } catch (const std::exception& E) {
    return QString::fromUtf8(E.what());
  } catch (...) {
    return QStringLiteral("An unknown error occurred.");
  }
}

void TkrDemoApplication::HandleException(std::exception_ptr AError) {
  QMessageBox Box(QMessageBox::Critical, applicationDisplayName(), ExceptionText(AError), QMessageBox::Ok,
                  activeWindow());
  Box.setObjectName("ErrorBox");
  // Error texts quote server replies ("<address>"): they are text, never markup.
  Box.setTextFormat(Qt::PlainText);
  Box.exec();
}

bool TkrDemoApplication::notify(QObject* AReceiver, QEvent* AEvent) {
  try {
    return QApplication::notify(AReceiver, AEvent);
  } catch (...) {
    HandleException(std::current_exception());
  }
  return false;
}

void RunGuarded(const std::function<void()>& AAction) {
  try {
    AAction();
  } catch (...) {
    if (TkrDemoApplication* App = DemoApplication()) {
      App->HandleException(std::current_exception());
    } else {
      QMessageBox Box(QMessageBox::Critical, QString(), ExceptionText(std::current_exception()));
      Box.setObjectName("ErrorBox");
      Box.setTextFormat(Qt::PlainText);
      Box.exec();
    }
  }
}
