// Who may use the local service, and what a hostile or broken client can do to it.
// Boost.Asio orders its handlers with atomic fences, which ThreadSanitizer cannot follow (g++
// warns about each); the locks Asio takes as well are what the sanitizer checks the code against.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include "QuorvaneService/ServiceStore.h"
#include "localservice/LocalService.h"
#include "platform/linux/BeastWebSocket.h"

namespace qv::test {
namespace {

namespace asio = boost::asio;
using service::ServiceStore;

// Serves as both the group and the user id when a child process gives up root.
constexpr uid_t nobody = 65534;

// Sends `request` as it stands on a new TCP connection; the answer's bytes until the service closes.
std::string sendRaw(uint16_t port, const std::string& request) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  // Without an error code to fill, connect and write throw, so a service that can't be reached
  // isn't mistaken for one that closed without an answer.
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(s, asio::buffer(request));
  std::string answer;
  boost::system::error_code ec;
  // The buffer has no limit, so this reads until an error, and the end of the stream is the
  // expected one. That is why ec isn't looked at and whatever came is returned. The call blocks
  // until the service closes, so requests that would leave the connection open ask for
  // "Connection: close".
  asio::read(s, asio::dynamic_buffer(answer), ec);
  return answer;
}

// In "HTTP/1.1 403 Forbidden" the prefix takes 9 characters and the code stands at 9 to 11, hence
// the minimum of 12. An empty or foreign answer gives 0, which equals no status the tests expect.
int statusOf(const std::string& answer) {
  return answer.starts_with("HTTP/1.1 ") && answer.size() >= 12 ? std::stoi(answer.substr(9, 3)) : 0;
}

// Runs `body` in a child process as the user "nobody"; its exit status.
template <class F>
int asNobody(F body) {
  // The child gets a copy of the memory but only the calling thread, so the service that answers
  // it is still the parent's. A body should keep to plain calls and not wait for anything another
  // thread would do.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first, because after setuid the process no longer has the right to change it.
    // Status 100 marks a failed switch, apart from the small numbers the bodies return. _exit
    // skips destructors and exit handlers, so the child can't delete the parent's temporary
    // folder.
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status; 101 stands for it, so a crash can't pass for the
  // 0 the tests hope for.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

TEST_F(LocalServiceTest, OverTcpARequestNeedsTheSecretThisComputersNameAndNoWebPage) {
  signIn();
  const std::string port = std::to_string(service->port());
  // The token is valid, so a refusal below comes from the secret, the host or the origin and not
  // from the sign-in.
  const std::string me = "GET /desktop-api/me HTTP/1.1\r\nAuthorization: Bearer " + client->token() + "\r\n";
  const std::string good = "X-Quorvane-Secret: " + secret() + "\r\n";
  struct Case {
    std::string name, head;
    int status;
  };
  const std::vector<Case> cases = {
      {"no secret", me + "Host: 127.0.0.1:" + port + "\r\n", 403},
      {"a wrong secret", me + "Host: 127.0.0.1:" + port + "\r\nX-Quorvane-Secret: 0123\r\n", 403},
      {"an empty secret", me + "Host: 127.0.0.1:" + port + "\r\nX-Quorvane-Secret: \r\n", 403},
      {"a rebound name", me + "Host: attacker.example:" + port + "\r\n" + good, 421},
      {"no port", me + "Host: 127.0.0.1\r\n" + good, 421},
      {"no host", me + good, 421},
      {"a web page", me + "Host: 127.0.0.1:" + port + "\r\nOrigin: http://attacker.example\r\n" + good, 403},
      {"a null origin", me + "Host: localhost:" + port + "\r\nOrigin: null\r\n" + good, 403},
      {"a stream without the secret",
       "GET /v1/listen?encoding=linear16&sample_rate=16000&channels=1 HTTP/1.1\r\nHost: 127.0.0.1:" + port +
           "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n",
       403},
      {"the user's own client", me + "Host: 127.0.0.1:" + port + "\r\n" + good, 200},
      {"by name", me + "Host: LOCALHOST:" + port + "\r\n" + good, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The heads end after their last header line; the blank line that finishes the request is
    // added here, so a new case must not bring its own.
    const std::string answer = sendRaw(service->port(), c.head + "Connection: close\r\n\r\n");
    EXPECT_EQ(statusOf(answer), c.status) << answer;
  }
}

TEST_F(LocalServiceTest, JsonRoutesTakeOnlyJsonBodies) {
  signIn();
  // A second store on the service's own folder shows what was really written, whatever the service
  // answered.
  ServiceStore store(options.dataFolder);
  // The first three are the types a web page can post to another site without asking first, which
  // is why they must be refused. The empty one stands for a request that names no type.
  for (const std::string type :
       {"text/plain", "application/x-www-form-urlencoded", "multipart/form-data; boundary=b", ""}) {
    SCOPED_TRACE(type);
    for (const std::string path : {"/desktop-api/save", "/desktop-api/do", "/desktop-api/sign-in"}) {
      // One body holds the fields for a note and for a sign-in, so it can go to all the routes and
      // the type is what gets it refused.
      auto r =
          raw().Post(path, bearer(client->token()), R"({"text":"milk","email":"a@b","password":"x"})", type);
      // The result is empty when the request itself failed, and reading the status then would be
      // invalid, so the test stops here.
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 415) << path;
    }
  }
  EXPECT_TRUE(store.notes().empty());
  // The same note is taken once the type is right; capitals and a charset parameter don't matter.
  auto json = raw().Post("/desktop-api/save", bearer(client->token()), R"({"text":"milk"})",
                         "Application/JSON; charset=utf-8");
  EXPECT_EQ(json->status, 200);
}

TEST_F(LocalServiceTest, BodiesAreBoundedAndLargeOnesNeedASignedInClient) {
  signIn();
  const std::string port = std::to_string(service->port());
  // Builds a head only: the length is announced and no body follows. A service that waited for the
  // body before judging the request would leave sendRaw waiting too.
  auto post = [&](const std::string& path, bool withToken, const std::string& type, size_t length) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nX-Quorvane-Secret: " + secret() +
           "\r\n" + (withToken ? "Authorization: Bearer " + client->token() + "\r\n" : std::string()) +
           "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(length) +
           "\r\nConnection: close\r\n\r\n";
  };
  struct Case {
    std::string name, head;
    int status;
    std::string error;
  };
  // The sizes lie one byte past each limit: 65537 is 64 * 1024 + 1, and (1u << 20) + 1 is 1048577.
  // The 50 MiB note is also over its limit but must get 401, so the token is checked before the
  // size. The 50 MiB upload is under its 100 MiB, so there the missing token alone decides.
  const std::vector<Case> cases = {
      {"a sign-in past 64 KiB", post("/desktop-api/sign-in", false, "application/json", 65537), 413,
       "The request is too large (over 64 KiB)."},
      {"a note past 1 MiB", post("/desktop-api/save", true, "application/json", (1u << 20) + 1), 413,
       "The request is too large (over 1024 KiB)."},
      {"a large note without a token", post("/desktop-api/save", false, "application/json", 50u << 20), 401,
       "This computer's sign-in is no longer valid. Sign in again in Settings."},
      {"an upload without a token",
       post("/desktop-api/voice/transcribe", false, "multipart/form-data; boundary=b", 50u << 20), 401,
       "This computer's sign-in is no longer valid. Sign in again in Settings."},
      {"an upload past 100 MiB",
       post("/desktop-api/voice/transcribe", true, "multipart/form-data; boundary=b", (100u << 20) + 1), 413,
       "The upload is too large (over 100 MiB)."},
  };
  // Each is answered from its head alone: no body is sent at all.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = sendRaw(service->port(), c.head);
    EXPECT_EQ(statusOf(answer), c.status) << answer;
    // The expected text is built by the JSON library, so quoting matches what a serializer writes.
    // It is searched for, not compared, because the answer also holds the status line and headers.
    EXPECT_NE(answer.find(Json{{"error", c.error}}.dump()), std::string::npos) << answer;
  }
}

TEST_F(LocalServiceTest, WhatIsNotHttpGetsA400) {
  signIn();
  const std::string port = std::to_string(service->port());
  // Host, secret and token are all right, so the requests that use this can only fail for how
  // their body is framed.
  const std::string gate = "Host: 127.0.0.1:" + port + "\r\nX-Quorvane-Secret: " + secret() +
                           "\r\nAuthorization: Bearer " + client->token() + "\r\n";
  struct Case {
    std::string name, request;
  };
  // "zz" is no hexadecimal chunk size. In the third case length and chunks both describe the same
  // 4 bytes, "milk", and either alone would do; together they leave open where the request ends,
  // so it is refused. The garbage has no secret and still gets 400, not 403.
  const std::vector<Case> cases = {
      {"garbage", "HELLO THERE\r\n\r\n"},
      {"a bad chunk size", "POST /desktop-api/save HTTP/1.1\r\n" + gate +
                               "Transfer-Encoding: chunked\r\n\r\nzz\r\nmilk\r\n0\r\n\r\n"},
      {"a length and chunks",
       "POST /desktop-api/save HTTP/1.1\r\n" + gate +
           "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nmilk\r\n0\r\n\r\n"},
      {"a bad length", "POST /desktop-api/save HTTP/1.1\r\n" + gate + "Content-Length: -5\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = sendRaw(service->port(), c.request);
    EXPECT_EQ(statusOf(answer), 400) << answer;
  }
}

TEST_F(LocalServiceTest, HalfSentRequestsAreBrokenOffAndDoNotLockTheUserOut) {
  // The options are handed over when the service is built, so the shorter time needs a new start.
  // That also replaces the client, so signing in has to come after it.
  options.headWithin = std::chrono::milliseconds(1500);
  start();
  // Strangers over TCP hold every connection they can, each with half a request head.
  asio::io_context io;
  // The sockets stay open as long as they are in here. They belong to io, which is declared first
  // and so destroyed last.
  std::vector<asio::ip::tcp::socket> held;
  // Eight more than the service allows in all, so the limit is reached whatever share strangers
  // get.
  for (int i = 0; i < options.maxConnections + 8; ++i) {
    held.emplace_back(io);
    held.back().connect({asio::ip::make_address("127.0.0.1"), service->port()});
    asio::write(held.back(), asio::buffer(std::string("POST /desktop-api/sign-in HTTP/1.1\r\nHo")));
  }
  // The user's program on the socket is served, and so is a client over TCP with the secret.
  signIn();
  // The held connections are still open here, so this shows that one more TCP client gets through;
  // after the loop below it would show nothing.
  auto me = raw().Get("/desktop-api/me", bearer(client->token()));
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200);
  // The half-sent requests are broken off once their time is up (or refused at once, past the
  // strangers' share): every one of them ends.
  for (auto& s : held) {
    std::string rest;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(rest), ec);
    // The service may close in order (eof) or abruptly (reset); both count as an end. What it sent
    // before that isn't checked, so an error answer is allowed.
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  }
}

TEST_F(LocalServiceTest, UnlinkingADeviceEndsTheStreamTokensItWasGiven) {
  signIn();
  const std::string voice = run((*client)->voiceToken());
  ServiceStore store(options.dataFolder);
  // Both lookups use the same time, so the token can't have run out between them.
  const auto now = static_cast<int64_t>(std::time(nullptr));
  // The store is asked by the token's hash. Without this first check the last one would also pass
  // for a token that was never stored.
  ASSERT_TRUE(store.tokenAccount(ServiceStore::TokenKind::voice, service::secrets::tokenHash(voice), now));
  run((*client)->signOut());
  EXPECT_FALSE(store.tokenAccount(ServiceStore::TokenKind::voice, service::secrets::tokenHash(voice), now));
}

TEST_F(LocalServiceTest, AForgottenPasswordIsSetAgainByTheNextSignIn) {
  signIn("anna@example.com", "correct horse");
  run((*client)->saveNote("buy milk", std::nullopt));
  // The account is forgotten through a second store while the service runs, so the steps below
  // also show that the service notices without a restart.
  ServiceStore(options.dataFolder).forgetAccount();
  // Every computer is signed out; the notes stay; the next sign-in sets email and password anew.
  RealClient fresh(options.socket);
  // The helper signIn would use the old client, so the new one is driven directly. Email and
  // password both differ from the first ones.
  EXPECT_EQ(failure(fresh->signIn("anna@example.org", "battery staple")), "(no failure)");
  // The old client still sends the token from before. Its "eggs" must not be saved, which is why
  // one note is counted below.
  EXPECT_EQ(failure((*client)->saveNote("eggs", std::nullopt)),
            "This computer's sign-in is no longer valid. Sign in again in Settings.");
  ServiceStore store(options.dataFolder);
  EXPECT_EQ(store.account()->email, "anna@example.org");
  // Stops the test if the count is wrong, since the next line reads the first note.
  ASSERT_EQ(store.notes().size(), 1u);
  EXPECT_EQ(store.notes()[0].text, "buy milk");
}

TEST_F(LocalServiceTest, AnotherUserOfTheComputerGetsNothing) {
  // Only root may change to another user id, so without it the child couldn't play the stranger.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const auto socket = options.socket;
  const uint16_t port = service->port();
  const auto secretFile = options.secretFile;
  // Exit status bits: 1 the socket let them in, 2 TCP answered without the secret, 4 the secret
  // was readable.
  const int leaks = asNobody([&] {
    int out = 0;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the structure starts out zeroed, so the
    // path always ends in a null.
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) out |= 1;
    // Body, type and host are in order, so the missing secret is what the 403 must be for.
    const std::string body = R"({"email":"eve@example","password":"x"})";
    const std::string answer = sendRaw(
        port, "POST /desktop-api/sign-in HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nConnection: close\r\n\r\n" + body);
    // No answer at all gives status 0 and sets this bit too: the stranger has to be refused in so
    // many words.
    if (statusOf(answer) != 403) out |= 2;
    if (!usersockets::readSecret(secretFile).empty()) out |= 4;
    return out;
  });
  // The bits add up, so 5 would mean that the socket let them in (1) and the secret was readable
  // (4). A failed switch (100) or a crash (101) fails here as well.
  EXPECT_EQ(leaks, 0);

  // Even with the folder opened to everyone, the kernel's word on the peer keeps them out.
  ::chmod(socket.parent_path().c_str(), 0755);
  ::chmod(socket.c_str(), 0666);
  const int answered = asNobody([&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    // With the permissions opened, connecting has to work. Status 10 tells a test that never
    // reached the service from one that got an answer (1) or none (0).
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 10;
    const std::string body = R"({"email":"eve@example","password":"x"})";
    // It is sent with MSG_NOSIGNAL because the service may have closed already; the signal for a
    // broken pipe would end the child and be reported as 101.
    const std::string request =
        "POST /desktop-api/sign-in HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char byte;
    // One byte is enough to count as an answer. Both an orderly close (0) and a reset (-1) mean
    // none.
    return ::read(fd, &byte, 1) > 0 ? 1 : 0;
  });
  ::chmod(socket.parent_path().c_str(), 0700);
  EXPECT_EQ(answered, 0) << "no answer, not even an error";
  EXPECT_FALSE(ServiceStore(options.dataFolder).account()) << "nobody took the account";
  // The owner's first sign-in in this test still works, so the stranger's attempts left the
  // account free.
  signIn();
}

TEST(LocalServicePeers, TheProgramSendsNothingToAnotherUsersServer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Opened to everyone below, because the child must create its socket here after giving up root.
  TempDir shared;
  ::chmod(shared.path().c_str(), 0777);
  const auto socketPath = shared.path() / "service.sock";
  // Another user listens on a loopback port and on a socket, and reports every byte it receives.
  int ready[2], report[2];
  // ready brings the port to the parent, report the byte count. Both pipes must exist before the
  // fork so that the two processes share them.
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(report), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(100);
    const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in in{};
    // The port stays 0, so the system picks a free one and getsockname has to ask which.
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(tcp, reinterpret_cast<sockaddr*>(&in), sizeof in);
    ::listen(tcp, 8);
    socklen_t size = sizeof in;
    ::getsockname(tcp, reinterpret_cast<sockaddr*>(&in), &size);
    const int local = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::strncpy(un.sun_path, socketPath.c_str(), sizeof un.sun_path - 1);
    ::bind(local, reinterpret_cast<sockaddr*>(&un), sizeof un);
    ::listen(local, 8);
    // Sent only after both sockets listen, so once the parent has the number it can connect to
    // either without a race. It goes over the pipe in the host's byte order.
    const uint16_t port = ntohs(in.sin_port);
    (void)!::write(ready[1], &port, sizeof port);
    // Three connections come (two HTTP, one WebSocket); whatever they send is counted.
    long received = 0;
    for (int i = 0; i < 3; ++i) {
      // select overwrites the set, and on Linux the time as well, so both are made anew for each
      // connection. After 20 seconds without one the loop ends and the count so far is still
      // reported.
      fd_set set;
      FD_ZERO(&set);
      FD_SET(tcp, &set);
      FD_SET(local, &set);
      timeval wait{20, 0};
      if (::select(std::max(tcp, local) + 1, &set, nullptr, nullptr, &wait) <= 0) break;
      // If both are ready, TCP is taken first and the other waits for the next round.
      const int c = ::accept(FD_ISSET(tcp, &set) ? tcp : local, nullptr, nullptr);
      // A second of silence ends the reading, so a client that connects and sends nothing can't
      // hold up the count.
      timeval quiet{1, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(c, buffer, sizeof buffer)) > 0) received += n;
      ::close(c);
    }
    (void)!::write(report[1], &received, sizeof received);
    ::_exit(0);
  }
  uint16_t port = 0;
  ASSERT_EQ(::read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));

  VirtualLoop loop;
  ScopedMainLoop scope{loop};
  // The same sign-in is tried over TCP and over the socket; with the WebSocket below that makes
  // the three connections the child waits for.
  for (const std::string& server :
       {"http://127.0.0.1:" + std::to_string(port), usersockets::unixUrl("http", socketPath)}) {
    SCOPED_TRACE(server);
    RealClient program(server);
    // runToEnd keeps the error in its result, so the failure can be checked.
    auto out = runToEnd(loop, program->signIn("anna@example.com", "correct horse"), 30);
    EXPECT_TRUE(out->error) << "signed in at another user's server";
  }
  BeastWebSocketClient sockets;
  // The token in the header would be part of the opening request, so it would reach the stranger
  // if the client wrote before checking who listens.
  auto socket = sockets.socket({"ws://127.0.0.1:" + std::to_string(port) + "/v1/listen",
                                {{"Authorization", "Bearer secret-voice-token"}},
                                10});
  std::promise<std::string> ended;
  // The handler is set before the start so that an early failure isn't missed. A promise takes one
  // value only: a second call would throw.
  socket->receive([&](WebSocket::Received r) { ended.set_value(r.error); });
  socket->start();
  const std::string error = ended.get_future().get();
  EXPECT_NE(error.find("another user"), std::string::npos) << error;

  // Starts at -1 so that a count that never arrived can't pass for 0.
  long received = -1;
  ASSERT_EQ(::read(report[0], &received, sizeof received), static_cast<ssize_t>(sizeof received));
  ::waitpid(pid, nullptr, 0);
  // Even a request line without the password would be counted, so the client has to find out whose
  // server it is before it writes anything.
  EXPECT_EQ(received, 0) << "not a byte reached the other user's server";
}

}  // namespace
}  // namespace qv::test
