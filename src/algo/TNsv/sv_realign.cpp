/*
 * Realigns clipped sequences with an external aligner and uses the answers to place SV ends.
 * RealignSplitReads collects the points that no joined sequence explains, writes them and four
 * candidate lists to a FASTQ, runs the aligner through the shell and has ReadRealignedCandidates
 * read the SAM. Each read name carries a tag, a middle text and a list index, which lead an
 * alignment back to its entry. Candidates are changed in place, so the lists must keep their order
 * between writing and reading. The printers run last, on the updated positions.
 */
#include "algo/TNsv/sv_realign.h"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/TNsv/sv_coverage.h"
#include "algo/TNsv/sv_printers.h"
#include "algo/TNsv/sv_sequences.h"
#include "output/cleanup_registry.h"
#include "base/error_format.h"
#include "output/held_folders.h"
#include "output/output_file.h"
#include "base/strfmt.h"

// Looks for a partner of position a among stored positions of the same contig and strand, and
// takes one only if it is strictly nearer than the present pair. With pos1 1000, pos2 9000, a
// forward read at 5000 and partners 2000 and 4500, the distance falls from 8000 to 3000 to 500,
// leaving pos1 4500 and pos2 5000.
void ChoosePartnerByCoverage(SVCandidate& cand, const PartnerTable& table, uint32_t a, bool forward,
                             const std::string& contig, SvCoverage* cov) {
  int64_t best = std::abs(int64_t(cand.pos2) - int64_t(cand.pos1));
  auto it = table.find(contig);
  if (it == table.end()) return;
  for (uint32_t f : it->second[forward ? 1 : 0]) {
    const uint32_t h = forward ? f : a, g = forward ? a : f;
    if (cov && cov->prefixes.size() == 2) {
      // With two coverage files the ratio over the span must fit the order of the ends: above 1 it
      // rules out pos1 before pos2, below 1 the reverse order.
      const float x = HitRatio(cov->range(std::min(h, g), std::max(h, g), contig));
      if ((h < g && x > 1) || (g < h && x < 1)) continue;
    }
    const int64_t d = std::abs(int64_t(f) - int64_t(a));
    if (d < best) {
      cand.pos1 = int32_t(h);
      cand.pos2 = int32_t(g);
      cand.contig = contig;
      best = d;
    }
  }
}

namespace {

int64_t ParseInt(const char* s, bool& ok) {
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(s, &end, 10);
  // The whole text must be a number: empty text, trailing characters and overflow clear ok. The
  // returned value means nothing until ok has been checked.
  ok = *s && !*end && errno == 0;
  return v;
}

// One "L" read table per paired list: emptied when a new candidate starts.
struct PartnerReadTable {
  int32_t index = -1;
  PartnerTable table;
  void add(int32_t i, const std::string& contig, bool forward, uint32_t p) {
    // The table holds one candidate at a time, so all its L reads must come together and before
    // its R reads. An L read of another index discards them.
    if (i != index) {
      table.clear();
      index = i;
    }
    table[contig][forward ? 1 : 0].push_back(p);
  }
};

}  // namespace

// Returns 0, or -1 when the file cannot be opened, a line has fewer than 11 fields or a read name
// lacks two underscores. Reading stops there, but changes made by earlier lines stay in the
// candidates and hits. Unmapped reads, unknown tags and unusable indexes or positions are only
// skipped.
int ReadRealignedCandidates(const std::string& samPath, const ListedPoints& listed, SplitReadHits& hits,
                            std::vector<SVCandidate>& is, std::vector<SVCandidate>& id,
                            std::vector<SVCandidate>& ds, std::vector<SVCandidate>& dd, int32_t maxSize,
                            bool withForced, SvCoverage* cov) {
  const bool twoFiles = cov && cov->prefixes.size() == 2;
  FILE* f = fopen(samPath.c_str(), "r");
  if (!f) {
    fprintf(stderr, "Unable to open %s\n", samPath.c_str());
    return -1;
  }
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n;
  PartnerReadTable ddTable, idTable;
  CandidateHitMap idCov;
  int32_t idCovIndex = -1;
  float idBest = 0;
  int rc = 0;
  while ((n = getline(&line, &cap, f)) > 0) {
    if (line[0] == '@') continue;
    // Only the line end goes: a last line without one keeps its last field.
    if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
    if (n > 0 && line[n - 1] == '\r') line[--n] = '\0';
    std::vector<char*> fields = SplitTabs(line);
    if (fields.size() < 11) {
      fprintf(stderr, "Wrong line from: %s:", samPath.c_str());
      for (char* x : fields) fprintf(stderr, " %s", x);
      fprintf(stderr, "\n");
      rc = -1;
      break;
    }
    bool ok;
    const int64_t flag = ParseInt(fields[1], ok);
    if (!ok || (flag & 0x4)) continue;
    // Tag before the first '_', index after the last, the middle between
    // (contig names may hold '_').
    const std::string_view qname(fields[0]);
    const size_t first = qname.find('_'), last = qname.rfind('_');
    if (first == std::string_view::npos || first == last) {
      fprintf(stderr, "Wrong Qname:");
      for (char* x : SplitAt(fields[0], '_')) fprintf(stderr, " %s", x);
      fprintf(stderr, "\n");
      rc = -1;
      break;
    }
    // IS_chr1_x_12 gives tag IS, middle chr1_x and index 12.
    const std::string tag(qname.substr(0, first));
    const std::string middle(qname.substr(first + 1, last - first - 1));
    auto code = SvTagTable().find(tag);
    if (code == SvTagTable().end()) {
      fprintf(stderr, "Unrecognized SV prefix: %s\n", tag.c_str());
      continue;
    }
    const int64_t index = ParseInt(fields[0] + last + 1, ok);
    if (!ok || index < 0) continue;  // like an index outside its list
    const bool forward = !(flag & 0x10);
    const std::string rname = fields[2];
    bool okPos, okMapq;
    const int64_t pos = ParseInt(fields[3], okPos);
    const int64_t mapq = ParseInt(fields[4], okMapq);
    if (!okPos || pos < 0) continue;
    const int c = code->second;
    // For these codes the middle is the contig the sequence came from, and only a forward
    // alignment to that contig counts. With withForced, code 0 also accepts other contigs and the
    // reverse strand, which fusions need.
    if ((c == 1 || c == 2 || (c == 0 && !withForced)) && (!forward || rname != middle)) continue;
    if (c == 6 && withForced) continue;
    switch (c) {
      case 0: {
        auto h = hits.find(middle);
        auto l = listed.find(middle);
        if (h == hits.end() || l == listed.end() || size_t(index) >= h->second.size() ||
            size_t(index) >= l->second.size())
          break;
        AlignHit& hit = h->second[size_t(index)];
        const int64_t bp = l->second[size_t(index)]->pos;
        // The first alignment is taken wherever it lies. After that only one on the point's own
        // contig can replace it, by displacing a foreign contig or by being nearer. For a chr1
        // point at 1000, hits at chr2:50, chr1:9000 and chr1:3000 end with chr1:3000, and a later
        // chr2 hit changes nothing.
        const bool set = hit.pos != 2147483647;
        bool take = !set;
        if (set && rname == middle)
          take = hit.contig != middle || std::abs(pos - bp) < std::abs(int64_t(hit.pos) - bp);
        if (take) {
          hit.contig = rname;
          hit.pos = uint32_t(pos);
          hit.mapq = int32_t(okMapq ? mapq : 0);
        }
        break;
      }
      case 1: {
        if (size_t(index) >= ds.size()) break;
        SVCandidate& cand = ds[size_t(index)];
        // The far end only moves inwards: with pos1 1000 and pos2 5000, an alignment at 1800 makes
        // pos2 1800, and a later one at 2500 is ignored.
        if (std::abs(pos - cand.pos1) < std::abs(int64_t(cand.pos2) - cand.pos1)) cand.pos2 = int32_t(pos);
        break;
      }
      case 2: {
        if (size_t(index) >= is.size()) break;
        SVCandidate& cand = is[size_t(index)];
        const int64_t p = pos + cand.shift;
        // g is the distance from pos2 in the candidate's direction, so a negative value lies on
        // the wrong side. With orientation -1, pos2 5000 and p 4200 it is 800; with orientation 1
        // it would be -800 and be dropped.
        const int64_t g = (p - cand.pos2) * cand.orientation;
        if (g < 0 || g > maxSize) break;
        if (twoFiles) {
          // The lowest tumor/normal ratio around the weak end wins.
          std::vector<float> cv = cov->around(uint32_t(p), middle);
          const float r = HitRatio(cv);
          // The field that holds the lowest ratio so far depends on the orientation, as does the
          // hit list filled below; the two choices must stay in step.
          float& stored = cand.orientation == -1 ? cand.bestScore : cand.pairBound;
          if (r < stored) {
            stored = r;
            cand.pos1 = int32_t(p);
            (cand.orientation == -1 ? cand.hits1 : cand.hits2) = std::move(cv);
          }
        } else if (g < int64_t(cand.shift) + cand.pos1 - cand.pos2) {
          cand.pos1 = int32_t(p);
        }
        break;
      }
      case 3: {
        if (size_t(index) >= dd.size()) break;
        SVCandidate& cand = dd[size_t(index)];
        // The sequence length is added on the strand where the junction lies at the far end of the
        // text: a forward L read of 50 bases at 1000 gives 1050, a reverse one stays at 1000. R
        // reads mirror this, and they do nothing when no L read of the same index came before.
        if (middle == "L") {
          ddTable.add(int32_t(index), rname, forward, uint32_t(pos + (forward ? int64_t(cand.seq.size()) : 0)));
        } else {
          const uint32_t p = uint32_t(pos + (forward ? 0 : int64_t(cand.seq2.size())));
          if (ddTable.index == index) ChoosePartnerByCoverage(cand, ddTable.table, p, forward, rname, cov);
        }
        break;
      }
      case 4: {
        if (size_t(index) >= id.size()) break;
        SVCandidate& cand = id[size_t(index)];
        if (twoFiles) {
          // Coverage decides: each strand keeps the left read with the lowest
          // ratio, and the right read takes the partner of the lowest sum.
          if (index != idCovIndex) {
            // Stored left reads belong to one candidate. The sum of the candidate's own two ratios
            // is the mark a new pair starts from.
            idCov.clear();
            idCovIndex = int32_t(index);
            idBest = HitRatio(cand.hits1) + HitRatio(cand.hits2);
          }
          if (middle == "L") {
            // The junction lies shift bases into the text, counted from the other end on the
            // reverse strand. For 100 bases at 1000 with shift 30 it is 1030 forward and 1070
            // reverse.
            const int64_t p = forward ? pos + cand.shift : int64_t(cand.seq.size()) + pos - cand.shift;
            std::vector<float> cv = cov->around(uint32_t(p), rname);
            auto& ends = idCov[rname];
            if (ends.empty()) {
              ends.resize(2);
              // Both strands start from the candidate's own scores, so a left read is stored only
              // when its ratio is lower than theirs.
              ends[0].scores = ends[1].scores = cand.hits1;
            }
            CandidateHit& e = ends[forward ? 1 : 0];
            if (HitRatio(cv) < HitRatio(e.scores)) {
              e.pos = uint32_t(p);
              e.scores = std::move(cv);
            }
          } else {
            PairCandidateHits(cand, idCov, idBest, cov->around(uint32_t(pos), rname), uint32_t(pos), forward ? 1 : 0,
                              rname);
          }
          break;
        }
        if (middle == "L") {
          const int64_t p = forward ? pos + cand.shift : int64_t(cand.seq.size()) + pos - cand.shift;
          idTable.add(int32_t(index), rname, forward, uint32_t(p));
        } else {
          // The right text joins two left-clip anchors, and an anchor of a
          // left clip starts at its junction on either strand: the aligned
          // part's first base is the junction.
          if (idTable.index == index) ChoosePartnerByCoverage(cand, idTable.table, uint32_t(pos), forward, rname, cov);
        }
        break;
      }
      default:
        break;
    }
  }
  // The error paths break out of the loop instead of returning, so the buffer and the file are
  // released for them too.
  free(line);
  fclose(f);
  return rc;
}

namespace {

// Inside single quotes the shell takes everything literally except the quote itself, which is
// closed, escaped and reopened: a'b becomes 'a'\''b'.
std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

FILE* OpenOrThrow(const std::string& path, const char* mode) {
  FILE* f = outputs::open_stream(path, mode);
  if (!f) {
    // Saved first, because the calls that build the message may change errno.
    const int e = errno;
    throw std::runtime_error(
        qv::format(ERRFMT("Failed to open file %s: %s\n"), outputs::user_name(path).c_str(), strerror(e)));
  }
  return f;
}

void CloseOrThrow(FILE* f, const std::string& path) {
  // The error mark must be read before fclose ends the stream. If an earlier write failed but the
  // close succeeds, errno no longer tells the cause and EIO is reported instead.
  const bool bad = ferror(f) != 0;
  const int rc = fclose(f);
  const int e = errno;
  if (bad || rc != 0)
    throw std::runtime_error(
        qv::format(ERRFMT("Failed to close file %s: %s\n"), outputs::user_name(path).c_str(),
                   strerror(bad && rc == 0 ? EIO : e)));
}

// Removes its files when the stage ends, however it ends.
struct StageFiles {
  std::vector<std::string> paths;
  void add(const std::string& p) {
    cleanup::add(p);
    paths.push_back(p);
  }
  ~StageFiles() {
    // A name someone else made first (the stage then failed) is theirs.
    for (const std::string& p : paths) {
      if (cleanup::made(p)) cleanup::remove(p);
      else cleanup::drop_path(p);
    }
  }
};

}  // namespace

std::string AlignerFailure(const char* cmd, const std::string& command, int status, int startError, bool debug) {
  std::string what;
  if (status == -1) {
    what = std::string("could not be started: ") + strerror(startError);
  } else if (WIFSIGNALED(status)) {
    what = qv::format("was killed by signal %d (%s)", WTERMSIG(status), strsignal(WTERMSIG(status)));
  } else {
    // A shell reports a command killed by signal n as 128 + n, so 137 is explained as signal 9.
    // The bound admits signals 1 to 64.
    const int code = WEXITSTATUS(status);
    what = qv::format("exited with status %d", code);
    // The shell stands between the driver and the aligner: its own codes say
    // what became of the command.
    if (code == 127)
      what += " (the shell found no such command)";
    else if (code == 126)
      what += " (the shell could not execute the command)";
    else if (code > 128 && code < 128 + 65)
      what += qv::format(" (the shell's code for a command killed by signal %d, %s)", code - 128,
                         strsignal(code - 128));
  }
  return with_explanation("Error in realigning",
                          qv::format("the aligner command \"%s\" (--sv_map_cmd) %s, run as: %s; no SV call is "
                                     "written without its answers%s",
                                     cmd, what.c_str(), command.c_str(),
                                     debug ? "" : " (--sv_debug shows the aligner's own messages)"));
}

std::string AlignerCommand(const char* cmd, const std::string& ref, const std::string& fq,
                           const std::string& sam, bool debug) {
  // cmd stays unquoted so that the shell splits it into a program and its arguments; the paths are
  // quoted because they are single words. Without debug the aligner's messages are discarded.
  return std::string(cmd) + " " + ShellQuote(ref) + " < " + ShellQuote(fq) + " > " + ShellQuote(sam) + " " +
         (debug ? "" : "2>/dev/null");
}

void RealignSplitReads(PointMap& points, GroupList& groups, std::vector<SplitSeq>& joined,
                       std::vector<SVCandidate>& is, std::vector<SVCandidate>& id,
                       std::vector<SVCandidate>& ds, std::vector<SVCandidate>& dd, FILE* out,
                       int32_t& counter, const TNsv::OncoSVAlgoParam& P, bool reportFusions,
                       const char* cmd, const std::string& refPath, const std::string& base, bool debug,
                       FAHandle* fa, SvCoverage* cov) {
  if (debug) fprintf(stderr, "\rRealigning...   \r");
  // 1. The breakpoints no written SV explains.
  ListedPoints listed;
  for (auto& [name, list] : points)
    for (PointMu& p : list) {
      if (!IsActive(p, groups)) continue;
      SplitSeq fwd, rev;
      p.splitSeq(fwd, rev);
      bool known = false;
      for (const SplitSeq& j : joined)
        if (SplitSeqsAgree(j, fwd) || SplitSeqsAgree(j, rev)) {
          known = true;
          break;
        }
      // listed holds pointers into points, so the lists in points must keep their elements in
      // place until PrintSplitReadHits is done. A contig gets an entry only once it has such a
      // point.
      if (!known) listed[name].push_back(&p);
    }
  // 2. The FASTQ.
  StageFiles files;
  // Both names are registered before either file is opened, and files removes them on return as
  // well as on an exception.
  const std::string fq = base + ".fq", sam = base + ".sam";
  files.add(fq);
  files.add(sam);
  outputs::note_part(fq, base);
  outputs::note_part(sam, base);
  SplitReadHits hits;
  {
    FILE* f = OpenOrThrow(fq, "w");
    try {
      WriteCandidateFastq(is, f, "IS");
      WriteCandidatePairFastq(id, f, "ID");
      WriteCandidateFastq(ds, f, "DS");
      WriteCandidatePairFastq(dd, f, "DD");
      for (auto& [name, list] : listed)
        WriteSplitReadFastq(list, name.c_str(), groups, points, hits[name], f, P.MinMutLen, P.MinReadSupport,
                            P.InitMinMutLen, P.InitMinReadSupport);
    } catch (...) {
      fclose(f);
      throw;
    }
    // The aligner opens this file by name, so all buffered text must have reached it, and a failed
    // flush must stop the run here.
    CloseOrThrow(f, fq);
  }
  // The shell's redirection writes through whatever is at the answer's name:
  // the run makes the file first, exclusively, so it is the run's own.
  CloseOrThrow(OpenOrThrow(sam, "w"), sam);
  // 3. The aligner. Without its whole answer the calls it would confirm are
  // missing, and a run that carried on would pass an incomplete VCF off as
  // complete: any failure ends the run.
  // The aligner is another process: it is given the files' ordinary names,
  // as their folders are named now.
  const std::string fqName = outputs::held::present(fq);
  // If the first name is empty the second is not asked for, so one test covers both and the
  // message can tell which failed.
  const std::string samName = fqName.empty() ? fqName : outputs::held::present(sam);
  if (samName.empty())
    throw std::runtime_error(qv::format("Error in realigning: the aligner command cannot be given %s: %s",
                                        outputs::held::shown(fqName.empty() ? fq : sam).c_str(),
                                        std::strerror(errno)));
  const std::string command = AlignerCommand(cmd, refPath, fqName, samName, debug);
  fflush(stderr);
  const int status = cleanup::run_shell(command);
  // Read right after the call, before anything else can overwrite it; AlignerFailure uses it when
  // the status is -1.
  const int startError = errno;
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(AlignerFailure(cmd, command, status, startError, debug));
  // 4. Read-back and the records.
  // An answer that is not SAM is a failure too, whatever the exit status.
  if (ReadRealignedCandidates(sam, listed, hits, is, id, ds, dd, P.MaxSVSize, true, cov) == -1)
    throw std::runtime_error(with_explanation(
        "Error in realigning",
        qv::format("the aligner command \"%s\" (--sv_map_cmd) exited with status 0 but its output is not the SAM "
                   "expected (the line above), run as: %s; no SV call is written without its answers",
                   cmd, command.c_str())));
  // One pair of limits, both inclusive, serves all the printers below. Their lines come out list
  // by list, not sorted by position.
  const uint32_t lo = uint32_t(P.MinSVSize), hi = uint32_t(P.MaxSVSize);
  PrintInversionCandidates(is, out, kSvInv, counter, lo, hi, fa);
  PrintInversionCandidates(id, out, kSvInv, counter, lo, hi, fa);
  PrintDelDupCandidates(ds, out, counter, lo, hi, fa);
  PrintDelDupCandidates(dd, out, counter, lo, hi, fa);
  PrintSplitReadHits(listed, hits, out, counter, groups, joined, reportFusions, lo, hi, fa);
}
