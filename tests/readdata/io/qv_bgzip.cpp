// A small bgzip work-alike over BGZFHandle, used by the tests and by the
// benchmarks that run it side by side with the standard tool.
//
//   qv_bgzip [-d] [-c] [-@ THREADS] [-l LEVEL] [FILE]
//
// Compresses FILE (standard input when absent or "-") to standard output, or
// decompresses with -d. -c is accepted for command-line compatibility; output
// always goes to standard output. THREADS above 1 compress on a private pool.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/thread_coop.h"
#include "readdata/io/bgzf_handle.h"
#include "readdata/io/iohandle.h"

namespace {

int usage() {
  fprintf(stderr, "usage: qv_bgzip [-d] [-c] [-@ THREADS] [-l LEVEL] [FILE]\n");
  return 2;
}

int copy_out(BGZFHandle& in, const char* in_path);

int compress(const char* in_path, int threads, int level) {
  std::unique_ptr<IOHandle> in(strcmp(in_path, "-") == 0 ? new POSIXIOHandle(0, false)
                                                          : IOHandle::create_unwrapped(in_path, "r"));
  if (!in) {
    fprintf(stderr, "qv_bgzip: cannot open %s: %s\n", in_path, strerror(errno));
    return 1;
  }
  in->set_buffer_size(1 << 20);
  BGZFHandle out;
  std::string mode = "w";
  if (level >= 0) mode += std::to_string(level);
  if (out.open_file("-", mode.c_str()) != 0) {
    fprintf(stderr, "qv_bgzip: cannot open standard output: %s\n", out.strerror());
    return 1;
  }
  std::unique_ptr<thread_coop> pool;
  if (threads > 1) {
    pool = std::make_unique<thread_coop>();
    for (int i = 0; i < threads; i++) pool->add_thread([] {});
    out.set_threads(pool.get());
  }
  std::unique_ptr<char[]> buf(new char[1 << 20]);
  int rc = 0;
  while (true) {
    int64_t n = in->read(buf.get(), 1 << 20);
    if (n < 0) {
      fprintf(stderr, "qv_bgzip: read error on %s: %s\n", in_path, in->strerror());
      rc = 1;
      break;
    }
    if (n == 0) break;
    if (out.write(buf.get(), n) != n) {
      fprintf(stderr, "qv_bgzip: write error: %s\n", out.strerror());
      rc = 1;
      break;
    }
  }
  if (out.close() != 0 && rc == 0) {
    fprintf(stderr, "qv_bgzip: write error: %s\n", out.strerror());
    rc = 1;
  }
  if (pool) pool->join();
  return rc;
}

int decompress(const char* in_path, int threads) {
  BGZFHandle in;
  if (in.open_file(in_path, "r") != 0) {
    fprintf(stderr, "qv_bgzip: cannot open %s: %s\n", in_path, in.strerror());
    return 1;
  }
  std::unique_ptr<thread_coop> pool;
  if (threads > 1) {
    pool = std::make_unique<thread_coop>();
    for (int i = 0; i < threads; i++) pool->add_thread([] {});
    in.set_threads(pool.get());
  }
  int rc = copy_out(in, in_path);
  in.close();
  if (pool) pool->join();
  return rc;
}

int copy_out(BGZFHandle& in, const char* in_path) {
  POSIXIOHandle out(1, true);
  out.set_buffer_size(1 << 20);
  std::unique_ptr<char[]> buf(new char[1 << 20]);
  while (true) {
    int64_t n = in.read(buf.get(), 1 << 20);
    if (n < 0) {
      fprintf(stderr, "qv_bgzip: %s: %s\n", in_path, in.strerror());
      return 1;
    }
    if (n == 0) break;
    if (out.write(buf.get(), n) != n) {
      fprintf(stderr, "qv_bgzip: write error: %s\n", out.strerror());
      return 1;
    }
  }
  if (out.close() != 0) {
    fprintf(stderr, "qv_bgzip: write error: %s\n", out.strerror());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool decomp = false;
  int threads = 1, level = -1, c;
  while ((c = getopt(argc, argv, "dc@:l:")) != -1) {
    switch (c) {
      case 'd': decomp = true; break;
      case 'c': break;
      case '@': threads = atoi(optarg); break;
      case 'l': level = atoi(optarg); break;
      default: return usage();
    }
  }
  if (argc - optind > 1) return usage();
  const char* path = optind < argc ? argv[optind] : "-";
  return decomp ? decompress(path, threads) : compress(path, threads, level);
}
