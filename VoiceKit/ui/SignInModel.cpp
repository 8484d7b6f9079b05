/*
 * Drives the sign-in form from the text fields to the account service and back. Which step shows
 * is not stored but worked out from the account's signed-in state and the presence of a ticket, so
 * setting or clearing those moves the form. The two request methods check their input, set
 * `working` and spawn a static task; the task writes its result into the observables, and each
 * change there reaches `onChange` observers through one signal. Links go through a strict check of
 * the address before the desktop is asked to open it.
 */
#include "ui/SignInModel.h"

#include <utility>

#include "ports/Platform.h"
#include "service/QuorvaneMessages.h"
#include "support/Failure.h"
#include "support/Log.h"
#include "support/Text.h"

namespace qv {

namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Characters a URL may hold as they are; anything else would have to be percent-encoded.
bool allowedInUrl(char c) {
  if (isAsciiLetter(c) || isDigit(c)) return true;
  // The percent sign passes here; the caller checks the two digits after it.
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// An absolute URL: a scheme, then only characters a URL may hold, with well-formed percent escapes.
bool isAbsoluteUrl(std::string_view s) {
  const size_t colon = s.find(':');
  // A colon found past index 0 means the text is not empty, so reading `s[0]` is in bounds.
  if (colon == std::string_view::npos || colon == 0 || !isAsciiLetter(s[0])) return false;
  for (size_t i = 1; i < colon; ++i) {
    const char c = s[i];
    if (!isAsciiLetter(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  // A scheme alone, such as "https:", is refused.
  if (colon + 1 == s.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (!allowedInUrl(s[i])) return false;
    // The length test comes first so the digits are never read past the end: in "a:%4" the sign is
    // at 2 and 2 + 2 >= 4 refuses it, while "a:%41" passes.
    if (s[i] == '%' && (i + 2 >= s.size() || !isHexDigit(s[i + 1]) || !isHexDigit(s[i + 2]))) return false;
  }
  return true;
}

// The sentence to show for a failed request.
std::string failureMessage(const std::exception& e) {
  // Only a `UserError` has its own text shown; any other exception is logged and replaced by a
  // general sentence.
  if (const auto* user = dynamic_cast<const UserError*>(&e)) return user->description();
  errorLog(std::string("sign-in: ") + e.what());
  return messages::couldNotSignIn;
}

}  // namespace

SignInModel::Services SignInModel::Services::fromPlatform() {
  const Platform& p = platform();
  Services s;
  s.account = QuorvaneAccount::shared().shared_from_this();
  s.defaults = p.defaults;
  s.workspace = p.workspace;
  return s;
}

SignInModel::SignInModel(Services services) : services_(std::move(services)) {
  email = services_.defaults->string(lastEmailKey).value_or("");
}

std::shared_ptr<SignInModel> SignInModel::create(Services services, std::function<void()> onDone) {
  // The watching starts after the shared pointer exists, because `weak_from_this` is empty inside
  // the constructor.
  std::shared_ptr<SignInModel> model(new SignInModel(std::move(services)));
  model->onDone = std::move(onDone);
  model->watch();
  return model;
}

void SignInModel::watch() {
  auto weak = weak_from_this();
  // Generic, since the observables carry different value types; the value itself is ignored and
  // observers read the model again.
  auto notify = [weak](const auto&) {
    if (auto self = weak.lock()) self->changed_();
  };
  watch_.push_back(email.subscribe(notify));
  watch_.push_back(password.subscribe(notify));
  watch_.push_back(code.subscribe(notify));
  watch_.push_back(ticket.subscribe(notify));
  watch_.push_back(message.subscribe(notify));
  watch_.push_back(working.subscribe(notify));
  watch_.push_back(services_.account->signedIn.subscribe(notify));
  watch_.push_back(services_.account->email.subscribe(notify));
}

Subscription SignInModel::onChange(std::function<void()> observer) const {
  return Subscription(changed_.connect(std::move(observer)));
}

bool SignInModel::signedIn() const { return services_.account->signedIn.get(); }

const std::string& SignInModel::accountEmail() const { return services_.account->email.get(); }

SignInModel::Step SignInModel::step() const {
  // Tested before the ticket, so a signed-in account shows the confirmation even if a ticket is
  // still held.
  if (signedIn()) return Step::signedIn;
  return ticket->has_value() ? Step::code : Step::credentials;
}

std::string_view SignInModel::headingState() const { return signedIn() ? " signed in" : " sign in"; }

std::optional<SignInModel::Lead> SignInModel::lead() const {
  switch (step()) {
    case Step::signedIn:
      return Lead{"Quorvane Voice is ready - hold your key and talk. ", accountEmail()};
    case Step::code:
      return Lead{"We emailed a code to ", email.get()};
    case Step::credentials:
      break;
  }
  return std::nullopt;
}

std::string SignInModel::mainButtonTitle() const {
  switch (step()) {
    case Step::signedIn:
      return "done >";
    case Step::code:
      return working.get() ? "checking\u2026" : "enter >";
    case Step::credentials:
      break;
  }
  return working.get() ? "signing in\u2026" : "enter >";
}

bool SignInModel::mainButtonEnabled() const {
  switch (step()) {
    case Step::signedIn:
      return true;
    case Step::code:
      return !working.get() && !code->empty();
    case Step::credentials:
      break;
  }
  return !working.get() && !email->empty() && !password->empty();
}

void SignInModel::submit() {
  switch (step()) {
    case Step::signedIn:
      if (onDone) onDone();
      return;
    case Step::code:
      return finishCode();
    case Step::credentials:
      return signIn();
  }
}

void SignInModel::signIn() {
  // Emptiness is judged on the text as typed; the email is trimmed only for the request.
  if (working.get() || email->empty() || password->empty()) return;
  working = true;
  message = std::nullopt;
  // Stored as typed and before the answer arrives, so the address is remembered even when the
  // sign-in fails.
  services_.defaults->set(lastEmailKey, email.get());
  // The password goes out untrimmed, as spaces may belong to it. The task gets a weak pointer and
  // its own copies, so it does not need the model to stay alive.
  spawn(signInTask(weak_from_this(), services_.account, text::trimmedSpacesAndTabs(email.get()),
                   password.get()));
}

void SignInModel::finishCode() {
  // The ticket must be present here because it is dereferenced below.
  if (working.get() || code->empty() || !ticket->has_value()) return;
  working = true;
  message = std::nullopt;
  spawn(finishCodeTask(weak_from_this(), services_.account, text::trimmedSpacesAndTabs(email.get()),
                       text::trimmedSpacesAndTabs(code.get()), **ticket));
}

void SignInModel::useDifferentEmail() {
  // Clearing the ticket is what leads `step` back to the credentials.
  ticket = std::nullopt;
  code = "";
  message = std::nullopt;
}

Task<> SignInModel::signInTask(std::weak_ptr<SignInModel> weak, std::shared_ptr<QuorvaneAccount> account,
                               std::string email, std::string password) {
  std::optional<QuorvaneAccount::SignIn> result;
  std::optional<std::string> failure;
  try {
    result = co_await account->signIn(std::move(email), std::move(password));
  } catch (const std::exception& e) {
    failure = failureMessage(e);
  }
  // Locked only after the request has ended, so a pending request does not keep the model alive;
  // if the model is gone, the result is dropped.
  auto self = weak.lock();
  if (!self) co_return;
  if (result && result->kind == QuorvaneAccount::SignIn::Kind::needsCode) {
    self->ticket = result->ticket;
  } else if (result) {
    // The account's own sign-in state brings up the confirmation.
    self->password = "";
  } else {
    self->message = failure;
  }
  // Reached after a ticket, a success or a failure alike, so the form becomes usable again.
  self->working = false;
}

Task<> SignInModel::finishCodeTask(std::weak_ptr<SignInModel> weak, std::shared_ptr<QuorvaneAccount> account,
                                   std::string email, std::string code, std::string ticket) {
  std::optional<std::string> failure;
  try {
    co_await account->signInCode(std::move(email), std::move(code), std::move(ticket));
  } catch (const std::exception& e) {
    failure = failureMessage(e);
  }
  auto self = weak.lock();
  if (!self) co_return;
  // A failure leaves the ticket in place, so the form stays on the code step and another code can
  // be entered.
  if (failure) {
    self->message = failure;
  } else {
    self->ticket = std::nullopt;
    self->password = "";
  }
  self->working = false;
}

std::optional<std::string> SignInModel::pageAddress(std::string_view base, std::string_view path) {
  const size_t first = base.find_first_not_of('/');
  if (first == std::string_view::npos)
    base = {};
  else
    base = base.substr(first, base.find_last_not_of('/') - first + 1);
  std::string address = std::string(base) + "/" + std::string(path);
  if (!isAbsoluteUrl(address)) return std::nullopt;
  return address;
}

bool SignInModel::open(std::string_view path) const {
  auto address = pageAddress(services_.account->base(), path);
  if (!address) return false;
  return services_.workspace->openURL(*address);
}

}  // namespace qv
