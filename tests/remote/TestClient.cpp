// SPDX-License-Identifier: MIT
// pelnax_test_client: a second gateway client in its own process, driven line by line on
// standard input ("connect", "start", "stop", "send TO TEXT", "close", "quit"); it prints
// "ready NAME" at start, "ok CMD" or "fail CMD MESSAGE" after each command, and one line per
// event ("started", "stopped", "sent ID", "received SENDER TEXT", "error CODE TEXT PARAM").
#include <QCoreApplication>
#include <QSocketNotifier>

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "ClientBus.h"
#include "GatewayOverSessionBus.h"
#include "Sendsms_TLB.h"
#include "automation/Apartment.h"
#include "automation/Text.h"

namespace {

void say(const std::string& line) { std::cout << line << std::endl; }

std::string text(const OleVariant& v) {
  if (const auto* t = v.textIf()) return automation::toUtf8(*t);
  if (const auto* i = v.int32If()) return std::to_string(*i);
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  automation::ApartmentScope apartment;
  const std::shared_ptr<remote::ClientBus> bus = remote::ClientBus::session();
  remote::GatewayOverSessionBus gateway(bus);
  auto client = framework::TComponent::createUnowned<TPelnax>();
  client->OnServerStarted = [](TObject*) { say("started"); };
  client->OnServerStopped = [](TObject*) { say("stopped"); };
  client->OnMessageSent = [](TObject*, OleVariant& id) { say("sent " + text(id)); };
  client->OnMessageReceived = [](TObject*, OleVariant& from, OleVariant& t) {
    say("received " + text(from) + " " + text(t));
  };
  client->OnError = [](TObject*, std::int32_t code, OleVariant& t, std::int32_t param) {
    say("error " + std::to_string(code) + " " + text(t) + " " + std::to_string(param));
  };

  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  std::string pending;
  QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
    char buffer[4096];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) {
      input.setEnabled(false);
      QCoreApplication::quit();
      return;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      const std::string command = line.substr(0, line.find(' '));
      try {
        if (command == "connect") {
          client->Connect();
        } else if (command == "start") {
          client->StartServer();
        } else if (command == "stop") {
          client->StopServer();
        } else if (command == "send") {
          const std::size_t a = line.find(' '), b = line.find(' ', a + 1);
          OleVariant to(automation::toUtf16(line.substr(a + 1, b - a - 1)));
          OleVariant body(automation::toUtf16(b == std::string::npos ? "" : line.substr(b + 1)));
          client->SendSms(to, body);
        } else if (command == "close") {
          client->CloseConnection();
        } else if (command == "quit") {
          say("ok quit");
          QCoreApplication::quit();
          return;
        } else {
          say("fail " + command + " unknown command");
          continue;
        }
        say("ok " + command);
      } catch (const std::exception& e) {
        say("fail " + command + " " + e.what());
      }
    }
  });
  // Connected before "ready", so that the name it prints is this client's.
  bus->connection();
  say("ready " + bus->uniqueName().toStdString());
  const int status = QCoreApplication::exec();
  client.reset();
  return status;
}
