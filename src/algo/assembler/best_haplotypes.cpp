/*
 * Finds the best-scoring paths from the reference source to the reference sink by building them
 * backwards from the sink. A depth-first walk finishes a vertex after its successors, then merges
 * their finished path lists through a heap, prefixing its own sequence and adding each edge's
 * log10 share of the weight. The lists live in a table indexed by the renumbered vertex ids, and
 * heap candidates point into it, so that table must keep its size during the search.
 */
#include "algo/assembler/best_haplotypes.h"

#include <cmath>
#include <cstdio>

int64_t scaledScore(double x) { return int64_t(std::llround(x * 1e8)); }

std::string HaplotypeInfo::toString() const {
  char tail[96];
  std::snprintf(tail, sizeof tail, ",%s%s%s,score=%d*.00000001", is_ref ? "R" : "", starts_at_ref_source ? "S" : "",
                ends_at_ref_sink ? "E" : "", int32_t(scaledScore(score)));
  return "bases=" + bases + tail;
}

namespace GRAPH {

namespace {

// A cursor into one successor's finished list: key stays logWeight plus the score of the path at
// index, and is recomputed whenever index moves.
struct Candidate {
  bool isRef;
  double logWeight;
  const std::vector<HaplotypeInfo>* list;
  size_t index;
  double key;
  int64_t rounded() const { return scaledScore(key); }
};

// A binary max-heap on the rounded keys; equal rounded keys keep the order
// this procedure leaves them in.
class CandidateHeap {
 public:
  bool empty() const { return h_.empty(); }
  std::vector<Candidate>& items() { return h_; }
  void push(const Candidate& c) {
    h_.push_back(c);
    size_t i = h_.size() - 1;
    while (i > 0) {
      size_t p = (i - 1) / 2;
      if (!(h_[p].rounded() < h_[i].rounded())) break;
      std::swap(h_[p], h_[i]);
      i = p;
    }
  }
  Candidate pop() {
    Candidate top = h_[0];
    if (h_.size() == 1) {
      h_.pop_back();
      return top;
    }
    h_[0] = h_.back();
    h_.pop_back();
    size_t m = 0;
    while (2 * m + 1 < h_.size()) {
      size_t l = 2 * m + 1, r = l + 1;
      // The right child is chosen only when strictly larger, so a tie goes left.
      size_t c = (r < h_.size() && h_[l].rounded() < h_[r].rounded()) ? r : l;
      if (!(h_[m].rounded() < h_[c].rounded())) break;
      std::swap(h_[m], h_[c]);
      m = c;
    }
    return top;
  }

 private:
  std::vector<Candidate> h_;
};

struct Entry {
  bool done = false;
  bool inProgress = false;
  std::vector<HaplotypeInfo> list;
};

}  // namespace

void findBestHaplotypes(SeqGraph& g, int limit, std::vector<HaplotypeInfo>& out, bool debug) {
  out.clear();
  std::vector<int32_t> oldIds;
  std::vector<SeqVertex> byId;
  int32_t n = 0;
  for (SeqVertex v = g.firstVertex(); v; v = v->nextVertex()) {
    oldIds.push_back(v->data.id);
    byId.push_back(v);
    v->data.id = n++;
  }
  if (n == 0) return;
  std::vector<Entry> entries(static_cast<size_t>(n));
  SeqVertex source = g.findRefSource();
  SeqVertex sink = g.findRefSink();
  if (!source) return;

  // Depth-first, post-order: a vertex is finished once all its successors
  // are. A successor still in progress closes a cycle: no result then.
  std::vector<std::pair<SeqVertex, size_t>> stack;
  stack.emplace_back(source, 0);
  entries[size_t(source->data.id)].inProgress = true;
  while (!stack.empty()) {
    auto& [v, next] = stack.back();
    if (next < v->out.size()) {
      // next has to advance before emplace_back, which may reallocate the stack and leave v and
      // next dangling; the loop fetches them afresh after the continue.
      SeqVertex t = v->out[next++].first;
      Entry& te = entries[size_t(t->data.id)];
      if (te.done) continue;
      if (te.inProgress) return;
      te.inProgress = true;
      stack.emplace_back(t, 0);
      continue;
    }
    Entry& e = entries[size_t(v->data.id)];
    const std::string& s = v->data.sequence;
    if (v->out.empty()) {
      if (v == sink) {
        HaplotypeInfo h;
        h.bases = s;
        h.is_ref = true;
        e.list.push_back(h);
      }
    } else {
      CandidateHeap heap;
      double weightSum = 0;
      size_t total = 0;
      for (auto& p : v->out) {
        const Entry& te = entries[size_t(p.first->data.id)];
        // A successor that cannot reach the sink is left out, and its edge adds nothing to the
        // weight shared among the others.
        if (te.list.empty()) continue;
        // The floor of 0.5 keeps the logarithm finite for a multiplicity of 0: edges of 3 and 0
        // count as 3 and 0.5, giving shares of log10(3/3.5), about -0.067, and log10(0.5/3.5),
        // about -0.845.
        const double w = std::max(double(p.second->data.multiplicity), 0.5);
        weightSum += w;
        total += te.list.size();
        const double lw = std::log10(w);
        heap.push({p.second->data.isRef, lw, &te.list, 0, lw + te.list[0].score});
      }
      const double norm = weightSum > 0 ? std::log10(weightSum) : 0;
      for (Candidate& c : heap.items()) {
        c.logWeight -= norm;
        c.key -= norm;
      }
      const size_t cap = std::min(size_t(std::max(limit, 0)), total);
      e.list.resize(cap);
      size_t filled = 0;
      while (limit > 0 && !heap.empty() && filled < cap) {
        Candidate c = heap.pop();
        const HaplotypeInfo& q = (*c.list)[c.index];
        HaplotypeInfo& h = e.list[filled++];
        h.score = c.logWeight + q.score;
        h.bases = s + q.bases;
        // A path counts as reference only if every edge from here to the sink does.
        h.is_ref = q.is_ref ? c.isRef : false;
        // Each list is ordered best first, so only its next path has to compete; one cursor per
        // edge is enough to draw the merged paths in order.
        if (c.index + 1 < c.list->size()) {
          ++c.index;
          c.key = (*c.list)[c.index].score + c.logWeight;
          heap.push(c);
        }
      }
      if (debug) {
        std::fprintf(stderr, "id v%d\n", oldIds[size_t(v->data.id)]);
        for (size_t j = 0; j < e.list.size(); ++j)
          std::fprintf(stderr, "%zu %s\n", j, e.list[j].toString().c_str());
      }
    }
    e.done = true;
    e.inProgress = false;
    stack.pop_back();
  }
  out.swap(entries[size_t(source->data.id)].list);
}

}  // namespace GRAPH
