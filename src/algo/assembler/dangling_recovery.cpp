/*
 * Joins dead ends of a k-mer graph back to the reference path. Each end is walked to the vertex
 * where it meets other sequence, a reference path is collected from that same vertex, and the
 * bases of the two paths are aligned. The merge step turns a position in the alignment into a
 * vertex of each path and links them with one edge. Tails run forward from the shared vertex;
 * heads run backward, so their base strings are reversed.
 */
#include "algo/assembler/dangling_recovery.h"

#include <algorithm>
#include <stdexcept>

#include "algo/assembler/smith_waterman.h"

namespace GRAPH {

namespace {

int32_t weightOf(KmerEdge e) { return int32_t(e->data.pruningWeight()); }

char lastBase(KmerVertex v) { return v->data.kmer->bases[v->data.kmer->length - 1]; }

// One base per vertex, so an index into the string is also an index into the path.
std::string tailBases(const std::vector<KmerVertex>& path) {
  std::string s;
  s.reserve(path.size());
  for (KmerVertex v : path) s += lastBase(v);
  return s;
}

// The path runs against the edges, so a source vertex adds its whole k-mer reversed: CGT then
// source ACG gives T + GCA. Up to the source, base and vertex indexes agree; the source's further
// bases have no vertex of their own.
std::string headBases(const std::vector<KmerVertex>& path) {
  std::string s;
  for (KmerVertex v : path) {
    if (v->inDegree() == 0) {
      const Kmer* k = v->data.kmer;
      for (uint64_t i = k->length; i > 0; --i) s += k->bases[i - 1];
    } else {
      s += lastBase(v);
    }
  }
  return s;
}

void align(DanglingMergeCandidate& c) {
  SMITHWATERMAN::SWPairwiseAlignment sw(false, SMITHWATERMAN::READGLOBAL);
  SMITHWATERMAN::SWResult r;
  r.cigar = &c.cigar;
  sw.align(r, c.referenceBases.data(), int32_t(c.referenceBases.size()), c.danglingBases.data(),
           int32_t(c.danglingBases.size()), &SMITHWATERMAN::kRecoveryScoring, nullptr, 0);
  const int n = c.cigar.numCigarElements();
  // A closing deletion pairs no dangling base; without it the last operation is the one the tail
  // code tests for M.
  if (n > 0 && c.cigar.op(n - 1) == kCigarD) {
    Cigar trimmed;
    for (int i = 0; i + 1 < n; ++i) trimmed.push(c.cigar.length(i), c.cigar.op(i));
    c.cigar = trimmed;
  }
}

// Adds u -> v unless they are already joined.
void addMergeEdge(SeqKmerGraph& g, KmerVertex u, KmerVertex v) {
  MultiSampleEdge e = g.createEdge(false, 1);
  if (SeqKmerGraph::findEdge(u, v)) return;
  g.addEdge(u, v, e);
}

}  // namespace

int DanglingRecovery::recoverDanglingTails(int32_t pruneFactor, int32_t minLen) {
  int merged = 0;
  // Tail recovery adds edges but no vertices, so it can run during the walk over the vertex list.
  for (KmerVertex v = graph->firstVertex(); v; v = v->nextVertex())
    if (v->outDegree() == 0 && !graph->isRefSink(v)) merged += recoverDanglingTail(v, pruneFactor, minLen);
  return merged;
}

int DanglingRecovery::recoverDanglingHeads(int32_t pruneFactor, int32_t minLen) {
  // Head recovery may add vertices and remove edges, so the heads are gathered before the graph
  // changes.
  std::vector<KmerVertex> heads;
  for (KmerVertex v = graph->firstVertex(); v; v = v->nextVertex())
    if (v->inDegree() == 0 && !graph->isRefSource(v)) heads.push_back(v);
  int merged = 0;
  for (KmerVertex v : heads) merged += recoverDanglingHead(v, pruneFactor, minLen);
  return merged;
}

int DanglingRecovery::recoverDanglingTail(KmerVertex v, int32_t pruneFactor, int32_t minLen) {
  if (v->outDegree() > 0) throw std::runtime_error("recover dangling tail for vertex out-degree > 0");
  DanglingMergeCandidate c;
  KmerVertex cur = v;
  while (cur->inDegree() == 1 && cur->outDegree() < 2) {
    KmerEdge e = cur->in[0].second;
    // A light edge drops this vertex and all those collected below it; the path begins again above
    // that edge.
    if (weightOf(e) < pruneFactor) c.danglingPath.clear();
    else c.danglingPath.push_back(cur);
    cur = e->source;
  }
  c.danglingPath.push_back(cur);
  // The walk ended at a source or a join, not at a branch, so there is no second way to align
  // against.
  if (cur->outDegree() < 2) return 0;
  std::reverse(c.danglingPath.begin(), c.danglingPath.end());
  // At least two vertices must remain, because danglingPath[1] is read next.
  if (graph->isRefSource(cur) || c.danglingPath.size() <= size_t(std::max(1, minLen))) return 0;

  // A reference cycle would never end the walk: no vertex is taken twice.
  const size_t limit = graph->numVertices();
  // Edges into the first vertex after the branch are barred, so where no reference edge leads on,
  // the walk cannot turn into the dangling path itself.
  const auto& excluded = c.danglingPath[1]->in;
  for (KmerVertex u = cur; u && c.referencePath.size() < limit;) {
    c.referencePath.push_back(u);
    KmerVertex next = nullptr;
    for (auto& p : u->out)
      if (p.second->data.isRef) {
        next = p.first;
        break;
      }
    if (!next) {
      int left = 0;
      for (auto& p : u->out) {
        bool ex = false;
        for (auto& q : excluded)
          if (q.second == p.second) ex = true;
        if (!ex) {
          ++left;
          next = p.first;
        }
      }
      if (left != 1) next = nullptr;
    }
    u = next;
  }
  c.danglingBases = tailBases(c.danglingPath);
  c.referenceBases = tailBases(c.referencePath);
  align(c);
  const int n = c.cigar.numCigarElements();
  // At most three operations allow one indel between two matches; the closing match is where the
  // tail rejoins.
  if (n < 1 || n > 3 || c.cigar.op(n - 1) != kCigarM) return 0;
  return mergeDanglingTail(c);
}

// Links the last dangling vertex before the matching end to the first reference vertex of it. For
// reference ACGTT, dangling ATGTT and 5M, the common end is 3, so refIndex is 2 and altIndex 1:
// the dangling T leads to the reference G.
int DanglingRecovery::mergeDanglingTail(DanglingMergeCandidate& c) {
  const int n = c.cigar.numCigarElements();
  if (n == 0 || c.cigar.op(n - 1) != kCigarM) throw std::runtime_error("The last cigar is not M");
  int64_t refLength = 0, readLength = 0;
  for (int i = 0; i < n; ++i) {
    const uint32_t op = c.cigar.op(i);
    if (Cigar::consumesReference(op)) refLength += c.cigar.length(i);
    if (Cigar::consumesQuery(op)) readLength += c.cigar.length(i);
  }
  const int64_t lastRefIndex = refLength - 1;
  int64_t suffix = 0;
  if (!c.danglingBases.empty() && lastRefIndex >= 0) {
    int64_t di = int64_t(c.danglingBases.size()) - 1, ri = std::min<int64_t>(lastRefIndex, int64_t(c.referenceBases.size()) - 1);
    while (di >= 0 && ri >= 0 && c.danglingBases[size_t(di)] == c.referenceBases[size_t(ri)]) {
      ++suffix;
      --di;
      --ri;
    }
  }
  // Equal bases beyond the last M are not counted, since an indel there shifts the two paths
  // against each other.
  const int64_t s = std::min<int64_t>(c.cigar.length(n - 1), suffix);
  if (s == 0) return 0;
  int64_t refIndex = lastRefIndex - s + 1;
  // With 2D3M fully matching, altIndex is held at 0, the branch vertex, which already stands for
  // reference base 2; the edge must therefore go to base 3.
  if (c.cigar.op(0) == kCigarD && refLength == s + c.cigar.length(0)) ++refIndex;
  // Index 0 is the branch vertex that both paths start from, so an edge into it would close a
  // cycle.
  if (refIndex == 0) return 0;
  const int64_t altIndex = std::max<int64_t>(0, readLength - s - 1);
  if (refIndex >= int64_t(c.referencePath.size()) || altIndex >= int64_t(c.danglingPath.size())) return 0;
  addMergeEdge(*graph, c.danglingPath[size_t(altIndex)], c.referencePath[size_t(refIndex)]);
  return 1;
}

int DanglingRecovery::recoverDanglingHead(KmerVertex v, int32_t pruneFactor, int32_t minLen) {
  DanglingMergeCandidate c;
  const size_t limit = graph->numVertices();
  KmerVertex cur = v;
  size_t steps = 0;
  while (!cur->data.onRef && cur->outDegree() == 1) {
    // A cycle off the reference would never end the walk.
    if (++steps > limit) return 0;
    KmerEdge e = cur->out[0].second;
    if (weightOf(e) < pruneFactor) c.danglingPath.clear();
    else c.danglingPath.push_back(cur);
    cur = e->target;
  }
  c.danglingPath.push_back(cur);
  // After the reversal index 0 is the reference vertex where the head joins, and higher indexes
  // lie further upstream.
  std::reverse(c.danglingPath.begin(), c.danglingPath.end());
  if (!cur->data.onRef) return 0;
  if (graph->isRefSink(cur) || c.danglingPath.size() <= size_t(std::max(0, minLen))) return 0;
  for (KmerVertex u = cur; u && c.referencePath.size() < limit;) {
    c.referencePath.push_back(u);
    KmerVertex next = nullptr;
    for (auto& p : u->in)
      if (p.second->data.isRef) {
        next = p.first;
        break;
      }
    u = next;
  }
  c.danglingBases = headBases(c.danglingPath);
  c.referenceBases = headBases(c.referencePath);
  align(c);
  const int n = c.cigar.numCigarElements();
  if (n < 1 || n > 3 || c.cigar.op(0) != kCigarM) return 0;
  return mergeDanglingHead(c);
}

int DanglingRecovery::mergeDanglingHead(DanglingMergeCandidate& c) {
  if (c.cigar.numCigarElements() == 0 || c.cigar.op(0) != kCigarM)
    throw std::runtime_error("The first Cigar element is not M");
  const int32_t L = c.cigar.length(0);
  // Without a set limit one mismatch is allowed per k-mer length of the match, and at least one: a
  // match of 50 with k = 25 allows 2.
  const int32_t allowed = maxMismatchesInHead > 0 ? maxMismatchesInHead : std::max(1, L / graph->kmerSize);
  if (L == 0) return 0;
  int32_t mismatches = 0, index = -1;
  const int32_t m = std::min<int32_t>(L, int32_t(std::min(c.danglingBases.size(), c.referenceBases.size())));
  for (int32_t i = 0; i < m; ++i)
    if (c.danglingBases[size_t(i)] != c.referenceBases[size_t(i)]) {
      if (++mismatches > allowed) return 0;
      // Ends up as the mismatch furthest from the join; upstream of it the two sequences agree
      // within the match.
      index = i;
    }
  // No mismatch leaves -1 and nothing to merge, and the reference needs one more vertex upstream
  // to start the edge from.
  if (index <= 0 || index >= int32_t(c.referencePath.size()) - 1) return 0;
  // The mismatch lies inside the first k-mer, which has no vertices for its inner bases. With 4
  // vertices and index 6, n is 4 and the path grows to 7, so index 6 exists.
  if (index >= int32_t(c.danglingPath.size()) &&
      !extendDanglingPathAgainstReference(c, index - int32_t(c.danglingPath.size()) + 2))
    return 0;
  addMergeEdge(*graph, c.referencePath[size_t(index) + 1], c.danglingPath[size_t(index)]);
  return 1;
}

// Replaces the head's first vertex by a chain that reaches n - 1 bases further upstream. The first
// n bases of reference vertex r are put before the head's k-mer; r is the vertex the caller then
// links from. All tests come before the first change, so false leaves path and graph as they were.
bool DanglingRecovery::extendDanglingPathAgainstReference(DanglingMergeCandidate& c, int32_t n) {
  const size_t r = c.danglingPath.size() + size_t(n) - 1;
  if (r >= c.referencePath.size()) return false;
  KmerVertex h = c.danglingPath.back();
  if (h->outDegree() != 1) return false;
  c.danglingPath.pop_back();
  const Kmer* rk = c.referencePath[r]->data.kmer;
  const Kmer* hk = h->data.kmer;
  const std::string* s =
      kmerFactory->keep(std::string(rk->bases, size_t(n)) + std::string(hk->bases, hk->length));
  KmerEdge out = h->out[0].second;
  KmerVertex t = out->target;
  // Target and multiplicity are read before the edge is removed, and each new edge takes over that
  // multiplicity.
  const int32_t multiplicity = out->data.multiplicity;
  graph->removeEdge(out);
  const int32_t k = graph->kmerSize;
  // Offset n is the head's own k-mer again, in a new vertex, and each step goes one base upstream.
  // Offset 0 is left out, as the merge edge from the reference vertex covers it.
  for (int32_t i = n; i >= 1; --i) {
    const char* b = s->data() + i;
    const uint64_t id = kmerFactory->getOrAddKmer(b, uint64_t(k), kmerHash(b, k));
    KmerVertex nv = graph->newVertex(*kmerFactory, id);
    KmerEdge e = graph->addEdge(nv, t, graph->createEdge(false, 1));
    e->data.multiplicity = multiplicity;
    c.danglingPath.push_back(nv);
    t = nv;
  }
  return true;
}

}  // namespace GRAPH
