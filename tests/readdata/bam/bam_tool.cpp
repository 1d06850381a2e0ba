// Developer tool for checking the BAM reader end to end against samtools:
//   bam_tool dump BAM [mode]             records as text lines (mode 1: SAM columns 1-11)
//   bam_tool count BAM REGION...         records of each region ("chr", "chr:beg-end", "*")
//   bam_tool windows BAM CONTIG SIZE     records of a contig fetched window by window
//   bam_tool idxcount BAM                reads recorded in the index
//   bam_tool header BAM                  reference names and lengths
//   bam_tool scan BAM                    decodes every record, prints the count
//   bam_tool samdump SAM [mode]          SAM text read back through the SAM reader
// "-r REF.fa" before the command opens CRAM inputs against that reference.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/bam/bam_handle.h"
#include "readdata/bam/sam_handle.h"
#include "readdata/bam/bam_writer.h"
#include "readdata/ref/fasta.h"

namespace {

int usage() {
  fprintf(stderr,
          "usage: bam_tool dump BAM [mode] | count BAM REGION... | windows BAM CONTIG SIZE | "
          "idxcount BAM | header BAM | scan BAM | samdump SAM [mode]\n");
  return 2;
}

int findContig(const BamHeader* h, const std::string& name) {
  for (int i = 0; i < h->targetCount; i++)
    if (name == h->targetNames[i]) return i;
  throw std::runtime_error("unknown contig " + name);
}

// samtools-style region: 1-based inclusive, to 0-based [from, to).
void parseRegion(const BamHeader* h, const std::string& r, int* tid, int* from, int* to) {
  if (r == "*") {
    *tid = -1;
    *from = *to = 0;
    return;
  }
  size_t colon = r.rfind(':');
  if (colon == std::string::npos) {
    *tid = findContig(h, r);
    *from = 0;
    *to = int(h->targetLengths[*tid]);
    return;
  }
  *tid = findContig(h, r.substr(0, colon));
  std::string range = r.substr(colon + 1);
  size_t dash = range.find('-');
  *from = atoi(range.substr(0, dash).c_str()) - 1;
  *to = dash == std::string::npos ? int(h->targetLengths[*tid]) : atoi(range.substr(dash + 1).c_str());
}

long countRegion(BAMHandle* h, BAMHandle::FetchState* fs, int tid, int from, int to, int after) {
  long n = 0;
  fs->fetch(tid, from, to, after);
  while (fs->record) {
    n++;
    fs->advance();
  }
  return n;
}

int run(int argc, char** argv) {
  std::unique_ptr<FAHandle> ref;
  if (argc >= 3 && strcmp(argv[1], "-r") == 0) {
    ref = std::make_unique<FAHandle>(argv[2]);
    argc -= 2;
    argv += 2;
  }
  if (argc < 3) return usage();
  std::string cmd = argv[1];
  if (cmd == "dump") {
    int mode = argc > 3 ? atoi(argv[3]) : 1;
    std::unique_ptr<BAMHandle> h(BAMHandle::open(argv[2], ref.get(), false));
    BamHeader* hdr = h->getHeader();
    BamRecord* rec = nullptr;
    std::vector<char> buf;
    while (h->readRecord(&rec) > 0) {
      size_t need = rec->dumpSize();
      if (buf.size() < need) buf.resize(need);
      int len = rec->dump(buf.data(), mode, hdr->targetNames, hdr->targetCount);
      buf[size_t(len)] = '\n';
      fwrite(buf.data(), 1, size_t(len) + 1, stdout);
    }
    if (rec) free(rec->data);
    free(rec);
    return 0;
  }
  if (cmd == "samdump") {
    // SAM text through the SAM reader, printed like dump.
    int mode = argc > 3 ? atoi(argv[3]) : 1;
    SAMHandle sam(argv[2]);
    sam.open("r");
    sam.readHeader();
    BamRecord* rec = nullptr;
    std::vector<char> buf;
    int r;
    while ((r = sam.readRecord(&rec)) != -1) {
      if (r < 0) continue;
      BamHeader* hdr = sam.getHeader();
      size_t need = rec->dumpSize();
      if (buf.size() < need) buf.resize(need);
      int len = rec->dump(buf.data(), mode, hdr->targetNames, hdr->targetCount);
      buf[size_t(len)] = '\n';
      fwrite(buf.data(), 1, size_t(len) + 1, stdout);
    }
    if (rec) free(rec->data);
    free(rec);
    return 0;
  }
  if (cmd == "sam2bam") {
    // SAM text through the SAM reader and written back by the BAM writer, so
    // the two can be checked together against samtools.
    SAMHandle sam(argv[2]);
    sam.open("r");
    sam.readHeader();
    std::unique_ptr<ReadWriter> w(ReadWriter::create(argv[3], nullptr, WriterOptions(), "bam"));
    w->open(argv[3], sam.getHeader(), 1, 0);
    BamRecord* rec = nullptr;
    int r;
    while ((r = sam.readRecord(&rec)) != -1) {
      if (r < 0) continue;
      if (w->write(rec) < 0) return 1;
    }
    w->close();
    if (rec) free(rec->data);
    free(rec);
    return 0;
  }
  if (cmd == "scan") {
    // Decodes every record in file order: the reader's raw throughput.
    std::unique_ptr<BAMHandle> h(BAMHandle::open(argv[2], ref.get(), false));
    h->getHeader();
    BamRecord* rec = nullptr;
    long n = 0;
    while (h->readRecord(&rec) > 0) n++;
    if (rec) free(rec->data);
    free(rec);
    printf("%ld\n", n);
    return 0;
  }
  if (cmd == "header") {
    std::unique_ptr<BAMHandle> h(BAMHandle::open(argv[2], ref.get(), false));
    BamHeader* hdr = h->getHeader();
    for (int i = 0; i < hdr->targetCount; i++) printf("%s\t%u\n", hdr->targetNames[i], hdr->targetLengths[i]);
    return 0;
  }
  std::unique_ptr<BAMHandle> h(BAMHandle::open(argv[2], ref.get(), true));
  BamHeader* hdr = h->getHeader();
  if (cmd == "idxcount") {
    printf("%ld\n", long(h->indexReadCount()));
    return 0;
  }
  if (cmd == "count") {
    // A clone reads the regions, as a walker thread would.
    std::unique_ptr<BAMHandle> c(h->clone());
    if (ref && c->typeName == "CRAM") c->setReference(ref.get());
    std::unique_ptr<BAMHandle::FetchState> fs(c->newFetchState());
    for (int i = 3; i < argc; i++) {
      int tid, from, to;
      parseRegion(hdr, argv[i], &tid, &from, &to);
      printf("%s\t%ld\n", argv[i], countRegion(c.get(), fs.get(), tid, from, to, -1));
    }
    return 0;
  }
  if (cmd == "windows" && argc == 5) {
    int tid = findContig(hdr, argv[3]);
    int size = atoi(argv[4]);
    if (size <= 0) return usage();
    int len = int(hdr->targetLengths[tid]);
    std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
    long total = 0;
    // Each window delivers the reads that start in it, as a traversal does.
    for (int from = 0; from < len; from += size)
      total += countRegion(h.get(), fs.get(), tid, from, std::min(len, from + size), from);
    printf("%ld\n", total);
    return 0;
  }
  return usage();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    fputs(e.what(), stderr);
    size_t n = strlen(e.what());
    if (n == 0 || e.what()[n - 1] != '\n') fputc('\n', stderr);
    return 1;
  }
}
