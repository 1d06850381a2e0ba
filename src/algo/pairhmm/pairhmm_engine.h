// Scalar PairHMM engines and the vector kernels built on them.
//
// Both loop orders keep the previous haplotype's matrix columns: a new
// haplotype recomputes only the columns between the prefix and the suffix it
// shares with the previous one, the left half forwards and the right half
// backwards, joined at one column. Backward matrices are indexed from the
// ends (row L-i, column H-k) so that a shared suffix lines up whatever the
// lengths.
//
// Member functions are defined out of line only (pairhmm_engine.cpp and the
// kernel files): the kernel translation units compile their own code for
// newer instruction sets and must not emit copies of shared functions.
#pragma once

#include "algo/pairhmm/pairhmm.h"

namespace pairhmm {

// Extents of one computation: read and haplotype lengths, shared prefix b and
// suffix s, forward extent g (also the junction column) and backward extent f.
struct Split {
  int L, H, b, s, g, f;
};

// The split of a computation of haplotype `hap` (H bases) after the previous
// haplotype (prevBases, prevLen, with extents prevG and prevF; none when
// prevBases is null), which it then becomes. L is only carried along.
Split splitFor(int L, int H, const char* hap, int& prevG, int& prevF, int& prevLen,
               const char*& prevBases);

template <typename T>
class EngineRH : public PairHMM::Engine {
 public:
  EngineRH();
  ~EngineRH() override;
  void init(int maxReadLen, int maxHapLen, int paramSize) override;
  void setReadPosition(int readLen, int i, int baseQual, int insQual, int delQual,
                       int gcp) override;
  double compute(int readLen, const char* readBases, int hapLen, const char* hapBases,
                 bool debug) override;

  // Steps shared with the kernels.
  Split beginCompute(int L, int H, const char* hap);
  void backwardColumnH(const Split& sp);
  double finishCompute(const Split& sp, bool debug);

  // Layout: fm/fy/bm/by rows of stride ld_ (maxHapLen + 1); fx and bx are one
  // rolling row each; per read position em, ex and six transitions in tr
  // {mm, gm, mi, ii, md, dd}.
  T *fm = nullptr, *fx = nullptr, *fy = nullptr, *bm = nullptr, *bx = nullptr, *by = nullptr;
  T *em = nullptr, *ex = nullptr, *tr = nullptr;
  int ld_ = 0;
  T c0 = 0;
};

template <typename T>
class EngineHR : public PairHMM::Engine {
 public:
  EngineHR();
  ~EngineHR() override;
  void init(int maxReadLen, int maxHapLen, int paramSize) override;
  void setReadPosition(int readLen, int i, int baseQual, int insQual, int delQual,
                       int gcp) override;
  double compute(int readLen, const char* readBases, int hapLen, const char* hapBases,
                 bool debug) override;

  Split beginCompute(int L, int H, const char* hap);
  void backwardColumnH(const Split& sp);
  double finishCompute(const Split& sp, bool debug);

  // Layout: rows are haplotype positions of stride ld_ (maxReadLen + 1);
  // fx[k] = X(L, k); bx unused. Per read position arrays em, ex, mm, gm, mi,
  // ii, md, dd.
  T *fm = nullptr, *fx = nullptr, *fy = nullptr, *bm = nullptr, *bx = nullptr, *by = nullptr;
  T *em = nullptr, *ex = nullptr, *mm = nullptr, *gm = nullptr, *mi = nullptr, *ii = nullptr,
    *md = nullptr, *dd = nullptr;
  int ld_ = 0;
  int readLen_ = 0;
  T c0 = 0;
};

// Vector kernels: same state as their scalar base, own compute. Constructors
// test the processor (throwing "SSE4.1 instructions are not supported" or
// "AVX instructions are not supported") and set flush-to-zero in the
// constructing thread.
template <typename T>
class EngineRHSSE : public EngineRH<T> {
 public:
  EngineRHSSE();
  double compute(int readLen, const char* readBases, int hapLen, const char* hapBases,
                 bool debug) override;
};
template <typename T>
class EngineHRSSE : public EngineHR<T> {
 public:
  EngineHRSSE();
  double compute(int readLen, const char* readBases, int hapLen, const char* hapBases,
                 bool debug) override;
};
template <typename T>
class EngineRHAVX : public EngineRH<T> {
 public:
  EngineRHAVX();
  double compute(int readLen, const char* readBases, int hapLen, const char* hapBases,
                 bool debug) override;
};
template <typename T>
class EngineHRAVX : public EngineHR<T> {
 public:
  EngineHRAVX();
  double compute(int readLen, const char* readBases, int hapLen, const char* hapBases,
                 bool debug) override;
};

extern template class EngineRH<float>;
extern template class EngineRH<double>;
extern template class EngineHR<float>;
extern template class EngineHR<double>;
extern template class EngineRHSSE<float>;
extern template class EngineRHSSE<double>;
extern template class EngineHRSSE<float>;
extern template class EngineHRSSE<double>;
extern template class EngineRHAVX<float>;
extern template class EngineRHAVX<double>;
extern template class EngineHRAVX<float>;
extern template class EngineHRAVX<double>;

// Processor tests. The leaf-1 ECX bits and the highest basic leaf come from
// CPUID; xgetbv is called only once OSXSAVE was seen set.
bool sse41Usable(unsigned maxLeaf, unsigned ecx1);
bool avxUsable(unsigned maxLeaf, unsigned ecx1, unsigned long long (*xgetbv0)());
bool cpuHasSSE41();
bool cpuHasAVX();
// Sets MXCSR bit 15 (flush to zero) in the calling thread, nothing else.
void setFlushToZero();

}  // namespace pairhmm
