#include "DemoBaseFormUnit.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPixmap>
#include <QScreen>
#include <QUrl>
#include <QVBoxLayout>

#include "krDemoApplication.h"

TkrImage::TkrImage(QWidget* AParent) : QLabel(AParent) {
  setCursor(Qt::PointingHandCursor);
}

void TkrImage::mouseReleaseEvent(QMouseEvent* AEvent) {
  QLabel::mouseReleaseEvent(AEvent);
  if (AEvent->button() == Qt::LeftButton && rect().contains(AEvent->position().toPoint()) && OnClick) {
    RunGuarded([this] { OnClick(this); });
  }
}

QFont DemoFormFont() {
  QFont F;
  F.setFamilies({"Tahoma", "Liberation Sans", "Arial", "DejaVu Sans"});
  // 8 point at 96 dots per inch.
  F.setPixelSize(11);
  return F;
}

TkrDemoBaseForm::TkrDemoBaseForm(QWidget* AParent) : QWidget(AParent) {
  setWindowTitle("krDemoBaseForm");
  setFont(DemoFormFont());
  setAutoFillBackground(true);
  resize(639, 480);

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

  if (QScreen* Screen = QGuiApplication::primaryScreen()) {
    const QRect Area = Screen->availableGeometry();
    move(Area.center() - QPoint(width() / 2, height() / 2));
  }
}

TkrDemoBaseForm::~TkrDemoBaseForm() = default;

QString TkrDemoBaseForm::GetSupportUrl() const {
  return "https://krinet.example.org/support";
}

void TkrDemoBaseForm::imLogoLeftClick(QObject* /*Sender*/) {
  // The opener's result is of no interest: a missing browser is not an error of the form.
  QDesktopServices::openUrl(QUrl(GetSupportUrl()));
}
