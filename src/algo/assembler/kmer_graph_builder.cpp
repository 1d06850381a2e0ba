#include "algo/assembler/kmer_graph_builder.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include "base/profile.h"

namespace GRAPH {

namespace {
ProfileCounter* prepareCounter() {
  static ProfileCounter* pc = get_profile_counter("\"assemble_kg_build_prepare\"");
  return pc;
}
ProfileCounter* clearCounter() {
  static ProfileCounter* pc = get_profile_counter("\"assemble_kg_build_clear\"");
  return pc;
}
}  // namespace

ReadSequenceKmerGraphBuilder::ReadSequenceKmerGraphBuilder(KMerFactory* factory, ReadSequenceList* list, int32_t k,
                                                           bool startAtExisting, int32_t capacity,
                                                           bool refMayRepeat)
    : kmerSize(k),
      edgeSampleCapacity(capacity),
      kmerFactory(factory),
      readSequences(list),
      refMayRepeatKmers(refMayRepeat),
      startAtExistingVertex(startAtExisting) {
  if (k <= 0) throw std::invalid_argument("bad minkKmerSize");
  ProfileScope t(prepareCounter());
  size_t used = 0, positions = 0;
  for (const ReadSequence& s : list->sequences)
    if (s.stop - s.start >= k) {
      ++used;
      positions += size_t(s.stop - k + 1);
    }
  records_ = std::make_unique<SequenceKmerIds[]>(used);
  idStore_ = std::make_unique_for_overwrite<uint64_t[]>(positions);
  // Distinct k-mers are at most the positions, and in practice a fraction of
  // them: moving the successor entries as they grow was a few per cent of a
  // build. Deep regions grow past the cap as before.
  factory->reserveIds(std::min<size_t>(positions, size_t(1) << 16));
  size_t r = 0, at = 0;
  for (const ReadSequence& s : list->sequences) {
    if (s.stop - s.start < k) continue;
    SampleGroup* g = nullptr;
    for (SampleGroup& x : sampleGroups)
      if (x.sample == s.sample) {
        g = &x;
        break;
      }
    if (!g) {
      sampleGroups.push_back({s.sample, {}});
      g = &sampleGroups.back();
    }
    SequenceKmerIds& ids = records_[r++];
    const size_t n = size_t(s.stop - k + 1);
    factory->computeKmerIds(s, k, idStore_.get() + at);
    ids.sequence = &s;
    ids.ids = KmerIdList(idStore_.get() + at, n);
    at += n;
    g->sequences.push_back(&ids);
  }
}

ReadSequenceKmerGraphBuilder::~ReadSequenceKmerGraphBuilder() {
  ProfileScope t(clearCounter());
  clearGroups();
}

void ReadSequenceKmerGraphBuilder::clearGroups() {
  sampleGroups.clear();
  records_.reset();
  idStore_.reset();
}

std::string ReadSequenceKmerGraphBuilder::toString() const {
  char buf[64];
  std::snprintf(buf, sizeof buf, "ReadThreadingAssembler{kmerSize=%d}", kmerSize);
  return buf;
}

bool ReadSequenceKmerGraphBuilder::countRepeats() {
  // Each id remembers the last sequence that met it and the last one that
  // counted it: one pass per sequence instead of a sort, same counts. The
  // two marks of an id sit side by side, one cache line for both.
  std::vector<int32_t>& marks = lastSeen_;
  marks.assign(2 * repeatCounts.size(), -1);
  bool firstRepeats = false;
  int32_t index = 0;
  for (SampleGroup& g : sampleGroups) {
    for (SequenceKmerIds* s : g.sequences) {
      if (s->ids.size() > 1) {
        for (uint64_t id : s->ids) {
          int32_t* m = &marks[2 * id];
          if (m[0] != index) {
            m[0] = index;
          } else if (m[1] != index) {
            m[1] = index;
            ++repeatCounts[id];
            if (index == 0) firstRepeats = true;
          }
        }
      }
      ++index;
    }
  }
  return firstRepeats;
}

// On every step that follows an existing edge: inlined into the walks.
[[gnu::always_inline]] inline void ReadSequenceKmerGraphBuilder::addEvidence(KmerEdge e, int32_t w) {
  if (trackTouched_ && e->data.currentCount == 0) touch(e);
  e->data.addEvidence(w);
}

void ReadSequenceKmerGraphBuilder::countBackwardsFrom(KmerVertex v, const Kmer* pattern, int32_t w, int32_t o) {
  // Depth at most k - 1.
  if (!countThroughBranches) {
    // One in-edge at each step: a walk, not a search (each read's start
    // walks up to k - 1 vertices back).
    for (; o >= 0 && v->inDegree() == 1; --o) {
      const auto& p = v->in[0];
      const Kmer* sk = p.first->data.kmer;
      if (sk->bases[sk->length - 1] != pattern->bases[o]) return;
      addEvidence(p.second, w);
      v = p.first;
    }
    return;
  }
  if (o < 0) return;
  for (auto& p : v->in) {
    const Kmer* sk = p.first->data.kmer;
    if (sk->bases[sk->length - 1] != pattern->bases[o]) continue;
    addEvidence(p.second, w);
    countBackwardsFrom(p.first, pattern, w, o - 1);
  }
}

namespace {
// Out of the threading step's way: the step is on every new k-mer's path.
[[noreturn, gnu::noinline, gnu::cold]] void refMergedIntoUnique(KmerVertex prev, KmerVertex reg) {
  char buf[1024];
  std::snprintf(buf, sizeof buf, "unique vertex merged into the reference graph %s -> %s", dotName(prev->data).c_str(),
                dotName(reg->data).c_str());
  throw std::runtime_error(buf);
}
}  // namespace

KmerVertex ReadSequenceKmerGraphBuilder::extendByKmer(SeqKmerGraph& g, KmerVertex prev, uint64_t x,
                                                      const ReadSequence& seq) {
  KmerVertex u = nullptr;
  bool flag = seq.isRef;
  if (mergeRefIntoUnique || int64_t(x) != refSourceId) {
    KmerVertex reg = uniqueVertices[x];
    if (reg) {
      if (seq.isRef && !mergeRefIntoUnique) refMergedIntoUnique(prev, reg);
      u = reg;
    }
  }
  if (!u) {
    u = makeVertex(g, x);
    if (repeatCounts[x] == 0 && !uniqueVertices[x]) registerVertex(x, u);
  }
  // Threading comes here only when prev has no out-edge to a vertex of
  // k-mer x, so the edge is new: no search for one to merge into.
  KmerEdge e = g.addNewKmerEdge(prev, u, flag, seq.weight);
  if (trackTouched_ && e->data.currentCount != 0) touch(e);
  return u;
}

void ReadSequenceKmerGraphBuilder::flushSampleCounts(SeqKmerGraph& g) {
  if (!trackTouched_) {
    g.flushAllSampleCounts();
    return;
  }
  // With one count kept, flushing an edge whose current count is 0 changes
  // nothing, so only the edges that got evidence in this sample are
  // visited (an edge listed twice is flushed to no effect the second time).
  for (size_t i = 0; i < touchedCount_; ++i) touched_[i]->data.flushSampleCount();
  touchedCount_ = 0;
}

void ReadSequenceKmerGraphBuilder::growTouched() {
  const size_t room = std::max<size_t>(64, 2 * touchedRoom_);
  auto grown = std::make_unique_for_overwrite<KmerEdge[]>(room);
  std::copy(touched_.get(), touched_.get() + touchedCount_, grown.get());
  touched_ = std::move(grown);
  touchedRoom_ = room;
}

void ReadSequenceKmerGraphBuilder::threadSequence(SeqKmerGraph& g, const SequenceKmerIds& s) {
  const ReadSequence& seq = *s.sequence;
  const int32_t last = seq.stop - kmerSize;
  int32_t startPos = -1;
  if (seq.isRef) {
    startPos = 0;
  } else {
    for (int32_t i = seq.start; i < last; ++i) {
      const uint64_t id = s.ids[size_t(i)];
      if (startAtExistingVertex ? uniqueVertices[id] != nullptr : repeatCounts[id] == 0) {
        startPos = i;
        break;
      }
    }
  }
  if (startPos < 0) return;
  const uint64_t startId = s.ids[size_t(startPos)];
  KmerVertex start = uniqueVertices[startId];
  if (!start) {
    start = makeVertex(g, startId);
    if (repeatCounts[startId] == 0) registerVertex(startId, start);
  }
  if (countBackwards) countBackwardsFrom(start, start->data.kmer, seq.weight, kmerSize - 2);
  KmerVertex cur = start;
  // Tables only written through, never resized, while threading.
  const int32_t* repeats = repeatCounts.data();
  const KmerVertex* registered = uniqueVertices.data();
  const uint64_t* ids = s.ids.begin();
  const int32_t w = seq.weight;
  // The k-mer that may not take its registered vertex: the reference's
  // first, unless the reference merges into unique vertices (ids are never
  // negative). Fixed while a sequence is threaded.
  const int32_t barred = mergeRefIntoUnique ? -1 : refSourceId;
  for (int32_t i = startPos + 1; i <= last; ++i) {
    const int32_t x = int32_t(ids[size_t(i)]);
    KmerEdge hit = nullptr;
    KmerVertex next = registered[size_t(x)];
    // Only a unique k-mer has a registered vertex, so the repeat count is
    // read only for k-mers without one (mostly new ones, where a vertex is
    // made anyway): one table load per step on the common path.
    if (x != barred && (next || repeats[size_t(x)] == 0)) {
      // Such a k-mer has one vertex at most, the registered one: the next
      // vertex comes from the table and the edge from comparing pointers,
      // so a step does not wait on loads of the vertices it walks.
      if (next) hit = SeqKmerGraph::findEdge(cur, next);
    } else {
      next = nullptr;
      for (auto& p : cur->out)
        if (p.first->data.kmerId == x) {
          hit = p.second;
          next = p.first;
          break;
        }
    }
    if (hit) {
      addEvidence(hit, w);
      cur = next;
    } else {
      cur = extendByKmer(g, cur, uint64_t(x), seq);
    }
  }
  if (seq.isRef) {
    if (refSourceId >= 0) {
      char buf[1024];
      std::snprintf(buf, sizeof buf, "%s%d%s%d%s%s", "Found two refSources! prev: ", refSourceId, ", new: ",
                    start->data.kmerId, " ", dotName(start->data).c_str());
      throw std::runtime_error(buf);
    }
    refSourceId = int32_t(s.ids[size_t(seq.start)]);
    g.refSource = start;
    g.refSink = cur;
    g.refSourceKmerId = int32_t(startId);
    g.refSinkKmerId = int32_t(s.ids[size_t(last)]);
  }
}

std::unique_ptr<SeqKmerGraph> ReadSequenceKmerGraphBuilder::build(int32_t* vertexCounter, int32_t debugFlags,
                                                                  bool deBruijn) {
  static ProfileCounter* calc = get_profile_counter("\"assemble_kg_build_calcsize\"");
  static ProfileCounter* threading = get_profile_counter("\"assemble_kg_build_threading\"");
  // Stages of one region's build: the clock only (the region's enclosing
  // timer reads the processor times).
  std::optional<ProfileScope> whole;
  if (deBruijn) {
    countBackwards = false;
    mergeRefIntoUnique = true;
    whole.emplace(threading);
  }
  refSourceId = -1;
  built = false;
  dumpCounter = 0;
  // A vertex stays registered once it is, so marking it then or after the
  // build ends the same; only the dumps between sequences would show the
  // difference, so with them the marks wait for the end.
  markOnRegister_ = !(debugFlags & 0x20);
  repeatCounts.clear();
  uniqueVertices.clear();
  auto g = std::make_unique<SeqKmerGraph>(kmerSize, vertexCounter);
  g->edgeSampleCapacity = edgeSampleCapacity;
  trackTouched_ = edgeSampleCapacity == 1;
  touchedCount_ = 0;
  // A sample lists an edge about once, and the edges are about as many as
  // the k-mers.
  if (trackTouched_ && touchedRoom_ < size_t(kmerFactory->size())) {
    touchedRoom_ = size_t(kmerFactory->size());
    touched_ = std::make_unique_for_overwrite<KmerEdge[]>(touchedRoom_);
  }
  {
    ProfileScope t(deBruijn ? nullptr : prepareCounter());
    repeatCounts.assign(size_t(kmerFactory->size()), 0);
    uniqueVertices.assign(size_t(kmerFactory->size()), nullptr);
  }
  if (!deBruijn) {
    bool refRepeats;
    {
      ProfileScope t(calc);
      refRepeats = countRepeats();
    }
    if (refRepeats && !refMayRepeatKmers) {
      ProfileScope t(clearCounter());
      clearGroups();
      return nullptr;
    }
  }
  {
    ProfileScope t(deBruijn ? nullptr : threading);
    for (SampleGroup& grp : sampleGroups) {
      for (SequenceKmerIds* s : grp.sequences) {
        threadSequence(*g, *s);
        if (debugFlags & 0x20) {
          const ReadSequence& q = *s->sequence;
          std::fprintf(stderr, "threading_%d.%d.%s.%s_%d_%d.dot\n", kmerSize, dumpCounter++, q.sample, q.name,
                       q.start, q.stop);
          std::fflush(stderr);
          g->printDot();
        }
      }
      flushSampleCounts(*g);
    }
  }
  built = true;
  if (!markOnRegister_)
    for (KmerVertex v : uniqueVertices)
      if (v) v->data.info = '+';
  return g;
}

std::unique_ptr<SeqKmerGraph> ReadSequenceKmerGraphBuilder::buildGraph(int32_t* vertexCounter, int32_t debugFlags) {
  return build(vertexCounter, debugFlags, false);
}

std::unique_ptr<SeqKmerGraph> ReadSequenceKmerGraphBuilder::buildDeBruijnGraph(int32_t* vertexCounter,
                                                                               int32_t debugFlags) {
  return build(vertexCounter, debugFlags, true);
}

void ReadSequenceKmerGraphBuilder::collectKmerEvidence(const std::vector<int32_t>& vertexIndex,
                                                       std::vector<KmerEvidenceNode>& nodes, int32_t readBank) const {
  for (const SampleGroup& g : sampleGroups)
    for (const SequenceKmerIds* s : g.sequences) {
      const ReadSequence& q = *s->sequence;
      for (int32_t i = q.start; i <= q.stop - kmerSize; ++i) {
        const int32_t e = vertexIndex[size_t(s->ids[size_t(i)])];
        if (e < 0) continue;
        nodes[size_t(q.isRef ? e : readBank + e)].evidence.emplace_back(&q, i);
      }
    }
}

void ReadSequenceKmerGraphBuilder::getInvEvidence(const std::set<uint64_t>& ids, KmerThreadingInfo& info) const {
  info.kmerSize = kmerSize;
  for (const SampleGroup& g : sampleGroups)
    for (const SequenceKmerIds* s : g.sequences) {
      const ReadSequence& q = *s->sequence;
      if (q.isRef) continue;
      for (int32_t i = q.start; i <= q.stop - kmerSize; ++i)
        if (!ids.count(s->ids[size_t(i)])) info.positions.emplace_back(&q, i);
    }
}

void ReadSequenceKmerGraphBuilder::getInvEvidence(const SequenceKmerIds& s, const std::vector<int32_t>& vertexIndex,
                                                  std::vector<KmerEvidenceNode>& nodes) const {
  const ReadSequence& q = *s.sequence;
  for (int32_t i = q.start; i <= q.stop - kmerSize; ++i) {
    const int32_t e = vertexIndex[size_t(s.ids[size_t(i)])];
    if (e >= 0) nodes[size_t(e)].evidence.emplace_back(&q, i);
  }
}

}  // namespace GRAPH
