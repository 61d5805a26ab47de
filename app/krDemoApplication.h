// SPDX-License-Identifier: MIT
// The application object of the demo programs: the default error box for every exception that
// reaches the event loop, and the hook through which library waits keep the windows responsive.
#pragma once

#include <QApplication>

#include <exception>
#include <functional>

class QSocketNotifier;

class TkrDemoApplication : public QApplication {
 public:
  TkrDemoApplication(int& argc, char** argv);
  ~TkrDemoApplication() override;

  // Shows the exception's message in an error box; the program goes on.
  void HandleException(std::exception_ptr AError);

  // A backstop for exceptions thrown from event handlers that were not run through RunGuarded.
  bool notify(QObject* AReceiver, QEvent* AEvent) override;

 private:
  QSocketNotifier* FDispatchNotifier = nullptr;
};

// The application object, or nullptr when none of this class exists.
TkrDemoApplication* DemoApplication();

// Runs AAction and hands any exception it raises to the application's error box. Slots run through
// this, so that no exception unwinds through the toolkit's frames.
void RunGuarded(const std::function<void()>& AAction);

// The message box texts, shared by the handlers and the error box.
QString ExceptionText(std::exception_ptr AError);
