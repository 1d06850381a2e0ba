/*
 * Rebuilds a graph of k-mers joined by paths at k-mer size K + 1 and, separately, spells out the
 * haplotypes a path graph holds. Source paths become target k-mers first. Source k-mers then
 * become links from the last target k-mer of an in-path to the first of an out-path, where
 * evidence, or optionally a lone in- or out-path, supports the pair. Linear paths are merged
 * before k-mers left without paths are marked invalid. The steps share a record of each target
 * k-mer's origin, so copying must precede connecting. Haplotypes grow backwards from the path
 * ends, by joining suffixes.
 */
#include "algo/assembler/kmer_path_fixup.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "algo/assembler/haplotype.h"
#include "algo/assembler/invariant.h"
#include "base/profile.h"

namespace GRAPH {

namespace {

void dump(const char* title, const KmerPathGraph& g) {
  std::ostringstream text;
  g.print(text);
  std::fputs(title, stderr);
  std::fwrite(text.str().data(), 1, text.str().size(), stderr);
  std::fflush(stderr);
}

// Where the K + 1 bases of a target k-mer begin. Held as (path, offset)
// rather than as a pointer because target path strings move while paths
// are added; a source path of exactly K + 1 bases keeps its own string.
struct Fragment {
  // Picks the graph whose paths `path` indexes: the source's when true, else the target's.
  bool inSource = false;
  int32_t path = -1;
  int32_t offset = 0;
};

// State of one conversion: source path numbers index `ends`, target k-mer ids index `frags`. Both
// graphs are held by reference and must outlive it.
struct Fixup {
  KmerPathGraph& src;
  KmerPathGraph& dst;
  bool verbose;
  int32_t K;
  std::vector<std::pair<int32_t, int32_t>> ends;  // per source path: first and last target k-mer
  std::vector<Fragment> frags;                    // per target k-mer
  // For the source k-mer at hand, by base index: the in-path that has this base before the k-mer,
  // and the out-path that has it after; -1 where there is none.
  int32_t inSlot[5], outSlot[5];
  // One entry per (in-path, out-path) pair, a row per in-path: 1 for a read across the junction, 2
  // for the reference, 4 for a link wanted whatever the evidence.
  std::vector<int32_t> flags;
  // Target evidence list ids of the current pass: in-paths first, out-paths from index nIn on.
  std::vector<int32_t> lists;

  const char* frag(int32_t t) const {
    const Fragment& f = frags[size_t(t)];
    const KmerPath& p = f.inSource ? src.paths[size_t(f.path)] : dst.paths[size_t(f.path)];
    return p.seq.data() + f.offset;
  }

  // `frags` must grow in step with the target's k-mers, because frag() looks up a k-mer by its id.
  int32_t newKmer(const Fragment& f) {
    const int32_t t = dst.addKmer();
    frags.push_back(f);
    return t;
  }

  // Gives each valid source path its end (K + 1)-mers. With K = 3, ACGT is a single target k-mer
  // and serves as both ends, while ACGTAC becomes a target path from ACGT (offset 0) to GTAC
  // (offset 6 - 4 = 2). Invalid paths keep the ends -1, which connect() tests for.
  void copyPaths() {
    ends.assign(src.paths.size(), {-1, -1});
    frags.clear();
    frags.reserve(src.kmers.size() * 2);
    for (size_t i = 0; i < src.paths.size(); ++i) {
      KmerPath& p = src.paths[i];
      if (p.not_valid) continue;
      const PathKmer& a = src.kmers[size_t(p.start_kmer_id)];
      const PathKmer& b = src.kmers[size_t(p.end_kmer_id)];
      if (int32_t(p.seq.size()) == K + 1) {
        const int32_t t = newKmer({true, int32_t(i), 0});
        PathKmer& v = dst.kmers[size_t(t)];
        v.is_ref = p.is_ref;
        v.unique_source = a.unique_source;
        v.unique_sink = b.unique_sink;
        ends[i] = {t, t};
      } else {
        // Taken before addPath() below, so that both fragments name the path that will hold their
        // bases.
        const int32_t pid = int32_t(dst.paths.size());
        const int32_t f = newKmer({false, pid, 0});
        dst.kmers[size_t(f)].is_ref = p.is_ref;
        dst.kmers[size_t(f)].unique_source = a.unique_source;
        const int32_t l = newKmer({false, pid, int32_t(p.seq.size()) - (K + 1)});
        dst.kmers[size_t(l)].is_ref = p.is_ref;
        dst.kmers[size_t(l)].unique_sink = b.unique_sink;
        ends[i] = {f, l};
        dst.addPath(f, l, p.seq, p.is_ref);
      }
      // Carries the reference's ends over from its paths; evidencePass() may set them again from
      // the reference sequence.
      if (p.is_ref && p.start_kmer_id == src.ref_source) dst.ref_source = ends[i].first;
      if (p.is_ref && p.end_kmer_id == src.ref_sink) dst.ref_sink = ends[i].second;
    }
  }

  // One evidence list of branch k-mer v: the (K + 1)-mers on each side and
  // the junctions they span.
  void evidencePass(const PathKmer& v, int32_t listId, int32_t mark, bool reference) {
    const size_t nIn = v.in_paths.size(), nOut = v.out_paths.size();
    lists.resize(nIn + nOut);
    for (size_t j = 0; j < nIn + nOut; ++j) lists[j] = dst.evidence.allocate(K + 1);
    // Held by reference: only the target's pool grows below.
    const std::vector<Evidence>& ev = src.evidence.lists[size_t(listId)].evidence;
    for (const Evidence& e : ev) {
      const ReadSequence* s = e.sequence;
      const int32_t o = e.offset, s0 = s->start, s1 = s->stop;
      if (!(s0 <= o && o + K <= s1)) continue;
      int32_t a = -1;
      // With K = 3 and o = 4, the in-side k-mer covers bases 3 to 6 and is recorded at o - 1, the
      // out-side one covers 4 to 7 and is recorded at o. The junction is marked only when both
      // neighbours match a path, which takes K + 2 bases of one sequence.
      if (s0 < o) {
        a = inSlot[baseIndexTable[uint8_t(s->bases[o - 1])]];
        if (a >= 0) dst.evidence.lists[size_t(lists[size_t(a)])].evidence.push_back({s, o - 1});
      }
      if (o + K < s1) {
        const int32_t b = outSlot[baseIndexTable[uint8_t(s->bases[o + K])]];
        if (b >= 0) {
          dst.evidence.lists[size_t(lists[nIn + size_t(b)])].evidence.push_back({s, o});
          if (a >= 0) flags[size_t(a) * nOut + size_t(b)] |= mark;
        }
      }
      if (!reference) continue;
      // A reference that begins at this k-mer has no base before it, so the base after it picks
      // the out-path whose first target k-mer is the new source. A reference of just K bases has
      // no such base and fails the check. The sink below mirrors this.
      if (o == s0) {
        const int32_t b = o + K < s1 ? outSlot[baseIndexTable[uint8_t(s->bases[o + K])]] : -1;
        requireInvariant(b >= 0, "out_idx >= 0");
        dst.ref_source = ends[size_t(v.out_paths[size_t(b)])].first;
      }
      if (o + K == s1) {
        const int32_t a2 = o > s0 ? inSlot[baseIndexTable[uint8_t(s->bases[o - 1])]] : -1;
        requireInvariant(a2 >= 0, "in_idx >= 0");
        dst.ref_sink = ends[size_t(v.in_paths[size_t(a2)])].second;
      }
    }
    // Empty lists are not attached, so those k-mers keep the evidence id they had. A path of one
    // target k-mer can be reached from the source k-mers at both its ends; the later visit then
    // replaces the id.
    for (size_t j = 0; j < nIn; ++j)
      if (!dst.evidence.lists[size_t(lists[j])].evidence.empty()) {
        PathKmer& u = dst.kmers[size_t(ends[size_t(v.in_paths[j])].second)];
        (reference ? u.ref_evidence : u.read_evidence) = lists[j];
      }
    for (size_t j = 0; j < nOut; ++j)
      if (!dst.evidence.lists[size_t(lists[nIn + j])].evidence.empty()) {
        PathKmer& w = dst.kmers[size_t(ends[size_t(v.out_paths[j])].first)];
        (reference ? w.ref_evidence : w.read_evidence) = lists[nIn + j];
      }
  }

  void connect(bool linkSingle) {
    std::string seq;
    for (size_t vi = 0; vi < src.kmers.size(); ++vi) {
      const PathKmer& v = src.kmers[vi];
      if (v.not_valid) continue;
      const size_t nIn = v.in_paths.size(), nOut = v.out_paths.size();
      for (int32_t& x : inSlot) x = -1;
      for (int32_t& x : outSlot) x = -1;
      for (size_t s = 0; s < nIn; ++s) {
        const int32_t u = ends[size_t(v.in_paths[s])].second;
        // A (K + 1)-mer that ends with v has the base before v at index 0; one that starts with v
        // has the base after it at index K.
        if (u >= 0) inSlot[baseIndexTable[uint8_t(frag(u)[0])]] = int32_t(s);
      }
      for (size_t s = 0; s < nOut; ++s) {
        const int32_t w = ends[size_t(v.out_paths[s])].first;
        if (w >= 0) outSlot[baseIndexTable[uint8_t(frag(w)[K])]] = int32_t(s);
      }
      flags.assign(nIn * nOut, 0);
      if (v.is_ref && v.ref_evidence >= 0) evidencePass(v, v.ref_evidence, 2, true);
      if (v.read_evidence >= 0) evidencePass(v, v.read_evidence, 1, false);
      // With one in-path and three out-paths all three pairs are linked, evidence or not; with two
      // of each, evidence alone decides. The reference's end k-mers are exempt from this shortcut.
      if (linkSingle && int32_t(vi) != src.ref_source && int32_t(vi) != src.ref_sink && (nIn == 1 || nOut == 1))
        for (int32_t& f : flags) f |= 4;
      for (size_t a = 0; a < nIn; ++a)
        for (size_t b = 0; b < nOut; ++b) {
          // A pair without a mark stays apart: this is how the longer k-mer separates routes that
          // the source joined at v.
          const int32_t flag = flags[a * nOut + b];
          if (flag == 0) continue;
          const int32_t u = ends[size_t(v.in_paths[a])].second, w = ends[size_t(v.out_paths[b])].first;
          if (u < 0 || w < 0) continue;
          // The link spells K + 2 bases: for K = 3, ACGT and CGTA give ACGTA. They are copied out
          // before addPath(), which may move the strings frag() points into.
          seq.assign(frag(u), size_t(K + 1));
          seq += frag(w)[K];
          dst.addPath(u, w, seq, (flag & 2) != 0);
          if (verbose) std::fprintf(stderr, "link vertex %d to %d with flag %d\n", u, w, flag);
        }
    }
  }

  void removeIsolated(std::vector<HaplotypeInfo>& isolated, bool keep) {
    for (size_t t = 0; t < dst.kmers.size(); ++t) {
      PathKmer& v = dst.kmers[t];
      if (v.not_valid || !v.in_paths.empty() || !v.out_paths.empty()) continue;
      // Only single-(K + 1)-mer source paths can end up here: the two ends
      // of a longer path keep that path.
      const Fragment& f = frags[t];
      const KmerPath& p = f.inSource ? src.paths[size_t(f.path)] : dst.paths[size_t(f.path)];
      const std::string bases = p.seq.substr(size_t(f.offset));
      if (keep) {
        HaplotypeInfo h;
        h.score = 0;
        h.bases = bases;
        h.is_ref = h.starts_at_ref_source = h.ends_at_ref_sink = false;
        isolated.push_back(std::move(h));
      }
      if (verbose) std::fprintf(stderr, "remove iso kmer : %s\n", bases.c_str());
      // findHaplotypes() skips invalid k-mers as starting points; left valid, this one would yield
      // a haplotype without bases.
      v.not_valid = true;
    }
  }
};

}  // namespace

// Overwrites `target` and appends to `isolated` when keepIsolated is set. On false the target is
// left connected but unmerged, and `isolated` is untouched.
bool fixupKmerPathGraph(KmerPathGraph& source, KmerPathGraph& target, std::vector<HaplotypeInfo>& isolated,
                        const std::string&, bool keepIsolated, bool verbose, bool linkSingle) {
  static ProfileCounter* addPc = get_profile_counter("\"kmerpath_add_lower_path\"");
  static ProfileCounter* connectPc = get_profile_counter("\"kmerpath_connect\"");
  static ProfileCounter* mergePc = get_profile_counter("\"kmerpath_merge\"");
  Fixup f{source, target, verbose, source.k, {}, {}, {}, {}, {}, {}};
  {
    ProfileTimer t(addPc);
    if (verbose) dump("prev kmerpath graph:\n", source);
    target.reset(source.k + 1, int32_t(source.kmers.capacity()), int32_t(source.paths.capacity()));
    // Stale ends of an older graph must not survive: a step that cannot
    // place them is reported instead.
    target.ref_source = target.ref_sink = -1;
    f.copyPaths();
    if (verbose) dump("After kmerpth add path:\n", target);
  }
  {
    ProfileTimer t(connectPc);
    f.connect(linkSingle);
    // Checked after connecting, since evidencePass() is the last step that can place the
    // reference's ends.
    if (target.ref_source < 0 || target.ref_sink < 0) return false;
    target.set_refidx_start_end();
    if (verbose) dump("After kmerpath add connect path:\n", target);
  }
  ProfileTimer t(mergePc);
  target.mergeLinearPaths();
  f.removeIsolated(isolated, keepIsolated);
  if (verbose) dump("After kmerpth merge path:\n", target);
  return true;
}

// Depth-first search with its own stack, so long graphs cannot exhaust the call stack. A k-mer is
// finished after its successors, when their suffix lists can be extended by the path leading to
// them. The former contents of `out` are replaced.
void KmerPathGraph::findHaplotypes(std::vector<HaplotypeInfo>& out, int debug) const {
  constexpr uint8_t kNew = 0, kOpen = 1, kDone = 2;
  std::vector<std::vector<HaplotypeInfo>> suffixes(kmers.size());
  std::vector<uint8_t> state(kmers.size(), kNew);
  std::vector<HaplotypeInfo> results;

  auto finish = [&](int32_t vid) {
    const PathKmer& v = kmers[size_t(vid)];
    std::vector<HaplotypeInfo>& list = suffixes[size_t(vid)];
    // An end k-mer contributes one suffix with empty bases; the path that leads to it already
    // spells its k-mer.
    if (v.out_paths.empty()) {
      HaplotypeInfo h;
      h.is_ref = v.is_ref;
      h.starts_at_ref_source = v.is_ref && v.unique_source;
      h.ends_at_ref_sink = v.is_ref && v.unique_sink;
      list.push_back(std::move(h));
    }
    for (int32_t pid : v.out_paths) {
      const KmerPath& p = paths[size_t(pid)];
      const int32_t eid = p.end_kmer_id;
      // A successor not done by now is still open on the stack, so this path leads back to it and
      // is dropped.
      if (state[size_t(eid)] != kDone) continue;  // closes a cycle
      const PathKmer& e = kmers[size_t(eid)];
      const std::vector<HaplotypeInfo>& es = suffixes[size_t(eid)];
      size_t from = 0, to = es.size();
      // Where paths meet, suffixes are shared out rather than combined with every in-path. With
      // three suffixes and two in-paths, the first in-path takes suffixes 1 and 2 and the other
      // takes 0: three results, not six. A lone suffix goes to all in-paths.
      if (e.in_paths.size() >= 2) {
        if (e.in_paths[0] == pid) from = es.size() >= 2 ? 1 : 0;
        else to = std::min<size_t>(1, es.size());
      }
      for (size_t j = from; j < to; ++j) {
        const HaplotypeInfo& q = es[j];
        HaplotypeInfo h;
        h.bases = p.seq;
        // The suffix starts with the k bases that end p.seq, so they are skipped: for k = 4,
        // ACGTAC and GTACTT give ACGTACTT. An empty suffix must be left out, as append() throws
        // for a position past the end.
        if (!q.bases.empty()) h.bases.append(q.bases, size_t(k), std::string::npos);
        // One non-reference path makes the whole haplotype non-reference. The start flag is taken
        // afresh from v, where the sequence now begins, while the end flag passes through from the
        // suffix.
        h.is_ref = p.is_ref && q.is_ref;
        h.ends_at_ref_sink = q.ends_at_ref_sink;
        h.starts_at_ref_source = v.is_ref && v.unique_source;
        list.push_back(std::move(h));
      }
    }
    state[size_t(vid)] = kDone;
    if (debug) {
      std::string text = "kmer " + std::to_string(vid) + (v.in_paths.empty() ? "*" : "") + "\n";
      for (size_t j = 0; j < list.size(); ++j) text += std::to_string(j) + " " + list[j].toString() + "\n";
      std::fputs(text.c_str(), stderr);
    }
  };

  std::vector<std::pair<int32_t, size_t>> stack;
  for (size_t s = 0; s < kmers.size(); ++s) {
    // Walks start at k-mers without in-paths, so a cycle that nothing leads into yields no
    // haplotype.
    if (kmers[s].not_valid || !kmers[s].in_paths.empty()) continue;
    if (state[s] != kDone) {
      state[s] = kOpen;
      stack.emplace_back(int32_t(s), 0);
      while (!stack.empty()) {
        auto& [vid, next] = stack.back();
        const PathKmer& v = kmers[size_t(vid)];
        if (next < v.out_paths.size()) {
          // `next` advances before the push: emplace_back() may move the stack and leave `vid` and
          // `next` dangling, so neither is used after it.
          const int32_t eid = paths[size_t(v.out_paths[next++])].end_kmer_id;
          if (state[size_t(eid)] == kNew) {
            state[size_t(eid)] = kOpen;
            stack.emplace_back(eid, 0);
          }
          continue;
        }
        // Copied because pop_back() destroys the entry that `vid` refers to.
        const int32_t done = vid;
        stack.pop_back();
        finish(done);
      }
    }
    for (const HaplotypeInfo& h : suffixes[s]) results.push_back(h);
  }
  out.swap(results);
  if (debug) std::fflush(stderr);
}

}  // namespace GRAPH
