// Replays saved fuzzing inputs through the fuzz targets' entry points,
// compiled here without libFuzzer. Arguments are folders laid out as
// <folder>/<target>/<input>; a sub-folder that names no target and a missing
// folder are errors. Each input runs in its own child process, so
// one crash or sanitizer report does not hide the next; any failure fails
// the run, naming the inputs.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#define QV_FUZZ_TARGET(name) extern "C" int name##_entry(const uint8_t* data, size_t size);
#include "fuzz_replay_targets.inc"
#undef QV_FUZZ_TARGET

namespace fs = std::filesystem;
using Entry = int (*)(const uint8_t*, size_t);

int main(int argc, char** argv) {
  std::map<std::string, Entry> targets = {
#define QV_FUZZ_TARGET(name) {#name, name##_entry},
#include "fuzz_replay_targets.inc"
#undef QV_FUZZ_TARGET
  };
  int inputs = 0;
  std::vector<std::string> failed;
  // The targets' scratch folders go below one folder of this run, removed at
  // the end even when a child died before cleaning up.
  const char* tmp = getenv("TMPDIR");
  std::string runDir = std::string(tmp && *tmp ? tmp : "/tmp") + "/qv_fuzz_replay.XXXXXX";
  if (!mkdtemp(runDir.data())) {
    perror("mkdtemp");
    return 1;
  }
  setenv("TMPDIR", runDir.c_str(), 1);
  for (int a = 1; a < argc; a++) {
    std::error_code ec;
    if (!fs::is_directory(argv[a], ec)) {
      failed.push_back(std::string(argv[a]) + ": no such folder");
      continue;
    }
    std::vector<fs::path> dirs;
    for (const auto& e : fs::directory_iterator(argv[a])) if (e.is_directory()) dirs.push_back(e.path());
    std::sort(dirs.begin(), dirs.end());
    for (const fs::path& dir : dirs) {
      auto t = targets.find(dir.filename().string());
      if (t == targets.end()) {
        failed.push_back(dir.string() + ": no fuzz target of that name");
        continue;
      }
      std::vector<fs::path> files;
      for (const auto& e : fs::directory_iterator(dir)) if (e.is_regular_file()) files.push_back(e.path());
      std::sort(files.begin(), files.end());
      for (const fs::path& f : files) {
        std::ifstream in(f, std::ios::binary);
        std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        fprintf(stderr, "replay %s %s\n", t->first.c_str(), f.c_str());
        fflush(stderr);
        inputs++;
        pid_t pid = fork();
        if (pid == 0) {
          t->second(data.data(), data.size());
          exit(0);  // runs the leak check and removes the scratch folder
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
          failed.push_back(t->first + " " + f.string());
      }
    }
  }
  std::error_code ec;
  fs::remove_all(runDir, ec);
  printf("%d inputs replayed, %zu failed\n", inputs, failed.size());
  for (const std::string& f : failed) printf("FAILED: %s\n", f.c_str());
  return failed.empty() ? 0 : 1;
}
