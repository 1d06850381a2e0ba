// The process-wide reference cache of CRAM readers and writers: one cache per
// open FASTA handle, serving pointers into spans of at least 16384 bases that
// are counted while held and freed when nobody holds them and the cache
// passes its limits. The CRAM library reaches it through the plain functions
// at the end, which also give the process-wide CRAM mutex.
//
// Lock order: the registry mutex, then the statistics mutex; a cache's own
// mutex is never held together with either. Pointers handed out are read
// without a lock: their bytes never change while referenced.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

class FAHandle;

// Limits of every cache, read once from the environment at start-up
// ("cram_ref_cache_size", "cram_ref_cache_len_min",
// "cram_ref_cache_total_len_max", "cram_dumpstat"). Tests may change them
// between cache operations.
struct CramRefSettings {
  int32_t cache_size = 16;        // spans; more than this makes a purge
  int32_t len_min = 16384;        // least bases read from the FASTA per span
  int32_t total_len_max = 0;      // bases; 0 means every miss purges what is free
  int32_t dumpstat = 0;           // non-zero: statistics lines at exit
};
CramRefSettings& cram_ref_settings();

struct CramRefSpan {
  int32_t whole;   // the span is the whole contig: freed at its last release
  int32_t contig;  // ordinal in the ".fai"
  int32_t refs;    // pointers handed out and not yet released
  int32_t start;   // 0-based
  int32_t end;     // exclusive
  char* bases;     // end - start upper-cased bases, owned
};

class CramRef {
 public:
  struct Counters {
    int64_t gets = 0;
    int64_t get_length = 0;
    int64_t reads = 0;
    int64_t read_length = 0;
    int64_t purges = 0;
  };

  // The registered cache of this handle, made on first use (it does not own
  // the handle).
  static CramRef* forReference(FAHandle* fa);
  // Destroys the registered cache of this handle; nothing when none.
  static void dropReference(FAHandle* fa);
  // An unregistered cache over its own copy of src's FASTA handle; null for
  // a null src. The caller deletes it.
  static CramRef* privateCopy(const CramRef* src);

  CramRef(FAHandle* fa, bool owns_fasta);
  // Adds the counters to the statistics of the FASTA path and frees every
  // span, reporting the ones still referenced.
  ~CramRef();
  CramRef(const CramRef&) = delete;
  CramRef& operator=(const CramRef&) = delete;

  // Bases [start, end) (0-based) of the contig: a pointer valid for
  // min(end, contig length) - start bytes until released; null when the
  // FASTA delivers nothing (start at or past the contig's end, read error).
  // Throws std::runtime_error for an unknown contig or a cache without FASTA.
  const char* get(const char* name, int32_t start, int32_t end);
  // Gives back one pointer from get(); null is ignored. Throws for a
  // pointer not handed out (or released as often as handed out).
  void release(const char* ptr);
  // The contig's length, -1 when the FASTA has none.
  int32_t length(const char* name) const;

  Counters counters() const;
  int64_t cachedLength() const;
  size_t spanCount() const;

 private:
  using Key = std::tuple<int32_t, int32_t, int32_t>;
  void purge();  // with mutex_ held
  void eraseSpan(std::map<Key, CramRefSpan*>::iterator it);

  Counters c_;
  std::map<Key, CramRefSpan*> spans_;
  std::multimap<const char*, CramRefSpan*> ptrs_;
  FAHandle* fa_;
  bool owns_fasta_;
  std::string path_;  // kept: a registered cache may outlive its handle at exit
  int64_t cached_length_ = 0;  // 64-bit: a few chromosome spans pass 2^31
  mutable std::mutex mutex_;
};

// The plain-function interface of the CRAM library; the cache is untyped
// there. Positions are 1-based, end inclusive. A null cache throws
// "CramRef: missing reference" (a CRAM file used without a reference).
const char* cram_ref_get(void* cache, const char* name, int32_t start, int32_t end);
void cram_ref_release(void* cache, const char* ptr);
int32_t cram_ref_length(void* cache, const char* name);

// The process-wide CRAM mutex, shared by every CRAM file record.
std::mutex* cram_get_mutex();
void cram_put_mutex(std::mutex* m);
void cram_mutex_lock(std::mutex* m);
void cram_mutex_unlock(std::mutex* m);
