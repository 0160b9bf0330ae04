/*
 * Saves each variable's value before its first change, then on destruction sets back a saved value
 * or unsets a variable that was absent.
 */
#include "support/env.hpp"

#include <stdlib.h>

namespace radu::test_support {

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
}

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
  // Only the first change of a name is saved, so later sets cannot overwrite the value to restore.
  if (!saved_.contains(name)) {
    const char* old = ::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value) ::setenv(name.c_str(), value->c_str(), 1);
  else ::unsetenv(name.c_str());
}

void ScopedEnv::clear_proxies() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"})
    set(name, std::nullopt);
}

}  // namespace radu::test_support
