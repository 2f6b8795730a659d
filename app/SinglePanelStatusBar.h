// SPDX-License-Identifier: MIT
// A status bar with exactly one sunken, left-aligned text panel spanning the bar, drawn in the
// system's status-bar font rather than its window's font.
#pragma once

#include <QStatusBar>

class QLabel;

class SinglePanelStatusBar : public QStatusBar {
  Q_OBJECT

 public:
  explicit SinglePanelStatusBar(QWidget* parent = nullptr);

  // The panel's text (the status text); it starts empty.
  QString panelText() const;
  // Replaces the status text; the same text again changes nothing. Always shown as plain text,
  // on one line (oneLine).
  void setPanelText(const QString& text);
  // `text` as the one line the panel shows: each run of line breaks, with the blanks around it,
  // becomes " | " between two parts and goes at either end; a text without breaks is unchanged.
  static QString oneLine(const QString& text);
  // Fixes the bar's height at `preferred`, or higher where its font's line would not fit whole
  // in the panel.
  void setBarHeight(int preferred);
  // The panel itself, for inspection.
  QLabel* panel() const { return panel_; }

 private:
  QLabel* panel_;
};
