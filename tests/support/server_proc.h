// The built server program as a child process, for tests that start it as a user would:
// its two output streams collected while it runs, plain requests to its loopback port,
// and a generated tiny model for it to serve.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/tmpdir.h"

namespace testsupport {

// build/orvandel.
std::string serverBinary();

// A started server process with its two output streams. The destructor kills a process
// that is still running.
class ServerProc {
 public:
  // Starts the binary in `cwd` with the arguments; ORV_ALLOW_STUB is removed from the
  // environment unless `allow_stub_env` gives it a value, and every (name, value) of
  // `env` is set. With `stdout_closed` nobody reads standard output: every write to it
  // fails.
  ServerProc(const std::string& cwd, const std::vector<std::string>& args,
             std::optional<std::string> allow_stub_env = std::nullopt, bool stdout_closed = false,
             const std::vector<std::pair<std::string, std::string>>& env = {});
  ~ServerProc();
  ServerProc(const ServerProc&) = delete;
  ServerProc& operator=(const ServerProc&) = delete;

  // Reads output until the process ends or standard output holds `marker`, at most `limit`.
  // True when the marker showed up while the process was still running.
  bool waitFor(std::string_view marker, std::chrono::milliseconds limit = std::chrono::seconds(60));
  // The exit status once the process has ended by itself, waiting at most `limit`.
  std::optional<int> exitStatus(std::chrono::milliseconds limit = std::chrono::seconds(60));

  std::string out, err;

 private:
  void drain();
  bool reap();

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  std::optional<int> status_;
};

// A loopback port that was free a moment ago.
int freePort();

// One request on a fresh connection to 127.0.0.1:port: the status code (-1 without an
// answer) and the whole answer, head included.
std::pair<int, std::string> roundTrip(int port, const std::string& req);
std::pair<int, std::string> get(int port, const std::string& path);
std::pair<int, std::string> post(int port, const std::string& path, const std::string& body);

// A generated tiny hybrid model at models/tiny.gguf under `dir` (orvandel-mkmodel).
bool writeTinyModel(const TmpDir& dir);

}  // namespace testsupport
