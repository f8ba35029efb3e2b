#pragma once

// EnvGuard gives a test control over the process environment: it sets or
// unsets variables for the test's duration and puts every variable it
// touched back as it was when it goes out of scope.
//
//   testsupport::EnvGuard env(testsupport::EnvGuard::Start::kWithoutApp);
//   env.Set("APP_SERVER_PORT", "9090");
//   env.Unset("APP_ENV");
//   env.SetZone("Asia/Shanghai");  // TZ, applied at once
//
// Not thread-safe: the environment is shared by the whole process.

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class EnvGuard {
 public:
  enum class Start {
    kAsIs,        // keep the environment as it is
    kWithoutApp,  // unset every APP_* variable first, so a test sees only its own
  };

  explicit EnvGuard(Start start = Start::kAsIs) {
    if (start == Start::kWithoutApp) {
      std::vector<std::string> names;
      for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string pair = *entry;
        if (pair.rfind("APP_", 0) == 0) names.push_back(pair.substr(0, pair.find('=')));
      }
      for (const std::string& name : names) Unset(name);
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    if (saved_.count("TZ") != 0) ::tzset();
  }

  void Set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
  }
  // Sets the process's local time zone (TZ) and makes the C library read
  // it again.
  void SetZone(const std::string& zone) {
    Set("TZ", zone);
    ::tzset();
  }

 private:
  // Remembers the value from before the first change only.
  void save(const std::string& name) {
    if (saved_.count(name) != 0) return;
    const char* value = ::getenv(name.c_str());
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }

  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace testsupport
