/*
 * Turns a caught failure into a sentence for the user and recorded samples into bytes for upload.
 */
#include "dictation/DictationSupport.h"

#include <exception>
#include <string>

#include "audio/Audio.h"
#include "support/Failure.h"
#include "support/Log.h"

namespace qv::dictation {

// Rethrowing is how the stored exception's type is found, so `error` must not be null.
std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const UserError& e) {
    return e.description();
  } catch (const std::exception& e) {
    errorLog(std::string("dictation step failed: ") + e.what());
  } catch (...) {
    errorLog("dictation step failed");
  }
  return "Something went wrong. Try again.";
}

std::string wavString(std::span<const float> samples) {
  // The string carries binary data, zero bytes included.
  std::vector<uint8_t> bytes = Audio::wav(samples, 16000);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace qv::dictation
