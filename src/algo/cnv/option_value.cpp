/*
 * Formats the three refusals of an option value and throws each as std::invalid_argument; none of
 * them returns, so the header's parsing methods hand back only accepted values.
 */
#include "algo/cnv/option_value.h"

void OptionValue::invalid() const {
  throw std::invalid_argument(qv::format(ERRFMT("%s: Invalid %s value %s.\n"), algo.c_str(), option, text));
}

void OptionValue::outOfRange(const std::string& why) const {
  throw std::invalid_argument(
      qv::format(ERRFMT("%s: %s value %s is %s.\n"), algo.c_str(), option, text, why.c_str()));
}

void OptionValue::overflow() const {
  throw std::invalid_argument(qv::format(ERRFMT("%s: %s value %s is out of range.\n"), algo.c_str(), option, text));
}
