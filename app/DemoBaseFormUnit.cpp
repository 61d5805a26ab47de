// SPDX-License-Identifier: MIT
#include "DemoBaseFormUnit.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPixmap>
#include <QScreen>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

#include "krDemoApplication.h"

TkrImage::TkrImage(QWidget* AParent) : QLabel(AParent) {
  setCursor(Qt::PointingHandCursor);
}

// A button pressed on the picture but released elsewhere is no click: Qt still sends that release
// here, so the position is checked. An empty OnClick is skipped, as calling it would throw.
void TkrImage::mouseReleaseEvent(QMouseEvent* AEvent) {
  QLabel::mouseReleaseEvent(AEvent);
  if (AEvent->button() == Qt::LeftButton && rect().contains(AEvent->position().toPoint()) && OnClick) {
    RunGuarded([this] { OnClick(this); });
  }
}

TkrDemoBaseForm::TkrDemoBaseForm(QWidget* AParent) : QWidget(AParent) {
  setWindowTitle("krDemoBaseForm");
  // The system font: the layouts size every control to it.
  setAutoFillBackground(true);
  resize(DesignSize);

  auto* Layout = new QVBoxLayout(this);
  Layout->setContentsMargins(0, 0, 0, 0);
  Layout->setSpacing(0);

  pnlLogo = new QWidget(this);
  pnlLogo->setObjectName("pnlLogo");
  pnlLogo->setFixedHeight(78);
  auto* LogoLayout = new QHBoxLayout(pnlLogo);
  LogoLayout->setContentsMargins(0, 0, 0, 0);
  LogoLayout->setSpacing(0);

  auto MakeImage = [this](const char* AName, const char* APicture) {
    auto* Image = new TkrImage(pnlLogo);
    Image->setObjectName(AName);
    Image->setPixmap(QPixmap(APicture));
    Image->OnClick = [this](QObject* Sender) { imLogoLeftClick(Sender); };
    return Image;
  };
  imLogoLeft = MakeImage("imLogoLeft", ":/images/logo-left.png");
  imLogoLeft->setFixedWidth(406);
  imLogoMiggle = MakeImage("imLogoMiggle", ":/images/logo-middle.png");
  // The middle picture stretches over what the fixed sides leave, 639 - 406 - 209 = 24 pixels at
  // the design width. The Ignored policy keeps the pixmap's own size from widening the form.
  imLogoMiggle->setScaledContents(true);
  imLogoMiggle->setMinimumWidth(0);
  imLogoMiggle->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  imLogoRight = MakeImage("imLogoRight", ":/images/logo-right.png");
  imLogoRight->setFixedWidth(209);
  LogoLayout->addWidget(imLogoLeft);
  LogoLayout->addWidget(imLogoMiggle, 1);
  LogoLayout->addWidget(imLogoRight);

  pnlMain = new QWidget(this);
  pnlMain->setObjectName("pnlMain");
  Layout->addWidget(pnlLogo);
  Layout->addWidget(pnlMain, 1);
}

void TkrDemoBaseForm::showEvent(QShowEvent* AEvent) {
  // Later shows keep the place and size the user gave the window.
  if (!FPlaced) {
    FPlaced = true;
    PlaceOnScreen();
  }
  QWidget::showEvent(AEvent);
}

void TkrDemoBaseForm::PlaceOnScreen() {
  QScreen* Screen = screen() ? screen() : QGuiApplication::primaryScreen();
  // The layout keeps the window from shrinking below this; the design size may be smaller.
  const QSize Needed = minimumSizeHint().expandedTo(minimumSize());
  QSize Size = DesignSize.expandedTo(Needed);
  if (!Screen) {
    resize(Size);
    return;
  }
  // Room for the window manager's frame, which is not known before the window is mapped.
  const QRect Area = Screen->availableGeometry().adjusted(0, 0, -8, -36);
  // The needed size is applied last and so wins: a 640x480 work area leaves 632x444, and a need of
  // 500x460 makes that 632x460.
  Size = Size.boundedTo(Area.size()).expandedTo(Needed);
  resize(Size);
  QPoint TopLeft = Area.center() - QPoint(Size.width() / 2, Size.height() / 2);
  // A window larger than the area would centre to a point outside it, so the corner is held at the
  // area's own.
  TopLeft.setX(std::max(TopLeft.x(), Area.left()));
  TopLeft.setY(std::max(TopLeft.y(), Area.top()));
  move(TopLeft);
}

TkrDemoBaseForm::~TkrDemoBaseForm() = default;

QString TkrDemoBaseForm::GetSupportUrl() const {
  return "https://krinet.example.org/support";
}

void TkrDemoBaseForm::imLogoLeftClick(QObject* /*Sender*/) {
  // The opener's result is of no interest: a missing browser is not an error of the form.
  QDesktopServices::openUrl(QUrl(GetSupportUrl()));
}
