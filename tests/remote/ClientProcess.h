// SPDX-License-Identifier: MIT
// Drives a pelnax_test_client process: writes commands, collects its output lines.
#pragma once

#include <QObject>
#include <QProcess>
#include <QTest>

#include <algorithm>
#include <string>
#include <vector>

namespace testing_support {

class ClientProcess {
 public:
  explicit ClientProcess(QProcess* process) : process_(process) {
    QObject::connect(process_, &QProcess::readyReadStandardOutput, process_, [this] { collect(); });
  }

  // Waits until `line` has been printed at least `times` times.
  bool waitFor(const std::string& line, std::size_t times = 1, int timeoutMs = 10000) {
    return QTest::qWaitFor([&] { return count(line) >= times; }, timeoutMs);
  }
  // Sends a command and waits for its "ok"; false on "fail" or silence.
  bool run(const std::string& command) {
    const std::string word = command.substr(0, command.find(' '));
    const std::size_t before = count("ok " + word);
    process_->write((command + "\n").c_str());
    const bool answered = QTest::qWaitFor([&] { return count("ok " + word) > before || failed(word); }, 15000);
    return answered && count("ok " + word) > before;
  }
  std::size_t count(const std::string& line) const {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }
  // The process's unique bus name, from its "ready" line.
  std::string uniqueName() {
    if (!QTest::qWaitFor([&] { return !readyName().empty(); }, 10000)) return {};
    return readyName();
  }
  qint64 pid() const { return process_->processId(); }

  std::vector<std::string> lines;

 private:
  bool failed(const std::string& word) const {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.rfind("fail " + word, 0) == 0; });
  }
  std::string readyName() const {
    for (const auto& l : lines)
      if (l.rfind("ready ", 0) == 0) return l.substr(6);
    return {};
  }
  void collect() {
    buffer_ += process_->readAllStandardOutput().toStdString();
    std::size_t end;
    while ((end = buffer_.find('\n')) != std::string::npos) {
      lines.push_back(buffer_.substr(0, end));
      buffer_.erase(0, end + 1);
    }
  }
  QProcess* process_;
  std::string buffer_;
};

}  // namespace testing_support
