#pragma once

#include <memory>

#include "platform/Bundle.h"
#include "platform/HttpTransport.h"
#include "platform/LoginItems.h"
#include "platform/Paths.h"
#include "platform/SecretStore.h"
#include "platform/UserDefaults.h"

namespace qv {

// The ports the shared stores reach the desktop through. The host installs
// them once at start, before the first use of a shared store (the program's
// entry with the Linux implementations; tests with fakes).
struct Platform {
  std::shared_ptr<UserDefaults> defaults;
  std::shared_ptr<Paths> paths;
  std::shared_ptr<Bundle> bundle;
  std::shared_ptr<LoginItems> loginItems;
  std::shared_ptr<HttpTransport> http;
  std::shared_ptr<SecretStore> secrets;
};

void installPlatform(Platform platform);
// Aborts with a message when nothing was installed: a programming error.
const Platform& platform();

}  // namespace qv
