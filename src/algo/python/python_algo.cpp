#include "algo/python/python_algo.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "algo/python/prints_hold_py.h"
#include "algo/python/prints_release_py.h"
#include "algo/python/script_faults.h"
#include "algo/python/script_files.h"
#include "algo/python/script_process.h"
#include "output/kept_files.h"
#include "base/error_format.h"
#include "base/option_set.h"
#include "output/held_folders.h"
#include "output/output_file.h"
#include "output/thread_park.h"
#include "base/profile.h"
#include "readdata/ref/fasta.h"

namespace {

// The interpreter's first thread state, kept while the lock is released;
// null until the first Python segment of the process is made.
PyThreadState* g_mainThread = nullptr;
// Sub-interpreters not ended yet. A run that fails part way may leave its
// algorithms undeleted, and a script may leave threads running: finalising
// then would abort the process.
std::atomic<int> g_liveInterpreters{0};
// Set once the thread that ends the scripts keeps the interpreter lock for
// the rest of the process: threads a script left running then stop at
// their next take of it, as CPython's own finalisation stops them (the
// lock is one for every interpreter of the process).
std::atomic<bool> g_lockKept{false};

// Takes the lock on `thread` from the thread that ends the scripts (made
// current only, once the lock is kept).
void enter(PyThreadState* thread) {
  if (g_lockKept)
    PyThreadState_Swap(thread);
  else
    PyEval_RestoreThread(thread);
}
// Back on the interpreter's first thread state, releasing the lock unless
// it is kept.
void leave() {
  PyThreadState_Swap(g_mainThread);
  if (!g_lockKept) PyEval_SaveThread();
}

// The script, its class and the output are words, not options.
const OptionSet::Option kPythonAlgoOptions[] = {{nullptr, 0, 0, nullptr}};

class PythonAlgoBuilder : public TemplateAlgoBuilder<PythonAlgo> {
 public:
  PythonAlgoBuilder() : TemplateAlgoBuilder<PythonAlgo>("Python", "Python", kPythonAlgoOptions) {}
  ~PythonAlgoBuilder() override {
    // A run that put the scripts' arguments back has parked their threads,
    // one perhaps holding the interpreter lock: nothing waits for it.
    if (!g_mainThread || park::parking()) return;
    if (g_liveInterpreters > 0) {
      // Not finalised, and the process ends holding the lock: a thread of a
      // script that still runs Python code stops at its next take of it
      // instead of running on among the process's ending.
      if (!g_lockKept.exchange(true)) {
        PyEval_RestoreThread(g_mainThread);
      }
      return;
    }
    PyEval_RestoreThread(g_mainThread);
    Py_Finalize();
    g_mainThread = nullptr;
  }
  Algo* create(DriverContext* context, int argc, char** argv) override {
    PythonAlgo::startInterpreter();
    return TemplateAlgoBuilder<PythonAlgo>::create(context, argc, argv);
  }
};

PythonAlgoBuilder g_builder;

// The counters of the script calls, looked up once: every window calls step.
struct Timers {
  ProfileCounter* open = get_profile_counter("algo.open");
  ProfileCounter* run = get_profile_counter("algo.run");
  ProfileCounter* close = get_profile_counter("algo.close");
  ProfileCounter* accumulate = get_profile_counter("algo.accumulate");
  ProfileCounter* start = get_profile_counter("engine.start");
  ProfileCounter* step = get_profile_counter("engine.step");
  ProfileCounter* stop = get_profile_counter("engine.stop");
};
const Timers& timers() {
  static const Timers t;
  return t;
}

// The traceback of the pending exception as one text, or empty when it
// cannot be formatted. Clears the exception.
std::string formatPythonError() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  std::string text;
  PyObject* module = PyImport_ImportModule("traceback");
  PyObject* lines = module ? PyObject_CallMethod(module, "format_exception", "OOO", type ? type : Py_None,
                                                 value ? value : Py_None, tb ? tb : Py_None)
                           : nullptr;
  PyObject* empty = lines ? PyUnicode_FromString("") : nullptr;
  PyObject* joined = empty ? PyUnicode_Join(empty, lines) : nullptr;
  if (const char* utf8 = joined ? PyUnicode_AsUTF8(joined) : nullptr) text = utf8;
  Py_XDECREF(joined);
  Py_XDECREF(empty);
  Py_XDECREF(lines);
  Py_XDECREF(module);
  if (text.empty()) {
    // The formatting failed: the interpreter prints it its own way.
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    PyErr_Print();
    return text;
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  return text;
}

// How the script spelled the exit that raised `value` (a SystemExit).
std::string exitCall(PyObject* value) {
  PyObject* code = value ? PyObject_GetAttrString(value, "code") : nullptr;
  std::string call = "sys.exit(";
  if (code && code != Py_None) {
    PyObject* repr = PyObject_Repr(code);
    if (const char* text = repr ? PyUnicode_AsUTF8(repr) : nullptr) call += text;
    Py_XDECREF(repr);
  }
  Py_XDECREF(code);
  PyErr_Clear();
  return call + ")";
}

// Prints the pending Python error and clears it. A SystemExit is not
// printed (the interpreter would end the whole process): the line saying
// which exit the script called in `method` is returned instead. Nothing is
// printed once the script's `files` have recorded what fails the run: that
// line says why, once.
std::string reportPythonError(const char* method = nullptr, const pyscript::ScriptFiles* files = nullptr) {
  if (!PyErr_Occurred()) return std::string();
  if (files && !files->failure().empty()) {
    PyErr_Clear();
    return std::string();
  }
  if (PyErr_ExceptionMatches(PyExc_SystemExit)) {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    const std::string line = pyscript::exitLine(exitCall(value), method);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return line;
  }
  // The interpreter writes a traceback in many small pieces, and engines on
  // other threads fail at the same time: each traceback goes out in one
  // write, whole.
  const std::string text = formatPythonError();
  if (text.empty()) return text;
  static std::mutex lock;
  std::lock_guard<std::mutex> hold(lock);
  std::fflush(stderr);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  return std::string();
}

// Calls method `name` of `object` under `timer`, with the lock held;
// `format` is a Py_BuildValue format for a and b (null: no arguments).
// Null after printing the script's error (an exit's line in *exit).
PyObject* invoke(PyObject* object, const char* name, ProfileCounter* timer, const char* format, uint32_t a,
                 uint32_t b, std::string* exit, const pyscript::ScriptFiles& files) {
  pyscript::InMethod in(name);
  PyObject* out;
  {
    ProfileTimer t(timer);
    out = format ? PyObject_CallMethod(object, name, format, a, b) : PyObject_CallMethod(object, name, nullptr);
  }
  if (!out) *exit = reportPythonError(name, &files);
  return out;
}

// The script's own prints (sys.stdout) go to standard error when standard
// output is one of the run's outputs: the stream holds only its format.
// Until set-up has ended a later algorithm may still claim it, so prints
// made while the script loads are held, then sent on where they belong.
// Runs `code` in the current interpreter with `taken` (standard output is
// an output) defined, with the interpreter's lock; an error is printed.
void setPrints(const char* code, bool taken) {
  PyObject* globals = PyDict_New();
  PyObject* ran = nullptr;
  if (globals && PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) == 0 &&
      PyDict_SetItemString(globals, "taken", taken ? Py_True : Py_False) == 0)
    ran = PyRun_String(code, Py_file_input, globals, globals);
  if (!ran) reportPythonError();
  Py_XDECREF(ran);
  Py_XDECREF(globals);
}
// Where prints go at the interpreter's start and once set-up has ended:
// prints_hold.py and prints_release.py.
constexpr const char* kHoldPrints = pyscript::py::prints_hold;
constexpr const char* kReleasePrints = pyscript::py::prints_release;

}  // namespace

// The driver calls the script's methods on whatever thread it has at hand;
// the interpreter's threading knows such a thread only as a _DummyThread,
// which is a daemon, and a thread made without daemon= takes its maker's
// flag: every thread the script made in close(), accumulate() or an engine
// would be a daemon, abandoned at the segment's end with its work. For the
// call the driver's thread is the script's main thread instead, not a
// daemon, and afterwards a daemon again, so that a thread of _thread given
// its identity later starts as one.
class PythonAlgo::AsMain {
 public:
  explicit AsMain(const PythonAlgo& algo) {
    if (!algo.currentThread_) return;
    PyObject* current = PyObject_CallNoArgs(algo.currentThread_);
    if (current && PyObject_TypeCheck(current, reinterpret_cast<PyTypeObject*>(algo.dummyThread_))) {
      PyObject* daemon = PyObject_GetAttrString(current, "_daemonic");
      if (daemon == Py_True && PyObject_SetAttrString(current, "_daemonic", Py_False) == 0) std::swap(dummy_, current);
      Py_XDECREF(daemon);
    }
    Py_XDECREF(current);
    PyErr_Clear();
  }
  ~AsMain() {
    if (!dummy_) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (PyObject_SetAttrString(dummy_, "_daemonic", Py_True) != 0) PyErr_Clear();
    PyErr_Restore(type, value, tb);
    Py_DECREF(dummy_);
  }
  AsMain(const AsMain&) = delete;
  AsMain& operator=(const AsMain&) = delete;

 private:
  PyObject* dummy_ = nullptr;
};

namespace {

// The process's threads by their ids, in order; none when /proc/self/task
// cannot be read.
std::vector<pid_t> threadIds() {
  std::vector<pid_t> ids;
  DIR* d = opendir("/proc/self/task");
  if (!d) return ids;
  while (const struct dirent* e = readdir(d))
    if (e->d_name[0] != '.') ids.push_back(pid_t(std::atol(e->d_name)));
  closedir(d);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The threads the process had when its interpreter started. That is at
// set-up, before the pool's threads start and before any script runs: the
// driver's own thread, the stop thread (which writes on descriptor 2
// alone, never through stderr) and a sanitizer's own threads, none of
// which uses stderr. Set once, by the thread that makes the interpreters.
std::vector<pid_t> g_startThreads;

// True while the process has no thread but those: a thread a script
// started (or a C extension of its) may be printing on stderr, even while
// this thread holds the interpreter lock (it lets it go around a read, a
// reference fetch, a file's making), so stderr is not changed under it.
bool noOtherThreads() {
  const std::vector<pid_t> now = threadIds();
  return !now.empty() && std::includes(g_startThreads.begin(), g_startThreads.end(), now.begin(), now.end());
}

// While one lives, C's stderr is the process's own stream of descriptor 2
// (outputs::held::plain_stderr) rather than the driver's, which has no
// descriptor: an interpreter being made takes from fileno(stderr) its
// first sys.stderr, faulthandler's file and the descriptor its fatal
// errors are written on, and -1 would lose all three. Nothing changes
// unless `quiet` (no other thread may use stderr meanwhile), nor when
// stderr is that stream already (the driver's is not made for help).
class PlainStderr {
 public:
  explicit PlainStderr(bool quiet) {
    FILE* plain = outputs::held::plain_stderr();
    if (!quiet || !plain || plain == stderr) return;
    shown_ = stderr;
    stderr = plain;
  }
  ~PlainStderr() {
    if (!shown_) return;
    // What Python wrote through the C stream (line-buffered once the
    // logger has made it so) goes out before the driver's stream is back.
    std::fflush(stderr);
    stderr = shown_;
  }
  PlainStderr(const PlainStderr&) = delete;
  PlainStderr& operator=(const PlainStderr&) = delete;

 private:
  FILE* shown_ = nullptr;
};

// A failed step of the interpreter's start said as python3 says it before
// it exits: its header, the runtime's state (`state`, python3's word for
// the point the start had reached) and, from a start that had made its
// first thread state, the exception that failed it.
std::string fatalText(const PyStatus& status, const char* state) {
  std::string text = "Fatal Python error: ";
  if (status.func) text += std::string(status.func) + ": ";
  text += status.err_msg ? status.err_msg : "<message not set>";
  text += std::string("\nPython runtime state: ") + state + "\n";
  if (_PyThreadState_UncheckedGet() && PyErr_Occurred()) {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    PyObject* said = value ? PyObject_Str(value) : nullptr;
    const char* why = said ? PyUnicode_AsUTF8(said) : nullptr;
    if (type && PyType_Check(type)) {
      text += reinterpret_cast<PyTypeObject*>(type)->tp_name;
      text += why && *why ? std::string(": ") + why : std::string();
      text += "\n";
    }
    Py_XDECREF(said);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    PyErr_Clear();
  }
  return text + "\n";
}

// What a run does instead of what python3 does for a variable of Python's
// own it cannot honour, one line each, for those set now.
std::vector<std::string> unhonoured(const PyConfig& config) {
  std::vector<std::string> lines;
  const auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
  };
  // tracemalloc in 3.11 takes the frames of an allocation from the thread
  // state the thread has in the first interpreter, never the script's, and
  // its hook of the raw allocator takes the lock through that thread state
  // while the thread holds it for a sub-interpreter: the next interpreter
  // made, or any engine, would wait for ever.
  if (config.tracemalloc > 0)
    lines.emplace_back("Python: PYTHONTRACEMALLOC is ignored: tracemalloc cannot trace the scripts' "
                       "sub-interpreters, and would hang the run");
  // python3 asks for its prompt on any non-empty value, 0 too.
  if (set("PYTHONINSPECT"))
    lines.emplace_back("Python: PYTHONINSPECT opens no interactive prompt in a run: the script's end is not the "
                       "interpreter's");
  if (const char* value = set("PYTHONCOERCECLOCALE"); value && std::strcmp(value, "0") != 0)
    lines.emplace_back("Python: PYTHONCOERCECLOCALE is ignored: a run never changes the driver's locale");
  return lines;
}

// Starts the interpreter as Py_InitializeEx(0) did, with each step's status
// checked: Python reads its environment as python3 does, and the fatal
// error of a failed step is returned (empty once it has started), where
// Py_InitializeEx would have exited the process.
std::string initialize(std::vector<std::string>* notes) {
  PyPreConfig pre;
  PyPreConfig_InitPythonConfig(&pre);
  // As Py_InitializeEx's own: no command line to read, and the driver's
  // locale is the driver's (no coercion of a C locale, PEP 538). UTF-8
  // mode (PEP 540) is on only where PYTHONUTF8 asks for it, read as python3
  // reads it (an unknown value is its fatal error), never for a C locale.
  pre.parse_argv = 0;
  pre.coerce_c_locale = 0;
  pre.coerce_c_locale_warn = 0;
  const char* utf8 = std::getenv("PYTHONUTF8");
  pre.utf8_mode = utf8 && *utf8 ? -1 : 0;
  PyStatus status = Py_PreInitialize(&pre);
  if (PyStatus_Exception(status)) return fatalText(status, "preinitializing");
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  // The rest as Py_InitializeEx(0) has it: its settings left unset take
  // the legacy flags (Py_VerboseFlag, ...), which the driver never sets, so
  // Python's defaults are the same values. No argv parsed, no signal
  // handler installed (the driver's own take SIGINT and the rest), the C
  // streams' buffering left alone.
  config.parse_argv = 0;
  config.install_signal_handlers = 0;
  config.configure_c_stdio = 0;
  status = PyConfig_Read(&config);
  if (PyStatus_Exception(status)) {
    PyConfig_Clear(&config);
    return fatalText(status, "preinitialized");
  }
  *notes = unhonoured(config);
  config.tracemalloc = 0;
  status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) return fatalText(status, Py_IsInitialized() ? "initialized" : "core initialized");
  return std::string();
}

// The first interpreter's limit on the digits of an int made from a string
// or made one (PYTHONINTMAXSTRDIGITS, else Python's default), -1 unknown.
// Set once, when it starts.
int g_intMaxStrDigits = -1;

// Calls sys.NAME with `format`'s arguments (a Py_BuildValue format, null
// for none) in the current interpreter, its error printed: the result, or
// null.
PyObject* callSys(const char* name, const char* format, int value = 0) {
  PyObject* sys = PyImport_ImportModule("sys");
  PyObject* out = !sys ? nullptr : format ? PyObject_CallMethod(sys, name, format, value)
                                          : PyObject_CallMethod(sys, name, nullptr);
  Py_XDECREF(sys);
  if (!out) reportPythonError();
  return out;
}

// Python 3.11 gives the limit on an int's digits to its first interpreter
// alone: a sub-interpreter starts with none at all. A script's is given
// the first one's once it is made.
void takeIntMaxStrDigits() {
  if (g_intMaxStrDigits >= 0) Py_XDECREF(callSys("set_int_max_str_digits", "(i)", g_intMaxStrDigits));
}

// The driver's standard error stream rewrites the names in its messages
// (outputs::held::show_on_stderr) and has no descriptor of its own, so
// an interpreter made on it (while a thread of a script's may print)
// finds none for sys.stderr: it gets descriptor 2 as Python itself would
// make it.
void giveStderr() {
  PyObject* now = PySys_GetObject("stderr");  // borrowed
  if (now && now != Py_None) return;
  PyObject* io = PyImport_ImportModule("io");
  PyObject* err = io ? PyObject_CallMethod(io, "open", "isizzzO", 2, "w", 1, nullptr, "backslashreplace", nullptr,
                                           Py_False)
                     : nullptr;
  if (err) {
    PySys_SetObject("stderr", err);
    PySys_SetObject("__stderr__", err);
  }
  Py_XDECREF(err);
  Py_XDECREF(io);
  PyErr_Clear();
}

}  // namespace

void PythonAlgo::startInterpreter() {
  if (g_mainThread) return;
  g_startThreads = threadIds();
  std::vector<std::string> notes;
  std::string failure;
  {
    const PlainStderr plain(true);
    failure = initialize(&notes);
  }
  // Ends the set-up as any failed set-up ends, the run's files removed.
  if (!failure.empty()) throw std::runtime_error(failure);
  for (const std::string& line : notes) std::fprintf(stderr, "%s\n", line.c_str());
  giveStderr();
  if (PyObject* digits = callSys("get_int_max_str_digits", nullptr)) {
    g_intMaxStrDigits = int(PyLong_AsLong(digits));
    Py_DECREF(digits);
    PyErr_Clear();
  }
  g_mainThread = PyThreadState_Get();
  PyEval_SaveThread();
}

PythonAlgo::PythonAlgo(DriverContext* context, int argc, char** argv)
    : Algo(context, argv[0], 1 << kModeTraversal), files_(std::make_unique<pyscript::ScriptFiles>(this)) {
  OptionSet set;
  set.addAll(kPythonAlgoOptions);
  if (context->mode == kModeHelp) {
    printUsage(kUsageReference, "script.py [class [args]]", &set, {.end = "\n"});
    return;
  }
  int idx = 0;
  while (set.parse(argc, argv, &idx) != -1) throw std::invalid_argument(name + ": unknown option");
  if (optind >= argc) throw std::invalid_argument(name + ": missing script file");
  scriptPath_ = argv[optind];
  claimInput(scriptPath_);
  if (optind + 1 < argc) className_ = argv[optind + 1];
  const int first = std::min(argc, optind + 2);
  // The script's arguments as they are when it is loaded: the files it may
  // write are held to what stands at their names now.
  files_->noteArguments(argc - first, argv + first);

  // The script's module-level code runs from here.
  const park::RunningScript running;
  enter(g_mainThread);
  {
    const PlainStderr plain(noOtherThreads());
    interpreter_ = Py_NewInterpreter();
  }
  bool loaded = false;
  std::string exit;
  if (interpreter_) {
    giveStderr();
    takeIntMaxStrDigits();
    ++g_liveInterpreters;
    // An argument that names standard output is the script's own stream.
    const bool named = std::any_of(argv + first, argv + argc, [](const char* a) { return outputs::names_stdout(a); });
    setPrints(kHoldPrints, named || outputs::writes_stdout());
    if (quorvane::initBuiltinModule())
      loaded = loadScript(argc - first, argv + first, &exit);
    else
      reportPythonError();
  } else {
    std::fprintf(stderr, "%s: cannot create a Python interpreter\n", name.c_str());
  }
  // What the script did that fails the run counts even when it caught the
  // exception it got.
  bool conflict = false;
  const std::string failure = files_->failure(&conflict);
  if (!failure.empty()) loaded = false;
  if (!loaded && interpreter_) {
    setPrints(kReleasePrints, outputs::writes_stdout());
    // No destructor runs for a constructor that throws, and the
    // interpreter cannot be finalised while a sub-interpreter lives.
    Py_CLEAR(script_);
    Py_CLEAR(context_);
    Py_CLEAR(currentThread_);
    Py_CLEAR(dummyThread_);
    endInterpreter();
  } else {
    leave();
  }
  if (!loaded) {
    // An output refused is refused as set-up refuses one; an exit is the
    // loading error with the exit named.
    if (conflict) throw std::invalid_argument(failure);
    const std::string message = name + ": Error loading script file";
    const std::string why = failure.empty() ? exit : failure;
    throw std::runtime_error(why.empty() ? message : with_explanation(message, why));
  }
}

bool PythonAlgo::loadScript(int argc, char** argv, std::string* exit) {
  if (!files_->install(argc, argv)) {
    reportPythonError();
    return false;
  }
  // threading's main thread is the one that imports it, and its end joins
  // every non-daemon thread but that one: imported here, it is the thread
  // that ends the script too. A script importing it first in close() on
  // another thread would leave its end waiting for a main thread that
  // never ends.
  PyObject* threading = PyImport_ImportModule("threading");
  if (threading) {
    currentThread_ = PyObject_GetAttrString(threading, "current_thread");
    dummyThread_ = PyObject_GetAttrString(threading, "_DummyThread");
    Py_DECREF(threading);
  }
  if (!currentThread_ || !dummyThread_ || !PyType_Check(dummyThread_)) {
    reportPythonError();
    return false;
  }
  FILE* f = std::fopen(scriptPath_.c_str(), "r");
  if (!f) {
    std::fprintf(stderr, "%s: Failed to open script file %s, %s\n", name.c_str(), scriptPath_.c_str(),
                 std::strerror(errno));
    return false;
  }
  PyObject* main = PyImport_AddModule("__main__");  // borrowed
  if (!main) {
    std::fclose(f);
    reportPythonError();
    return false;
  }
  PyObject* globals = PyModule_GetDict(main);  // borrowed
  PyObject* file = PyUnicode_DecodeFSDefault(scriptPath_.c_str());
  if (file) PyDict_SetItemString(globals, "__file__", file);
  Py_XDECREF(file);
  // Run into __main__'s namespace rather than as a "simple" file: a
  // module-level sys.exit() then fails the load instead of ending the
  // whole driver process.
  PyObject* ran;
  {
    pyscript::InMethod in(pyscript::kModuleLevel);
    ran = PyRun_FileExFlags(f, scriptPath_.c_str(), Py_file_input, globals, globals, 0, nullptr);
  }
  std::fclose(f);
  if (!ran) {
    *exit = reportPythonError(pyscript::kModuleLevel, files_.get());
    return false;
  }
  Py_DECREF(ran);

  PyObject* cls = PyObject_GetAttrString(main, className_.c_str());
  if (!cls) {
    reportPythonError();
    return false;
  }
  if (!PyCallable_Check(cls)) {
    std::fprintf(stderr, "%s: %s is not callable\n", name.c_str(), className_.c_str());
    Py_DECREF(cls);
    return false;
  }
  context_ = quorvane::newContext(nullptr, context);
  PyObject* args = context_ ? PyTuple_New(argc + 1) : nullptr;
  if (!args) {
    Py_DECREF(cls);
    reportPythonError();
    return false;
  }
  Py_INCREF(context_);
  PyTuple_SET_ITEM(args, 0, context_);
  for (int i = 0; i < argc; i++) {
    PyObject* s = PyUnicode_FromString(argv[i]);
    if (!s) {
      Py_DECREF(args);
      Py_DECREF(cls);
      reportPythonError();
      return false;
    }
    PyTuple_SET_ITEM(args, i + 1, s);
  }
  {
    pyscript::InMethod in("__init__");
    script_ = PyObject_CallObject(cls, args);
  }
  Py_DECREF(args);
  Py_DECREF(cls);
  if (!script_) {
    *exit = reportPythonError("__init__", files_.get());
    return false;
  }
  const int32_t traversal = (1 << kModeTraversal) | (1 << kModeSharded);
  if (PyObject_HasAttrString(script_, "engine"))
    modeMask |= traversal;
  else
    modeMask &= ~traversal;
  if (PyObject_HasAttrString(script_, "run"))
    modeMask |= 1 << kModeNonTraversal;
  else
    modeMask &= ~(1 << kModeNonTraversal);
  return true;
}

PythonAlgo::~PythonAlgo() {
  if (!interpreter_) return;
  // Its threads are joined and its atexit functions run.
  const park::RunningScript running;
  enter(interpreter_);
  // A run whose set-up failed after this algorithm was made never ran init().
  setPrints(kReleasePrints, outputs::writes_stdout());
  Py_CLEAR(script_);
  Py_CLEAR(context_);
  Py_CLEAR(currentThread_);
  Py_CLEAR(dummyThread_);
  endInterpreter();
}

void PythonAlgo::endInterpreter() {
  // What Python does at exit before it ends an interpreter, errors printed
  // as it prints them: threading._shutdown() joins every thread not made a
  // daemon, whichever thread made it (threading is imported once the
  // script's files are in place, on this thread), then the atexit functions
  // run (and are dropped: Py_EndInterpreter finds none to run again).
  PyObject* name = PyUnicode_FromString("threading");
  PyObject* threading = name ? PyImport_GetModule(name) : nullptr;
  Py_XDECREF(name);
  PyObject* joined = threading ? PyObject_CallMethod(threading, "_shutdown", nullptr) : nullptr;
  if (threading && !joined) PyErr_WriteUnraisable(threading);
  Py_XDECREF(joined);
  Py_XDECREF(threading);
  PyErr_Clear();
  PyObject* atexit = PyImport_ImportModule("atexit");
  PyObject* ran = atexit ? PyObject_CallMethod(atexit, "_run_exitfuncs", nullptr) : nullptr;
  if (!ran) PyErr_WriteUnraisable(atexit);
  Py_XDECREF(ran);
  Py_XDECREF(atexit);
  // As at Python's exit, faulthandler's watchdog and signals end after the
  // atexit functions, and before anything may end the interpreter they read.
  pyscript::endFaultHooks();
  // Threads still there (daemon ones, or any _thread started) would make
  // Py_EndInterpreter abort the process: the interpreter is left to them,
  // as Python leaves its daemon threads at exit.
  PyInterpreterState* interp = PyThreadState_GetInterpreter(interpreter_);
  if (PyInterpreterState_ThreadHead(interp) == interpreter_ && !PyThreadState_Next(interpreter_)) {
    Py_EndInterpreter(interpreter_);
    --g_liveInterpreters;
  } else {
    // As at Python's exit, what the script printed goes out before its
    // threads are left.
    for (const char* stream : {"stdout", "stderr"}) {
      PyObject* file = PySys_GetObject(stream);  // borrowed
      PyObject* flushed = file && file != Py_None ? PyObject_CallMethod(file, "flush", nullptr) : nullptr;
      Py_XDECREF(flushed);
      PyErr_Clear();
    }
    files_->end();
    // No thread of the script may hold the creation lock while it waits
    // for the interpreter lock this thread keeps from now on.
    pyscript::endCreationHolds(*files_);
    // The hooks of those threads reach the files through a capsule.
    static_cast<void>(files_.release());
    g_lockKept = true;
  }
  interpreter_ = nullptr;
  leave();
}

PyObject* PythonAlgo::call(PyThreadState* thread, PyObject* object, const char* method, ProfileCounter* timer,
                           const char* format, uint32_t a, uint32_t b) {
  const park::RunningScript running;
  PyEval_RestoreThread(thread);
  std::string exit;
  PyObject* out;
  {
    AsMain main(*this);
    out = invoke(object, method, timer, format, a, b, &exit, *files_);
    if (out && !files_->failure().empty()) Py_CLEAR(out);
  }
  PyEval_SaveThread();
  if (!out) fail(exit);
  return out;
}

void PythonAlgo::fail(const std::string& exit) const {
  const std::string failure = files_->failure();
  const std::string message = name + ": python execution error";
  const std::string why = failure.empty() ? exit : failure;
  if (why.empty()) throw std::runtime_error(message);
  throw std::runtime_error(with_explanation(message, why));
}

// Drops a reference under the lock of `thread`.
static void release(PyThreadState* thread, PyObject* object) {
  PyEval_RestoreThread(thread);
  Py_DECREF(object);
  PyEval_SaveThread();
}

void PythonAlgo::init() {
  const int mode = context->mode;
  if (!(modeMask & int32_t(1u << (unsigned(mode) % 32)))) {
    char text[512];
    if (mode > 2 || mode < 0) {
      std::snprintf(text, sizeof text, "%s unknown mode %d", className_.c_str(), mode);
    } else {
      static const char* const kModeNames[] = {"traversal", "sharded traversal", "non-traversal"};
      std::snprintf(text, sizeof text, "%s does not support %s mode, %s.%s() method is not defined",
                    className_.c_str(), kModeNames[mode], className_.c_str(),
                    mode == kModeNonTraversal ? "run" : "engine");
    }
    throw std::runtime_error(text);
  }
  Algo::init();
  // Every output is claimed now.
  PyEval_RestoreThread(interpreter_);
  setPrints(kReleasePrints, outputs::writes_stdout());
  PyEval_SaveThread();
  release(interpreter_, call(interpreter_, script_, "open", timers().open));
}

void PythonAlgo::finish() {
  if (context->mode == kModeNonTraversal) release(interpreter_, call(interpreter_, script_, "run", timers().run));
  release(interpreter_, call(interpreter_, script_, "close", timers().close));
}

void PythonAlgo::merge(const Shard&, Algo::Result* result) {
  if (!result) return;
  Result* r = static_cast<Result*>(result);
  const park::RunningScript running;
  PyEval_RestoreThread(interpreter_);
  PyObject* out;
  std::string exit;
  {
    AsMain main(*this);
    {
      pyscript::InMethod in("accumulate");
      ProfileTimer t(timers().accumulate);
      out = PyObject_CallMethod(script_, "accumulate", "O", r->object);
    }
    if (!out) exit = reportPythonError("accumulate", files_.get());
    Py_XDECREF(out);
    Py_CLEAR(r->object);
  }
  delete r;
  PyEval_SaveThread();
  if (!out || !files_->failure().empty()) fail(exit);
}

Algo::Engine* PythonAlgo::createEngine(WalkerContext* context, int) { return new Engine(context, this); }

PythonAlgo::Engine::Engine(WalkerContext* context, PythonAlgo* algo)
    : Algo::Engine(context, algo), owner_(algo) {
  const park::RunningScript running;
  thread_ = PyThreadState_New(PyThreadState_GetInterpreter(algo->interpreter_));
  PyEval_RestoreThread(thread_);
  context_ = quorvane::newContext(algo->context_, context);
  std::string exit;
  if (context_) {
    AsMain main(*algo);
    pyscript::InMethod in("engine");
    engine_ = PyObject_CallMethod(algo->script_, "engine", "O", context_);
  }
  if (!engine_) exit = reportPythonError("engine", algo->files_.get());
  if (engine_ && !algo->files_->failure().empty()) Py_CLEAR(engine_);
  if (!engine_) {
    Py_CLEAR(context_);
    PyThreadState_Clear(thread_);
    PyThreadState_DeleteCurrent();
    thread_ = nullptr;
    algo->fail(exit);
  }
  PyEval_SaveThread();
}

PythonAlgo::Engine::~Engine() {
  if (!thread_) return;
  PyEval_RestoreThread(thread_);
  Py_CLEAR(engine_);
  Py_CLEAR(context_);
  PyThreadState_Clear(thread_);
  PyThreadState_DeleteCurrent();
}

void PythonAlgo::Engine::beginShard() {
  Algo::Engine::beginShard();
  release(thread_, owner_->call(thread_, engine_, "start", timers().start));
  // The margins the script asks for, read after start() so that it can set
  // them there; clamped to the contig.
  uint32_t before, after;
  quorvane::contextExtension(context_, before, after);
  const uint32_t start = context->shard.start;
  regionBegin = start > before ? start - before : 0;
  const uint64_t end = uint64_t(context->shard.end) + after;
  const uint64_t length = context->contig ? context->contig->length : end;
  regionEnd = uint32_t(std::min(end, length));
  quorvane::setContextPosition(context_, regionBegin);
}

void PythonAlgo::Engine::process(uint32_t windowBegin, uint32_t windowEnd) {
  quorvane::setContextPosition(context_, windowEnd);
  const park::RunningScript running;
  PyEval_RestoreThread(thread_);
  std::string exit;
  PyObject* out;
  {
    AsMain main(*owner_);
    out = invoke(engine_, "step", timers().step, "(II)", windowBegin, windowEnd, &exit, *owner_->files_);
    Py_XDECREF(out);
  }
  quorvane::purgeReads(context_);
  // A script that called ctx.advance(p) keeps the reads from p on.
  regionBegin = quorvane::contextPosition(context_);
  PyEval_SaveThread();
  if (!out || !owner_->files_->failure().empty()) owner_->fail(exit);
}

Algo::Result* PythonAlgo::Engine::takeResult() {
  return new Result(owner_->call(thread_, engine_, "stop", timers().stop));
}
