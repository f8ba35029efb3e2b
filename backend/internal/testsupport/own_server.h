#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "internal/config/config.h"
#include "internal/testsupport/shell.h"

namespace testsupport {

// A throwaway server of a test's own (tools/mariadb.sh), which the test may
// stop (SIGSTOP) or end without disturbing the tests that share the suite's
// server.
class OwnServer {
 public:
  // Starts it; an empty optional (with the reason) when it cannot.
  static std::optional<OwnServer> Start(const std::string& toolsDir, std::string& why) {
    auto r = RunShell("bash -c " + ShellQuote("source " + toolsDir +
                                              "/mariadb.sh && start_mariadb mysql8 && printf "
                                              "'%s\\n' \"$APP_DATABASE_PORT\" "
                                              "\"$APP_DATABASE_PASSWORD\" \"$mariadb_pid\" "
                                              "\"$mariadb_base\""));
    std::istringstream in(r.out);
    OwnServer s;
    std::string port, pid;
    if (r.status != 0 || !(in >> port >> s.cfg.Password >> pid >> s.base)) {
      why = "start a server of its own: " + r.err;
      return std::nullopt;
    }
    s.pid = static_cast<pid_t>(std::stol(pid));
    s.cfg.Host = "127.0.0.1";
    s.cfg.Port = std::stoll(port);
    s.cfg.Name = "seed_pet_doctor";
    s.cfg.User = "seed";
    s.cfg.MaxIdleConnections = 2;
    s.cfg.MaxOpenConnections = 4;
    return s;
  }
  OwnServer(OwnServer&& o) noexcept : cfg(o.cfg), pid(o.pid), base(o.base) { o.pid = -1; }
  ~OwnServer() {
    if (pid <= 0) return;
    ::kill(pid, SIGCONT);
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 300 && ::kill(pid, 0) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(pid, SIGKILL);
    std::error_code ignored;
    std::filesystem::remove_all(base, ignored);
  }

  config::DatabaseConfig cfg;
  pid_t pid = -1;
  std::string base;

 private:
  OwnServer() = default;
};

}  // namespace testsupport
