// SPDX-License-Identifier: MIT
// The demonstration base form: a clickable logo strip on top and a main panel for the controls of the
// forms derived from it.
#pragma once

#include <QLabel>
#include <QSize>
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

  // The design's client size, the size a form starts with when the screen has room for it.
  static constexpr QSize DesignSize{639, 480};

 protected:
  virtual void imLogoLeftClick(QObject* Sender);
  void showEvent(QShowEvent* AEvent) override;

 private:
  // Sizes the form to the design (never below what its layout needs, never beyond the screen's work
  // area) and centres it there, so that the title bar starts on the screen.
  void PlaceOnScreen();
  bool FPlaced = false;
};
