#include <cstdio>
#include <cstring>

// Placeholder until the command line lands.
int driver_main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("quorvane-genomics-201711.01");
    return 0;
  }
  std::printf("Usage: %s [options] --algo <algo_name> [algo_options]\n", argv[0]);
  return 0;
}
