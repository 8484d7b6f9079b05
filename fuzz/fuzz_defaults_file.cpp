// The preferences file may hold anything: reading it and loading the settings
// from it must never crash, and every setting must end up with a valid value.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "platform/fake/FakeStores.h"
#include "platform/linux/XdgStores.h"
#include "stores/Settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto parsed = qv::JsonFileDefaults::parse(bytes);
  auto defaults = std::make_shared<qv::MemoryDefaults>();
  if (parsed) {
    for (auto it = parsed->begin(); it != parsed->end(); ++it) defaults->values[it.key()] = it.value();
  }
  qv::Settings settings(defaults, std::make_shared<qv::FakeLoginItems>());
  (void)qv::Settings::words(settings.vocabulary.get());
  (void)settings.engineReady();
  if (!qv::triggerKeyFromRaw(qv::rawValue(settings.trigger.get()))) std::abort();
  return 0;
}
