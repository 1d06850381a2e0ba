// driver_test only: the builder of a test algorithm. It registers like any
// other and also notes the name as test-only, so the listing of the names
// `driver` registers (TestAlgoList) leaves it out. Every algorithm of the
// test executable registers through it.
#pragma once

#include <set>
#include <string>

#include "algo/algo.h"

// The names registered by TestAlgoBuilder (filled during static
// initialisation, read afterwards).
std::set<std::string>& testOnlyAlgorithms();

template <class X>
class TestAlgoBuilder : public TemplateAlgoBuilder<X> {
 public:
  TestAlgoBuilder(const char* name, const char* group) : TemplateAlgoBuilder<X>(name, group) {
    testOnlyAlgorithms().insert(name);
  }
};
