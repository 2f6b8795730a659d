// SPDX-License-Identifier: MIT
#include "Unit1.h"

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTextCursor>

#include <functional>
#include <string>

#include "EnterClicksButton.h"
#include "ErrorBox.h"
#include "MemoText.h"
#include "SinglePanelStatusBar.h"
#include "ui_Unit1.h"

namespace {

std::u16string toU16(const QString& text) {
  return std::u16string(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size()));
}

QString toQString(const std::u16string& text) {
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

// Connects a button to a command; whatever escapes the command ends in the error box. No
// command starts while a gateway call waits.
template <class Method>
void bindClick(TForm1* form, app::WaitGuard& guard, QPushButton* button, Method method) {
  QObject::connect(button, &QPushButton::clicked, form,
                   [form, &guard, button, method] { guard.runCommand([&] { (form->*method)(button); }); });
  new app::EnterClicksButton(button);
}

}  // namespace

TForm1::TForm1(QWidget* parent) : QMainWindow(parent), ui_(std::make_unique<Ui::TForm1>()) {
  ui_->setupUi(this);
  Button1 = ui_->Button1;
  Button2 = ui_->Button2;
  Memo1 = ui_->Memo1;
  Bevel1 = ui_->Bevel1;
  Bevel2 = ui_->Bevel2;
  Button3 = ui_->Button3;
  Edit1 = ui_->Edit1;
  Label1 = ui_->Label1;
  Memo2 = ui_->Memo2;
  Bevel3 = ui_->Bevel3;
  Label2 = ui_->Label2;
  Label3 = ui_->Label3;
  Label4 = ui_->Label4;
  StatusBar1 = ui_->StatusBar1;
  // The memos' lines come from the form description as appended lines: the caret after them.
  Memo1->moveCursor(QTextCursor::End);
  Memo2->moveCursor(QTextCursor::End);

  // The window opens where it was laid out; the outer frame's corner is placed, the client
  // area is sized (frames differ between desktops).
  move(216, 117);
  resize(331, 466);
  QPalette colours = palette();
  colours.setColor(QPalette::Window, colours.color(QPalette::Button));
  setPalette(colours);
  applyScreenScale();

  bindClick(this, waitGuard_, Button1, &TForm1::Button1Click);
  bindClick(this, waitGuard_, Button2, &TForm1::Button2Click);
  bindClick(this, waitGuard_, Button3, &TForm1::Button3Click);

  Pelnax1 = &components_.createOwned<TPelnax>();
  Pelnax1->AutoConnect = false;
  Pelnax1->ConnectKind = framework::TConnectKind::ckRunningOrNew;
  Pelnax1->OnMessageReceived = std::bind_front(&TForm1::Pelnax1MessageReceived, this);
  Pelnax1->OnError = std::bind_front(&TForm1::Pelnax1Error, this);
  Pelnax1->OnServerStarted = std::bind_front(&TForm1::Pelnax1ServerStarted, this);
  Pelnax1->OnServerStopped = std::bind_front(&TForm1::Pelnax1ServerStopped, this);
  Pelnax1->OnMessageSent = std::bind_front(&TForm1::Pelnax1MessageSent, this);
  components_.NotifyLoaded();

  Button1->setFocus(Qt::OtherFocusReason);
}

TForm1::~TForm1() = default;

QScrollArea* TForm1::scrollArea() const { return ui_->FormScrollArea; }

void TForm1::applyScreenScale() {
  QFont font = this->font();
  const QFont designFont = font;
  scale_ = app::formScaleFor(logicalDpiY(), [&designFont](int pixels) {
    QFont probe = designFont;
    probe.setPixelSize(pixels);
    return QFontMetrics(probe).height();
  });
  font.setPixelSize(scale_.fontPixels);
  setFont(font);

  if (scale_.scalesLayout()) {
    for (QWidget* control : ui_->FormClient->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
      const QRect r = control->geometry();
      control->setGeometry(scale_.apply(r.x()), scale_.apply(r.y()), scale_.apply(r.width()), scale_.apply(r.height()));
    }
  }
  // Labels size themselves to their text in the font the system substituted.
  for (QLabel* label : {Label1, Label2, Label3, Label4}) label->resize(label->sizeHint());
  StatusBar1->setBarHeight(scale_.apply(19));
  // The scroll range covers every control; a smaller window shows scroll bars to reach them.
  const QRect used = ui_->FormClient->childrenRect();
  ui_->FormClient->setMinimumSize(used.x() + used.width(), used.y() + used.height());
}

void TForm1::Button1Click(QObject* /*Sender*/) { Pelnax1->StartServer(); }

void TForm1::Button3Click(QObject* /*Sender*/) { Pelnax1->StopServer(); }

void TForm1::Button2Click(QObject* /*Sender*/) {
  OleVariant recipient(toU16(Edit1->text()));
  OleVariant messagetext(toU16(app::memoText(*Memo1)));
  Pelnax1->SendSms(recipient, messagetext);
}

void TForm1::Pelnax1MessageReceived(TObject* /*Sender*/, OleVariant& senderPhoneNum, OleVariant& messagetext) {
  const OleVariant line = OleVariant(senderPhoneNum) + OleVariant(u" ") + messagetext;
  app::memoAppendLine(*Memo2, toQString(line.toText()));
}

void TForm1::Pelnax1Error(TObject* /*Sender*/, std::int32_t /*errorCode*/, OleVariant& errorMessage,
                          std::int32_t /*errorparam*/) {
  StatusBar1->setPanelText(toQString(errorMessage.toText()));
}

void TForm1::Pelnax1ServerStarted(TObject* /*Sender*/) { StatusBar1->setPanelText(QStringLiteral("Server started")); }

void TForm1::Pelnax1ServerStopped(TObject* /*Sender*/) { StatusBar1->setPanelText(QStringLiteral("Server stopped")); }

void TForm1::Pelnax1MessageSent(TObject* /*Sender*/, OleVariant& messageId) {
  const std::int32_t id = messageId.toInt32();
  StatusBar1->setPanelText(QStringLiteral("Message sent (id:") + QString::number(id) + u')');
}
