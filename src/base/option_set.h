// One command-line option table: the driver has one and every algorithm
// builds its own. Parses with getopt_long and prints the help listing that
// every usage text uses.
#pragma once

#include <getopt.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

class OptionSet {
 public:
  // What an option's value names, for the options whose value is always a
  // file the algorithm reads.
  enum FileKind : int {
    kNoFile = 0,
    kInputFile,     // a file read as is
    kIndexedInput,  // a VCF-like or BAM/CRAM file read through its index
  };

  // Also the layout of static option tables, which end with a null name.
  struct Option {
    const char* name;  // long name without "--"
    int argument;      // no_argument, required_argument or optional_argument
    char letter;       // short letter, 0 for none
    const char* help;  // null: hidden (parsed, never printed)
    int file = kNoFile;  // FileKind of the value
  };

  // Called by parse() with every value of an option marked as a file, as it
  // is parsed and before the caller sees it (the driver claims it as an
  // input of the run there). Set-up is single-threaded: one hook for the
  // process, none by default. FileHookScope sets it for its lifetime.
  using FileHook = std::function<void(const Option& option, const char* value)>;
  class FileHookScope {
   public:
    explicit FileHookScope(FileHook hook);
    ~FileHookScope();
    FileHookScope(const FileHookScope&) = delete;
    FileHookScope& operator=(const FileHookScope&) = delete;

   private:
    FileHook previous_;
  };

  OptionSet() = default;
  // One option per record of a getopt_long table, up to the null name: the
  // value's low byte becomes the letter, no help text.
  explicit OptionSet(const struct option* longOptions);
  ~OptionSet() = default;
  OptionSet(const OptionSet&) = delete;
  OptionSet& operator=(const OptionSet&) = delete;

  void add(const Option& option);
  void addAll(const Option* table);
  void clearCache();

  // One getopt_long step. Returns the letter of the option (short, or long
  // with a letter), 0 for a long option without a letter (its position is in
  // *longIndex), '?' for an unknown option or a missing argument, -1 at the
  // end. The argument is in optarg. After the options changed, the first
  // call rebuilds the parser tables and resets optind to 1; callers parsing a
  // second argument list reset optind themselves.
  int parse(int argc, char** argv, int* longIndex);

  // The help listing: the title and "\n" (when given), then per option with a
  // help text "  -c, --name" or "      --name", padded to column 24 (a new line
  // first when the name part is wider than 23), the help text, and each
  // further line of the help text indented by 24 blanks.
  void print(FILE* out, const char* title) const;

  const std::vector<Option>& options() const { return options_; }

  // The word of argv that the last parse() step rejected ('?'): the unknown
  // option, or the option that lacks its argument.
  static const char* rejectedWord(int argc, char** argv);
  // A decimal option value that fits in 32 bits, whole text; anything else
  // throws std::invalid_argument("<algo>: invalid value for --<option>: <text>").
  static int32_t intValue(const std::string& algo, const char* option, const char* text);

 private:
  std::vector<Option> options_;
  std::string shortOptions_;
  std::vector<struct option> longOptions_;
};
