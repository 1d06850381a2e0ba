// Gives every unit test the locations of the source tree and the generated
// test data, unless the environment already names them; test_paths.h names
// them for the tests that build paths of their own.
#include <cstdlib>

#include "test_paths.h"

const char* qvTestSrcDir() { return QV_SRC_PATH; }
const char* qvTestdataDir() { return QV_TESTDATA_PATH; }

namespace {
struct TestEnv {
  TestEnv() {
    setenv("QV_SRC", QV_SRC_DIR, 0);
    setenv("QV_TESTDATA", QV_TESTDATA_DIR, 0);
  }
} test_env;
}  // namespace
