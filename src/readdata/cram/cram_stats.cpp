#include "readdata/cram/cram_stats.h"

#include <cstdio>
#include <new>

#include "readdata/cram/cram_file.h"

cram_stats* cram_stats_new() { return new (std::nothrow) cram_stats(); }

void cram_stats_count(cram_stats* st, int32_t val) {
  st->nsamp++;
  if (uint32_t(val) < 1024) {
    st->freqs[val]++;
    return;
  }
  if (!st->large) st->large = new (std::nothrow) std::map<int32_t, int32_t>();
  if (!st->large) return;  // out of memory: the value stays uncounted in the map
  (*st->large)[val]++;
}

void cram_stats_del(cram_stats* st, int32_t val) {
  st->nsamp--;
  if (uint32_t(val) < 1024) {
    if (st->freqs[val] > 0) st->freqs[val]--;
    return;
  }
  auto it = st->large ? st->large->find(val) : std::map<int32_t, int32_t>::iterator();
  if (!st->large || it == st->large->end()) {
    fprintf(stderr, "Failed to remove val %d from cram_stats\n", val);
    st->nsamp++;
    return;
  }
  if (--it->second == 0) st->large->erase(it);
}

cram_encoding cram_stats_encoding(const cram_fd* fd, cram_stats* st) {
  int32_t nvals = 0, lo = 0, hi = 0;
  int64_t ntot = 0;
  auto see = [&](int32_t v, int32_t n) {
    if (nvals == 0 || v < lo) lo = nvals == 0 ? v : lo < v ? lo : v;
    if (nvals == 0 || v > hi) hi = nvals == 0 ? v : hi > v ? hi : v;
    nvals++;
    ntot += n;
  };
  for (int32_t v = 0; v < 1024; ++v)
    if (st->freqs[v]) see(v, st->freqs[v]);
  if (st->large)
    for (const auto& [v, n] : *st->large) see(v, n);
  st->nvals = nvals;
  if (nvals < 2) return E_HUFFMAN;
  if (fd && fd->verbose > 1)
    fprintf(stderr, "Range = %d..%d, nvals=%d, ntot=%ld\n", lo, hi, nvals, long(ntot));
  if (st->nsamp > 256) return E_EXTERNAL;
  return nvals > 199 ? E_BETA : E_HUFFMAN;
}

void cram_stats_print(const cram_stats* st) {
  fputs("cram_stats:\n", stderr);
  for (int32_t v = 0; v < 1024; ++v)
    if (st->freqs[v]) fprintf(stderr, "\t%d\t%d\n", v, st->freqs[v]);
  if (st->large)
    for (const auto& [v, n] : *st->large) fprintf(stderr, "\t%d\t%d\n", v, n);
}

void cram_stats_release(cram_stats* st) {
  if (!st) return;
  delete st->large;
  delete st;
}
