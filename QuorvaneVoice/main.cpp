// The process entry: installs the Linux implementations of the ports, loads the
// user's preferences and history, and runs the main loop until asked to quit.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "keys/TriggerKey.h"
#include "platform/Platform.h"
#include "platform/linux/ChildDocumentText.h"
#include "platform/linux/CurlTransport.h"
#include "platform/linux/JournaldLogger.h"
#include "platform/linux/SecretServiceStore.h"
#include "platform/linux/StdMainLoop.h"
#include "platform/linux/XdgStores.h"
#include "stores/History.h"
#include "stores/Settings.h"

#ifndef QV_APP_ID
#define QV_APP_ID "com.quorvane.voice"
#endif

namespace {

std::filesystem::path ownExecutable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path("quorvane-voice") : p;
}

// Ctrl+C and a session's TERM end the loop in an orderly way: the signals are
// taken by one thread with sigwait, which posts the quit to the main loop.
void quitOnSignals(qv::StdMainLoop& loop) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, &loop] {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) loop.post([&loop] { loop.quit(0); });
  }).detach();
}

}  // namespace

int main() {
  using namespace qv;
  const std::string appId = QV_APP_ID;

  StdMainLoop loop;
  installMainLoop(&loop);
  auto log = std::make_shared<JournaldLogger>();
  installLogger(log);
  // Ports without a Linux implementation yet stay empty; nothing the program runs so far uses them.
  Platform ports;
  ports.defaults = std::make_shared<JsonFileDefaults>(JsonFileDefaults::defaultFile(appId));
  ports.paths = std::make_shared<XdgPaths>();
  ports.bundle = std::make_shared<CompiledBundle>(appId);
  ports.loginItems = std::make_shared<XdgAutostart>(appId, ownExecutable());
  ports.http = std::make_shared<CurlTransport>();
  ports.secrets = std::make_shared<SecretServiceStore>(
      FileSecretStore::folder(XdgPaths().applicationSupport(), TestCopy::isOn(appId)), appId);
  ports.documents = std::make_shared<ChildDocumentText>();
  installPlatform(std::move(ports));
  quitOnSignals(loop);

  Settings& settings = Settings::shared();
  History& history = History::shared();
  std::printf("Quorvane Voice%s is running (%s). Hold %s and talk. %zu recent dictations, %zu words today.\n",
              TestCopy::isOn() ? " (test copy)" : "", appId.c_str(),
              std::string(label(settings.trigger.get())).c_str(), history.entries->size(),
              history.wordsToday(loop.wallNow()));
  std::printf("Press Ctrl+C to quit.\n");
  std::fflush(stdout);

  int code = loop.run();
  installMainLoop(nullptr);
  return code;
}
