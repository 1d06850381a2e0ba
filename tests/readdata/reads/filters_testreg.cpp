// driver_test only: unlisted registry entries for the filters that the
// system creates directly, so end-to-end tests can reach them through
// "--read_filter _ReadNameFilter,..." and "--read_filter _FlagFilter,...".
#include <cstdio>
#include <exception>

#include "readdata/reads/read_filter.h"
#include "readdata/reads/read_name_filter.h"

namespace {

template <class F>
class CatchingBuilder : public ReadFilterBuilder {
 public:
  explicit CatchingBuilder(const char* n) {
    name = n;
    read_filter_registry()[name] = this;
  }
  ReadFilter* create(const char* options) override {
    F* f = new F();
    try {
      if (f->parseOptions(options)) return f;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
    }
    delete f;
    return nullptr;
  }
};

CatchingBuilder<ReadNameFilter> readNameBuilder("_ReadNameFilter");
CatchingBuilder<FlagFilter> flagBuilder("_FlagFilter");

}  // namespace
