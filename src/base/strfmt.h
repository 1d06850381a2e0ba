// printf-style formatting into a std::string, for messages built from the
// error-format catalogue: throw std::runtime_error(qv::format(ERRFMT(...), ...)).
#pragma once

#include <cstdarg>
#include <string>

namespace qv {

std::string vformat(const char* fmt, va_list ap);
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qv
