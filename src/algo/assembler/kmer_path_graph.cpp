/*
 * Builds, checks and prints the compact path graph that the assembler refines to longer k-mers.
 * Conversion numbers the branch k-mers, walks the chains between them into paths and then places
 * the reference k-mers; the long-indel test depends on those positions. K-mers and paths refer to
 * each other by index, so a merge flags what it drops and leaves the numbering alone. The two
 * searches share the visit field and clear it on entry, so they must not run together on one
 * graph.
 */
#include "algo/assembler/kmer_path_graph.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "algo/assembler/invariant.h"
#include "algo/assembler/kmer_factory.h"
#include "algo/assembler/kmer_graph.h"
#include "algo/assembler/kmer_graph_builder.h"

namespace GRAPH {

namespace {

constexpr uint8_t kUnvisited = 0, kInProgress = 1, kDone = 2;

// Keeps the low 16 bits and reads them as signed, so positions past 32767 wrap: 40000 becomes
// -25536.
int16_t wrap16(int64_t x) { return int16_t(uint16_t(uint64_t(x) & 0xffff)); }

}  // namespace

// Entries 0 to free_top are free; with none left the pool grows at the end and free_top stays
// negative. Growth can move the lists, so hold on to the returned index, not to a reference.
int32_t EvidencePool::allocate(int32_t kmerLen) {
  if (free_top < 0) {
    lists.push_back({kmerLen, {}});
    return int32_t(lists.size()) - 1;
  }
  EvidenceList& l = lists[size_t(free_top)];
  l.kmer_len = kmerLen;
  l.evidence.clear();
  return free_top--;
}

void KmerPathGraph::reset(int32_t kk, int32_t kmerCapacity, int32_t pathCapacity) {
  k = kk;
  kmers.clear();
  paths.clear();
  // Frees the lists without destroying them: with 6 lists free_top becomes 5, and allocate returns
  // 5, then 4. Indices handed out before the reset must no longer be used.
  evidence.free_top = int32_t(evidence.lists.size()) - 1;
  kmers.reserve(size_t(std::max(kmerCapacity, 0)));
  paths.reserve(size_t(std::max(pathCapacity, 0)));
  evidence.lists.reserve(size_t(std::max(0, 4 * pathCapacity + 2 * kmerCapacity)));
}

int32_t KmerPathGraph::addKmer() {
  kmers.emplace_back();
  return int32_t(kmers.size()) - 1;
}

// Both k-mers must exist first, because the path's id is entered in the out list of one and the in
// list of the other. A path from a k-mer to itself lands in both of its lists.
void KmerPathGraph::addPath(int32_t startKmerId, int32_t endKmerId, std::string& seq, bool isRef) {
  paths.emplace_back();
  KmerPath& curr = paths.back();
  curr.seq.swap(seq);
  seq.clear();
  curr.start_kmer_id = startKmerId;
  curr.end_kmer_id = endKmerId;
  curr.is_ref = isRef;
  requireInvariant((int)curr.seq.size() > k, "(int)curr.seq.size()>k");
  requireInvariant(startKmerId >= 0 && startKmerId < (int)kmers.size(),
          "start_kmer_id >= 0 && start_kmer_id < (int)kmers.size()");
  requireInvariant(endKmerId >= 0 && endKmerId < (int)kmers.size(), "end_kmer_id >= 0 && end_kmer_id < (int)kmers.size()");
  const int32_t id = int32_t(paths.size()) - 1;
  kmers[size_t(startKmerId)].out_paths.push_back(id);
  kmers[size_t(endKmerId)].in_paths.push_back(id);
}

// Needs both reference ends and the reference evidence in place. A k-mer that occurs several times
// in the reference is placed at its first listed occurrence; an end is flagged unique only with
// exactly one.
void KmerPathGraph::set_refidx_start_end() {
  requireInvariant(ref_source >= 0, "ref_source >= 0");
  requireInvariant(ref_sink >= 0, "ref_sink >= 0");
  requireInvariant(!kmers[size_t(ref_source)].not_valid, "!kmers[ref_source].not_valid");
  requireInvariant(!kmers[size_t(ref_sink)].not_valid, "!kmers[ref_sink].not_valid");
  for (PathKmer& v : kmers)
    if (v.is_ref && v.ref_evidence != -1 && !evidence.lists[size_t(v.ref_evidence)].evidence.empty())
      v.ref_pos = wrap16(evidence.lists[size_t(v.ref_evidence)].evidence[0].offset);
  auto unique = [&](const PathKmer& v) {
    return v.ref_evidence >= 0 && evidence.lists[size_t(v.ref_evidence)].evidence.size() == 1;
  };
  if (unique(kmers[size_t(ref_source)])) kmers[size_t(ref_source)].unique_source = true;
  if (unique(kmers[size_t(ref_sink)])) kmers[size_t(ref_sink)].unique_sink = true;
}

// Depth-first search with its own stack. A path into a k-mer still in progress closes a cycle, and
// only that path gets in_loop: for A to B to A, searched from A, it is the path from B back to A.
bool KmerPathGraph::hasLoop() {
  for (KmerPath& p : paths) p.in_loop = false;
  for (PathKmer& v : kmers) v.visit = kUnvisited;
  bool any = false;
  struct Frame {
    int32_t v;
    size_t next;
    bool noted;
  };
  std::vector<Frame> stack;
  for (size_t root = 0; root < kmers.size(); ++root) {
    if (kmers[root].not_valid || kmers[root].visit != kUnvisited) continue;
    kmers[root].visit = kInProgress;
    stack.push_back({int32_t(root), 0, false});
    while (!stack.empty()) {
      Frame& f = stack.back();
      PathKmer& v = kmers[size_t(f.v)];
      if (f.next < v.out_paths.size()) {
        KmerPath& p = paths[size_t(v.out_paths[f.next++])];
        PathKmer& e = kmers[size_t(p.end_kmer_id)];
        if (e.visit == kInProgress) {
          p.in_loop = true;
          f.noted = true;
        } else if (e.visit == kUnvisited) {
          e.visit = kInProgress;
          stack.push_back({p.end_kmer_id, 0, false});
        }
        continue;
      }
      v.visit = kDone;
      const bool noted = f.noted;
      stack.pop_back();
      // The finding passes down the stack and reaches any when the root is popped, so the search
      // goes on past the first cycle and marks the closing paths of later ones too.
      if (noted) {
        if (stack.empty()) any = true;
        else stack.back().noted = true;
      }
    }
  }
  return any;
}

// Run it on an acyclic graph with the reference positions set. A k-mer off the reference takes its
// position from the first path that reaches it, and later non-reference arrivals are measured
// against that.
bool KmerPathGraph::hasLongIndel(int32_t tolerance) {
  for (PathKmer& v : kmers) v.visit = kUnvisited;
  if (ref_source < 0 || size_t(ref_source) >= kmers.size()) return false;
  std::vector<std::pair<int32_t, size_t>> stack;
  kmers[size_t(ref_source)].visit = kInProgress;
  stack.emplace_back(ref_source, 0);
  while (!stack.empty()) {
    auto& [vid, next] = stack.back();
    PathKmer& v = kmers[size_t(vid)];
    if (next < v.out_paths.size()) {
      const KmerPath& p = paths[size_t(v.out_paths[next++])];
      PathKmer& e = kmers[size_t(p.end_kmer_id)];
      // A path of k + 1 bases is one step. With ends at 100 and 130 and a tolerance of 10, 20 to
      // 40 steps pass and 45 count as a long indel.
      const int64_t steps = int64_t(p.seq.size()) - k;
      if (!p.is_ref && (e.is_ref || e.visit == kDone)) {
        const int64_t gap = int64_t(e.ref_pos) - int64_t(v.ref_pos);
        if (steps < gap - tolerance || steps > gap + tolerance) return true;
      }
      if (e.visit == kUnvisited) {
        if (!e.is_ref) e.ref_pos = wrap16(int64_t(v.ref_pos) + steps);
        e.visit = kInProgress;
        stack.emplace_back(p.end_kmer_id, 0);
      }
      continue;
    }
    v.visit = kDone;
    stack.pop_back();
  }
  return false;
}

// A k-mer with one way in and one way out is dropped and its two paths become one under the lower
// id. The reference ends are kept, since ref_source and ref_sink must go on naming valid k-mers.
void KmerPathGraph::mergeLinearPaths() {
  for (size_t i = 0; i < kmers.size(); ++i) {
    PathKmer& v = kmers[i];
    if (v.not_valid || int32_t(i) == ref_source || int32_t(i) == ref_sink) continue;
    if (v.in_paths.size() != 1 || v.out_paths.size() != 1) continue;
    const int32_t a = v.in_paths[0], b = v.out_paths[0];
    if (a == b) continue;  // a one-path loop has nothing to join
    KmerPath& pa = paths[size_t(a)];
    KmerPath& pb = paths[size_t(b)];
    // The last k bases of the first path are the first k of the second, so one copy is dropped:
    // with k = 3, ACGT and CGTA give ACGTA.
    std::string joined = pa.seq + pb.seq.substr(size_t(k));
    const bool ref = pa.is_ref && pb.is_ref;
    if (a < b) {
      pa.seq.swap(joined);
      pa.end_kmer_id = pb.end_kmer_id;
      pa.is_ref = ref;
      pb.not_valid = true;
      // The far k-mer still lists the dropped id and would otherwise point to an invalid path.
      for (int32_t& id : kmers[size_t(pa.end_kmer_id)].in_paths)
        if (id == b) id = a;
    } else {
      pb.seq.swap(joined);
      pb.start_kmer_id = pa.start_kmer_id;
      pb.is_ref = ref;
      pa.not_valid = true;
      for (int32_t& id : kmers[size_t(pb.start_kmer_id)].out_paths)
        if (id == a) id = b;
    }
    v.not_valid = true;
  }
}

void KmerPathGraph::print(std::ostream& out) const {
  int32_t kc = 0, ec = 0;
  for (const PathKmer& v : kmers) kc += !v.not_valid;
  for (const KmerPath& p : paths) ec += !p.not_valid;
  char buf[256];
  std::snprintf(buf, sizeof buf, "PathGraph_K%d_KC%d_EC%d_RS%d_RE%d{\n", k, kc, ec, ref_source, ref_sink);
  out << buf;
  for (size_t i = 0; i < paths.size(); ++i) {
    const KmerPath& p = paths[i];
    if (p.not_valid) continue;
    std::snprintf(buf, sizeof buf, "P%d[%d(%d) ", int(i), p.start_kmer_id, kmers[size_t(p.start_kmer_id)].ref_pos);
    out << buf << p.seq;
    std::snprintf(buf, sizeof buf, " %d(%d)]%c%c\n", p.end_kmer_id, kmers[size_t(p.end_kmer_id)].ref_pos,
                  p.is_ref ? 'R' : ' ', p.in_loop ? 'L' : ' ');
    out << buf;
  }
  for (size_t i = 0; i < kmers.size(); ++i) {
    const PathKmer& v = kmers[i];
    if (v.not_valid) continue;
    for (int32_t d : v.in_paths) out << d << ' ';
    std::snprintf(buf, sizeof buf, "> V%d(%d)[%d,%d]%s%s%s >", int(i), v.ref_pos, v.ref_evidence, v.read_evidence,
                  v.is_ref ? "R" : "", v.unique_source ? "S" : "", v.unique_sink ? "E" : "");
    out << buf;
    for (int32_t d : v.out_paths) out << ' ' << d;
    out << '\n';
  }
  out << "}\n";
  // A listed path must be valid and must end or start at the k-mer that lists it; a mismatch is
  // reported and the check goes on.
  for (size_t c = 0; c < kmers.size(); ++c) {
    const PathKmer& v = kmers[c];
    if (v.not_valid) continue;
    for (int32_t d : v.in_paths) {
      const KmerPath& p = paths[size_t(d)];
      if (p.not_valid) std::fprintf(stderr, "error : in edge %d of kmer %d is not valid\n", d, int(c));
      if (p.end_kmer_id != int32_t(c))
        std::fprintf(stderr, "error : in edge %d of kmer %d , end kmer id is %d\n", d, int(c), p.end_kmer_id);
    }
    for (int32_t d : v.out_paths) {
      const KmerPath& p = paths[size_t(d)];
      if (p.not_valid) std::fprintf(stderr, "error : in edge %d of kmer %d is not valid\n", d, int(c));
      if (p.start_kmer_id != int32_t(c))
        std::fprintf(stderr, "error : in edge %d of kmer %d , start kmer id is %d\n", d, int(c), p.start_kmer_id);
    }
  }
}

void convertKmerGraphToKmerPathGraph(const KMerFactory& factory, const SeqKmerGraph& g, KmerPathGraph& pg,
                                     const ReadSequenceKmerGraphBuilder& builder) {
  std::vector<int32_t> map(size_t(factory.size()), -1);
  std::vector<bool> onRef;
  auto isBranch = [&](KmerVertex v) {
    return v->inDegree() != 1 || v->outDegree() != 1 || v->data.kmerId == g.refSourceKmerId ||
           v->data.kmerId == g.refSinkKmerId;
  };
  int32_t n = 0;
  for (KmerVertex v = g.firstVertex(); v; v = v->nextVertex())
    if (isBranch(v)) {
      map[size_t(v->data.kmerId)] = n++;
      onRef.push_back(v->data.onRef);
    }
  requireInvariant(n > 0, "non_path_vertex_num > 0");
  const int32_t k = g.kmerSize;
  pg.reset(k, 5 * n, 5 * n);
  pg.kmers.resize(size_t(n));
  // Slots 0 to n - 1 take reference evidence and n to 2n - 1 read evidence: with n = 4, k-mer 1
  // uses slots 1 and 5. The pool can hand out falling indices, so the real ones are kept here.
  std::vector<int32_t> lists(size_t(2 * n));
  for (int32_t j = 0; j < 2 * n; ++j) lists[size_t(j)] = pg.evidence.allocate(k);
  std::vector<KmerEvidenceNode> nodes(size_t(2 * n));
  builder.collectKmerEvidence(map, nodes, n);
  for (int32_t j = 0; j < 2 * n; ++j) {
    auto& dst = pg.evidence.lists[size_t(lists[size_t(j)])].evidence;
    for (auto& [seq, off] : nodes[size_t(j)].evidence) dst.push_back({seq, off});
  }
  for (int32_t j = 0; j < n; ++j) {
    PathKmer& v = pg.kmers[size_t(j)];
    v.is_ref = onRef[size_t(j)];
    v.ref_evidence = v.is_ref ? lists[size_t(j)] : -1;
    v.read_evidence = lists[size_t(n + j)];
  }
  pg.ref_source = g.refSourceKmerId >= 0 ? map[size_t(g.refSourceKmerId)] : -1;
  pg.ref_sink = g.refSinkKmerId >= 0 ? map[size_t(g.refSinkKmerId)] : -1;
  requireInvariant(pg.ref_source >= 0, "kmerPathGraph.ref_source>=0");
  requireInvariant(pg.ref_sink >= 0, "kmerPathGraph.ref_sink>=0");
  std::string seq;
  for (KmerVertex c = g.firstVertex(); c; c = c->nextVertex()) {
    // A cycle made up only of chain k-mers has no starting point here and is left out.
    if (!isBranch(c)) continue;
    for (auto& [target, edge] : c->out) {
      const Kmer* ck = c->data.kmer;
      seq.assign(ck->bases, ck->length);
      KmerVertex t = target;
      // Each step adds the last base of the next k-mer: ACG, CGT, GTA give ACGTA. The walk must
      // reach a branch, because coming back to a chain k-mer would need a second way into it.
      for (;;) {
        seq += t->data.kmer->bases[t->data.kmer->length - 1];
        if (isBranch(t)) break;
        t = t->out[0].first;
      }
      pg.addPath(map[size_t(c->data.kmerId)], map[size_t(t->data.kmerId)], seq, edge->data.isRef);
    }
  }
  pg.set_refidx_start_end();
}

void dumpKmerPathGraph(const KMerFactory& factory, const SeqKmerGraph& g, const ReadSequenceKmerGraphBuilder& builder) {
  KmerPathGraph pg;
  convertKmerGraphToKmerPathGraph(factory, g, pg, builder);
  std::ostringstream text;
  pg.print(text);
  std::fwrite(text.str().data(), 1, text.str().size(), stderr);
  std::fflush(stderr);
}

}  // namespace GRAPH
