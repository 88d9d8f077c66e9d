/*
 * Keeps one Unix stream connection at a time between two local agents and runs a list of functions
 * on it, one task per function. ConnectAgents builds a Link and gives its Run to a starter; Run
 * accepts or dials and passes each connection to Serve. Serve shuts the previous connection, waits
 * for its functions to return, then starts those still listed; RunFunction turns their exit codes
 * into the next step. A separate watcher task waits for a stop from the caller or from within,
 * wakes what is blocked and closes exit_completed last.
 */
#include "runtime/agents/agents.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>

#include "core/gofmt.h"
#include "core/select.h"
#include "core/task.h"
#include "log/log.h"
#include "report/checkin.h"
#include "runtime/paths.h"
#include "supervise/robust.h"

namespace nv::runtime::agents {

namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

}  // namespace

// Close leaves the descriptor open, so its number cannot be reused for another file while a task
// is still reading from it.
Conn::~Conn() { ::close(fd_); }

Result<size_t> Conn::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    // A connection shut down by Close reads as the end of the stream.
    if (closed_.load()) return size_t{0};
    return Error("read unix: " + ErrnoText(errno));
  }
}

Error Conn::WriteAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t put = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (put < 0) {
      if (errno == EINTR) continue;
      return Error("write unix: " + ErrnoText(errno));
    }
    // send may take only part of the data: if 4 of 10 bytes go out, the loop continues with the
    // last 6. An error can therefore follow a partial write.
    data.remove_prefix(static_cast<size_t>(put));
  }
  return Error();
}

void Conn::Close() {
  // The flag is set before the shutdown, so a Read that fails because of the shutdown already
  // finds closed_ true.
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
}

namespace {

// Fills a Unix socket address; false when the path does not fit.
bool UnixAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The path must leave room for a terminating zero byte, which the memset has supplied; with the
  // 108-byte sun_path of Linux, 107 characters still fit.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// The directory part of a path, cleaned ("." when there is none).
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // The slash is kept so that a file directly under the root gives "/" and not an empty string:
  // "/ipc" yields "/", which Listen refuses, while "/a/b/ipc" yields "/a/b".
  return CleanPath(std::string_view(path).substr(0, slash + 1));
}

// Creates the directory and its missing parents with the given permissions.
Error MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Error("mkdir " + dir + ": not a directory");
  }
  // Parents come first: "/a/b/c" recurses to "/a/b" and then "/a", where the only slash is at
  // index 0 and the recursion ends.
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    Error parent = MkdirAll(dir.substr(0, slash), mode);
    if (!parent.ok()) return parent;
  }
  // EEXIST counts as success because another process may create the directory between the stat and
  // this call.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return Error("mkdir " + dir + ": " + ErrnoText(errno));
  }
  return Error();
}

// Held by shared_ptr, so a task and the list refer to the same entry; removed is read and written
// under the link's mu_.
struct FnEntry {
  CommFunc fn;
  bool removed = false;
};

// One link: the state its tasks share, all under mu.
class Link : public std::enable_shared_from_this<Link> {
 public:
  // The options are copied, but a given clock or check-in registry is kept by reference and must
  // outlive the link.
  Link(std::string path, std::string checkin_name, bool active, std::vector<CommFunc> functions,
       const LinkOptions& options)
      : path_(std::move(path)),
        checkin_name_(std::move(checkin_name)),
        active_(active),
        options_(options),
        clock_(options.clock ? *options.clock : RealClock()),
        checkins_(options.checkins ? *options.checkins : report::Default()),
        int_stop_(std::make_shared<MulticloseChan>(active ? "intActive" : "intPassive")),
        restart_(std::make_shared<MulticloseChan>(active ? "restartActive" : "restartPassive")) {
    for (auto& f : functions) fns_.push_back(std::make_shared<FnEntry>(FnEntry{std::move(f)}));
    closer_.exit_request = MakeSignal();
    closer_.exit_completed = MakeSignal();
    if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
      log::Fatalln("error creating link wake-up pipe:", ErrnoText(errno));
    }
  }
  ~Link() {
    ::close(wake_pipe_[0]);
    ::close(wake_pipe_[1]);
  }

  const LinkCloser& closer() const { return closer_; }

  void Record(const std::string& status, const std::string& event) {
    if (!checkin_name_.empty()) checkins_.Update(checkin_name_, status, event);
  }

  // The link task's body. Runs again after a panic; the watcher starts only once.
  void Run() {
    if (active_) {
      StartWatcherOnce();
      RunActive();
    } else {
      // Closes the listening socket on a normal return and also when an exception leaves Run; a
      // repeated Run then listens afresh through Listen.
      struct Listener {
        int fd;
        ~Listener() { ::close(fd); }
      } listener{Listen()};
      if (options_.listening) options_.listening();
      StartWatcherOnce();
      RunPassive(listener.fd);
    }
    std::lock_guard lock(mu_);
    // An exception skips this step, so the watcher keeps exit_completed open until a later Run
    // returns normally.
    loop_done_ = true;
    cv_.notify_all();
  }

 private:
  // Passive set-up; every failure is fatal.
  int Listen() {
    const std::string dir = DirOf(path_);
    if (dir == "." || dir.back() == '/') log::Fatalln("invalid socket path", path_);
    // A successful unlink proves the directory exists. On failure the directory is created if
    // missing; a file that could not be removed makes bind fail below.
    if (::unlink(path_.c_str()) != 0) {
      Error err = MkdirAll(dir, 0755);
      if (!err.ok()) log::Fatalln("error creating run dir:", err.message());
    }
    sockaddr_un addr;
    if (!UnixAddress(path_, addr)) {
      log::Fatalln(Sprintf("listen unix %s: bind: invalid argument", path_));
    }
    // Non-blocking, because a peer may be gone between poll and accept4: accept4 then returns
    // EAGAIN instead of blocking where the wake-up pipe is not watched.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) log::Fatalln(Sprintf("listen unix %s: socket: %s", path_, ErrnoText(errno)));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      log::Fatalln(Sprintf("listen unix %s: bind: %s", path_, ErrnoText(errno)));
    }
    // The mode is set before listening, so no other user can connect in between.
    if (::chmod(path_.c_str(), 0700) != 0) {
      log::Fatalln(Sprintf("chmod %s: %s", path_, ErrnoText(errno)));
    }
    if (::listen(fd, 16) != 0) {
      log::Fatalln(Sprintf("listen unix %s: listen: %s", path_, ErrnoText(errno)));
    }
    return fd;
  }

  void StartWatcherOnce() {
    {
      std::lock_guard lock(mu_);
      if (watcher_started_) return;
      watcher_started_ = true;
    }
    auto self = shared_from_this();
    Go("linkWatcher", [self] { self->Watch(); });
  }

  // The one place where a stop is carried out. Both sources lead here: the caller's exit_request,
  // and int_stop_, closed after a fatal code or when no function is left.
  void Watch() {
    std::optional<Unit> request;
    Select(OnRecv(*closer_.exit_request, request), OnReady(*int_stop_->Ch));
    std::unique_lock lock(mu_);
    // Set under mu_ before anything is woken, so a loop that wakes up and calls Stopping cannot
    // miss it.
    stopping_ = true;
    char one = 1;
    // The byte is never read back, so the pipe stays readable and a later poll returns at once
    // too.
    if (::write(wake_pipe_[1], &one, 1) < 0) {
      // The pipe is non-blocking and holds a byte already: the loop is woken either way.
    }
    wake_->Close();
    if (cur_) cur_->Close();
    if (prev_) prev_->Close();
    restart_->Close();
    // Waiting releases mu_, which RunFunction and Run need to report that they are done.
    cv_.wait(lock, [&] { return running_ == 0 && loop_done_; });
    lock.unlock();
    Record("Exited", "");
    closer_.exit_completed->Close();
  }

  bool Stopping() {
    std::lock_guard lock(mu_);
    return stopping_;
  }

  // Records an accept or dial failure, logs it sparsely and waits before the next try.
  void Failure(const char* what, const std::string& err) {
    Record("Error", err);
    // With the default of 240, failures_ is 0 on the first failure and 240 on the 241st, and both
    // are logged. A successful connection does not reset the count.
    if (options_.error_log_every <= 1 || failures_ % options_.error_log_every == 0) {
      log::Warnln(what, err);
    }
    failures_++;
    // Ends at the deadline or as soon as the watcher closes wake_, so a stop need not sit out the
    // delay.
    Select(SelectOptions{.clock = &clock_, .deadline = clock_.Now() + options_.retry_delay},
           OnReady(*wake_));
  }

  void RunPassive(int listener) {
    for (;;) {
      if (Stopping()) return;
      pollfd pfds[2] = {{listener, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
      if (::poll(pfds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        if (Stopping()) return;
        Failure("error accepting connection:", "poll: " + ErrnoText(errno));
        continue;
      }
      if (pfds[1].revents) continue;  // woken to stop
      // On Linux the accepted socket does not inherit the listener's non-blocking mode, so
      // Conn::Read can wait for data.
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        // Saved first, since the calls that follow may overwrite errno.
        int err = errno;
        if (Stopping()) return;
        Failure("error accepting connection:",
                Sprintf("accept unix %s: %s", path_, ErrnoText(err)));
        continue;
      }
      Record("OK", "");
      // Serve returns while its functions still run, so the loop is back in poll and a second peer
      // can replace the first.
      if (!Serve(std::make_shared<Conn>(fd))) return;
    }
  }

  void RunActive() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        if (cur_) cur_->Close();
        restart_->Close();
      }
      auto conn = DialUnix(path_);
      if (!conn) {
        if (Stopping()) return;
        Failure("error dialing connection:", conn.error().message());
        continue;
      }
      Record("OK", "");
      if (!Serve(*conn)) return;
      // One connection at a time: dial again once every function on it has returned.
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return running_ == 0; });
    }
  }

  // Makes conn the current connection and starts the functions on it. False when the link
  // is stopping or no function is left.
  bool Serve(std::shared_ptr<Conn> conn) {
    std::unique_lock lock(mu_);
    if (stopping_) {
      conn->Close();
      return false;
    }
    prev_ = cur_;
    // Published before the wait below, which releases mu_: a stop arriving meanwhile finds the new
    // connection in cur_ and closes it.
    cur_ = conn;
    if (prev_) prev_->Close();
    restart_->Close();
    auto restart = std::make_shared<MulticloseChan>(active_ ? "restartActive2" : "restartPassive2");
    restart_ = restart;
    // The functions still running on the previous connection end now that it is closed.
    cv_.wait(lock, [&] { return running_ == 0; });
    // Safe to shrink the list now that no function runs; stopping_ is tested again because it may
    // have changed during the wait.
    std::erase_if(fns_, [](const std::shared_ptr<FnEntry>& f) { return f->removed; });
    if (fns_.empty()) int_stop_->Close();
    if (stopping_ || fns_.empty()) {
      conn->Close();
      return false;
    }
    auto self = shared_from_this();
    for (const auto& f : fns_) {
      // Counted before the task starts and under mu_, so nobody can see zero while a function is
      // about to run.
      running_++;
      Go("commFunc", [self, f, conn, restart] { self->RunFunction(f, conn, restart); });
    }
    return true;
  }

  void RunFunction(const std::shared_ptr<FnEntry>& f, const std::shared_ptr<Conn>& conn,
                   const std::shared_ptr<MulticloseChan>& restart) {
    // Runs without mu_, so a function may block for as long as the connection lasts without
    // holding up the link.
    CommFuncExitcode code = f->fn(conn, restart->Ch);
    std::lock_guard lock(mu_);
    if (code == kCommFinished) {
      f->removed = true;
      bool all = true;
      // With two functions, the first finishing leaves all false, and the connection stays open
      // for the other.
      for (const auto& g : fns_) all = all && g->removed;
      if (all) int_stop_->Close();
    } else {
      conn->Close();
      // Uses the queue given to this function, not restart_, which Serve may already have replaced
      // for a newer connection.
      restart->Close();
      if (code != kCommDone) int_stop_->Close();
    }
    running_--;
    cv_.notify_all();
  }

  const std::string path_;
  const std::string checkin_name_;
  const bool active_;
  const LinkOptions options_;
  Clock& clock_;
  report::Checkins& checkins_;
  LinkCloser closer_;
  int wake_pipe_[2] = {-1, -1};
  const std::shared_ptr<Signal> wake_ = MakeSignal();  // closed when stopping
  uint64_t failures_ = 0;                              // the link task's own

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool loop_done_ = false;
  bool watcher_started_ = false;
  int running_ = 0;
  std::shared_ptr<Conn> cur_, prev_;
  std::shared_ptr<MulticloseChan> int_stop_;
  std::shared_ptr<MulticloseChan> restart_;
  std::vector<std::shared_ptr<FnEntry>> fns_;
};

}  // namespace

Result<std::shared_ptr<Conn>> DialUnix(const std::string& path) {
  sockaddr_un addr;
  if (!UnixAddress(path, addr)) return Error("dial unix " + path + ": connect: invalid argument");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error("dial unix " + path + ": socket: " + ErrnoText(errno));
  for (;;) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    if (errno == EINTR) continue;
    // close may change errno, so the connect error is kept for the message.
    int err = errno;
    ::close(fd);
    return Error("dial unix " + path + ": connect: " + ErrnoText(err));
  }
  return std::make_shared<Conn>(fd);
}

LinkCloser ConnectAgents(const std::string& path, const std::string& checkin_name, bool active,
                         Starter starter, std::vector<CommFunc> functions,
                         const LinkOptions& options) {
  // Returns before a Link exists, so no check-in is recorded; exit_request is still a real queue
  // the caller may close.
  if (functions.empty()) {
    LinkCloser closer{MakeSignal(), MakeSignal()};
    closer.exit_completed->Close();
    return closer;
  }
  auto link = std::make_shared<Link>(path, checkin_name, active, std::move(functions), options);
  link->Record("Started", "");
  if (!starter) {
    // The task holds a reference to the Link, which keeps it alive although the returned closer
    // carries only the two queues.
    starter = [](std::function<void()> task) {
      Go("connectAgents", [task = std::move(task)] {
        try {
          (void)supervise::Run(task);
        } catch (const supervise::GiveUp& e) {
          supervise::DieOfPanic(e.message(), e.stack());
        }
      });
    };
  }
  starter([link] { link->Run(); });
  return link->closer();
}

std::string SnifferSocketPath(const std::string& run_dir, const std::string& name, uint64_t host) {
  std::string joined = run_dir.empty() ? "" : run_dir + "/";
  // An empty run_dir gives a relative path: name "a" and host 7 yield "a_7/ipc".
  joined += Sprintf("%s_%d", name, host) + "/ipc";
  return CleanPath(joined);
}

LinkCloser ConnectToSniffer(const std::string& run_dir, const std::string& name, uint64_t host,
                            std::vector<CommFunc> functions) {
  return ConnectAgents(
      SnifferSocketPath(run_dir, name, host), "connectToSniffer", false,
      [](std::function<void()> task) { supervise::GoRobust("connectToSniffer", std::move(task)); },
      std::move(functions));
}

}  // namespace nv::runtime::agents
