// SPDX-License-Identifier: MIT
// Enter (either key) on a focused push button clicks it, as Space does: keyboard users follow
// the tab order and press Enter on the button they reach.
#pragma once

#include <QObject>

class QPushButton;

namespace app {

class EnterClicksButton : public QObject {
 public:
  // Watches `button` and lives as long as it does.
  explicit EnterClicksButton(QPushButton* button);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace app
