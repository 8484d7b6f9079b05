/*
 * Checks that VoiceLink sends state out to, and takes toggles in from, the transport of the
 * installed platform. Each test calls install first, because the VoiceLink calls take no transport
 * argument and depend on what is installed. The fixture keeps its own pointer to the fake, so a
 * test can read what was posted or fire a toggle from the far side.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "dictation/VoiceLink.h"
#include "platform/fake/FakeHttpTransport.h"
#include "platform/fake/FakeStores.h"
#include "platform/fake/FakeVoiceLinkTransport.h"
#include "platform/fake/MemorySecretStore.h"
#include "ports/Platform.h"

namespace qv {
namespace {

// Installs a fake platform, with or without a voice-link transport, for one test.
class VoiceLinkTest : public ::testing::Test {
 protected:
  void install(std::shared_ptr<VoiceLinkTransport> voiceLink) {
    // Member by member: the platform grows, and only these ports matter here.
    Platform p;
    p.defaults = std::make_shared<MemoryDefaults>();
    p.paths = std::make_shared<FolderPaths>("/nonexistent/qv-voicelink");
    p.bundle = std::make_shared<FixedBundle>("com.quorvane.voice");
    p.loginItems = std::make_shared<FakeLoginItems>();
    p.http = std::make_shared<FakeHttpTransport>();
    p.secrets = std::make_shared<MemorySecretStore>();
    p.voiceLink = std::move(voiceLink);
    installPlatform(std::move(p));
  }
  // Swaps in an empty platform so that this test's fakes do not stay installed for the next one.
  void TearDown() override { installPlatform(Platform{}); }

  std::shared_ptr<FakeVoiceLinkTransport> transport = std::make_shared<FakeVoiceLinkTransport>();
};

TEST_F(VoiceLinkTest, SendPostsTheStateWithTheBands) {
  install(transport);
  const std::vector<float> bands{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f};
  VoiceLink::send(true, bands);
  VoiceLink::send(false, {});
  EXPECT_EQ(transport->posted, (std::vector<FakeVoiceLinkTransport::State>{{true, bands}, {false, {}}}));
}

TEST_F(VoiceLinkTest, ToggleReachesTheHandlerWhileTheSubscriptionLives) {
  install(transport);
  int toggles = 0;
  {
    // The handler captures toggles by reference, so the counter is declared outside the block and
    // outlives the subscription.
    Subscription watch = VoiceLink::onToggle([&] { ++toggles; });
    transport->toggleFromElsewhere();
    transport->toggleFromElsewhere();
    EXPECT_EQ(toggles, 2);
  }
  transport->toggleFromElsewhere();
  EXPECT_EQ(toggles, 2);
  // The observer must be gone from the transport, not merely ignored.
  EXPECT_EQ(transport->toggleObservers(), 0u);
}

TEST_F(VoiceLinkTest, WithoutATransportNothingHappens) {
  install(nullptr);
  // No expectation follows: the call passes by returning normally with a null transport.
  VoiceLink::send(true, {0.5f});
  Subscription watch = VoiceLink::onToggle([] { FAIL() << "no toggle can arrive"; });
  EXPECT_FALSE(watch.active());
}

}  // namespace
}  // namespace qv
