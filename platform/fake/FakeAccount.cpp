/*
 * Builds an account over in-memory ports, saving the token and email before the account that reads
 * them is constructed.
 */
#include "platform/fake/FakeAccount.h"

namespace qv {

FakeAccount::FakeAccount(std::function<HttpResponse(const HttpRequest&)> handler, bool signedIn) {
  if (signedIn) {
    secrets->put(QuorvaneAccount::tokenKey, token);
    defaults->values["quorvaneEmail"] = address;
  }
  if (handler) {
    http->setHandler(
        [handler = std::move(handler)](const HttpRequest& r) { return FakeHttpAnswer(handler(r)); });
  }
  settings = std::make_unique<Settings>(defaults, nullptr);
  account = std::make_shared<QuorvaneAccount>(http, defaults, secrets, *settings);
  // This pointer shares ownership of the whole account, so the observable cannot outlive it.
  settings->setSignedInSource(std::shared_ptr<const Observable<bool>>(account, &account->signedIn));
}

}  // namespace qv
