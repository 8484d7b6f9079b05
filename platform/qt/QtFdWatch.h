#pragma once

#include <QSocketNotifier>
#include <functional>
#include <memory>

namespace qv {

// Watches a file descriptor on the Qt loop: `readable` runs whenever it can be read, until the
// returned handle is dropped. What X11Display wants for its connection's socket.
inline std::shared_ptr<void> watchFd(int fd, std::function<void()> readable) {
  auto notifier = std::make_shared<QSocketNotifier>(fd, QSocketNotifier::Read);
  QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(),
                   [readable = std::move(readable)] { readable(); });
  return notifier;
}

}  // namespace qv
