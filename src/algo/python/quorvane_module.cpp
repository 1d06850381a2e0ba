/*
 * Gives a user's script its view of the run through two Python types, Context and Read, and the
 * calls the host makes on them. initBuiltinModule readies the types and registers the module in
 * the current interpreter, after which newContext wraps a DriverContext. The script sets margins
 * and a position on the Context, which the host reads back, and fetches reads, reference bases and
 * coverage through it. Fetched reads live in lists held by the Context's cache, and a Read object
 * reaches its list through a weak pointer, so purgeReads turns earlier Read objects into ones that
 * raise RuntimeError.
 */
#include "algo/python/quorvane_module.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/python/script_files.h"
#include "output/cleanup_registry.h"
#include "output/held_folders.h"
#include "output/output_file.h"
#include "base/strfmt.h"
#include "readdata/bam/bam_record.h"
#include "readdata/bam/merged_header.h"
#include "readdata/reads/cigar_blocks.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/ref/fasta.h"

namespace quorvane {
namespace {

// One fetch_reads result. Read objects point into it through weak
// references, so clearing the Context's cache is what purges them.
using ReadList = std::vector<Read*>;

// The Python object behind a script's context. `record` is borrowed: contextDealloc leaves it
// alone, so it has to outlive the object. `cache` is owned and holds the strong references that
// keep fetched reads reachable.
struct ContextObject {
  PyObject_HEAD
  DriverContext* record;
  // Margins in bases, set by the script as a pair, copied into child contexts by newContext and
  // read by the host through contextExtension.
  uint32_t extensionBegin;
  uint32_t extensionEnd;
  // Written by the script's advance() or by setContextPosition. Storing it moves no read cache by
  // itself; the host picks it up with contextPosition.
  uint32_t position;
  PyObject* readGroups;  // tuple or null
  std::deque<std::shared_ptr<ReadList>>* cache;
};

// One read as the script sees it: a place in a fetched list rather than a copy of the read. Text,
// qualities and blocks are converted when first asked for.
struct ReadObject {
  PyObject_HEAD
  ContextObject* owner;  // strong: the Context outlives its reads
  // Held by pointer because PyObject_New runs no C++ constructors; it is made in contextFetchReads
  // and deleted in readDealloc.
  std::weak_ptr<ReadList>* list;
  size_t index;
  PyObject* bases;   // caches, made on first access
  PyObject* quals;
  PyObject* blocks;
};

// Only the object heads are set here; readyTypes fills in the rest, and no object of either type
// may be made before it has succeeded.
PyTypeObject ContextType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject ReadType = {PyVarObject_HEAD_INIT(nullptr, 0)};

ContextObject* asContext(PyObject* o) { return reinterpret_cast<ContextObject*>(o); }

// ---------------------------------------------------------------- Read

// The read behind the object, or null with RuntimeError set once the list
// it came from has been released.
Read* lockRead(ReadObject* self) {
  // The strong reference taken here ends on return, so the pointer given back relies on the
  // Context's cache still holding the list while the caller uses it.
  if (std::shared_ptr<ReadList> list = self->list->lock()) return (*list)[self->index];
  PyErr_SetString(PyExc_RuntimeError, "The read has been purged");
  return nullptr;
}

// The three converted values may still be null, hence XDECREF. Giving up the owner reference may
// free the Context, if this was the last thing holding it.
void readDealloc(PyObject* o) {
  ReadObject* self = reinterpret_cast<ReadObject*>(o);
  Py_XDECREF(self->bases);
  Py_XDECREF(self->quals);
  Py_XDECREF(self->blocks);
  delete self->list;
  Py_XDECREF(reinterpret_cast<PyObject*>(self->owner));
  Py_TYPE(o)->tp_free(o);
}

PyObject* textOrNone(const char* s) {
  if (!s) Py_RETURN_NONE;
  return PyUnicode_FromString(s);
}

// Declares `r` in the calling function and returns null from that function when the read is
// purged, leaving lockRead's RuntimeError to reach the script. It expands to several statements,
// so it cannot be the body of an unbraced if.
#define READ_OR_FAIL(self, r)                                   \
  Read* r = lockRead(reinterpret_cast<ReadObject*>(self));      \
  if (!r) return nullptr

PyObject* readName(PyObject* self, void*) {
  READ_OR_FAIL(self, r);
  return textOrNone(r->name);
}

PyObject* readGroup(PyObject* self, void*) {
  READ_OR_FAIL(self, r);
  PyObject* groups = reinterpret_cast<ReadObject*>(self)->owner->readGroups;
  // The tuple follows the header's order, so the group's index selects its dict directly. A read
  // without a group, or with an index outside the tuple, gives None.
  if (!r->readGroup || !groups || r->readGroup->index < 0 ||
      r->readGroup->index >= PyTuple_GET_SIZE(groups))
    Py_RETURN_NONE;
  PyObject* g = PyTuple_GET_ITEM(groups, r->readGroup->index);
  // PyTuple_GET_ITEM lends its reference, while a getter has to return one of its own.
  Py_INCREF(g);
  return g;
}

// The purge check comes before the cached string is looked at, so a purged read raises even if its
// bases were converted earlier.
PyObject* readBases(PyObject* o, void*) {
  ReadObject* self = reinterpret_cast<ReadObject*>(o);
  READ_OR_FAIL(o, r);
  if (r->len <= 0) Py_RETURN_NONE;
  if (!self->bases) {
    const char* b = r->getBases();
    if (!b) Py_RETURN_NONE;
    self->bases = PyUnicode_FromStringAndSize(b, r->len);
    if (!self->bases) return nullptr;
  }
  Py_INCREF(self->bases);
  return self->bases;
}

// The qualities are copied into a bytearray once and that same object is returned at each access.
// A script that alters it sees the change next time, while the read's own qualities stay as they
// were.
PyObject* readQuals(PyObject* o, void*) {
  ReadObject* self = reinterpret_cast<ReadObject*>(o);
  READ_OR_FAIL(o, r);
  if (r->len <= 0) Py_RETURN_NONE;
  if (!self->quals) {
    const uint8_t* q = r->getQuals();
    if (!q) Py_RETURN_NONE;
    self->quals = PyByteArray_FromStringAndSize(reinterpret_cast<const char*>(q), r->len);
    if (!self->quals) return nullptr;
  }
  Py_INCREF(self->quals);
  return self->quals;
}

PyObject* readFlags(PyObject* self, void*) {
  READ_OR_FAIL(self, r);
  return PyLong_FromLong(r->flag);
}

PyObject* readCigar(PyObject* self, void*) {
  READ_OR_FAIL(self, r);
  return PyUnicode_FromString(r->cigarString().c_str());
}

// Walks the whole CIGAR once and keeps a list of (op, refBegin, refEnd, readBegin, readEnd)
// tuples, with the op as a one-character string.
PyObject* readCigarBlocks(PyObject* o, void*) {
  ReadObject* self = reinterpret_cast<ReadObject*>(o);
  READ_OR_FAIL(o, r);
  if (!self->blocks) {
    PyObject* list = PyList_New(0);
    if (!list) return nullptr;
    CigarBlock b;
    r->initBlocks(b, 0, UINT32_MAX, -1);
    while (r->nextBlock(b)) {
      const char op = char(b.op);
      PyObject* t = Py_BuildValue("(C i i i i)", int(op), b.refBegin, b.refEnd, b.readBegin, b.readEnd);
      // PyList_Append takes a reference of its own, so `t` is released on both paths; on failure
      // it may be null.
      if (!t || PyList_Append(list, t) < 0) {
        Py_XDECREF(t);
        Py_DECREF(list);
        return nullptr;
      }
      Py_DECREF(t);
    }
    // Stored only once complete: a failure midway leaves `blocks` null, and the next access starts
    // over.
    self->blocks = list;
  }
  Py_INCREF(self->blocks);
  return self->blocks;
}

PyObject* readChr(PyObject* self, void*) {
  READ_OR_FAIL(self, r);
  return textOrNone(r->contigName());
}

PyObject* readStart(PyObject* self, void*) {
  READ_OR_FAIL(self, r);
  return PyLong_FromUnsignedLong(r->pos);
}

PyObject* readEnd(PyObject* self, void*) {
  READ_OR_FAIL(self, r);
  return PyLong_FromUnsignedLong(r->end);
}

PyObject* readMateChr(PyObject* self, void*) {
  READ_OR_FAIL(self, r);
  return textOrNone(r->mateContigName());
}

PyObject* readMateStart(PyObject* self, void*) {
  READ_OR_FAIL(self, r);
  return PyLong_FromUnsignedLong(r->mpos);
}

PyObject* readInsertSize(PyObject* self, void*) {
  READ_OR_FAIL(self, r);
  return PyLong_FromLong(r->isize);
}

PyObject* readMapQual(PyObject* self, void*) {
  READ_OR_FAIL(self, r);
  return PyLong_FromLong(r->mapq);
}

// Copies the bytes because an aux value may sit at any address, where a direct int32_t load could
// be misaligned. The bytes are taken in the host's order.
int32_t le32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// One aux value; `type` points at the type letter, `end` bounds the area
// (the record was validated when it was loaded).
PyObject* auxValue(const uint8_t* type, const uint8_t* end) {
  const char t = char(*type);
  const uint8_t* v = type + 1;
  PyObject* out = nullptr;
  switch (t) {
    case 'A': out = PyUnicode_FromStringAndSize(reinterpret_cast<const char*>(v), 1); break;
    // The cast decides the sign: byte 0xFF is -1 under 'c' and 255 under 'C'.
    case 'c': out = PyLong_FromLong(int8_t(v[0])); break;
    case 'C': out = PyLong_FromLong(v[0]); break;
    case 's': { int16_t x; std::memcpy(&x, v, 2); out = PyLong_FromLong(x); break; }
    case 'S': { uint16_t x; std::memcpy(&x, v, 2); out = PyLong_FromLong(x); break; }
    case 'i': out = PyLong_FromLong(le32(v)); break;
    // Going back through uint32_t keeps large values positive: four 0xFF bytes give 4294967295,
    // not -1.
    case 'I': out = PyLong_FromUnsignedLong(uint32_t(le32(v))); break;
    case 'f': case 'F': { float x; std::memcpy(&x, v, 4); out = PyFloat_FromDouble(x); break; }
    case 'd': case 'D': { double x; std::memcpy(&x, v, 8); out = PyFloat_FromDouble(x); break; }
    case 'Z': case 'H': {
      // The text runs to its NUL, or to the end of the area if there is none. Latin-1 maps each
      // byte to a character, so no byte value can make the decoding fail.
      const void* nul = std::memchr(v, 0, size_t(end - v));
      const size_t n = nul ? size_t(static_cast<const uint8_t*>(nul) - v) : size_t(end - v);
      out = PyUnicode_DecodeLatin1(reinterpret_cast<const char*>(v), Py_ssize_t(n), nullptr);
      break;
    }
    // An array is a subtype letter, a four-byte count and then the elements, which therefore start
    // at v + 5. The result is a flat tuple with the subtype first, so its length is count + 1.
    case 'B': {
      const char sub = char(v[0]);
      const uint32_t count = uint32_t(le32(v + 1));
      const int64_t size = bamAuxValueSize(type, end);
      if (size < 0) break;
      // The element width is derived from the total size: three 's' values with size 11 give (11 -
      // 5) / 3 = 2. An empty array divides by 1 instead of 0, and the loop below does not run.
      const int64_t width = (size - 5) / (count ? int64_t(count) : 1);
      PyObject* tuple = PyTuple_New(Py_ssize_t(count) + 1);
      if (!tuple) return nullptr;
      PyTuple_SET_ITEM(tuple, 0, PyUnicode_FromStringAndSize(&sub, 1));
      // Each element is converted as a lone value of the subtype: a copy
      // with the type letter in front.
      uint8_t elem[9];
      elem[0] = uint8_t(sub);
      for (uint32_t i = 0; i < count; i++) {
        // `elem` has room for the letter and eight bytes, the width of the largest single value
        // handled above ('d').
        std::memcpy(elem + 1, v + 5 + int64_t(i) * width, size_t(width));
        PyObject* x = auxValue(elem, elem + 1 + width);
        if (!x) {
          Py_DECREF(tuple);
          return nullptr;
        }
        PyTuple_SET_ITEM(tuple, Py_ssize_t(i) + 1, x);
      }
      out = tuple;
      break;
    }
    default:
      break;
  }
  // An unknown letter, a bad array size and a failed conversion all end here as one TypeError. A
  // failed array element has already returned with its own.
  if (!out) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "Unknown auxiliary data type '%c'", t);
  }
  return out;
}

// With a tag, returns that tag's value alone; without one, a list of (tag, value) pairs. Reads
// that are not BAMRead objects give None in both forms.
PyObject* readAux(PyObject* self, PyObject* args) {
  const char* tag = nullptr;
  if (!PyArg_ParseTuple(args, "|s", &tag)) return nullptr;
  READ_OR_FAIL(self, r);
  BAMRead* br = dynamic_cast<BAMRead*>(r);
  if (!br) Py_RETURN_NONE;
  const BamRecord& rec = br->record();
  const uint8_t* end = rec.data + rec.dataLen;
  if (tag) {
    // A tag is two characters, so a name of another length cannot be present and gives None, like
    // a tag the record lacks.
    if (std::strlen(tag) != 2) Py_RETURN_NONE;
    const uint8_t* type = rec.findTag(tag);
    if (!type) Py_RETURN_NONE;
    return auxValue(type, end);
  }
  PyObject* list = PyList_New(0);
  if (!list) return nullptr;
  std::vector<uint8_t*> tags;
  rec.listTags(tags);
  for (const uint8_t* p : tags) {
    // Listed pointers stand at the two tag letters, so the type letter is at p + 2; findTag's
    // result is used as the type letter's position already.
    PyObject* value = auxValue(p + 2, end);
    // "N" hands the reference to `value` over to the tuple, so it is not released here.
    PyObject* t = value ? Py_BuildValue("(s# N)", reinterpret_cast<const char*>(p), Py_ssize_t(2), value) : nullptr;
    if (!t || PyList_Append(list, t) < 0) {
      Py_XDECREF(t);
      Py_DECREF(list);
      return nullptr;
    }
    Py_DECREF(t);
  }
  return list;
}

// A null setter makes an attribute read-only to the script, and the row of nulls ends the table.
PyGetSetDef kReadGetSet[] = {
    {"name", readName, nullptr, "read name", nullptr},
    {"group", readGroup, nullptr, "read group", nullptr},
    {"bases", readBases, nullptr, "bases", nullptr},
    {"quals", readQuals, nullptr, "quals", nullptr},
    {"flags", readFlags, nullptr, "flags", nullptr},
    {"cigar", readCigar, nullptr, "cigar", nullptr},
    {"cigar_blocks", readCigarBlocks, nullptr, "cigar blocks", nullptr},
    {"chr", readChr, nullptr, "chr", nullptr},
    {"start", readStart, nullptr, "start", nullptr},
    {"end", readEnd, nullptr, "end", nullptr},
    {"mate_chr", readMateChr, nullptr, "mate_chr", nullptr},
    {"mate_start", readMateStart, nullptr, "mate_start", nullptr},
    {"insert_size", readInsertSize, nullptr, "insert_size", nullptr},
    {"map_qual", readMapQual, nullptr, "map_qual", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kReadMethods[] = {
    {"aux", readAux, METH_VARARGS, "Auxiliary data"},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------- Context

void contextDealloc(PyObject* o) {
  ContextObject* self = asContext(o);
  Py_XDECREF(self->readGroups);
  delete self->cache;
  Py_TYPE(o)->tp_free(o);
}

PyObject* contextGetExtension(PyObject* o, void*) {
  ContextObject* self = asContext(o);
  return Py_BuildValue("(k k)", static_cast<unsigned long>(self->extensionBegin),
                       static_cast<unsigned long>(self->extensionEnd));
}

// An int that is not a bool, within 0 .. 2^32-1.
bool extensionValue(PyObject* v, uint32_t& out) {
  if (!PyLong_Check(v) || PyBool_Check(v)) {
    PyErr_SetString(PyExc_TypeError, "The extension attribute values must be integers");
    return false;
  }
  const unsigned long long x = PyLong_AsUnsignedLongLong(v);
  // A negative or too large int makes the conversion itself fail, while 4294967296 converts and is
  // caught by the comparison. Both end as the same ValueError.
  if (PyErr_Occurred() || x > UINT32_MAX) {
    // A negative margin would wrap to four billion bases.
    PyErr_Clear();
    PyErr_SetString(PyExc_ValueError, "The extension attribute values must be within 0 and 4294967295");
    return false;
  }
  out = uint32_t(x);
  return true;
}

int contextSetExtension(PyObject* o, PyObject* value, void*) {
  // Python calls the setter with a null value for `del context.extension`.
  if (!value) {
    PyErr_SetString(PyExc_TypeError, "Cannot delete the extension attribute");
    return -1;
  }
  if (!PyTuple_Check(value) || PyTuple_GET_SIZE(value) != 2) {
    PyErr_SetString(PyExc_TypeError, "The extension attribute value must be a tuple of size 2");
    return -1;
  }
  uint32_t b, e;
  // Both values are checked before either is stored, so assigning (5, -1) raises and leaves the
  // old pair in place.
  if (!extensionValue(PyTuple_GET_ITEM(value, 0), b) || !extensionValue(PyTuple_GET_ITEM(value, 1), e))
    return -1;
  asContext(o)->extensionBegin = b;
  asContext(o)->extensionEnd = e;
  return 0;
}

PyObject* contextFragment(PyObject* o, void*) {
  const DriverContext* r = asContext(o)->record;
  if (!r->contig || !r->shard.contig) Py_RETURN_NONE;
  // "k" reads an unsigned long from the variable arguments, so the 32-bit values must be widened
  // by a cast.
  return Py_BuildValue("(s k k)", r->shard.contig, static_cast<unsigned long>(r->shard.start),
                       static_cast<unsigned long>(r->shard.end));
}

PyObject* contextContig(PyObject* o, void*) {
  const DriverContext* r = asContext(o)->record;
  if (!r->contig) Py_RETURN_NONE;
  // Same shape as the fragment, (name, begin, end), covering the contig from 0 to its length.
  return Py_BuildValue("(s i k)", r->contig->name, 0, static_cast<unsigned long>(r->contig->length));
}

PyObject* contextMode(PyObject* o, void*) {
  switch (asContext(o)->record->mode) {
    case kModeTraversal: return PyUnicode_FromString("unsharded");
    case kModeSharded: return PyUnicode_FromString("sharded");
    case kModeNonTraversal: return PyUnicode_FromString("passthru");
    case kModeHelp: return PyUnicode_FromString("help");
    default: Py_RETURN_NONE;
  }
}

PyObject* contextReadGroups(PyObject* o, void*) {
  PyObject* g = asContext(o)->readGroups;
  if (!g) Py_RETURN_NONE;
  Py_INCREF(g);
  return g;
}

PyObject* contextAdvance(PyObject* o, PyObject* args) {
  unsigned int position;
  if (!PyArg_ParseTuple(args, "I", &position)) return nullptr;
  asContext(o)->position = position;
  Py_RETURN_NONE;
}

// The contig and [begin, end) of a fetch: the current contig's when the
// record has one, else named by the first argument.
bool regionArgs(ContextObject* self, PyObject* args, const char*& contig, unsigned int& begin,
                unsigned int& end, unsigned int* mask) {
  // With a current contig the script passes (begin, end), otherwise (contig, begin, end). A null
  // `mask` refuses the extra argument, and an omitted one leaves the caller's default in *mask. A
  // contig named by the script points into `args`, so it is valid only as long as they are.
  if (self->record->contig) {
    contig = self->record->contig->name;
    return mask ? PyArg_ParseTuple(args, "II|I", &begin, &end, mask)
                : PyArg_ParseTuple(args, "II", &begin, &end);
  }
  return mask ? PyArg_ParseTuple(args, "sII|I", &contig, &begin, &end, mask)
              : PyArg_ParseTuple(args, "sII", &contig, &begin, &end);
}

PyObject* contextFetchRef(PyObject* o, PyObject* args) {
  ContextObject* self = asContext(o);
  const char* contig = nullptr;
  unsigned int begin, end;
  if (!regionArgs(self, args, contig, begin, end, nullptr)) return nullptr;
  FAHandle* ref = self->record->reference;
  if (!ref) Py_RETURN_NONE;
  if (end < begin) return PyErr_Format(PyExc_ValueError, "fetch_ref: end %u is below begin %u", end, begin);
  auto it = ref->index().entries.find(contig);
  if (it == ref->index().entries.end())
    return PyErr_Format(PyExc_ValueError, "fetch_ref: unknown contig %s", contig);
  // The buffer holds what the contig has, however far past it end reaches.
  const uint32_t stop = std::min<uint32_t>(end, it->second.length);
  // On a contig of 1000 bases, 990 to 1100 gives a buffer of 10. A begin at or past the contig's
  // end gives an empty buffer, skips the fetch and returns an empty string.
  std::string buf(stop > begin ? stop - begin : 0, '\0');
  int32_t n = 0;
  if (!buf.empty()) {
    // Nothing between these two macros may touch a Python object, as other threads may run Python
    // code meanwhile.
    Py_BEGIN_ALLOW_THREADS
    n = ref->fetch(contig, begin, end, buf.data());
    Py_END_ALLOW_THREADS
  }
  if (n < 0) return PyErr_Format(PyExc_ValueError, "fetch_ref: cannot read %s:%u-%u", contig, begin, end);
  return PyUnicode_FromStringAndSize(buf.data(), n);
}

// Returns a list of Read objects for the region, or None when the run has no read cache. With a
// current contig the cache is left where it stands; otherwise it is moved to the named region
// first.
PyObject* contextFetchReads(PyObject* o, PyObject* args) {
  ContextObject* self = asContext(o);
  const char* contig = nullptr;
  unsigned int begin, end, mask = 0x704;
  if (!regionArgs(self, args, contig, begin, end, &mask)) return nullptr;
  ReadCache* cache = self->record->reads;
  if (!cache) Py_RETURN_NONE;
  const bool own = !self->record->contig;
  // Without a current contig the cache is this Context's to move: earlier
  // reads are dropped before it is.
  if (own) self->cache->clear();
  auto reads = std::make_shared<ReadList>();
  std::string error;
  Py_BEGIN_ALLOW_THREADS
  try {
    // Exceptions are caught inside the unlocked section: one that escaped would skip taking the
    // interpreter lock again and would pass through Python's C frames. The message is kept and
    // raised once the lock is back.
    if (own) {
      if (cache->setContig(contig)) cache->advance(begin, end);
    }
    cache->getReads(begin, end, mask, *reads);
  } catch (const std::exception& e) {
    error = e.what();
  }
  Py_END_ALLOW_THREADS
  if (!error.empty()) return PyErr_Format(PyExc_RuntimeError, "%s", error.c_str());
  PyObject* list = PyList_New(Py_ssize_t(reads->size()));
  if (!list) return nullptr;
  for (size_t i = 0; i < reads->size(); i++) {
    // PyObject_New sets only the object head, so each field below has to be assigned before
    // anything can release the object.
    ReadObject* r = PyObject_New(ReadObject, &ReadType);
    if (!r) {
      Py_DECREF(list);
      return nullptr;
    }
    // The reference behind `owner`, given back by readDealloc.
    Py_INCREF(o);
    r->owner = self;
    r->list = new std::weak_ptr<ReadList>(reads);
    r->index = i;
    r->bases = r->quals = r->blocks = nullptr;
    PyList_SET_ITEM(list, Py_ssize_t(i), reinterpret_cast<PyObject*>(r));
  }
  // The cache's copy is what keeps the weak pointers alive after this return; without it the reads
  // would count as purged at once. An empty list has no Read pointing to it and is not kept.
  if (!reads->empty()) self->cache->push_back(std::move(reads));
  return list;
}

// Counts, for each position of [begin, end), the matching CIGAR blocks of the given reads that
// cover it, and returns a tuple of end - begin numbers, empty when begin equals end.
PyObject* contextCoverage(PyObject* o, PyObject* args) {
  unsigned int begin, end;
  PyObject* seq;
  if (!PyArg_ParseTuple(args, "IIO", &begin, &end, &seq)) return nullptr;
  if (!PySequence_Check(seq)) {
    PyErr_SetString(PyExc_TypeError, "The third argument is not a sequence");
    return nullptr;
  }
  if (end < begin) return PyErr_Format(PyExc_ValueError, "coverage: end %u is below begin %u", end, begin);
  const Py_ssize_t n = PySequence_Size(seq);
  if (n < 0) return nullptr;
  std::vector<Read*> reads;
  reads.reserve(size_t(n));
  for (Py_ssize_t i = 0; i < n; i++) {
    PyObject* item = PySequence_GetItem(seq, i);
    if (!item) return nullptr;
    Read* r = nullptr;
    // The exact type is enough, since Read is not declared as a base type and cannot be
    // subclassed.
    if (Py_IS_TYPE(item, &ReadType)) r = lockRead(reinterpret_cast<ReadObject*>(item));
    Py_DECREF(item);
    if (!r) {
      // A purged read already has its RuntimeError set, which must not be replaced by the
      // TypeError.
      if (!PyErr_Occurred()) PyErr_Format(PyExc_TypeError, "Element %d is not a Read object", int(i));
      return nullptr;
    }
    reads.push_back(r);
  }
  std::vector<uint32_t> counts(end - begin, 0);
  Py_BEGIN_ALLOW_THREADS
  for (Read* r : reads) {
    CigarBlock b;
    r->initBlocks(b, begin, end, CIGAR_KIND_MATCH);
    while (r->nextBlock(b)) {
      // Clips the block to the window: for 100 to 105, a block from 98 to 102 gives lo 100 and hi
      // 102 and raises counts[0] and counts[1]. A block outside the window gives hi at or below lo
      // and adds nothing.
      const int64_t lo = std::max<int64_t>(b.refBegin, begin);
      const int64_t hi = std::min<int64_t>(b.refEnd, end);
      for (int64_t p = lo; p < hi; p++) counts[size_t(p - begin)]++;
    }
  }
  Py_END_ALLOW_THREADS
  PyObject* out = PyTuple_New(Py_ssize_t(counts.size()));
  if (!out) return nullptr;
  for (size_t i = 0; i < counts.size(); i++) {
    PyObject* v = PyLong_FromUnsignedLong(counts[i]);
    if (!v) {
      Py_DECREF(out);
      return nullptr;
    }
    PyTuple_SET_ITEM(out, Py_ssize_t(i), v);
  }
  return out;
}

// Context.tempfile's file could not be made (`err`): the error names the
// folder it tried, as the user knows it, and how to give it another.
// Without a temporary folder (--temp_dir, QUORVANE_TMPDIR) the run makes
// its files in the folder it started in, whatever TMPDIR says, and a user
// who started it in a folder only others may write learns it here.
PyObject* refuseTempfile(const std::string& dir, const std::string& tried, int err) {
  std::string folder = dir.empty() ? "." : dir;
  // A relative folder is shown in full: "tmp" in /data becomes /data/tmp, and "." becomes /data
  // itself. If getcwd fails the folder is shown as given.
  if (folder[0] != '/') {
    char here[PATH_MAX];
    if (getcwd(here, sizeof here)) folder = folder == "." ? here : std::string(here) + "/" + folder;
  }
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept.
  const std::string name = tried.substr(tried.rfind('/') + 1);
  const std::string text =
      dir.empty() ? qv::format("Context.tempfile: cannot make %s in %s, the folder the run started in (%s): the run "
                               "makes its temporary files there unless --temp_dir or QUORVANE_TMPDIR names a folder "
                               "it can write (TMPDIR is not used for them)",
                               name.c_str(), folder.c_str(), std::strerror(err))
                  : qv::format("Context.tempfile: cannot make %s in %s, the run's folder under --temp_dir or "
                               "QUORVANE_TMPDIR (%s): give either a folder the run can write",
                               name.c_str(), folder.c_str(), std::strerror(err));
  PyObject* value = Py_BuildValue("(is)", err, text.c_str());
  if (value) {
    // OSError(errno, text) is the subclass the errno asks for
    // (PermissionError for EACCES), as the kernel's refusal would be.
    PyErr_SetObject(PyExc_OSError, value);
    Py_DECREF(value);
  }
  return nullptr;
}

// Creates a temporary file in the run's folder and returns its name to the script. The optional
// number is the length of the suffix at the end of the name.
PyObject* contextTempfile(PyObject* o, PyObject* args) {
  const char* name;
  int slen = 0;
  if (!PyArg_ParseTuple(args, "s|i", &name, &slen)) return nullptr;
  const std::string file = name;
  const size_t slash = file.rfind('/');
  const size_t baseLen = slash == std::string::npos ? file.size() : file.size() - slash - 1;
  // The suffix must leave at least one character of the base name: for "out/a.bam" the base has 5,
  // so 4 is accepted and 5 refused.
  if (slen < 0 || size_t(slen) >= baseLen)
    return PyErr_Format(PyExc_ValueError, "tempfile: suffix length %d does not fit the name %s", slen, name);
  const std::string& dir = asContext(o)->record->tmpdir;
  std::string made, handed, error;
  int lost = 0;  // no ordinary name for it (its folder removed, no name of it fits PATH_MAX)
  int refused = 0;  // the folder would not take it
  // Made under the creation hold, which is never waited for with the
  // interpreter lock held (pyscript::CreationHold).
  Py_BEGIN_ALLOW_THREADS
  try {
    {
      // The file lasts as long as the run, whichever way it ends (unless
      // the script moves it away): made and marked in one creation, so no
      // end of the run comes between the two.
      cleanup::Creating hold;
      const int fd = Algo::tryTempfile(dir.empty() ? "." : dir, file, slen, &made);
      if (fd < 0) {
        // errno is saved at once, before the hold's end or the lock's return can change it.
        refused = errno;
      } else {
        struct stat st;
        // The status comes from the open descriptor, so the mark describes the file just made and
        // not whatever its name may lead to later.
        if (fstat(fd, &st) == 0) cleanup::mark_scratch(made, st);
        close(fd);
      }
    }
    // The inner block has closed, so the creation hold is already released while the name is
    // worked out.
    if (!refused) {
      // The script may hand the name to a program it starts, print it or
      // write it into an output: an ordinary name, the folder's as it is
      // now; where that is past PATH_MAX, the name the folder as the user
      // spells it (the working folder, or the run's temporary folder)
      // reaches it by.
      handed = outputs::held::present(made);
      if (handed.empty() && errno == ENAMETOOLONG) handed = outputs::held::reached_as_spelled(made);
      if (handed.empty()) {
        // The reason is saved before the removal, which may set errno itself. A file whose name
        // cannot be given to the script is not left behind.
        lost = errno;
        outputs::remove(made);
      } else {
        pyscript::noteTempfile(handed, made);
      }
    }
  } catch (const std::exception& e) {
    error = e.what();
  }
  Py_END_ALLOW_THREADS
  if (refused) return refuseTempfile(dir, made, refused);
  if (!error.empty()) return PyErr_Format(PyExc_OSError, "%s", error.c_str());
  if (lost) {
    // PyErr_SetFromErrnoWithFilename reads errno, which may have changed since the failure, so the
    // saved value is put back.
    errno = lost;
    return PyErr_SetFromErrnoWithFilename(PyExc_OSError, name);
  }
  return PyUnicode_FromString(handed.c_str());
}

PyGetSetDef kContextGetSet[] = {
    {"extension", contextGetExtension, contextSetExtension, "Read cache extension", nullptr},
    {"fragment", contextFragment, nullptr, "Current fragment", nullptr},
    {"contig", contextContig, nullptr, "Current contig", nullptr},
    {"mode", contextMode, nullptr, "Job mode", nullptr},
    {"read_groups", contextReadGroups, nullptr, "List of all read groups", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kContextMethods[] = {
    {"advance", contextAdvance, METH_VARARGS, "Advance the read cache"},
    {"fetch_ref", contextFetchRef, METH_VARARGS, "Fetch the reference sequence"},
    {"fetch_reads", contextFetchReads, METH_VARARGS, "Fetch reads"},
    {"coverage", contextCoverage, METH_VARARGS, "Compute depth coverage"},
    {"tempfile", contextTempfile, METH_VARARGS, "Create tempory file"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "quorvane", "Quorvane builtin module", -1,
                       nullptr, nullptr, nullptr, nullptr, nullptr};

// tp_new stays unset, so a script cannot construct either type: Contexts come from newContext and
// Reads from contextFetchReads.
bool readyTypes() {
  ContextType.tp_name = "quorvane.Context";
  ContextType.tp_basicsize = sizeof(ContextObject);
  ContextType.tp_dealloc = contextDealloc;
  ContextType.tp_flags = Py_TPFLAGS_DEFAULT;
  ContextType.tp_doc = "Context objects";
  ContextType.tp_methods = kContextMethods;
  ContextType.tp_getset = kContextGetSet;
  ReadType.tp_name = "quorvane.Read";
  ReadType.tp_basicsize = sizeof(ReadObject);
  ReadType.tp_dealloc = readDealloc;
  ReadType.tp_flags = Py_TPFLAGS_DEFAULT;
  ReadType.tp_doc = "Read objects";
  ReadType.tp_methods = kReadMethods;
  ReadType.tp_getset = kReadGetSet;
  return PyType_Ready(&ContextType) == 0 && PyType_Ready(&ReadType) == 0;
}

// One read-only dict per read group of the merged header, in header order.
PyObject* buildReadGroupTuple(const MergedHeader& header) {
  PyObject* tuple = PyTuple_New(Py_ssize_t(header.readGroups.size()));
  if (!tuple) return nullptr;
  Py_ssize_t i = 0;
  for (const ReadGroup& rg : header.readGroups) {
    PyObject* dict = PyDict_New();
    if (!dict) break;
    bool ok = true;
    for (const auto& [key, value] : rg.attrs) {
      PyObject* v = PyUnicode_FromString(value.c_str());
      ok = v && PyDict_SetItemString(dict, key.c_str(), v) == 0;
      Py_XDECREF(v);
      if (!ok) break;
    }
    // The proxy holds its own reference to the dict, so ours is dropped whether or not the proxy
    // was made.
    PyObject* proxy = ok ? PyDictProxy_New(dict) : nullptr;
    Py_DECREF(dict);
    if (!proxy) break;
    PyTuple_SET_ITEM(tuple, i++, proxy);
  }
  // The breaks above leave a Python error set, which is how a stopped loop is told from a finished
  // one. Slots not yet filled are null, which releasing the tuple allows.
  if (PyErr_Occurred()) {
    Py_DECREF(tuple);
    return nullptr;
  }
  return tuple;
}

}  // namespace

// To be called with the interpreter lock held, in each interpreter before its script imports the
// module.
bool initBuiltinModule() {
  // Readying is done by the first interpreter; the static types are then
  // shared by every sub-interpreter, which all run under one lock.
  static bool ready = readyTypes();
  if (!ready) return false;
  PyObject* module = PyModule_Create(&kModule);
  if (!module) return false;
  // Placing the module in this interpreter's own table lets `import quorvane` find it without a
  // file on the path.
  PyObject* modules = PyImport_GetModuleDict();
  const bool ok = PyDict_SetItemString(modules, "quorvane", module) == 0;
  Py_DECREF(module);
  return ok;
}

// With a parent, the child copies its margins and shares its read group tuple, so a later change
// of the parent's margins does not reach it. Position and read cache always start fresh.
PyObject* newContext(PyObject* parent, DriverContext* record) {
  ContextObject* self = PyObject_New(ContextObject, &ContextType);
  if (!self) return nullptr;
  self->record = record;
  self->extensionBegin = self->extensionEnd = 0;
  self->position = 0;
  self->readGroups = nullptr;
  self->cache = new std::deque<std::shared_ptr<ReadList>>();
  if (parent) {
    ContextObject* p = asContext(parent);
    self->extensionBegin = p->extensionBegin;
    self->extensionEnd = p->extensionEnd;
    self->readGroups = p->readGroups;
    Py_XINCREF(self->readGroups);
  } else if (record->reads && record->reads->getHeader()) {
    self->readGroups = buildReadGroupTuple(*record->reads->getHeader());
    // Failing to build the groups is printed but not fatal: the Context is still returned, and its
    // read_groups is None.
    if (!self->readGroups) PyErr_Print();
  }
  return reinterpret_cast<PyObject*>(self);
}

uint32_t contextPosition(PyObject* context) { return asContext(context)->position; }

void setContextPosition(PyObject* context, uint32_t position) { asContext(context)->position = position; }

void contextExtension(PyObject* context, uint32_t& begin, uint32_t& end) {
  begin = asContext(context)->extensionBegin;
  end = asContext(context)->extensionEnd;
}

// Expires the Read objects of earlier fetches. Strings and lists the script already took from them
// are Python objects of their own and stay usable. Call it with the interpreter lock held, as
// contextFetchReads changes the same cache under it.
void purgeReads(PyObject* context) { asContext(context)->cache->clear(); }

}  // namespace quorvane
