#pragma once

#include <boost/signals2/signal.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ports/UserDefaults.h"
#include "ports/Workspace.h"
#include "service/QuorvaneAccount.h"
#include "support/Observable.h"
#include "support/Task.h"

namespace qv {

// An sRGB colour with 8-bit components.
struct Rgb {
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
  bool operator==(const Rgb&) const = default;
};

// A colour with one value for the light appearance and one for the dark.
struct SchemeColor {
  Rgb light;
  Rgb dark;
  constexpr Rgb in(bool darkScheme) const { return darkScheme ? dark : light; }
};

// The colours of the sign-in window.
struct QuorvanePalette {
  static constexpr SchemeColor ground{{255, 255, 255}, {0, 0, 0}};       // window background
  static constexpr SchemeColor ink{{10, 10, 10}, {255, 255, 255}};       // main and typed text
  static constexpr SchemeColor dim{{107, 101, 119}, {142, 138, 153}};    // secondary text, links
  static constexpr SchemeColor strip{{243, 240, 249}, {14, 11, 20}};     // field background
  static constexpr SchemeColor sep{{217, 211, 229}, {46, 40, 56}};       // field border
  static constexpr SchemeColor prompt{{91, 33, 182}, {139, 92, 246}};    // field labels, heading state
  static constexpr SchemeColor pickEdge{{76, 29, 149}, {109, 40, 217}};  // main button border
  static constexpr SchemeColor error{{190, 24, 93}, {249, 168, 212}};    // error message
  // The main button is filled the same in both appearances.
  static constexpr Rgb buttonFill{76, 29, 149};
};

// What the sign-in window shows and does: email and password, then, when the service asks for it, a
// code sent by email; once signed in, a short confirmation and "done >". The texts, which step is shown
// and the main button's title and state come from here; the host's view draws them, binds its fields
// to the observable fields and calls back.
//
// Main thread only. Make it with `create`: its requests hold it weakly.
class SignInModel : public std::enable_shared_from_this<SignInModel> {
 public:
  struct Services {
    std::shared_ptr<QuorvaneAccount> account;
    // Where the last typed email is kept.
    std::shared_ptr<UserDefaults> defaults;
    // Opens the service's web pages.
    std::shared_ptr<Workspace> workspace;

    // The program's own: the shared account and the installed platform's ports.
    static Services fromPlatform();
  };

  // What the window shows.
  enum class Step {
    credentials,  // email and password
    code,         // the code from the email
    signedIn,     // the confirmation with "done >"
  };

  // A line of text with an email set apart in bold.
  struct Lead {
    std::string text;
    std::string email;
    bool operator==(const Lead&) const = default;
  };

  static constexpr std::string_view lastEmailKey = "quorvaneLastEmail";

  static constexpr std::string_view headingStart = "quorVane \u2014";
  static constexpr std::string_view emailLabel = "email >";
  static constexpr std::string_view passwordLabel = "password >";
  static constexpr std::string_view codeLabel = "code from the email >";
  static constexpr std::string_view forgotPasswordLink = "forgot your password?/";
  static constexpr std::string_view signUpLink = "need an account? sign up/";
  static constexpr std::string_view differentEmailLink = "use a different email/";
  // The service's pages behind the two links of the first step.
  static constexpr std::string_view forgotPasswordPage = "app";
  static constexpr std::string_view signUpPage = "app?signup";

  // The email starts as the one typed last time.
  static std::shared_ptr<SignInModel> create(Services services, std::function<void()> onDone = nullptr);
  SignInModel(const SignInModel&) = delete;
  SignInModel& operator=(const SignInModel&) = delete;

  // The fields, as typed.
  Observable<std::string> email;
  Observable<std::string> password;
  Observable<std::string> code;
  // Present while the code step is shown.
  Observable<std::optional<std::string>> ticket;
  // The last error, a sentence for the user.
  Observable<std::optional<std::string>> message;
  // A request is in flight: the form is dimmed and the main button is off.
  Observable<bool> working{false};

  // Called by "done >"; the window closes itself.
  std::function<void()> onDone;

  // Calls `observer` after any field, the working state or the account's sign-in changed.
  Subscription onChange(std::function<void()> observer) const;

  bool signedIn() const;
  // The signed-in address.
  const std::string& accountEmail() const;
  Step step() const;
  // Follows `headingStart`: " signed in" or " sign in".
  std::string_view headingState() const;
  // The text above the fields; none on the first step.
  std::optional<Lead> lead() const;

  // "enter >", "signing in…", "checking…" or "done >".
  std::string mainButtonTitle() const;
  bool mainButtonEnabled() const;
  // The main button, and the Return key in the form: signs in, finishes with the code, or is done.
  void submit();

  // Signs in with email and password. Nothing happens while working or when either is empty.
  void signIn();
  // Finishes the sign-in with the emailed code. Nothing happens while working, when the code is empty
  // or when no code was asked for.
  void finishCode();
  // Back to the first step; the email stays.
  void useDifferentEmail();
  // Opens a page of the service in the user's browser: the base address without slashes at either end,
  // "/" and `path`. Nothing opens for an address that does not parse. True when it opened.
  bool open(std::string_view path) const;

  // The address `open` goes to; none when it does not parse as a URL.
  static std::optional<std::string> pageAddress(std::string_view base, std::string_view path);

 private:
  explicit SignInModel(Services services);
  void watch();

  static Task<> signInTask(std::weak_ptr<SignInModel> weak, std::shared_ptr<QuorvaneAccount> account,
                           std::string email, std::string password);
  static Task<> finishCodeTask(std::weak_ptr<SignInModel> weak, std::shared_ptr<QuorvaneAccount> account,
                               std::string email, std::string code, std::string ticket);

  Services services_;
  std::vector<Subscription> watch_;
  mutable boost::signals2::signal<void()> changed_;
};

}  // namespace qv
