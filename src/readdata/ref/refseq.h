// RefSeq transcript tables in the UCSC refGene layout (at least 16
// tab-separated columns): the coding transcripts grouped by contig and by
// gene, genes numbered in order of first appearance, and the genes whose
// exons overlap a region. Loaded once, then read from many threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct RefSeqGene;

struct RefSeqTranscript {
  int32_t bin = 0;
  int32_t strand = 0;  // -1 for "+", +1 otherwise
  int32_t txStart = 0, txEnd = 0, cdsStart = 0, cdsEnd = 0, exonCount = 0;
  std::vector<int32_t> exonStarts, exonEnds, exonFrames;
  int32_t score = 0;
  int32_t cdsStartStat = 0, cdsEndStat = 0;  // none 0, unk 1, incmpl 2, cmpl 3
  std::string name;
  const char* contig = nullptr;  // the table's copy of the name
  RefSeqGene* gene = nullptr;

  // The span and at least one exon overlap [begin, end) (0-based).
  bool overlaps(int32_t begin, int32_t end) const;
};

struct RefSeqGene {
  int32_t id = -1;
  std::string name;
  std::vector<RefSeqTranscript*> transcripts;  // file order
};

class RefSeqTable {
 public:
  // Reads the file into an empty table; false after printing one message.
  // What was read before an error stays in the table.
  bool load(const char* path);
  // Transcripts of the contig overlapping [begin, end), in file order.
  bool findTranscripts(const std::string& contig, int32_t begin, int32_t end,
                       std::vector<const RefSeqTranscript*>& out) const;
  // Genes of those transcripts: once each, or once per transcript when
  // everyTranscript.
  bool getGenes(const std::string& contig, int32_t begin, int32_t end, std::vector<const RefSeqGene*>& out,
                bool everyTranscript) const;

  std::map<std::string, std::vector<RefSeqTranscript*>> transcriptsByContig;
  std::map<std::string, std::unique_ptr<RefSeqGene>> genesByName;
  std::vector<RefSeqGene*> genes;  // by id
  int32_t transcriptCount = 0;
  int32_t exonCount = 0;

 private:
  std::vector<std::unique_ptr<RefSeqTranscript>> owned_;
};
