// Gives every unit test the locations of the source tree and the generated
// test data, unless the environment already names them.
#include <cstdlib>

namespace {
struct TestEnv {
  TestEnv() {
    setenv("QV_SRC", QV_SRC_DIR, 0);
    setenv("QV_TESTDATA", QV_TESTDATA_DIR, 0);
  }
} test_env;
}  // namespace
