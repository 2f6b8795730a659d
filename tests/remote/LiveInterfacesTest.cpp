// SPDX-License-Identifier: MIT
// The interface XML files are the one description of the daemon's object: what a running
// daemon introspects (sd-bus, from its vtables) says the same of each of our interfaces, for
// every kind of daemon: with the simulator, with another backend, and with bad settings.
#include <gtest/gtest.h>

#include <QFile>
#include <QMap>
#include <QStandardPaths>
#include <QStringList>
#include <QXmlStreamReader>

#include <memory>

#include "BadSettingsDaemon.h"
#include "EventRecorder.h"
#include "GatewayDaemon.h"
#include "PrivateBus.h"
#include "ScriptedBackend.h"

using testing_support::PrivateBus;
using testing_support::waitUntil;

namespace {

// An interface as a comparable text: one line per member, argument and annotation, sorted by
// member, with the defaults the introspection format leaves out written in (an argument's
// direction; a property's EmitsChangedSignal "true" left out wherever it is written).
using Interfaces = QMap<QString, QString>;

// Reads the XML as a stream, gathers the lines of the current interface in `members`, and joins
// them into one text at the closing interface tag. Broken XML is reported through `error`, which
// is left untouched on success, so callers pass in an empty string and test whether it is still
// empty. Interfaces closed before the error are still returned.
Interfaces parse(const QString& xml, QString* error) {
  Interfaces out;
  QXmlStreamReader reader(xml);
  QString interface;
  QMap<QString, QStringList> members;  // of the current interface, by kind and name
  QString member;                      // the current member's key
  QString kind;
  while (!reader.atEnd()) {
    reader.readNext();
    const QXmlStreamAttributes a = reader.attributes();
    const QString name = a.value(QStringLiteral("name")).toString();
    if (reader.isStartElement()) {
      const QString element = reader.name().toString();
      if (element == QStringLiteral("interface")) {
        interface = name;
        // The map is reused from one interface to the next; without clearing it, the members of
        // the previous interface would show up in the text of this one.
        members.clear();
        member = QStringLiteral("(interface)");
        // Indexing alone creates an empty entry, so the text has an "(interface)" heading even
        // when the interface has no annotations. The parenthesis sorts before letters, which puts
        // this entry ahead of the members.
        members[member];
      } else if (element == QStringLiteral("method") || element == QStringLiteral("signal") ||
                 element == QStringLiteral("property")) {
        kind = element;
        // The kind is part of the key so that a method and a signal of the same name stay two
        // entries.
        member = kind + QLatin1Char(' ') + name;
        QString line;
        if (kind == QStringLiteral("property"))
          line = QStringLiteral("  type %1 access %2")
                     .arg(a.value(QStringLiteral("type")), a.value(QStringLiteral("access")));
        // An empty list is stored on purpose: a method without arguments must still leave its name
        // in the text, or its absence on one side would go unnoticed.
        members[member] = line.isEmpty() ? QStringList{} : QStringList{line};
      } else if (element == QStringLiteral("arg")) {
        QString direction = a.value(QStringLiteral("direction")).toString();
        // An argument "x" of type "s" without a direction becomes "  arg x s in" inside a method
        // and "  arg x s out" inside a signal. `kind` still holds the enclosing member here, which
        // is what picks the default.
        if (direction.isEmpty())
          direction = kind == QStringLiteral("signal") ? QStringLiteral("out") : QStringLiteral("in");
        members[member]
            << QStringLiteral("  arg %1 %2 %3").arg(name, a.value(QStringLiteral("type")).toString(), direction);
      } else if (element == QStringLiteral("annotation")) {
        const QString value = a.value(QStringLiteral("value")).toString();
        // "true" is what the absence of this annotation means, so a text that spells it out and
        // one that omits it must compare equal. Other values, such as "false" or "const", change
        // the meaning and are kept.
        if (!(name == QStringLiteral("org.freedesktop.DBus.Property.EmitsChangedSignal") &&
              value == QStringLiteral("true")))
          members[member] << QStringLiteral("  annotation %1 = %2").arg(name, value);
      }
    } else if (reader.isEndElement()) {
      const QString element = reader.name().toString();
      if (element == QStringLiteral("interface")) {
        QString text;
        for (auto it = members.cbegin(); it != members.cend(); ++it) {
          QStringList lines = it.value();
          // Annotations in any order; arguments in theirs.
          QStringList annotations = lines.filter(QStringLiteral("  annotation "));
          annotations.sort();
          QStringList rest;
          for (const QString& l : lines)
            if (!l.startsWith(QStringLiteral("  annotation "))) rest << l;
          // Argument lines keep their order because it is part of a member's signature. A member
          // without lines gives its key followed by an empty line, on both sides of the comparison
          // alike.
          text += it.key() + QLatin1Char('\n') + (rest + annotations).join(QLatin1Char('\n')) + QLatin1Char('\n');
        }
        out.insert(interface, text);
        interface.clear();
      } else if (element == QStringLiteral("method") || element == QStringLiteral("signal") ||
                 element == QStringLiteral("property")) {
        // Annotations after a closed member belong to the interface itself, so the key goes back
        // to the interface's own entry; otherwise they would be added to the last member.
        member = QStringLiteral("(interface)");
      }
    }
  }
  if (reader.hasError()) *error = reader.errorString();
  return out;
}

// The checks here are EXPECT because ASSERT cannot be used in a function that returns a value.
// After a failure the test therefore goes on with whatever was parsed, possibly nothing, and the
// caller checks the size of the combined result.
Interfaces parseFile(const char* path) {
  QFile file(QString::fromUtf8(path));
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path;
  QString error;
  Interfaces parsed = parse(QString::fromUtf8(file.readAll()), &error);
  EXPECT_TRUE(error.isEmpty()) << path << ": " << error.toStdString();
  return parsed;
}

enum class Kind { Simulator, OtherBackend, BadSettings };

struct LiveInterfacesCase {
  const char* name;
  Kind kind;
  bool simulation;  // whether the Simulation interface is there
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const LiveInterfacesCase& c, std::ostream* os) { *os << c.name; }

class LiveInterfacesTest : public ::testing::TestWithParam<LiveInterfacesCase> {
 protected:
  // Both a skip and a fatal failure in here keep the test body from running, so the body can count
  // on gdbus and on a bus with an address.
  void SetUp() override {
    if (QStandardPaths::findExecutable(QStringLiteral("gdbus")).isEmpty())
      GTEST_SKIP() << "gdbus is not installed (Debian package libglib2.0-bin)";
    ASSERT_FALSE(bus.address().isEmpty());
  }
  PrivateBus bus;
};

TEST_P(LiveInterfacesTest, EachOfOurInterfacesIsWhatItsXmlFileSays) {
  const LiveInterfacesCase& c = GetParam();
  // Opens a connection for the daemon object, which lives in this test process and not in one of
  // its own.
  auto connection = [&] { return remote::sdbus::Bus::connect(bus.address().toStdString()); };
  // The two daemon classes are kept through their common QObject base, so the steps after the
  // branches need not know which one runs. `publish` is called on the concrete type before the
  // pointer is moved in here.
  std::unique_ptr<QObject> daemon;
  QString why;
  if (c.kind == Kind::BadSettings) {
    auto bad = std::make_unique<pelnax::BadSettingsDaemon>(connection(), QStringLiteral("bad"), QString());
    ASSERT_TRUE(bad->publish(&why)) << why.toStdString();
    daemon = std::move(bad);
  } else {
    std::unique_ptr<pelnax::Backend> backend;
    // In the Simulator case the pointer stays null, and that is the case which expects the
    // Simulation interface to be there.
    if (c.kind == Kind::OtherBackend) backend = std::make_unique<testing_support::ScriptedBackend>();
    auto gateway = std::make_unique<pelnax::GatewayDaemon>(connection(), pelnax::DaemonOptions{}, std::move(backend));
    ASSERT_TRUE(gateway->publish(&why)) << why.toStdString();
    daemon = std::move(gateway);
  }

  // gdbus is a separate process asking a daemon that lives in this one, so the daemon has to be
  // able to answer while `run` waits for gdbus to end.
  const PrivateBus::Run shown =
      bus.run(QStringLiteral("gdbus"),
              {QStringLiteral("introspect"), QStringLiteral("--session"), QStringLiteral("--xml"), QStringLiteral("-d"),
               QStringLiteral("org.telvra.Pelnax"), QStringLiteral("-o"), QStringLiteral("/org/telvra/Pelnax")});
  ASSERT_EQ(shown.status, 0) << shown.err.toStdString();
  QString error;
  const Interfaces live = parse(shown.out, &error);
  ASSERT_TRUE(error.isEmpty()) << error.toStdString() << "\n" << shown.out.toStdString();

  Interfaces expected;
  // Should the file lack the interface picked from this map, its text would be empty. A parsed
  // interface has at least its "(interface)" heading, so the comparison below would then fail.
  const Interfaces gateway = parseFile(TELVRA_GATEWAY_XML);
  // The sink is the subscribers' interface, not the daemon's.
  expected.insert(QStringLiteral("org.telvra.Pelnax1"), gateway.value(QStringLiteral("org.telvra.Pelnax1")));
  expected.insert(parseFile(TELVRA_DAEMON_XML));
  if (c.simulation) expected.insert(parseFile(TELVRA_SIMULATION_XML));
  // Guards against a vacuous pass: if the files could not be read, the loop below would have
  // little or nothing to compare.
  ASSERT_GE(expected.size(), 3);

  for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
    ASSERT_TRUE(live.contains(it.key())) << it.key().toStdString() << " is missing:\n" << shown.out.toStdString();
    // Compared as std::string so that GoogleTest prints a readable line-by-line difference.
    EXPECT_EQ(live.value(it.key()).toStdString(), it.value().toStdString()) << it.key().toStdString();
  }
  // No interface of ours that no file describes.
  for (auto it = live.cbegin(); it != live.cend(); ++it) {
    // The prefix leaves out the standard interfaces, such as org.freedesktop.DBus.Properties, that
    // introspection may list beside ours.
    if (it.key().startsWith(QStringLiteral("org.telvra."))) {
      EXPECT_TRUE(expected.contains(it.key())) << it.key().toStdString() << " is in no XML file";
    }
  }

  // The daemon goes while the bus is still up, and the bus must then see the name given up. That
  // takes a moment to show, hence the wait.
  daemon.reset();
  EXPECT_TRUE(waitUntil([&] { return bus.daemonOwner().isEmpty(); }));
}

// The names become part of the test names, where GoogleTest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Daemons, LiveInterfacesTest,
                         ::testing::Values(LiveInterfacesCase{"WithTheSimulator", Kind::Simulator, true},
                                           LiveInterfacesCase{"WithAnotherBackend", Kind::OtherBackend, false},
                                           LiveInterfacesCase{"WithBadSettings", Kind::BadSettings, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
