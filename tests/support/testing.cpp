/*
 * Helpers shared by the tests cover a temporary directory that deletes itself, lookups in two data
 * sets, whole-file reads and writes, child-process runs and threads that start together.
 * RunProgram builds the child's environment with ChildEnvironment and spawns the program with its
 * standard streams on three pipes. One poll loop then drains stdout and stderr while feeding stdin
 * without blocking, so a child that fills an output pipe cannot stall against a parent still
 * writing its input. RunDovrane only puts the binary path in front of the arguments.
 */
#include "support/testing.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace dovrane::testing {

TempDir::TempDir() {
  // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable buffer
  // ending in exactly those six characters.
  std::string tmpl = (std::filesystem::temp_directory_path() / "dovrane-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload is used because a destructor must not throw; a failed removal is
  // silently ignored.
  std::filesystem::remove_all(path_, ec);
}

std::string DataSetName(DataSet set) { return set == DataSet::kFixtures ? "Fixtures" : "Shared"; }

std::filesystem::path Fixture(std::string_view rel) {
  return std::filesystem::path(DOVRANE_SOURCE_DIR) / "tests" / "data" / rel;
}

std::optional<std::filesystem::path> Testdata(std::string_view rel) {
  // Read at run time, so that one build can run with the shared test data
  // out of reach (an empty or missing folder) to show the suite stands alone.
  const char* dir = std::getenv("DOVRANE_TESTDATA");
  // An empty DOVRANE_TESTDATA counts as unset and falls back to the built-in folder.
  std::filesystem::path p = std::filesystem::path(dir && *dir ? dir : DOVRANE_TESTDATA_DIR) / rel;
  if (!std::filesystem::exists(p)) return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> DataFile(DataSet set, std::string_view rel) {
  // Only shared data goes through Testdata and its environment override; fixtures always come from
  // the source tree.
  if (set == DataSet::kShared) return Testdata(rel);
  std::filesystem::path p = Fixture(rel);
  if (!std::filesystem::exists(p)) return std::nullopt;
  return p;
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  // No error is reported: a file that cannot be opened reads as an empty string.
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::filesystem::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

const char* DovraneBinary() { return DOVRANE_BINARY; }

std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> merged;
  // Entries without '=' are dropped.
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) {
    // An empty value means removal, so a variable cannot be handed to the child set to the empty
    // string.
    if (v.empty()) merged.erase(k);
    else merged[k] = v;
  }
  std::vector<std::string> out;
  // Iterating the std::map gives the child its environment sorted by key.
  for (auto& [k, v] : merged) out.push_back(k + "=" + v);
  return out;
}

ProcResult RunProgram(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env, const std::string& cwd,
                      const std::string& stdinText) {
  std::vector<std::string> envStrings = ChildEnvironment(env);
  std::vector<char*> envp, args;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // The strings are copied because posix_spawn wants char* pointers, which data() of the const
  // input cannot give.
  std::vector<std::string> argCopy = argv;
  for (auto& s : argCopy) args.push_back(s.data());
  args.push_back(nullptr);

  int inPipe[2], outPipe[2], errPipe[2];
  // If a pipe cannot be made, the default result comes back with status -1 and no output.
  if (pipe(inPipe) || pipe(outPipe) || pipe(errPipe)) return {};
  // posix_spawn, not fork: a sanitized test process maps terabytes of shadow
  // memory, and fork copies its page tables for every child it starts.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  // Once the dup2 actions have run, the child closes the original pipe ends. Otherwise it would
  // hold the write end of its own stdin and never read EOF.
  for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
    posix_spawn_file_actions_addclose(&actions, fd);
  // An empty cwd leaves the child in this process's directory.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  // posix_spawnp returns an error number rather than setting errno, and it searches PATH when
  // args[0] has no slash.
  int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) close(fd);
    ProcResult r;
    r.status = 127;  // as a shell reports a program it could not start
    r.err = std::string("cannot start ") + args[0] + ": " + std::strerror(spawned);
    return r;
  }
  // The parent drops the child's ends, so EOF on stdout and stderr arrives once the child side
  // closes them.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  size_t written = 0;
  // With no input, stdin is closed at once and the child reads EOF. Otherwise it is made
  // non-blocking, so a full pipe gives a short write instead of freezing the loop while outputs go
  // unread.
  if (stdinText.empty()) {
    close(inPipe[1]);
    inPipe[1] = -1;
  } else {
    fcntl(inPipe[1], F_SETFL, O_NONBLOCK);
  }
  ProcResult r;
  pollfd fds[3] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}, {inPipe[1], POLLOUT, 0}};
  // Counts the output pipes still open; the loop ends when both reach EOF, whether or not all
  // input was written.
  int open = 2;
  char buf[65536];
  while (open > 0) {
    // The stdin slot is last, so dropping it means polling only the first two.
    int nfds = inPipe[1] >= 0 ? 3 : 2;
    if (poll(fds, nfds, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP is included because at hangup read returns 0, which retires that slot; a negative
      // fd is then ignored by poll.
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP))) {
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open;
        } else {
          (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
        }
      }
    }
    if (inPipe[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write(inPipe[1], stdinText.data() + written, stdinText.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // A write error ends input early, and the child then sees EOF.
      if (n < 0 || written == stdinText.size()) {
        close(inPipe[1]);
        inPipe[1] = -1;
      }
    }
  }
  // Input may still be open when both outputs closed before the child took all of stdinText.
  if (inPipe[1] >= 0) close(inPipe[1]);
  int st = 0;
  waitpid(pid, &st, 0);
  // Death by signal maps to 128 plus the signal number as a shell reports it, e.g. SIGKILL (9)
  // gives 137.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

ProcResult RunDovrane(const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env, const std::string& cwd,
                      const std::string& stdinText) {
  std::vector<std::string> argv = {DovraneBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, env, cwd, stdinText);
}

void RunTogether(int n, const std::function<void(int)>& fn) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      // Each thread spins until all n have started, so the fn calls begin together instead of
      // being staggered by thread creation.
      ++ready;
      while (ready < n) std::this_thread::yield();
      fn(i);
    });
  // The threads capture ready and n by reference, which holds because every thread is joined
  // before the function returns.
  for (auto& t : threads) t.join();
}

}  // namespace dovrane::testing
