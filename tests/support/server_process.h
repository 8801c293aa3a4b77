// Runs the orrery binary as a black box in a fresh working directory, for
// end-to-end tests. The process is killed and the directory removed when
// the object goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orrery::testing {

class ServerProcess {
 public:
  // Makes the directory. With a config, writes it as config.yaml there with
  // every "${PORT}" replaced by Port() (a port that was free just now).
  explicit ServerProcess(std::optional<std::string> config = std::nullopt);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  const std::string& Dir() const { return dir_; }
  uint16_t Port() const { return port_; }
  // Writes (or replaces) a file in the directory.
  void WriteFile(const std::string& name, const std::string& content) const;

  // Starts the binary (ORRERY_BINARY, else the build's orrery) in Dir(),
  // standard output and error going to files; extra "NAME=value" entries are
  // added to the environment. False when it cannot be started.
  bool Start(const std::vector<std::string>& extraEnv = {});
  // Descriptor limits (soft, hard) the next Start sets in the child before it
  // runs the binary.
  void LimitDescriptors(uint64_t soft, uint64_t hard) { descriptorLimit_ = std::make_pair(soft, hard); }
  // Waits for the banner on standard output and for the port to accept a
  // connection. False when the process ends first or the time runs out.
  bool WaitReady(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Waits for the process to end: its exit status, 128 + signal when a signal
  // ended it, nullopt when it is still running at the end of the time.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool Running();
  void Kill(int signal = SIGKILL);

  std::string Stdout() const;
  std::string Stderr() const;
  pid_t Pid() const { return pid_; }

  static std::string BinaryPath();
  static uint16_t FreePort();

 private:
  std::string dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
  std::optional<std::pair<uint64_t, uint64_t>> descriptorLimit_;
};

}  // namespace orrery::testing
