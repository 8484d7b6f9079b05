// Every answer of the service goes through the response check: any status and
// body must end in an object or a Failure with a sentence, never a crash.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/fake/FakeAccount.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using qv::QuorvaneAccount;
  if (size < 2) return 0;
  // Two bytes choose the status (0-599) and whether the call was signed in.
  const int status = ((data[0] << 8) | data[1]) % 600;
  const bool signedIn = (data[0] & 0x80) != 0;
  std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);

  qv::FakeAccount fake;
  try {
    qv::Json object = fake->checked(status, body, signedIn);
    if (!object.is_object() || status < 200 || status > 299) std::abort();
    try {
      QuorvaneAccount::Done done = QuorvaneAccount::done(object);
      if (done.reply.empty()) std::abort();
    } catch (const QuorvaneAccount::Failure&) {
    }
  } catch (const QuorvaneAccount::Failure& f) {
    if (f.message().empty()) std::abort();
    if (status == 401 && signedIn && fake->signedIn.get()) std::abort();
  }
  if (!(status == 401 && signedIn) && !fake->signedIn.get()) std::abort();
  (void)QuorvaneAccount::readable(body);
  return 0;
}
