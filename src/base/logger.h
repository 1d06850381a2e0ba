// Tagged, levelled log lines. Components own a static Logger named after
// themselves; every logger hands its finished lines to one process-wide
// engine over the error stream, ready before any other static object.
//
//   static Logger logger("Assembler");
//   logger.info("region %s:%u-%u", contig, begin, end);
//
// Line format: "<local %F/%T>.<usec, 6 digits> <tag> <LEVEL>:<message>\n".
#pragma once

#include <cstdio>

enum LogLevel { kLogError = 0, kLogWarn = 1, kLogInfo = 2, kLogDebug = 3, kLogTrace = 4 };

class LoggerEngine {
 public:
  virtual ~LoggerEngine() = default;
  // Writes one finished message; returns what the formatted write returns.
  virtual int write(int level, const char* message, const char* tag) = 0;
};

// Writes lines to one C stream. With own (the default) the destructor closes
// the stream; the process-wide engine over stderr does not own it, so exit
// handlers that run after it can still report errors. A null stream is the
// error stream of the moment: each line goes to whatever `stderr` is when it
// is written (the driver replaces it once the run starts, with one that
// shows the names of held folders as the user gave them).
class FileLoggerEngine : public LoggerEngine {
 public:
  explicit FileLoggerEngine(FILE* stream, bool own = true) : stream_(stream), own_(own) {}
  ~FileLoggerEngine() override;
  FileLoggerEngine(const FileLoggerEngine&) = delete;
  FileLoggerEngine& operator=(const FileLoggerEngine&) = delete;
  int write(int level, const char* message, const char* tag) override;

 private:
  FILE* stream_;
  bool own_;
};

// The five-character level name ("ERROR", "WARN ", "INFO ", "DEBUG", "TRACE").
const char* log_level_name(int level);

// The engine over the error stream of the moment (line-buffered) and the
// default level (2).
LoggerEngine* process_log_engine();
int default_log_level();

class Logger {
 public:
  // A null tag is a program error: reported on an "INIT" line, exit 255.
  explicit Logger(const char* tag);
  // Leaves tag null for the caller to set.
  Logger();

  bool enabled(int lvl) const { return lvl <= level; }
  // Formats (into at most 1024 bytes, longer text is cut) and writes only
  // when lvl is enabled.
  void log(int lvl, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));
  void error(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void warn(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void info(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void debug(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void trace(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));

  int level;
  LoggerEngine* engine;
  const char* tag;
};
