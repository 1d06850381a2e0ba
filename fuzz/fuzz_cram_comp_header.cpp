// A container's compression header decoded from any bytes, then each data
// series and tag decoder it built run over the rest of the input as the core
// block and as every external block. Input: a version byte (0: 1.0, 1: 2.1,
// else 3.0), a 2-byte little-endian header length, the header, the data.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_file.h"
#include "readdata/cram/cram_io.h"

namespace {

// The value kind of each coder slot, as the header decoder builds them.
int32_t kind_of_slot(int slot) {
  if (slot <= DS_TN) return E_INT;
  if (slot <= DS_TC) return E_BYTE;
  if (slot <= DS_QQ) return E_BYTE_ARRAY;
  return E_BYTE_ARRAY_BLOCK;
}

void run(cram_slice* s, cram_coder* c, int32_t kind, cram_block* core, cram_block* out) {
  for (int round = 0; round < 16; round++) {
    if (kind == E_BYTE_ARRAY_BLOCK) {
      out->byte = out->uncomp_size = 0;
      int n = 4;
      c->decode(s, c, core, reinterpret_cast<char*>(out), &n);
    } else if (kind == E_INT) {
      int32_t v[8];
      int n = 8;
      c->decode(s, c, core, reinterpret_cast<char*>(v), &n);
    } else {
      // Exactly the room passed, so an overrun is an address error.
      char* buf = static_cast<char*>(malloc(64));
      int n = kind == E_BYTE ? 8 : 64;
      c->decode(s, c, core, buf, &n);
      free(buf);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > (1u << 20)) return 0;
  cram_fd fd;
  fd.version = data[0] == 0 ? kCramVersion10 : data[0] == 1 ? kCramVersion21 : kCramVersion30;
  size_t hlen = std::min<size_t>(data[1] | (data[2] << 8), size - 3);
  cram_block* hb = cram_new_block(COMPRESSION_HEADER, 0);
  block_append(hb, data + 3, hlen);
  hb->byte = 0;
  cram_comp_header* h = cram_comp_header_decode(&fd, hb);
  cram_free_block(hb);
  if (!h) return 0;

  // The rest of the input is the core block and each of 64 external blocks.
  const uint8_t* rest = data + 3 + hlen;
  size_t rlen = size - 3 - hlen;
  // One exact-size copy shared by all blocks, so that a read past the
  // content is an address error.
  auto* shared = static_cast<unsigned char*>(malloc(rlen ? rlen : 1));
  if (rlen) memcpy(shared, rest, rlen);
  std::vector<cram_block*> blocks;
  for (int id = -1; id < 64; id++) {
    cram_block* b = cram_new_block(id < 0 ? CORE : EXTERNAL, id < 0 ? 0 : id);
    b->data = shared;
    b->alloc = b->uncomp_size = b->comp_size = static_cast<int32_t>(rlen);
    blocks.push_back(b);
  }
  cram_slice_header sh;
  sh.num_blocks = static_cast<int32_t>(blocks.size());
  cram_slice s;
  s.hdr = &sh;
  s.block = blocks.data();
  cram_block* out = cram_new_block(EXTERNAL, 0);
  for (int slot = 0; slot < DS_END; slot++)
    if (h->codecs[slot]) run(&s, h->codecs[slot], kind_of_slot(slot), blocks[0], out);
  for (cram_map* list : h->tag_encoding_map)
    for (cram_map* m = list; m; m = m->next)
      if (m->coder) run(&s, m->coder, E_BYTE_ARRAY_BLOCK, blocks[0], out);
  cram_free_block(out);
  for (cram_block* b : blocks) {
    b->data = nullptr;
    cram_free_block(b);
  }
  free(shared);
  cram_free_comp_header(h);
  return 0;
}
