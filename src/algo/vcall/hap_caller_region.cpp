// Active regions into assembly tasks: cutting, ownership at shard edges,
// given alleles, the assembly of one region on the pool, and the completion
// of tasks in region order.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/assembler/assembler_base.h"
#include "algo/assembler/hc_assembler.h"
#include "algo/assembler/multi_kmer_assembler.h"
#include "algo/assembler/read_resample.h"
#include "algo/assembler/read_sequence.h"
#include "algo/assembler/second_assembly.h"
#include "algo/assembler/trimmer.h"
#include "algo/vcall/hap_caller.h"
#include "base/logger.h"
#include "base/profile.h"
#include "base/thread_coop.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/ref/fasta.h"
#include "readdata/vcf/allele.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_line.h"

namespace {

constexpr uint32_t kRegionReadMask = 0x40704;
// Context on either side of a region. complete() steps back by the same amount, so a region
// starting right where this one ends still finds its left flank.
constexpr uint32_t kRegionFlank = 100;

// Tasks on several pool threads update the same shard's histograms in run().
std::mutex histogramMutex;

struct DebugRegions {
  std::string text;  // the intervals' names point into it
  std::vector<Interval> regions;
  int32_t level = 0;
};
// One set for the whole process. readDebugRegions changes it without a lock while dbglocLevel
// reads it from pool threads, so it has to be filled before tasks run.
DebugRegions& debugRegions() {
  static DebugRegions d;
  return d;
}

const Logger& callerLogger() {
  static Logger logger("Zizudavovu");
  return logger;
}

bool isBaseText(const std::string& s) {
  for (char c : s)
    if (!std::strchr("ACGTNacgtn", c)) return false;
  return true;
}

}  // namespace

// ------------------------------------------------------------------ debug

std::mutex& debugOutputMutex() {
  static std::mutex m;
  return m;
}

// Reads a comma-separated list of intervals with an optional level after '#'. A list ending in
// "#6" sets level 6; without '#' the level is 1, and a '#' with no number after it gives 0, which
// turns the output off.
void readDebugRegions(const char* value, const ContigMap* names) {
  DebugRegions& d = debugRegions();
  d.level = 1;
  d.regions.clear();
  d.text = value;
  d.text.push_back(0);
  // The list is cut up in place, in the stored copy rather than in `value`, because the parsed
  // intervals keep pointers to their names in it.
  char* text = d.text.data();
  if (char* hash = std::strchr(text, '#')) {
    *hash = 0;
    d.level = int32_t(std::strtol(hash + 1, nullptr, 10));
  }
  for (char* item = text; item;) {
    char* comma = std::strchr(item, ',');
    if (comma) *comma = 0;
    Interval iv;
    // Empty items, as between two commas, and items that do not parse are passed over silently.
    if (*item && parseInterval(iv, item, names)) d.regions.push_back(iv);
    item = comma ? comma + 1 : nullptr;
  }
}

// Gives the level if the interval overlaps a listed region, else 0. Ends are exclusive, so 100-200
// does not meet 200-300. Callers test the level by bits: 2 dumps the clips, 4 traces the assembly
// and 16 checks and prints the realignment, so 6 asks for the first two.
int32_t dbglocLevel(const Interval& iv) {
  const DebugRegions& d = debugRegions();
  for (const Interval& r : d.regions) {
    if (std::strcmp(r.contig, "*") == 0) return d.level;
    if (iv.contig && std::strcmp(r.contig, iv.contig) == 0 && r.begin < iv.end && iv.begin < r.end) return d.level;
  }
  return 0;
}

void dumpReadClips(FILE* out, const std::vector<ReadClip>& clips) {
  std::vector<uint8_t> buffer;
  for (size_t i = 0; i < clips.size(); ++i) {
    const ReadClip& c = clips[i];
    std::fprintf(out, "R%d\t%s\t%u\t", int(i), c.read->name, c.refBegin + 1);
    const char* bases = c.read->getBases();
    std::fwrite(bases + c.qBegin, 1, size_t(c.length()), out);
    if (c.read->getQuals()) {
      // At least one byte, so that an empty clip still passes a usable pointer.
      buffer.resize(size_t(std::max(c.length(), 1)));
      const uint8_t* q = c.getQuals(buffer.data());
      std::fputc('\t', out);
      // Qualities are printed as in FASTQ, offset by 33: quality 30 appears as '?'.
      for (int32_t k = 0; k < c.length(); ++k) std::fputc(char(q[k] + 33), out);
    }
    std::fputc('\n', out);
  }
}

// ------------------------------------------------------------------ regions

void splitRegion(const TraversalItem* items, int32_t item, const Interval& region, uint32_t maxSize,
                 std::vector<Interval>& out) {
  // Nothing is added without an item list. A maximum size of zero has to stop here as well, since
  // the loop below would never advance.
  if (item < 0 || !items || maxSize == 0) return;
  const TraversalItem& cur = items[item];
  if (std::strcmp(region.contig, cur.contig) != 0 || region.begin >= cur.end) return;
  int32_t from = item;
  // A region can begin in an earlier item than the current one, so the walk goes back over items
  // of the same contig that still reach past its start.
  while (from > 0 && std::strcmp(items[from - 1].contig, cur.contig) == 0 && items[from - 1].end > region.begin)
    --from;
  for (int32_t k = from; k <= item; ++k) {
    const uint32_t x = std::max(region.begin, items[k].begin), y = std::min(region.end, items[k].end);
    // Cuts the overlap with one item: 100-750 at a maximum of 300 gives 100-400, 400-700 and
    // 700-750. Pieces do not cross an item's edge, and an item without overlap has x >= y and adds
    // none.
    for (uint32_t p = x; p < y; p += std::min(maxSize, y - p)) out.push_back({cur.contig, p, std::min(p + maxSize, y)});
  }
}

// An empty result means there is nothing to report: a longest insertion or deletion of 100 bases
// stays silent, 101 gives the line.
std::string longIndelWarning(const std::vector<Haplotype*>& haplotypes, const GenomeLoc& where) {
  int32_t longest = 0;
  for (const Haplotype* h : haplotypes)
    for (int i = 0; i < h->cigar.numCigarElements(); ++i)
      if (h->cigar.op(i) == kCigarI || h->cigar.op(i) == kCigarD) longest = std::max(longest, h->cigar.length(i));
  if (longest <= 100) return std::string();
  char buf[64];
  std::snprintf(buf, sizeof buf, "WARN : detect long indel len = %d at ", longest);
  return buf + where.toString() + "\n";
}

// Trims one VCF record's alleles and files them under their trimmed position. `out` is changed
// only when true is returned; an empty reference, a span past extendedEnd or alleles without a
// variant type give false.
bool addGivenRecord(uint32_t pos, const char* refText, const char* altText, uint32_t extendedEnd,
                    GivenAlleleMap& out) {
  std::string ref = refText;
  if (ref.empty()) return false;
  std::vector<std::string> alts;
  if (std::strcmp(altText, ".") != 0) {
    for (const char* a = altText;;) {
      const char* comma = std::strchr(a, ',');
      std::string alt(a, comma ? size_t(comma - a) : std::strlen(a));
      // Symbolic, spanning-deletion and non-base alternates cannot become
      // haplotypes.
      if (!alt.empty() && alt != "*" && alt[0] != '<' && isBaseText(alt)) alts.push_back(alt);
      if (!comma) break;
      a = comma + 1;
    }
  }
  // A record without a usable alternate leaves a marker: the first reference base with an empty
  // alternate. buildGivenHaplotypes turns it into an event and makes no haplotype of it.
  if (alts.empty()) {
    if (pos + 1 > extendedEnd) return false;
    out[pos].push_back({-1, ref.substr(0, 1), ""});
    return true;
  }
  // Common suffix, then common prefix, never taking an allele's first base.
  size_t minLen = ref.size();
  for (const std::string& a : alts) minLen = std::min(minLen, a.size());
  size_t suffix = 0;
  // The shortest allele keeps at least one base. For CAGAG to CAG the shared AG goes, leaving CAG
  // to C; the comparison stops there although more might match.
  while (suffix + 1 < minLen) {
    const char c = ref[ref.size() - 1 - suffix];
    bool same = true;
    for (const std::string& a : alts) same = same && a[a.size() - 1 - suffix] == c;
    if (!same) break;
    ++suffix;
  }
  ref.resize(ref.size() - suffix);
  for (std::string& a : alts) a.resize(a.size() - suffix);
  // The prefix loop has to work with the lengths left after the suffix cut, or it could use up the
  // shortest allele.
  minLen -= suffix;
  size_t prefix = 0;
  while (prefix + 1 < minLen) {
    bool same = true;
    for (const std::string& a : alts) same = same && a[prefix] == ref[prefix];
    if (!same) break;
    ++prefix;
  }
  ref.erase(0, prefix);
  for (std::string& a : alts) a.erase(0, prefix);
  // Each base taken from the front moves the site right: ACT to ACG at 50 becomes T to G at 52.
  pos += uint32_t(prefix);
  // The sum is made in 64 bits so that a position near the 32-bit limit cannot wrap round and pass
  // the test.
  if (uint64_t(pos) + ref.size() > extendedEnd) return false;
  const Allele r{ref.data(), int32_t(ref.size()), 0};
  std::vector<Allele> as;
  for (const std::string& a : alts) as.push_back({a.data(), int32_t(a.size()), 0});
  if (variantTypeMask(r, as) == 0) return false;
  // Each alternate becomes an entry of its own with the shared trimmed reference. Records that end
  // up at the same position add to one list and are not merged.
  for (const std::string& a : alts) out[pos].push_back({-1, ref, a});
  return true;
}

// Puts each given alternate alone into a copy of the whole reference window, so two given sites
// are not combined in one haplotype. `out` owns the haplotypes and the string their bases point
// into, so it must outlive their use.
void buildGivenHaplotypes(const Haplotype& ref, const GivenAlleleMap& given, GivenHaplotypes& out) {
  const uint32_t extLength = uint32_t(ref.len);
  const uint32_t extBegin = uint32_t(ref.loc.start);
  const uint32_t extEnd = extBegin + extLength;
  const char* reference = ref.bases;
  const char* contig = ref.loc.contig;
  std::vector<std::unique_ptr<Haplotype>>& givenHaps = out.owned;
  std::vector<Haplotype*>& givenPtrs = out.haplotypes;
  std::vector<Event>& givenEvents = out.events;
  std::string& givenBases = out.bases;
  size_t total = 0;
  for (const auto& [p, list] : given)
    for (const GivenAllele& g : list)
      if (!g.alt.empty()) total += extLength + g.alt.size();
  // The haplotypes point into this string, so it must not move while it grows. The sum is an upper
  // bound: a window of 300 with a 1-base reference and a 4-base alternate needs 303 and counts
  // 304.
  givenBases.reserve(total);
  for (const auto& [p, list] : given) {
    for (const GivenAllele& g : list) {
      const uint32_t r = uint32_t(g.ref.size()), a = uint32_t(g.alt.size());
      // Alleles not wholly inside the window are left out. The first test also keeps p - extBegin
      // below from wrapping.
      if (p < extBegin || uint64_t(p) + r > extEnd) continue;
      if (a == 0) {
        Event ev;
        // Only the span counts for this entry; it passes to the trimmer as a deletion event over
        // the marked reference base.
        ev.type = Event::kDeletion;
        ev.loc = {0, int32_t(p), int32_t(p + r), contig};
        givenEvents.push_back(ev);
        continue;
      }
      const size_t at = givenBases.size();
      givenBases.append(reference, p - extBegin);
      givenBases.append(g.alt);
      givenBases.append(reference + (p + r - extBegin), extEnd - p - r);
      auto h = std::make_unique<Haplotype>();
      h->bases = givenBases.data() + at;
      h->len = givenBases.size() - at;
      h->loc = ref.loc;
      const int32_t lead = int32_t(p - extBegin), tail = int32_t(extEnd - p - r);
      // The bases both alleles have are written as matches and the difference follows them. With
      // 100 bases before the site in a window of 300, 1 base to 4 gives 101M 3I 199M, and 4 bases
      // to 1 gives 101M 3D 196M.
      if (a > r) {
        h->cigar.add(lead + int32_t(r), kCigarM);
        h->cigar.add(int32_t(a - r), kCigarI);
        h->cigar.add(tail, kCigarM);
      } else if (a < r) {
        h->cigar.add(lead + int32_t(a), kCigarM);
        h->cigar.add(int32_t(r - a), kCigarD);
        h->cigar.add(tail, kCigarM);
      } else {
        h->cigar.add(int32_t(extLength), kCigarM);
      }
      // Comes after the bases, location and cigar are set, because the events describe how this
      // haplotype differs from the reference.
      h->getEvents(ref, givenEvents);
      givenPtrs.push_back(h.get());
      givenHaps.push_back(std::move(h));
    }
  }
}

// ------------------------------------------------------------------ engine

Algo::Result* Zizudavovu::Engine::takeResult() {
  // Ending the shard completes the remaining tasks, and those may still add records to the
  // haplotype BAM, so the writer is closed only afterwards.
  Result* r = endShard();
  if (partWriter && partWriter->isOpen()) {
    partWriter->close();
    r->bamPart = partPath;
  }
  return r;
}

// No result is handed back here: the piece's range is collected in ranges_ when its mark completes
// and leaves with endShard.
Algo::Result* Zizudavovu::Engine::endItem() {
  endPieceLater();
  return nullptr;
}

Zizudavovu::Result* Zizudavovu::Engine::endShard() {
  const Shard& s = context->shard;
  profile.truncate(s.source && s.item >= 0 ? s.source->end : s.end);
  // The flush completes the queued regions and also the piece marks, which fill ranges_ and
  // calledEnd. Both are read below, so this has to come first.
  processRegions(true);
  auto* r = new Result;
  r->ranges.swap(ranges_);
  r->vcfResult = static_cast<VariantCallAlgo::Result*>(VariantCallAlgo::Engine::takeResult());
  if (r->vcfResult) r->vcfResult->bound = calledEnd;
  r->histograms = std::make_unique<AssemblyHistograms>(std::move(shardHistograms));
  // A moved-from object has no promised content, so the next shard is given fresh histograms. The
  // member itself stays where it is, since tasks hold its address.
  shardHistograms = AssemblyHistograms();
  return r;
}

// Queues the end of a piece as a mark behind its regions instead of closing the piece now, because
// some of those regions may still be assembling and their records must come first.
void Zizudavovu::Engine::endPieceLater() {
  const Shard& s = context->shard;
  profile.truncate(s.source && s.item >= 0 ? s.source->end : s.end);
  processRegions(false);
  auto mark = std::make_unique<AssemblyTask>();
  mark->endsPiece = true;
  // The shard is copied, as the context may describe a later piece by the time the mark is
  // reached.
  mark->piece = s;
  tasks.push_back(mark.release());
  ++pieceMarks_;
  // The mark completes now when nothing before it is left running.
  completeTasks(false);
}

void Zizudavovu::Engine::finishPiece(const Shard& piece) {
  // A piece before the shard's last ends at its interval's end and hands
  // nothing over; the handover point held now is the last piece's.
  const uint32_t handover = emitTo;
  emitTo = UINT32_MAX;
  std::unique_ptr<VariantCallAlgo::Result> vcf(
      static_cast<VariantCallAlgo::Result*>(VariantCallAlgo::Engine::endRange(piece)));
  emitTo = handover;
  PieceRange range;
  range.index.reset(vcf->contigIndex);
  // The index now belongs to the range; clearing the pointer keeps the VCF result from holding it
  // too.
  vcf->contigIndex = nullptr;
  vcf->first.pack(range.blocks);
  vcf->last.pack(range.blocks);
  range.blocks.shrink_to_fit();
  range.bound = calledEnd;
  ranges_.push_back(std::move(range));
  // The next piece's records go to a range of their own.
  nextRange();
  // calcRegion only ever raises this value, so one left over from this piece would carry into the
  // next piece's bound.
  calledEnd = 0;
}

// Where this shard's output stops. With a handover to the next shard it is the handover point once
// that is known, and the item's end until then.
uint32_t Zizudavovu::Engine::cutEnd() const {
  if (!handingOut_) return context->shard.end;
  return handOut_.known() ? handOut_.point() : itemEnd_;
}

void Zizudavovu::Engine::updateEmitRange() {
  // While the incoming point is unknown the lower limit is the largest value, which lets nothing
  // through; an unknown outgoing point leaves the top open. Incoming 5000 with outgoing unknown
  // gives 5000 up to UINT32_MAX.
  emitFrom = !handingIn_ ? 0 : handIn_.known() ? handIn_.point() : UINT32_MAX;
  emitTo = handingOut_ && handOut_.known() ? handOut_.point() : UINT32_MAX;
}

// Turns the regions the profile can release into tasks, settles the handover points, adds a
// closing GVCF gap where one is due and then completes tasks. `e` is used after the loop too: the
// call that finds no region leaves there the position where the profile stopped.
void Zizudavovu::Engine::processRegions(bool flush, bool windowEnd) {
  static ProfileCounter* counter = get_profile_counter("region");
  ProfileTimer timer(counter);
  const Shard& sh = context->shard;
  uint32_t b, e;
  std::vector<Interval> pieces;
  while (profile.nextRegion(b, e, 50, uint32_t(max_region_size))) {
    // The handover points first: they decide which pieces this one states.
    if (handingIn_) handIn_.region(b, e);
    if (handingOut_) handOut_.region(b, e);
    pieces.clear();
    // The source pointer stands on the current item, so stepping back by its index gives the start
    // of the list.
    const TraversalItem* items = sh.source && sh.item >= 0 ? sh.source - sh.item : nullptr;
    splitRegion(items, items ? sh.item : -1, Interval{sh.contig, b, e}, uint32_t(max_region_size), pieces);
    for (const Interval& piece : pieces) createAssemblyTask(piece);
  }
  if (handingIn_ || handingOut_) {
    const bool pending = e < profile.ready();
    if (handingIn_) handIn_.stop(e, pending, windowEnd);
    if (handingOut_) handOut_.stop(e, pending, windowEnd);
    // Stopping may have made a handover point known, so the limits are renewed before the gap
    // below is cut by them.
    updateEmitRange();
  }
  // GVCF: the final inactive stretch up to where the profile stopped
  // becomes a gap task, stated in region order with the tasks before it.
  // An unsharded run ends such a stretch only at its windows' ends; at the
  // handover point to the next shard the stretch ends in any case.
  const uint32_t end = cutEnd();
  const bool handOver = handingOut_ && handOut_.known();
  if (emitMode == kEmitGVCF && (windowEnd || handOver) && lastRegionEnd < e && lastRegionEnd < end) {
    // With the last region ending at 8000, the profile stopped at 9500 and the cut at 9000, the
    // gap is 8000-9000.
    const uint32_t stop = std::min(e, end);
    // A stretch wholly before the incoming handover point is stated by the shard before, as is one
    // met while that point is still unknown.
    const bool before = handingIn_ && (!handIn_.known() || stop <= handIn_.point());
    if (!before) {
      auto gap = std::make_unique<AssemblyTask>();
      gap->param = this;
      gap->statistics = &shardHistograms;
      gap->gvcf = true;
      gap->gap = {sh.contig, lastRegionEnd, stop};
      // An empty active region makes this a gap only: run() and calcRegion both return before any
      // assembly or calling.
      gap->active = gap->extended = {sh.contig, stop, stop};
      gap->items = sh.source && sh.item >= 0 ? sh.source - sh.item : nullptr;
      gap->item = sh.item;
      gap->emitFrom = handingIn_ ? handIn_.point() : 0;
      tasks.push_back(gap.release());
      ++regionTasks_;
    }
    // Moved on even when no task was made, so that the stretch is not taken up again. Equal begin
    // and end also say that no region is open to be continued past the shard's end.
    lastRegionBegin = lastRegionEnd = stop;
  }
  completeTasks(flush);
}

void Zizudavovu::Engine::completeTasks(bool flush) {
  // Tasks finished on the pool are completed at once, in order.
  while (!tasks.empty()) {
    AssemblyTask* t = tasks.front();
    // A task without a future, such as a mark, a gap or a region not given to the pool, counts as
    // finished. The first one still running ends the loop, which keeps completion in order.
    if (t->done.valid() && t->done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) break;
    tasks.pop_front();
    complete(t);
  }
  thread_coop* pool = context->pool;
  // How many region tasks may stay queued. A negative assemble_qlen means twice the pool's
  // threads, so 8 threads allow 16; a flush allows none.
  const size_t bound = flush ? 0
                       : assemble_qlen >= 0 ? size_t(assemble_qlen)
                                            : size_t(2 * (pool ? pool->thread_count() : 1));
  // The marks of piece ends take no room in the queue: only regions hold
  // reads and wait for the pool.
  while (!tasks.empty() && (flush || regionTasks_ > bound)) {
    AssemblyTask* t = tasks.front();
    if (t->done.valid() && pool) pool->run_tasks(0);
    tasks.pop_front();
    complete(t);
  }
}

// Takes over the raw pointer from the queue at once, so the task is freed on each way out, a
// rethrown failure included.
void Zizudavovu::Engine::complete(AssemblyTask* t) {
  std::unique_ptr<AssemblyTask> owned(t);
  if (t->endsPiece) {
    finishPiece(t->piece);
    // Once the last mark is gone nothing of an earlier piece is waiting, and the held position is
    // lifted.
    if (--pieceMarks_ == 0) heldFrom = UINT32_MAX;
    return;
  }
  --regionTasks_;
  // A failure on a pool thread surfaces here, on the engine thread, in
  // region order.
  if (t->done.valid()) t->done.get();
  // The engine's limit may already belong to a later piece. The task is called with the limit it
  // was made under, and the engine's own is put back after.
  const uint32_t current = emitFrom;
  emitFrom = t->emitFrom;
  calcRegion(t);
  emitFrom = current;
  // While a piece mark is queued this region belongs to an earlier piece than the walker's, so the
  // position goes to heldFrom and regionBegin is left alone. A region ending at 5000 gives 4900.
  const uint32_t next = t->active.end > kRegionFlank ? t->active.end - kRegionFlank : 0;
  (pieceMarks_ > 0 ? heldFrom : regionBegin) = next;
}

// Runs on the engine thread and copies what the assembly needs into the task, so that run() does
// not depend on tracks and buffers that the engine goes on changing.
void Zizudavovu::Engine::createAssemblyTask(const Interval& piece) {
  const Shard& sh = context->shard;
  // A region belongs to the shard it starts in; pieces past the shard end
  // are kept only while they continue this shard's last region. The shard
  // before this one scans past its end to finish such regions, so a piece
  // that begins before this shard's start is already its own: taking it
  // here too would assemble and call the region twice.
  if (piece.end <= sh.start || piece.begin < sh.start) return;
  if (handingOut_) {
    // Going on past the end as an unsharded run, up to the handover point.
    if (handOut_.known() && piece.begin >= handOut_.point()) return;
  } else if (piece.begin >= sh.end) {
    // With a shard end of 1000 and a last region of 900-1000, a piece 1000-1200 is kept and one
    // from 1010 is not. Once 1000-1200 is taken the last region no longer begins before the end,
    // so a further piece is refused.
    if (!(lastRegionEnd > lastRegionBegin && piece.begin <= lastRegionEnd && lastRegionBegin < sh.end)) return;
  }
  if (handingIn_ && (!handIn_.known() || piece.end <= handIn_.point())) {
    // The shard before this one states the piece; only the bookkeeping of
    // a task remains.
    lastRegionBegin = piece.begin;
    lastRegionEnd = piece.end;
    return;
  }
  auto task = std::make_unique<AssemblyTask>();
  task->param = this;
  task->statistics = &shardHistograms;
  task->active = piece;
  task->items = sh.source && sh.item >= 0 ? sh.source - sh.item : nullptr;
  task->item = sh.item;
  task->emitFrom = handingIn_ ? handIn_.point() : 0;
  const uint32_t contigLength = context->contig ? context->contig->length : piece.end + kRegionFlank;
  // The flanks are held within the contig: a piece 60-300 gets 0-400.
  task->extended = {piece.contig, piece.begin > kRegionFlank ? piece.begin - kRegionFlank : 0,
                    std::min(contigLength, piece.end + kRegionFlank)};
  task->gvcf = emitMode == kEmitGVCF;
  // Set before lastRegionEnd moves on to this piece. Where two pieces touch the gap is empty, and
  // calcGap returns at once.
  task->gap = {piece.contig, lastRegionEnd, piece.begin};
  lastRegionBegin = piece.begin;
  lastRegionEnd = piece.end;

  // The estimate has to be taken before the track is shortened. With a read length of 150, a piece
  // ending at 1000 keeps the track from 925 on for the next piece.
  task->depthEstimate = depthEstimate(depthTrack, resample_read_len, piece.begin, piece.end);
  const uint32_t half = uint32_t(resample_read_len / 2);
  if (piece.end >= half) depthTrack.dropBefore(piece.end - half);
  const Interval& x = task->extended;
  // The values are copied out before the track drops what lies ahead of this window. A later piece
  // begins further right, and so does its window unless both are held at 0.
  task->activity.resize(x.end - x.begin);
  for (uint32_t p = x.begin; p < x.end; ++p) task->activity[p - x.begin] = activityTrack.at(p);
  activityTrack.dropBefore(x.begin);

  fetchRegion(x, task->reads);
  // Hands the bases just fetched to the task and leaves the engine the task's empty buffer;
  // calcRegion swaps them back before calling.
  std::swap(refBuffer, task->reference);
  {
    static ProfileCounter* clipRegion = get_profile_counter("clip_region");
    ProfileTimer timer(clipRegion);
    buildReadClips(x.begin, x.end, min_base_qual, task->reads, task->clips, clip_flags);
    linkOverlappingMates(task->clips);
  }
  if (given) {
    task->hasGiven = true;
    givenLines_.clear();
    given->getRecords(piece.begin, piece.end, givenLines_);
    for (VCFLine* l : givenLines_) {
      // Only the start decides, so a given site that reaches over into the next piece is used by
      // one piece only.
      if (l->pos < piece.begin || l->pos >= piece.end) continue;
      const char* f = l->column(VCFLine::kFilter);
      if (std::strcmp(f, ".") != 0 && std::strcmp(f, "PASS") != 0) continue;
      if (!givenRefMatches(l->pos, l->column(VCFLine::kRef), false)) continue;
      addGivenRecord(l->pos, l->column(VCFLine::kRef), l->column(VCFLine::kAlt), x.end, task->given);
    }
    // Regions without a usable given site are not called.
    if (task->given.empty()) return;
  }
  thread_coop* pool = context->pool;
  AssemblyTask* raw = task.release();
  // The queue holds a bare pointer that complete() later owns. The pool works on the same object,
  // so it may be deleted only after its future has been waited for.
  tasks.push_back(raw);
  ++regionTasks_;
  // Without a pool of at least two threads, or with a queue length of 0, the task gets no future
  // and calcRegion runs it itself.
  if (assemble_qlen != 0 && pool && pool->thread_count() >= 2) raw->done = pool->submit([raw] { raw->run(); });
}

// Loads the window's reference into refBuffer, with refFirst and refLast as its bounds, and
// appends the window's reads to `reads`. If no bases come back the buffer is left empty and no
// reads are added, which callers test for.
void Zizudavovu::Engine::fetchRegion(const Interval& x, std::vector<Read*>& reads) {
  static ProfileCounter* fetchRef = get_profile_counter("fetch_ref");
  static ProfileCounter* fetchRegionCounter = get_profile_counter("fetch_region");
  ProfileTimer timer(fetchRef);
  refBuffer.resize(x.end - x.begin);
  const int32_t n = context->reference->fetch(x.contig, x.begin, x.end, refBuffer.data());
  if (n <= 0) {
    refBuffer.clear();
    return;
  }
  // Fewer bases than asked for may come back; the bounds and the read query below follow what was
  // received.
  refBuffer.resize(size_t(n));
  refFirst = x.begin;
  refLast = x.begin + uint32_t(n);
  // Whatever is not a capital A, C, G or T becomes N. The zero byte needs its own test because
  // strchr also finds the closing zero of its list.
  for (char& c : refBuffer)
    if (!std::strchr("ACGT", c) || c == 0) c = 'N';
  ProfileTimer inner(fetchRegionCounter);
  std::vector<Read*> all;
  context->reads->getReads(x.begin, x.begin + uint32_t(n), kRegionReadMask, all);
  for (Read* r : all)
    if (int32_t(r->mapq) >= min_map_qual) reads.push_back(r);
}

void Zizudavovu::Engine::calcRegion(AssemblyTask* t) {
  // The gap lies before the region, so it is stated first. It also overwrites refBuffer and its
  // bounds, which is why the region's own bases are swapped in only after it.
  if (t->gvcf) calcGap(t);
  if (t->state == 0) t->run();
  // State 0 is new, 1 assembled and 2 taken for calling, so calling the same task twice ends here.
  if (t->state != 1) throw std::logic_error("task->state == 1");
  t->state = 2;
  if (t->active.end <= t->active.begin) return;
  // The region's bases become the engine's, so the calling that follows
  // reads them (and the task frees the old buffer with itself).
  std::swap(refBuffer, t->reference);
  refFirst = t->extended.begin;
  refLast = t->extended.begin + uint32_t(refBuffer.size());
  if (t->gvcf) beginRegionRefConfidence(t);
  genotypeRegion(t);
  if (t->gvcf) finishRegionRefConfidence(t);
  // The next shard may call this region's stretch again: its records
  // before here are dropped when the shards are appended.
  if (t->callable.end > t->callable.begin && t->callable.end <= t->extended.end)
    calledEnd = std::max(calledEnd, t->callable.end);
}

// ------------------------------------------------------------------ task

Zizudavovu::AssemblyTask::~AssemblyTask() {
  // The trimmer put these into the task's list as bare pointers, and the task is their owner.
  for (Haplotype* h : haplotypes) delete h;
}

MultiKmerSetup Zizudavovu::AssemblyTask::multiKmerSetup() const {
  MultiKmerSetup s;
  // The list of k-mer sizes must not be empty, because the smallest is read without a test.
  s.minKmerSize = *std::min_element(param->kmer_sizes.begin(), param->kmer_sizes.end());
  s.params = &param->multiKmer;
  s.maxNonPathVertexNum = param->max_non_path_vertices;
  s.minBaseQual = param->own_assembly_qual ? param->min_base_qual_as : param->min_base_qual;
  s.cleanNocallBase = param->clean_nocall_base;
  // With the cap switched on, an estimate of 80 against an expected depth of 50 gives 50; without
  // it the estimate is used as it is.
  s.minDepth = param->cap_min_depth ? std::min(param->expect_dcov_MK, int32_t(depthEstimate)) : int32_t(depthEstimate);
  s.resampleDepth = param->expect_dcov_MK;
  return s;
}

// Assembles the region and trims the haplotypes, on a pool thread or from calcRegion. It reads the
// engine's settings through param and writes to the task itself, apart from the shared histograms,
// which it updates under a lock.
void Zizudavovu::AssemblyTask::run() {
  // Set ahead of the early return, so that an empty region or one without reference also passes
  // calcRegion's check.
  state = 1;
  if (active.end <= active.begin || reference.empty()) return;
  const int32_t level = dbglocLevel(extended);
  std::unique_lock<std::mutex> debugLock;
  if (level > 0) {
    // Held to the end of the task, so watched regions assemble one at a time and their output
    // stays together. The mutex is not recursive: nothing called from here may take it again.
    debugLock = std::unique_lock<std::mutex>(debugOutputMutex());
    std::fprintf(stderr, "@%s:%u-%u %s:%u-%u\n", active.contig, active.begin + 1, active.end, extended.contig,
                 extended.begin + 1, extended.end);
    if (level & 2) dumpReadClips(stderr, clips);
  }
  FILE* debug = (level & 4) ? stderr : nullptr;
  // Measured from the bases received, which can be fewer than the extended window spans.
  const uint32_t extLength = uint32_t(reference.size());
  const uint32_t extEnd = extended.begin + extLength;
  Haplotype ref;
  ref.bases = reference.data();
  ref.len = extLength;
  ref.loc = {0, int32_t(extended.begin), int32_t(extEnd), extended.contig};
  ref.isRef = true;
  ref.cigar.add(int32_t(extLength), kCigarM);
  if (debug) {
    std::fprintf(stderr, "extened active region %s:%u-%u\n", extended.contig, extended.begin + 1, extEnd);
    std::fprintf(stderr, "refHaplotype : ");
    printHaplotypeEvents(stderr, ref, ref, false);
    std::fprintf(stderr, "\n");
  }

  // Bit 8 switches the k-mer assembler to the multi-k-mer one and the rest is the mode: 12 means
  // mode 4 with multi-k-mer.
  const int32_t mode = param->assemble_mode & ~8;
  const bool multiKmer = (param->assemble_mode & 8) != 0;
  const bool deep = depthEstimate >= param->resample_depth;
  bool doKmer = false, doFeature = false;
  // Given alleles enter through the k-mer assemblers, so they override the mode.
  if (hasGiven) {
    doKmer = true;
  } else {
    switch (mode) {
      case 0: doKmer = true; break;
      case 1: doKmer = !deep; doFeature = deep; break;
      case 2: doFeature = true; break;
      case 3: doKmer = doFeature = true; break;
      // This matches mode 1 for now; for a shallow region the choice is made again below, once the
      // k-mer haplotypes are counted.
      case 4: doKmer = !deep; doFeature = deep; break;
      default: break;
    }
  }
  if (debug)
    callerLogger().info("%s:%d-%d, %lu reads, doFeatureAssemble=%c doHCAssemble=%c", extended.contig,
                        int(extended.begin), int(extEnd), (unsigned long)clips.size(), doFeature ? 't' : 'f',
                        doKmer ? 't' : 'f');

  // Given alleles: one haplotype per alternate, and their events for the
  // trimmer (an allele without alternate only marks its span).
  GivenHaplotypes givenSet;
  buildGivenHaplotypes(ref, given, givenSet);
  std::vector<Haplotype*>& givenPtrs = givenSet.haplotypes;
  std::vector<Event>& givenEvents = givenSet.events;

  AssemblyResultSet set;
  std::unique_ptr<AssemblyResultSet> second;
  AssemblyResultSet* result = &set;  // the set whose haplotypes are trimmed
  int32_t kmerHaplotypes = 0;
  bool multiKmerHaplotypes = multiKmer;
  if (doKmer) {
    static ProfileCounter* assembleRegion = get_profile_counter("assemble_region");
    ProfileTimer timer(assembleRegion);
    const int32_t minK = *std::min_element(param->kmer_sizes.begin(), param->kmer_sizes.end());
    std::unique_ptr<AssemblerBase> assembler;
    std::unique_ptr<GRAPH::ReadSequenceList> list;
    if (multiKmer) {
      assembler = makeMultiKmerAssembler(multiKmerSetup(), clips, ref, givenPtrs, debug, activity, list);
    } else {
      auto hc = std::make_unique<HCLocalAssembler>();
      hc->minBaseQual = param->own_assembly_qual ? param->min_base_qual_as : param->min_base_qual;
      hc->kmerSizes = &param->kmer_sizes;
      list.reset(hc->addRead(clips, ref, givenPtrs, debug, minK));
      assembler = std::move(hc);
    }
    assembler->pruneFactor = param->prune_factor;
    assembler->debugLevel = level;
    assembler->runLocalAssembly(*list, ref, set);
    kmerHaplotypes = set.getHaplotypeCount();
    // The debug lock is held here, so the line stays with its region's dump.
    if (level > 0 && param->warn_long_indels) {
      const std::string line = longIndelWarning(set.haplotypes, ref.loc);
      if (!line.empty()) std::fputs(line.c_str(), stderr);
    }
    if (param->output_assemble_metric) {
      int32_t unmatched = 0;
      for (const GRAPH::ReadSequence& s : list->sequences) {
        // A sequence counts as matched only if it appears letter for letter in some haplotype.
        const std::string piece(s.bases + s.start, size_t(s.stop - s.start));
        bool found = false;
        for (const Haplotype* h : set.haplotypes)
          if (std::string_view(h->bases, h->len).find(piece) != std::string_view::npos) {
            found = true;
            break;
          }
        if (!found) ++unmatched;
      }
      std::lock_guard<std::mutex> lock(histogramMutex);
      ++statistics->orgHaplotypeCount[size_t(std::min(kmerHaplotypes, 128))];
      // The ratio is a whole percentage: 3 unmatched of 40 go to bucket 7. Without sequences there
      // is nothing to divide by.
      if (!list->sequences.empty())
        ++statistics->unmatchedReadRatio[size_t(unmatched * 100 / int32_t(list->sequences.size()))];
    }
    if (debug)
      callerLogger().info("after local assembler, got %d haplotypes on %s:%d-%d", kmerHaplotypes, extended.contig,
                          int(extended.begin), int(extEnd));
    // Mode 4 has its own second assembler for a region left with the
    // reference alone.
    SecondAssemblyRegion again;
    again.clips = &clips;
    again.ref = &ref;
    again.activity = &activity;
    again.activeBegin = active.begin;
    again.activeEnd = active.end;
    again.pruneFactor = param->prune_factor;
    again.debugLevel = level;
    again.debug = debug;
    again.trace = level > 0 ? stderr : nullptr;
    SecondAssemblyOutcome outcome;
    second = secondAssembly(multiKmerSetup(), again, multiKmer, hasGiven, mode, set, outcome);
    if (outcome.ran) {
      if (debug)
        callerLogger().info("after multi-kmer assembler, got %d haplotypes on %s:%d-%d", outcome.found,
                            extended.contig, int(extended.begin), int(extEnd));
      if (second) {
        // From here the second set is the one trimmed. `second` is declared outside this block so
        // that the set lives until then.
        result = second.get();
        kmerHaplotypes = result->getHaplotypeCount();
        multiKmerHaplotypes = true;
      }
    }
  }
  // In mode 4 a shallow region goes on to the feature graph only if the k-mer assembly found at
  // most one haplotype.
  if (!hasGiven && mode == 4 && !deep) doFeature = kmerHaplotypes <= 1;
  if (doFeature) {
    static ProfileCounter* fgAssemble = get_profile_counter("fg_assemble");
    ProfileTimer timer(fgAssemble);
    FeatureGraphAssembler fg(&param->featureGraph, level);
    fg.assemble(ref, clips, set);
    if (debug)
      callerLogger().info("after fg assembler, got %d haplotypes on %s:%d-%d", set.getHaplotypeCount(),
                          extended.contig, int(extended.begin), int(extEnd));
  }
  if (debug) {
    // The dump sorts a copy, so tracing does not change the order in which the trimmer sees the
    // haplotypes.
    std::vector<Haplotype*> sorted(result->haplotypes);
    std::stable_sort(sorted.begin(), sorted.end(), compareHaplotypes);
    std::fprintf(stderr, "haplotype after assembleReads:%lu\n", (unsigned long)sorted.size());
    for (size_t i = 0; i < sorted.size(); ++i) {
      std::fprintf(stderr, "%d : ", int(i));
      printHaplotypeEvents(stderr, *sorted[i], ref, true);
      std::fprintf(stderr, "\n");
    }
  }
  {
    static ProfileCounter* trimRegion = get_profile_counter("trim_region");
    ProfileTimer timer(trimRegion);
    Trimmer trimmer;
    trimmer.maxExtension = hasGiven ? 300 : 25;
    // The multi-k-mer assembler's haplotypes keep their indel boundaries.
    trimmer.keepIndelBoundaries = multiKmerHaplotypes && doKmer;
    GenomeLoc act{0, int32_t(active.begin), int32_t(active.end), active.contig}, trimmed, pad;
    // A set without a reference haplotype of its own, as when no assembler ran, is trimmed against
    // the one built above.
    const Haplotype& refHap = result->refHaplotype ? *result->refHaplotype : ref;
    // The trimmed haplotypes go into the task's own list, because the assembly sets end with this
    // function while calling happens later.
    trimmer.trimWithEvents(act, 100, refHap, result->haplotypes, givenEvents, trimmed, pad, haplotypes, gvcf, debug);
    // Without a contig name there is no callable span, and the field keeps its initial value.
    if (trimmed.contig && trimmed.contig[0]) callable = {active.contig, uint32_t(trimmed.start), uint32_t(trimmed.stop)};
    if (pad.contig && pad.contig[0]) padded = {active.contig, uint32_t(pad.start), uint32_t(pad.stop)};
  }
  if (level > 0 && !haplotypes.empty())
    std::fprintf(stderr, "#%s:%u-%u R%d H%d\n", callable.contig ? callable.contig : active.contig,
                 callable.begin + 1, callable.end, int(clips.size()), int(haplotypes.size()));
}
