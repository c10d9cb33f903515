#pragma once
// The process-wide status-change signal. Whatever changes something the front end shows raises
// it; the one consumer (the status publisher) waits on it, assembles the status anew and pushes
// it when it differs. Beside it sits the credentials-changed flag, so that the consumer reads
// the stored credentials again only after the vault changed.
#include <atomic>

#include "base/notifier.hpp"

namespace tessaryn {

struct StatusChangeNotifier {
  // Notify-one; at most one wake-up stays pending while nobody waits.
  Notifier notifier;
  // Starts set, so the consumer's first pass reads the credentials.
  std::atomic<bool> credentials_changed{true};
};

// The process's notifier, created on first use (thread-safe) and never destroyed.
StatusChangeNotifier& init_status_change_notifier();

// One wake-up for the consumer; any thread, never blocks.
void notify_status_changed();
void notify_status_changed(StatusChangeNotifier& signal);

// Sets the credentials-changed flag, then gives one wake-up.
void notify_credentials_changed();
void notify_credentials_changed(StatusChangeNotifier& signal);

// The consumer's side: reads and clears the flag in one step.
bool take_credentials_changed();
bool take_credentials_changed(StatusChangeNotifier& signal);

}  // namespace tessaryn
