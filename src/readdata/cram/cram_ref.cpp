/*
 * Serves reference bases from spans read out of a FASTA and kept in memory. CramRef::get looks for
 * a cached span that covers the request, reads a new one on a miss, counts the holder in the span
 * and notes the pointer in ptrs_; release finds the span again through that pointer, so each
 * successful get needs one release. Spans without holders stay cached until purge or eraseSpan
 * frees them. One static Process object holds the registry of caches by FASTA handle, the settings
 * and the statistics that dying caches add to. The plain functions at the end translate 1-based
 * positions and forward to the cache.
 */
#include "readdata/cram/cram_ref.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/error_format.h"
#include "base/profile.h"
#include "base/strfmt.h"
#include "readdata/bam/bam_handle.h"
#include "readdata/ref/fasta.h"

namespace {

int32_t env_int(const char* name, int32_t dflt) {
  const char* v = getenv(name);
  if (!v) return dflt;
  // A variable that is set but does not begin with a number yields 0, not the default.
  return static_cast<int32_t>(strtol(v, nullptr, 10));
}

// The registry, the statistics and the settings live in one object so that
// its destructor, run at exit, can destroy the caches still registered and
// count them before the report is printed.
struct Process {
  CramRefSettings settings;
  std::mutex registry_mutex;
  std::map<FAHandle*, CramRef*> registry;
  std::mutex stats_mutex;
  std::map<std::string, std::array<int64_t, 5>> stats;
  std::mutex cram_mutex;

  Process() {
    settings.cache_size = env_int("cram_ref_cache_size", 16);
    settings.len_min = env_int("cram_ref_cache_len_min", 16384);
    settings.total_len_max = env_int("cram_ref_cache_total_len_max", 0);
    settings.dumpstat = env_int("cram_dumpstat", 0);
    // Walkers and the driver give up their FASTA handles through the BAM
    // layer, which cannot see this one.
    BAMHandle::setReferenceReleaser(&CramRef::dropReference);
  }
  ~Process() {
    std::map<FAHandle*, CramRef*> left;
    {
      // The map is emptied under the lock and the caches are deleted after it, so their
      // destructors take the statistics mutex with the registry mutex already free.
      std::lock_guard<std::mutex> lk(registry_mutex);
      left.swap(registry);
    }
    // Each destructor adds its counters to stats, so this must come before the report below.
    for (auto& [fa, cache] : left) delete cache;
    if (settings.dumpstat) {
      std::lock_guard<std::mutex> lk(stats_mutex);
      for (auto& [path, s] : stats)
        fprintf(stderr, "CramRef stat: total %ld/%ld gets/len %ld/%ld reads/len %ld purges, %s\n", (long)s[0],
                (long)s[1], (long)s[2], (long)s[3], (long)s[4], path.c_str());
    }
  }
};

Process g_process;

[[noreturn]] void throw_missing() { throw std::runtime_error(ERRFMT("CramRef: missing reference")); }

}  // namespace

CramRefSettings& cram_ref_settings() { return g_process.settings; }

CramRef* CramRef::forReference(FAHandle* fa) {
  std::lock_guard<std::mutex> lk(g_process.registry_mutex);
  // The lookup inserts a null slot for a new handle, and the lock keeps two threads from both
  // filling it. The key is the handle's address, so dropReference must run before that address can
  // belong to another handle.
  CramRef*& slot = g_process.registry[fa];
  if (!slot) slot = new CramRef(fa, false);
  return slot;
}

void CramRef::dropReference(FAHandle* fa) {
  std::lock_guard<std::mutex> lk(g_process.registry_mutex);
  auto it = g_process.registry.find(fa);
  if (it == g_process.registry.end()) return;
  // Pointers still held from this cache become invalid here. The destructor takes the statistics
  // mutex while the registry mutex is held, which fixes the order of the two.
  delete it->second;
  g_process.registry.erase(it);
}

CramRef* CramRef::privateCopy(const CramRef* src) {
  if (!src) return nullptr;
  if (!src->fa_) return new CramRef(nullptr, false);
  // The unique_ptr owns the copied handle until the CramRef is fully built, so an exception in
  // between does not leak it; release() then leaves it to the cache, which deletes it because
  // owns_fasta is true.
  auto fa = std::make_unique<FAHandle>(*src->fa_);
  CramRef* c = new CramRef(fa.get(), true);
  fa.release();
  return c;
}

CramRef::CramRef(FAHandle* fa, bool owns_fasta) : fa_(fa), owns_fasta_(owns_fasta) {
  if (fa_) path_ = fa_->path();
}

CramRef::~CramRef() {
  {
    std::lock_guard<std::mutex> lk(g_process.stats_mutex);
    // Caches over the same path share one entry, so private copies add to the same statistics line
    // as the registered cache.
    auto& s = g_process.stats.try_emplace(path_, std::array<int64_t, 5>{}).first->second;
    s[0] += c_.gets;
    s[1] += c_.get_length;
    s[2] += c_.reads;
    s[3] += c_.read_length;
    s[4] += c_.purges;
  }
  if (owns_fasta_) delete fa_;
  for (auto& [key, span] : spans_) {
    if (span->refs > 0)
      fprintf(stderr, "ref %d:%d-%d refcnt %d\n", span->contig, span->start, span->end, span->refs);
    free(span->bases);
    delete span;
  }
}

const char* CramRef::get(const char* name, int32_t start, int32_t end) {
  if (!fa_) throw std::runtime_error(ERRFMT("CramRef: Missing reference\n"));
  const auto& entries = fa_->index().entries;
  auto e = entries.find(name);
  if (e == entries.end()) throw std::runtime_error(qv::format(ERRFMT("CramRef: Unknow reference %s\n"), name));
  const int32_t ordinal = e->second.order;
  const int64_t contig_len = e->second.length;
  static ProfileCounter* pc = get_profile_counter("CramRef::get");
  ProfileTimer timer(pc);

  std::lock_guard<std::mutex> lk(mutex_);
  // Counted before the request is served, so one that ends in null counts too; an unknown contig
  // has already thrown and does not.
  c_.gets++;
  c_.get_length += int64_t(end) - start;
  if (start < 0) return nullptr;

  // A request reaching past the contig's end is served by a span that ends
  // there; comparing against the clipped end lets such a request hit the
  // span an earlier one made, instead of displacing a span still held.
  const int64_t want_end = std::min<int64_t>(end, contig_len);
  CramRefSpan* span = nullptr;
  // Keys sort by contig, start and end, so the scan begins at the contig's first span and stops at
  // the first one starting after the request. The spans between are tried in turn because an early
  // one may reach further than a later one.
  for (auto it = spans_.lower_bound(Key{ordinal, INT32_MIN, INT32_MIN});
       it != spans_.end() && std::get<0>(it->first) == ordinal && std::get<1>(it->first) <= start; ++it) {
    if (it->second->end >= want_end) {
      span = it->second;
      break;
    }
  }
  if (!span) {
    const CramRefSettings& st = g_process.settings;
    // With total_len_max 0, any cached base triggers a purge on a miss. Spans still held survive
    // it, so the cache may stay above its limits.
    if (spans_.size() > size_t(std::max(st.cache_size, 0)) || cached_length_ > st.total_len_max) purge();
    // With len_min 16384, a request for [20000, 20100) reads [20000, 36384), so nearby requests
    // hit the same span. On a contig of 30000 bases the next line cuts this to 10000.
    int64_t size = std::max<int64_t>(int64_t(end) - start, st.len_min);
    size = std::min<int64_t>(size, std::max<int64_t>(contig_len - start, 0));
    // A start at or past the contig's end leaves no bases to read, and no span is made.
    if (size <= 0) return nullptr;
    char* buf = static_cast<char*>(malloc(size_t(size)));
    if (!buf) throw std::bad_alloc();
    const int32_t got = fa_->fetch(name, uint32_t(start), uint32_t(start + size), buf);
    if (got <= 0) {
      free(buf);
      return nullptr;
    }
    // A FASTA shorter than its index promises delivers fewer bases; the span
    // covers only what was read.
    size = got;
    c_.reads++;
    c_.read_length += size;
    span = new CramRefSpan{size == contig_len, ordinal, 0, start, int32_t(start + size), buf};
    spans_.emplace(Key{ordinal, span->start, span->end}, span);
    cached_length_ += size;
  }
  span->refs++;
  // A span may begin before the request: for one starting at 20000, a request from 20050 gets
  // bases + 50.
  const char* result = span->bases + (start - span->start);
  // Two holders asking for the same start in one span get the same address, so ptrs_ is a multimap
  // with one entry per get.
  ptrs_.emplace(result, span);
  return result;
}

void CramRef::eraseSpan(std::map<Key, CramRefSpan*>::iterator it) {
  CramRefSpan* span = it->second;
  cached_length_ -= span->end - span->start;
  free(span->bases);
  delete span;
  spans_.erase(it);
}

void CramRef::release(const char* ptr) {
  if (!ptr) return;
  std::lock_guard<std::mutex> lk(mutex_);
  // Equal addresses always lie in the same live span, so it does not matter which of the matching
  // entries is removed.
  auto it = ptrs_.find(ptr);
  if (it == ptrs_.end())
    throw std::runtime_error(qv::format(ERRFMT("CramRef: Try to release unknown ref ptr %p\n"), (const void*)ptr));
  CramRefSpan* span = it->second;
  ptrs_.erase(it);
  span->refs--;
  // A whole contig is freed at its last release; a partial span stays for later requests until a
  // purge takes it.
  if (span->whole && span->refs == 0) eraseSpan(spans_.find(Key{span->contig, span->start, span->end}));
  if (spans_.size() > size_t(std::max(g_process.settings.cache_size, 0))) purge();
}

// Frees unreferenced spans in key order, not by age, until the cached length is within the limit.
// With a limit of 40000 and three free spans of 16384 bases (49152), removing one leaves 32768 and
// ends the walk. The limit is tested only after a removal, so a purge started by the span count
// frees at least one span if any is free.
void CramRef::purge() {
  const int64_t limit = g_process.settings.total_len_max;
  for (auto it = spans_.begin(); it != spans_.end();) {
    if (it->second->refs != 0) {
      ++it;
      continue;
    }
    // Erasing invalidates the iterator of the erased span only, so the next one is taken first.
    auto next = std::next(it);
    eraseSpan(it);
    c_.purges++;
    if (cached_length_ <= limit) return;
    it = next;
  }
}

int32_t CramRef::length(const char* name) const {
  // No lock is needed: only the FASTA index is read, not the spans or counters that mutex_ guards.
  if (!fa_) throw std::runtime_error(ERRFMT("CramRef: Missing reference\n"));
  const auto& entries = fa_->index().entries;
  auto e = entries.find(name);
  return e == entries.end() ? -1 : int32_t(e->second.length);
}

CramRef::Counters CramRef::counters() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return c_;
}

int64_t CramRef::cachedLength() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return cached_length_;
}

size_t CramRef::spanCount() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return spans_.size();
}

const char* cram_ref_get(void* cache, const char* name, int32_t start, int32_t end) {
  if (!cache) throw_missing();
  // Only the start shifts: 1-based inclusive 1 to 100 is the 0-based half-open range [0, 100).
  return static_cast<CramRef*>(cache)->get(name, start - 1, end);
}

void cram_ref_release(void* cache, const char* ptr) {
  if (!cache) throw_missing();
  static_cast<CramRef*>(cache)->release(ptr);
}

int32_t cram_ref_length(void* cache, const char* name) {
  if (!cache) throw_missing();
  return static_cast<CramRef*>(cache)->length(name);
}

std::mutex* cram_get_mutex() { return &g_process.cram_mutex; }
// Nothing to give back: the mutex is part of the static Process object.
void cram_put_mutex(std::mutex*) {}
void cram_mutex_lock(std::mutex* m) { m->lock(); }
void cram_mutex_unlock(std::mutex* m) { m->unlock(); }
