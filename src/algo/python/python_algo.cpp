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

#include "base/option_set.h"
#include "base/output_file.h"
#include "base/profile.h"
#include "readdata/ref/fasta.h"

namespace {

// The interpreter's first thread state, kept while the lock is released;
// null until the first Python segment of the process is made.
PyThreadState* g_mainThread = nullptr;
// Sub-interpreters not ended yet. A run that fails part way may leave its
// algorithms undeleted, and finalising then would abort the process.
std::atomic<int> g_liveInterpreters{0};

// The script, its class and the output are words, not options.
const OptionSet::Option kPythonAlgoOptions[] = {{nullptr, 0, 0, nullptr}};

class PythonAlgoBuilder : public TemplateAlgoBuilder<PythonAlgo> {
 public:
  PythonAlgoBuilder() : TemplateAlgoBuilder<PythonAlgo>("Python", "Python", kPythonAlgoOptions) {}
  ~PythonAlgoBuilder() override {
    if (!g_mainThread || g_liveInterpreters > 0) return;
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

// Prints the pending Python error, except SystemExit, which is dropped
// silently: printing it would end the whole process.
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

void reportPythonError() {
  if (!PyErr_Occurred()) return;
  if (PyErr_ExceptionMatches(PyExc_SystemExit)) {
    PyErr_Clear();
    return;
  }
  // The interpreter writes a traceback in many small pieces, and engines on
  // other threads fail at the same time: each traceback goes out in one
  // write, whole.
  const std::string text = formatPythonError();
  if (text.empty()) return;
  static std::mutex lock;
  std::lock_guard<std::mutex> hold(lock);
  std::fflush(stderr);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Calls method `name` of `object` under `timer`, with the lock held;
// `format` is a Py_BuildValue format for a and b (null: no arguments).
// Null after printing the script's error.
PyObject* invoke(PyObject* object, const char* name, ProfileCounter* timer, const char* format, uint32_t a,
                 uint32_t b) {
  PyObject* out;
  {
    ProfileTimer t(timer);
    out = format ? PyObject_CallMethod(object, name, format, a, b) : PyObject_CallMethod(object, name, nullptr);
  }
  if (!out) reportPythonError();
  return out;
}

// A path as the script may spell it: "out/x.txt", "./out/x.txt",
// "out//x.txt" and pathlib's str() of any of them name one argument. ".."
// stays: through a link it is another folder.
std::string lexicalPath(const std::string& path) {
  if (path.empty()) return path;
  std::string out = path[0] == '/' ? "/" : "";
  size_t at = 0;
  while (at < path.size()) {
    size_t next = path.find('/', at);
    if (next == std::string::npos) next = path.size();
    const std::string part = path.substr(at, next - at);
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '/') out += '/';
      out += part;
    }
    at = next + 1;
  }
  return out.empty() ? "." : out;
}

// The path an open() argument names, as a str; null (no error) for a
// descriptor or anything else that names no path.
PyObject* pathOf(PyObject* file) {
  if (!file || PyLong_Check(file)) return nullptr;
  PyObject* fs = PyOS_FSPath(file);  // str, bytes or an os.PathLike
  if (!fs) {
    PyErr_Clear();
    return nullptr;
  }
  if (PyBytes_Check(fs)) {
    PyObject* decoded = PyUnicode_DecodeFSDefault(PyBytes_AS_STRING(fs));
    Py_DECREF(fs);
    if (!decoded) PyErr_Clear();
    return decoded;
  }
  return fs;
}

// Calls the real open with `name` in place of the file argument.
PyObject* openAs(PyObject* realOpen, PyObject* args, PyObject* kwargs, const std::string& name,
                 const char* mode = nullptr) {
  PyObject* file = PyUnicode_DecodeFSDefault(name.c_str());
  if (!file) return nullptr;
  PyObject* copy = PyTuple_GetSlice(args, 0, PyTuple_GET_SIZE(args));
  PyObject* kw = kwargs ? PyDict_Copy(kwargs) : PyDict_New();
  PyObject* out = nullptr;
  bool ok = copy && kw;
  if (ok && PyTuple_GET_SIZE(copy) > 0) {
    PyObject* old = PyTuple_GET_ITEM(copy, 0);
    PyTuple_SET_ITEM(copy, 0, file);
    Py_DECREF(old);
    file = nullptr;
  } else if (ok) {
    ok = PyDict_SetItemString(kw, "file", file) == 0;
  }
  if (ok && mode) {
    PyObject* m = PyUnicode_FromString(mode);
    if (PyTuple_GET_SIZE(copy) > 1) {
      PyObject* old = PyTuple_GET_ITEM(copy, 1);
      PyTuple_SET_ITEM(copy, 1, m);
      Py_DECREF(old);
    } else {
      ok = m && PyDict_SetItemString(kw, "mode", m) == 0;
      Py_XDECREF(m);
    }
  }
  if (ok) out = PyObject_Call(realOpen, copy, kw);
  Py_XDECREF(file);
  Py_XDECREF(copy);
  Py_XDECREF(kw);
  return out;
}

// The script's own open() (builtins.open and io.open, so pathlib too): a
// path equal to one of the script's arguments opened to write, append or
// update is one of the run's outputs, written under its temporary like every
// other and put in place only when the run succeeds. From that first write
// on, every open of it in the run opens the temporary, reads included, so
// the script sees what it wrote. An append or update of an earlier file
// starts the temporary as a copy of it: the final file is then complete or
// untouched. `self` holds the interpreter's own open(), a dict from each
// argument's lexical form to the argument, and the algorithm (a capsule).
PyObject* stagedOpen(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* realOpen = PyTuple_GET_ITEM(self, 0);
  PyObject* names = PyTuple_GET_ITEM(self, 1);
  PyObject* file = PyTuple_GET_SIZE(args) > 0 ? PyTuple_GET_ITEM(args, 0)
                                               : kwargs ? PyDict_GetItemString(kwargs, "file") : nullptr;
  PyObject* mode = PyTuple_GET_SIZE(args) > 1 ? PyTuple_GET_ITEM(args, 1)
                                               : kwargs ? PyDict_GetItemString(kwargs, "mode") : nullptr;
  const char* m = mode && PyUnicode_Check(mode) ? PyUnicode_AsUTF8(mode) : "r";
  if (!m) return nullptr;
  PyObject* spelled = pathOf(file);
  const char* utf8 = spelled ? PyUnicode_AsUTF8(spelled) : nullptr;
  if (!utf8) PyErr_Clear();
  PyObject* key = utf8 ? PyUnicode_FromString(lexicalPath(utf8).c_str()) : nullptr;
  Py_XDECREF(spelled);
  PyObject* arg = key ? PyDict_GetItemWithError(names, key) : nullptr;  // borrowed
  Py_XDECREF(key);
  if (!arg) {
    if (PyErr_Occurred()) return nullptr;
    return PyObject_Call(realOpen, args, kwargs);
  }
  const char* argText = PyUnicode_AsUTF8(arg);
  if (!argText) return nullptr;
  const std::string path = argText;
  const bool writes = std::strpbrk(m, "wxa+") != nullptr;
  const std::string earlier = outputs::for_reading(path);
  // Written to already: the temporary is the file, for every mode.
  if (earlier != path) return openAs(realOpen, args, kwargs, earlier);
  if (!writes) return PyObject_Call(realOpen, args, kwargs);
  const bool exists = access(path.c_str(), F_OK) == 0;
  // What the real open refuses is refused as it would be: an update of a
  // missing file, an exclusive creation of an existing one.
  if ((std::strchr(m, 'r') && !exists) || (std::strchr(m, 'x') && exists))
    return PyObject_Call(realOpen, args, kwargs);
  auto* algo = static_cast<Algo*>(PyCapsule_GetPointer(PyTuple_GET_ITEM(self, 2), nullptr));
  std::string temp;
  try {
    // The output is checked like any other: not an input of the run (the
    // script itself included), nor another output.
    const outputs::Output output = outputs::is_final_name(path) ? outputs::Output(path) : algo->claimOutput(path);
    temp = output.for_writing(std::strpbrk(m, "ra") != nullptr);
  } catch (const std::exception& e) {
    return PyErr_Format(PyExc_OSError, "%s", e.what());
  }
  if (temp.empty()) return PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
  // The temporary exists already: an exclusive creation makes it anew.
  std::string tempMode = m;
  if (const size_t x = tempMode.find('x'); x != std::string::npos) tempMode[x] = 'w';
  return openAs(realOpen, args, kwargs, temp, tempMode.c_str());
}

PyMethodDef kStagedOpen = {"open", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stagedOpen)),
                           METH_VARARGS | METH_KEYWORDS, "open() with the script's outputs staged"};

// Puts stagedOpen in place of builtins.open and io.open (pathlib opens
// through io.open) for the script's interpreter. `algo` claims the outputs.
bool stageScriptOutputs(Algo* algo, int argc, char** argv) {
  PyObject* builtins = PyImport_ImportModule("builtins");
  PyObject* io = builtins ? PyImport_ImportModule("io") : nullptr;
  if (!io) {
    Py_XDECREF(builtins);
    return false;
  }
  PyObject* realOpen = PyObject_GetAttrString(builtins, "open");
  PyObject* names = PyDict_New();
  PyObject* owner = PyCapsule_New(algo, nullptr, nullptr);
  bool ok = realOpen && names && owner;
  for (int i = 0; ok && i < argc; i++) {
    PyObject* s = PyUnicode_DecodeFSDefault(argv[i]);
    PyObject* k = s ? PyUnicode_DecodeFSDefault(lexicalPath(argv[i]).c_str()) : nullptr;
    ok = k && PyDict_SetDefault(names, k, s) != nullptr;
    Py_XDECREF(k);
    Py_XDECREF(s);
  }
  PyObject* self = ok ? PyTuple_Pack(3, realOpen, names, owner) : nullptr;
  PyObject* fn = self ? PyCFunction_New(&kStagedOpen, self) : nullptr;
  ok = fn && PyObject_SetAttrString(builtins, "open", fn) == 0 && PyObject_SetAttrString(io, "open", fn) == 0;
  Py_XDECREF(fn);
  Py_XDECREF(self);
  Py_XDECREF(owner);
  Py_XDECREF(names);
  Py_XDECREF(realOpen);
  Py_DECREF(io);
  Py_DECREF(builtins);
  return ok;
}

}  // namespace

void PythonAlgo::startInterpreter() {
  if (g_mainThread) return;
  Py_InitializeEx(0);
  g_mainThread = PyThreadState_Get();
  PyEval_SaveThread();
}

PythonAlgo::PythonAlgo(DriverContext* context, int argc, char** argv)
    : Algo(context, argv[0], 1 << kModeTraversal) {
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

  PyEval_RestoreThread(g_mainThread);
  interpreter_ = Py_NewInterpreter();
  bool loaded = false;
  if (interpreter_) {
    if (quorvane::initBuiltinModule())
      loaded = loadScript(argc - first, argv + first);
    else
      reportPythonError();
  } else {
    std::fprintf(stderr, "%s: cannot create a Python interpreter\n", name.c_str());
  }
  if (!loaded && interpreter_) {
    // No destructor runs for a constructor that throws, and the
    // interpreter cannot be finalised while a sub-interpreter lives.
    Py_CLEAR(script_);
    Py_CLEAR(context_);
    Py_EndInterpreter(interpreter_);
    interpreter_ = nullptr;
  }
  PyThreadState_Swap(g_mainThread);
  PyEval_SaveThread();
  if (!loaded) throw std::runtime_error(name + ": Error loading script file");
  ++g_liveInterpreters;
}

bool PythonAlgo::loadScript(int argc, char** argv) {
  if (!stageScriptOutputs(this, argc, argv)) {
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
  PyObject* ran = PyRun_FileExFlags(f, scriptPath_.c_str(), Py_file_input, globals, globals, 0, nullptr);
  std::fclose(f);
  if (!ran) {
    reportPythonError();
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
  script_ = PyObject_CallObject(cls, args);
  Py_DECREF(args);
  Py_DECREF(cls);
  if (!script_) {
    reportPythonError();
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
  PyEval_RestoreThread(interpreter_);
  Py_CLEAR(script_);
  Py_CLEAR(context_);
  Py_EndInterpreter(interpreter_);
  PyThreadState_Swap(g_mainThread);
  PyEval_SaveThread();
  --g_liveInterpreters;
}

PyObject* PythonAlgo::call(PyThreadState* thread, PyObject* object, const char* method, ProfileCounter* timer,
                           const char* format, uint32_t a, uint32_t b) {
  PyEval_RestoreThread(thread);
  PyObject* out = invoke(object, method, timer, format, a, b);
  PyEval_SaveThread();
  if (!out) throw std::runtime_error(name + ": python execution error");
  return out;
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
  {
    ProfileTimer t(timers().accumulate);
    out = PyObject_CallMethod(script_, "accumulate", "O", r->object);
  }
  if (!out) reportPythonError();
  Py_XDECREF(out);
  Py_CLEAR(r->object);
  delete r;
  PyEval_SaveThread();
  if (!out) throw std::runtime_error(name + ": python execution error");
}

Algo::Engine* PythonAlgo::createEngine(WalkerContext* context, int) { return new Engine(context, this); }

PythonAlgo::Engine::Engine(WalkerContext* context, PythonAlgo* algo)
    : Algo::Engine(context, algo), owner_(algo) {
  thread_ = PyThreadState_New(PyThreadState_GetInterpreter(algo->interpreter_));
  PyEval_RestoreThread(thread_);
  context_ = quorvane::newContext(algo->context_, context);
  if (context_) engine_ = PyObject_CallMethod(algo->script_, "engine", "O", context_);
  if (!engine_) {
    reportPythonError();
    Py_CLEAR(context_);
    PyThreadState_Clear(thread_);
    PyThreadState_DeleteCurrent();
    thread_ = nullptr;
    throw std::runtime_error(algo->name + ": python execution error");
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
  PyObject* out = invoke(engine_, "step", timers().step, "(II)", windowBegin, windowEnd);
  Py_XDECREF(out);
  quorvane::purgeReads(context_);
  // A script that called ctx.advance(p) keeps the reads from p on.
  regionBegin = quorvane::contextPosition(context_);
  PyEval_SaveThread();
  if (!out) throw std::runtime_error(owner_->name + ": python execution error");
}

Algo::Result* PythonAlgo::Engine::takeResult() {
  return new Result(owner_->call(thread_, engine_, "stop", timers().stop));
}
