/*
 * Sends messages through loggers with different engines and checks level filtering, line layout,
 * length limits and the exit on a null tag. A logger drops messages above its level, formats the
 * rest and hands them to its engine with the tag. Tests replace the engine pointer with a recorder
 * or a memory stream, and that engine must outlive the logging calls.
 */
#include "base/logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

namespace {

struct Recorder : LoggerEngine {
  std::vector<std::string> lines;
  int write(int level, const char* message, const char* tag) override {
    lines.push_back(std::string(tag) + "|" + log_level_name(level) + "|" + message);
    return 0;
  }
};

TEST(Logger, DefaultLevelFilters) {
  Recorder rec;
  Logger log("Comp");
  EXPECT_EQ(log.level, 2);
  EXPECT_EQ(log.engine, process_log_engine());
  log.engine = &rec;
  log.error("e%d", 1);
  log.warn("w");
  log.info("i");
  log.debug("d");
  log.trace("t");
  // The numeric call obeys the same filter: 3 is above the default level 2, so nothing is
  // recorded.
  log.log(3, "x");
  ASSERT_EQ(rec.lines.size(), 3u);
  EXPECT_EQ(rec.lines[0], "Comp|ERROR|e1");
  EXPECT_EQ(rec.lines[1], "Comp|WARN |w");
  EXPECT_EQ(rec.lines[2], "Comp|INFO |i");
}

TEST(Logger, FileEngineLineFormat) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  {
    FileLoggerEngine engine(f);  // owns and closes the stream
    Logger log("Zizudavovu");
    log.engine = &engine;
    log.warn("message %s", "text");
    log.info("second");
  }
  std::string out(buf, len);
  std::free(buf);
  // regex_match must cover the whole output, so an extra line or a changed order also fails.
  const std::regex line(
      R"(\d{4}-\d{2}-\d{2}/\d{2}:\d{2}:\d{2}\.\d{6} Zizudavovu WARN :message text
\d{4}-\d{2}-\d{2}/\d{2}:\d{2}:\d{2}\.\d{6} Zizudavovu INFO :second
)");
  EXPECT_TRUE(std::regex_match(out, line)) << out;
}

// The process engine is made before main; the driver puts its own stream in
// place of stderr later, and every line must go through that one.
TEST(Logger, ProcessEngineWritesToStderrOfTheMoment) {
  ASSERT_NE(process_log_engine(), nullptr);
  char* buf = nullptr;
  size_t len = 0;
  FILE* capture = open_memstream(&buf, &len);
  ASSERT_NE(capture, nullptr);
  FILE* const before = stderr;
  stderr = capture;
  Logger log("Replaced");
  log.warn("through %s", "the stream in place");
  // The stream is put back before the capture is closed, so stderr never points at a closed
  // stream.
  stderr = before;
  std::fclose(capture);
  const std::string out(buf, len);
  std::free(buf);
  EXPECT_NE(out.find(" Replaced WARN :through the stream in place\n"), std::string::npos) << out;
}

TEST(Logger, LongMessageIsCut) {
  Recorder rec;
  Logger log("L");
  log.engine = &rec;
  std::string big(5000, 'a');
  log.info("%s", big.c_str());
  ASSERT_EQ(rec.lines.size(), 1u);
  // The limit of 1023 applies to the formatted message; the recorder adds the tag and level
  // afterwards.
  EXPECT_EQ(rec.lines[0].size(), std::string("L|INFO |").size() + 1023);
}

TEST(LoggerDeathTest, NullTagExits255) {
  // The constructor ends the process, so the statement runs in a child whose exit code and stderr
  // text are checked.
  EXPECT_EXIT({ Logger l(nullptr); }, ::testing::ExitedWithCode(255),
              "INIT ERROR:Initial logger with NULL tag\\.");
}

}  // namespace
