#include "algo/python/python_algo.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "algo/python/prints_hold_py.h"
#include "algo/python/prints_release_py.h"
#include "algo/python/script_faults.h"
#include "algo/python/script_files.h"
#include "algo/python/script_process.h"
#include "output/kept_files.h"
#include "base/error_format.h"
#include "base/option_set.h"
#include "output/output_file.h"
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

// Before a failed or stopped run puts the scripts' arguments back: the
// interpreter lock is taken for the rest of the process, so a thread a
// script started writes nothing after the put-back (it stops at its next
// take of the lock, as at CPython's finalisation; one in the middle of a
// write finishes it first). Nothing to take when this thread holds it, or
// when the thread that ended the scripts keeps it already.
thread_local bool t_quieted = false;
void quietScripts() noexcept {
  if (!g_mainThread || g_lockKept || _PyThreadState_UncheckedGet()) return;
  PyEval_RestoreThread(g_mainThread);
  t_quieted = true;
}

class PythonAlgoBuilder : public TemplateAlgoBuilder<PythonAlgo> {
 public:
  PythonAlgoBuilder() : TemplateAlgoBuilder<PythonAlgo>("Python", "Python", kPythonAlgoOptions) {}
  ~PythonAlgoBuilder() override {
    // A failed run that put the scripts' arguments back holds the lock on
    // this thread already, for the little that is left of the process.
    if (!g_mainThread || t_quieted) return;
    if (g_liveInterpreters > 0) {
      // Not finalised, and the process ends holding the lock: a thread of a
      // script that still runs Python code stops at its next take of it
      // instead of running on among the process's ending.
      if (!g_lockKept.exchange(true)) PyEval_RestoreThread(g_mainThread);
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

// The driver's standard error stream rewrites the names in its messages
// (outputs::held::show_on_stderr) and has no descriptor of its own, so
// an interpreter, which makes sys.stderr from the C stream's descriptor,
// finds none: it gets descriptor 2 as Python itself would make it.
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
  Py_InitializeEx(0);
  giveStderr();
  g_mainThread = PyThreadState_Get();
  PyEval_SaveThread();
  keeps::before_put_back(quietScripts);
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

  enter(g_mainThread);
  interpreter_ = Py_NewInterpreter();
  bool loaded = false;
  std::string exit;
  if (interpreter_) {
    giveStderr();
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
