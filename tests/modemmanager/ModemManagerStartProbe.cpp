// SPDX-License-Identifier: MIT
// Starts the ModemManager backend on the bus given as its argument and prints how the start
// ended: "ready", or "failed" and the reason on the next line. The tests run it as another user,
// whom the real polkit may refuse.
#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

#include "ModemManagerBackend.h"

namespace {

class PrintingListener : public pelnax::BackendListener {
 public:
  void backendReady() override { finish("ready", {}); }
  void backendStartFailed(pelnax::BackendFailure failure) override { finish("failed", failure.reason); }
  void messageSent(std::int32_t) override {}
  void messageFailed(std::int32_t, pelnax::BackendFailure) override {}
  void messageDeferred(std::int32_t, pelnax::BackendFailure) override {}
  void messageUncertain(std::int32_t, pelnax::BackendFailure) override {}
  void messageHandle(std::int32_t, std::string) override {}
  void messageDelivered(std::int32_t) override {}
  void messageNotDelivered(std::int32_t, pelnax::BackendFailure) override {}
  void messageReceived(pelnax::IncomingSms) override {}
  void backendLost(pelnax::BackendFailure failure) override { finish("lost", failure.reason); }

 private:
  static void finish(const char* how, const std::u16string& reason) {
    std::printf("%s\n%s\n", how, QString::fromStdU16String(reason).toUtf8().constData());
    std::fflush(stdout);
    QCoreApplication::exit(0);
  }
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: modemmanager_start_probe BUS-ADDRESS\n");
    return 2;
  }
  PrintingListener listener;
  pelnax::ModemManagerBackend backend(
      pelnax::ModemManagerSettings{QString(), QString::fromLocal8Bit(argv[1]), QString()});
  backend.setListener(&listener);
  backend.start();
  QTimer::singleShot(60000, &app, [] {
    std::printf("no answer\n\n");
    QCoreApplication::exit(1);
  });
  return app.exec();
}
