// Developer tool for end-to-end checks of the CRAM library.
//
//   cram_tool rans -d FILE        decodes a rANS stream to stdout
//   cram_tool rans -0|-1 FILE     encodes FILE with order 0 or 1 to stdout
//   cram_tool md5 REF.fa          "SN\tM5" of every contig of REF.fa.fai, as a
//                                 written CRAM header gets them
//   cram_tool refstat REF.fa      reads through two caches on one FASTA path,
//                                 leaving the second registered at exit
//   cram_tool view REF|- FILE [REGION...] [key=value...]
//                                 decodes FILE (against REF, or "-" for none)
//                                 and prints its records as SAM lines, of
//                                 each REGION in turn; keys:
//                                 decode_md, ignore_md5, ignore_crc32, prefix
//   cram_tool scan REF|- FILE [key=value...]
//                                 decodes every record, prints the count
//   cram_tool refbench REF THREADS
//                                 reference-cache hits per second, the threads
//                                 sharing one cache
//   cram_tool text FILE           the SAM header text as stored
//   cram_tool methods FILE        the compression methods of its blocks, one a line
//   cram_tool header REF HEADER.sam OUT.cram VERSION
//                                 writes a CRAM holding only the header
//   cram_tool write REF|- IN OUT.cram [key=value[,key=value...]...]
//                                 writes the records of IN (BAM, SAM or CRAM)
//                                 through the CRAM handle with these
//                                 cram_write_options; a failed write leaves
//                                 no output
//   cram_tool index REF|- FILE    writes FILE.crai by reading FILE through
//   cram_tool bai FILE            writes FILE.bai from FILE.crai, for the
//                                 references of FILE's header
//   cram_tool slices REF|- FILE   one line per slice: container number,
//                                 reference id, start, span, records
//
// Exit status 1 with a message when the input cannot be read or decoded.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <chrono>
#include <set>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/bam/bam_record.h"
#include "readdata/cram/cram_file.h"
#include "readdata/cram/cram_iter.h"
#include "readdata/cram/cram_open.h"
#include "readdata/cram/cram_ref.h"
#include "readdata/cram/cram_ref_md5.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_handle.h"
#include "readdata/cram/cram_index.h"
#include "readdata/cram/cram_index_helper.h"
#include "readdata/cram/cram_encode.h"
#include "readdata/bam/bam_handle.h"
#include <map>
#include <unistd.h>
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_reftable.h"
#include "readdata/cram/cram_sam_header.h"
#include "readdata/cram/rANS_static.h"
#include "readdata/ref/fasta.h"

namespace {

int rans_main(int argc, char** argv) {
  if (argc != 4 || (strcmp(argv[2], "-d") != 0 && strcmp(argv[2], "-0") != 0 && strcmp(argv[2], "-1") != 0)) {
    fprintf(stderr, "usage: cram_tool rans -d|-0|-1 FILE\n");
    return 2;
  }
  std::ifstream in(argv[3], std::ios::binary);
  if (!in) {
    fprintf(stderr, "cram_tool: cannot open %s\n", argv[3]);
    return 1;
  }
  std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  uint32_t n = 0;
  unsigned char* out = nullptr;
  if (argv[2][1] == 'd')
    out = rans_uncompress_by_order(data.data(), static_cast<uint32_t>(data.size()), &n);
  else if (!data.empty())
    out = rans_compress_by_order(data.data(), static_cast<uint32_t>(data.size()), &n, argv[2][1] - '0');
  if (!out) {
    fprintf(stderr, "cram_tool: %s: %s failed\n", argv[3], argv[2][1] == 'd' ? "decoding" : "encoding");
    return 1;
  }
  bool ok = fwrite(out, 1, n, stdout) == n && fflush(stdout) == 0;
  free(out);
  return ok ? 0 : 1;
}

int md5_main(const char* ref_path) {
  FAHandle fa(ref_path);
  std::string text;
  for (const std::string& name : fa.index().names)
    text += "@SQ\tSN:" + name + "\tLN:" + std::to_string(fa.index().entries.find(name)->second.length) + "\n";
  cram_fd fd;
  CramSamHeader* h = cram_header_parse(text.c_str(), int64_t(text.size()));
  if (!h || cram_fd_attach_header(&fd, h) != 0) {
    fprintf(stderr, "cram_tool: %s: cannot build the header\n", ref_path);
    return 1;
  }
  fd.refs->cache = CramRef::forReference(&fa);
  int rc = cram_ref_add_md5(&fd, h);
  if (rc == 0) {
    for (int32_t i = 0; i < h->ref_count; ++i) {
      CramHeaderTag* m5 = cram_header_find_tag(h, h->refs[i].line, "M5", nullptr);
      printf("%s\t%s\n", h->refs[i].name, m5 ? m5->text + 3 : "-");
    }
  } else {
    fprintf(stderr, "cram_tool: %s: M5 computation failed\n", ref_path);
  }
  cram_header_release(fd.header);
  cram_reftable_free(fd.refs);
  CramRef::dropReference(&fa);
  return rc == 0 ? 0 : 1;
}

int refstat_main(const char* ref_path) {
  static FAHandle a(ref_path);
  static FAHandle b(a);
  const std::string& first = a.index().names.at(0);
  for (FAHandle* fa : {&a, &b}) {
    CramRef* c = CramRef::forReference(fa);
    const char* p = c->get(first.c_str(), 0, 100);
    const char* q = c->get(first.c_str(), 10, 20);
    c->release(p);
    c->release(q);
  }
  CramRef::dropReference(&a);
  return 0;
}

// The aux fields of r as SAM text, each after a tab, as samtools prints
// them (the system's own dump writes some types differently).
void append_sam_tags(const BamRecord* r, std::string& out) {
  const uint8_t* p = r->aux();
  const uint8_t* end = r->data + r->dataLen;
  char num[64];
  auto le = [](const uint8_t* q, int n) {
    uint32_t v = 0;
    for (int k = 0; k < n; ++k) v |= uint32_t(q[k]) << (8 * k);
    return v;
  };
  auto value = [&](char t, const uint8_t* q) -> std::string {
    switch (t) {
      case 'A': return std::string(1, char(*q));
      case 'c': return std::to_string(int8_t(*q));
      case 'C': return std::to_string(*q);
      case 's': return std::to_string(int16_t(le(q, 2)));
      case 'S': return std::to_string(uint16_t(le(q, 2)));
      case 'i': return std::to_string(int32_t(le(q, 4)));
      case 'I': return std::to_string(le(q, 4));
      case 'f': {
        uint32_t v = le(q, 4);
        float f;
        memcpy(&f, &v, 4);
        snprintf(num, sizeof num, "%g", f);
        return num;
      }
      default: return "?";
    }
  };
  auto size_of = [](char t) { return t == 'c' || t == 'C' || t == 'A' ? 1 : t == 's' || t == 'S' ? 2 : 4; };
  while (p + 3 <= end) {
    const char t = char(p[2]);
    out += '\t';
    out.append(reinterpret_cast<const char*>(p), 2);
    out += ':';
    p += 3;
    if (t == 'Z' || t == 'H') {
      out += t;
      out += ':';
      const uint8_t* z = p;
      while (z < end && *z) ++z;
      out.append(reinterpret_cast<const char*>(p), size_t(z - p));
      p = z + 1;
    } else if (t == 'B') {
      const char sub = char(p[0]);
      const uint32_t n = le(p + 1, 4);
      p += 5;
      out += "B:";
      out += sub;
      for (uint32_t k = 0; k < n && p < end; ++k, p += size_of(sub)) out += "," + value(sub, p);
    } else {
      out += (t == 'c' || t == 'C' || t == 's' || t == 'S' || t == 'I') ? 'i' : t;
      out += ':';
      out += value(t, p);
      p += size_of(t);
    }
  }
}

// Applies key=value read options; false for an unknown key.
bool apply_option(cram_fd* fd, const char* kv) {
  const char* eq = strchr(kv, '=');
  if (!eq) return false;
  std::string key(kv, eq);
  const char* v = eq + 1;
  if (key == "decode_md") return cram_set_option(fd, kCramOptDecodeMd, atoi(v)) == 0;
  if (key == "ignore_md5") return cram_set_option(fd, kCramOptIgnoreMd5, atoi(v)) == 0;
  if (key == "ignore_crc32") return cram_set_option(fd, kCramOptIgnoreCrc32, atoi(v)) == 0;
  if (key == "prefix") return cram_set_option(fd, kCramOptPrefix, v) == 0;
  if (key == "verbose") return cram_set_option(fd, kCramOptVerbose, atoi(v)) == 0;
  return false;
}

// view and scan: open, iterate, print or count. Several regions read one
// after the other, each from a fresh open of the file, as separate runs would
// with a cold reference cache, as separate runs would (the output is what
// samtools view prints for the same list of regions).
int read_one(FAHandle* fa, const char* path, const char* region_arg, char** opts, int nopts, bool print) {
  cram_fd* fd = cram_open(path, "rb");
  if (!fd) {
    fprintf(stderr, "Failed to open cram file %s: %s\n", path, errno ? strerror(errno) : "corrupted or truncated file");
    return 1;
  }
  if (fa) fd->refs->cache = CramRef::forReference(fa);
  if (region_arg) {
    // REGION: NAME[:BEGIN[-END]], 1-based inclusive.
    std::string region = region_arg;
    int32_t range[3] = {0, 1, INT32_MAX};
    const size_t colon = region.rfind(':');
    std::string name = region.substr(0, colon);
    range[0] = cram_header_ref_index(fd->header, name.c_str());
    if (range[0] < 0) {
      fprintf(stderr, "cram_tool: unknown reference %s\n", name.c_str());
      return 1;
    }
    if (colon != std::string::npos) {
      long b = 1, e = INT32_MAX;
      if (sscanf(region.c_str() + colon + 1, "%ld-%ld", &b, &e) < 1) return 2;
      range[1] = int32_t(b);
      range[2] = int32_t(e);
    }
    cram_set_option(fd, kCramOptRange, range);
  }
  for (int i = 0; i < nopts; ++i)
    if (!apply_option(fd, opts[i])) {
      fprintf(stderr, "cram_tool: bad option %s\n", opts[i]);
      return 2;
    }
  std::vector<char*> names;
  for (int32_t k = 0; k < fd->header->ref_count; ++k) names.push_back(fd->header->refs[k].name);
  BamRecord* rec = nullptr;
  std::vector<char> line;
  int64_t n = 0;
  for (;;) {
    if (cramlib_get_record(fd, &rec) < 0) break;
    ++n;
    if (print) {
      line.resize(rec->dumpSize() + 1);
      int len = rec->dump(line.data(), 1, names.data(), int(names.size()));
      std::string tags;
      append_sam_tags(rec, tags);
      tags += '\n';
      fwrite(line.data(), 1, size_t(len), stdout);
      fwrite(tags.data(), 1, tags.size(), stdout);
    }
  }
  int rc = 0;
  if (cramlib_error(fd)) {
    fflush(stdout);
    fprintf(stderr, "Failed to read cram file %s: %s\n", path, cramlib_strerror(fd));
    rc = 1;
  }
  if (!print) printf("%lld\n", (long long)n);
  if (rec) {
    free(rec->data);
    free(rec);
  }
  if (cram_close(fd) != 0 && rc == 0) rc = 1;
  if (fa) CramRef::dropReference(fa);
  return rc;
}

int read_main(int argc, char** argv, bool print) {
  if (argc < 4) return 2;
  const char* ref_path = argv[2];
  const char* path = argv[3];
  std::unique_ptr<FAHandle> fa;
  if (strcmp(ref_path, "-") != 0) fa = std::make_unique<FAHandle>(ref_path);
  int i = 4;
  std::vector<const char*> regions;
  while (print && i < argc && !strchr(argv[i], '=')) regions.push_back(argv[i++]);
  if (regions.empty()) regions.push_back(nullptr);
  int rc = 0;
  for (const char* region : regions) {
    rc = read_one(fa.get(), path, region, argv + i, argc - i, print);
    if (rc != 0) break;
  }
  return rc;
}

int refbench_main(const char* ref_path, int threads) {
  FAHandle fa(ref_path);
  CramRef* c = CramRef::forReference(&fa);
  const std::string name = fa.index().names.at(0);
  const char* keep = c->get(name.c_str(), 0, 16384);  // the span every get hits
  constexpr int kGets = 2000000;
  std::vector<std::thread> pool;
  const auto t0 = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      uint32_t x = uint32_t(t) * 7919u + 1;
      for (int i = 0; i < kGets / threads; ++i) {
        x = x * 1103515245u + 12345u;
        const int32_t s = int32_t((x >> 8) % 16000);
        c->release(c->get(name.c_str(), s, s + 100));
      }
    });
  for (auto& th : pool) th.join();
  const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  c->release(keep);
  printf("%.0f gets/s\n", kGets / sec);
  CramRef::dropReference(&fa);
  return 0;
}

int text_main(const char* path) {
  cram_fd* fd = cram_open(path, "rb");
  if (!fd) {
    fprintf(stderr, "Failed to open cram file %s: %s\n", path, errno ? strerror(errno) : "corrupted or truncated file");
    return 1;
  }
  fwrite(cram_header_text(fd->header), 1, size_t(cram_header_text_length(fd->header)), stdout);
  return cram_close(fd) == 0 ? 0 : 1;
}

int methods_main(const char* path) {
  cram_fd* fd = cram_open(path, "rb");
  if (!fd) return 1;
  std::set<std::string> seen;
  int rc = 0;
  while (cram_container* c = cram_read_container(fd)) {
    const int64_t end = c->offset + c->header_bytes + c->length;
    while (rc == 0 && ftello(fd->fp) < end) {
      cram_block* b = cram_read_block(fd);
      if (!b) {
        rc = 1;
        break;
      }
      seen.insert(cram_method_name(b->orig_method));
      cram_free_block(b);
    }
    cram_free_container(c);
    if (rc) break;
  }
  for (const std::string& m : seen) printf("%s\n", m.c_str());
  cram_close(fd);
  return rc;
}

// views REF OUTDIR FILE.. [k=v..]: view of each file into OUTDIR/<its base
// name>.sam, one process for a whole list of small files (a start of this
// tool costs more than decoding one of them). Every file is tried; a failure
// is reported naming the file and makes the status 1.
int views_main(int argc, char** argv) {
  if (argc < 5) return 2;
  std::unique_ptr<FAHandle> fa;
  if (strcmp(argv[2], "-") != 0) fa = std::make_unique<FAHandle>(argv[2]);
  const std::string dir = argv[3];
  int i = 4;
  std::vector<const char*> files;
  while (i < argc && !strchr(argv[i], '=')) files.push_back(argv[i++]);
  int rc = 0;
  for (const char* path : files) {
    const char* slash = strrchr(path, '/');
    const std::string out = dir + "/" + (slash ? slash + 1 : path) + ".sam";
    fflush(stdout);
    if (!freopen(out.c_str(), "w", stdout)) {
      fprintf(stderr, "cram_tool: cannot write %s\n", out.c_str());
      return 1;
    }
    if (read_one(fa.get(), path, nullptr, argv + i, argc - i, true) != 0) rc = 1;
  }
  fflush(stdout);
  return rc;
}

int header_main(int argc, char** argv) {
  if (argc != 6) return 2;
  FAHandle fa(argv[2]);
  std::ifstream in(argv[3]);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  cram_fd* fd = cram_open(argv[4], "wb");
  if (!fd) {
    fprintf(stderr, "cram_tool: cannot open %s\n", argv[4]);
    return 1;
  }
  if (cram_set_option(fd, kCramOptVersion, argv[5]) != 0) {
    fprintf(stderr, "cram_tool: Invalid version value %s\n", argv[5]);
    cram_close(fd);
    return 1;
  }
  fd->refs->cache = CramRef::forReference(&fa);
  CramSamHeader* h = cram_header_parse(text.c_str(), int64_t(text.size()));
  int rc = (!h || cram_fd_attach_header(fd, h) != 0 || cram_write_SAM_hdr(fd, h) != 0) ? 1 : 0;
  if (rc) fprintf(stderr, "cram_tool: %s: %s\n", argv[4], cramlib_strerror(fd));
  if (cram_close(fd) != 0) rc = 1;
  CramRef::dropReference(&fa);
  return rc;
}

int write_main(int argc, char** argv) {
  if (argc < 5) return 2;
  const char* out = argv[4];
  std::unique_ptr<FAHandle> fa;
  if (strcmp(argv[2], "-") != 0) fa = std::make_unique<FAHandle>(argv[2]);
  std::map<std::string, std::string> opts;
  for (int i = 5; i < argc; ++i) {
    std::string all = argv[i];
    size_t at = 0;
    while (at <= all.size()) {
      size_t comma = all.find(',', at);
      std::string kv = all.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
      if (!kv.empty()) {
        size_t eq = kv.find('=');
        opts[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
      }
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
  }
  std::unique_ptr<BAMHandle> in(BAMHandle::open(argv[3], fa.get(), false));
  BamRecord* rec = nullptr;
  int rc = 0;
  std::string why;
  {
    CRAMImpl w(out);
    try {
      w.openFile("w");
      if (fa) w.setReference(fa.get());
      w.setOptions(opts);
      w.setHeader(in->getHeader());
      if (w.writeHeader() != 0) {
        rc = 1;
        why = "cannot write the header";
      }
      int64_t n = 0;
      while (rc == 0 && in->readRecord(&rec) > 0) {
        ++n;
        if (w.writeRecord(rec) != 0) {
          rc = 1;
          why = "cannot write record " + std::to_string(n);
        }
      }
      if (rc == 0 && w.fd && cramlib_error(w.fd)) {
        rc = 1;
        why = cramlib_strerror(w.fd);
      }
      w.close();
    } catch (const std::exception& e) {
      fputs(e.what(), stderr);
      rc = 1;
      if (why.empty()) why = "write failed";
      try {
        w.close();
      } catch (const std::exception&) {
      }
    }
  }
  if (rec) {
    free(rec->data);
    free(rec);
  }
  if (rc) {
    fprintf(stderr, "cram_tool: %s: %s\n", out, why.c_str());
    unlink(out);
  }
  in.reset();
  if (fa) CramRef::dropReference(fa.get());
  return rc;
}

int index_main(const char* ref_path, const char* path) {
  std::unique_ptr<FAHandle> fa;
  if (strcmp(ref_path, "-") != 0) fa = std::make_unique<FAHandle>(ref_path);
  cram_fd* fd = cram_open(path, "rb");
  if (!fd) {
    fprintf(stderr, "Failed to open cram file %s: %s\n", path, errno ? strerror(errno) : "corrupted or truncated file");
    return 1;
  }
  if (fa) fd->refs->cache = CramRef::forReference(fa.get());
  int rc = cramlib_index_build(fd, path) == 0 ? 0 : 1;
  if (rc) fprintf(stderr, "Failed to build index for cram %s: %s\n", path, cramlib_strerror(fd));
  cram_close(fd);
  if (fa) CramRef::dropReference(fa.get());
  return rc;
}

int bai_main(const char* path) {
  cram_fd* fd = cram_open(path, "rb");
  if (!fd) {
    fprintf(stderr, "Failed to open cram file %s\n", path);
    return 1;
  }
  const int nRef = fd->header->ref_count;
  cram_close(fd);
  convertCraiToBai((std::string(path) + ".crai").c_str(), (std::string(path) + ".bai").c_str(), nRef);
  return 0;
}

// Records of each slice, in file order.
int slices_main(const char* ref_path, const char* path) {
  std::unique_ptr<FAHandle> fa;
  if (strcmp(ref_path, "-") != 0) fa = std::make_unique<FAHandle>(ref_path);
  cram_fd* fd = cram_open(path, "rb");
  if (!fd) return 1;
  int rc = 0;
  int ci = 0;
  while (cram_container* c = cram_read_container(fd)) {
    if (cram_container_is_eof(c)) {
      cram_free_container(c);
      break;
    }
    if (cram_read_comp_header(fd, c) != 0) {
      cram_free_container(c);
      rc = 1;
      break;
    }
    const int64_t end = c->offset + c->header_bytes + c->length;
    for (int32_t k = 0; k < c->num_landmarks; ++k) {
      cram_slice* s = cram_read_slice(fd, end - ftello(fd->fp));
      if (!s) {
        rc = 1;
        break;
      }
      printf("%d\t%d\t%d\t%d\t%d\n", ci, s->hdr->ref_seq_id, s->hdr->ref_seq_start, s->hdr->ref_seq_span, s->hdr->num_records);
      cram_free_slice(s);
    }
    cram_free_container(c);
    ++ci;
    if (rc) break;
  }
  cram_close(fd);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc >= 2 && strcmp(argv[1], "rans") == 0) return rans_main(argc, argv);
    if (argc == 3 && strcmp(argv[1], "md5") == 0) return md5_main(argv[2]);
    if (argc == 3 && strcmp(argv[1], "refstat") == 0) return refstat_main(argv[2]);
    if (argc >= 4 && strcmp(argv[1], "view") == 0) return read_main(argc, argv, true);
    if (argc >= 4 && strcmp(argv[1], "scan") == 0) return read_main(argc, argv, false);
    if (argc >= 5 && strcmp(argv[1], "views") == 0) return views_main(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "header") == 0) return header_main(argc, argv);
    if (argc == 3 && strcmp(argv[1], "methods") == 0) return methods_main(argv[2]);
    if (argc == 3 && strcmp(argv[1], "text") == 0) return text_main(argv[2]);
    if (argc >= 5 && strcmp(argv[1], "write") == 0) return write_main(argc, argv);
    if (argc == 4 && strcmp(argv[1], "slices") == 0) return slices_main(argv[2], argv[3]);
    if (argc == 3 && strcmp(argv[1], "bai") == 0) return bai_main(argv[2]);
    if (argc == 4 && strcmp(argv[1], "index") == 0) return index_main(argv[2], argv[3]);
    if (argc == 4 && strcmp(argv[1], "refbench") == 0) return refbench_main(argv[2], atoi(argv[3]));
  } catch (const std::exception& e) {
    fprintf(stderr, "cram_tool: %s", e.what());
    return 1;
  }
  fprintf(stderr, "usage: cram_tool rans -d|-0|-1 FILE | md5 REF.fa | refstat REF.fa | view REF|- FILE [REGION..] [k=v..] | scan REF|- FILE | views REF|- OUTDIR FILE.. [k=v..] | header REF HDR.sam OUT VERSION | write REF|- IN OUT [k=v,..] | slices REF|- FILE | index REF|- FILE | bai FILE\n");
  return 2;
}
