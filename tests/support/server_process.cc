/*
 * Launches a server binary in its own temporary directory and follows it through waitpid and two
 * capture files. The constructor fixes the directory and port, Start forks the child with its
 * output sent to that directory, and WaitReady polls until the server accepts connections. Running
 * is the one place that reaps the child; WaitReady, WaitExit and Kill go through it, so they share
 * the status it keeps in exitStatus_.
 */
#include "support/server_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/http_client.h"

extern char** environ;

namespace orrery::testing {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

std::string ServerProcess::BinaryPath() {
  if (const char* env = std::getenv("ORRERY_BINARY"); env != nullptr && *env != '\0') return env;
  return ORRERY_DEFAULT_BINARY;
}

// Binding to port 0 makes the kernel pick an unused port, which getsockname reads back. The socket
// is closed again so that the server can bind the number; 0 means no port was found.
uint16_t ServerProcess::FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

ServerProcess::ServerProcess(std::optional<std::string> config) {
  std::string pattern = (std::filesystem::temp_directory_path() / "orrery-proc.XXXXXX").string();
  // mkdtemp fills in the X characters in place, so it needs a writable, NUL-terminated copy. If it
  // fails, dir_ stays empty and the destructor removes nothing.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) != nullptr) dir_ = buf.data();
  port_ = FreePort();
  if (config) {
    std::string text = *config;
    const std::string key = "${PORT}";
    // Each search restarts at the front; the loop ends because the digits put in never contain the
    // key.
    for (size_t p; (p = text.find(key)) != std::string::npos;) text.replace(p, key.size(), std::to_string(port_));
    WriteFile("config.yaml", text);
  }
}

ServerProcess::~ServerProcess() {
  Kill(SIGKILL);
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

void ServerProcess::WriteFile(const std::string& name, const std::string& content) const {
  std::ofstream out(dir_ + "/" + name, std::ios::binary | std::ios::trunc);
  out << content;
}

bool ServerProcess::Start(const std::vector<std::string>& extraEnv) {
  const std::string binary = BinaryPath();
  const std::string outPath = dir_ + "/stdout.txt";
  const std::string errPath = dir_ + "/stderr.txt";
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
  for (const auto& e : extraEnv) envStore.push_back(e);
  std::vector<char*> envp;
  // These pointers refer to the strings in envStore, so it must not grow after this point.
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv{const_cast<char*>(binary.c_str()), nullptr};

  pid_t pid = fork();
  if (pid < 0) return false;
  // The parent has no view of failures in here: Start still returns true, and they surface as exit
  // status 127. _exit keeps the child from running exit handlers or flushing stdio buffers copied
  // from the parent.
  if (pid == 0) {
    if (chdir(dir_.c_str()) != 0) _exit(127);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0) _exit(127);
    dup2(out, 1);
    dup2(err, 2);
    if (descriptorLimit_) {
      const rlimit lim{descriptorLimit_->first, descriptorLimit_->second};
      if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(127);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  pid_ = pid;
  exitStatus_.reset();
  return true;
}

bool ServerProcess::Running() {
  if (pid_ < 0 || exitStatus_) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  if (r == pid_) {
    // For example, a child ended by SIGKILL (9) is stored as 137.
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } else {
    exitStatus_ = -1;
  }
  return false;
}

bool ServerProcess::WaitReady(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!Running()) return false;
    if (Stdout().find("Starting CalDAV server on") != std::string::npos) {
      HttpClient probe(port_);
      if (probe.Connected()) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<int> ServerProcess::WaitExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A process that was never started gives nullopt too, since no status was stored.
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exitStatus_;
}

void ServerProcess::Kill(int signal) {
  if (!Running()) return;
  ::kill(pid_, signal);
  // Only SIGKILL is waited for; after other signals the caller uses WaitExit. The destructor
  // relies on this wait so that the child has ended before its directory is removed.
  if (signal == SIGKILL) WaitExit(std::chrono::seconds(10));
}

std::string ServerProcess::Stdout() const { return readFile(dir_ + "/stdout.txt"); }
std::string ServerProcess::Stderr() const { return readFile(dir_ + "/stderr.txt"); }

}  // namespace orrery::testing
