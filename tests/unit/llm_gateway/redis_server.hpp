// A real redis-server for tests: started on a free loopback port with a password
// and no persistence, stopped (and startable again on the same port) at will.
#pragma once
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tw::testing {

// Owns one child process. pid_ is above zero while there is a child to stop and -1 otherwise; the
// port and password stay the same across Stop and Start, so url() remains valid after a restart.
class RedisServer {
 public:
  explicit RedisServer(std::string password = "test-secret") : password_(std::move(password)) {
    port_ = freePort();
    Start();
  }
  ~RedisServer() { Stop(); }

  int port() const { return port_; }
  const std::string& password() const { return password_; }
  std::string url() const { return "redis://:" + password_ + "@127.0.0.1:" + std::to_string(port_) + "/0"; }

  void Start() {
    // A second Start while the child runs does nothing.
    if (pid_ > 0) return;
    std::string port = std::to_string(port_);
    // The empty --save value turns snapshots off, and with the append-only file off too, a restart
    // begins with no keys.
    std::vector<std::string> args{"redis-server", "--port", port, "--bind", "127.0.0.1", "--save", "",
                                  "--appendonly", "no", "--requirepass", password_, "--dir", "/tmp",
                                  "--loglevel", "warning"};
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      // execvp finds the end of the arguments by this null pointer.
      argv.push_back(nullptr);
      freopen("/dev/null", "w", stdout);
      execvp("redis-server", argv.data());
      // Reached only if execvp failed. _exit ends the child without running the exit handlers and
      // static destructors it inherited from the test program.
      _exit(127);
    }
    // Up to 200 tries with 25 ms between them, about 5 seconds of sleep in total. connect() also
    // logs in, so success means that the server answers commands and not just that the port is
    // open.
    for (int i = 0; i < 200; ++i) {
      if (redisContext* c = connect()) {
        redisFree(c);
        return;
      }
      int status = 0;
      // Notices a child that ended early, for example because the program was not found, without
      // using up all the tries. The child is reaped by this call, so pid_ is cleared to keep Stop
      // from signalling a number that may be in use again.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("redis-server did not start (run scripts/install-deps)");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    throw std::runtime_error("redis-server did not answer");
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    // Waits until the process is really gone, which leaves no zombie and frees the port for the
    // next Start.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // One command on a fresh logged-in connection; the reply as text ("" for nil),
  // integers in decimal.
  std::string Command(const std::vector<std::string>& args) {
    redisContext* c = connect();
    if (!c) throw std::runtime_error("redis-server not reachable");
    std::vector<const char*> argv;
    // Explicit lengths let an argument hold blanks or zero bytes.
    std::vector<size_t> lens;
    for (auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    auto* r = static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(args.size()), argv.data(), lens.data()));
    std::string out;
    // A null reply means that the connection failed; it gives "" just as nil does. An error reply
    // gives its message.
    if (r) {
      if (r->type == REDIS_REPLY_INTEGER) out = std::to_string(r->integer);
      else if (r->str) out.assign(r->str, r->len);
      freeReplyObject(r);
    }
    redisFree(c);
    return out;
  }

 private:
  static int freePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in a is zero, so the kernel picks a free one, which getsockname then reads back in
    // network byte order.
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
  }

  // Returns a logged-in connection that the caller must free, or null on any failure.
  redisContext* connect() {
    // 200000 microseconds, so one try to connect takes at most 0.2 s.
    timeval tv{0, 200000};
    redisContext* c = redisConnectWithTimeout("127.0.0.1", port_, tv);
    // hiredis reports a failure either as null or as a context with err set; the latter still has
    // to be freed.
    if (!c || c->err) {
      if (c) redisFree(c);
      return nullptr;
    }
    auto* r = static_cast<redisReply*>(redisCommand(c, "AUTH %s", password_.c_str()));
    bool ok = r && r->type != REDIS_REPLY_ERROR;
    if (r) freeReplyObject(r);
    if (!ok) {
      redisFree(c);
      return nullptr;
    }
    return c;
  }

  std::string password_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tw::testing
