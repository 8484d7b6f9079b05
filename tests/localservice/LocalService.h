#pragma once

// The real local service in this process, on a Unix socket and a free port of 127.0.0.1 with a data
// folder and a secret of its own, and the program's real client pointed at its socket.
#include <httplib.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QuorvaneService/Service.h"
#include "TempDir.h"
#include "platform/fake/FakeAccount.h"
#include "platform/fake/FakeStores.h"
#include "platform/fake/MemorySecretStore.h"
#include "platform/fake/VirtualLoop.h"
#include "platform/linux/CurlTransport.h"
#include "platform/linux/PocketSphinxRecognizer.h"
#include "platform/linux/UserSockets.h"
#include "service/QuorvaneAccount.h"
#include "stores/Settings.h"

namespace qv::test {

// One recognizer for every test: loading PocketSphinx's model takes a while.
inline std::shared_ptr<SpeechRecognizer> sharedRecognizer() {
  static auto recognizer = [] {
    auto made = std::make_shared<PocketSphinxRecognizer>();
    made->load({});
    return made;
  }();
  return recognizer;
}

// The program's account client over libcurl, with its own preferences and saved secrets.
struct RealClient {
  // Over the service's socket, as the program asks the local service.
  explicit RealClient(const std::filesystem::path& socket)
      : RealClient(usersockets::unixUrl("http", socket)) {}
  explicit RealClient(const std::string& server) {
    defaults->values["quorvaneServer"] = server;
    settings = std::make_unique<Settings>(defaults, nullptr);
    account =
        std::make_shared<QuorvaneAccount>(std::make_shared<CurlTransport>(), defaults, secrets, *settings);
    settings->setSignedInSource(std::shared_ptr<const Observable<bool>>(account, &account->signedIn));
  }
  QuorvaneAccount* operator->() const { return account.get(); }
  std::string token() const { return secrets->stored(QuorvaneAccount::tokenKey).value_or(""); }

  std::shared_ptr<MemoryDefaults> defaults = std::make_shared<MemoryDefaults>();
  std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
  std::unique_ptr<Settings> settings;
  std::shared_ptr<QuorvaneAccount> account;
};

class LocalServiceTest : public ::testing::Test {
 protected:
  // Starts the service; call again after changing `options` in a test.
  void start() {
    service.reset();
    options.dataFolder = data.path() / "service";
    options.socket = data.path() / "service.sock";
    options.port = 0;
    options.secretFile = data.path() / "secret";
    if (!options.speech) options.speech = sharedRecognizer();
    options.log = [this](const std::string& line) {
      std::lock_guard lock(logMutex);
      logLines.push_back(line);
    };
    service = std::make_unique<service::Service>(options);
    client = std::make_unique<RealClient>(options.socket);
  }
  void SetUp() override { start(); }
  void TearDown() override { service.reset(); }

  template <class T>
  T run(Task<T> task) {
    return runTask(loop, std::move(task), 60);
  }
  template <class T>
  std::string failure(Task<T> task) {
    auto out = runToEnd(loop, std::move(task), 60);
    if (!out->error) return "(no failure)";
    try {
      std::rethrow_exception(out->error);
    } catch (const UserError& e) {
      return e.description();
    } catch (...) {
      return "(another failure)";
    }
  }
  void signIn(const std::string& email = "anna@example.com", const std::string& password = "correct horse") {
    ASSERT_EQ(run((*client)->signIn(email, password)), QuorvaneAccount::SignIn::done());
  }
  std::vector<std::string> log() {
    std::lock_guard lock(logMutex);
    return logLines;
  }
  // A raw HTTP client for what the program never sends, over TCP with the user's secret.
  httplib::Client raw() {
    httplib::Client c("127.0.0.1", service->port());
    c.set_read_timeout(60, 0);
    c.set_default_headers({{std::string(usersockets::secretHeader), secret()}});
    return c;
  }
  std::string secret() const { return usersockets::readSecret(options.secretFile); }
  httplib::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

  VirtualLoop loop;
  ScopedMainLoop scope{loop};
  TempDir data;
  service::Service::Options options;
  std::unique_ptr<service::Service> service;
  std::unique_ptr<RealClient> client;
  std::mutex logMutex;
  std::vector<std::string> logLines;
};

}  // namespace qv::test
