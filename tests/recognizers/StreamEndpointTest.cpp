/*
 * Checks how the streamServer preference becomes the stream's address, and that a value which
 * can't be used falls back to the default endpoint.
 */
#include <gtest/gtest.h>

#include "platform/fake/FakeStores.h"
#include "recognizers/DeepgramStream.h"

namespace qv {
namespace {

TEST(StreamEndpoint, FollowsTheStreamServerPreferenceWithTheLoopbackRule) {
  const std::string standard(DeepgramStream::defaultEndpoint);
  struct Case {
    std::optional<Json> setting;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{
           {std::nullopt, standard},
           {"ws://127.0.0.1:8790", "ws://127.0.0.1:8790/v1/listen"},
           {" http://localhost:8790/ ", "ws://localhost:8790/v1/listen"},
           {"wss://speech.example.com/v1/listen", "wss://speech.example.com/v1/listen"},
           {"https://speech.example.com/base", "wss://speech.example.com/base/v1/listen"},
           {"ws://192.168.1.5:8790", standard},
           {"http://speech.example.com", standard},
           {"ftp://127.0.0.1", standard},
           {"not a url", standard},
           {Json(8790), standard},
       }) {
    SCOPED_TRACE(c.setting ? c.setting->dump() : "(absent)");
    MemoryDefaults defaults;
    if (c.setting) defaults.values["streamServer"] = *c.setting;
    EXPECT_EQ(DeepgramStream::endpoint(defaults), c.expected);
  }
}

}  // namespace
}  // namespace qv
