#pragma once
// Runs a program as a child process, without a shell, and collects its
// standard output and exit code.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

namespace testsupport {

// Where the child's standard streams go.
struct Redirect {
  std::string input;           // file read as standard input; empty: /dev/null
  std::string outputFile;      // file (created 0600) for standard output; empty: collected
  bool errorToOutput = false;  // standard error joins standard output; otherwise discarded
};

// Runs args[0] (searched on PATH unless it holds a slash) with the other
// arguments. Standard output is collected into output (when it is not sent to
// a file). Answers the exit code, or -1 when the program could not be started
// or did not exit normally.
inline int runProgram(const std::vector<std::string>& args, std::string* output = nullptr,
                      const Redirect& redirect = {}) {
  if (output) output->clear();
  if (args.empty()) return -1;
  const bool collect = redirect.outputFile.empty();
  int fds[2] = {-1, -1};
  if (collect && pipe2(fds, O_CLOEXEC) != 0) return -1;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO,
                                   redirect.input.empty() ? "/dev/null" : redirect.input.c_str(), O_RDONLY, 0);
  if (collect)
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, redirect.outputFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (redirect.errorToOutput)
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);

  if (collect) {
    close(fds[1]);
    std::string text;
    char buffer[4096];
    while (rc == 0) {
      const ssize_t n = read(fds[0], buffer, sizeof buffer);
      if (n > 0)
        text.append(buffer, size_t(n));
      else if (n < 0 && errno == EINTR)
        continue;
      else
        break;
    }
    close(fds[0]);
    if (output) *output = std::move(text);
  }
  if (rc != 0) return -1;
  int status = 0;
  pid_t waited;
  while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (waited != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The same, answering the collected standard output.
inline std::string programOutput(const std::vector<std::string>& args, int* exitCode = nullptr) {
  std::string output;
  const int code = runProgram(args, &output);
  if (exitCode) *exitCode = code;
  return output;
}

}  // namespace testsupport
