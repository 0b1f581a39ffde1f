#pragma once
// Runs the built vcamd with its standard output and standard error on separate pipes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace vcam::testing {

class Process {
 public:
  // argv0 is what the child sees as its invocation name; `nofile`, when given, is the
  // descriptor limit it starts under.
  explicit Process(std::vector<std::string> args, std::string argv0 = "vcamd",
                   const rlimit* nofile = nullptr) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    std::vector<std::string> all{std::move(argv0)};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      if (nofile && setrlimit(RLIMIT_NOFILE, nofile) != 0) _exit(127);
      execv(VCAMD_BINARY, argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
  }
  ~Process() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (outFd_ >= 0) close(outFd_);
    if (errFd_ >= 0) close(errFd_);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void signal(int sig) const { kill(pid_, sig); }
  pid_t pid() const { return pid_; }

  // Closes our end of the child's standard output, as a reader that goes away would.
  void closeStdout() {
    if (outFd_ >= 0) close(outFd_);
    outFd_ = -1;
  }

  // Read until standard output (or error) contains `marker` (true) or both pipes are closed.
  bool readStdoutUntil(const std::string& marker) { return readUntil(out, marker); }
  bool readStderrUntil(const std::string& marker) { return readUntil(err, marker); }

  // Reads both pipes to the end and returns the wait status.
  int wait() {
    while (pump()) {
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }

  std::string out, err;

 private:
  bool readUntil(const std::string& sink, const std::string& marker) {
    while (sink.find(marker) == std::string::npos) {
      if (!pump()) return sink.find(marker) != std::string::npos;
    }
    return true;
  }

  // One blocking round of reading; false once both pipes are closed.
  bool pump() {
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    if (outFd_ < 0 && errFd_ < 0) return false;
    if (poll(fds, 2, -1) < 0) return false;
    readInto(fds[0], outFd_, out);
    readInto(fds[1], errFd_, err);
    return outFd_ >= 0 || errFd_ >= 0;
  }
  static void readInto(const pollfd& p, int& fd, std::string& sink) {
    if (fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) return;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      sink.append(buf, static_cast<std::size_t>(n));
    } else {
      close(fd);
      fd = -1;
    }
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int outFd_ = -1, errFd_ = -1;
};

struct Result {
  int status;
  std::string out, err;
};

inline Result runVcamd(std::vector<std::string> args, std::string argv0 = "vcamd") {
  Process p(std::move(args), std::move(argv0));
  const int status = p.wait();
  return {status, std::move(p.out), std::move(p.err)};
}

inline int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace vcam::testing
