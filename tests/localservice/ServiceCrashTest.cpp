// The service's executable killed in the middle of its writes: every row it acknowledged is there
// afterwards, and it starts again on the same data.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "QuorvaneService/ServiceStore.h"
#include "TempDir.h"
#include "platform/linux/UserSockets.h"
#include "support/Json.h"

namespace qv::test {
namespace {

// Runs the service executable as a child process, writes to it over HTTP from several threads,
// kills it with SIGKILL and compares what the clients saw acknowledged with what the data
// directory holds. The process id and port pass from startService to the clients and to the kill.
// The rows are read by opening a ServiceStore on the directory, in a scope that ends before a
// second process starts there. That process must then accept the first one's device token and
// leave with status 0 on TERM.
struct Child {
  pid_t pid = -1;
  uint16_t port = 0;
};

// Starts the executable on a socket in `data` and a free port; its second line of output names the
// port.
std::optional<Child> startService(const std::filesystem::path& data) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(out[0]);
    const std::string socket = (data / "service.sock").string();
    ::execl(QV_SERVICE_EXE, QV_SERVICE_EXE, "--socket", socket.c_str(), "--port", "0", "--data", data.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // The socket's line, then the port's.
  std::string line;
  // Byte by byte, so a line ends exactly at its newline. If the child dies or execl fails, the
  // pipe closes, both rounds end with an empty line, and the check below returns none.
  for (int lines = 0; lines < 2; ++lines) {
    line.clear();
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  }
  ::close(out[0]);
  // The port follows the last colon, so colons earlier in the address do no harm: a line ending in
  // ":41873" gives 41873.
  const size_t colon = line.rfind(':');
  if (colon == std::string::npos || !line.starts_with("quorvane-voice-service listening on")) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::nullopt;
  }
  return Child{pid, static_cast<uint16_t>(std::stoi(line.substr(colon + 1)))};
}

// A client over TCP, with the user's secret the service asks there.
httplib::Client client(uint16_t port) {
  httplib::Client c("127.0.0.1", port);
  c.set_default_headers(
      {{std::string(usersockets::secretHeader), usersockets::readSecret(usersockets::serviceSecretFile())}});
  return c;
}

TEST(ServiceCrash, AKillWhileSavingNotesAndIssuingTokensLosesNoAcknowledgedRow) {
  TempDir data;
  auto child = startService(data.path());
  ASSERT_TRUE(child);
  auto first = client(child->port);
  auto signIn =
      first.Post("/desktop-api/sign-in", R"({"email":"anna@example.com","password":"pw","name":"desk"})",
                 "application/json");
  ASSERT_TRUE(signIn);
  ASSERT_EQ(signIn->status, 200);
  const std::string device = Json::parse(signIn->body)["token"].get<std::string>();
  const httplib::Headers auth = {{"Authorization", "Bearer " + device}};

  std::mutex mutex;
  std::vector<std::string> savedNotes, issuedTokens;
  std::atomic<bool> stop{false};
  // Read without the mutex by the main thread, which kills at 200 answers or after 500 waits of 10
  // ms, about 5 seconds.
  std::atomic<int> acknowledged{0};
  auto saver = [&](int id) {
    auto c = client(child->port);
    for (int i = 0; !stop; ++i) {
      // The thread's id and the counter make each text unique, so no other note can stand in for a
      // lost one; both kinds of quotes must come through JSON and the store unchanged.
      const std::string note = "note " + std::to_string(id) + "-" + std::to_string(i) + " it's \"quoted\"";
      auto r = c.Post("/desktop-api/save", auth, Json{{"text", note}}.dump(), "application/json");
      // The kill ends the loop here. A note whose answer never came is not recorded, since it may
      // or may not have been stored.
      if (!r || r->status != 200) break;
      std::lock_guard lock(mutex);
      savedNotes.push_back(note);
      ++acknowledged;
    }
  };
  auto issuer = [&] {
    auto c = client(child->port);
    while (!stop) {
      auto r = c.Post("/desktop-api/voice/token", auth, "{}", "application/json");
      if (!r || r->status != 200) break;
      std::lock_guard lock(mutex);
      issuedTokens.push_back(Json::parse(r->body)["token"].get<std::string>());
      ++acknowledged;
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back(saver, i);
  for (int i = 0; i < 2; ++i) threads.emplace_back(issuer);
  // Killed while the writes are in full flow.
  for (int i = 0; i < 500 && acknowledged < 200; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::kill(child->pid, SIGKILL);
  ::waitpid(child->pid, nullptr, 0);
  stop = true;
  // The vectors are read without the mutex from here on, so the threads must have ended.
  for (auto& t : threads) t.join();
  // With nothing acknowledged the loops below would check nothing and pass.
  ASSERT_GT(savedNotes.size(), 0u);
  ASSERT_GT(issuedTokens.size(), 0u);

  {
    service::ServiceStore store(data.path());
    std::set<std::string> notes;
    for (const auto& n : store.notes()) notes.insert(n.text);
    // Checked in this direction only: the store may also hold notes whose answer the kill cut off.
    for (const auto& n : savedNotes) EXPECT_TRUE(notes.count(n)) << n << " was acknowledged but is lost";
    for (const auto& t : issuedTokens)
      EXPECT_TRUE(
          store.tokenAccount(service::ServiceStore::TokenKind::voice, service::secrets::tokenHash(t), 0))
          << "voice token lost";
    EXPECT_TRUE(
        store.tokenAccount(service::ServiceStore::TokenKind::device, service::secrets::tokenHash(device), 0));
  }

  auto again = startService(data.path());
  ASSERT_TRUE(again) << "starts again on the same data";
  auto c = client(again->port);
  auto me = c.Get("/desktop-api/me", auth);
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200);
  // The first sign-in succeeded on an empty directory, so an address without an account can be let
  // in; a 401 shows that the old account and its password are still known.
  auto wrong =
      c.Post("/desktop-api/sign-in", R"({"email":"anna@example.com","password":"nope"})", "application/json");
  EXPECT_EQ(wrong->status, 401) << "the account survived";
  auto save = c.Post("/desktop-api/save", auth, R"({"text":"after the restart"})", "application/json");
  EXPECT_EQ(save->status, 200);
  ::kill(again->pid, SIGTERM);
  int status = 0;
  ::waitpid(again->pid, &status, 0);
  // A process that died of the signal itself would fail WIFEXITED.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "TERM ends it cleanly";
}

}  // namespace
}  // namespace qv::test
