// Environment variables set or unset for one test and put back as they were
// when the test is done.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace radu::test_support {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Sets `name` to `value` (unsets it for nullopt) at once.
  ScopedEnv(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Sets `name` to `value`, or unsets it for nullopt; the value it had
  // before the first change is what the destructor restores.
  void set(const std::string& name, const std::optional<std::string>& value);
  // Unsets every proxy variable the HTTP client reads.
  void clear_proxies();

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace radu::test_support
