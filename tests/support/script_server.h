// A scripted HTTP(S) server on 127.0.0.1 for the outgoing client and the catalog: every
// request target is answered by a script of raw steps (bytes at once or one at a time,
// pauses, generated bulk bytes, a hold until the test releases it, a reset), so tests can
// send split heads, chunked and oversized answers, redirects, early closes and 404s.
// Every request it receives is recorded. With a certificate and key it speaks TLS (the
// test CA of make_test_certs.sh). One thread per connection; all joined when destroyed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct orv_tls_server;
struct orv_tls_conn;

namespace testsupport {

struct Step {
  enum class Kind { send, drip, pause, pattern, hold, reset };
  Kind kind = Kind::send;
  std::string bytes;  // send, drip
  std::size_t n = 0;  // pause: milliseconds; pattern: byte count
};
using Script = std::vector<Step>;

Step send(std::string bytes);
Step drip(std::string bytes);    // one byte per write
Step pause(std::size_t ms);
Step pattern(std::size_t n);     // n bytes of patternByte(0..n-1), written in 64 KiB pieces
Step hold();                     // waits until release() (or the server ends)
Step reset();                    // ends the connection with a reset instead of a close (plain only)

// The bulk body bytes; tests compare downloaded files with them.
char patternByte(std::uint64_t i);
std::string patternBytes(std::size_t n);

// Whole answers.
Script okBody(const std::string& body);                 // 200 with Content-Length
Script okPattern(std::size_t n);                        // 200, Content-Length n, pattern bytes
Script chunkedBody(const std::vector<std::string>& chunks, bool final_chunk = true);
Script redirect(const std::string& location, int status = 302);
Script statusOnly(int status);                          // an empty body with Content-Length 0

class ScriptServer {
 public:
  ScriptServer();  // plain HTTP
  ScriptServer(const std::string& cert_path, const std::string& key_path);  // HTTPS
  ~ScriptServer();
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>", or "https://localhost:<port>" (the name the test
  // certificate verifies for).
  std::string base() const;

  // The script for an exact request target (path and query); unknown targets get 404.
  void on(const std::string& target, Script script);
  // Opens every hold, now and later.
  void release();

  struct Seen {
    std::string method, target, head, body;
  };
  std::vector<Seen> seen() const;
  std::vector<std::string> targets() const;
  // Accepted connections (TLS: handshakes that succeeded or failed alike).
  std::size_t connections() const;

 private:
  void start();
  void acceptLoop();
  void serve(int fd);
  void runScript(int fd, orv_tls_conn* conn, const Script& script);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  orv_tls_server* tls_ = nullptr;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  bool stopping_ = false;
  std::map<std::string, Script> scripts_;
  std::vector<Seen> seen_;
  std::size_t connections_ = 0;
  std::vector<std::thread> workers_;
  std::set<int> live_;  // sockets being served, shut down when the server ends
};

}  // namespace testsupport
