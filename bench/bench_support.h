// Timing and set-up shared by the in-process benchmarks. Each program defines
// kBenchName, the prefix of its error messages.
#pragma once

#include <crypt.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/parallel.h"

namespace orrery::bench {

extern const char* const kBenchName;

using Clock = std::chrono::steady_clock;

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", kBenchName, what.c_str());
  std::exit(1);
}

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline double timed(const std::function<void()>& f, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    times.push_back(seconds(Clock::now() - t0));
  }
  return median(times);
}

// One bcrypt comparison at cost 10: what the gate spends on every request.
inline double bcryptOnce(const std::string& password, int runs) {
  auto data = std::make_unique<crypt_data>();
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", 10, nullptr, 0, setting, sizeof setting) == nullptr) die("gensalt");
  const std::string hash = crypt_r(password.c_str(), setting, data.get());
  return timed([&] {
    const char* out = crypt_r(password.c_str(), hash.c_str(), data.get());
    if (out == nullptr || hash != out) die("bcrypt mismatch");
  }, runs);
}

// The server's own executor, shared by the store and the protocol layer.
inline WorkerPool& executor() {
  static WorkerPool pool(WorkerPool::DefaultSize());
  return pool;
}

}  // namespace orrery::bench
