# The Python algorithm end to end (the embedded interpreter, the module, the
# life points and the errors), also under the sanitizers: the module hands
# raw read pointers to scripts and takes the interpreter lock across threads.
qv_e2e(python_algo bash ${CMAKE_SOURCE_DIR}/tests/e2e/python_algo.sh)
# Each variable of Python's own environment does in a run what it does in
# python3, or one line says what the run does instead; a value python3
# refuses ends the set-up with python3's own fatal lines. A script guarded
# as the README says runs under the driver and under python3 alike.
qv_e2e(python_environment bash ${CMAKE_SOURCE_DIR}/tests/e2e/python_environment.sh)
# A script's children end with a failed run, a succeeding run leaves them,
# every wait lets them go; a command ended by another algorithm's failure is
# not reported (Pelwick's aligner, over the SV set).
qv_e2e(python_children bash ${CMAKE_SOURCE_DIR}/tests/e2e/python_children.sh)
qv_test_data(python_children sv)
# Programs started and files written from many threads of a script at once
# never hold the run, and a stop signal ends it meanwhile.
qv_e2e(python_spawns bash ${CMAKE_SOURCE_DIR}/tests/e2e/python_spawns.sh)
# What a script's threads do to the run when its segment ends, and what its
# stream arguments' file objects and shutil may do to them.
qv_e2e(python_threads bash ${CMAKE_SOURCE_DIR}/tests/e2e/python_threads.sh)
# A stream argument reached by another descriptor name is that argument.
qv_e2e(python_stream_names bash ${CMAKE_SOURCE_DIR}/tests/e2e/python_stream_names.sh)
# The files a script's Context.tempfile makes, and the run's temporary
# folder, go with the run however it ends; what the script moved away stays.
qv_e2e(python_tempfiles bash ${CMAKE_SOURCE_DIR}/tests/e2e/python_tempfiles.sh)
# A script's argument is the entry its name reaches at its first write (a
# folder rotated, re-linked or re-made by the script first); the kernel's
# refusals are Python's OSError subclasses, the run's own rules fail it.
qv_e2e(python_claims bash ${CMAKE_SOURCE_DIR}/tests/e2e/python_claims.sh)
# What a script sees of its output folders is what plain Python would see
# had it written its files in place: clearing them, listing them, reaching
# its arguments through a folder descriptor.
qv_e2e(python_folders bash ${CMAKE_SOURCE_DIR}/tests/e2e/python_folders.sh)
# A script's arguments follow the folders as they change under them, by its
# own calls and by the programs it starts.
qv_e2e(python_table bash ${CMAKE_SOURCE_DIR}/tests/e2e/python_table.sh)
# A link argument removed, written or cleared with its folder is the link,
# as plain Python has it; a folder removal that meets a file made meanwhile
# puts back the earlier file it moved aside, never over that file.
qv_e2e(python_link_args bash ${CMAKE_SOURCE_DIR}/tests/e2e/python_link_args.sh)
# A thread listing an output folder while another writes the arguments
# there never sees the run's temporaries.
qv_e2e(python_listing_race bash ${CMAKE_SOURCE_DIR}/tests/e2e/python_listing_race.sh)
# The Python the hooks run inside each interpreter compiles and passes
# pyflakes; the names the driver binds before running it count as builtins.
file(GLOB QV_EMBEDDED_PY ${CMAKE_SOURCE_DIR}/src/algo/python/*.py)
add_test(NAME python_embedded_lint
  COMMAND ${CMAKE_COMMAND} -E env PYFLAKES_BUILTINS=_stage,_hook,taken
  /usr/bin/python3 -m pyflakes ${QV_EMBEDDED_PY})
set_tests_properties(python_embedded_lint PROPERTIES LABELS noasan)
# os.access, os.link and the calls that make things at an argument's name
# answer as plain Python does; the driver's own refusals carry an errno.
qv_e2e(python_links bash ${CMAKE_SOURCE_DIR}/tests/e2e/python_links.sh)
# A script's arguments are written in place: a run that fails, or a stop
# signal, puts back every earlier file and index as it was, never over a file
# another user made at its name; SIGKILL leaves the earlier file kept beside
# the argument.
qv_e2e(python_put_back bash ${CMAKE_SOURCE_DIR}/tests/e2e/python_put_back.sh)
# A claim of a script's argument keeps what the earlier file had beside its
# bytes: a metadata call leaves its indexes and copies nothing, a program's
# new index over an earlier one takes its mode, owner, ACL and attributes,
# an append to a write-only file goes through; as plain Python leaves them.
qv_e2e(python_keep_metadata bash ${CMAKE_SOURCE_DIR}/tests/e2e/python_keep_metadata.sh)
# A failed or stopped run names each argument changed without the script's
# own calls (a program, pysam): those are not kept.
qv_e2e(python_not_kept bash ${CMAKE_SOURCE_DIR}/tests/e2e/python_not_kept.sh)
# SIGKILL at each step of a claim's keep (a preloaded library stops the run
# there): every kept file whole, and the README's restoring puts every
# argument back exactly.
qv_e2e(python_keep_kill bash ${CMAKE_SOURCE_DIR}/tests/e2e/python_keep_kill.sh)
# A crash, a root run over another user's files, hard links, a failed open
# caught, the descriptor limit and a full file system at the put-back, a
# second stop signal and a child still writing, a sqlite3 database with its
# journal or log: every argument back exactly, or one line naming it and its
# whole kept file.
qv_e2e(python_keep_ends bash ${CMAKE_SOURCE_DIR}/tests/e2e/python_keep_ends.sh)
# A fault at each step of each keep and of the put-back, a second stop
# signal with nothing kept and with a keep, 14,000 arguments only read, and
# the pieces a crash or the descriptor limit rests on: every argument back
# exactly, nothing of the run's left.
qv_e2e(python_crash_steps bash ${CMAKE_SOURCE_DIR}/tests/e2e/python_crash_steps.sh)
# A write, truncation or change of metadata through another name of an
# argument's file (a hard link in another folder) claims that argument:
# a failed or crashed run puts both names back exactly; a removal or
# rename of the other name claims nothing.
qv_e2e(python_hard_links bash ${CMAKE_SOURCE_DIR}/tests/e2e/python_hard_links.sh)
# What a script's shell leaves behind (a background job, a double fork,
# `setsid -f`) is the run's: ended before a raise's, a crash's or a stop's
# put-back, left running by a good end, never given to the script's own
# os.waitpid(-1); signal.signal of a crash signal is refused.
qv_e2e(python_orphans bash ${CMAKE_SOURCE_DIR}/tests/e2e/python_orphans.sh)
# A crash signal sent by another process, to the run or to one of its
# threads (main, stop, pool, the script's), or by the script itself, and a
# stack overflow in C on the main thread or a pool worker: the run ends by
# that signal with every argument put back (one on a thread the script
# started: as SIGKILL, the README's restoring puts them back); built-in
# algorithms alone leave what SIGTERM leaves, and end by the signal even once
# their outputs are in place; a child forked through C that faults ends alone.
qv_e2e(python_crashes bash ${CMAKE_SOURCE_DIR}/tests/e2e/python_crashes.sh)
# Every signal whose default action ends a process ends a Python run as a
# stop does (a real SIGXCPU among them, repeated while the run ends), a
# file-size limit fails it, faults together say one Crash: line, a crash
# signal ends a stop at once, and no ending leaves a thread, a writer left
# behind or a child running on, however many (a thread inside a long
# sqlite3 call among them).
qv_e2e(python_endings bash ${CMAKE_SOURCE_DIR}/tests/e2e/python_endings.sh)
# faulthandler in a run as in plain Python: enable() prints the script's
# threads at a crash that is told and put back as any (a fault, the
# script's own SIGABRT, one sent from outside; two segments each on its own
# file), register(SIGUSR1) dumps them and the run goes on (chain: ends by
# it), dump_traceback_later's exit=True fails the run with every argument
# put back; the run's own real-time signals refused to register.
qv_e2e(python_faulthandler bash ${CMAKE_SOURCE_DIR}/tests/e2e/python_faulthandler.sh)
# The README's example script, as printed, with reads and without: its
# counts are samtools' counts of the same reads.
qv_e2e(python_readme_example bash ${CMAKE_SOURCE_DIR}/tests/e2e/python_readme_example.sh)
# What the run and the README tell a user to do, done as printed: the tip of
# `Changed, not kept` (sqlite3, a program's append, a file a program makes),
# the recipe after SIGKILL for every kept kind over the runner's and other
# users' files and a cut name, the clean-up of a killed run's temporaries.
qv_e2e(python_advice bash ${CMAKE_SOURCE_DIR}/tests/e2e/python_advice.sh)
# A script's argument is its file however the script reaches it: a link
# argument's target by another name, a descriptor of its file; closing the
# run's descriptors by number leaves the claims working.
qv_e2e(python_spellings bash ${CMAKE_SOURCE_DIR}/tests/e2e/python_spellings.sh)
# The orphans a script's shells leave are reaped as init would reap them
# (2,000 jobs leave no zombies piling up, 1,500 run under a process limit),
# and the script's waits answer as plain Python's.
qv_e2e(python_reaping bash ${CMAKE_SOURCE_DIR}/tests/e2e/python_reaping.sh)
# Every ending of a run whose script is busy (computing in Python on the
# main thread or a daemon thread, in a C call that keeps the interpreter
# lock, or returning from a busy run() with a thread in C): a stop signal,
# repeated SIGINT, SIGUSR1, a sent SIGSEGV or SIGABRT, timeout's TERM then
# KILL, a real processor-time limit, a raise, SystemExit, os._exit and a
# fault end within 5 s by their status with every earlier file and side
# file back.
qv_e2e(python_busy_endings bash ${CMAKE_SOURCE_DIR}/tests/e2e/python_busy_endings.sh)
# The threads no call of a script entered, at a run's ending: one a C
# library started writing an argument is stopped before the put-back of a
# stop or a raise; one that blocks every signal is named with its threading
# or kernel name; a real SIGXCPU repeated while a stubborn child has its
# grace is no second signal.
qv_e2e(python_busy_threads bash ${CMAKE_SOURCE_DIR}/tests/e2e/python_busy_threads.sh)
# A C library's own handler of an ending signal, set after start, gets the
# signal raised, sent or fired by its timer, and its own sigwait() thread
# gets its signal: the run ends 0, as plain python3 does. Not in a
# thread-sanitized build, whose run takes every stop signal itself.
if(NOT QV_SANITIZE STREQUAL "thread")
  qv_e2e(python_lib_signals bash ${CMAKE_SOURCE_DIR}/tests/e2e/python_lib_signals.sh)
endif()
# A child a C library starts through ctypes (fork, posix_spawn, popen,
# system) is left to that library's own wait however late it comes: the
# status it gets is plain Python's.
qv_e2e(python_c_waits bash ${CMAKE_SOURCE_DIR}/tests/e2e/python_c_waits.sh)
