// The algorithm "Python": a class of a user's script run as an algorithm of
// the run, in a sub-interpreter of its own. The script sees the life points
// of a built-in algorithm: the class is made with a Context, open(), then per
// walker engine(ctx) with start(), step(begin, end) per window and stop() per
// shard, accumulate(obj) per shard in genomic order, close(); without a
// traversal, run() in place of the engines. Each engine has its own thread
// state; every call into the script holds the interpreter lock, which the
// module drops around reads, reference fetches and coverage.
#pragma once

#include "algo/python/quorvane_module.h"
#include "algo/python/script_files.h"

#include <memory>
#include <string>

#include "algo/algo.h"

struct ProfileCounter;

class PythonAlgo : public Algo {
 public:
  class Engine : public Algo::Engine {
   public:
    Engine(WalkerContext* context, PythonAlgo* algo);
    ~Engine() override;
    void beginShard() override;
    void process(uint32_t windowBegin, uint32_t windowEnd) override;
    Algo::Result* takeResult() override;

   private:
    PythonAlgo* owner_;
    PyThreadState* thread_ = nullptr;
    PyObject* engine_ = nullptr;   // the script's engine object
    PyObject* context_ = nullptr;  // the engine's quorvane.Context
  };

  class Result : public Algo::Result {
   public:
    explicit Result(PyObject* object) : object(object) {}
    // The object is dropped by merge, under the interpreter lock. A result
    // that is never merged belongs to a failed run, whose process ends at
    // once: it is left to the interpreter rather than taking the lock from
    // an unknown thread.
    ~Result() override = default;
    PyObject* object;
  };

  PythonAlgo(DriverContext* context, int argc, char** argv);
  ~PythonAlgo() override;

  void init() override;
  void finish() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(WalkerContext* context, int algoIndex) override;

  // Starts the process's interpreter on first use; the lock is released on
  // return. Later calls do nothing.
  static void startInterpreter();

 private:
  // A failure gives false; an exit's line in *exit.
  bool loadScript(int argc, char** argv, std::string* exit);
  // Throws "<name>: python execution error", with the line that says why
  // on the next: the failure the script's files recorded, else `exit`.
  [[noreturn]] void fail(const std::string& exit) const;
  // Calls method `name` of `object` with the lock taken on `thread`, under
  // the profiling counter `timer`; `args` is a Py_BuildValue format (null
  // for none). Returns the new reference, or throws "<name>: python
  // execution error" after printing the script's error.
  PyObject* call(PyThreadState* thread, PyObject* object, const char* name, ProfileCounter* timer,
                 const char* format = nullptr, uint32_t a = 0, uint32_t b = 0);
  // Ends the script as Python ends at exit, on interpreter_ with the lock
  // held, on the thread that loaded it (its main thread): its non-daemon
  // threads are joined and its atexit functions run;
  // then the interpreter is ended, unless threads of the script still run
  // (daemon ones, abandoned as at Python's exit): it then stays, with the
  // script's files (whose hooks those threads still call, and which refuse
  // them from now on), and the driver's thread keeps the lock to the end of
  // the process, so they stop at their next take of it. Returns on the
  // driver's thread state; interpreter_ is null.
  void endInterpreter();

  PyThreadState* interpreter_ = nullptr;
  PyObject* script_ = nullptr;
  PyObject* context_ = nullptr;
  std::string scriptPath_;
  std::string className_ = "Algo";
  // Kept past this algorithm when threads of the script outlive it.
  std::unique_ptr<pyscript::ScriptFiles> files_;
  // The script's threading.current_thread and threading._DummyThread,
  // taken when it is loaded (see AsMain).
  PyObject* currentThread_ = nullptr;
  PyObject* dummyThread_ = nullptr;

  // Made with the lock held around every call of the script's methods on a
  // driver thread other than the one that loads and ends it: that thread
  // is the script's main thread for the flag a thread made in the call
  // inherits, as if the method ran on it. Ended with the lock held.
  class AsMain;
};
