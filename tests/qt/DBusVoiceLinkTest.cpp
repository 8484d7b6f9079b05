#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QList>
#include <memory>
#include <vector>

#include "PrivateBus.h"
#include "platform/qt/DBusVoiceLink.h"

namespace qv {
namespace {

template <class F>
bool spinUntil(F done) {
  QElapsedTimer clock;
  clock.start();
  while (!done() && clock.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return done();
}

// Collects the State signals another process sees.
class StateListener : public QObject {
  Q_OBJECT
 public:
  struct Seen {
    bool listening;
    QList<double> bands;
  };
  std::vector<Seen> seen;

 public Q_SLOTS:
  void state(bool listening, const QList<double>& bands) { seen.push_back({listening, bands}); }
};

class DBusVoiceLinkTest : public ::testing::Test {
 protected:
  test::PrivateBus bus;
  QDBusConnection own = bus.connect();
  QDBusConnection other = bus.connect();
};

TEST_F(DBusVoiceLinkTest, TheNameIsTheLockAgainstASecondStart) {
  DBusVoiceLink first(own);
  ASSERT_TRUE(first.claim("com.quorvane.voice"));
  DBusVoiceLink second(other);
  EXPECT_FALSE(second.claim("com.quorvane.voice"));
  // The test copy has a name of its own and runs beside the program.
  EXPECT_TRUE(second.claim("com.quorvane.voice.next"));

  // Gone with the first program: the next start gets the name.
  DBusVoiceLink third(bus.connect());
  EXPECT_FALSE(third.claim("com.quorvane.voice"));
  own.unregisterService("com.quorvane.voice");
  EXPECT_TRUE(third.claim("com.quorvane.voice"));
}

TEST_F(DBusVoiceLinkTest, AToggleByMethodOrBySignalReachesTheSubscriberWhileItLives) {
  DBusVoiceLink link(own);
  ASSERT_TRUE(link.claim("com.quorvane.voice"));
  int toggles = 0;
  auto subscription = std::make_unique<Subscription>(link.onToggle([&] { ++toggles; }));

  // What a desktop shortcut runs.
  QDBusMessage call = QDBusMessage::createMethodCall("com.quorvane.voice", "/com/quorvane/voice",
                                                     "com.quorvane.voice", "Toggle");
  other.asyncCall(call);
  ASSERT_TRUE(spinUntil([&] { return toggles == 1; }));

  // Another process announcing a toggle to whoever listens.
  other.send(QDBusMessage::createSignal("/com/quorvane/voice", "com.quorvane.voice", "Toggle"));
  ASSERT_TRUE(spinUntil([&] { return toggles == 2; }));

  // The same signal on another path or interface is someone else's. The call after them is
  // answered once the program has handled everything sent before it.
  other.send(QDBusMessage::createSignal("/elsewhere", "com.quorvane.voice", "Toggle"));
  other.send(QDBusMessage::createSignal("/com/quorvane/voice", "org.example.other", "Toggle"));
  QDBusPendingCall answered = other.asyncCall(call);
  ASSERT_TRUE(spinUntil([&] { return answered.isFinished(); }));
  EXPECT_FALSE(answered.isError());
  EXPECT_EQ(toggles, 3);

  subscription.reset();
  QDBusPendingCall unheard = other.asyncCall(call);
  ASSERT_TRUE(spinUntil([&] { return unheard.isFinished(); }));
  EXPECT_FALSE(unheard.isError());
  EXPECT_EQ(toggles, 3);
}

TEST_F(DBusVoiceLinkTest, TheStateSignalCarriesListeningAndTheBands) {
  DBusVoiceLink link(own);
  ASSERT_TRUE(link.claim("com.quorvane.voice"));
  StateListener listener;
  ASSERT_TRUE(other.connect(QString(), "/com/quorvane/voice", "com.quorvane.voice", "State", &listener,
                            SLOT(state(bool, QList<double>))));
  // A round trip to the bus: the subscription is in place before anything is sent.
  ASSERT_TRUE(other.interface()->isServiceRegistered("com.quorvane.voice").value());
  link.postState(true, {0.0f, 0.125f, 0.5f, 1.0f, 0.25f, 0.75f, 0.0625f});
  link.postState(false, {});
  ASSERT_TRUE(spinUntil([&] { return listener.seen.size() == 2; }));
  EXPECT_TRUE(listener.seen[0].listening);
  EXPECT_EQ(listener.seen[0].bands, (QList<double>{0.0, 0.125, 0.5, 1.0, 0.25, 0.75, 0.0625}));
  EXPECT_FALSE(listener.seen[1].listening);
  EXPECT_TRUE(listener.seen[1].bands.isEmpty());
}

TEST(DBusVoiceLinkWithoutBusTest, NothingFailsAndNothingIsClaimed) {
  QDBusConnection none(QStringLiteral("qv-test-no-bus"));
  ASSERT_FALSE(none.isConnected());
  DBusVoiceLink link(none);
  EXPECT_FALSE(link.claim("com.quorvane.voice"));
  link.postState(true, {0.5f});
  int toggles = 0;
  Subscription s = link.onToggle([&] { ++toggles; });
  link.flush();
  EXPECT_EQ(toggles, 0);
}

}  // namespace
}  // namespace qv

#include "DBusVoiceLinkTest.moc"
