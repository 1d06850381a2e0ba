#include "base/logger.h"

#include <sys/time.h>

#include <cstdarg>
#include <cstdlib>
#include <ctime>

namespace {

const char* const kLevelNames[] = {"ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"};

void vlog(const Logger& logger, int lvl, const char* fmt, va_list ap) {
  if (!logger.enabled(lvl) || !logger.engine) return;
  char text[1024];
  std::vsnprintf(text, sizeof text, fmt, ap);
  logger.engine->write(lvl, text, logger.tag ? logger.tag : "");
}

// Set the error stream up before any other static object can log.
struct LogStartup {
  LogStartup() { process_log_engine(); }
};
__attribute__((init_priority(101))) LogStartup log_startup;

}  // namespace

const char* log_level_name(int level) {
  return level >= 0 && level <= 4 ? kLevelNames[level] : "?????";
}

FileLoggerEngine::~FileLoggerEngine() {
  if (!stream_) return;
  std::fflush(stream_);
  if (own_) std::fclose(stream_);
}

int FileLoggerEngine::write(int level, const char* message, const char* tag) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  time_t secs = tv.tv_sec;
  localtime_r(&secs, &tm);
  char when[80];
  std::strftime(when, sizeof when, "%F/%T", &tm);
  return std::fprintf(stream_ ? stream_ : stderr, "%s.%06d %s %s:%s\n", when, int(tv.tv_usec), tag,
                      log_level_name(level), message);
}

LoggerEngine* process_log_engine() {
  static FileLoggerEngine* engine = [] {
    setvbuf(stderr, nullptr, _IOLBF, 0);
    // Never destroyed: exit handlers of other objects may still log. It is
    // made before main, and the stream that is stderr then is not the one
    // the run's lines must go through once the driver has replaced it: no
    // stream of its own, so each line takes stderr as it is then.
    return new FileLoggerEngine(nullptr, false);
  }();
  return engine;
}

int default_log_level() { return kLogInfo; }

Logger::Logger(const char* tag) : level(default_log_level()), engine(process_log_engine()), tag(tag) {
  if (!tag) {
    setvbuf(stderr, nullptr, _IOLBF, 0);
    FileLoggerEngine init(stderr, false);
    init.write(kLogError, "Initial logger with NULL tag.", "INIT");
    std::fflush(stderr);
    std::exit(255);
  }
}

Logger::Logger() : level(default_log_level()), engine(process_log_engine()), tag(nullptr) {}

void Logger::log(int lvl, const char* fmt, ...) const {
  if (!enabled(lvl)) return;
  va_list ap;
  va_start(ap, fmt);
  vlog(*this, lvl, fmt, ap);
  va_end(ap);
}

#define QV_LOGGER_LEVEL_FN(fn, lvl)          \
  void Logger::fn(const char* fmt, ...) const { \
    if (!enabled(lvl)) return;               \
    va_list ap;                              \
    va_start(ap, fmt);                       \
    vlog(*this, lvl, fmt, ap);               \
    va_end(ap);                              \
  }
QV_LOGGER_LEVEL_FN(error, kLogError)
QV_LOGGER_LEVEL_FN(warn, kLogWarn)
QV_LOGGER_LEVEL_FN(info, kLogInfo)
QV_LOGGER_LEVEL_FN(debug, kLogDebug)
QV_LOGGER_LEVEL_FN(trace, kLogTrace)
#undef QV_LOGGER_LEVEL_FN
