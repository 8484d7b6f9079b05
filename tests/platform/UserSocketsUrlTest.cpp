// Addresses of a local service's socket: what the program's HTTP and WebSocket clients connect to.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/linux/UserSockets.h"

namespace qv {
namespace {

struct UrlCase {
  std::string url;
  std::optional<std::string> socket;  // none: refused
  std::string plain;                  // the address said over the socket
  friend void PrintTo(const UrlCase& c, std::ostream* os) { *os << '"' << c.url << '"'; }
};

class UnixUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UnixUrl, NamesAnAbsoluteSocketPathAndTheAddressSaidOverIt) {
  const auto split = usersockets::splitUnixUrl(GetParam().url);
  ASSERT_EQ(split.has_value(), GetParam().socket.has_value());
  if (!split) return;
  EXPECT_EQ(split->socket.string(), *GetParam().socket);
  EXPECT_EQ(split->url, GetParam().plain);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnixUrl,
    ::testing::Values(
        UrlCase{"http+unix://%2Frun%2Fuser%2F1000%2Fquorvane-voice%2Fservice.sock/desktop-api/me",
                "/run/user/1000/quorvane-voice/service.sock", "http://localhost/desktop-api/me"},
        UrlCase{"ws+unix://%2ftmp%2Fa%20b.sock/v1/listen?encoding=linear16", "/tmp/a b.sock",
                "ws://localhost/v1/listen?encoding=linear16"},
        UrlCase{"http+unix://%2Ftmp%2Fs.sock", "/tmp/s.sock", "http://localhost"},
        UrlCase{"http+unix://%2Ftmp%2Fs.sock?x=1", "/tmp/s.sock", "http://localhost/?x=1"},
        // Not a socket of this computer's by an absolute path, or not a socket address at all.
        UrlCase{"http+unix://tmp%2Fs.sock/", std::nullopt, ""},
        UrlCase{"http+unix:///v1", std::nullopt, ""}, UrlCase{"http+unix://%2Ftmp%2", std::nullopt, ""},
        UrlCase{"http+unix://%2Ftmp%2Fs%zz.sock", std::nullopt, ""},
        UrlCase{"http+unix://%2Ftmp%00%2Fs.sock", std::nullopt, ""},
        UrlCase{"https://%2Ftmp%2Fs.sock", std::nullopt, ""}, UrlCase{"", std::nullopt, ""}));

TEST(UnixUrl, ASocketsAddressComesBackAsItsPath) {
  const std::string path = "/run/user/1000/quorvane voice/service%.sock";
  const auto split = usersockets::splitUnixUrl(usersockets::unixUrl("ws", path) + "/v1/listen");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->socket.string(), path);
  EXPECT_EQ(split->url, "ws://localhost/v1/listen");
}

}  // namespace
}  // namespace qv
