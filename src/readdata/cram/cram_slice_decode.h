// Decoding of one slice into records: the data series in the order the
// format stores them, bases, qualities and CIGAR rebuilt from the read
// features and the reference, generated MD/NM tags, and mates linked
// within the slice.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "readdata/cram/cram_file.h"
#include "readdata/cram/cram_structs.h"

struct CramSamHeader;
struct cram_container;

// One decoded record; offsets point into the buffers of its slice.
struct cram_rec {
  int32_t ref_id = -1;
  int32_t flags = 0;      // BAM flag
  int32_t cram_flags = 0; // CF: 0x1 qualities stored, 0x2 detached, 0x4 mate downstream, 0x8 no sequence
  int32_t len = 0;        // read length
  int32_t apos = 0;       // 1-based alignment start
  int32_t rg = -1;
  int32_t name = 0;       // in names
  int32_t name_len = 0;
  int32_t mate_line = -1;
  int32_t mate_ref_id = -1;
  int32_t mate_pos = 0;   // 1-based, 0 none
  int32_t tlen = 0;
  bool tlen_set = false;
  int32_t ntags = 0;
  int32_t aux = 0;        // in aux
  int32_t aux_size = 0;
  int32_t seq = 0;        // in seqs
  int32_t qual = 0;       // in quals
  int32_t cigar = 0;      // in cigar
  int32_t ncigar = 0;
  int32_t aend = 0;       // 1-based inclusive end
  int32_t mqual = 0;
  int32_t mate_flags = 0; // MF: 0x1 mate reverse, 0x2 mate unmapped
  bool no_qual = false;   // no quality stored at all: "*"
  // Used by the encoder only.
  int32_t tl = 0;         // tag line
  int32_t feature = 0;    // first read feature in the slice's list
  int32_t nfeature = 0;
  int32_t cigar_end = 0;  // 1-based end from the CIGAR, not cut at the reference's end
};

struct cram_slice_decoding {
  std::vector<cram_rec> recs;
  std::vector<uint32_t> cigar;
  std::string names;
  std::string seqs;
  std::string quals;
  cram_block* aux = nullptr;  // tag values are appended by the codecs
  cram_block* name_blk = nullptr;
  ~cram_slice_decoding();
};

void cram_free_slice_decoding(cram_slice_decoding* d);

// Decompresses every block of the slice. 0, or -1 (kCramErrIO).
int cram_slice_needs(cram_fd* fd, cram_comp_header* h, cram_slice* s);

// Decodes every record of s into s->dec. 0 when all decoded; otherwise -1
// with kCramErrIO set in fd (also for coder failures inside a record, so a
// damaged slice is never taken for the end of the data).
int cram_slice_decode(cram_fd* fd, cram_container* c, cram_slice* s, CramSamHeader* h);
