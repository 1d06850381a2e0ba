// Test-only caller of the variant-calling base (driver_test only): runs the
// whole road of the base (header, priors and QUAL, emit modes, fields,
// annotators, LowQual, dbSNP, GVCF blocks, shards, split outputs, merge)
// on calls read from a table.
//
// TestVariantCaller OUT [--emit_mode variant|confident|all|gvcf] [--call_conf X]
//   [--emit_conf X] [--annotation LIST]... [-d|--dbsnp VCF] [--given VCF]
//   [--gq_bands TEXT] [--split_by_sample FILE] [--var_type snp,indel,mnp,bnd]
//   [--samples a,b,...] --sites TABLE
// TestVariantCaller --merge OUT PART... [--split_by_sample FILE]
//
// The table (tab- or blank-separated, "#" comments), in traversal order:
//   site CHROM POS REF ALT[,ALT...] S1 [S2 ...] [info=K=V;...] [fmt=SAMPLE:K=V;...]
//     one candidate; each sample field is "ploidy:GLs" (log10 likelihoods in
//     VCF genotype order) or "." (no likelihoods); info and fmt values are
//     put into the record before it is written.
//   ref CHROM BEGIN END DEPTH GLs
//     a reference stretch (1-based, inclusive) of one sample with its depth
//     and hom-ref, het, hom-non-ref likelihoods, for the GVCF blocks.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/vcalgo.h"
#include "readdata/ref/fasta.h"
#include "readdata/vcf/allele.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_line.h"

namespace {

struct SiteRow {
  bool stretch = false;
  uint32_t pos = 0;  // 0-based; a stretch: [pos, end)
  uint32_t end = 0;
  std::string ref;
  std::vector<std::string> alts;
  std::vector<GenotypeLikelihoods> gls;
  std::vector<std::pair<std::string, std::string>> info;
  // sample -> key/value pairs
  std::vector<std::pair<std::string, std::pair<std::string, std::string>>> fmt;
  int32_t depth = 0;
  std::vector<double> refGls;
};

std::vector<double> parseDoubles(const std::string& text) {
  std::vector<double> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (item == "-inf") out.push_back(-INFINITY);
    else out.push_back(std::strtod(item.c_str(), nullptr));
  }
  return out;
}

std::vector<std::string> splitText(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, sep)) out.push_back(item);
  return out;
}

class TestVariantCaller : public VariantCallAlgo {
 public:
  class Eng : public VariantCallAlgo::Engine {
   public:
    Eng(WalkerContext* ctx, TestVariantCaller* a) : Engine(ctx, a), owner_(a) {}

    void process(uint32_t b, uint32_t e) override {
      // The window's dbSNP lines, walked by the marking as a cursor.
      if (dbsnp) {
        dbsnp->fetch(b, e);
        dbsnpLines.clear();
        dbsnp->getRecords(b, e, dbsnpLines);
      }
      auto it = owner_->rows_.find(context->shard.contig);
      if (it == owner_->rows_.end()) return;
      for (const SiteRow& row : it->second) {
        if (!row.stretch) {
          if (row.pos < b || row.pos >= e) continue;
          site(row);
        } else if (emitMode == kEmitGVCF) {
          const uint32_t s = std::max(row.pos, b), t = std::min(row.end, e);
          if (s >= t) continue;
          stretch(row, s, t);
        }
      }
    }

   private:
    void site(const SiteRow& row) {
      Allele ref{row.ref.c_str(), int32_t(row.ref.size()), 0};
      std::vector<Allele> alts;
      bool snp = row.ref.size() == 1;
      for (const std::string& a : row.alts) {
        if (a.size() >= 3 && a.front() == '<' && a.back() == '>') {
          alts.push_back({lookupSymbolicAllele(a.c_str(), int(a.size())), 1, 0});
        } else {
          alts.push_back({a.c_str(), int32_t(a.size()), 0});
          if (a.size() != 1) snp = false;
        }
      }
      double qual = NAN;
      const int n = calcQual(alts, row.gls, qual, emitMode, snp, callConf, emitConf);
      if (n == 0) return;
      for (const auto& [k, v] : row.info) record.addInfo(k.c_str(), "%s", v.c_str());
      for (const auto& [sm, kv] : row.fmt) record.addFormat(sm.c_str(), kv.first.c_str(), "%s", kv.second.c_str());
      outputVariant(row.pos, ref, alts, row.gls, nullptr, qual, nullptr, nullptr);
    }

    void stretch(const SiteRow& row, uint32_t s, uint32_t t) {
      const size_t len = t - s, width = row.refGls.size();
      bases_.assign(len + 1, 'N');
      if (context->reference) context->reference->fetch(context->shard.contig, s, t, bases_.data());
      depths_.assign(len, row.depth);
      gls_.resize(len * width);
      for (size_t k = 0; k < len; ++k) std::copy(row.refGls.begin(), row.refGls.end(), gls_.begin() + k * width);
      addRefConfidence(s, t, bases_.data(), depths_.data(), gls_.data(), int32_t(width) - 1);
    }

    TestVariantCaller* owner_;
    std::vector<char> bases_;
    std::vector<int32_t> depths_;
    std::vector<double> gls_;
  };

  TestVariantCaller(DriverContext* ctx, int argc, char** argv) : VariantCallAlgo(ctx, argv[0]) {
    if (ctx->mode == kModeHelp) {
      std::fprintf(stderr, "Usage: --algo %s OUT --sites TABLE [options] | --merge OUT PART...\n", argv[0]);
      return;
    }
    std::vector<std::string> annotations;
    std::vector<char*> parts;
    std::string splitFile, sites, givenPath, samples;
    bool mergeMode = false;
    for (int i = 1; i < argc; ++i) {
      const std::string w = argv[i];
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument(name + ": " + w + " needs a value");
        return argv[++i];
      };
      if (w == "--emit_mode") {
        const std::string m = value();
        if (m == "variant") emitMode = kEmitVariant;
        else if (m == "confident") emitMode = kEmitConfident;
        else if (m == "all") emitMode = kEmitAll;
        else if (m == "gvcf") emitMode = kEmitGVCF;
        else throw std::invalid_argument(name + ": invalid emit_mode " + m);
      } else if (w == "--call_conf") {
        callConf = std::strtod(value().c_str(), nullptr);
      } else if (w == "--emit_conf") {
        emitConf = std::strtod(value().c_str(), nullptr);
      } else if (w == "--annotation") {
        for (const std::string& item : splitText(value(), ',')) annotations.push_back(item);
      } else if (w == "-d" || w == "--dbsnp") {
        dbsnpPath = value();
      } else if (w == "--given") {
        givenPath = value();
      } else if (w == "--gq_bands") {
        const std::string t = value();
        gqBands.clear();
        if (!parseGQBands(gqBands, t.c_str())) throw std::invalid_argument(name + ": invalid gq_bands " + t);
      } else if (w == "--split_by_sample") {
        splitFile = value();
      } else if (w == "--var_type") {
        varTypeMask = 0;
        for (const std::string& t : splitText(value(), ',')) {
          if (t == "snp") varTypeMask |= VARIANT_SNP;
          else if (t == "indel") varTypeMask |= VARIANT_INDEL;
          else if (t == "mnp") varTypeMask |= VARIANT_MNP;
          else if (t == "bnd") varTypeMask |= kTypeBreakend;
          else throw std::invalid_argument(name + ": invalid var_type " + t);
        }
      } else if (w == "--samples") {
        samples = value();
      } else if (w == "--sites") {
        sites = value();
      } else if (w == "--merge") {
        mergeMode = true;
      } else if (outputPath.empty()) {
        outputPath = w;
      } else if (mergeMode) {
        parts.push_back(argv[i]);
      } else {
        throw std::invalid_argument(name + ": unexpected " + w);
      }
    }
    if (outputPath.empty()) throw std::invalid_argument(name + ": output file expected");
    if (!samples.empty() && header.samples.empty())
      for (const std::string& s : splitText(samples, ',')) header.addSample(s.c_str());
    setCommandLine(argc, argv);
    parseAnnotations(annotations);
    if (!splitFile.empty()) loadSplitGroups(splitFile);
    if (!givenPath.empty()) given = std::make_unique<VCFCache>(givenPath.c_str());
    if (mergeMode) {
      modeMask = 1 << kModeNonTraversal;
      mergePartialFiles(int(parts.size()), parts.data());
      return;
    }
    if (!sites.empty()) loadSites(sites);
  }

  Engine* createEngine(WalkerContext* ctx, int) override { return new Eng(ctx, this); }

 private:
  void loadSites(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::invalid_argument(name + ": cannot open sites table " + path);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
      ++number;
      if (line.empty() || line[0] == '#') continue;
      std::stringstream words(line);
      std::vector<std::string> w;
      std::string word;
      while (words >> word) w.push_back(word);
      if (w.empty()) continue;
      SiteRow row;
      auto bad = [&]() { return std::invalid_argument(name + ": bad sites table line " + std::to_string(number)); };
      if (w[0] == "site" && w.size() >= 5) {
        row.pos = uint32_t(std::strtoul(w[2].c_str(), nullptr, 10) - 1);
        row.ref = w[3];
        row.alts = splitText(w[4], ',');
        for (size_t k = 5; k < w.size(); ++k) {
          if (w[k].rfind("info=", 0) == 0) {
            for (const std::string& kv : splitText(w[k].substr(5), ';')) {
              const size_t eq = kv.find('=');
              row.info.push_back({kv.substr(0, eq), eq == std::string::npos ? "" : kv.substr(eq + 1)});
            }
          } else if (w[k].rfind("fmt=", 0) == 0) {
            const std::string body = w[k].substr(4);
            const size_t colon = body.find(':');
            if (colon == std::string::npos) throw bad();
            for (const std::string& kv : splitText(body.substr(colon + 1), ';')) {
              const size_t eq = kv.find('=');
              row.fmt.push_back({body.substr(0, colon), {kv.substr(0, eq), eq == std::string::npos ? "" : kv.substr(eq + 1)}});
            }
          } else {
            GenotypeLikelihoods g;
            if (w[k] != ".") {
              const size_t colon = w[k].find(':');
              if (colon == std::string::npos) throw bad();
              g.ploidy = std::atoi(w[k].substr(0, colon).c_str());
              g.likelihoods = parseDoubles(w[k].substr(colon + 1));
            } else {
              g.ploidy = 2;
            }
            row.gls.push_back(std::move(g));
          }
        }
      } else if (w[0] == "ref" && w.size() == 6) {
        row.stretch = true;
        row.pos = uint32_t(std::strtoul(w[2].c_str(), nullptr, 10) - 1);
        row.end = uint32_t(std::strtoul(w[3].c_str(), nullptr, 10));
        row.depth = std::atoi(w[4].c_str());
        row.refGls = parseDoubles(w[5]);
        if (row.refGls.size() < 2 || row.end <= row.pos) throw bad();
      } else {
        throw bad();
      }
      rows_[w[1]].push_back(std::move(row));
    }
  }

  std::map<std::string, std::vector<SiteRow>> rows_;
};

TemplateAlgoBuilder<TestVariantCaller> callerBuilder("TestVariantCaller", "__TEST__");

}  // namespace
