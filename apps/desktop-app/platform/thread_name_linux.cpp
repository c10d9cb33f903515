/*
 * Names the calling thread with pthread_setname_np, keeping only the first 15 bytes of the name,
 * as the kernel stores no more.
 */
#include "platform/thread_name.hpp"

#include <pthread.h>

#include <string>

namespace tessaryn::platform {

void set_current_thread_name(std::string_view name) {
  constexpr std::size_t kernel_limit = 15;
  const std::string cut(name.substr(0, kernel_limit));
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace tessaryn::platform
