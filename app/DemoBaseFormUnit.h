// The demonstration base form: a clickable logo strip on top and a main panel for the controls of the
// forms derived from it.
#pragma once

#include <QLabel>
#include <QString>
#include <QWidget>

#include <functional>

// A picture that reports clicks; the logo strip is made of three of them.
class TkrImage : public QLabel {
 public:
  explicit TkrImage(QWidget* AParent = nullptr);
  std::function<void(QObject* Sender)> OnClick;

 protected:
  void mouseReleaseEvent(QMouseEvent* AEvent) override;
};

class TkrDemoBaseForm : public QWidget {
 public:
  explicit TkrDemoBaseForm(QWidget* AParent = nullptr);
  ~TkrDemoBaseForm() override;

  // The address of the support web page that the logo opens.
  virtual QString GetSupportUrl() const;

  QWidget* pnlLogo = nullptr;
  TkrImage* imLogoLeft = nullptr;
  TkrImage* imLogoMiggle = nullptr;
  TkrImage* imLogoRight = nullptr;
  QWidget* pnlMain = nullptr;

 protected:
  virtual void imLogoLeftClick(QObject* Sender);
};

// The font of the demo forms: Tahoma 8 point, or the closest font installed, at the pixel size that
// the control sizes of the forms were laid out for.
QFont DemoFormFont();
