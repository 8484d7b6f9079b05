#pragma once

// An account over fake ports, for tests of the account and of everything that
// calls it. Install a VirtualLoop first:
//
//   VirtualLoop loop;
//   ScopedMainLoop scope{loop};
//   FakeAccount fake([](const HttpRequest& r) { return FakeHttpAnswer::json(200, {{"text", "Hi."}}).response;
//   }); std::string text = runTask(loop, fake->voiceClean("hi", "clean", "chat", {}));
//   EXPECT_EQ(fake.http->lastRequest().url, "https://quorvane.com/desktop-api/voice/clean");

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "platform/fake/FakeHttpTransport.h"
#include "platform/fake/FakeStores.h"
#include "platform/fake/MemorySecretStore.h"
#include "platform/fake/VirtualLoop.h"
#include "ports/HttpTransport.h"
#include "service/QuorvaneAccount.h"
#include "stores/Settings.h"
#include "support/Task.h"

namespace qv {

struct FakeAccount {
  static constexpr const char* token = "test-token";
  static constexpr const char* address = "anna@example.com";

  // Signed in (a saved token and email) unless told otherwise; every request
  // is answered by `handler`, if given (or script `http` yourself).
  explicit FakeAccount(std::function<HttpResponse(const HttpRequest&)> handler = nullptr,
                       bool signedIn = true);

  QuorvaneAccount& operator*() const { return *account; }
  QuorvaneAccount* operator->() const { return account.get(); }

  std::shared_ptr<FakeHttpTransport> http = std::make_shared<FakeHttpTransport>();
  std::shared_ptr<MemoryDefaults> defaults = std::make_shared<MemoryDefaults>();
  std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
  std::unique_ptr<Settings> settings;
  std::shared_ptr<QuorvaneAccount> account;
};

// How a task ended: its value, or the exception it threw.
template <class T>
struct TaskOutcome {
  std::optional<T> value;
  std::exception_ptr error;
  bool finished = false;
};
template <>
struct TaskOutcome<void> {
  std::exception_ptr error;
  bool finished = false;
};

namespace detail {
template <class T>
Task<> captureOutcome(Task<T> task, std::shared_ptr<TaskOutcome<T>> out) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await task;
    } else {
      out->value.emplace(co_await task);
    }
  } catch (...) {
    out->error = std::current_exception();
  }
  out->finished = true;
}
}  // namespace detail

// Starts `task` on the loop and runs the loop, moving the virtual clock to
// each next timer, until the task has ended (waiting up to `realTimeout`
// seconds of real time for work on other threads). Throws std::runtime_error
// when it cannot end.
template <class T>
std::shared_ptr<TaskOutcome<T>> runToEnd(VirtualLoop& loop, Task<T> task, double realTimeout = 10) {
  auto out = std::make_shared<TaskOutcome<T>>();
  TaskHandle handle = spawn(loop, detail::captureOutcome(std::move(task), out));
  (void)handle;
  while (!out->finished) {
    loop.runUntilIdle();
    if (out->finished) break;
    if (auto next = loop.nextTimerIn()) {
      loop.advance(*next);
    } else if (!loop.runUntil([&] { return out->finished || loop.nextTimerIn().has_value(); }, realTimeout)) {
      throw std::runtime_error("the task did not end");
    }
  }
  return out;
}

// The value of `task`, run to its end; rethrows what it threw.
template <class T>
T runTask(VirtualLoop& loop, Task<T> task, double realTimeout = 10) {
  auto out = runToEnd(loop, std::move(task), realTimeout);
  if (out->error) std::rethrow_exception(out->error);
  if constexpr (!std::is_void_v<T>) return std::move(*out->value);
}

// The user-facing message `task` failed with ("" if it did not fail that way).
template <class T>
std::string failureOf(VirtualLoop& loop, Task<T> task) {
  auto out = runToEnd(loop, std::move(task));
  if (!out->error) return "";
  try {
    std::rethrow_exception(out->error);
  } catch (const UserError& e) {
    return e.description();
  } catch (...) {
    return "";
  }
}

}  // namespace qv
