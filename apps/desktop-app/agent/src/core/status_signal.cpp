#include "core/status_signal.hpp"

namespace tessaryn {

StatusChangeNotifier& init_status_change_notifier() {
  // Never destroyed: raisers on other threads may still signal while the process ends.
  static StatusChangeNotifier* const signal = new StatusChangeNotifier();
  return *signal;
}

void notify_status_changed(StatusChangeNotifier& signal) { signal.notifier.notify_one(); }

void notify_status_changed() { notify_status_changed(init_status_change_notifier()); }

void notify_credentials_changed(StatusChangeNotifier& signal) {
  // The flag is set before the wake-up, so the pass that the wake-up starts sees it.
  signal.credentials_changed.store(true);
  signal.notifier.notify_one();
}

void notify_credentials_changed() { notify_credentials_changed(init_status_change_notifier()); }

bool take_credentials_changed(StatusChangeNotifier& signal) {
  return signal.credentials_changed.exchange(false);
}

bool take_credentials_changed() { return take_credentials_changed(init_status_change_notifier()); }

}  // namespace tessaryn
