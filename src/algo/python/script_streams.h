// What a script may do to its stream arguments (a descriptor name, or a
// name leading to a FIFO, socket or device: see script_files.h) beyond the
// calls of open(), os and posix: a file object on one refuses truncate(),
// fcntl never drops O_APPEND from its descriptor, os.sendfile appends to it
// when it appends, and shutil's copies onto one are writes, without the
// mode, times and attributes a stream has none of. Every function here
// runs with the interpreter lock held.
#pragma once

#include "algo/python/script_hook.h"

#include <string>

namespace pyscript {

// Takes `file` (a new reference, or null with an error set), a file object
// open() or io.FileIO handed the script, and returns it. When its
// descriptor has a stream argument's file, its truncate(), and its
// buffer's and raw file's, which the layers above call, refuse with the
// stream's OSError; null with an error set (the file dropped) when that
// cannot be put.
PyObject* guardStreamFile(const ScriptFiles& files, PyObject* names, PyObject* file);

// os.sendfile (a hook of script_files.cpp's table): onto a descriptor of a
// stream argument's file opened to append, which the kernel's sendfile
// refuses (EINVAL), the bytes are read and appended instead, with the
// call's own result; any other call is the real one.
PyObject* appendingSendfile(PyObject* self, PyObject* args, PyObject* kwargs);

// Puts the hook of fcntl.fcntl into the current interpreter, and those of
// shutil's copymode and copystat into shutil when the script imports it
// (`names` and `owner` as for the other hooks). False with a Python error
// set.
bool installStreamHooks(PyObject* names, PyObject* owner);

// Defined in script_files.cpp. The stream argument whose file the
// descriptor `fd` (a Python int) has, or empty.
std::string streamArgumentOfFd(const ScriptFiles& files, PyObject* names, PyObject* fd);
// The argument that `file` (a path argument of a call) names when it is
// written as a stream, or empty.
std::string streamArgumentNamed(const ScriptFiles& files, PyObject* names, PyObject* file);
// The OSError of a change refused on stream argument `arg`; null.
PyObject* refuseStreamArgument(const ScriptFiles& files, const std::string& arg);

}  // namespace pyscript
