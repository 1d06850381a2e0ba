// The source tree and the generated test data of this build, for the tests
// that name files there. They are compiled into test_env.cpp alone: a
// folder on every test source's command line would make each clone of the
// tree compile all of them anew, where the compiler cache has them already.
#pragma once

const char* qvTestSrcDir();
const char* qvTestdataDir();
#define QV_SRC_DIR qvTestSrcDir()
#define QV_TESTDATA_DIR qvTestdataDir()
